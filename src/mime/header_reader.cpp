// Reading one header block and handing it to the field parser.
//
// Departures from RFC 5322 made on purpose, because broken mail must still unpack:
// - in a message whose lines end in CR alone, a CR ends a header line and CR CR is an empty line;
//   in any other message a CR CR pair ends a header line too, and what follows it up to the next
//   LF is handed to the double-CR sink as data of its own.
#include "mime/header_reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "mime/boundary_stack.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/line_reader.h"
#include "mime/message_probe.h"

namespace mailvex::mime {

namespace {

constexpr const char* module_name = "MIME_headers";

// Header lines are read with this size, so one read returns at most 1022 characters.
constexpr int header_line_size = 1023;
// A header block is addressed with int lengths by the decoders; past this it counts as memory
// exhausted instead of overflowing them.
constexpr std::size_t max_block_chars = static_cast<std::size_t>(INT_MAX) - 1;
// First allocation of a header block; it doubles from there.
constexpr std::size_t initial_block_capacity = 4096;

// Checked in this order; each one counts once however often it occurs.
constexpr const auto& rfc822_markers = message_markers;

bool is_line_break(char c) noexcept { return c == '\r' || c == '\n'; }

int count_rfc822_markers(const char* headers) noexcept {
  int n = 0;
  for (const char* marker : rfc822_markers) {
    if (std::strstr(headers, marker) != nullptr) ++n;
  }
  return n;
}

}  // namespace

// Makes room for `more` characters and the terminator, doubling the block so that a block read
// line by line costs linear time. False when memory ran out (the block is then left as it was).
bool HeaderReader::reserve(std::size_t more) noexcept {
  Block& b = block_;
  if (more > max_block_chars || b.length > max_block_chars - more) {
    base::log("%s:%d:MIMEH_read_headers:ERROR: Cannot allocate %d bytes to contain new headers ",
              module_name, __LINE__, INT_MAX);
    return false;
  }
  const std::size_t need = b.length + more + 1;
  if (need <= b.capacity) return true;
  std::size_t cap = std::max(b.capacity, initial_block_capacity);
  while (cap < need) cap = (cap > (max_block_chars + 1) / 2) ? max_block_chars + 1 : cap * 2;
  std::unique_ptr<char[]> bigger{new (std::nothrow) char[cap]};
  if (!bigger) {
    base::log("%s:%d:MIMEH_read_headers:ERROR: Cannot allocate %d bytes to contain new headers ",
              module_name, __LINE__, static_cast<int>(need));
    return false;
  }
  if (b.text) std::memcpy(bigger.get(), b.text.get(), b.length + 1);
  b.text = std::move(bigger);
  b.capacity = cap;
  return true;
}

// Appends one line read from the stream to the block, joining continuation lines.
bool HeaderReader::append_line(const char* line) noexcept {
  Block& b = block_;
  const bool first = (b.length == 0 && !b.text);
  if (!first && (line[0] == ' ' || line[0] == '\t')) {
    // A folded line: only the line end of the block so far goes (never its first character); the
    // blanks that open the continuation are text of the header, so "a\n b" reads as "a b".
    while (b.length > 1 && is_line_break(b.text[b.length - 1])) --b.length;
    b.text[b.length] = '\0';
  }
  const std::size_t n = std::strlen(line);
  if (!reserve(n)) return false;
  std::memcpy(b.text.get() + b.length, line, n + 1);
  b.length += n;
  return true;
}

// Writes the block to the header dump with the encoded words of each line decoded, as the field
// parser decodes them, so a decoded line break never starts a line of its own there either.
void HeaderReader::dump_decoded() noexcept {
  const Block& b = block_;
  std::unique_ptr<char[]> line{new (std::nothrow) char[b.length + 1]};
  if (!line) {
    std::fwrite(b.text.get(), 1, b.length, state_.dump);
    return;
  }
  std::size_t pos = 0;
  while (pos < b.length) {
    const std::size_t n = std::strcspn(b.text.get() + pos, "\r\n");
    std::memcpy(line.get(), b.text.get() + pos, n);
    line[n] = '\0';
    decode_encoded_words(line.get(), static_cast<int>(n + 1), words_);
    std::fputs(line.get(), state_.dump);
    pos += n;
    const std::size_t breaks = std::strspn(b.text.get() + pos, "\r\n");
    std::fwrite(b.text.get() + pos, 1, breaks, state_.dump);
    pos += breaks;
  }
}

int HeaderReader::read_block() noexcept {
  block_ = Block{};
  std::array<char, header_line_size + 1> line{};
  for (;;) {
    if (in_.read_line(line.data(), header_line_size) == nullptr) {
      MAILVEX_TRACE(options_.debug > 0,
                    "MIME_read_headers:ERROR: FFGET module ran out of input while reading headers");
      return -1;
    }
    MAILVEX_TRACE(options_.debug > 0, "MIMEH_read_headers: Data In=[sz=%d:tb=%d]'%s'",
                  static_cast<int>(std::strlen(line.data())), in_.last_line_blank(), line.data());
    if (!append_line(line.data())) {
      block_ = Block{};
      return -1;
    }
    if (bounds_ != nullptr && line[0] == '-' && line[1] == '-') {
      bounds_->note_closing_text(line.data(), std::strlen(line.data()));
    }
    if (in_.last_line_blank()) break;
    // What follows a CR CR pair that ended a header line is data of its own, not header text.
    if (in_.last_line_double_cr() && options_.double_cr_save) sink_.save(in_);
  }

  Block& b = block_;
  MAILVEX_TRACE(options_.debug > 0,
                "MIME_read_headers:DEBUG: Trueblank line detected in header reading");
  // The block stays as read: its encoded words are decoded value by value when it is parsed.
  if (state_.dump != nullptr) dump_decoded();
  MAILVEX_TRACE(options_.debug > 0,
                "MIME_read_headers:DEBUG: Final Headers------------------\n%s---------------",
                b.text.get());
  if (state_.message_check > 0 && count_message_markers(b.text.get(), options_) == 0) {
    block_ = Block{};
  }
  return 0;
}

int HeaderReader::read_and_parse(PartHeaders& h) noexcept {
  MAILVEX_TRACE(options_.debug > 0, "MIMEH_parse_headers:DEBUG: Start [F=%p, hinfo=%p]\n",
                static_cast<void*>(&in_), static_cast<void*>(&h));
  h.filename[0] = '\0';
  h.filename_source = NAME_SOURCE_NONE;
  h.filename_charset[0] = '\0';
  h.name[0] = '\0';
  h.name_charset[0] = '\0';
  h.content_type = CTYPE_UNKNOWN;
  h.content_disposition = DISPOSITION_UNKNOWN;
  h.content_transfer_encoding = ENCODING_UNKNOWN;
  // The texts of a block's fields are its own: a part without a Content-Transfer-Encoding or
  // Content-Disposition header does not show the one of the part read before it.
  h.content_transfer_encoding_string[0] = '\0';
  h.content_disposition_string[0] = '\0';
  h.names.clear();
  h.boundary_located = 0;
  base::copy_bounded(h.content_type_string.data(), "text/plain", h.content_type_string.size());

  int read = 0;
  {
    const LineEnds::HeaderBlock cr_breaks(in_.line_ends());
    read = read_block();
  }

  int result = 0;
  if (read == -1) {
    block_ = Block{};
    result = -1;
  } else if (!block_.text) {
    MAILVEX_TRACE(options_.debug > 0, "MIME_parse_headers:DEBUG: null headerline\n");
    result = 1;
  } else {
    HeaderFields fields(options_.debug > 0, state_.appledouble_name, words_);
    fields.parse_block(block_.text.get(), block_.length, h);
    block_ = Block{};
  }
  MAILVEX_TRACE(options_.debug > 0, "MIMEH_parse_headers:DEBUG: END [F=%p, hinfo=%p]\n",
                static_cast<void*>(&in_), static_cast<void*>(&h));
  return result;
}

int count_message_markers(const char* headers, const HeaderOptions& options) noexcept {
  if (headers == nullptr) return 0;
  MAILVEX_TRACE(options.debug > 0, "MIMEH_are_headers_RFC822:DEBUG: %s ", headers);
  MAILVEX_TRACE(options.debug > 0, "MIMEH_are_headers_RFC822:DEBUG: Testing %s for RFC822 headers",
                headers);
  return count_rfc822_markers(headers);
}

}  // namespace mailvex::mime
