// The test whether a text looks like the start of a mail message: its first lines are looked at
// for the header names that mark mail.
#pragma once
#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace mailvex::mime {

// Starts of header lines that mark a text as mail, in the order the probe tries them.
inline constexpr std::array<const char*, 11> message_markers = {
    "Received: ", "From: ",    "Subject: ", "Date: ",    "Content-", "content-",
    "from: ",     "subject: ", "date: ",    "boundary=", "Boundary="};

// The probe reads at most `probe_line_budget` lines of at most `probe_line_chars` characters; a
// longer line comes in pieces, each counting as a line. So it never looks past the first
// `probe_text_limit` bytes of a text.
inline constexpr int probe_line_budget = 100;
inline constexpr std::size_t probe_line_chars = 1023;
inline constexpr std::size_t probe_text_limit = probe_line_budget * probe_line_chars;

// 1 when `text`, the start of a file, looks like a mail message, else 0. Each line is tested for
// every marker at its start (without regard to case; a NUL byte ends what is compared) and
// counts once per marker it starts with; two hits make a message. The lines up to the first
// empty one (LF or CR at its start) count; with `qmail_bounce` an empty line does not stop the
// probe. `debug` above 0 traces the hits, above 9 every test. The lines end as the line reader
// would end them in a message: a text whose first line ends in CR alone has CR, LF and CR LF
// line ends, any other LF line ends (CR LF included; a CR elsewhere is data).
int looks_like_message(std::string_view text, int qmail_bounce, int debug) noexcept;

// The same probe over what is left of an open stream, read a block at a time up to where the
// probe decides, so that a large file costs no more memory than one block.
int stream_looks_like_message(std::FILE* stream, int qmail_bounce, int debug) noexcept;

// The same probe for a caller that reads the lines itself: each line (or piece of a longer one,
// at most probe_line_chars characters, terminated) goes to test() until it returns false, then
// result() gives what looks_like_message gives for those lines.
class MessageProbe {
 public:
  MessageProbe(int qmail_bounce, int debug) noexcept : qmail_bounce_(qmail_bounce), debug_(debug) {}
  // False once the probe has decided (two hits, the line budget used up, or an empty line that
  // ends it): no further line is looked at.
  bool test(const char* line) noexcept;
  int result() const noexcept;

 private:
  int qmail_bounce_;
  int debug_;
  int hits_ = 0;
  int budget_ = probe_line_budget;
};

}  // namespace mailvex::mime
