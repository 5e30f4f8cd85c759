// Reading one header block: its lines read and folded, the block dumped with its encoded words
// decoded, then parsed into the record of its entity (which decodes them value by value).
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/part_headers.h"

namespace mailvex::mime {

class BoundaryStack;
class LineReader;

struct HeaderOptions {
  int debug = 0;
  int verbosity = 0;
  int verbose_contenttype = 0;
  int mailbox = 0;
  int double_cr_save = 1;  // the rest of a line after CR CR goes to the DoubleCrSink
};

// What header reading carries from one block to later ones, through every stream of a run.
struct HeaderState {
  AppleDoubleName appledouble_name{};
  // Above 0, a block without any message marker is dropped (the qmail-bounce check, switched on
  // around the unpack of a written file that looks like a message).
  int message_check = 0;
  std::FILE* dump = nullptr;  // gets every block read; not owned
  // The next block read is the first of an input or of a mailbox message: one without any
  // header field means the input is not mail at all (an anomaly of the block). Cleared by the
  // read.
  bool input_start = false;
  // Blocks are read from the input itself, not from a file the run wrote and reads again: only
  // there does a block that the input ends in lose header fields (a saved file of header lines
  // ends where its part did).
  bool outermost = true;
};

// Takes what follows a CR CR pair that ended a header line: it is data of its own, not header
// text. Called only for such a line, with the stream the block is read from.
class DoubleCrSink {
 public:
  virtual void save(LineReader& in) noexcept = 0;

 protected:
  ~DoubleCrSink() = default;
};

// Reads header blocks from one stream; the block is kept here from its first line until it is
// parsed.
class HeaderReader {
 public:
  // With `utf8`, the file names of each block are converted to UTF-8 through it.
  HeaderReader(LineReader& in, const HeaderOptions& options, const EncodedWordOptions& words,
               HeaderState& state, DoubleCrSink& sink, base::Utf8Names* utf8 = nullptr) noexcept
      : in_(in), options_(options), words_(words), state_(state), sink_(sink), utf8_(utf8) {}

  // Lines of the blocks read from now on that start with "--" are given to `bounds` for its
  // closing test (note_closing_text): a closing boundary line right after a boundary line is read
  // as a line of a header block. A block that runs over a boundary line of `bounds` after a
  // header field gets the anomaly of a block without its empty line. Null: none.
  void watch_closing_lines(BoundaryStack* bounds) noexcept { bounds_ = bounds; }
  // Reads the next block and fills `h` from it: 0 when it was parsed, 1 when the message check
  // dropped it, -1 when the input ended inside it or memory ran out. A block that did not end
  // with its empty line gives `h` a "header-unterminated" anomaly: one that runs over a boundary
  // line after a header field, and one of the input itself that starts with a header field and
  // that the input ends in (its fields are then not read).
  int read_and_parse(PartHeaders& h) noexcept;
  // Reads the next block up to its empty line into block(): 0, or -1 when the input ended first
  // or memory ran out.
  int read_block() noexcept;
  // The block read last, NUL-terminated; null when there is none.
  const char* block() const noexcept { return block_.text.get(); }

 private:
  struct Block {
    std::unique_ptr<char[]> text;  // NUL-terminated while it exists
    std::size_t length = 0;
    std::size_t capacity = 0;
  };
  bool reserve(std::size_t more) noexcept;
  bool append_line(const char* line) noexcept;
  void dump_decoded() noexcept;
  void note_boundary_line(const char* line) noexcept;
  void note_anomalies(int read, PartHeaders& h) noexcept;

  LineReader& in_;
  const HeaderOptions& options_;
  const EncodedWordOptions& words_;
  HeaderState& state_;
  DoubleCrSink& sink_;
  base::Utf8Names* utf8_;
  BoundaryStack* bounds_ = nullptr;
  Block block_;
  bool input_ended_ = false;  // the input ended before the block read last did
  bool crossed_boundary_ = false;
  std::string boundary_line_;  // the first boundary line inside that block
};

// How many of the message markers ("Received: ", "From: ", "Content-", ...) occur in `headers`,
// each counted once; 0 for null.
int count_message_markers(const char* headers, const HeaderOptions& options) noexcept;

}  // namespace mailvex::mime
