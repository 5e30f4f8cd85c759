// Quoted-printable lines and RFC 2047 encoded words.
//
// Where the behaviour departs from the RFCs:
// - the charset of an encoded word is ignored; decoded bytes are inserted as they are;
// - an encoded word is taken to end two bytes after its third "?" (the "=" is not checked);
// - decoded text is searched again, so a word that arises from decoding is decoded too;
// - in quoted-printable text a non-hex digit after "=" counts as 0 ("=G1" gives 0x01);
// - base64 text decodes leniently: bytes outside the alphabet are skipped, a trailing group of
//   two or three sextets yields the bytes it completes (no padding needed).
//
// Encoded words that are not decoded are left exactly as written, and the search goes on after
// them: a word whose charset, encoding or text is empty, a word with an unknown encoding letter
// (logged as an ERROR), and a word that arose from decoding nested more than max_nesting levels
// deep (one WARNING per text).
#include "codecs/quoted_printable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

// Decoded text is searched again; a word whose bytes arose from this many nested decodings is
// left as written, which keeps the work per header linear in its size.
constexpr unsigned char max_nesting = 16;

struct Settings {
  int debug = 0;
  int verbose = 0;
  int decode_qp = 1;
  int qp_vectors = 1;
};
Settings md;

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

constexpr std::array<unsigned char, 256> make_hex_table() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<unsigned char>(10 + i);
    t['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}
constexpr std::array<unsigned char, 256> hex_table = make_hex_table();

constexpr bool is_line_end(char c) noexcept { return c == '\r' || c == '\n'; }

unsigned char hex_value(char c) noexcept { return hex_table[static_cast<unsigned char>(c)]; }

// The value of a hex digit, or not_hex for any other byte.
constexpr unsigned char not_hex = 0xFF;
constexpr std::array<unsigned char, 256> make_hex_digit_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = not_hex;
  for (int i = 0; i < 256; ++i) {
    if (hex_table[static_cast<std::size_t>(i)] != 0 || i == '0') {
      t[static_cast<std::size_t>(i)] = hex_table[static_cast<std::size_t>(i)];
    }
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
// needs SSE2; elsewhere only the bytes up to the first "=" are taken, one at a time.
std::size_t decode_common_sequences(const char* s, std::size_t n, char* out,
                                    std::size_t* made) noexcept {
  static_assert(qp_body_slack >= 32);
  std::size_t i = 0;
  std::size_t j = 0;
#if MAILVEX_QP_AVX512
  if (qp_avx512 && md.qp_vectors != 0) return decode_common_avx512(s, n, out, made);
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
// bytes from the read position on are still the input, so the warning can show them.
std::size_t decode_qp(const char* s, std::size_t n, char* out, bool header_word) noexcept {
  const bool word_runs = !header_word && out != s;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n) {
    if (word_runs) {
      std::size_t made = 0;
      i += decode_common_sequences(s + i, n - i, out + j, &made);
      j += made;
      if (i == n) break;
    }
    const char c = s[i];
    if (c != '=') {
      out[j++] = (c == '_' && header_word) ? ' ' : c;
      ++i;
      continue;
    }
    if (i + 1 == n) break;  // a lone "=" at the end is dropped
    if (is_line_end(s[i + 1])) {
      i += 2;  // soft line break: "=" and one or two line-end bytes vanish
      if (i < n && is_line_end(s[i])) ++i;
      continue;
    }
    if (i + 2 < n) {
      out[j++] = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 3;
      continue;
    }
    base::log(
        "%s:%d:MIME_decode_quoted_printable:WARNING: Ran out of characters when decoding "
        "end of '%.*s'\n",
        module_name, __LINE__, static_cast<int>(n - i), s + i);
    out[j++] = '=';
    ++i;
  }
  return j;
}

// Base64 decoding of s[0..n) in place; returns the decoded length. Output never overtakes the
// reading: four sextets read give at most three bytes.
std::size_t decode_b64(char* s, std::size_t n) noexcept {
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

bool find_char(const char* text, std::size_t from, std::size_t n, char c,
               std::size_t* at) noexcept {
  if (from >= n) return false;
  const void* p = std::memchr(text + from, c, n - from);
  if (p == nullptr) return false;
  *at = static_cast<std::size_t>(static_cast<const char*>(p) - text);
  return true;
}

// The first "=?" starting at or after `from` in text[0..n).
bool find_word_start(const char* text, std::size_t from, std::size_t n, std::size_t* at) noexcept {
  std::size_t q = from;
  while (find_char(text, q, n, '?', &q)) {
    if (q > from && text[q - 1] == '=') {
      *at = q - 1;
      return true;
    }
    ++q;
  }
  return false;
}

// The last position p in [from, n-1) where text holds "?=", or npos.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t last_closing(const char* text, std::size_t from, std::size_t n) noexcept {
  for (std::size_t p = n; p >= from + 2; --p) {
    if (text[p - 2] == '?' && text[p - 1] == '=') return p - 2;
  }
  return npos;
}

// One left-to-right walk that gives the same text as repeatedly decoding the first encoded word
// and searching again from the beginning. The text is kept as two pieces of the same buffer:
// the finished output text[0..o) and the rest still to search text[r..n), with o <= r. A decoded
// word is written back just in front of the rest, so it is searched again; the only earlier
// byte that can join it to form a new "=?" is the last byte of the output. `floor` is where the
// search may start: words that were left as written are never looked at again.
class IsoDecoder {
 public:
  IsoDecoder(char* text, int size) noexcept
      : t_(text), n_(std::strlen(text)), limit_(static_cast<std::size_t>(size) - 1) {}

  void run() noexcept {
    closing_ = last_closing(t_, 0, n_);
    for (;;) {
      std::size_t s = 0;
      if (o_ > floor_ && t_[o_ - 1] == '=' && r_ < n_ && t_[r_] == '?') {
        --o_;  // the last output byte starts a word: take it back
        --r_;
        t_[r_] = t_[o_];
        depth_[r_] = depth_[o_];
        s = r_;
      } else if (!find_word_start(t_, r_, n_, &s)) {
        break;
      }
      emit(s - r_);
      if (!word()) break;
    }
    emit(n_ - r_);
    t_[o_] = '\0';
  }

 private:
  // Moves `count` bytes from the front of the rest to the output.
  void emit(std::size_t count) noexcept {
    if (o_ != r_ && count > 0) {
      std::memmove(t_ + o_, t_ + r_, count);
      if (depth_) std::memmove(depth_.get() + o_, depth_.get() + r_, count);
    }
    o_ += count;
    r_ += count;
  }

  // Leaves the word at the front of the rest as written; the search goes on after its "=?".
  void skip_word() noexcept {
    emit(2);
    floor_ = o_;
  }

  // Keeps closing_ the last "?=" of the rest after a decoded word went to text[start..end).
  // The bytes after the word are unchanged, so only a cut rest or the new bytes need a look.
  void update_closing(std::size_t start, std::size_t end, std::size_t old_n) noexcept {
    if (closing_ != npos && closing_ >= end && closing_ + 1 < n_) return;
    const bool cut_after = closing_ != npos && closing_ >= end && n_ < old_n;
    closing_ = cut_after ? last_closing(t_, end, n_) : npos;  // at most once: cuts happen once
    for (std::size_t p = end; closing_ == npos && p > start; --p) {
      if (p < n_ && t_[p - 1] == '?' && t_[p] == '=') closing_ = p - 1;
    }
  }

  // Handles the word whose "=?" is at the front of the rest; false ends the walk.
  bool word() noexcept {
    const std::size_t s = r_;
    std::size_t q1 = 0;
    std::size_t q2 = 0;
    std::size_t q3 = 0;
    if (closing_ == npos || closing_ < s + 2) return false;
    if (!find_char(t_, s + 2, n_, '?', &q1) || !find_char(t_, q1 + 1, n_, '?', &q2) ||
        !find_char(t_, q2 + 1, n_, '?', &q3)) {
      return false;
    }
    const std::size_t end = std::min(q3 + 2, n_);
    if (q1 == s + 2 || q2 == q1 + 1 || q3 == q2 + 1) {
      skip_word();  // an empty charset, encoding or text
      return true;
    }
    char* encoded = t_ + q2 + 1;
    const std::size_t encoded_len = q3 - q2 - 1;
    MAILVEX_TRACE(md.debug > 0, "MDECODE_decode_ISO:DEBUG: Encoded String = '%.*s'\n",
                  static_cast<int>(encoded_len), encoded);
    const char letter = t_[q1 + 1];
    const bool q_word = letter == 'Q' || letter == 'q';
    const bool b_word = letter == 'B' || letter == 'b';
    if (!q_word && !b_word) {
      base::log(
          "%s:%d:MDECODE_decode_ISO:ERROR: The encoding character '%c' is not a valid type "
          "of encoding\n",
          module_name, __LINE__, letter);
      skip_word();
      return true;
    }
    unsigned char depth = 0;
    for (std::size_t i = s; depth_ && i < end; ++i) depth = std::max(depth, depth_[i]);
    if (depth >= max_nesting) {
      if (!warned_) {
        base::log(
            "%s:%d:MDECODE_decode_ISO:WARNING: Encoded words nested more than %d levels "
            "deep are left as written\n",
            module_name, __LINE__, static_cast<int>(max_nesting));
        warned_ = true;
      }
      skip_word();
      return true;
    }
    if (!depth_) {
      // The first decoded word: until now nothing in the text has moved.
      depth_.reset(new (std::nothrow) unsigned char[n_ + 1]());
      if (!depth_) return false;
    }
    std::size_t len = 0;
    if (q_word) {
      MAILVEX_TRACE(md.debug > 0,
                    "MDECODE_decode_ISO:DEBUG: Decoding filename using Quoted-Printable "
                    "(%.*s)\n",
                    static_cast<int>(encoded_len), encoded);
      len = decode_qp(encoded, encoded_len, encoded, true);
    } else {
      MAILVEX_TRACE(md.debug > 0,
                    "MDECODE_decode_ISO:DEBUG: Decoding filename using BASE64 (%.*s)\n",
                    static_cast<int>(encoded_len), encoded);
      len = decode_b64(encoded, encoded_len);
    }
    // Only the text up to a decoded NUL is kept.
    if (const void* nul = std::memchr(encoded, '\0', len)) {
      len = static_cast<std::size_t>(static_cast<const char*>(nul) - encoded);
    }
    MAILVEX_TRACE(md.debug > 0, "MDECODE_decode_ISO:DEBUG: Decoded String = '%.*s'\n",
                  static_cast<int>(len), encoded);
    // The rewritten text holds at most limit_ bytes: output, decoded word, rest.
    if (o_ >= limit_) {
      o_ = limit_;
      r_ = n_ = end;
      return false;
    }
    len = std::min(len, limit_ - o_);
    const std::size_t old_n = n_;
    n_ = end + std::min(n_ - end, limit_ - o_ - len);
    // The decoded word goes just in front of the rest after it; it is never longer than the word.
    const std::size_t start = end - len;
    std::memmove(t_ + start, encoded, len);
    std::memset(depth_.get() + start, depth + 1, len);
    r_ = start;
    update_closing(start, end, old_n);
    return true;
  }

  char* t_;
  std::size_t n_;
  std::size_t limit_;
  std::size_t o_ = 0;
  std::size_t r_ = 0;
  std::size_t floor_ = 0;
  std::size_t closing_ = npos;  // the last "?=" in the rest
  bool warned_ = false;
  std::unique_ptr<unsigned char[]> depth_;  // nesting depth of every byte, once one is decoded
};

}  // namespace

int decoders_init() noexcept {
  md = Settings{};
  return 0;
}

void set_decoder_debug(int level) noexcept { md.debug = level; }
void set_decoder_verbose(int level) noexcept { md.verbose = level; }
void set_decode_qp(int flag) noexcept { md.decode_qp = flag; }
void set_qp_vectors(int flag) noexcept { md.qp_vectors = flag; }

bool qp_has_vectors() noexcept {
#if MAILVEX_QP_AVX512
  return qp_avx512;
#else
  return false;
#endif
}

namespace {

// decode_qp with the debug lines of the quoted-printable entry points; the output length they
// show is that of the text up to its first NUL.
std::size_t decode_qp_logged(const char* in, std::size_t n, char* out, bool header_word) noexcept {
  MAILVEX_TRACE(md.debug > 9, "MDECODE_decode_quoted_printable:DEBUG: Input length = %d\n",
                static_cast<int>(n));
  const std::size_t j = decode_qp(in, n, out, header_word);
  if (md.debug > 9) {
    const void* nul = std::memchr(out, '\0', j);
    const std::size_t shown =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - out) : j;
    base::log("%s:%d:MDECODE_decode_quoted_printable:DEBUG: Output length = %d\n", module_name,
              __LINE__, static_cast<int>(shown));
  }
  return j;
}

}  // namespace

int decode_quoted_printable(char* line, int mode) noexcept {
  const std::size_t j = decode_qp_logged(line, std::strlen(line), line, mode == 1);
  line[j] = '\0';
  return static_cast<int>(j);
}

int decode_qp_line(char* line) noexcept {
  if (md.decode_qp == 0) return static_cast<int>(std::strlen(line));
  return decode_quoted_printable(line, 0);
}

std::size_t decode_qp_body(const char* in, std::size_t n, char* out) noexcept {
  if (md.decode_qp == 0) {
    if (out != in) std::memcpy(out, in, n);
    return n;
  }
  return decode_qp_logged(in, n, out, false);
}

int decode_base64_text(char* text) noexcept {
  const std::size_t w = decode_b64(text, std::strlen(text));
  text[w] = '\0';
  return 0;
}

int decode_encoded_words(char* text, int size) noexcept {
  if (text == nullptr || size < 1) return 0;
  IsoDecoder{text, size}.run();
  return 0;
}

}  // namespace mailvex::codecs
