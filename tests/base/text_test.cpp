/*
 * Exercises the small C string helpers: bounded copy, lower-casing, tokenizing and formatted
 * allocation. The tokenizer tests share one pattern: the first call passes the text, later ones
 * pass null and continue from the `TokenState`, until null comes back. Tokens point into the text,
 * which is modified, so the tests hand over writable copies.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace mailvex;

TEST(CopyBounded, cuts_terminates_and_leaves_the_rest) {
  char dst[16];
  // The fill makes it visible which bytes the copy touched.
  std::memset(dst, 'X', sizeof dst);
  // A size of 8 keeps 7 characters and puts the terminator at index 7, so index 8 must still hold
  // the fill.
  EXPECT_EQ(base::copy_bounded(dst, "abcdefghij", 8), dst);
  EXPECT_STREQ(dst, "abcdefg");
  EXPECT_EQ(dst[8], 'X');  // the rest is not filled with NULs

  EXPECT_EQ(base::copy_bounded(dst, "abc", 1), dst);
  EXPECT_STREQ(dst, "");

  std::memcpy(dst, "keep", 5);
  EXPECT_EQ(base::copy_bounded(dst, "abc", 0), nullptr);
  EXPECT_STREQ(dst, "keep");

  EXPECT_EQ(base::copy_bounded(dst, nullptr, sizeof dst), dst);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(base::copy_bounded(nullptr, "abc", 4), nullptr);

  EXPECT_STREQ(base::copy_bounded(dst, "short", sizeof dst), "short");
}

TEST(ToLower, ascii_only) {
  std::string s = "Content-Type: TEXT/Plain \xC4\xE9";
  // The last two bytes would be letters in Latin-1; they have to come through unchanged whatever
  // the case of the ASCII part.
  base::to_lower(s.data());
  EXPECT_EQ(s, "content-type: text/plain \xC4\xE9");
}

// Cuts `text` up as it goes, so the caller passes a copy it no longer needs whole.
std::vector<std::string> tokens(std::string& text, const char* delimiters) {
  std::vector<std::string> out;
  base::TokenState st;
  for (char* t = base::next_token(&st, text.data(), delimiters); t != nullptr;
       t = base::next_token(&st, nullptr, delimiters)) {
    out.emplace_back(t);
  }
  return out;
}

TEST(NextToken, runs_of_delimiters_and_empty_rests) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> want;
  };
  // A run of delimiters counts as one, and those at the end add no empty token. A text with
  // nothing but delimiters, or with nothing at all, still yields one empty token before null.
  const Case cases[] = {
      {"a;;b", ";", {"a", "b"}},
      {";;abc;", ";", {"abc"}},
      {";;;", ";", {""}},
      {"", ";", {""}},
      {"=?iso-8859-1?Q?caf=E9?=", "?", {"=", "iso-8859-1", "Q", "caf=E9", "="}},
      {"=??Q?x?=", "?", {"=", "Q", "x", "="}},
      {"a b", "", {"a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(tokens(text, c.delimiters), c.want);
  }
}

TEST(NextToken, cuts_the_string_in_place) {
  char text[] = "a;;b";
  base::TokenState st;
  base::next_token(&st, text, ";");
  base::next_token(&st, nullptr, ";");
  // Only the delimiter that ends a token is overwritten: index 1 becomes NUL while the second
  // semicolon stays at index 2. The length of 5 takes in the array's own terminator.
  EXPECT_EQ(std::string(text, 5), std::string("a\0;b\0", 5));
}

TEST(NextToken, delimiter_set_may_change_between_calls) {
  char text[] = "begin 644 my file.txt\r\n";
  base::TokenState st;
  EXPECT_STREQ(base::next_token(&st, text, " \n\r\t"), "begin");
  EXPECT_STREQ(base::next_token(&st, nullptr, " \n\r\t"), "644");
  // Leaving the space out of the set from here on keeps a file name with spaces in one piece.
  EXPECT_STREQ(base::next_token(&st, nullptr, "\n\r"), "my file.txt");
  EXPECT_EQ(base::next_token(&st, nullptr, "\n\r"), nullptr);
}

TEST(FormatAlloc, grows_to_the_formatted_length) {
  const std::string name(3000, 'n');
  char* s = base::format_alloc("%s/%s", "out", name.c_str());
  ASSERT_NE(s, nullptr);
  // "out", the slash and 3000 characters make 3004. The result is heap memory that the caller
  // releases with `free`.
  EXPECT_EQ(std::strlen(s), 3004u);
  EXPECT_EQ(std::string(s), "out/" + name);
  std::free(s);
}
