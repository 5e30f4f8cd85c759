// Buffered input stream over an open file: block reads, line reads with the line-end rules that
// broken mail needs, one character of pushback and a raw read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdio>

inline constexpr int FFGET_BLOCK_SIZE = 65534;

// The block holds the bytes exactly as read (NUL bytes included). Line and character reads hand
// out a space for every NUL; FFGET_rawgets and FFGET_getbyte hand out the bytes as they are.
struct FFGET_FILE {
  std::array<char, FFGET_BLOCK_SIZE + 3> buffer{};  // block, terminator, look-ahead room
  char* read_pos = nullptr;   // next character to hand out
  char* block_end = nullptr;  // last valid character; exhausted when read_pos > block_end
  int source_ended = 0;
  int ended = 0;  // what FFGET_feof reports
  char pushback_char = 0;
  long total_bytes = 0;
  int pushback_pending = 0;
  int trueblank = 0;
  char last_char = 0;
  std::FILE* stream = nullptr;  // not owned
};

extern int FFGET_loneCR;
extern int FFGET_doubleCR;

void FFGET_attach(FFGET_FILE* f, std::FILE* stream) noexcept;
int FFGET_getnewblock(FFGET_FILE* f) noexcept;
char* FFGET_fgets(char* line, int max_size, FFGET_FILE* f) noexcept;
// FFGET_fgets that also stores the length of the piece handed out (0 when there is none), so the
// caller need not count it again.
char* FFGET_fgets_length(char* line, int max_size, FFGET_FILE* f, std::size_t* length) noexcept;
// The next line, when it is a common one, in place in the block (valid until the next read) and
// not terminated: a line with LF breaks in force that ends with an LF not followed by a CR, has
// at most max_chars characters and holds no NUL. The reader moves on as FFGET_fgets with a
// buffer of max_chars + 1 would, and the FFGET_PLAIN_LINE_READABLE bytes after the line may be
// read (they hold anything). Null, with nothing read, for any other line (or none), and for a
// line too near the end of the buffer.
inline constexpr long FFGET_PLAIN_LINE_READABLE = 32;
const char* FFGET_plain_line(FFGET_FILE* f, std::size_t max_chars, std::size_t* length) noexcept;
// Next character as a signed 8-bit value widened to int (0xFF reads as -1), -1 at the end.
int FFGET_getc(FFGET_FILE* f) noexcept;
// Next byte as 0-255 (NUL kept), -1 only at the end of the data; honours the pushback.
int FFGET_getbyte(FFGET_FILE* f) noexcept;
int FFGET_ungetc(FFGET_FILE* f, int c) noexcept;
int FFGET_rawgets(FFGET_FILE* f, char* buf, int max) noexcept;  // buf holds max + 1 bytes
int FFGET_feof(const FFGET_FILE* f) noexcept;
void FFGET_set_cr_linebreak(int value) noexcept;
void FFGET_set_debug(int level) noexcept;
