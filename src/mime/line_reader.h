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

// How lines end in what is read now.
enum class Breaks : unsigned char {
  lf,            // LF ends a line (CR LF included); a CR anywhere else is data
  lf_double_cr,  // as lf, and a CR CR pair ends a line too: header lines of an LF message
  cr,            // CR, LF and CR LF each end a line
  first_line,    // not known yet: the first line end of the message decides
};

// Which characters end lines. Each message decides by its first line: one that ends in CR alone
// makes CR a line end for the whole message (CR CR is then an empty line, CR LF one line end);
// any other makes LF and CR LF the line ends, and a lone CR or an LF CR pair met later is data.
// Deciding once per message keeps what a CR inside a body holds from changing how the header
// blocks and parts after it are split.
//
// One object serves every reader of a run; the message read now is the one whose state it holds.
// A stream that starts (a message of a mailbox, a saved file unpacked again) takes a fresh state
// through a Message guard, and the enclosing message's state comes back when it ends. A reader
// opened on a file written from the message (the uudecoder's) reads it the message's way.
class LineEnds {
  enum class Lines : unsigned char { undecided, lf, cr };
  struct State {
    Lines lines = Lines::undecided;
    bool header = false;
    int cr_setting = 0;
  };

 public:
  LineEnds() noexcept = default;
  LineEnds(const LineEnds&) = delete;
  LineEnds& operator=(const LineEnds&) = delete;

  Breaks breaks() const noexcept { return breaks_; }
  // CR alone ends a line now.
  bool cr_breaks() const noexcept { return breaks_ == Breaks::cr; }
  // The message has decided its line ends.
  bool decided() const noexcept { return state_.lines != Lines::undecided; }
  // The message's first line ended: in CR alone (`cr_alone`) or in LF or CR LF.
  void decide(bool cr_alone) noexcept {
    state_.lines = cr_alone ? Lines::cr : Lines::lf;
    update();
  }
  // CR breaks are forced on while `value` is positive (a file the uudecoder opens on its own is
  // read so when it was saved after a CR CR pair).
  void set_cr_breaks(int value) noexcept {
    state_.cr_setting = value;
    update();
  }

  // While a header block of an LF message is read, a CR CR pair ends a line too (what follows
  // it is double-CR data); the state before comes back at the end of the scope.
  class HeaderBlock {
   public:
    explicit HeaderBlock(LineEnds& ends) noexcept : ends_(ends), saved_(ends.state_.header) {
      ends_.state_.header = true;
      ends_.update();
    }
    ~HeaderBlock() {
      ends_.state_.header = saved_;
      ends_.update();
    }
    HeaderBlock(const HeaderBlock&) = delete;
    HeaderBlock& operator=(const HeaderBlock&) = delete;

   private:
    LineEnds& ends_;
    bool saved_;
  };

  // A message starts: its first line decides afresh. The state of the enclosing message comes
  // back at the end of the scope.
  class Message {
   public:
    explicit Message(LineEnds& ends) noexcept : ends_(ends), saved_(ends.state_) {
      ends_.state_ = State{};
      ends_.update();
    }
    ~Message() {
      ends_.state_ = saved_;
      ends_.update();
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

   private:
    LineEnds& ends_;
    State saved_;
  };

 private:
  // The readers look at one value per line instead of three.
  void update() noexcept {
    if (state_.cr_setting > 0 || state_.lines == Lines::cr) {
      breaks_ = Breaks::cr;
    } else if (state_.lines == Lines::undecided) {
      breaks_ = Breaks::first_line;
    } else {
      breaks_ = state_.header ? Breaks::lf_double_cr : Breaks::lf;
    }
  }

  State state_;
  Breaks breaks_ = Breaks::first_line;
};

// The block holds the bytes exactly as read (NUL bytes included). Line and character reads hand
// out a space for every NUL (line reads unless told to keep them); read_raw and get_byte hand
// out the bytes as they are.
//
// The reader shares the run's LineEnds (and decides the message's line ends there at its first
// line end); it does not own its stream.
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
  // not terminated: a line with LF breaks in force that ends with an LF before the block's last
  // character, has at most max_chars characters and holds no NUL. The reader moves on as read_line
  // with a buffer of max_chars + 1 would, and the plain_line_readable bytes after the line may be
  // read (they hold anything). Null, with nothing read, for any other line (or none), and for a
  // line too near the end of the buffer.
  const char* plain_line(std::size_t max_chars, std::size_t* length) noexcept;
  // Next character as a signed 8-bit value widened to int (0xFF reads as -1), -1 at the end.
  int get_char() noexcept;
  // Next byte as 0-255 (NUL kept), -1 only at the end of the data; honours the pushback.
  int get_byte() noexcept;
  // Pushes one character back for get_char and get_byte (a second one replaces the first).
  void unget_char(int c) noexcept;
  // Up to `max` bytes as they are, terminated (buf holds max + 1 bytes): a chunk ends after a
  // line end, with the line ends that follow it in the block, so each chunk after the first
  // starts a line. The line ends are those of the message: with LF line ends an LF (CR LF
  // included), a lone CR being data; with CR line ends a CR or an LF. The chunk's length, 0 at
  // the end.
  int read_raw(char* buf, int max) noexcept;
  bool at_end() const noexcept { return ended_ != 0; }
  // The errno of the first read of the stream that failed, 0 while none did. A failed read ends
  // the data there (after its ERROR line), so what was read up to it is all there is: at_end()
  // then says the data was cut short, not that the stream ended.
  int read_error() const noexcept { return read_error_; }
  // The stream is a copy of data whose reading failed with `error` right after its last byte (a
  // mailbox message cut short): read_error() gives that error, so its end tells the same.
  void copy_cut_short(int error) noexcept { read_error_ = error; }
  // While on, read_line hands out NUL bytes as they are, for a body saved byte for byte.
  void keep_nul_bytes(bool on) noexcept { keep_nul_ = on; }
  // The latest line read follows a complete line and is empty (CR LF or LF; in a message with
  // CR line ends a CR too).
  int last_line_blank() const noexcept { return trueblank_; }
  // The latest line read is a header line of an LF message that a CR CR pair ended (its last
  // piece, when it came in pieces): what follows the pair is double-CR data.
  bool last_line_double_cr() const noexcept { return double_cr_; }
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
    Breaks breaks = Breaks::lf;
  };
  // The end of a line whose break was found.
  struct LineEnd {
    char* last;      // its last character; null when the break is a CR that is data after all
    bool double_cr;  // it ends in a CR CR pair that diverts what follows
  };

  void mark_exhausted() noexcept;
  // The last read of the stream failed with EINTR from a signal that did not ask the run to
  // stop: its error is cleared, so that the read can be tried again.
  bool is_stray_interruption() noexcept;
  // The rest of a block read that delivered only `n` bytes: reads again after a stray EINTR,
  // reports a read error, notes the end. The bytes in the block.
  [[gnu::noinline]] std::size_t finish_short_block(std::size_t n) noexcept;
  void forget_break() noexcept { memo_ = BreakMemo{}; }
  const char* next_break(const char* end, Breaks breaks) noexcept;
  char* char_after(char* b) noexcept;
  LineEnd line_end(char* b, Breaks breaks) noexcept;
  [[gnu::noinline]] LineEnd first_line_end(char* b) noexcept;
  std::size_t plain_line_length(std::size_t allowance) const noexcept;
  void hand_out_plain_line(std::size_t n) noexcept;

  std::array<char, block_size + 3> buffer_{};  // block, terminator, look-ahead room
  char* read_pos_ = nullptr;                   // next character to hand out
  char* block_end_ = nullptr;  // last valid character; exhausted when read_pos_ > block_end_
  int source_ended_ = 0;
  int ended_ = 0;  // what at_end reports
  int read_error_ = 0;
  char pushback_char_ = 0;
  long total_bytes_ = 0;
  int pushback_pending_ = 0;
  int trueblank_ = 0;
  bool double_cr_ = false;
  char last_char_ = 0;
  bool keep_nul_ = false;
  std::FILE* stream_ = nullptr;
  LineEnds& line_ends_;
  const ReaderOptions& options_;
  BreakMemo memo_;
};

}  // namespace mailvex::mime
