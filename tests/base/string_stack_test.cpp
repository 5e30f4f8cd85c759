#include "base/string_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

std::vector<std::string> pop_all(base::StringStack* s) {
  std::vector<std::string> got;
  for (const char* t = base::stack_pop(s); t != nullptr && got.size() < 100; t = base::stack_pop(s))
    got.push_back(t);
  return got;
}

TEST(Stringstack, pops_newest_first_and_cuts_at_1023) {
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
    base::StringStack s;
    base::stack_init(&s);
    for (const auto& t : c.pushed)
      EXPECT_EQ(base::stack_push(&s, t.c_str(), static_cast<int>(t.size())), 0);
    EXPECT_EQ(s.count, static_cast<int>(c.pushed.size()));
    EXPECT_EQ(pop_all(&s), c.popped);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(base::stack_pop(&s), nullptr);
    base::stack_done(&s);
  }
}

TEST(Stringstack, popped_text_is_a_copy) {
  base::StringStack s;
  base::stack_init(&s);
  std::string name = "file.txt";
  base::stack_push(&s, name.c_str(), static_cast<int>(name.size()));
  name[0] = 'X';  // the stack keeps its own copy
  base::stack_push(&s, "other", 5);
  const char* first = base::stack_pop(&s);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "other");
  EXPECT_STREQ(base::stack_pop(&s), "file.txt");
  base::stack_done(&s);
}

TEST(Stringstack, dump_logs_each_text_newest_first) {
  base::set_log_output(base::log_stderr);
  base::StringStack s;
  base::stack_init(&s);
  EXPECT_EQ(testing_support::capture_stderr([&] { base::stack_dump(&s); }), "");
  base::stack_push(&s, "first", 5);
  base::stack_push(&s, "50%.doc", 7);
  base::stack_push(&s, "line\n", 5);
  EXPECT_EQ(testing_support::capture_stderr([&] { base::stack_dump(&s); }),
            "line\n50%.doc\nfirst\n");
  EXPECT_EQ(s.count, 3);  // dumping takes nothing off
  base::stack_done(&s);
}

TEST(Stringstack, done_empties_the_stack) {
  base::StringStack s;
  base::stack_init(&s);
  EXPECT_EQ(base::stack_done(&s), 0);  // empty: nothing to do
  for (const char* t : {"a", "b", "c"}) base::stack_push(&s, t, 1);
  EXPECT_EQ(base::stack_done(&s), 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.top, nullptr);
  EXPECT_EQ(base::stack_pop(&s), nullptr);
  base::stack_push(&s, "again", 5);  // usable after done
  EXPECT_STREQ(base::stack_pop(&s), "again");
  base::stack_done(&s);
}

}  // namespace
