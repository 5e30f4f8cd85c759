// Quoted-printable lines.
//
// An "=" that is not followed by two hex digits (of either case) is no escape: it is kept as
// written and the bytes after it are read as they come ("=G1", "=4" and "=\"" stay). Where the
// behaviour departs from the RFC: in body text an "=" followed by CR, LF or a pair of them is a
// soft line break, and so is an "=" that ends the text (a last line without its line end); header
// words know no line breaks, so there every "=" without two hex digits stays.
#include "codecs/quoted_printable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/trace.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__)
#define MAILVEX_QP_AVX512 1
#include <immintrin.h>
#else
#define MAILVEX_QP_AVX512 0
#endif

namespace mailvex::codecs {

namespace {

constexpr const char* module_name = "libmime-decoders";

constexpr bool is_line_end(char c) noexcept { return c == '\r' || c == '\n'; }

// The value of a hex digit of either case, or not_hex for any other byte.
constexpr unsigned char not_hex = 0xFF;
constexpr std::array<unsigned char, 256> make_hex_digit_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = not_hex;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<unsigned char>(10 + i);
    t['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}
constexpr std::array<unsigned char, 256> hex_digit_table = make_hex_digit_table();

#if defined(__SSE2__)

// One step of decode_common_sequences at s[i], n - i > 0 bytes before the end: false at an "="
// left to the caller (i is then its position). Only a bounded step checks for the end: an
// unbounded one needs n - i >= 34.
template <bool bounded>
inline bool common_sequence_step(const char* s, std::size_t n, char* out, std::size_t& i,
                                 std::size_t& j) noexcept {
  const __m128i eq = _mm_set1_epi8('=');
  const std::size_t left = n - i;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 16), b);
  const std::size_t step = !bounded || left >= 32 ? 32 : left;
  std::uint64_t eqs = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, eq))) |
                      static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, eq))) << 16;
  if (bounded) eqs &= (std::uint64_t{1} << step) - 1;
  if (eqs == 0) {
    i += step;
    j += step;
    return true;
  }
  const auto at = static_cast<std::size_t>(std::countr_zero(eqs));
  const char* const e = s + i + at;
  const std::size_t after = left - at - 1;  // input bytes after the "="
  const unsigned high = hex_digit_table[static_cast<unsigned char>(e[1])];
  const unsigned low = hex_digit_table[static_cast<unsigned char>(e[2])];
  if ((high | low) <= 15 && (!bounded || after >= 2)) {
    out[j + at] = static_cast<char>(high << 4 | low);
    i += at + 3;
    j += at + 1;
    return true;
  }
  if ((!bounded || after >= 1) && is_line_end(e[1])) {
    i += at + ((!bounded || after >= 2) && is_line_end(e[2]) ? 3 : 2);  // soft line break
    j += at;
    return true;
  }
  i += at;
  j += at;
  return false;
}

#endif

#if MAILVEX_QP_AVX512

// decode_common_sequences 64 bytes at a time in vector registers, where the processor has
// AVX-512 with byte compression (VBMI2). Every "=" of a chunk with two hex digits after it
// becomes the byte they give, every "=" with a line-end byte after it vanishes with that byte
// (and with the next when that is a line end too), and the kept bytes are compressed to the
// front. The digits and line ends a sequence takes are never "=", so every "=" starts a
// sequence of its own; a chunk stops at its first "=" of any other kind. The loads are masked
// to the input, so bytes past it read as NULs (neither hex digit nor line end), and the store to
// the bytes made.
#define MAILVEX_QP_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,popcnt")))

MAILVEX_QP_AVX512_TARGET inline std::uint64_t first_bytes(std::size_t k) noexcept {
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

MAILVEX_QP_AVX512_TARGET inline std::uint64_t hex_digits_in(__m512i c) noexcept {
  const __m512i digit = _mm512_sub_epi8(c, _mm512_set1_epi8('0'));
  const __m512i letter =
      _mm512_sub_epi8(_mm512_or_si512(c, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a'));
  return _mm512_cmplt_epu8_mask(digit, _mm512_set1_epi8(10)) |
         _mm512_cmplt_epu8_mask(letter, _mm512_set1_epi8(6));
}

MAILVEX_QP_AVX512_TARGET inline std::uint64_t line_ends_in(__m512i c) noexcept {
  return _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('\r')) |
         _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('\n'));
}

// The value of every byte that is a hex digit (others give junk).
MAILVEX_QP_AVX512_TARGET inline __m512i hex_values(__m512i c) noexcept {
  const __m512i low = _mm512_and_si512(c, _mm512_set1_epi8(0x0F));
  return _mm512_mask_add_epi8(low, _mm512_cmpgt_epi8_mask(c, _mm512_set1_epi8('9')), low,
                              _mm512_set1_epi8(9));
}

MAILVEX_QP_AVX512_TARGET std::size_t decode_common_avx512(const char* s, std::size_t n, char* out,
                                                          std::size_t* made) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n) {
    const std::size_t left = n - i;
    const __m512i x = _mm512_maskz_loadu_epi8(first_bytes(left), s + i);
    const __m512i d1 = _mm512_maskz_loadu_epi8(first_bytes(left - 1), s + i + 1);
    const __m512i d2 = _mm512_maskz_loadu_epi8(first_bytes(left > 2 ? left - 2 : 0), s + i + 2);
    const std::uint64_t eqs = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('='));
    const std::uint64_t hexes = eqs & hex_digits_in(d1) & hex_digits_in(d2);
    const std::uint64_t breaks = eqs & ~hexes & line_ends_in(d1);
    const std::uint64_t long_breaks = breaks & line_ends_in(d2);
    const std::uint64_t stops = eqs & ~hexes & ~breaks;
    const std::size_t limit = left < 64 ? left : 64;
    const std::size_t taken =
        stops != 0 ? static_cast<std::size_t>(std::countr_zero(stops)) : limit;
    const std::uint64_t below = first_bytes(taken);
    const std::uint64_t escapes = hexes & below;
    const std::uint64_t soft = breaks & below;
    const std::uint64_t soft3 = long_breaks & below;
    const std::uint64_t keep =
        below & ~(escapes << 1 | escapes << 2 | soft | soft << 1 | soft3 << 2);
    const __m512i high = _mm512_and_si512(_mm512_slli_epi16(hex_values(d1), 4),
                                          _mm512_set1_epi8(static_cast<char>(0xF0)));
    const __m512i y = _mm512_mask_blend_epi8(escapes, x, _mm512_or_si512(high, hex_values(d2)));
    const auto count = static_cast<std::size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out + j, first_bytes(count), _mm512_maskz_compress_epi8(keep, y));
    // the last sequence may reach past the chunk
    std::size_t used = taken;
    if ((eqs & below) != 0) {
      const auto last = static_cast<std::size_t>(63 - std::countl_zero(eqs & below));
      const std::size_t end = last + (((escapes | soft3) >> last & 1U) != 0 ? 3 : 2);
      if (end > used) used = end;
    }
    i += used;
    j += count;
    if (stops != 0) break;
  }
  *made = j;
  return i;
}

const bool qp_avx512 = [] {
  __builtin_cpu_init();  // this runs among the static constructors: ask before relying on it
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
         __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
         __builtin_cpu_supports("popcnt") != 0;
}();

#endif

// Decodes s[0..n) into out up to the end or the first "=" that is neither followed by two hex
// digits nor a soft line break; returns the input bytes taken and stores the output length.
// s[n..n + qp_body_slack) must be readable (whatever they hold) and out must have room
// for n + qp_body_slack bytes, apart from s. Each step copies the next 32 bytes and takes
// the first "=" among those before n, so a step ends at every "=" and seldom anywhere else. This
// needs SSE2; elsewhere only the bytes up to the first "=" are taken, one at a time. With
// `vectors` the AVX-512 decoder takes the work where the processor has it.
template <bool vectors>
std::size_t decode_common_sequences(const char* s, std::size_t n, char* out,
                                    std::size_t* made) noexcept {
  static_assert(qp_body_slack >= 32);
  std::size_t i = 0;
  std::size_t j = 0;
#if MAILVEX_QP_AVX512
  if (vectors && qp_avx512) return decode_common_avx512(s, n, out, made);
#endif
#if defined(__SSE2__)
  bool more = true;
  while (more && n - i >= 34) more = common_sequence_step<false>(s, n, out, i, j);
  while (more && i < n) more = common_sequence_step<true>(s, n, out, i, j);
#else
  for (; i < n && s[i] != '='; ++i) out[i] = s[i];
  j = i;
#endif
  *made = j;
  return i;
}

// Quoted-printable decoding of s[0..n) into out; returns the decoded length. `out` is either `s`
// or a buffer apart from it, with the room after s and out that decode_common_sequences needs.
// In place every output byte is written after the input bytes it comes from were read, and the
// bytes from the read position on are still the input, so the warning can show them. The
// vector choice is a template argument, so that a line pays nothing for it.
template <bool vectors>
std::size_t decode_qp(const char* s, std::size_t n, char* out, bool header_word) noexcept {
  const bool word_runs = !header_word && out != s;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n) {
    if (word_runs) {
      std::size_t made = 0;
      i += decode_common_sequences<vectors>(s + i, n - i, out + j, &made);
      j += made;
      if (i == n) break;
    }
    const char c = s[i];
    if (c != '=') {
      out[j++] = (c == '_' && header_word) ? ' ' : c;
      ++i;
      continue;
    }
    if (!header_word) {
      if (i + 1 == n) break;  // a line ending in "=" without its line end: a soft line break
      if (is_line_end(s[i + 1])) {
        i += 2;  // soft line break: "=" and one or two line-end bytes vanish
        if (i < n && is_line_end(s[i])) ++i;
        continue;
      }
    }
    if (i + 2 < n) {
      const unsigned high = hex_digit_table[static_cast<unsigned char>(s[i + 1])];
      const unsigned low = hex_digit_table[static_cast<unsigned char>(s[i + 2])];
      if ((high | low) <= 15) {
        out[j++] = static_cast<char>(high << 4 | low);
        i += 3;
        continue;
      }
    } else if (i + 2 == n && !is_line_end(s[i + 1])) {
      base::log(
          "%s:%d:MIME_decode_quoted_printable:WARNING: Ran out of characters when decoding "
          "end of '%.*s'\n",
          module_name, __LINE__, static_cast<int>(n - i), s + i);
    }
    out[j++] = '=';  // no escape: the "=" stays, and the bytes after it are read as they come
    ++i;
  }
  return j;
}

// decode_qp with the debug lines of the quoted-printable entry points; the output length they
// show is that of the text up to its first NUL.
[[gnu::noinline]] std::size_t decode_qp_logged(const char* in, std::size_t n, char* out,
                                               bool header_word,
                                               const QpOptions& options) noexcept {
  MAILVEX_TRACE(options.debug > 9, "MDECODE_decode_quoted_printable:DEBUG: Input length = %d\n",
                static_cast<int>(n));
  const std::size_t j = options.vectors != 0 ? decode_qp<true>(in, n, out, header_word)
                                             : decode_qp<false>(in, n, out, header_word);
  if (options.debug > 9) {
    const void* nul = std::memchr(out, '\0', j);
    const std::size_t shown =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - out) : j;
    base::log("%s:%d:MDECODE_decode_quoted_printable:DEBUG: Output length = %d\n", module_name,
              __LINE__, static_cast<int>(shown));
  }
  return j;
}

}  // namespace

bool qp_has_vectors() noexcept {
#if MAILVEX_QP_AVX512
  return qp_avx512;
#else
  return false;
#endif
}

int decode_quoted_printable(char* line, int mode, const QpOptions& options) noexcept {
  const std::size_t j = decode_qp_logged(line, std::strlen(line), line, mode == 1, options);
  line[j] = '\0';
  return static_cast<int>(j);
}

int decode_qp_line(char* line, const QpOptions& options) noexcept {
  if (options.decode == 0) return static_cast<int>(std::strlen(line));
  return decode_quoted_printable(line, 0, options);
}

std::size_t decode_qp_body(const char* in, std::size_t n, char* out,
                           const QpOptions& options) noexcept {
  if (options.decode == 0) {
    if (out != in) std::memcpy(out, in, n);
    return n;
  }
  // Without the length lines the decoder is called last, so that a line costs no more than the
  // three flag tests.
  if (options.debug > 9) return decode_qp_logged(in, n, out, false, options);
  return options.vectors != 0 ? decode_qp<true>(in, n, out, false)
                              : decode_qp<false>(in, n, out, false);
}

std::size_t decode_qp_word(char* text, std::size_t n) noexcept {
  return decode_qp<false>(text, n, text, true);
}

}  // namespace mailvex::codecs
