// Shortening a file name to the field that holds it, so that the shortened name still shows the
// type the full name showed: the end of the stem goes, the extension stays.
#pragma once
#include <cstddef>

namespace mailvex::base {

// The longest extension (the text from the last ".", dot included) that a shortened name keeps.
inline constexpr std::size_t kept_extension_bytes = 16;

// Copies the name `src` into `dst` (a buffer of `size` bytes), always terminated. A name longer
// than size-1 bytes is shortened to the longest fit: bytes come off the end of its stem and its
// extension stays whole when it is at most kept_extension_bytes long; in a name that is valid
// UTF-8 the cut never falls inside a character. `dst` may be `src` itself. Null for size 0 or a
// null destination.
char* copy_name(char* dst, const char* src, std::size_t size) noexcept;

}  // namespace mailvex::base
