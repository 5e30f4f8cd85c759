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
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << '{' << testing::PrintToString(l.text) << ", " << l.trueblank << '}';
}

// Every line read_line hands out until it returns null.
std::vector<Line> read_lines(mime::LineReader& f, int max_size = 1 << 17) {
  std::vector<char> buf(static_cast<std::size_t>(max_size));
  std::vector<Line> lines;
  while (f.read_line(buf.data(), max_size) != nullptr) {
    lines.push_back({std::string(buf.data()), f.last_line_blank()});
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

struct LineCase {
  const char* name;
  std::string input;
  int cr_break;
  int lone_before;
  std::vector<Line> want;
  int lone_after;
  int double_after;
};

const std::vector<LineCase>& line_cases() {
  static const std::vector<LineCase> cases = {
      {"crlf_cr_break", "A\r\nB\r\n", 1, 0, {{"A\r\n", 0}, {"B\r\n", 0}}, 0, 0},
      {"lone_cr_splits_later_crlf",
       "X\rZ\r\nW\n",
       1,
       0,
       {{"X\r", 0}, {"Z\r", 0}, {"\n", 1}, {"W\n", 0}},
       1,
       0},
      {"lf_cr_cr_without_cr_break", "X\n\r\r", 0, 0, {{"X\n\r\r", 0}}, 1, 1},
      {"cr_cr_with_cr_break", "X\r\rY\n", 1, 0, {{"X\r\r", 0}, {"Y\n", 0}}, 1, 1},
      {"lf_cr_lf_one_line", "abc\n\r\nd", 0, 0, {{"abc\n\r\n", 0}, {"d", 0}}, 0, 0},
      {"lf_cr_lf_lone_set", "abc\n\r\nd", 0, 1, {{"abc\n\r", 0}, {"\n", 1}, {"d", 0}}, 1, 0},
      {"lf_cr_then_text", "A\n\rB", 0, 0, {{"A\n\r", 0}, {"B", 0}}, 1, 0},
      {"lf_cr_at_end", "A\n\r", 0, 0, {{"A\n\r", 0}}, 1, 0},
      {"cr_not_a_break", "abc\rdef\n", 0, 0, {{"abc\rdef\n", 0}}, 0, 0},
      {"cr_break_lone_cr", "abc\rdef", 1, 0, {{"abc\r", 0}, {"def", 0}}, 1, 0},
      {"cr_at_end_changes_nothing", "A\r", 1, 0, {{"A\r", 0}}, 0, 0},
      {"lone_flag_splits_crlf",
       "A\r\nB\r\n",
       0,
       1,
       {{"A\r", 0}, {"\n", 1}, {"B\r", 0}, {"\n", 1}},
       1,
       0},
      {"blank_after_line", "A\n\n", 0, 0, {{"A\n", 0}, {"\n", 1}}, 0, 0},
      {"first_line_blank", "\nA\n", 0, 0, {{"\n", 0}, {"A\n", 0}}, 0, 0},
      {"crlf_blank_line", "A\r\n\r\nB", 1, 0, {{"A\r\n", 0}, {"\r\n", 1}, {"B", 0}}, 0, 0},
      {"last_line_unended", "a\nabc", 0, 0, {{"a\n", 0}, {"abc", 0}}, 0, 0},
  };
  return cases;
}

TEST_F(Ffget, line_end_rules) {
  for (const auto& c : line_cases()) {
    SCOPED_TRACE(c.name);
    Reader r(c.input);
    if (c.lone_before != 0) r.ends().note_lone_cr();
    r.ends().set_cr_breaks(c.cr_break);
    EXPECT_EQ(read_lines(r.get()), c.want);
    EXPECT_EQ(r.ends().lone_cr(), c.lone_after);
    EXPECT_EQ(r.ends().double_cr(), c.double_after);
  }
}

// Every line end classified with the character after it, wherever the block boundary falls:
// the text before the line end is k letters long, k swept around the block size.
TEST_F(Ffget, line_ends_across_block_boundary) {
  struct Case {
    const char* name;
    std::string end;  // line end and what follows, after the run of letters
    int cr_break;
    std::vector<std::string> pieces;  // first piece is appended to the letters
    int lone_after;
    int double_after;
  };
  const Case cases[] = {
      {"lf", "\nz\n", 0, {"\n", "z\n"}, 0, 0},
      {"crlf", "\r\nz\n", 1, {"\r\n", "z\n"}, 0, 0},
      {"crlf_no_cr_break", "\r\nz\n", 0, {"\r\n", "z\n"}, 0, 0},
      {"cr_cr", "\r\rz\n", 1, {"\r\r", "z\n"}, 1, 1},
      {"lone_cr", "\rz\n", 1, {"\r", "z\n"}, 1, 0},
      {"lf_cr", "\n\rz\n", 0, {"\n\r", "z\n"}, 1, 0},
      {"lf_cr_lf", "\n\r\nz\n", 0, {"\n\r\n", "z\n"}, 0, 0},
      {"lf_cr_cr", "\n\r\rz\n", 0, {"\n\r\r", "z\n"}, 1, 1},
      {"lf_run", "\n\n\n\n\nz\n", 0, {"\n", "\n", "\n", "\n", "\n", "z\n"}, 0, 0},
      {"lf_run_then_cr_cr", "\n\n\n\r\rz\n", 0, {"\n", "\n", "\n\r\r", "z\n"}, 1, 1},
      {"crlf_run", "\r\n\r\n\r\nz\n", 1, {"\r\n", "\r\n", "\r\n", "z\n"}, 0, 0},
      {"cr_run", "\r\r\r\r\rz\n", 1, {"\r\r", "\r\r", "\r", "z\n"}, 1, 1},
      {"nul_after", std::string("\n\0z\n", 4), 0, {"\n", " z\n"}, 0, 0},
  };
  for (const auto& c : cases) {
    for (int k = block - 6; k <= block + 2; ++k) {
      SCOPED_TRACE(std::string(c.name) + " k=" + std::to_string(k));
      const std::string letters(static_cast<std::size_t>(k), 'a');
      Reader r(letters + c.end);
      r.ends().set_cr_breaks(c.cr_break);
      std::vector<std::string> want = c.pieces;
      want[0] = letters + want[0];
      std::vector<std::string> got;
      for (const auto& l : read_lines(r.get())) got.push_back(l.text);
      EXPECT_EQ(got, want);
      EXPECT_EQ(r.ends().lone_cr(), c.lone_after);
      EXPECT_EQ(r.ends().double_cr(), c.double_after);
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
      {"a\n\r\r\n", 3, 0, {{"a\n", 0}, {"\r\r", 0}, {"\n", 1}}},
      {"a\r\n\r\n", 3, 1, {{"a\r", 0}, {"\n\r", 0}, {"\n", 0}}},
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

// The line ends belong to the run: a lone CR met by one reader makes CR end lines for every
// reader on the same LineEnds, and for no other.
TEST_F(Ffget, a_lone_cr_in_one_stream_makes_cr_end_lines_in_the_others_of_the_run) {
  Reader first("a\n\rb\n");  // an LF CR pair followed by text: the CR is a lone one
  mime::LineEnds& run = first.ends();
  File file(std::tmpfile());
  ASSERT_TRUE(file);
  std::fputs("x\ry\n", file.get());
  std::rewind(file.get());
  mime::LineReader same_run(file.get(), run);
  Reader other_run("x\ry\n");

  EXPECT_EQ(read_lines(first.get()), (std::vector<Line>{{"a\n\r", 0}, {"b\n", 0}}));
  EXPECT_EQ(run.lone_cr(), 1);
  EXPECT_EQ(read_lines(same_run), (std::vector<Line>{{"x\r", 0}, {"y\n", 0}}));
  EXPECT_EQ(read_lines(other_run.get()), (std::vector<Line>{{"x\ry\n", 0}}));
  EXPECT_EQ(other_run.ends().lone_cr(), 0);
}

TEST(LineEnds, named_operations_set_and_clear_the_flags) {
  struct Step {
    const char* what;
    void (*apply)(mime::LineEnds&);
    int lone;
    int dbl;
    bool cr_breaks;
  };
  // One sequence on one object: every step starts from what the one before left.
  const Step steps[] = {
      {"fresh", [](mime::LineEnds&) {}, 0, 0, false},
      {"lone CR", [](mime::LineEnds& e) { e.note_lone_cr(); }, 1, 0, true},
      {"lone CR cleared", [](mime::LineEnds& e) { e.clear_lone_cr(); }, 0, 0, false},
      {"CR CR", [](mime::LineEnds& e) { e.note_double_cr(); }, 1, 1, true},
      {"lone CR cleared, double stays", [](mime::LineEnds& e) { e.clear_lone_cr(); }, 0, 1, false},
      {"CR CR again", [](mime::LineEnds& e) { e.note_double_cr(); }, 1, 1, true},
      {"after the double CR", [](mime::LineEnds& e) { e.clear_after_double_cr(); }, 0, 0, false},
      {"CR breaks on", [](mime::LineEnds& e) { e.set_cr_breaks(1); }, 0, 0, true},
      {"lone CR with breaks on", [](mime::LineEnds& e) { e.note_lone_cr(); }, 1, 0, true},
      {"breaks off, lone CR stays", [](mime::LineEnds& e) { e.set_cr_breaks(0); }, 1, 0, true},
      {"lone CR cleared too", [](mime::LineEnds& e) { e.clear_lone_cr(); }, 0, 0, false},
      {"a setting of 0 or less is off", [](mime::LineEnds& e) { e.set_cr_breaks(-1); }, 0, 0,
       false},
      {"any positive setting is on", [](mime::LineEnds& e) { e.set_cr_breaks(7); }, 0, 0, true},
  };
  mime::LineEnds ends;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.apply(ends);
    EXPECT_EQ(ends.lone_cr(), s.lone);
    EXPECT_EQ(ends.double_cr(), s.dbl);
    EXPECT_EQ(ends.cr_breaks(), s.cr_breaks);
  }
}

// While a header block is read CR ends lines; afterwards it does not (unless a lone CR was met).
TEST_F(Ffget, header_block_guard_switches_cr_breaks_on_for_its_scope) {
  Reader r("A: 1\r\nB: 2\r\n\r\nbody\rmore\r\nend\n");
  std::array<char, 64> buf{};
  std::vector<std::string> header;
  {
    const mime::LineEnds::HeaderBlock guard(r.ends());
    EXPECT_TRUE(r.ends().cr_breaks());
    for (int i = 0; i < 3 && r->read_line(buf.data(), 64) != nullptr; ++i)
      header.push_back(buf.data());
  }
  EXPECT_EQ(header, (std::vector<std::string>{"A: 1\r\n", "B: 2\r\n", "\r\n"}));
  EXPECT_FALSE(r.ends().cr_breaks());
  EXPECT_EQ(r.ends().lone_cr(), 0);
  ASSERT_NE(r->read_line(buf.data(), 64), nullptr);
  EXPECT_STREQ(buf.data(), "body\rmore\r\n");  // LF breaks only again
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
