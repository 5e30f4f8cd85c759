// Names converted to UTF-8 through iconv(3).
//
// A charset name is looked up only when it is made of letters, digits and the punctuation that
// registered names use ("-", "_", ".", ":", "+", "(", ")"); anything else (a "/" that would ask
// iconv for a transliteration, a blank, a control character) counts as no charset declared. An
// RFC 2231 language tag after a "*" ("utf-8*en") is not part of the charset.
#include "base/utf8_names.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/name_cut.h"
#include "base/text.h"

namespace mailvex::base {

namespace {

constexpr const char* fallback_charset = "windows-1252";  // of text that declares none

// iconv_open's failure value, (iconv_t)-1.
bool opened(iconv_t cd) noexcept { return cd != reinterpret_cast<iconv_t>(-1); }

constexpr bool is_charset_char(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
}

// What is converted stands in a header or a name: a NUL would end it, a line break end its line.
void replace_line_breaks(std::string& out, std::size_t from) noexcept {
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\0' || out[i] == '\r' || out[i] == '\n') out[i] = '_';
  }
}

// iconv's UTF-8 side is not checked by every C library: glibc passes sequences of code points
// above U+10FFFF, and 5- and 6-byte ones, from a UTF-8 input through as they are. Each byte of
// such a sequence becomes "_", as a byte iconv refused does.
void replace_invalid_utf8(std::string& out, std::size_t from) noexcept {
  for (std::size_t i = from; i < out.size();) {
    if (static_cast<unsigned char>(out[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(std::string_view(out).substr(i));
    if (n == 0) {
      out[i++] = '_';
    } else {
      i += n;
    }
  }
}

}  // namespace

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

Utf8Names::~Utf8Names() {
  for (Slot& slot : slots_) {
    if (slot.cd != nullptr) iconv_close(static_cast<iconv_t>(slot.cd));
  }
}

void* Utf8Names::descriptor(std::string_view charset) noexcept {
  charset = charset.substr(0, charset.find('*'));
  if (charset.empty() || charset.size() > charset_chars) return nullptr;
  std::array<char, charset_chars + 1> key{};
  for (std::size_t i = 0; i < charset.size(); ++i) {
    const auto c = static_cast<unsigned char>(charset[i]);
    if (!is_charset_char(c)) return nullptr;
    key[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c | 0x20 : c);
  }
  for (const Slot& slot : slots_) {
    if (slot.charset == key) return slot.cd;
  }
  Slot& slot = slots_[next_slot_];
  next_slot_ = (next_slot_ + 1) % slots;
  if (slot.cd != nullptr) iconv_close(static_cast<iconv_t>(slot.cd));
  const iconv_t cd = iconv_open("UTF-8", key.data());
  slot.charset = key;
  slot.cd = opened(cd) ? cd : nullptr;
  return slot.cd;
}

bool Utf8Names::knows(std::string_view charset) noexcept { return descriptor(charset) != nullptr; }

// Runs `text` through the descriptor `handle`, from its initial state; a byte it cannot convert, or
// an incomplete sequence at the end, becomes one "_" per byte.
void Utf8Names::append_through(void* handle, std::string_view text, std::string& out) {
  const auto cd = static_cast<iconv_t>(handle);
  const std::size_t from = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(text.data());  // iconv takes char**, and only reads the input
  std::size_t in_left = text.size();
  std::array<char, 256> buffer;
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
    if (error == E2BIG && o != buffer.data()) continue;
    if (error != 0 && in_left > 0) {
      out.push_back('_');
      ++in;
      --in_left;
    }
  }
  replace_invalid_utf8(out, from);
  replace_line_breaks(out, from);
}

void Utf8Names::append(std::string_view charset, std::string_view text, std::string& out) {
  const std::size_t from = out.size();
  void* cd = descriptor(charset);
  if (cd == nullptr) {
    if (is_valid_utf8(text)) {
      out.append(text);
      replace_line_breaks(out, from);
      return;
    }
    cd = descriptor(fallback_charset);
    if (cd == nullptr) {  // a C library without it: the bytes outside ASCII cannot be read
      for (const char c : text) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
      replace_line_breaks(out, from);
      return;
    }
  }
  append_through(cd, text, out);
}

std::string Utf8Names::convert(std::string_view charset, std::string_view text) noexcept {
  try {
    std::string out;
    append(charset, text, out);
    return out;
  } catch (const std::bad_alloc&) {
  }
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void Utf8Names::convert_in_place(std::string_view charset, char* name, std::size_t size) noexcept {
  if (name == nullptr || size == 0) return;
  try {
    std::string out;
    append(charset, name, out);
    copy_name(name, out.c_str(), size);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace mailvex::base
