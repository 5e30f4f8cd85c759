// Reading one header block: its lines read and folded, the block dumped with its encoded words
// decoded, then parsed into the record of its entity (which decodes them value by value).
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>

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
  HeaderReader(LineReader& in, const HeaderOptions& options, const EncodedWordOptions& words,
               HeaderState& state, DoubleCrSink& sink) noexcept
      : in_(in), options_(options), words_(words), state_(state), sink_(sink) {}

  // Lines of the blocks read from now on that start with "--" are given to `bounds` for its
  // closing test (note_closing_text): a closing boundary line right after a boundary line is read
  // as a line of a header block. Null: none.
  void watch_closing_lines(BoundaryStack* bounds) noexcept { bounds_ = bounds; }
  // Reads the next block and fills `h` from it: 0 when it was parsed, 1 when the message check
  // dropped it, -1 when the input ended inside it or memory ran out.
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

  LineReader& in_;
  const HeaderOptions& options_;
  const EncodedWordOptions& words_;
  HeaderState& state_;
  DoubleCrSink& sink_;
  BoundaryStack* bounds_ = nullptr;
  Block block_;
};

// How many of the message markers ("Received: ", "From: ", "Content-", ...) occur in `headers`,
// each counted once; 0 for null.
int count_message_markers(const char* headers, const HeaderOptions& options) noexcept;

}  // namespace mailvex::mime
