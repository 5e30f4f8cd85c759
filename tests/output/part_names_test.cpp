// The names of the parts a run writes: a message's name made safe, generated names and their
// counter, and the fit of "dir/name" into the decoders' paths.
#include "output/part_names.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace mailvex;

namespace {

// The name is cleaned in place, and an empty result means nothing usable was left: "dir/" has
// nothing after its last separator, and "x/.." leaves only "..", which is refused like a plain
// "..". Both "/" and "\" count as separators.
TEST(CleanPartName, leaves_a_usable_name_or_nothing) {
  struct Case {
    int paranoid;
    std::string in;
    std::string want;
  };
  // Order matters in the last case: the directory part goes before the length limit applies.
  // Cutting to 127 first would leave only 123 characters after "dir/", not the 124 expected.
  const Case cases[] = {
      {0, "report.pdf", "report.pdf"},
      {0, "\"report.pdf\"", "report.pdf"},
      {0, "../../etc/passwd", "passwd"},
      {0, "C:\\dir\\file.txt", "file.txt"},
      {0, "dir/", ""},
      {0, "..", ""},
      {0, "x/..", ""},
      {0, ".", ""},
      {0, "?x", ""},
      {0, ".hidden", ".hidden"},
      {0, "my file.txt", "my file.txt"},
      {1, "my file.txt", "my_file.txt"},
      {1, "..", ""},
      {0, std::string(200, 'n'), std::string(127, 'n')},  // the filter keeps 127 characters
      {0, "dir/" + std::string(130, 'n'), std::string(124, 'n')},  // cut only past 127
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40) + (c.paranoid ? " (paranoid)" : ""));
    output::NameFilterOptions options;
    options.paranoid = c.paranoid;
    std::array<char, 129> name{};  // the size of a part's name field
    // One place is kept for the terminator, so an input reaches the filter with at most 128
    // characters: the 200 become 128, and "dir/" with 130 becomes "dir/" with 124.
    std::string in = c.in.substr(0, name.size() - 1);
    std::memcpy(name.data(), in.c_str(), in.size() + 1);
    output::clean_part_name(options, name.data());
    EXPECT_EQ(std::string(name.data()), c.want);
  }
}

// When prefix and counter do not both fit, the prefix gives way, since the digits are what keep
// generated names apart.
TEST(BuildGeneratedName, the_counter_always_stays) {
  struct Case {
    // Counts the terminator: 129 leaves 128 characters, so a two-digit counter allows 126 of
    // prefix and the ten digits of INT_MAX allow 118. With size 4, "123" takes all three places
    // and the prefix vanishes.
    std::size_t size;
    std::string first;
    int counter;
    std::string want;
  };
  const Case cases[] = {
      {129, "textfile", 0, "textfile0"},
      {129, "", 7, "7"},
      {129, "textfile", 12345, "textfile12345"},
      {129, std::string(200, 'p'), 12, std::string(126, 'p') + "12"},
      {129, std::string(126, 'p'), 12, std::string(126, 'p') + "12"},
      {129, std::string(127, 'p'), 12, std::string(126, 'p') + "12"},
      {129, std::string(200, 'p'), INT_MAX, std::string(118, 'p') + "2147483647"},
      {4, "textfile", 5, "te5"},
      {4, "textfile", 123, "123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.substr(0, 20) + " " + std::to_string(c.counter) + " in " +
                 std::to_string(c.size));
    // Filled with X rather than zeros, so a short name left without its terminator would show
    // trailing X's.
    std::vector<char> out(c.size, 'X');
    output::build_generated_name(out.data(), out.size(), c.first, c.counter);
    EXPECT_EQ(std::string(out.data()), c.want);
  }
}

TEST(FitName, dir_and_name_fit_the_decoders_paths) {
  struct Case {
    std::size_t dir_chars;
    std::string name;
    int want_result;
    std::string want;
  };
  // The cases written as limit - n follow this constant; those with 1018 or 1014 characters are
  // worked out for a limit of 1022 and must be redone if it changes.
  const std::size_t limit = output::part_path_chars;
  // Room for the name is the limit less the directory and one "/". With limit - 6 that is five:
  // "a" plus ".txt" fits exactly, while ".txt1" alone would fill it, so that name is simply cut at
  // five characters. The last case has a directory already past the limit, where an unsigned
  // subtraction would wrap to a huge room.
  const Case cases[] = {
      {3, "a.txt", 0, "a.txt"},
      {3, std::string(1018, 'n'), 0, std::string(1018, 'n')},  // "dir/" and the name: 1022
      {3, std::string(1019, 'n'), 0, std::string(1018, 'n')},
      {3, std::string(1100, 'n') + ".pdf", 0, std::string(1014, 'n') + ".pdf"},
      {3, "a" + std::string(1100, 'n') + ".pdf", 0, "a" + std::string(1013, 'n') + ".pdf"},
      {limit - 6, "abcdef.txt", 0, "a.txt"},  // room for five: the extension stays
      // an extension that would take all the room is cut like the rest
      {limit - 6, "ab.txt1", 0, "ab.tx"},
      {limit - 2, "abc", 0, "a"},     // room for one character
      {limit - 1, "abc", -1, "abc"},  // none: refused, left as it was
      {limit + 5, "abc", -1, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dir_chars) + " " + c.name.substr(0, 20));
    const std::string dir(c.dir_chars, 'd');
    // A writable copy, because the name is shortened in place; it never needs to grow.
    std::vector<char> name(c.name.begin(), c.name.end());
    name.push_back('\0');
    EXPECT_EQ(output::fit_name(dir.c_str(), name.data()), c.want_result);
    EXPECT_EQ(std::string(name.data()), c.want);
    // A refused name is left whole, so its path is still too long and the bound holds only on
    // success.
    if (c.want_result == 0) {
      EXPECT_LE(dir.size() + 1 + std::strlen(name.data()), limit);
    }
  }
}

TEST(PartNames, one_counter_numbers_every_form) {
  struct Step {
    output::GeneratedNameForm form;
    const char* content_type;
    const char* want;
  };
  // The steps share one counter, so their order fixes the digit ending each name. With the last
  // flag set the content type joins the name, "/" and "\" turning into "-"; the middle flag keeps
  // the prefix in front of it. With both texts empty, the number alone is the name.
  const Step steps[] = {
      {{"textfile", false, false}, "text/plain", "textfile0"},
      {{"textfile", false, true}, "text/plain", "text-plain1"},  // a default prefix is not used
      {{"pfx", true, true}, "application/x\\y", "pfxapplication-x-y2"},
      {{"pfx", true, false}, "image/gif", "pfx3"},
      {{"", true, true}, "", "4"},
  };
  output::PartNames names;
  EXPECT_EQ(names.count(), 0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.want);
    std::array<char, 129> out{};
    names.generate(out.data(), out.size(), s.form, s.content_type);
    EXPECT_STREQ(out.data(), s.want);
  }
  EXPECT_EQ(names.count(), 5);
}

TEST(PartNames, by_type_names_keep_their_counter_and_each_run_counts_alone) {
  output::PartNames first;
  output::PartNames second;
  const std::string type(300, 't');
  const output::GeneratedNameForm form{"textfile", false, true};
  std::array<char, 129> out{};
  // Eleven calls use the numbers 0 to 10, so the last is the first to need two digits and the type
  // is cut to 126 characters instead of 127.
  for (int i = 0; i < 11; ++i) first.generate(out.data(), out.size(), form, type.c_str());
  EXPECT_EQ(std::string(out.data()), std::string(126, 't') + "10");
  second.generate(out.data(), out.size(), form, "text/html");
  EXPECT_STREQ(out.data(), "text-html0");
  EXPECT_EQ(first.count(), 11);
  EXPECT_EQ(second.count(), 1);
}

// The content type in a by-type name is the message's text: its control characters become "_".
TEST(PartNames, by_type_names_hold_no_control_character) {
  struct Case {
    const char* type;
    const char* want;
  };
  // Only the escape byte itself is replaced; the printable "[31m" after it stays. 0x7f counts as a
  // control character too, and each one gets its own "_".
  const Case cases[] = {
      {"text/\x1b[31mplain", "text-_[31mplain0"},
      {"a\x7f\x01\x1f/b", "a___-b0"},
      {"image/png", "image-png0"},
  };
  const output::GeneratedNameForm form{"textfile", false, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new object for each case, so every expected name ends in 0.
    output::PartNames names;
    std::array<char, 129> out{};
    names.generate(out.data(), out.size(), form, c.type);
    EXPECT_STREQ(out.data(), c.want);
  }
}

}  // namespace
