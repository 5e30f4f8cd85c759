// Base64 text of header words.
//
// Where the behaviour departs from the RFCs: bytes outside the alphabet are skipped, a trailing
// group of two or three sextets yields the bytes it completes (no padding needed), and the "="
// characters count over the whole text, so a "=" of an early group also shortens the later ones.
#include "codecs/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mailvex::codecs {

namespace {

constexpr std::array<std::uint16_t, 65536> make_b64_pairs() noexcept {
  // Row by row, with the low halves computed once: the compile-time evaluation stays within
  // every compiler's step limit.
  std::array<std::uint16_t, 256> low{};
  for (std::size_t c = 0; c < 256; ++c) {
    low[c] = (b64_classes[c] & b64_not_alphabet) != 0 ? b64_pair_outside : b64_classes[c];
  }
  std::array<std::uint16_t, 65536> t{};
  std::uint16_t* out = t.data();
  for (std::size_t hi = 0; hi < 256; ++hi) {
    const std::uint8_t h = b64_classes[hi];
    if ((h & b64_not_alphabet) != 0) {
      for (std::size_t lo = 0; lo < 256; ++lo) *out++ = b64_pair_outside;
    } else {
      const auto high = static_cast<std::uint16_t>(h << 6);
      for (const std::uint16_t l : low)
        *out++ = l == b64_pair_outside ? l : static_cast<std::uint16_t>(high | l);
    }
  }
  return t;
}

constexpr unsigned char not_b64 = 0xFF;

constexpr std::array<unsigned char, 256> make_b64_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = not_b64;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<unsigned char>(i);
    t['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = 0;
  return t;
}
constexpr std::array<unsigned char, 256> b64_table = make_b64_table();

}  // namespace

// Built when the program is compiled: read-only data, no start-up work.
constinit const std::array<std::uint16_t, 65536> b64_pairs = make_b64_pairs();

// Output never overtakes the reading: four sextets read give at most three bytes.
std::size_t decode_base64_in_place(char* s, std::size_t n) noexcept {
  std::size_t r = 0;
  std::size_t w = 0;
  int pads = 0;  // "=" characters seen so far in the whole text
  while (r < n) {
    std::array<unsigned, 4> sextet{};
    int have = 0;
    int data = 0;  // sextets of this group that are not "="
    while (have < 4 && r < n) {
      const char c = s[r++];
      const unsigned char v = b64_table[static_cast<unsigned char>(c)];
      if (v == not_b64) continue;
      if (c == '=') {
        ++pads;
      } else {
        ++data;
      }
      sextet[have++] = v;
    }
    const std::array<unsigned char, 3> bytes = {
        static_cast<unsigned char>((sextet[0] << 2 | sextet[1] >> 4) & 0xFF),
        static_cast<unsigned char>((sextet[1] << 4 | sextet[2] >> 2) & 0xFF),
        static_cast<unsigned char>((sextet[2] << 6 | sextet[3]) & 0xFF)};
    // A full group writes 3 - pads bytes; a trailing partial group only those its data sextets
    // complete.
    int count = 3 - pads;
    if (have < 4) count = std::min(count, data - 1);
    for (int k = 0; k < count; ++k) s[w++] = static_cast<char>(bytes[k]);
  }
  return w;
}

int decode_base64_text(char* text) noexcept {
  const std::size_t w = decode_base64_in_place(text, std::strlen(text));
  text[w] = '\0';
  return 0;
}

}  // namespace mailvex::codecs
