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

}  // namespace

bool MessageProbe::test(const char* line) noexcept {
  if (--budget_ < 0) return false;
  if (qmail_bounce_ == 0 && (line[0] == '\n' || line[0] == '\r')) return false;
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

int looks_like_message(std::string_view text, int qmail_bounce, int debug) noexcept {
  MessageProbe probe(qmail_bounce, debug);
  std::array<char, probe_line_chars + 1> line{};
  std::size_t at = 0;
  while (at < text.size()) {
    // the next line, or the next piece of a long one, as a terminated string
    std::size_t take = std::min(probe_line_chars, text.size() - at);
    if (const void* lf = std::memchr(text.data() + at, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(lf) - (text.data() + at)) + 1;
    }
    std::memcpy(line.data(), text.data() + at, take);
    line[take] = '\0';
    at += take;
    if (!probe.test(line.data())) break;
  }
  return probe.result();
}

}  // namespace mailvex::mime
