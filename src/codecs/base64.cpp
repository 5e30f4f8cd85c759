// Base64 text of header words.
//
// Where the behaviour departs from the RFCs: bytes outside the alphabet are skipped, a trailing
// group of two or three sextets yields the bytes it completes (no padding needed), and the "="
// characters count over the whole text, so a "=" of an early group also shortens the later ones.
#include "codecs/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace mailvex::codecs {

namespace {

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
