// The message probe over a text: how lines are cut, which markers count, where it stops, and its
// trace lines.
#include "mime/message_probe.h"

#include <gtest/gtest.h>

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
