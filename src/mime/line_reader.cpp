// Block reader under every input stream of the program.
//
// The block holds the bytes exactly as read. Line and character reads hand out a space for every
// NUL byte; the raw read and get_byte hand out the bytes as they are, so binary data passes
// through unchanged.
//
// Line ends (the run's LineEnds says which are in force): in an LF message LF ends a line, a CR
// just before it included, and every other CR is data; while its header lines are read a CR CR
// pair ends a line too. In a CR message CR, LF and CR LF each end a line. The first line end of
// a message decides which it is. Where the character after a CR decides, and the CR is the last
// character of a block, that character is read straight from the stream and appended to the
// block, so a line end is classified the same wherever the block boundary falls. When the block
// has no room left for one more, the characters not yet handed out are moved to the start of the
// buffer first, so nothing is ever written past it.
//
// A failed stream read is reported once and then treated like the end of the stream: the bytes
// it delivered are handed out, and the next block read ends the reader. A read that a signal
// interrupted (EINTR) is tried again, unless the signal asked the run to stop: then the input
// ends there, without a read error, as it does at every block read once a stop was asked for.
#include "mime/line_reader.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/interruption.h"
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

// First LF in [p, end), or first CR that a CR or LF follows, or a CR that is the block's last
// character (what comes after it decides), or end: the breaks of header lines in an LF message.
const char* find_double_cr_break(const char* p, const char* end) noexcept {
  for (;;) {
    p = find_break(p, end, true);
    if (p == end || *p == '\n' || p + 1 == end || is_break(p[1])) return p;
    ++p;  // a lone CR is data
  }
}

// A line whose first character is this starts with a line end: an empty line.
constexpr bool starts_empty(const char* line, bool cr_breaks) noexcept {
  return line[0] == '\n' || (line[0] == '\r' && (cr_breaks || line[1] == '\n'));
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

// First break character of `breaks` in [read_pos_, end), or end.
const char* LineReader::next_break(const char* end, Breaks breaks) noexcept {
  if (memo_.at != nullptr && memo_.breaks == breaks && memo_.from <= read_pos_ &&
      read_pos_ <= memo_.at) {
    return memo_.at;
  }
  const char* const b = breaks == Breaks::lf_double_cr
                            ? find_double_cr_break(read_pos_, end)
                            : find_break(read_pos_, end, breaks != Breaks::lf);
  memo_ = BreakMemo{read_pos_, b, breaks};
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
  int c = std::fgetc(stream_);
  while (c == EOF && is_stray_interruption()) c = std::fgetc(stream_);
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

// The end of the line whose first break character, found with `breaks`, is b. May append a
// look-ahead character (and move the block); read_pos_ stays the start of the line.
LineReader::LineEnd LineReader::line_end(char* b, Breaks breaks) noexcept {
  if (*b == '\n') {
    // The character after an LF that ends the block is read now, as for a CR, so the end of the
    // stream is noticed with the line that ends it.
    if (b == block_end_) {
      char* const n = char_after(b);
      b = n != nullptr ? n - 1 : block_end_;
    }
    if (breaks == Breaks::first_line) line_ends_.decide(false);
    return {b, false};
  }
  if (breaks == Breaks::first_line) return first_line_end(b);
  char* const n = char_after(b);
  if (n == nullptr) return {block_end_, false};  // a CR that ends the data
  if (*n == '\n') return {n, false};
  if (breaks == Breaks::cr) return {n - 1, false};
  if (*n == '\r') return {n, true};
  return {nullptr, false};  // a lone CR at the block's end: data
}

// The first line of a message ends at the CR b: in CR alone, it makes CR a line end for the
// whole message; in CR LF, the message has LF line ends.
LineReader::LineEnd LineReader::first_line_end(char* b) noexcept {
  char* const n = char_after(b);
  const bool crlf = n != nullptr && *n == '\n';
  line_ends_.decide(!crlf);
  if (n == nullptr) return {block_end_, false};
  return {crlf ? n : n - 1, false};
}

// The length of the common line at read_pos_, or 0 when the line is not one: its LF lies within
// `allowance` characters and before the block's last character, and no NUL comes before it. With
// LF breaks the loop of read_line would find that LF, end the line there and copy the line
// unchanged. The block must not be exhausted.
std::size_t LineReader::plain_line_length(std::size_t allowance) const noexcept {
  const auto avail = static_cast<std::size_t>(block_end_ - read_pos_) + 1;
  const std::size_t window = avail < allowance ? avail : allowance;
  const std::size_t k = first_lf_or_nul(read_pos_, window);
  const char* const b = read_pos_ + k;
  if (k == window || *b != '\n' || b >= block_end_) return 0;
  return k + 1;
}

// Takes the n characters of the common line at read_pos_, as read_line does.
void LineReader::hand_out_plain_line(std::size_t n) noexcept {
  trueblank_ = is_break(last_char_) && starts_empty(read_pos_, false) ? 1 : 0;
  double_cr_ = false;
  last_char_ = '\n';
  read_pos_ += n;
}

void LineReader::attach(std::FILE* stream) noexcept {
  buffer_.fill('\0');
  source_ended_ = 0;
  ended_ = 0;
  read_error_ = 0;
  pushback_char_ = 0;
  total_bytes_ = 0;
  pushback_pending_ = 0;
  trueblank_ = 0;
  double_cr_ = false;
  last_char_ = 0;
  stream_ = stream;
  mark_exhausted();
  forget_break();
}

bool LineReader::is_stray_interruption() noexcept {
  if (std::ferror(stream_) == 0 || errno != EINTR || base::interruption() != 0) return false;
  std::clearerr(stream_);
  return true;
}

std::size_t LineReader::finish_short_block(std::size_t n) noexcept {
  const auto size = static_cast<std::size_t>(block_size);
  while (n < size && is_stray_interruption())
    n += std::fread(buffer_.data() + n, 1, size - n, stream_);
  if (n < size) {
    if (std::feof(stream_) == 0) {
      const int err = errno;
      if (err == EINTR) {
        // a stop request: the data ends here, and the run winds down
        base::hold_interruptions();
      } else {
        base::log("%s:%d:FFGET_getnewblock:ERROR: File read failed with error:%s", module_name,
                  __LINE__, std::strerror(err));
        if (read_error_ == 0) read_error_ = err != 0 ? err : EIO;
      }
    }
    source_ended_ = 1;
  }
  return n;
}

int LineReader::read_block() noexcept {
  forget_break();
  // a stop request ends every input at its next block
  if (source_ended_ != 0 || stream_ == nullptr || base::interruption() != 0) {
    ended_ = 1;
    mark_exhausted();
    return 0;
  }
  std::size_t n = std::fread(buffer_.data(), 1, block_size, stream_);
  if (n < static_cast<std::size_t>(block_size)) n = finish_short_block(n);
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
  double_cr_ = false;
  if (ended_ != 0 || line == nullptr || max_size < 1) return nullptr;
  line[0] = '\0';
  if (max_size < 2) return nullptr;
  const Breaks breaks = line_ends_.breaks();
  std::size_t allowance = static_cast<std::size_t>(max_size) - 1;
  std::size_t len = 0;
  bool complete = false;   // the piece handed out ends with its line end
  bool double_cr = false;  // that line end is a CR CR pair that diverts what follows

  if (exhausted() && read_block() == 0) return nullptr;
  if (breaks == Breaks::lf) {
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
    char* const b = const_cast<char*>(next_break(block_stop, breaks));
    bool found = b != block_stop;
    char* last = nullptr;
    if (found) {
      const LineEnd end = line_end(b, breaks);
      last = end.last;
      double_cr = end.double_cr;
      found = last != nullptr;  // a lone CR at the block's end: the line goes on past it
    }
    if (last == nullptr) last = block_end_;
    const std::size_t stretch = static_cast<std::size_t>(last - read_pos_) + 1;
    std::size_t take = stretch < allowance ? stretch : allowance;
    // A cut between the CRs of a CR CR pair would leave the second CR without its pair: the
    // piece stops before the pair, which comes whole with the next piece.
    if (double_cr && take + 1 == stretch && take > 1) --take;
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
  // Only the piece that ends the line reports its CR CR pair: the data after the pair begins
  // there, not after an earlier piece of a long line.
  double_cr_ = complete && double_cr;
  trueblank_ = is_break(last_char_) && starts_empty(line, line_ends_.cr_breaks()) ? 1 : 0;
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
  if (ended_ != 0 || line_ends_.breaks() != Breaks::lf || max_chars < 1 || exhausted()) {
    return nullptr;
  }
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
  // A lone CR ends a chunk only where it ends a line: in a message with CR line ends (and before
  // the first line end has decided, as the reader always did).
  const Breaks breaks = line_ends_.breaks();
  const bool cr_breaks = breaks == Breaks::cr || breaks == Breaks::first_line;
  const std::size_t limit = static_cast<std::size_t>(max);
  std::size_t count = 0;
  while (count < limit) {
    if (exhausted() && read_block() == 0) break;
    const char* const block_stop = block_end_ + 1;
    const std::size_t room = limit - count;
    const std::size_t avail = static_cast<std::size_t>(block_stop - read_pos_);
    const char* const window = read_pos_ + (avail < room ? avail : room);
    const char* b = find_break(read_pos_, window, cr_breaks);
    if (b == window) {
      const auto n = static_cast<std::size_t>(window - read_pos_);
      std::memcpy(buf + count, read_pos_, n);
      count += n;
      read_pos_ += n;
      continue;
    }
    // Keep the run of line ends with the text before it; the run stops at the block's end. With
    // LF line ends the run is one of LFs and CR LF pairs: a CR before anything else starts the
    // next line as data.
    ++b;
    const auto taken = [&](const char* p) {
      return count + static_cast<std::size_t>(p - read_pos_);
    };
    if (cr_breaks) {
      while (b < block_stop && is_break(*b) && taken(b) < limit) ++b;
    } else {
      for (;;) {
        if (b < block_stop && *b == '\n' && taken(b) < limit) {
          ++b;
        } else if (block_stop - b >= 2 && b[0] == '\r' && b[1] == '\n' && taken(b) + 2 <= limit) {
          b += 2;
        } else {
          break;
        }
      }
    }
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
