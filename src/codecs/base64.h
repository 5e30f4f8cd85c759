// Base64 text of header words: short pieces, decoded leniently in place.
#pragma once
#include <cstddef>

namespace mailvex::codecs {

// Decodes text[0..n) in place; returns the decoded length. Nothing is terminated.
std::size_t decode_base64_in_place(char* text, std::size_t n) noexcept;
// decode_base64_in_place over a NUL-terminated text, terminated again after what it gives.
int decode_base64_text(char* text) noexcept;

}  // namespace mailvex::codecs
