#include "mime/boundary_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace mailvex;

namespace {

int is_boundary(const std::string& line) {
  return mime::is_boundary_line(line.c_str(), static_cast<int>(line.size()));
}

void reset_with(const std::vector<std::string>& boundaries) {
  mime::boundary_init();
  for (const auto& b : boundaries) mime::boundary_push(b.c_str());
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
  reset_with({"abc"});
  for (const char* end : {"", "\n", "\r\n", "\r"}) {
    for (const auto& c : cases) {
      const std::string line = std::string(c.line) + end;
      SCOPED_TRACE(testing::Message() << '"' << line << '"');
      EXPECT_EQ(is_boundary(line), c.want);
      EXPECT_EQ(mime::boundary_count(), 1);
    }
  }
}

TEST(IsBoundaryLine, boundary_with_leading_hyphens) {
  reset_with({"----=_Part_1"});
  EXPECT_EQ(is_boundary("------=_Part_1--\r\n"), 1);  // found at offset 2
  EXPECT_EQ(is_boundary("------=_Part_1\n"), 1);
  EXPECT_EQ(is_boundary("----=_Part_1\n"), 1);
  EXPECT_EQ(is_boundary("---=_Part_1\n"), 0);  // one hyphen short
  EXPECT_EQ(is_boundary("------=_Part_12\n"), 0);
}

TEST(IsBoundaryLine, the_whole_line_counts_but_only_its_front_is_compared) {
  reset_with({"abc"});
  // Letters and digits anywhere in the line count, however long it is.
  EXPECT_EQ(is_boundary("--abc" + std::string(3000, '-') + "\n"), 1);
  EXPECT_EQ(is_boundary("--abc" + std::string(3000, '-') + "x\n"), 0);

  // A boundary is compared within the first 1022 characters of the line.
  const std::string long_boundary(1020, 'q');
  reset_with({long_boundary});
  EXPECT_EQ(is_boundary("--" + long_boundary + "--\r\n"), 1);  // ends at character 1022
  EXPECT_EQ(is_boundary("---" + long_boundary + "\n"), 0);     // would end at 1023
  const std::string too_long(1023, 'q');
  reset_with({too_long});
  EXPECT_EQ(is_boundary(too_long + "\n"), 0);
}

TEST(IsBoundaryLine, empty_stack_and_null_line) {
  mime::boundary_init();
  for (const char* line : {"--abc\n", "", "\n", "--\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(mime::is_boundary_line(line, static_cast<int>(std::strlen(line))), 0);
  }
  mime::boundary_push("abc");
  EXPECT_EQ(mime::is_boundary_line(nullptr, 0), 0);
  EXPECT_EQ(mime::boundary_count(), 1);
}

TEST(IsBoundaryLine, outer_boundary_closes_inner_containers) {
  reset_with({"outer", "inner"});
  EXPECT_EQ(is_boundary("--inner\n"), 1);  // the innermost one: nothing leaves
  EXPECT_EQ(mime::boundary_count(), 2);
  ASSERT_NE(mime::boundary_top(), nullptr);
  EXPECT_STREQ(mime::boundary_top(), "inner");

  EXPECT_EQ(is_boundary("--outer\r\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 1);
  ASSERT_NE(mime::boundary_top(), nullptr);
  EXPECT_STREQ(mime::boundary_top(), "outer");
  EXPECT_EQ(is_boundary("--inner\n"), 0);  // gone with its container
}

TEST(IsBoundaryLine, entries_above_the_match_leave_by_every_count) {
  // Boundaries with equal and with different letter-and-digit counts, one pushed twice.
  reset_with({"abc", "xyz", "pq12", "abc", "zz99zz"});
  EXPECT_EQ(mime::boundary_count(), 5);

  EXPECT_EQ(is_boundary("--abc\n"), 1);  // the upper "abc": only "zz99zz" leaves
  EXPECT_EQ(mime::boundary_count(), 4);
  EXPECT_STREQ(mime::boundary_top(), "abc");
  EXPECT_EQ(is_boundary("--zz99zz\n"), 0);

  EXPECT_EQ(is_boundary("--xyz--\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 2);
  EXPECT_STREQ(mime::boundary_top(), "xyz");
  EXPECT_EQ(is_boundary("--pq12\n"), 0);

  EXPECT_EQ(is_boundary("--abc\n"), 1);  // now the lower "abc"
  EXPECT_EQ(mime::boundary_count(), 1);
  EXPECT_STREQ(mime::boundary_top(), "abc");
  EXPECT_EQ(is_boundary("--xyz\n"), 0);

  // Pushes after pops are found again.
  mime::boundary_push("pq12");
  mime::boundary_push("xyz");
  EXPECT_EQ(is_boundary("--pq12\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 2);
  EXPECT_STREQ(mime::boundary_top(), "pq12");
}

TEST(IsBoundaryLine, deep_stack_is_cut_back_to_the_match) {
  mime::boundary_init();
  mime::boundary_push("bottom");
  for (int i = 0; i < 5000; ++i) {
    std::string b = "b";
    b += std::to_string(i);
    mime::boundary_push(b.c_str());
  }
  EXPECT_EQ(mime::boundary_count(), 5001);
  EXPECT_EQ(is_boundary("--b2500\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 2502);
  EXPECT_STREQ(mime::boundary_top(), "b2500");
  EXPECT_EQ(is_boundary("--b2501\n"), 0);
  EXPECT_EQ(is_boundary("--bottom--\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 1);
  EXPECT_STREQ(mime::boundary_top(), "bottom");
}

TEST(BoundaryPush, copies_the_boundary) {
  mime::boundary_init();
  char text[] = "first";
  mime::boundary_push(text);
  std::strcpy(text, "other");
  EXPECT_STREQ(mime::boundary_top(), "first");
  EXPECT_EQ(is_boundary("--first\n"), 1);
  EXPECT_EQ(is_boundary("--other\n"), 0);
  mime::boundary_push(nullptr);  // nothing to push
  EXPECT_EQ(mime::boundary_count(), 1);
}

TEST(BoundaryClear, empties_the_stack) {
  reset_with({"a1", "b2", "c3"});
  EXPECT_EQ(mime::boundary_count(), 3);
  EXPECT_EQ(mime::boundary_clear(), 0);
  EXPECT_EQ(mime::boundary_count(), 0);
  EXPECT_EQ(mime::boundary_top(), nullptr);
  EXPECT_EQ(is_boundary("--a1\n"), 0);
  mime::boundary_push("d4");
  EXPECT_EQ(is_boundary("--d4\n"), 1);
  EXPECT_EQ(mime::boundary_count(), 1);
  mime::boundary_init();
  EXPECT_EQ(mime::boundary_count(), 0);
  EXPECT_EQ(mime::boundary_top(), nullptr);
}
