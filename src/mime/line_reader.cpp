// Block reader under every input stream of the program.
//
// The block holds the bytes exactly as read. Line and character reads hand out a space for every
// NUL byte; the raw read and get_byte hand out the bytes as they are, so binary data passes
// through unchanged.
//
// Line ends: LF ends a line; CR ends one too while the CR-break setting is on or a lone CR has
// been met. The character after the break decides how far the line end reaches (CR LF, CR CR,
// LF CR ...). When the break is the last character of a block, the character after it is read
// straight from the stream and appended to the block, so a line end is classified the same
// wherever the block boundary falls; an LF CR pair at the boundary may need two such characters.
// When the block has no room left for one more, the characters not yet handed out are moved to
// the start of the buffer first, so nothing is ever written past it.
//
// A failed stream read is reported once and then treated like the end of the stream: the bytes
// it delivered are handed out, and the next block read ends the reader.
#include "mime/line_reader.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/trace.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mailvex::mime {

constexpr const char* module_name = "ffget";

int lone_cr = 0;
int double_cr = 0;

namespace {

struct Settings {
  int cr_linebreak = 0;
  int debug = 0;
};
Settings ffget;

constexpr bool is_break(char c) noexcept { return c == '\n' || c == '\r'; }

void mark_exhausted(LineReader* f) noexcept {
  f->block_end = f->buffer.data();
  f->read_pos = f->buffer.data() + 1;
}

bool exhausted(const LineReader* f) noexcept { return f->read_pos > f->block_end; }

// First break character in [p, end), or end. With CR breaks two memchr calls would rescan the
// block for every line of a file without LFs, so that case is a single pass.
const char* find_break(const char* p, const char* end, bool cr_breaks) noexcept {
  if (!cr_breaks) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return lf != nullptr ? static_cast<const char*>(lf) : end;
  }
  while (p < end && !is_break(*p)) ++p;
  return p;
}

// Where the last search of each of a few streams found its break. A line longer than the
// caller's buffer comes out in pieces, and every piece looks for the same break: searching the
// rest of the block again for each piece would cost the block's size per piece. A remembered
// break stands while the stream reads on towards it in the same block with the same break set;
// a block read, an attach and a move of the block forget it.
struct BreakMemo {
  const LineReader* f = nullptr;
  const char* from = nullptr;  // where the search started
  const char* at = nullptr;    // the break found, or the block's end when there was none
  bool cr_breaks = false;
};
std::array<BreakMemo, 4> break_memos;
std::size_t next_memo = 0;

void forget_break(const LineReader* f) noexcept {
  for (BreakMemo& m : break_memos) {
    if (m.f == f) m = BreakMemo{};
  }
}

// First break character in [read_pos, end), or end, as find_break.
const char* next_break(const LineReader* f, const char* end, bool cr_breaks) noexcept {
  BreakMemo* slot = nullptr;
  for (BreakMemo& m : break_memos) {
    if (m.f != f) continue;
    if (m.cr_breaks == cr_breaks && m.from <= f->read_pos && f->read_pos <= m.at) return m.at;
    slot = &m;
  }
  const char* b = find_break(f->read_pos, end, cr_breaks);
  if (slot == nullptr) {
    slot = &break_memos[next_memo];
    next_memo = (next_memo + 1) % break_memos.size();
  }
  *slot = BreakMemo{f, f->read_pos, b, cr_breaks};
  return b;
}

// Copies n bytes and turns every NUL among them into a space.
void copy_text(char* dst, const char* src, std::size_t n) noexcept {
  std::memcpy(dst, src, n);
  char* p = dst;
  char* const end = dst + n;
  while (p < end) {
    void* nul = std::memchr(p, '\0', static_cast<std::size_t>(end - p));
    if (nul == nullptr) break;
    p = static_cast<char*>(nul);
    *p++ = ' ';
  }
}

// The character after b, which lies in [read_pos, block_end]. When b is the last character of
// the block one character is read from the stream and appended; the block may be moved to the
// start of the buffer to make room, so the caller takes b back as the result minus one. Null
// when the stream has no more characters.
char* char_after(LineReader* f, char* b) noexcept {
  if (b < f->block_end) return b + 1;
  if (f->source_ended != 0 || f->stream == nullptr) return nullptr;
  // The appended character and its terminator must both fit.
  char* const last_slot = f->buffer.data() + f->buffer.size() - 2;
  if (f->block_end >= last_slot) {
    const std::size_t keep = static_cast<std::size_t>(f->block_end - f->read_pos) + 1;
    forget_break(f);
    std::memmove(f->buffer.data(), f->read_pos, keep);
    f->read_pos = f->buffer.data();
    f->block_end = f->buffer.data() + keep - 1;
    f->block_end[1] = '\0';
    // Unreachable in practice: repeated look-aheads start at the end of the previous line.
    if (f->block_end >= last_slot) return nullptr;
  }
  const int c = std::fgetc(f->stream);
  if (c == EOF) {
    // A read error is left for the next block read, which reports it.
    if (std::feof(f->stream) != 0) f->source_ended = 1;
    return nullptr;
  }
  ++f->block_end;
  *f->block_end = static_cast<char>(c);
  f->block_end[1] = '\0';
  return f->block_end;
}

// Last character of the line whose first break character is b. May append look-ahead
// characters (and move the block); read_pos stays the start of the line.
char* line_end(LineReader* f, char* b) noexcept {
  bool after_lf = false;
  if (*b == '\n') {
    char* const n = char_after(f, b);
    if (n == nullptr) return f->block_end;  // b is the last character there is
    if (*n != '\r') return n - 1;
    b = n;  // LF CR: the CR joins the line end and is classified in turn
    after_lf = true;
  }
  char* const n = char_after(f, b);
  if (n == nullptr) {
    // A CR that ends the data counts as a lone CR after an LF, and changes nothing alone.
    if (after_lf) lone_cr = 1;
    return f->block_end;
  }
  b = n - 1;
  if (*n == '\r') {  // a CR CR pair sets both flags
    double_cr = 1;
    lone_cr = 1;
    return n;
  }
  if (*n == '\n') return lone_cr != 0 ? b : n;  // CR LF is split while lone CRs are about
  lone_cr = 1;
  return b;
}

// The offset of the first LF or NUL in p[0..n), or n. With SSE2 sixteen bytes are looked at a
// time, and a rest shorter than that through the last sixteen bytes when there are as many.
std::size_t first_lf_or_nul(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  const auto hits_at = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, nul))));
  };
  for (; n - i >= 16; i += 16) {
    const unsigned hits = hits_at(i);
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
  if (i < n && n >= 16) {
    const std::size_t rest = n - i;
    return i +
           static_cast<std::size_t>(std::countr_zero(hits_at(n - 16) >> (16 - rest) | 1U << rest));
  }
#endif
  while (i < n && p[i] != '\n' && p[i] != '\0') ++i;
  return i;
}

// The length of the common line at read_pos, or 0 when the line is not one: its LF lies within
// `allowance` characters and before the block's last character, the character after it is no CR,
// and no NUL comes before it. With LF breaks the loop of read_line would find that LF, end the
// line there and copy the line unchanged. The block must not be exhausted.
std::size_t plain_line_length(const LineReader* f, std::size_t allowance) noexcept {
  const auto avail = static_cast<std::size_t>(f->block_end - f->read_pos) + 1;
  const std::size_t window = avail < allowance ? avail : allowance;
  const std::size_t k = first_lf_or_nul(f->read_pos, window);
  const char* const b = f->read_pos + k;
  if (k == window || *b != '\n' || b >= f->block_end || b[1] == '\r') return 0;
  return k + 1;
}

// Takes the n characters of the common line at read_pos, as read_line does.
void hand_out_plain_line(LineReader* f, std::size_t n) noexcept {
  f->trueblank = is_break(f->last_char) && is_break(f->read_pos[0]) ? 1 : 0;
  f->last_char = '\n';
  f->read_pos += n;
}

}  // namespace

void attach(LineReader* f, std::FILE* stream) noexcept {
  f->buffer.fill('\0');
  f->source_ended = 0;
  f->ended = 0;
  f->pushback_char = 0;
  f->total_bytes = 0;
  f->pushback_pending = 0;
  f->trueblank = 0;
  f->last_char = 0;
  f->stream = stream;
  mark_exhausted(f);
  forget_break(f);
}

int read_block(LineReader* f) noexcept {
  forget_break(f);
  if (f->source_ended != 0 || f->stream == nullptr) {
    f->ended = 1;
    mark_exhausted(f);
    return 0;
  }
  const std::size_t n = std::fread(f->buffer.data(), 1, block_size, f->stream);
  if (n < static_cast<std::size_t>(block_size)) {
    if (std::feof(f->stream) == 0) {
      const int err = errno;
      base::log("%s:%d:FFGET_getnewblock:ERROR: File read failed with error:%s", module_name,
                __LINE__, std::strerror(err));
    }
    f->source_ended = 1;
  }
  if (n == 0) {
    mark_exhausted(f);
    return 0;
  }
  f->total_bytes += static_cast<long>(n);
  f->buffer[n] = '\0';
  f->read_pos = f->buffer.data();
  f->block_end = f->buffer.data() + n - 1;
  MAILVEX_TRACE(ffget.debug > 9, "FFGET_getnewblock:DEBUG-PEDANTIC: Size: %ld bytes\n",
                f->total_bytes);
  return static_cast<int>(n);
}

char* read_line_length(char* line, int max_size, LineReader* f, std::size_t* length) noexcept {
  *length = 0;
  f->trueblank = 0;
  if (f->ended != 0 || line == nullptr || max_size < 1) return nullptr;
  line[0] = '\0';
  if (max_size < 2) return nullptr;
  const bool cr_breaks = ffget.cr_linebreak > 0 || lone_cr != 0;
  std::size_t allowance = static_cast<std::size_t>(max_size) - 1;
  std::size_t len = 0;
  bool complete = false;  // the piece handed out ends with its line end

  if (exhausted(f) && read_block(f) == 0) return nullptr;
  if (!cr_breaks) {
    const std::size_t n = plain_line_length(f, allowance);
    if (n > 0) {
      std::memcpy(line, f->read_pos, n);
      line[n] = '\0';
      hand_out_plain_line(f, n);
      *length = n;
      return line;
    }
  }
  while (allowance > 0 && f->ended == 0) {
    const char* const block_stop = f->block_end + 1;
    char* b = const_cast<char*>(next_break(f, block_stop, cr_breaks));
    const bool found = b != block_stop;
    char* const last = found ? line_end(f, b) : f->block_end;
    const std::size_t stretch = static_cast<std::size_t>(last - f->read_pos) + 1;
    const std::size_t take = stretch < allowance ? stretch : allowance;
    copy_text(line + len, f->read_pos, take);
    len += take;
    line[len] = '\0';
    f->read_pos += take;
    allowance -= take;
    complete = found && take == stretch;
    if (found || take < stretch) break;
    if (read_block(f) == 0) break;
  }
  if (len == 0) return nullptr;
  f->trueblank = is_break(f->last_char) && is_break(line[0]) ? 1 : 0;
  // A piece cut off by the buffer size is no complete line, so the next piece never counts as a
  // blank line, even when the cut falls between the characters of a line end (CR | LF).
  f->last_char = complete ? line[len - 1] : '\0';
  *length = len;
  return line;
}

char* read_line(char* line, int max_size, LineReader* f) noexcept {
  std::size_t length = 0;
  return read_line_length(line, max_size, f, &length);
}

const char* plain_line(LineReader* f, std::size_t max_chars, std::size_t* length) noexcept {
  *length = 0;
  const bool cr_breaks = ffget.cr_linebreak > 0 || lone_cr != 0;
  if (f->ended != 0 || cr_breaks || max_chars < 1 || exhausted(f)) return nullptr;
  const std::size_t n = plain_line_length(f, max_chars);
  if (n == 0) return nullptr;
  const char* const line = f->read_pos;
  if (f->buffer.data() + f->buffer.size() - (line + n) < plain_line_readable) return nullptr;
  hand_out_plain_line(f, n);
  *length = n;
  return line;
}

int get_byte(LineReader* f) noexcept {
  if (f->pushback_pending != 0) {
    f->pushback_pending = 0;
    return static_cast<unsigned char>(f->pushback_char);
  }
  if (exhausted(f) && (f->ended != 0 || read_block(f) == 0)) return -1;
  return static_cast<unsigned char>(*f->read_pos++);
}

int get_char(LineReader* f) noexcept {
  if (f->pushback_pending != 0) {
    f->pushback_pending = 0;
    return static_cast<signed char>(f->pushback_char);
  }
  const int c = get_byte(f);
  if (c < 0) return -1;
  return c == 0 ? ' ' : static_cast<signed char>(static_cast<unsigned char>(c));
}

int unget_char(LineReader* f, int c) noexcept {
  f->pushback_char = static_cast<char>(c);
  f->pushback_pending = 1;
  return 0;
}

int read_raw(LineReader* f, char* buf, int max) noexcept {
  if (buf == nullptr) return 0;
  buf[0] = '\0';
  if (f->ended != 0 || max <= 0) return 0;
  const std::size_t limit = static_cast<std::size_t>(max);
  std::size_t count = 0;
  while (count < limit) {
    if (exhausted(f) && read_block(f) == 0) break;
    const char* const block_stop = f->block_end + 1;
    const std::size_t room = limit - count;
    const std::size_t avail = static_cast<std::size_t>(block_stop - f->read_pos);
    const char* const window = f->read_pos + (avail < room ? avail : room);
    const char* b = find_break(f->read_pos, window, true);
    if (b == window) {
      const auto n = static_cast<std::size_t>(window - f->read_pos);
      std::memcpy(buf + count, f->read_pos, n);
      count += n;
      f->read_pos += n;
      continue;
    }
    // Keep the run of line breaks with the text before it; the run stops at the block's end.
    ++b;
    while (b < block_stop && is_break(*b) &&
           count + static_cast<std::size_t>(b - f->read_pos) < limit)
      ++b;
    const auto n = static_cast<std::size_t>(b - f->read_pos);
    std::memcpy(buf + count, f->read_pos, n);
    count += n;
    f->read_pos += n;
    break;
  }
  buf[count] = '\0';
  return static_cast<int>(count);
}

int at_end(const LineReader* f) noexcept { return f->ended; }

void set_cr_breaks(int value) noexcept { ffget.cr_linebreak = value; }

void set_reader_debug(int level) noexcept { ffget.debug = level; }

}  // namespace mailvex::mime
