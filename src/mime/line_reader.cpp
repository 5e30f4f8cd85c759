// Block reader under every input stream of the program.
//
// The block holds the bytes exactly as read. Line and character reads hand out a space for every
// NUL byte; the raw read and get_byte hand out the bytes as they are, so binary data passes
// through unchanged.
//
// Line ends: LF ends a line; CR ends one too while the CR-break setting is on or a lone CR has
// been met, in this stream or any other of the run (the run's LineEnds). The character after the
// break decides how far the line end reaches (CR LF, CR CR, LF CR ...). When the break is the last
// character of a block, the character after it is read straight from the stream and appended to the
// block, so a line end is classified the same wherever the block boundary falls; an LF CR pair at
// the boundary may need two such characters. When the block has no room left for one more, the
// characters not yet handed out are moved to the start of the buffer first, so nothing is ever
// written past it.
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

namespace {

constexpr bool is_break(char c) noexcept { return c == '\n' || c == '\r'; }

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

}  // namespace

LineReader::LineReader(std::FILE* stream, LineEnds& ends, const ReaderOptions& options) noexcept
    : line_ends_(ends), options_(options) {
  attach(stream);
}

void LineReader::mark_exhausted() noexcept {
  block_end_ = buffer_.data();
  read_pos_ = buffer_.data() + 1;
}

// First break character in [read_pos_, end), or end, as find_break.
const char* LineReader::next_break(const char* end, bool cr_breaks) noexcept {
  if (memo_.at != nullptr && memo_.cr_breaks == cr_breaks && memo_.from <= read_pos_ &&
      read_pos_ <= memo_.at) {
    return memo_.at;
  }
  const char* b = find_break(read_pos_, end, cr_breaks);
  memo_ = BreakMemo{read_pos_, b, cr_breaks};
  return b;
}

// The character after b, which lies in [read_pos_, block_end_]. When b is the last character of
// the block one character is read from the stream and appended; the block may be moved to the
// start of the buffer to make room, so the caller takes b back as the result minus one. Null
// when the stream has no more characters.
char* LineReader::char_after(char* b) noexcept {
  if (b < block_end_) return b + 1;
  if (source_ended_ != 0 || stream_ == nullptr) return nullptr;
  // The appended character and its terminator must both fit.
  char* const last_slot = buffer_.data() + buffer_.size() - 2;
  if (block_end_ >= last_slot) {
    const std::size_t keep = static_cast<std::size_t>(block_end_ - read_pos_) + 1;
    forget_break();
    std::memmove(buffer_.data(), read_pos_, keep);
    read_pos_ = buffer_.data();
    block_end_ = buffer_.data() + keep - 1;
    block_end_[1] = '\0';
    // Unreachable in practice: repeated look-aheads start at the end of the previous line.
    if (block_end_ >= last_slot) return nullptr;
  }
  const int c = std::fgetc(stream_);
  if (c == EOF) {
    // A read error is left for the next block read, which reports it.
    if (std::feof(stream_) != 0) source_ended_ = 1;
    return nullptr;
  }
  ++block_end_;
  *block_end_ = static_cast<char>(c);
  block_end_[1] = '\0';
  return block_end_;
}

// Last character of the line whose first break character is b. May append look-ahead
// characters (and move the block); read_pos_ stays the start of the line.
char* LineReader::line_end(char* b) noexcept {
  bool after_lf = false;
  if (*b == '\n') {
    char* const n = char_after(b);
    if (n == nullptr) return block_end_;  // b is the last character there is
    if (*n != '\r') return n - 1;
    b = n;  // LF CR: the CR joins the line end and is classified in turn
    after_lf = true;
  }
  char* const n = char_after(b);
  if (n == nullptr) {
    // A CR that ends the data counts as a lone CR after an LF, and changes nothing alone.
    if (after_lf) line_ends_.note_lone_cr();
    return block_end_;
  }
  b = n - 1;
  if (*n == '\r') {
    line_ends_.note_double_cr();
    return n;
  }
  if (*n == '\n')
    return line_ends_.lone_cr() != 0 ? b : n;  // CR LF is split while lone CRs are about
  line_ends_.note_lone_cr();
  return b;
}

// The length of the common line at read_pos_, or 0 when the line is not one: its LF lies within
// `allowance` characters and before the block's last character, the character after it is no CR,
// and no NUL comes before it. With LF breaks the loop of read_line would find that LF, end the
// line there and copy the line unchanged. The block must not be exhausted.
std::size_t LineReader::plain_line_length(std::size_t allowance) const noexcept {
  const auto avail = static_cast<std::size_t>(block_end_ - read_pos_) + 1;
  const std::size_t window = avail < allowance ? avail : allowance;
  const std::size_t k = first_lf_or_nul(read_pos_, window);
  const char* const b = read_pos_ + k;
  if (k == window || *b != '\n' || b >= block_end_ || b[1] == '\r') return 0;
  return k + 1;
}

// Takes the n characters of the common line at read_pos_, as read_line does.
void LineReader::hand_out_plain_line(std::size_t n) noexcept {
  trueblank_ = is_break(last_char_) && is_break(read_pos_[0]) ? 1 : 0;
  last_char_ = '\n';
  read_pos_ += n;
}

void LineReader::attach(std::FILE* stream) noexcept {
  buffer_.fill('\0');
  source_ended_ = 0;
  ended_ = 0;
  pushback_char_ = 0;
  total_bytes_ = 0;
  pushback_pending_ = 0;
  trueblank_ = 0;
  last_char_ = 0;
  stream_ = stream;
  mark_exhausted();
  forget_break();
}

int LineReader::read_block() noexcept {
  forget_break();
  if (source_ended_ != 0 || stream_ == nullptr) {
    ended_ = 1;
    mark_exhausted();
    return 0;
  }
  const std::size_t n = std::fread(buffer_.data(), 1, block_size, stream_);
  if (n < static_cast<std::size_t>(block_size)) {
    if (std::feof(stream_) == 0) {
      const int err = errno;
      base::log("%s:%d:FFGET_getnewblock:ERROR: File read failed with error:%s", module_name,
                __LINE__, std::strerror(err));
    }
    source_ended_ = 1;
  }
  if (n == 0) {
    mark_exhausted();
    return 0;
  }
  total_bytes_ += static_cast<long>(n);
  buffer_[n] = '\0';
  read_pos_ = buffer_.data();
  block_end_ = buffer_.data() + n - 1;
  MAILVEX_TRACE(options_.debug > 9, "FFGET_getnewblock:DEBUG-PEDANTIC: Size: %ld bytes\n",
                total_bytes_);
  return static_cast<int>(n);
}

char* LineReader::read_line(char* line, int max_size, std::size_t* length) noexcept {
  *length = 0;
  trueblank_ = 0;
  if (ended_ != 0 || line == nullptr || max_size < 1) return nullptr;
  line[0] = '\0';
  if (max_size < 2) return nullptr;
  const bool cr_breaks = line_ends_.cr_breaks();
  std::size_t allowance = static_cast<std::size_t>(max_size) - 1;
  std::size_t len = 0;
  bool complete = false;  // the piece handed out ends with its line end

  if (exhausted() && read_block() == 0) return nullptr;
  if (!cr_breaks) {
    const std::size_t n = plain_line_length(allowance);
    if (n > 0) {
      std::memcpy(line, read_pos_, n);
      line[n] = '\0';
      hand_out_plain_line(n);
      *length = n;
      return line;
    }
  }
  while (allowance > 0 && ended_ == 0) {
    const char* const block_stop = block_end_ + 1;
    char* b = const_cast<char*>(next_break(block_stop, cr_breaks));
    const bool found = b != block_stop;
    char* const last = found ? line_end(b) : block_end_;
    const std::size_t stretch = static_cast<std::size_t>(last - read_pos_) + 1;
    const std::size_t take = stretch < allowance ? stretch : allowance;
    if (keep_nul_) {
      std::memcpy(line + len, read_pos_, take);
    } else {
      copy_text(line + len, read_pos_, take);
    }
    len += take;
    line[len] = '\0';
    read_pos_ += take;
    allowance -= take;
    complete = found && take == stretch;
    if (found || take < stretch) break;
    if (read_block() == 0) break;
  }
  if (len == 0) return nullptr;
  trueblank_ = is_break(last_char_) && is_break(line[0]) ? 1 : 0;
  // A piece cut off by the buffer size is no complete line, so the next piece never counts as a
  // blank line, even when the cut falls between the characters of a line end (CR | LF).
  last_char_ = complete ? line[len - 1] : '\0';
  *length = len;
  return line;
}

char* LineReader::read_line(char* line, int max_size) noexcept {
  std::size_t length = 0;
  return read_line(line, max_size, &length);
}

const char* LineReader::plain_line(std::size_t max_chars, std::size_t* length) noexcept {
  *length = 0;
  const bool cr_breaks = line_ends_.cr_breaks();
  if (ended_ != 0 || cr_breaks || max_chars < 1 || exhausted()) return nullptr;
  const std::size_t n = plain_line_length(max_chars);
  if (n == 0) return nullptr;
  const char* const line = read_pos_;
  if (buffer_end() - (line + n) < plain_line_readable) return nullptr;
  hand_out_plain_line(n);
  *length = n;
  return line;
}

int LineReader::get_byte() noexcept {
  if (pushback_pending_ != 0) {
    pushback_pending_ = 0;
    return static_cast<unsigned char>(pushback_char_);
  }
  if (exhausted() && (ended_ != 0 || read_block() == 0)) return -1;
  return static_cast<unsigned char>(*read_pos_++);
}

int LineReader::get_char() noexcept {
  if (pushback_pending_ != 0) {
    pushback_pending_ = 0;
    return static_cast<signed char>(pushback_char_);
  }
  const int c = get_byte();
  if (c < 0) return -1;
  return c == 0 ? ' ' : static_cast<signed char>(static_cast<unsigned char>(c));
}

void LineReader::unget_char(int c) noexcept {
  pushback_char_ = static_cast<char>(c);
  pushback_pending_ = 1;
}

int LineReader::read_raw(char* buf, int max) noexcept {
  if (buf == nullptr) return 0;
  buf[0] = '\0';
  if (ended_ != 0 || max <= 0) return 0;
  const std::size_t limit = static_cast<std::size_t>(max);
  std::size_t count = 0;
  while (count < limit) {
    if (exhausted() && read_block() == 0) break;
    const char* const block_stop = block_end_ + 1;
    const std::size_t room = limit - count;
    const std::size_t avail = static_cast<std::size_t>(block_stop - read_pos_);
    const char* const window = read_pos_ + (avail < room ? avail : room);
    const char* b = find_break(read_pos_, window, true);
    if (b == window) {
      const auto n = static_cast<std::size_t>(window - read_pos_);
      std::memcpy(buf + count, read_pos_, n);
      count += n;
      read_pos_ += n;
      continue;
    }
    // Keep the run of line breaks with the text before it; the run stops at the block's end.
    ++b;
    while (b < block_stop && is_break(*b) &&
           count + static_cast<std::size_t>(b - read_pos_) < limit)
      ++b;
    const auto n = static_cast<std::size_t>(b - read_pos_);
    std::memcpy(buf + count, read_pos_, n);
    count += n;
    read_pos_ += n;
    break;
  }
  buf[count] = '\0';
  return static_cast<int>(count);
}

}  // namespace mailvex::mime
