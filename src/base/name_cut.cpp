// Shortening a file name to the field that holds it.
//
// A name is cut only when it does not fit, so the common case costs what a bounded copy costs;
// the UTF-8 check and the extension search run only for names that are too long.
#include "base/name_cut.h"

#include <cstring>
#include <string_view>

#include "base/text.h"

namespace mailvex::base {

namespace {

// How many bytes of `stem` stay when at most `keep` may: in UTF-8 text, moved back to the start
// of the character the cut would split.
std::size_t stem_cut(std::string_view stem, std::size_t keep, bool utf8) noexcept {
  if (keep >= stem.size()) return stem.size();
  if (utf8) {
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  }
  return keep;
}

}  // namespace

char* copy_name(char* dst, const char* src, std::size_t size) noexcept {
  if (size == 0 || dst == nullptr) return nullptr;
  if (src == nullptr) {
    dst[0] = '\0';
    return dst;
  }
  const std::size_t max = size - 1;
  if (std::memchr(src, '\0', size) != nullptr) {  // it fits: a plain copy
    if (dst != src) std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
  }
  const std::string_view name(src);
  const bool utf8 = is_valid_utf8(name);
  const std::size_t dot = name.rfind('.');
  std::size_t ext_len = dot == std::string_view::npos ? 0 : name.size() - dot;
  if (ext_len > kept_extension_bytes || ext_len >= max) ext_len = 0;
  const std::string_view stem = name.substr(0, name.size() - ext_len);
  const std::size_t stem_len = stem_cut(stem, max - ext_len, utf8);
  std::memmove(dst, src, stem_len);
  std::memmove(dst + stem_len, src + stem.size(), ext_len);
  dst[stem_len + ext_len] = '\0';
  return dst;
}

}  // namespace mailvex::base
