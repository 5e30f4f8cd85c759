// Buffered input stream over an open file: block reads, line reads with the line-end rules that
// broken mail needs, one character of pushback and a raw read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdio>

namespace mailvex::mime {

inline constexpr int block_size = 65534;

// The bytes after a line handed out in place by LineReader::plain_line that may be read.
inline constexpr long plain_line_readable = 32;

struct ReaderOptions {
  int debug = 0;
};
inline constexpr ReaderOptions default_reader_options{};

// Which characters end lines, for every reader of a run. LF always ends a line; CR ends one too
// while the CR-break setting is on, or once a lone CR has been met. The flags belong to the run,
// not to one stream: a CR found in one stream makes CR end lines in every stream read after it,
// files saved from the input and read again included.
class LineEnds {
 public:
  LineEnds() noexcept = default;
  LineEnds(const LineEnds&) = delete;
  LineEnds& operator=(const LineEnds&) = delete;

  // CR ends lines now.
  bool cr_breaks() const noexcept { return cr_breaks_; }
  int lone_cr() const noexcept { return lone_cr_; }
  int double_cr() const noexcept { return double_cr_; }

  void note_lone_cr() noexcept {
    lone_cr_ = 1;
    update();
  }
  // A CR CR pair sets both flags.
  void note_double_cr() noexcept {
    double_cr_ = 1;
    lone_cr_ = 1;
    update();
  }
  // The header reader has taken the data after a CR CR pair: both flags go.
  void clear_after_double_cr() noexcept {
    double_cr_ = 0;
    lone_cr_ = 0;
    update();
  }
  void clear_lone_cr() noexcept {
    lone_cr_ = 0;
    update();
  }
  // CR breaks are on while `value` is positive.
  void set_cr_breaks(int value) noexcept {
    cr_setting_ = value;
    update();
  }

  // CR breaks on while a header block is read, and off again when it has been read.
  class HeaderBlock {
   public:
    explicit HeaderBlock(LineEnds& ends) noexcept : ends_(ends) { ends_.set_cr_breaks(1); }
    ~HeaderBlock() { ends_.set_cr_breaks(0); }
    HeaderBlock(const HeaderBlock&) = delete;
    HeaderBlock& operator=(const HeaderBlock&) = delete;

   private:
    LineEnds& ends_;
  };

 private:
  // The readers test one flag per line instead of two.
  void update() noexcept { cr_breaks_ = cr_setting_ > 0 || lone_cr_ != 0; }

  int lone_cr_ = 0;
  int double_cr_ = 0;
  int cr_setting_ = 0;
  bool cr_breaks_ = false;
};

// The block holds the bytes exactly as read (NUL bytes included). Line and character reads hand
// out a space for every NUL (line reads unless told to keep them); read_raw and get_byte hand
// out the bytes as they are.
//
// The reader shares the run's LineEnds (and reports the CR flags it finds there); it does not own
// its stream.
class LineReader {
 public:
  LineReader(std::FILE* stream, LineEnds& ends,
             const ReaderOptions& options = default_reader_options) noexcept;
  // The reader keeps a reference to its options: a temporary would not outlive it.
  LineReader(std::FILE* stream, LineEnds& ends, const ReaderOptions&& options) = delete;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Starts over on `stream`: nothing buffered, nothing pushed back, no byte counted.
  void attach(std::FILE* stream) noexcept;
  // Reads the next block; its size, 0 at the end of the stream.
  int read_block() noexcept;
  char* read_line(char* line, int max_size) noexcept;
  // read_line that also stores the length of the piece handed out (0 when there is none), so the
  // caller need not count it again.
  char* read_line(char* line, int max_size, std::size_t* length) noexcept;
  // The next line, when it is a common one, in place in the block (valid until the next read) and
  // not terminated: a line with LF breaks in force that ends with an LF not followed by a CR, has
  // at most max_chars characters and holds no NUL. The reader moves on as read_line with a
  // buffer of max_chars + 1 would, and the plain_line_readable bytes after the line may be
  // read (they hold anything). Null, with nothing read, for any other line (or none), and for a
  // line too near the end of the buffer.
  const char* plain_line(std::size_t max_chars, std::size_t* length) noexcept;
  // Next character as a signed 8-bit value widened to int (0xFF reads as -1), -1 at the end.
  int get_char() noexcept;
  // Next byte as 0-255 (NUL kept), -1 only at the end of the data; honours the pushback.
  int get_byte() noexcept;
  // Pushes one character back for get_char and get_byte (a second one replaces the first).
  void unget_char(int c) noexcept;
  int read_raw(char* buf, int max) noexcept;  // buf holds max + 1 bytes
  bool at_end() const noexcept { return ended_ != 0; }
  // While on, read_line hands out NUL bytes as they are, for a body saved byte for byte.
  void keep_nul_bytes(bool on) noexcept { keep_nul_ = on; }
  // The latest line read follows a complete line and starts with a line end.
  int last_line_blank() const noexcept { return trueblank_; }
  LineEnds& line_ends() const noexcept { return line_ends_; }
  long bytes_read() const noexcept { return total_bytes_; }

  // For readers that scan the block themselves: the bytes not yet handed out are
  // [unread_begin(), unread_end()), valid until the next block read; consume(n) hands out the
  // first n of them. None are left when exhausted(), and read_block then reads on. A pushed-back
  // character comes before them.
  bool exhausted() const noexcept { return read_pos_ > block_end_; }
  const char* unread_begin() const noexcept { return read_pos_; }
  const char* unread_end() const noexcept { return block_end_ + 1; }
  void consume(std::size_t n) noexcept { read_pos_ += n; }
  bool pushback_pending() const noexcept { return pushback_pending_ != 0; }
  // Takes the pushed-back character as 0-255; -1 when there is none.
  int take_pushback() noexcept {
    if (pushback_pending_ == 0) return -1;
    pushback_pending_ = 0;
    return static_cast<unsigned char>(pushback_char_);
  }
  // The end of the buffer: what lies before it may be read.
  const char* buffer_end() const noexcept { return buffer_.data() + buffer_.size(); }

 private:
  // Where the latest search found its break. A line longer than the caller's buffer comes out in
  // pieces, and every piece looks for the same break: searching the rest of the block again for
  // each piece would cost the block's size per piece. A remembered break stands while the reader
  // reads on towards it in the same block with the same break set; a block read, an attach and a
  // move of the block forget it.
  struct BreakMemo {
    const char* from = nullptr;  // where the search started
    const char* at = nullptr;    // the break found, or the block's end when there was none
    bool cr_breaks = false;
  };

  void mark_exhausted() noexcept;
  void forget_break() noexcept { memo_ = BreakMemo{}; }
  const char* next_break(const char* end, bool cr_breaks) noexcept;
  char* char_after(char* b) noexcept;
  char* line_end(char* b) noexcept;
  std::size_t plain_line_length(std::size_t allowance) const noexcept;
  void hand_out_plain_line(std::size_t n) noexcept;

  std::array<char, block_size + 3> buffer_{};  // block, terminator, look-ahead room
  char* read_pos_ = nullptr;                   // next character to hand out
  char* block_end_ = nullptr;  // last valid character; exhausted when read_pos_ > block_end_
  int source_ended_ = 0;
  int ended_ = 0;  // what at_end reports
  char pushback_char_ = 0;
  long total_bytes_ = 0;
  int pushback_pending_ = 0;
  int trueblank_ = 0;
  char last_char_ = 0;
  bool keep_nul_ = false;
  std::FILE* stream_ = nullptr;
  LineEnds& line_ends_;
  const ReaderOptions& options_;
  BreakMemo memo_;
};

}  // namespace mailvex::mime
