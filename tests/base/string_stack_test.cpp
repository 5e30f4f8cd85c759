/*
 * Checks a last-in, first-out stack of texts: what is pushed comes back newest first, and an empty
 * stack answers `pop` with null. Each test builds its own stack, so order and count depend only on
 * the pushes made there. The dump test reads the texts back through the logger on standard error
 * and then confirms that they are still on the stack.
 */
#include "base/string_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

// Stops after 100 texts, so a stack that never reports itself empty fails the comparison instead
// of looping forever.
std::vector<std::string> pop_all(base::StringStack& s) {
  std::vector<std::string> got;
  for (const char* t = s.pop(); t != nullptr && got.size() < 100; t = s.pop()) got.push_back(t);
  return got;
}

TEST(Stringstack, pops_newest_first_and_cuts_at_1023) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;
    std::vector<std::string> popped;
  };
  const std::string long_text(2000, 'n');
  // An empty text is an entry of its own and must not be taken for the end, which only a null
  // pointer marks. A text of 2000 characters is cut to 1023, while one of exactly 1023 comes back
  // whole.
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
    for (const auto& t : c.pushed) s.push(t.c_str());
    EXPECT_EQ(s.count(), static_cast<int>(c.pushed.size()));
    EXPECT_EQ(pop_all(s), c.popped);
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.pop(), nullptr);
  }
}

TEST(Stringstack, popped_text_is_a_copy) {
  base::StringStack s;
  std::string name = "file.txt";
  s.push(name.c_str());
  name[0] = 'X';  // the stack keeps its own copy
  s.push("other");
  const char* first = s.pop();
  ASSERT_NE(first, nullptr);
  // Compared before the next `pop`, so the test does not rely on the returned pointer staying
  // valid after it.
  EXPECT_STREQ(first, "other");
  EXPECT_STREQ(s.pop(), "file.txt");
}

TEST(Stringstack, a_null_text_is_pushed_as_empty) {
  base::StringStack s;
  s.push(nullptr);
  EXPECT_EQ(s.count(), 1);
  EXPECT_STREQ(s.pop(), "");
  EXPECT_EQ(s.pop(), nullptr);
}

TEST(Stringstack, dump_logs_each_text_newest_first) {
  base::set_log_output(base::log_stderr);
  base::StringStack s;
  EXPECT_EQ(testing_support::capture_stderr([&] { s.dump(); }), "");
  s.push("first");
  s.push("50%.doc");
  s.push("line\n");
  // Each text ends in exactly one line end: "line\n" does not get a second one, and the percent
  // sign in "50%.doc" is not read as a format.
  EXPECT_EQ(testing_support::capture_stderr([&] { s.dump(); }), "line\n50%.doc\nfirst\n");
  EXPECT_EQ(s.count(), 3);  // dumping takes nothing off
  EXPECT_STREQ(s.pop(), "line\n");
}

TEST(Stringstack, clear_empties_the_stack) {
  base::StringStack s;
  s.clear();  // empty: nothing to do
  EXPECT_EQ(s.count(), 0);
  for (const char* t : {"a", "b", "c"}) s.push(t);
  s.clear();
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.pop(), nullptr);
  s.push("again");  // usable after clear
  EXPECT_STREQ(s.pop(), "again");
}

}  // namespace
