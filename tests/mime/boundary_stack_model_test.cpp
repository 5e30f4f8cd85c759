// The boundary stack against a plain model of its rule: from the top entry down, the first entry
// with the line's letter-and-digit count that starts at offset 0-3 of the line's first 1022
// characters is the match, and the entries above it leave. Random pushes and lines over a small
// alphabet make boundaries that share stems, differ only in hyphens, repeat, or end inside one
// another, which is where an index over the entries could go wrong.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mime/boundary_stack.h"

using namespace mailvex;

namespace {

int alnum_count(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) {
    n += ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ? 1 : 0;
  }
  return n;
}

class Model {
 public:
  void push(const std::string& b) { stack_.push_back(b); }
  int test(const std::string& line) {
    const int count = alnum_count(line);
    const std::string cut = line.substr(0, 1022);
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const std::string& b = stack_[i];
      if (alnum_count(b) != count) continue;
      for (std::size_t off = 0; off < 4 && off + b.size() <= cut.size(); ++off) {
        if (cut.compare(off, b.size(), b) == 0) {
          stack_.resize(i + 1);
          return 1;
        }
      }
    }
    return 0;
  }
  std::size_t count() const { return stack_.size(); }
  const std::string* top() const { return stack_.empty() ? nullptr : &stack_.back(); }

 private:
  std::vector<std::string> stack_;
};

std::string random_text(std::mt19937& rng, const std::string& alphabet, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s.push_back(alphabet[pick(rng)]);
  return s;
}

struct Shape {
  const char* what;
  std::string alphabet;  // of boundaries and of the noise around them in lines
  std::size_t stem;      // characters shared by every boundary ("" when 0)
  std::size_t max_len;   // of the varying part of a boundary
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.what; }

class BoundaryStackModel : public ::testing::TestWithParam<Shape> {};

TEST_P(BoundaryStackModel, agrees_with_the_plain_rule) {
  const Shape& shape = GetParam();
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::string stem(shape.stem, 'Q');
    Model model;
    std::vector<std::string> pushed;
    auto bounds = std::make_unique<mime::BoundaryStack>();
    for (int step = 0; step < 400; ++step) {
      const unsigned op = rng() % 8;
      if (op < 3 || pushed.empty()) {
        const std::string b = stem + random_text(rng, shape.alphabet, shape.max_len);
        pushed.push_back(b);
        model.push(b);
        bounds->push(b.c_str());
      } else {
        // A line around an earlier boundary, or noise.
        std::string line;
        if (op < 7) {
          line = random_text(rng, "-=", 4) + pushed[rng() % pushed.size()] +
                 random_text(rng, shape.alphabet, 3);
        } else {
          line = random_text(rng, shape.alphabet, shape.stem + shape.max_len + 4);
        }
        if (rng() % 2 == 0) line += "\n";
        const int expected = model.test(line);
        // the test of a terminated line and the test of a line by its length, in turn
        const int got = step % 2 == 0 ? bounds->is_boundary_line(line.c_str())
                                      : bounds->is_boundary_text(line.data(), line.size());
        ASSERT_EQ(got, expected) << shape.what << " seed " << seed << " step " << step << " line '"
                                 << line << "'";
      }
      ASSERT_EQ(static_cast<std::size_t>(bounds->count()), model.count()) << seed << ":" << step;
      if (model.top() == nullptr) {
        ASSERT_EQ(bounds->top(), nullptr);
      } else {
        ASSERT_STREQ(bounds->top(), model.top()->c_str()) << seed << ":" << step;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BoundaryStackModel,
    ::testing::Values(Shape{"short, few letters", "ab1-", 0, 4},
                      Shape{"hyphen decorations", "a--=", 0, 6},
                      Shape{"empty and tiny", "a-", 0, 2}, Shape{"long shared stem", "Q1-", 60, 5},
                      // boundaries near the compared length: a match may need the cut front
                      Shape{"across the compared front", "Q-", 1016, 6}));

}  // namespace
