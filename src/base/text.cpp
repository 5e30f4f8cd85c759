#include "base/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mailvex::base {

char* copy_bounded(char* dst, const char* src, std::size_t size) noexcept {
  if (size == 0 || dst == nullptr) return nullptr;
  if (src == nullptr || size == 1) {
    dst[0] = '\0';
    return dst;
  }
  const void* end = std::memchr(src, '\0', size - 1);
  const std::size_t n =
      end ? static_cast<std::size_t>(static_cast<const char*>(end) - src) : size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

int to_lower(char* s) noexcept {
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + ('a' - 'A'));
  }
  return 0;
}

char* next_token(TokenState* state, char* str, const char* delimiters) noexcept {
  if (str != nullptr) state->start = str;
  char* p = state->start;
  if (p == nullptr) return nullptr;
  p += std::strspn(p, delimiters);
  char* token = p;
  char* stop = p + std::strcspn(p, delimiters);
  if (*stop == '\0') {
    state->start = nullptr;
    return token;
  }
  *stop++ = '\0';
  stop += std::strspn(stop, delimiters);
  state->start = (*stop == '\0') ? nullptr : stop;
  return token;
}

char* format_alloc(const char* format, ...) noexcept {
  std::size_t size = 1024;
  char* buffer = static_cast<char*>(std::malloc(size));
  while (buffer != nullptr) {
    std::va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<std::size_t>(n) < size) return buffer;
    size = (n < 0) ? size * 2 : static_cast<std::size_t>(n) + 1;
    char* bigger = static_cast<char*>(std::realloc(buffer, size));
    if (bigger == nullptr) std::free(buffer);
    buffer = bigger;
  }
  return nullptr;
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto second = static_cast<unsigned char>(s[1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace mailvex::base
