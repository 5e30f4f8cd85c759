// The message probe over a text: how lines are cut, which markers count, where it stops, and its
// trace lines.
#include "mime/message_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

TEST(MessageProbe, markers_count_once_each_without_regard_to_case) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      // "From: " and "from: " both start the line
      {"From: a\n", 1},
      {"FROM: a\n", 1},
      {"Subject: s\n", 1},
      {"Date: d\n", 1},
      {"Content-Type: x\n", 1},
      {"Boundary=\"b\"\n", 1},
      {"Received: r\n", 0},
      {"RECEIVED: r\nX: y\n", 0},
      {"Received: r\nreceived: q\n", 1},
      {"X-From: a\n", 0},
      {"From:\n", 0},
      {"From: a", 1},  // no line end at the end of the text
      {"", 0},
      {"\n\nFrom: a\n", 0},
      {"\rFrom: a\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mime::looks_like_message(c.text, 0, 0), c.want);
  }
}

// A line of more than 1023 characters comes in pieces: when its line end is all that is left of
// it, that piece is an empty line.
TEST(MessageProbe, long_lines_come_in_pieces_of_1023) {
  for (std::size_t length = 1018; length <= 1028; ++length) {
    for (const int qmail : {0, 1}) {
      SCOPED_TRACE(std::to_string(length) + " qmail " + std::to_string(qmail));
      std::string line = "Received: ";
      line.resize(length, 'r');
      const std::string text = line + "\nReceived: b\n";
      const int want = length == mime::probe_line_chars && qmail == 0 ? 0 : 1;
      EXPECT_EQ(mime::looks_like_message(text, qmail, 0), want);
    }
  }
}

TEST(MessageProbe, reads_at_most_the_line_budget) {
  for (const int fillers : {98, 99, 100}) {
    SCOPED_TRACE(fillers);
    std::string text = "Received: a\n";
    for (int i = 0; i < fillers; ++i) text += "X: " + std::to_string(i) + "\n";
    text += "Received: b\n";
    EXPECT_EQ(mime::looks_like_message(text, 0, 0), fillers <= 98 ? 1 : 0);
    EXPECT_LE(text.size(), mime::probe_text_limit);
  }
  // the budget counts pieces of long lines too, so no more than the limit is ever looked at
  const std::string long_lines(mime::probe_text_limit, 'x');
  EXPECT_EQ(mime::looks_like_message(long_lines + "\nFrom: a\n", 0, 0), 0);
}

// Both forms of the probe: over a text, and over a stream that holds it.
int probe_both(const std::string& text, int qmail) {
  const int over_text = mime::looks_like_message(text, qmail, 0);
  std::string copy = text;
  std::FILE* const f = fmemopen(copy.data(), copy.size(), "r");
  if (f == nullptr) return -1;
  const int over_stream = mime::stream_looks_like_message(f, qmail, 0);
  std::fclose(f);
  EXPECT_EQ(over_stream, over_text) << "stream and text differ";
  return over_text;
}

// The first line end decides the line ends, as for a message the line reader reads: after a CR
// alone, CR, LF and CR LF each end a line; after an LF or CR LF, a CR alone is data.
// ("Received: " is the one marker that counts once, so two of them take two lines.)
TEST(MessageProbe, lines_end_as_the_first_line_end_decides) {
  struct Case {
    std::string text;
    int want;
    int want_qmail;  // an empty line does not stop the probe
  };
  const Case cases[] = {
      {"Received: a\rReceived: b\r", 1, 1},
      {"Received: a\rReceived: b", 1, 1},
      {"Received: a\r", 0, 0},
      {"Received: a\r\rReceived: b\r", 0, 1},
      {"Received: a\rX: x\r\nReceived: b\r", 1, 1},
      {"Received: a\rX: x\n\rReceived: b\r", 0, 1},
      {"X: x\rReceived: a\nReceived: b\n", 1, 1},
      {"Received: a\r\nReceived: b\r\n", 1, 1},
      {"Received: a\r\nX: x\rReceived: b\r\n", 0, 0},
      {"Received: a\nX: x\rReceived: b\n", 0, 0},
      {"Received: a\r\n\r\nReceived: b\r\n", 0, 1},
      {"\rReceived: a\rReceived: b\r", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(probe_both(c.text, 0), c.want);
    EXPECT_EQ(probe_both(c.text, 1), c.want_qmail);
  }
}

// Long lines with CR and CR LF line ends come in pieces of 1023 as with LF: a piece that starts
// with the line end (or is the LF of a CR LF cut after its CR) is an empty line.
TEST(MessageProbe, long_lines_with_cr_line_ends_come_in_pieces) {
  for (const std::string end : {"\r", "\r\n"}) {
    for (std::size_t length = 1018; length <= 1028; ++length) {
      SCOPED_TRACE(testing::PrintToString(end) + " " + std::to_string(length));
      std::string line = "Received: ";
      line.resize(length, 'r');
      const std::string text = line + end + "Received: b" + end;
      // the line end is all of the second piece, or a CR LF is cut after its CR
      const bool empty_piece = length == mime::probe_line_chars ||
                               (end.size() == 2 && length + 1 == mime::probe_line_chars);
      EXPECT_EQ(probe_both(text, 0), empty_piece ? 0 : 1);
      EXPECT_EQ(probe_both(text, 1), 1);
    }
  }
}

// The stream is read in blocks: a CR LF split between two of them is still one line end.
TEST(MessageProbe, cr_lf_across_the_stream_blocks_is_one_line_end) {
  for (std::size_t at = 4085; at <= 4105; ++at) {
    SCOPED_TRACE(at);
    std::string text = "X: first\r";
    while (text.size() + 80 < at) text += "X-Pad: " + std::string(70, 'p') + "\r";
    text += "Received: a";
    text.resize(at, 'a');
    text += "\r\nReceived: b\r";
    EXPECT_EQ(probe_both(text, 0), 1);
  }
}

TEST(MessageProbe, trace_lines) {
  base::set_log_output(base::log_stderr);
  const auto tags = [](const std::string& err) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
      const std::size_t end = err.find('\n', at);
      const std::string line = err.substr(at, end - at);
      EXPECT_EQ(line.rfind("mime:", 0), 0u) << line;
      const std::size_t tag = line.find(":MIME_");
      lines.push_back(tag == std::string::npos ? line : line.substr(tag));
      at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
  };
  std::string err = testing_support::capture_stderr(
      [] { EXPECT_EQ(mime::looks_like_message("From: a", 0, 1), 1); });
  EXPECT_EQ(tags(err), (std::vector<std::string>{":MIME_is_file_RFC822:DEBUG: Hit on From: ",
                                                 ":MIME_is_file_RFC822:DEBUG: Hit on from: ",
                                                 ":MIME_is_file_RFC822:DEBUG: Hit count = 2, "
                                                 "result = 1"}));
  err = testing_support::capture_stderr([] { EXPECT_EQ(mime::looks_like_message("x", 0, 10), 0); });
  std::vector<std::string> want;
  for (const char* marker : mime::message_markers) {
    want.push_back(std::string(":MIME_is_file_mime:DEBUG: Testing for 'x' in '") + marker + "'");
  }
  want.push_back(":MIME_is_file_RFC822:DEBUG: Hit count = 0, result = 0");
  EXPECT_EQ(tags(err), want);
  err = testing_support::capture_stderr([] { mime::looks_like_message("From: a\n", 0, 0); });
  EXPECT_EQ(err, "");
}

}  // namespace
