// Base64: the byte classes and pair table of body text, and the text of header words (short
// pieces, decoded leniently in place).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace mailvex::codecs {

// Byte classes of body text: 0-63 is the alphabet value; the others have bit 6 set.
inline constexpr std::uint8_t b64_lf = 64;  // line feed
inline constexpr std::uint8_t b64_ctl =
    65;  // ignored, the blank run goes on (controls, CR, 0x80-0xFF)
inline constexpr std::uint8_t b64_other = 66;  // printable outside the alphabet: ends a blank run
inline constexpr std::uint8_t b64_stop = 67;   // "="
inline constexpr std::uint8_t b64_dash = 68;   // "-"
inline constexpr std::uint8_t b64_not_alphabet = 0x40;

constexpr std::array<std::uint8_t, 256> make_b64_classes() noexcept {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = b64_ctl;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint8_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint8_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint8_t>(c - '0' + 52);
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '\n') {
      v = b64_lf;
    } else if (c == '=') {
      v = b64_stop;
    } else if (c == '-') {
      v = b64_dash;
    } else if (c == 0 || (c >= 32 && c < 128)) {
      v = b64_other;  // a NUL byte reads as a space
    }
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> b64_classes = make_b64_classes();

// Leading filler of body text: space, NUL, every control character and every byte from 0x80.
constexpr bool is_b64_filler(int c) noexcept { return c <= 32 || c >= 128; }

// Four alphabet characters at p.
constexpr bool is_b64_group(const unsigned char* p) noexcept {
  return ((b64_classes[p[0]] | b64_classes[p[1]] | b64_classes[p[2]] | b64_classes[p[3]]) &
          b64_not_alphabet) == 0;
}

// The 12 bits of two alphabet characters (the first one's value high), indexed by the first
// character times 256 plus the second; b64_pair_outside when either is outside the alphabet.
inline constexpr std::uint16_t b64_pair_outside = 0x8000;
extern const std::array<std::uint16_t, 65536> b64_pairs;

// Decodes text[0..n) in place; returns the decoded length. Nothing is terminated.
std::size_t decode_base64_in_place(char* text, std::size_t n) noexcept;
// decode_base64_in_place over a NUL-terminated text, terminated again after what it gives.
int decode_base64_text(char* text) noexcept;

}  // namespace mailvex::codecs
