// Buffered input stream over an open file: block reads, line reads with the line-end rules that
// broken mail needs, one character of pushback and a raw read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdio>

namespace mailvex::mime {

inline constexpr int block_size = 65534;

// The block holds the bytes exactly as read (NUL bytes included). Line and character reads hand
// out a space for every NUL; read_raw and get_byte hand out the bytes as they are.
struct LineReader {
  std::array<char, block_size + 3> buffer{};  // block, terminator, look-ahead room
  char* read_pos = nullptr;                   // next character to hand out
  char* block_end = nullptr;  // last valid character; exhausted when read_pos > block_end
  int source_ended = 0;
  int ended = 0;  // what at_end reports
  char pushback_char = 0;
  long total_bytes = 0;
  int pushback_pending = 0;
  int trueblank = 0;
  char last_char = 0;
  std::FILE* stream = nullptr;  // not owned
};

extern int lone_cr;
extern int double_cr;

void attach(LineReader* f, std::FILE* stream) noexcept;
int read_block(LineReader* f) noexcept;
char* read_line(char* line, int max_size, LineReader* f) noexcept;
// read_line that also stores the length of the piece handed out (0 when there is none), so the
// caller need not count it again.
char* read_line_length(char* line, int max_size, LineReader* f, std::size_t* length) noexcept;
// The next line, when it is a common one, in place in the block (valid until the next read) and
// not terminated: a line with LF breaks in force that ends with an LF not followed by a CR, has
// at most max_chars characters and holds no NUL. The reader moves on as read_line with a
// buffer of max_chars + 1 would, and the plain_line_readable bytes after the line may be
// read (they hold anything). Null, with nothing read, for any other line (or none), and for a
// line too near the end of the buffer.
inline constexpr long plain_line_readable = 32;
const char* plain_line(LineReader* f, std::size_t max_chars, std::size_t* length) noexcept;
// Next character as a signed 8-bit value widened to int (0xFF reads as -1), -1 at the end.
int get_char(LineReader* f) noexcept;
// Next byte as 0-255 (NUL kept), -1 only at the end of the data; honours the pushback.
int get_byte(LineReader* f) noexcept;
int unget_char(LineReader* f, int c) noexcept;
int read_raw(LineReader* f, char* buf, int max) noexcept;  // buf holds max + 1 bytes
int at_end(const LineReader* f) noexcept;
void set_cr_breaks(int value) noexcept;
void set_reader_debug(int level) noexcept;

}  // namespace mailvex::mime
