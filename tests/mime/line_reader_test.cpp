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

// A reader over a temporary file holding `data`.
class Reader {
 public:
  explicit Reader(const std::string& data) : file_(std::tmpfile()), f_(new mime::LineReader) {
    if (!file_) std::abort();
    std::fwrite(data.data(), 1, data.size(), file_.get());
    std::rewind(file_.get());
    mime::attach(f_.get(), file_.get());
  }
  explicit Reader(std::FILE* stream) : file_(stream), f_(new mime::LineReader) {
    mime::attach(f_.get(), file_.get());
  }
  mime::LineReader* operator->() const { return f_.get(); }
  mime::LineReader* get() const { return f_.get(); }

 private:
  File file_;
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
std::vector<Line> read_lines(mime::LineReader* f, int max_size = 1 << 17) {
  std::vector<char> buf(static_cast<std::size_t>(max_size));
  std::vector<Line> lines;
  while (mime::read_line(buf.data(), max_size, f) != nullptr) {
    lines.push_back({std::string(buf.data()), f->trueblank});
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
  void SetUp() override {
    mime::lone_cr = 0;
    mime::double_cr = 0;
    mime::set_cr_breaks(0);
    mime::set_reader_debug(0);
    base::set_log_output(base::log_stderr);
  }
  void TearDown() override {
    mime::lone_cr = 0;
    mime::double_cr = 0;
    mime::set_cr_breaks(0);
  }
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
    mime::lone_cr = c.lone_before;
    mime::double_cr = 0;
    mime::set_cr_breaks(c.cr_break);
    Reader r(c.input);
    EXPECT_EQ(read_lines(r.get()), c.want);
    EXPECT_EQ(mime::lone_cr, c.lone_after);
    EXPECT_EQ(mime::double_cr, c.double_after);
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
      mime::lone_cr = 0;
      mime::double_cr = 0;
      mime::set_cr_breaks(c.cr_break);
      const std::string letters(static_cast<std::size_t>(k), 'a');
      Reader r(letters + c.end);
      std::vector<std::string> want = c.pieces;
      want[0] = letters + want[0];
      std::vector<std::string> got;
      for (const auto& l : read_lines(r.get())) got.push_back(l.text);
      EXPECT_EQ(got, want);
      EXPECT_EQ(mime::lone_cr, c.lone_after);
      EXPECT_EQ(mime::double_cr, c.double_after);
      EXPECT_EQ(mime::at_end(r.get()), 1);
    }
  }
}

// Short lines over several blocks: nothing lost, nothing doubled, whatever the line length.
TEST_F(Ffget, many_lines_over_blocks_come_back_whole) {
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (const char* e : ends) {
    for (int len : {1, 7, 100, 4095}) {
      SCOPED_TRACE(testing::PrintToString(e) + " len=" + std::to_string(len));
      mime::lone_cr = 0;
      mime::set_cr_breaks(1);
      std::string data;
      while (data.size() < 3 * static_cast<std::size_t>(block)) {
        data += std::string(static_cast<std::size_t>(len), 'x') + e;
      }
      Reader r(data);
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
      EXPECT_EQ(mime::read_line(buf.data(), 16, r.get()), nullptr);
      EXPECT_EQ(mime::at_end(r.get()), 1);
    }
  }
}

TEST_F(Ffget, empty_stream_ends_on_second_read) {
  Reader r("");
  std::array<char, 8> buf{};
  std::strcpy(buf.data(), "junk");
  EXPECT_EQ(mime::read_line(buf.data(), 8, r.get()), nullptr);
  EXPECT_STREQ(buf.data(), "");
  EXPECT_EQ(mime::at_end(r.get()), 0);
  EXPECT_EQ(mime::read_line(buf.data(), 8, r.get()), nullptr);
  EXPECT_EQ(mime::at_end(r.get()), 1);
  std::strcpy(buf.data(), "junk");
  EXPECT_EQ(mime::read_line(buf.data(), 8, r.get()), nullptr);
  EXPECT_STREQ(buf.data(), "junk");  // an ended reader leaves the buffer alone
  EXPECT_EQ(mime::get_char(r.get()), -1);
  EXPECT_EQ(mime::get_byte(r.get()), -1);
  EXPECT_EQ(mime::read_raw(r.get(), buf.data(), 7), 0);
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
    ASSERT_NE(mime::read_line(buf.data(), 8, r.get()), nullptr);
    EXPECT_STREQ(buf.data(), c.line);
    EXPECT_EQ(mime::at_end(r.get()), c.eof_after_line);
    EXPECT_EQ(mime::read_line(buf.data(), 8, r.get()), nullptr);
    EXPECT_EQ(mime::at_end(r.get()), 1);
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
    mime::lone_cr = 0;
    mime::double_cr = 0;
    mime::set_cr_breaks(c.cr_break);
    Reader r(c.input);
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
    for (int c = mime::get_char(r.get()); c != -1; c = mime::get_char(r.get())) got += char(c);
    EXPECT_EQ(got, "a b\n ");
  }
  {
    Reader r(data);
    std::string got;
    for (int c = mime::get_byte(r.get()); c != -1; c = mime::get_byte(r.get())) got += char(c);
    EXPECT_EQ(got, data);
  }
  {
    Reader r(data);
    std::array<char, 16> buf{};
    ASSERT_EQ(mime::read_raw(r.get(), buf.data(), 15), 4);
    EXPECT_EQ(std::string(buf.data(), 4), data.substr(0, 4));
    ASSERT_EQ(mime::read_raw(r.get(), buf.data(), 15), 1);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST_F(Ffget, high_bytes_signed_for_getc_unsigned_for_getbyte) {
  const std::string data("\xff\x80z");
  {
    Reader r(data);
    EXPECT_EQ(mime::get_char(r.get()), -1);
    EXPECT_EQ(mime::get_char(r.get()), -128);
    EXPECT_EQ(mime::get_char(r.get()), 'z');
    EXPECT_EQ(mime::get_char(r.get()), -1);
  }
  {
    Reader r(data);
    EXPECT_EQ(mime::get_byte(r.get()), 255);
    EXPECT_EQ(mime::get_byte(r.get()), 128);
    EXPECT_EQ(mime::get_byte(r.get()), 'z');
    EXPECT_EQ(mime::get_byte(r.get()), -1);
  }
}

TEST_F(Ffget, pushback_for_character_reads_only) {
  Reader r("ab\ncd\n");
  EXPECT_EQ(mime::get_char(r.get()), 'a');
  mime::unget_char(r.get(), 'x');
  mime::unget_char(r.get(), 'y');  // overwrites the first
  std::array<char, 16> buf{};
  ASSERT_NE(mime::read_line(buf.data(), 16, r.get()), nullptr);
  EXPECT_STREQ(buf.data(), "b\n");  // the line read leaves the pushback pending
  EXPECT_EQ(mime::get_char(r.get()), 'y');
  EXPECT_EQ(mime::get_char(r.get()), 'c');
  mime::unget_char(r.get(), 0xff);
  EXPECT_EQ(mime::get_byte(r.get()), 255);
  mime::unget_char(r.get(), 0xff);
  EXPECT_EQ(mime::get_char(r.get()), -1);
  EXPECT_EQ(mime::get_char(r.get()), 'd');
  EXPECT_EQ(mime::get_char(r.get()), '\n');
  EXPECT_EQ(mime::get_char(r.get()), -1);
  mime::unget_char(r.get(), 'e');  // pushback survives the end of the data
  EXPECT_EQ(mime::get_char(r.get()), 'e');
  EXPECT_EQ(mime::get_char(r.get()), -1);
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
    for (int n; (n = mime::read_raw(r.get(), buf.data(), c.max)) > 0;) {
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
  for (int n; (n = mime::read_raw(r.get(), buf.data(), max)) > 0;) {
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
  EXPECT_EQ(mime::at_end(r.get()), 1);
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
      raw = mime::read_raw(r.get(), buf.data(), 63);
      ch = mime::get_char(r.get());
    });
    EXPECT_EQ(joined(lines), before);
    EXPECT_EQ(raw, 0);
    EXPECT_EQ(ch, -1);
    EXPECT_EQ(mime::at_end(r.get()), 1);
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
  mime::LineReader f;
  mime::attach(&f, out.get());
  std::array<char, 64> buf{};
  const std::string err = testing_support::capture_stderr([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mime::read_line(buf.data(), 64, &f), nullptr);
  });
  EXPECT_EQ(mime::at_end(&f), 1);
  const std::string needle = "FFGET_getnewblock:ERROR: File read failed with error:";
  const auto at = err.find(needle);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(needle, at + 1), std::string::npos) << "reported more than once: " << err;
}

TEST_F(Ffget, block_read_hands_out_raw_bytes_and_counts_them) {
  const std::string data("x\0\xffy", 4);
  Reader r(data);
  mime::set_reader_debug(10);
  int n = 0;
  const std::string err = testing_support::capture_stderr([&] { n = mime::read_block(r.get()); });
  mime::set_reader_debug(0);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(r->read_pos, static_cast<std::size_t>(r->block_end - r->read_pos + 1)),
            data);
  EXPECT_EQ(r->total_bytes, 4);
  EXPECT_NE(err.find(":FFGET_getnewblock:DEBUG-PEDANTIC: Size: 4 bytes\n"), std::string::npos)
      << err;
  EXPECT_EQ(mime::read_block(r.get()), 0);
  EXPECT_EQ(mime::at_end(r.get()), 1);
  EXPECT_GT(r->read_pos, r->block_end);
}

}  // namespace
