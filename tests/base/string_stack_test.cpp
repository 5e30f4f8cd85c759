#include "base/string_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

namespace {

std::vector<std::string> pop_all(SS_stack* s) {
  std::vector<std::string> got;
  for (const char* t = SS_pop(s); t != nullptr && got.size() < 100; t = SS_pop(s)) got.push_back(t);
  return got;
}

TEST(SS_stack, pops_newest_first_and_cuts_at_1023) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;
    std::vector<std::string> popped;
  };
  const std::string long_text(2000, 'n');
  const Case cases[] = {
      {"three", {"a", "b", "c"}, {"c", "b", "a"}},
      {"empty", {}, {}},
      {"empty text and duplicates", {"x", "", "x"}, {"x", "", "x"}},
      {"long text", {"short", long_text}, {std::string(1023, 'n'), "short"}},
      {"exactly 1023", {std::string(1023, 'e')}, {std::string(1023, 'e')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SS_stack s;
    SS_init(&s);
    for (const auto& t : c.pushed) EXPECT_EQ(SS_push(&s, t.c_str(), static_cast<int>(t.size())), 0);
    EXPECT_EQ(s.count, static_cast<int>(c.pushed.size()));
    EXPECT_EQ(pop_all(&s), c.popped);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(SS_pop(&s), nullptr);
    SS_done(&s);
  }
}

TEST(SS_stack, popped_text_is_a_copy) {
  SS_stack s;
  SS_init(&s);
  std::string name = "file.txt";
  SS_push(&s, name.c_str(), static_cast<int>(name.size()));
  name[0] = 'X';  // the stack keeps its own copy
  SS_push(&s, "other", 5);
  const char* first = SS_pop(&s);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "other");
  EXPECT_STREQ(SS_pop(&s), "file.txt");
  SS_done(&s);
}

TEST(SS_stack, dump_logs_each_text_newest_first) {
  LOGGER_set_output_mode(LOGGER_STDERR);
  SS_stack s;
  SS_init(&s);
  EXPECT_EQ(testing_support::capture_stderr([&] { SS_dump(&s); }), "");
  SS_push(&s, "first", 5);
  SS_push(&s, "50%.doc", 7);
  SS_push(&s, "line\n", 5);
  EXPECT_EQ(testing_support::capture_stderr([&] { SS_dump(&s); }), "line\n50%.doc\nfirst\n");
  EXPECT_EQ(s.count, 3);  // dumping takes nothing off
  SS_done(&s);
}

TEST(SS_stack, done_empties_the_stack) {
  SS_stack s;
  SS_init(&s);
  EXPECT_EQ(SS_done(&s), 0);  // empty: nothing to do
  for (const char* t : {"a", "b", "c"}) SS_push(&s, t, 1);
  EXPECT_EQ(SS_done(&s), 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.top, nullptr);
  EXPECT_EQ(SS_pop(&s), nullptr);
  SS_push(&s, "again", 5);  // usable after done
  EXPECT_STREQ(SS_pop(&s), "again");
  SS_done(&s);
}

}  // namespace
