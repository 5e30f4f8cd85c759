#include "mime/boundary_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace mailvex;

namespace {

// A stack of its own for each case, on the heap: it holds some 257 KiB of line filters.
std::unique_ptr<mime::BoundaryStack> stack_with(const std::vector<std::string>& boundaries) {
  auto bounds = std::make_unique<mime::BoundaryStack>();
  for (const auto& b : boundaries) bounds->push(b.c_str());
  return bounds;
}

int is_boundary(mime::BoundaryStack& bounds, const std::string& line) {
  return bounds.is_boundary_line(line.c_str());
}

}  // namespace

TEST(IsBoundaryLine, search_depth_and_alnum_count) {
  struct Case {
    const char* line;
    int want;
  };
  const Case cases[] = {
      {"--abc", 1},   {"--abc--", 1},       {"abc", 1},    {"---abc", 1},
      {"-abc", 1},    {"----abc", 0},       {"--abcd", 0}, {"--abc2", 0},
      {"--ABC", 0},   {"--ab", 0},          {"  abc", 1},  {"x--abc", 0},
      {"--abc_", 1},  {"--abc\xE9\xFF", 1},  // bytes past ASCII are no letters
      {"--abc d", 0}, {"--a-bc", 0},        {"", 0},       {"--", 0},
  };
  auto bounds = stack_with({"abc"});
  for (const char* end : {"", "\n", "\r\n", "\r"}) {
    for (const auto& c : cases) {
      const std::string line = std::string(c.line) + end;
      SCOPED_TRACE(testing::Message() << '"' << line << '"');
      EXPECT_EQ(is_boundary(*bounds, line), c.want);
      EXPECT_EQ(bounds->is_boundary_text(line.data(), line.size()), c.want);
      EXPECT_EQ(bounds->count(), 1);
    }
  }
}

TEST(IsBoundaryLine, boundary_with_leading_hyphens) {
  auto bounds = stack_with({"----=_Part_1"});
  EXPECT_EQ(is_boundary(*bounds, "------=_Part_1--\r\n"), 1);  // found at offset 2
  EXPECT_EQ(is_boundary(*bounds, "------=_Part_1\n"), 1);
  EXPECT_EQ(is_boundary(*bounds, "----=_Part_1\n"), 1);
  EXPECT_EQ(is_boundary(*bounds, "---=_Part_1\n"), 0);  // one hyphen short
  EXPECT_EQ(is_boundary(*bounds, "------=_Part_12\n"), 0);
}

TEST(IsBoundaryLine, the_whole_line_counts_but_only_its_front_is_compared) {
  auto bounds = stack_with({"abc"});
  // Letters and digits anywhere in the line count, however long it is.
  EXPECT_EQ(is_boundary(*bounds, "--abc" + std::string(3000, '-') + "\n"), 1);
  EXPECT_EQ(is_boundary(*bounds, "--abc" + std::string(3000, '-') + "x\n"), 0);

  // A boundary is compared within the first 1022 characters of the line.
  const std::string long_boundary(1020, 'q');
  bounds = stack_with({long_boundary});
  EXPECT_EQ(is_boundary(*bounds, "--" + long_boundary + "--\r\n"), 1);  // ends at character 1022
  EXPECT_EQ(is_boundary(*bounds, "---" + long_boundary + "\n"), 0);     // would end at 1023
  const std::string too_long(1023, 'q');
  bounds = stack_with({too_long});
  EXPECT_EQ(is_boundary(*bounds, too_long + "\n"), 0);
}

// A terminated line ends at its first NUL, whatever follows it.
TEST(IsBoundaryLine, a_terminated_line_ends_at_its_nul) {
  auto bounds = stack_with({"abc"});
  const char line[] = "--abc\0def\n";
  EXPECT_EQ(bounds->is_boundary_line(line), 1);
  const char other[] = "--ab\0c\n";
  EXPECT_EQ(bounds->is_boundary_line(other), 0);
}

TEST(IsBoundaryLine, empty_stack_and_null_line) {
  auto bounds = stack_with({});
  for (const char* line : {"--abc\n", "", "\n", "--\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(bounds->is_boundary_line(line), 0);
    EXPECT_EQ(bounds->is_boundary_text(line, std::strlen(line)), 0);
  }
  bounds->push("abc");
  EXPECT_EQ(bounds->is_boundary_line(nullptr), 0);
  EXPECT_EQ(bounds->is_boundary_text(nullptr, 0), 0);
  EXPECT_EQ(bounds->count(), 1);
}

TEST(IsBoundaryLine, outer_boundary_closes_inner_containers) {
  auto bounds = stack_with({"outer", "inner"});
  EXPECT_EQ(is_boundary(*bounds, "--inner\n"), 1);  // the innermost one: nothing leaves
  EXPECT_EQ(bounds->count(), 2);
  ASSERT_NE(bounds->top(), nullptr);
  EXPECT_STREQ(bounds->top(), "inner");

  EXPECT_EQ(is_boundary(*bounds, "--outer\r\n"), 1);
  EXPECT_EQ(bounds->count(), 1);
  ASSERT_NE(bounds->top(), nullptr);
  EXPECT_STREQ(bounds->top(), "outer");
  EXPECT_EQ(is_boundary(*bounds, "--inner\n"), 0);  // gone with its container
}

TEST(IsBoundaryLine, entries_above_the_match_leave_by_every_count) {
  // Boundaries with equal and with different letter-and-digit counts, one pushed twice.
  auto bounds = stack_with({"abc", "xyz", "pq12", "abc", "zz99zz"});
  EXPECT_EQ(bounds->count(), 5);

  EXPECT_EQ(is_boundary(*bounds, "--abc\n"), 1);  // the upper "abc": only "zz99zz" leaves
  EXPECT_EQ(bounds->count(), 4);
  EXPECT_STREQ(bounds->top(), "abc");
  EXPECT_EQ(is_boundary(*bounds, "--zz99zz\n"), 0);

  EXPECT_EQ(is_boundary(*bounds, "--xyz--\n"), 1);
  EXPECT_EQ(bounds->count(), 2);
  EXPECT_STREQ(bounds->top(), "xyz");
  EXPECT_EQ(is_boundary(*bounds, "--pq12\n"), 0);

  EXPECT_EQ(is_boundary(*bounds, "--abc\n"), 1);  // now the lower "abc"
  EXPECT_EQ(bounds->count(), 1);
  EXPECT_STREQ(bounds->top(), "abc");
  EXPECT_EQ(is_boundary(*bounds, "--xyz\n"), 0);

  // Pushes after pops are found again.
  bounds->push("pq12");
  bounds->push("xyz");
  EXPECT_EQ(is_boundary(*bounds, "--pq12\n"), 1);
  EXPECT_EQ(bounds->count(), 2);
  EXPECT_STREQ(bounds->top(), "pq12");
}

TEST(IsBoundaryLine, deep_stack_is_cut_back_to_the_match) {
  auto bounds = stack_with({"bottom"});
  for (int i = 0; i < 5000; ++i) {
    std::string b = "b";
    b += std::to_string(i);
    bounds->push(b.c_str());
  }
  EXPECT_EQ(bounds->count(), 5001);
  EXPECT_EQ(is_boundary(*bounds, "--b2500\n"), 1);
  EXPECT_EQ(bounds->count(), 2502);
  EXPECT_STREQ(bounds->top(), "b2500");
  EXPECT_EQ(is_boundary(*bounds, "--b2501\n"), 0);
  EXPECT_EQ(is_boundary(*bounds, "--bottom--\n"), 1);
  EXPECT_EQ(bounds->count(), 1);
  EXPECT_STREQ(bounds->top(), "bottom");
}

// Two stacks are two runs: what one holds or drops never shows in the other.
TEST(IsBoundaryLine, stacks_are_apart) {
  auto first = stack_with({"abc", "inner"});
  auto second = stack_with({"xyz"});
  EXPECT_EQ(is_boundary(*second, "--abc\n"), 0);
  EXPECT_EQ(is_boundary(*first, "--abc\n"), 1);
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
  EXPECT_STREQ(second->top(), "xyz");
  first->clear();
  EXPECT_EQ(is_boundary(*second, "--xyz\n"), 1);
}

TEST(BoundaryPush, copies_the_boundary) {
  auto bounds = stack_with({});
  char text[] = "first";
  bounds->push(text);
  std::strcpy(text, "other");
  EXPECT_STREQ(bounds->top(), "first");
  EXPECT_EQ(is_boundary(*bounds, "--first\n"), 1);
  EXPECT_EQ(is_boundary(*bounds, "--other\n"), 0);
  bounds->push(nullptr);  // nothing to push
  EXPECT_EQ(bounds->count(), 1);
}

// The record of the last match belongs to the entry matched, not to the top of the stack: an
// entry pushed after the match does not change it, a line that is no boundary line keeps it, and
// a match scope gives it back as it was.
TEST(BoundaryMatch, tells_whether_the_matched_entry_holds_messages) {
  auto bounds = stack_with({"outer"});
  bounds->push("digest", true);
  bounds->push("inner");
  EXPECT_FALSE(bounds->matched_holds_messages());  // nothing matched yet

  EXPECT_EQ(is_boundary(*bounds, "--digest\n"), 1);  // "inner" leaves
  EXPECT_TRUE(bounds->matched_holds_messages());
  bounds->push("later");
  EXPECT_EQ(is_boundary(*bounds, "body line\n"), 0);
  EXPECT_TRUE(bounds->matched_holds_messages());
  {
    const mime::BoundaryStack::MatchScope scope(*bounds);
    EXPECT_EQ(bounds->is_boundary_text("--later\n", 8), 1);
    EXPECT_FALSE(bounds->matched_holds_messages());
  }
  EXPECT_TRUE(bounds->matched_holds_messages());

  EXPECT_EQ(is_boundary(*bounds, "--outer--\n"), 1);  // the digest has ended
  EXPECT_FALSE(bounds->matched_holds_messages());
  bounds->push("digest", true);
  EXPECT_EQ(is_boundary(*bounds, "--digest\n"), 1);
  bounds->clear();
  EXPECT_FALSE(bounds->matched_holds_messages());
}

TEST(BoundaryClear, empties_the_stack) {
  auto bounds = stack_with({"a1", "b2", "c3"});
  EXPECT_EQ(bounds->count(), 3);
  bounds->clear();
  EXPECT_EQ(bounds->count(), 0);
  EXPECT_EQ(bounds->top(), nullptr);
  EXPECT_EQ(is_boundary(*bounds, "--a1\n"), 0);
  bounds->push("d4");
  EXPECT_EQ(is_boundary(*bounds, "--d4\n"), 1);
  EXPECT_EQ(bounds->count(), 1);
  // A new stack starts empty.
  bounds = stack_with({});
  EXPECT_EQ(bounds->count(), 0);
  EXPECT_EQ(bounds->top(), nullptr);
}

namespace {

// The boundaries of unclosed(), and their levels, as "boundary@level" texts.
std::vector<std::string> unclosed_of(const mime::BoundaryStack& bounds) {
  std::vector<std::string> out;
  for (const auto& u : bounds.unclosed()) out.push_back(u.boundary + "@" + std::to_string(u.level));
  return out;
}

}  // namespace

// Which containers leave the stack without their closing line: the boundaries pushed (each at the
// level of its index), the lines tested in turn (a line starting with '!' is handed to
// note_closing_text instead), and what unclosed() holds after the lines and after a clear.
TEST(BoundaryUnclosed, containers_that_end_without_their_closing_line) {
  struct Case {
    const char* label;
    std::vector<std::string> pushed;
    std::vector<std::string> lines;
    std::vector<std::string> after_lines;
    std::vector<std::string> after_clear;
  };
  const Case cases[] = {
      {"closed", {"a"}, {"--a", "--a--"}, {}, {}},
      {"closed with CR LF and blanks after it", {"a"}, {"--a--\r\n", "x"}, {}, {}},
      {"closed in the tolerant form", {"a"}, {"a--\n"}, {}, {}},
      {"never closed: the input ends", {"a"}, {"--a", "--a"}, {}, {"a@0"}},
      {"dashes inside are no close", {"a"}, {"--a-- x"}, {}, {"a@0"}},
      {"the inner ended by an outer line",
       {"out", "in"},
       {"--in", "--out", "--out--"},
       {"in@1"},
       {}},
      {"both closed", {"out", "in"}, {"--in--", "--out", "--out--"}, {}, {}},
      {"every entry above the match", {"o", "m", "i"}, {"--o--"}, {"i@2", "m@1"}, {}},
      // a saved file pushed the same boundary again and closed its own copy: the next closing
      // line closes the outer one
      {"the same boundary twice", {"a", "x", "a"}, {"--a--", "--x--", "--a--"}, {}, {}},
      {"the same boundary twice, one close", {"a", "a"}, {"--a--"}, {}, {"a@0"}},
      {"a close noted without testing", {"a"}, {"!--a--"}, {}, {}},
      {"a note changes no stack", {"out", "in"}, {"!--out--"}, {}, {"in@1"}},
      {"a noted line that is no close", {"a"}, {"!--a"}, {}, {"a@0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bounds = std::make_unique<mime::BoundaryStack>();
    for (std::size_t i = 0; i < c.pushed.size(); ++i)
      bounds->push(c.pushed[i].c_str(), false, static_cast<int>(i));
    for (const std::string& line : c.lines) {
      if (line[0] == '!') {
        bounds->note_closing_text(line.data() + 1, line.size() - 1);
      } else {
        is_boundary(*bounds, line);
      }
    }
    EXPECT_EQ(unclosed_of(*bounds), c.after_lines);
    bounds->forget_unclosed();
    EXPECT_TRUE(bounds->unclosed().empty());
    bounds->clear();
    EXPECT_EQ(unclosed_of(*bounds), c.after_clear);
  }
}
