// The message probe: a pure test over the first bytes of a file, read as lines the way a line
// reader with a 1024-byte buffer would hand them out.
#include "mime/message_probe.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/trace.h"

namespace mailvex::mime {

constexpr const char* module_name = "mime";

namespace {

constexpr std::array<std::size_t, message_markers.size()> marker_lengths = [] {
  std::array<std::size_t, message_markers.size()> lengths{};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    lengths[i] = std::char_traits<char>::length(message_markers[i]);
  }
  return lengths;
}();

// The first characters of the markers, in either case: a line that starts with none of them
// matches no marker, which is what most lines of a file that is not a message do.
constexpr std::array<bool, 256> marker_starts = [] {
  std::array<bool, 256> starts{};
  for (const char* marker : message_markers) {
    const auto c = static_cast<unsigned char>(marker[0]);
    starts[c] = true;
    starts[c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c] = true;
  }
  return starts;
}();

}  // namespace

bool MessageProbe::test(const char* line) noexcept {
  if (--budget_ < 0) return false;
  if (qmail_bounce_ == 0 && (line[0] == '\n' || line[0] == '\r')) return false;
  if (!marker_starts[static_cast<unsigned char>(line[0])] && debug_ <= 9) return true;
  for (std::size_t i = 0; i < message_markers.size(); ++i) {
    const char* const marker = message_markers[i];
    MAILVEX_TRACE(debug_ > 9, "MIME_is_file_mime:DEBUG: Testing for '%s' in '%s'", line, marker);
    if (::strncasecmp(line, marker, marker_lengths[i]) == 0) {
      ++hits_;
      MAILVEX_TRACE(debug_ > 0, "MIME_is_file_RFC822:DEBUG: Hit on %s", marker);
    }
  }
  return hits_ < 2;
}

int MessageProbe::result() const noexcept {
  const int result = hits_ >= 2 ? 1 : 0;
  MAILVEX_TRACE(debug_ > 0, "MIME_is_file_RFC822:DEBUG: Hit count = %d, result = %d", hits_,
                result);
  return result;
}

namespace {

// Cuts a text, handed over in pieces, into the lines the probe tests, with the line ends the line
// reader would use for it: the first line end decides, as for a message. When it is a CR alone,
// CR, LF and CR LF each end a line; otherwise LF does (CR LF included), and a CR is data. A line
// longer than probe_line_chars comes in pieces, each a line of its own, and a CR LF cut after
// its CR leaves the LF as the next piece, as the reader does.
class ProbeLines {
 public:
  ProbeLines(int qmail_bounce, int debug) noexcept : probe_(qmail_bounce, debug) {}
  // False once the probe has decided: nothing more need be fed.
  bool feed(const char* p, std::size_t n) noexcept;
  // The last line, when the text does not end with a line end, and the probe's result.
  int finish() noexcept;

 private:
  enum class Ends : unsigned char { undecided, lf, cr };
  bool hand_out() noexcept {
    line_[length_] = '\0';
    length_ = 0;
    if (!probe_.test(line_.data())) done_ = true;
    return !done_;
  }
  // The first break character of the line ends in force in [p, p + n), or null.
  const char* next_break(const char* p, std::size_t n) const noexcept {
    const auto* const lf = static_cast<const char*>(std::memchr(p, '\n', n));
    if (ends_ == Ends::lf) return lf;
    // a CR before the LF, if any, ends the line first
    const auto* const cr = static_cast<const char*>(
        std::memchr(p, '\r', lf != nullptr ? static_cast<std::size_t>(lf - p) : n));
    return cr != nullptr ? cr : lf;
  }

  MessageProbe probe_;
  std::array<char, probe_line_chars + 1> line_{};
  std::size_t length_ = 0;
  Ends ends_ = Ends::undecided;
  bool cr_ended_ = false;  // the line ends in a CR whose next byte may join it (an LF)
  bool done_ = false;
};

bool ProbeLines::feed(const char* p, std::size_t n) noexcept {
  const char* const end = p + n;
  while (p < end && !done_) {
    if (cr_ended_) {
      cr_ended_ = false;
      if (ends_ == Ends::undecided) ends_ = *p == '\n' ? Ends::lf : Ends::cr;
      if (*p == '\n' && length_ < probe_line_chars) line_[length_++] = *p++;
      hand_out();
      continue;
    }
    const std::size_t window =
        std::min(probe_line_chars - length_, static_cast<std::size_t>(end - p));
    const char* const b = next_break(p, window);
    const std::size_t take = b != nullptr ? static_cast<std::size_t>(b - p) + 1 : window;
    std::memcpy(line_.data() + length_, p, take);
    length_ += take;
    p += take;
    if (b != nullptr && *b == '\r') {
      cr_ended_ = true;  // the next byte decides
    } else if (b != nullptr) {
      if (ends_ == Ends::undecided) ends_ = Ends::lf;
      hand_out();
    } else if (length_ == probe_line_chars) {
      hand_out();
    }
  }
  return !done_;
}

int ProbeLines::finish() noexcept {
  if (!done_ && length_ > 0) hand_out();
  return probe_.result();
}

// A block of a file read by the probe: the lines it needs seldom reach past the first one.
constexpr std::size_t probe_block_size = 4096;

}  // namespace

int looks_like_message(std::string_view text, int qmail_bounce, int debug) noexcept {
  ProbeLines lines(qmail_bounce, debug);
  lines.feed(text.data(), text.size());
  return lines.finish();
}

int stream_looks_like_message(std::FILE* stream, int qmail_bounce, int debug) noexcept {
  ProbeLines lines(qmail_bounce, debug);
  std::array<char, probe_block_size> block;
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), stream);
    if (n == 0 || !lines.feed(block.data(), n)) break;
  }
  return lines.finish();
}

}  // namespace mailvex::mime
