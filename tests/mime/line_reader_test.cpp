#include "mime/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

constexpr int block = mime::block_size;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A reader over a temporary file holding `data`, with line ends of its own.
class Reader {
 public:
  explicit Reader(const std::string& data,
                  const mime::ReaderOptions& options = mime::default_reader_options)
      : file_(std::tmpfile()) {
    if (!file_) std::abort();
    std::fwrite(data.data(), 1, data.size(), file_.get());
    std::rewind(file_.get());
    f_ = std::make_unique<mime::LineReader>(file_.get(), ends_, options);
  }
  explicit Reader(std::FILE* stream)
      : file_(stream), f_(std::make_unique<mime::LineReader>(file_.get(), ends_)) {}
  mime::LineReader* operator->() const { return f_.get(); }
  mime::LineReader& get() const { return *f_; }
  mime::LineEnds& ends() { return ends_; }

 private:
  File file_;
  mime::LineEnds ends_;
  std::unique_ptr<mime::LineReader> f_;
};

struct Line {
  std::string text;
  int trueblank;
  int double_cr = 0;  // the line reports a CR CR pair that diverts what follows
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << '{' << testing::PrintToString(l.text) << ", " << l.trueblank << ", " << l.double_cr << '}';
}

// Every line read_line hands out until it returns null.
std::vector<Line> read_lines(mime::LineReader& f, int max_size = 1 << 17) {
  std::vector<char> buf(static_cast<std::size_t>(max_size));
  std::vector<Line> lines;
  while (f.read_line(buf.data(), max_size) != nullptr) {
    lines.push_back(
        {std::string(buf.data()), f.last_line_blank(), f.last_line_double_cr() ? 1 : 0});
    if (lines.size() > 1000000) break;  // a reader that never ends
  }
  return lines;
}

std::string joined(const std::vector<Line>& lines) {
  std::string all;
  for (const auto& l : lines) all += l.text;
  return all;
}

class Ffget : public testing::Test {
 protected:
  void SetUp() override { base::set_log_output(base::log_stderr); }
};

// How a case's reader is set up before it reads.
enum class Mode {
  fresh,      // a new message: its first line decides
  lf,         // an LF message, body lines
  lf_header,  // an LF message, header lines
  cr,         // a CR message
  forced_cr,  // an LF message with CR breaks forced on
};

// Reads all of `r` set up as `setup` says; the guards hold while it reads.
std::vector<Line> read_as(Reader& r, Mode setup, int max_size = 1 << 17) {
  if (setup == Mode::lf || setup == Mode::lf_header) r.ends().decide(false);
  if (setup == Mode::cr) r.ends().decide(true);
  if (setup == Mode::forced_cr) {
    r.ends().decide(false);
    r.ends().set_cr_breaks(1);
  }
  if (setup != Mode::lf_header) return read_lines(r.get(), max_size);
  const mime::LineEnds::HeaderBlock header(r.ends());
  return read_lines(r.get(), max_size);
}

struct LineCase {
  const char* name;
  std::string input;
  Mode setup;
  std::vector<Line> want;
  bool cr_after;  // CR alone ends lines once they are read
};

const std::vector<LineCase>& line_cases() {
  using S = Mode;
  static const std::vector<LineCase> cases = {
      // the first line end decides for the whole message
      {"first_crlf", "A\r\nB\rC\r\n", S::fresh, {{"A\r\n", 0}, {"B\rC\r\n", 0}}, false},
      {"first_lf", "A\nB\rC\n", S::fresh, {{"A\n", 0}, {"B\rC\n", 0}}, false},
      {"first_cr", "X\rZ\r\nW\n", S::fresh, {{"X\r", 0}, {"Z\r\n", 0}, {"W\n", 0}}, true},
      {"first_cr_cr", "X\r\rY\n", S::fresh, {{"X\r", 0}, {"\r", 1}, {"Y\n", 0}}, true},
      {"first_cr_at_end", "A\r", S::fresh, {{"A\r", 0}}, true},
      {"first_empty_cr", "\rA\rB\n", S::fresh, {{"\r", 0}, {"A\r", 0}, {"B\n", 0}}, true},
      {"first_line_blank", "\nA\n", S::fresh, {{"\n", 0}, {"A\n", 0}}, false},
      {"first_lf_cr_lf", "abc\n\r\nd", S::fresh, {{"abc\n", 0}, {"\r\n", 1}, {"d", 0}}, false},
      // LF messages: a lone CR and the CR of an LF CR pair are data
      {"lf_cr_then_text", "A\n\rB", S::lf, {{"A\n", 0}, {"\rB", 0}}, false},
      {"lf_cr_at_end", "A\n\r", S::lf, {{"A\n", 0}, {"\r", 0}}, false},
      {"lone_cr_is_data", "abc\rdef\nx\ry\r\n", S::lf, {{"abc\rdef\n", 0}, {"x\ry\r\n", 0}}, false},
      {"lf_cr_cr_in_a_body", "X\n\r\rY\n", S::lf, {{"X\n", 0}, {"\r\rY\n", 0}}, false},
      {"blank_after_line", "A\n\n", S::lf, {{"A\n", 0}, {"\n", 1}}, false},
      {"crlf_blank_line", "A\r\n\r\nB", S::lf, {{"A\r\n", 0}, {"\r\n", 1}, {"B", 0}}, false},
      {"last_line_unended", "a\nabc", S::lf, {{"a\n", 0}, {"abc", 0}}, false},
      // header lines of an LF message: a CR CR pair ends the line and diverts what follows
      {"header_cr_cr", "S: x\r\rrest\n", S::lf_header, {{"S: x\r\r", 0, 1}, {"rest\n", 0}}, false},
      {"header_lone_cr",
       "S: a\rb\r\nT: c\r\n\r\n",
       S::lf_header,
       {{"S: a\rb\r\n", 0}, {"T: c\r\n", 0}, {"\r\n", 1}},
       false},
      {"header_lf_cr_cr",
       "X\n\r\rY\n",
       S::lf_header,
       {{"X\n", 0}, {"\r\r", 0, 1}, {"Y\n", 0}},
       false},
      {"header_lf_cr_text", "X\n\rA\n", S::lf_header, {{"X\n", 0}, {"\rA\n", 0}}, false},
      {"header_cr_at_end", "A\r", S::lf_header, {{"A\r", 0}}, false},
      // CR messages: CR, LF and CR LF end lines; CR CR is an empty line
      {"cr_crlf_one_end", "A\r\nB\rC\n", S::cr, {{"A\r\n", 0}, {"B\r", 0}, {"C\n", 0}}, true},
      {"cr_cr_cr", "A\r\rB", S::cr, {{"A\r", 0}, {"\r", 1}, {"B", 0}}, true},
      {"cr_lf_cr", "A\n\rB", S::cr, {{"A\n", 0}, {"\r", 1}, {"B", 0}}, true},
      {"forced_cr", "abc\rdef\r\n", S::forced_cr, {{"abc\r", 0}, {"def\r\n", 0}}, true},
  };
  return cases;
}

TEST_F(Ffget, line_end_rules) {
  for (const auto& c : line_cases()) {
    SCOPED_TRACE(c.name);
    Reader r(c.input);
    EXPECT_EQ(read_as(r, c.setup), c.want);
    EXPECT_EQ(r.ends().cr_breaks(), c.cr_after);
  }
}

// The header lines of a CR message: CR CR is an empty line, never a double CR.
TEST_F(Ffget, header_lines_of_a_cr_message_have_no_double_cr) {
  Reader r("From: a\rTo: b\r\rbody\r");
  const std::vector<Line> want = {{"From: a\r", 0}, {"To: b\r", 0}, {"\r", 1}};
  std::vector<Line> got;
  {
    const mime::LineEnds::HeaderBlock header(r.ends());
    std::array<char, 64> buf{};
    for (int i = 0; i < 3 && r->read_line(buf.data(), 64) != nullptr; ++i) {
      got.push_back({buf.data(), r->last_line_blank(), r->last_line_double_cr() ? 1 : 0});
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_lines(r.get()), (std::vector<Line>{{"body\r", 0}}));
}

// Every line end classified with the character after it, wherever the block boundary falls:
// the text before the line end is k letters long, k swept around the block size.
TEST_F(Ffget, line_ends_across_block_boundary) {
  using S = Mode;
  struct Case {
    const char* name;
    std::string end;  // line end and what follows, after the run of letters
    Mode setup;
    std::vector<std::string> pieces;  // first piece is appended to the letters
    std::vector<int> double_crs;      // the pieces that report a double CR
    bool cr_after;
  };
  const Case cases[] = {
      {"lf", "\nz\n", S::lf, {"\n", "z\n"}, {}, false},
      {"crlf", "\r\nz\n", S::forced_cr, {"\r\n", "z\n"}, {}, true},
      {"crlf_lf", "\r\nz\n", S::lf, {"\r\n", "z\n"}, {}, false},
      {"cr_cr_header", "\r\rz\n", S::lf_header, {"\r\r", "z\n"}, {0}, false},
      {"cr_cr_cr_message", "\r\rz\n", S::cr, {"\r", "\r", "z\n"}, {}, true},
      {"lone_cr", "\rz\n", S::cr, {"\r", "z\n"}, {}, true},
      {"lone_cr_header", "\rz\n", S::lf_header, {"\rz\n"}, {}, false},
      {"lf_cr", "\n\rz\n", S::lf, {"\n", "\rz\n"}, {}, false},
      {"lf_cr_lf", "\n\r\nz\n", S::lf, {"\n", "\r\n", "z\n"}, {}, false},
      {"lf_cr_cr_header", "\n\r\rz\n", S::lf_header, {"\n", "\r\r", "z\n"}, {1}, false},
      {"lf_run", "\n\n\n\n\nz\n", S::lf, {"\n", "\n", "\n", "\n", "\n", "z\n"}, {}, false},
      {"crlf_run", "\r\n\r\n\r\nz\n", S::cr, {"\r\n", "\r\n", "\r\n", "z\n"}, {}, true},
      {"cr_run", "\r\r\r\r\rz\n", S::cr, {"\r", "\r", "\r", "\r", "\r", "z\n"}, {}, true},
      {"cr_run_header", "\r\r\r\r\rz\n", S::lf_header, {"\r\r", "\r\r", "\rz\n"}, {0, 1}, false},
      {"first_line_cr", "\rz\n", S::fresh, {"\r", "z\n"}, {}, true},
      {"first_line_crlf", "\r\nz\r", S::fresh, {"\r\n", "z\r"}, {}, false},
      {"nul_after", std::string("\n\0z\n", 4), S::lf, {"\n", " z\n"}, {}, false},
  };
  for (const auto& c : cases) {
    for (int k = block - 6; k <= block + 2; ++k) {
      SCOPED_TRACE(std::string(c.name) + " k=" + std::to_string(k));
      const std::string letters(static_cast<std::size_t>(k), 'a');
      Reader r(letters + c.end);
      std::vector<std::string> want = c.pieces;
      want[0] = letters + want[0];
      std::vector<std::string> got;
      std::vector<int> double_crs;
      for (const auto& l : read_as(r, c.setup)) {
        if (l.double_cr != 0) double_crs.push_back(static_cast<int>(got.size()));
        got.push_back(l.text);
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(double_crs, c.double_crs);
      EXPECT_EQ(r.ends().cr_breaks(), c.cr_after);
      EXPECT_TRUE(r->at_end());
    }
  }
}

// Short lines over several blocks: nothing lost, nothing doubled, whatever the line length.
TEST_F(Ffget, many_lines_over_blocks_come_back_whole) {
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (const char* e : ends) {
    for (int len : {1, 7, 100, 4095}) {
      SCOPED_TRACE(testing::PrintToString(e) + " len=" + std::to_string(len));
      std::string data;
      while (data.size() < 3 * static_cast<std::size_t>(block)) {
        data += std::string(static_cast<std::size_t>(len), 'x') + e;
      }
      Reader r(data);
      r.ends().set_cr_breaks(1);
      const auto lines = read_lines(r.get(), 8192);
      EXPECT_EQ(joined(lines), data);
      EXPECT_EQ(lines.size(), data.size() / (static_cast<std::size_t>(len) + std::strlen(e)));
    }
  }
}

TEST_F(Ffget, exact_multiple_of_block_size_reads_to_end_without_error) {
  for (int blocks : {1, 2}) {
    for (bool lf_last : {true, false}) {
      SCOPED_TRACE("blocks=" + std::to_string(blocks) + " lf_last=" + std::to_string(lf_last));
      std::string data;
      while (data.size() < static_cast<std::size_t>(blocks) * block) data += "0123456789abc\n";
      data.resize(static_cast<std::size_t>(blocks) * block);
      data.back() = lf_last ? '\n' : 'q';
      Reader r(data);
      std::vector<Line> lines;
      const std::string err = testing_support::capture_stderr([&] { lines = read_lines(r.get()); });
      EXPECT_EQ(err, "");
      EXPECT_EQ(joined(lines), data);
      std::array<char, 16> buf{};
      EXPECT_EQ(r->read_line(buf.data(), 16), nullptr);
      EXPECT_TRUE(r->at_end());
      EXPECT_EQ(r->read_error(), 0);
    }
  }
}

TEST_F(Ffget, empty_stream_ends_on_second_read) {
  Reader r("");
  std::array<char, 8> buf{};
  std::strcpy(buf.data(), "junk");
  EXPECT_EQ(r->read_line(buf.data(), 8), nullptr);
  EXPECT_STREQ(buf.data(), "");
  EXPECT_FALSE(r->at_end());
  EXPECT_EQ(r->read_line(buf.data(), 8), nullptr);
  EXPECT_TRUE(r->at_end());
  std::strcpy(buf.data(), "junk");
  EXPECT_EQ(r->read_line(buf.data(), 8), nullptr);
  EXPECT_STREQ(buf.data(), "junk");  // an ended reader leaves the buffer alone
  EXPECT_EQ(r->get_char(), -1);
  EXPECT_EQ(r->get_byte(), -1);
  EXPECT_EQ(r->read_raw(buf.data(), 7), 0);
}

TEST_F(Ffget, end_flag_once_a_read_went_past_the_end) {
  struct Case {
    const char* input;
    const char* line;
    int eof_after_line;  // an unended last line needs a read past the end to finish
  };
  const Case cases[] = {{"abc\n", "abc\n", 0}, {"abc", "abc", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader r(c.input);
    std::array<char, 8> buf{};
    ASSERT_NE(r->read_line(buf.data(), 8), nullptr);
    EXPECT_STREQ(buf.data(), c.line);
    EXPECT_EQ(r->at_end(), c.eof_after_line != 0);
    EXPECT_EQ(r->read_line(buf.data(), 8), nullptr);
    EXPECT_TRUE(r->at_end());
  }
}

TEST_F(Ffget, long_line_is_cut_and_continues) {
  const std::string first(1023, 'a');
  const std::string rest = std::string(977, 'b') + "\n";
  Reader r("x\n" + first + rest + "\n");
  const std::vector<Line> want = {{"x\n", 0}, {first, 0}, {rest, 0}, {"\n", 1}};
  EXPECT_EQ(read_lines(r.get(), 1024), want);
}

// A line cut by the buffer size: the rest never counts as a blank line, also when the cut
// falls inside the line end.
TEST_F(Ffget, piece_after_a_cut_is_never_blank) {
  struct Case {
    std::string input;
    int max_size;
    int cr_break;
    std::vector<Line> want;
  };
  const Case cases[] = {
      {"abcdef\r\nX: y\r\n\r\nbody",
       8,
       1,
       {{"abcdef\r", 0}, {"\n", 0}, {"X: y\r\n", 0}, {"\r\n", 1}, {"body", 0}}},
      {"abcdefg\n\nz", 8, 0, {{"abcdefg", 0}, {"\n", 0}, {"\n", 1}, {"z", 0}}},
      {"a\n\r\r\n", 3, 0, {{"a\n", 0}, {"\r\r", 0}, {"\n", 0}}},
      {"a\r\n\r\n", 3, 1, {{"a\r", 0}, {"\n", 0}, {"\r\n", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " max=" + std::to_string(c.max_size));
    Reader r(c.input);
    r.ends().set_cr_breaks(c.cr_break);
    EXPECT_EQ(read_lines(r.get(), c.max_size), c.want);
  }
}

TEST_F(Ffget, long_line_across_block_with_small_buffer) {
  const std::string data = std::string(3 * block + 17, 'q') + "\nend\n";
  Reader r(data);
  const auto lines = read_lines(r.get(), 1024);
  EXPECT_EQ(joined(lines), data);
  ASSERT_EQ(lines.size(), (3 * block + 18) / 1023 + 1 + 1);
  for (const auto& l : lines) EXPECT_LE(l.text.size(), 1023u);
}

TEST_F(Ffget, nul_bytes_are_spaces_for_text_reads_and_raw_otherwise) {
  const std::string data("a\0b\n\0", 5);
  {
    Reader r(data);
    EXPECT_EQ(read_lines(r.get()), (std::vector<Line>{{"a b\n", 0}, {" ", 0}}));
  }
  {
    Reader r(data);
    std::string got;
    for (int c = r->get_char(); c != -1; c = r->get_char()) got += char(c);
    EXPECT_EQ(got, "a b\n ");
  }
  {
    Reader r(data);
    std::string got;
    for (int c = r->get_byte(); c != -1; c = r->get_byte()) got += char(c);
    EXPECT_EQ(got, data);
  }
  {
    Reader r(data);
    std::array<char, 16> buf{};
    ASSERT_EQ(r->read_raw(buf.data(), 15), 4);
    EXPECT_EQ(std::string(buf.data(), 4), data.substr(0, 4));
    ASSERT_EQ(r->read_raw(buf.data(), 15), 1);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST_F(Ffget, high_bytes_signed_for_getc_unsigned_for_getbyte) {
  const std::string data("\xff\x80z");
  {
    Reader r(data);
    EXPECT_EQ(r->get_char(), -1);
    EXPECT_EQ(r->get_char(), -128);
    EXPECT_EQ(r->get_char(), 'z');
    EXPECT_EQ(r->get_char(), -1);
  }
  {
    Reader r(data);
    EXPECT_EQ(r->get_byte(), 255);
    EXPECT_EQ(r->get_byte(), 128);
    EXPECT_EQ(r->get_byte(), 'z');
    EXPECT_EQ(r->get_byte(), -1);
  }
}

TEST_F(Ffget, pushback_for_character_reads_only) {
  Reader r("ab\ncd\n");
  EXPECT_EQ(r->get_char(), 'a');
  r->unget_char('x');
  r->unget_char('y');  // overwrites the first
  std::array<char, 16> buf{};
  ASSERT_NE(r->read_line(buf.data(), 16), nullptr);
  EXPECT_STREQ(buf.data(), "b\n");  // the line read leaves the pushback pending
  EXPECT_EQ(r->get_char(), 'y');
  EXPECT_EQ(r->get_char(), 'c');
  r->unget_char(0xff);
  EXPECT_EQ(r->get_byte(), 255);
  r->unget_char(0xff);
  EXPECT_EQ(r->get_char(), -1);
  EXPECT_EQ(r->get_char(), 'd');
  EXPECT_EQ(r->get_char(), '\n');
  EXPECT_EQ(r->get_char(), -1);
  r->unget_char('e');  // pushback survives the end of the data
  EXPECT_EQ(r->get_char(), 'e');
  EXPECT_EQ(r->get_char(), -1);
}

TEST_F(Ffget, rawgets_keeps_runs_of_line_breaks) {
  struct Case {
    std::string input;
    int max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ab\r\n\r\ncd", 100, {"ab\r\n\r\n", "cd"}},
      {"ab\n\r\n\rcd\nef", 100, {"ab\n\r\n\r", "cd\n", "ef"}},
      {"\n\nx", 100, {"\n\n", "x"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"ab\n\n\n\nc", 4, {"ab\n\n", "\n\n", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " max=" + std::to_string(c.max));
    Reader r(c.input);
    std::vector<char> buf(static_cast<std::size_t>(c.max) + 1);
    std::vector<std::string> got;
    for (int n; (n = r->read_raw(buf.data(), c.max)) > 0;) {
      EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
      got.emplace_back(buf.data(), static_cast<std::size_t>(n));
      if (got.size() > 100) break;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Binary data through the raw read comes back byte for byte, and every chunk ends after a run
// of line breaks, at the limit, at a block end or at the end of the data.
TEST_F(Ffget, rawgets_binary_exact_over_blocks) {
  std::string data;
  unsigned state = 12345;
  for (int i = 0; i < 3 * block + 999; ++i) {
    state = state * 1103515245u + 12345u;
    const unsigned v = (state >> 16) & 0xff;
    data += static_cast<char>(v < 40 ? '\n' : v < 60 ? '\r' : v);
  }
  Reader r(data);
  constexpr int max = 1024;
  std::array<char, max + 1> buf{};
  std::string got;
  for (int n; (n = r->read_raw(buf.data(), max)) > 0;) {
    const std::string chunk(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i + 1 < chunk.size(); ++i) {
      const bool brk = chunk[i] == '\n' || chunk[i] == '\r';
      const bool next_brk = chunk[i + 1] == '\n' || chunk[i + 1] == '\r';
      ASSERT_FALSE(brk && !next_brk) << "chunk goes on after a line break at " << got.size() + i;
    }
    got += chunk;
    ASSERT_LE(got.size(), data.size());
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(r->at_end());
}

// The raw read ends its chunks at the message's line ends: with LF line ends a lone CR is data, so
// "\r--b" never starts a chunk of its own; with CR line ends a CR ends a line.
TEST_F(Ffget, rawgets_ends_chunks_at_the_line_ends_of_the_message) {
  struct Case {
    bool cr_lines;
    std::string input;
    int max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, "ab\r--b\ncd", 100, {"ab\r--b\n", "cd"}},
      {false, "ab\n\r--b\n", 100, {"ab\n", "\r--b\n"}},
      {false, "ab\n\r\n\n--b\n", 100, {"ab\n\r\n\n", "--b\n"}},
      {false, "a\rb\r\rc", 100, {"a\rb\r\rc"}},
      {false, "ab\n\n\r\n\r", 100, {"ab\n\n\r\n", "\r"}},
      {false, "ab\n\r\nc", 4, {"ab\n", "\r\n", "c"}},
      {false, "abcdef\r", 3, {"abc", "def", "\r"}},
      {true, "ab\r--b\rcd", 100, {"ab\r", "--b\r", "cd"}},
      {true, "ab\r\n\r\ncd\nx", 100, {"ab\r\n\r\n", "cd\n", "x"}},
      {true, "ab\n\r--b\r", 100, {"ab\n\r", "--b\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + (c.cr_lines ? " CR" : " LF") +
                 " max=" + std::to_string(c.max));
    Reader r(c.input);
    r.ends().decide(c.cr_lines);
    std::vector<char> buf(static_cast<std::size_t>(c.max) + 1);
    std::vector<std::string> got;
    for (int n; (n = r->read_raw(buf.data(), c.max)) > 0;) {
      EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
      got.emplace_back(buf.data(), static_cast<std::size_t>(n));
      if (got.size() > 100) break;
    }
    EXPECT_EQ(got, c.want);
  }
}

// With LF line ends, binary data full of CRs over several blocks comes back byte for byte, and
// a chunk goes on after its first LF only with further LFs and CR LF pairs.
TEST_F(Ffget, rawgets_binary_with_lf_line_ends_splits_at_lf_only) {
  std::string data;
  unsigned state = 54321;
  for (int i = 0; i < 3 * block + 777; ++i) {
    state = state * 1103515245u + 12345u;
    const unsigned v = (state >> 16) & 0xff;
    data += static_cast<char>(v < 30 ? '\n' : v < 70 ? '\r' : v);
  }
  Reader r(data);
  r.ends().decide(false);
  constexpr int max = 1024;
  std::array<char, max + 1> buf{};
  std::string got;
  bool cr_inside = false;
  for (int n; (n = r->read_raw(buf.data(), max)) > 0;) {
    const std::string chunk(buf.data(), static_cast<std::size_t>(n));
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string::npos) {
      std::string rest = chunk.substr(lf + 1);
      for (std::size_t at; (at = rest.find("\r\n")) != std::string::npos;) rest.erase(at, 1);
      ASSERT_EQ(rest.find_first_not_of('\n'), std::string::npos)
          << "chunk goes on after an LF at " << got.size() + lf;
    }
    const std::size_t cr = chunk.find('\r');
    if (cr != std::string::npos && cr + 1 < chunk.size() && chunk[cr + 1] != '\n' &&
        chunk[cr + 1] != '\r')
      cr_inside = true;
    got += chunk;
    ASSERT_LE(got.size(), data.size());
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(cr_inside) << "no chunk went on after a lone CR";
}

// Read errors: each one is reported once, then the reader ends instead of reading again.
ssize_t failing_read(void* cookie, char* buf, std::size_t size) {
  auto* state = static_cast<std::pair<std::string, int>*>(cookie);
  ++state->second;
  if (!state->first.empty()) {
    const std::size_t n = std::min(size, state->first.size());
    std::memcpy(buf, state->first.data(), n);
    state->first.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  errno = EIO;
  return -1;
}

TEST_F(Ffget, read_error_is_reported_once_and_ends_the_data) {
  const std::string tail =
      ":FFGET_getnewblock:ERROR: File read failed with error:" + std::string(std::strerror(EIO)) +
      "\n";
  for (const std::string before : {"", "abc\nde"}) {
    SCOPED_TRACE(before);
    std::pair<std::string, int> state{before, 0};
    cookie_io_functions_t io{};
    io.read = failing_read;
    Reader r(fopencookie(&state, "r", io));
    std::vector<Line> lines;
    std::array<char, 64> buf{};
    int raw = -1;
    int ch = 0;
    const std::string err = testing_support::capture_stderr([&] {
      lines = read_lines(r.get(), 64);
      raw = r->read_raw(buf.data(), 63);
      ch = r->get_char();
    });
    EXPECT_EQ(joined(lines), before);
    EXPECT_EQ(raw, 0);
    EXPECT_EQ(ch, -1);
    EXPECT_TRUE(r->at_end());
    // the end is a failed read, not the end of the stream, and says so
    EXPECT_EQ(r->read_error(), EIO);
    EXPECT_EQ(err.rfind("ffget:", 0), 0u) << err;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.find(':', 6)), tail);
    EXPECT_LE(state.second, 3) << "stream read again after the failure";
  }
}

TEST_F(Ffget, write_only_stream_does_not_loop) {
  testing_support::ScratchDir dir;
  File out{std::fopen((dir / "w").c_str(), "w")};
  ASSERT_TRUE(out);
  mime::LineEnds ends;
  auto f = std::make_unique<mime::LineReader>(out.get(), ends);
  std::array<char, 64> buf{};
  const std::string err = testing_support::capture_stderr([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->read_line(buf.data(), 64), nullptr);
  });
  EXPECT_TRUE(f->at_end());
  const std::string needle = "FFGET_getnewblock:ERROR: File read failed with error:";
  const auto at = err.find(needle);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(needle, at + 1), std::string::npos) << "reported more than once: " << err;
}

TEST_F(Ffget, block_read_hands_out_raw_bytes_and_counts_them) {
  const std::string data("x\0\xffy", 4);
  const mime::ReaderOptions pedantic{10};
  Reader r(data, pedantic);
  int n = 0;
  const std::string err = testing_support::capture_stderr([&] { n = r->read_block(); });
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(r->unread_begin(), r->unread_end()), data);
  EXPECT_EQ(r->bytes_read(), 4);
  EXPECT_NE(err.find(":FFGET_getnewblock:DEBUG-PEDANTIC: Size: 4 bytes\n"), std::string::npos)
      << err;
  EXPECT_EQ(r->read_block(), 0);
  EXPECT_TRUE(r->at_end());
  EXPECT_TRUE(r->exhausted());
  EXPECT_EQ(r->unread_begin(), r->unread_end());
}

}  // namespace

namespace {

// Each message decides its line ends by its first line; a message read inside another (a saved
// file unpacked again) decides afresh, and the enclosing one goes on as it had decided.
TEST_F(Ffget, each_message_decides_by_its_first_line_and_the_enclosing_one_keeps_its_own) {
  Reader outer("A: 1\rB: 2\rC: 3\r");  // a CR message
  mime::LineEnds& run = outer.ends();
  std::array<char, 64> buf{};
  ASSERT_NE(outer->read_line(buf.data(), 64), nullptr);
  EXPECT_STREQ(buf.data(), "A: 1\r");
  EXPECT_EQ(run.breaks(), mime::Breaks::cr);
  {
    const mime::LineEnds::Message inner_message(run);
    EXPECT_FALSE(run.decided());
    File file(std::tmpfile());
    ASSERT_TRUE(file);
    std::fputs("x\r\ny\rz\n", file.get());  // an LF message: its lone CR is data
    std::rewind(file.get());
    mime::LineReader inner(file.get(), run);
    EXPECT_EQ(read_lines(inner), (std::vector<Line>{{"x\r\n", 0}, {"y\rz\n", 0}}));
    EXPECT_EQ(run.breaks(), mime::Breaks::lf);
  }
  EXPECT_EQ(run.breaks(), mime::Breaks::cr);
  EXPECT_EQ(read_lines(outer.get()), (std::vector<Line>{{"B: 2\r", 0}, {"C: 3\r", 0}}));
}

TEST(LineEnds, breaks_follow_the_message_the_header_block_and_the_forced_setting) {
  mime::LineEnds ends;
  EXPECT_EQ(ends.breaks(), mime::Breaks::first_line);
  EXPECT_FALSE(ends.decided());
  {
    const mime::LineEnds::HeaderBlock header(ends);
    EXPECT_EQ(ends.breaks(), mime::Breaks::first_line);
    ends.decide(false);
    EXPECT_EQ(ends.breaks(), mime::Breaks::lf_double_cr);
  }
  EXPECT_EQ(ends.breaks(), mime::Breaks::lf);
  EXPECT_TRUE(ends.decided());
  struct Step {
    int setting;
    mime::Breaks want;
  };
  for (const Step s : {Step{1, mime::Breaks::cr}, Step{7, mime::Breaks::cr},
                       Step{0, mime::Breaks::lf}, Step{-1, mime::Breaks::lf}}) {
    SCOPED_TRACE(s.setting);
    ends.set_cr_breaks(s.setting);
    EXPECT_EQ(ends.breaks(), s.want);
  }
  {
    const mime::LineEnds::Message message(ends);
    EXPECT_EQ(ends.breaks(), mime::Breaks::first_line);
    ends.decide(true);
    const mime::LineEnds::HeaderBlock header(ends);
    EXPECT_EQ(ends.breaks(), mime::Breaks::cr);  // no double CR in a CR message
    EXPECT_TRUE(ends.cr_breaks());
  }
  EXPECT_EQ(ends.breaks(), mime::Breaks::lf);
  ends.set_cr_breaks(1);
  {
    const mime::LineEnds::Message message(ends);
    EXPECT_EQ(ends.breaks(), mime::Breaks::first_line);  // a forced setting is not inherited
  }
  EXPECT_EQ(ends.breaks(), mime::Breaks::cr);
}

// While a header block of an LF message is read a CR CR pair ends a line; afterwards it does not.
TEST_F(Ffget, header_block_guard_adds_the_double_cr_for_its_scope) {
  Reader r("A: 1\r\nB: 2\r\r\n\r\nbody\r\rmore\r\nend\n");
  std::array<char, 64> buf{};
  std::vector<Line> header;
  {
    const mime::LineEnds::HeaderBlock guard(r.ends());
    for (int i = 0; i < 4 && r->read_line(buf.data(), 64) != nullptr; ++i)
      header.push_back({buf.data(), r->last_line_blank(), r->last_line_double_cr() ? 1 : 0});
    EXPECT_EQ(r.ends().breaks(), mime::Breaks::lf_double_cr);
  }
  EXPECT_EQ(header,
            (std::vector<Line>{{"A: 1\r\n", 0}, {"B: 2\r\r", 0, 1}, {"\n", 1}, {"\r\n", 1}}));
  EXPECT_EQ(r.ends().breaks(), mime::Breaks::lf);
  EXPECT_EQ(read_lines(r.get()), (std::vector<Line>{{"body\r\rmore\r\n", 0}, {"end\n", 0}}));
}

// The block-level access the scanning readers use: the unread bytes of the block, consumed in
// place, a pushed-back character taken first, and the next block read when they run out.
TEST_F(Ffget, block_level_access_hands_out_the_bytes_in_order) {
  std::string data = "first\n";
  for (int i = 0; data.size() < static_cast<std::size_t>(block) + 100; ++i) {
    data += static_cast<char>('a' + i % 26);
  }
  Reader r(data);
  EXPECT_TRUE(r->exhausted());  // nothing read yet
  EXPECT_EQ(r->unread_begin(), r->unread_end());
  std::array<char, 16> buf{};
  ASSERT_NE(r->read_line(buf.data(), 16), nullptr);
  EXPECT_STREQ(buf.data(), "first\n");

  EXPECT_FALSE(r->pushback_pending());
  EXPECT_EQ(r->take_pushback(), -1);
  r->unget_char(0xE9);
  EXPECT_TRUE(r->pushback_pending());
  EXPECT_EQ(r->take_pushback(), 0xE9);
  EXPECT_FALSE(r->pushback_pending());
  EXPECT_EQ(r->take_pushback(), -1);

  std::string got(r->unread_begin(), r->unread_end());
  EXPECT_EQ(got, data.substr(6, static_cast<std::size_t>(block) - 6));
  r->consume(3);
  EXPECT_EQ(r->get_byte(), static_cast<unsigned char>(data[9]));
  r->consume(static_cast<std::size_t>(r->unread_end() - r->unread_begin()));
  EXPECT_TRUE(r->exhausted());
  EXPECT_FALSE(r->at_end());
  ASSERT_EQ(r->read_block(), static_cast<int>(data.size()) - block);
  got.assign(r->unread_begin(), r->unread_end());
  EXPECT_EQ(got, data.substr(static_cast<std::size_t>(block)));
  EXPECT_EQ(r->bytes_read(), static_cast<long>(data.size()));
}

}  // namespace
