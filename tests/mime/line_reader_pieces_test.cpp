// Lines longer than the caller's buffer come out of read_line in pieces. Each piece must carry
// on exactly where the one before stopped, also when other reads of the same stream, or reads of
// a second stream, come between the pieces, and when a line crosses a block boundary; and every
// line that ends in CR CR reports the double CR once, with its last piece.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mime/line_reader.h"

using namespace mailvex;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A reader over a temporary file holding `data`, on the line ends it is given.
struct Stream {
  Stream(const std::string& data, mime::LineEnds& ends) : file(std::tmpfile()) {
    std::fwrite(data.data(), 1, data.size(), file.get());
    std::rewind(file.get());
    f = std::make_unique<mime::LineReader>(file.get(), ends);
  }
  File file;
  std::unique_ptr<mime::LineReader> f;
};

std::string long_line(std::size_t n, const std::string& end) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s + end;
}

struct Case {
  const char* what;
  std::string data;
  int max_size;
  int between;  // after each piece: 0 nothing, 1 a byte read, 2 a line read of another stream
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Pieces : public ::testing::TestWithParam<Case> {};

TEST_P(Pieces, come_back_whole_and_in_order) {
  const Case& c = GetParam();
  mime::LineEnds ends;  // both streams of one run
  Stream s(c.data, ends);
  Stream other(long_line(300000, "\n") + "tail\n", ends);
  std::vector<char> buf(static_cast<std::size_t>(c.max_size));
  std::vector<char> other_buf(100);
  std::string got;
  for (int round = 0; round < 1000000; ++round) {
    if (s.f->read_line(buf.data(), c.max_size) == nullptr) break;
    const std::string piece = buf.data();
    // a piece ends at its line end, or is as long as the buffer allows (or ends the data)
    const auto lf = piece.find('\n');
    if (lf == std::string::npos) {
      ASSERT_TRUE(piece.size() + 1 == buf.size() || got.size() + piece.size() == c.data.size())
          << "round " << round << ": " << piece.substr(0, 40);
    } else {
      ASSERT_EQ(lf + 1, piece.size()) << "round " << round;
    }
    got += piece;
    if (c.between == 1) {
      const int ch = s.f->get_byte();
      if (ch >= 0) got.push_back(static_cast<char>(ch));
    } else if (c.between == 2) {
      other.f->read_line(other_buf.data(), static_cast<int>(other_buf.size()));
    }
  }
  ASSERT_EQ(got.size(), c.data.size());
  EXPECT_EQ(got, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Pieces,
    ::testing::Values(
        Case{"long line, tiny pieces", long_line(5000, "\n") + "next\n", 3, 0},
        Case{"long line, header-sized pieces", long_line(200000, "\n") + "next\n", 1023, 0},
        Case{"crossing blocks", long_line(mime::block_size + 10, "\n") + "x\n", 1000, 0},
        Case{"break at a block's last byte", long_line(mime::block_size - 1, "\n") + "y\n", 700, 0},
        Case{"byte reads between pieces", long_line(20000, "\n") + long_line(300, "\n"), 10, 1},
        Case{"byte read eats the break", "abcdefgh\nij\n" + long_line(999, "\n"), 9, 1},
        Case{"another stream between pieces", long_line(150000, "\n") + "z\n", 64, 2},
        Case{"no line end at all", long_line(140000, ""), 5, 0}));

// Only the piece that ends a header line in CR CR reports the pair: what follows the pair is the
// double-CR data, not what follows an earlier piece. A cut that would fall between the two CRs
// stops before them, so the pair comes whole.
TEST(Pieces, double_cr_is_reported_by_the_piece_that_ends_its_line) {
  for (const std::size_t length : {40u, 41u, 42u, 43u, 44u, 45u}) {
    SCOPED_TRACE(length);
    mime::LineEnds ends;
    ends.decide(false);
    const mime::LineEnds::HeaderBlock header(ends);
    Stream s(long_line(length, "\r\r") + "data\n", ends);
    char buf[16];
    std::string line;
    std::vector<std::string> flagged;
    for (;;) {
      if (s.f->read_line(buf, sizeof buf) == nullptr) break;
      if (std::string(buf) == "data\n") break;
      line += buf;
      if (s.f->last_line_double_cr()) flagged.push_back(buf);
    }
    EXPECT_EQ(line, long_line(length, "\r\r"));
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].substr(flagged[0].size() - 2), "\r\r");
  }
}

}  // namespace
