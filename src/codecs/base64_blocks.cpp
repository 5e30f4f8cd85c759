// Block decoder of the base64 body decoder. Each block of 32 input bytes is checked and decoded
// in vector registers:
// - validity: a byte is an alphabet character exactly when the table entry of its low nibble
//   and the table entry of its high nibble share no bit (every byte from 0x80 has high nibble
//   8-15, whose entry shares a bit with every low-nibble entry);
// - value: a byte plus an offset chosen by its high nibble ("/" gets its own, one index below);
// - packing: the four 6-bit values of a group are merged into 24 bits by two multiply-adds and
//   the three bytes of every group are gathered to the front.
// The code is compiled for AVX2 on its own and is used only when the processor reports AVX2;
// elsewhere the block decoder takes nothing.
#include "codecs/base64_blocks.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define MAILVEX_B64_AVX2 1
#include <immintrin.h>
#else
#define MAILVEX_B64_AVX2 0
#endif

namespace mailvex::codecs {

namespace {

#if MAILVEX_B64_AVX2

constexpr std::size_t block_chars = 32;  // input characters per block
constexpr std::size_t block_bytes = 24;  // decoded bytes per block

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t in_len,
                                                               unsigned char* out,
                                                               std::size_t room) noexcept {
  // entries of the low and high nibbles; a byte is outside the alphabet when they share a bit
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // value minus character, by high nibble; index 1 is "/" (high nibble 2, minus one)
  const __m256i lut_offset =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);   // a << 6 | b, c << 6 | d
  const __m256i merge_groups = _mm256_set1_epi32(0x00011000);  // ab << 12 | cd
  // the three bytes of each group, high byte first, to the front of each 16-byte lane
  const __m256i gather_lane =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  std::size_t i = 0;
  std::size_t o = 0;
  while (in_len - i >= block_chars && room - o >= block_bytes) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i lo = _mm256_and_si256(chars, nibble);
    const __m256i outside =
        _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
    const auto inside = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(outside, _mm256_setzero_si256())));

    const __m256i offset =
        _mm256_shuffle_epi8(lut_offset, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), hi));
    const __m256i values = _mm256_add_epi8(chars, offset);
    const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
    const __m256i groups = _mm256_madd_epi16(pairs, merge_groups);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather_lane), join_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o + 16), _mm256_extracti128_si256(bytes, 1));

    if (inside != 0xFFFFFFFFu) {
      // the groups before the first character outside the alphabet
      const auto first_outside = static_cast<std::size_t>(__builtin_ctz(~inside));
      return i + first_outside / 4 * 4;
    }
    i += block_chars;
    o += block_bytes;
  }
  return i;
}

const bool avx2 = [] {
  __builtin_cpu_init();  // this runs among the static constructors: ask before relying on it
  return __builtin_cpu_supports("avx2") != 0;
}();

#endif

}  // namespace

bool has_block_decoder() noexcept {
#if MAILVEX_B64_AVX2
  return avx2;
#else
  return false;
#endif
}

std::size_t decode_base64_blocks(const unsigned char* in, std::size_t in_len, unsigned char* out,
                                 std::size_t room) noexcept {
#if MAILVEX_B64_AVX2
  if (avx2) return decode_blocks_avx2(in, in_len, out, room);
#endif
  static_cast<void>(in);
  static_cast<void>(in_len);
  static_cast<void>(out);
  static_cast<void>(room);
  return 0;
}

}  // namespace mailvex::codecs
