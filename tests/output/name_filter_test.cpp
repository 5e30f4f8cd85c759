#include "output/name_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::capture_stderr;

// Filters `name` in a heap buffer of exactly `size` bytes, so that a write past it shows up
// (a longer name gets a buffer that just holds it, and the filter is told `size`).
std::string filter(const output::NameFilterOptions& options, const std::string& name,
                   int size = 128) {
  const std::size_t bytes = std::max(name.size() + 1, static_cast<std::size_t>(size));
  auto buffer = std::make_unique<char[]>(bytes);
  std::memset(buffer.get(), 'X', bytes);
  std::memcpy(buffer.get(), name.c_str(), name.size() + 1);
  EXPECT_EQ(output::clean_name(options, buffer.get(), size), 0);
  const void* nul = std::memchr(buffer.get(), '\0', static_cast<std::size_t>(size));
  EXPECT_NE(nul, nullptr);
  return nul ? std::string(buffer.get()) : std::string();
}

output::NameFilterOptions paranoid_if(int paranoid) {
  output::NameFilterOptions options;
  options.paranoid = paranoid;
  return options;
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override { base::set_log_output(base::log_stderr); }
};

TEST_F(Filter, names_from_messages) {
  struct Case {
    int paranoid;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {0, "\"report.pdf\"", "report.pdf"},
      {0, "\"\"", "\"\""},  // too short to lose its quotes
      {1, "\"\"", "__"},
      {0, "\"a\"b\"", "a\"b"},  // one pair only
      {0, "\"x", "\"x"},
      {0, "C:\\dir\\file.txt", "file.txt"},
      {0, "/etc/passwd", "passwd"},
      {0, "../../x", "x"},
      {0, "dir/", ""},
      {0, "dir\\", ""},
      {0, "a\\b/c", "c"},
      {0, "a/b\\c", "c"},  // the second look takes the backslash
      {0, "file.txt?x=1", "file.txt"},
      {0, "?x", ""},
      {0, "=?iso-8859-1?Q?a_b?=", "=?iso-8859-1?Q?a_b?="},
      {0, "a=?b", "a=?b"},
      {0, "a=?b?c", "a=?b?c"},  // only the first "?" decides
      {0, "a?b=?c", "a"},
      {0, "dir\\\"quoted\"", "\"quoted\""},  // kept by the first look, cut by the second
      {1, "dir\\\"quoted\"", "_quoted_"},
      {0, "a\\?b\\\"c", "a"},  // cut at "?", then the trailing backslash goes
      {0, "x\\a\\?b\\\"c", "x\\a"},
      {1, "my file (1).txt", "my_file__1_.txt"},
      {0, "my file (1).txt", "my file (1).txt"},
      {1, "\xC3\xA9t\xC3\xA9.doc", "__t__.doc"},
      {0, "\xC3\xA9t\xC3\xA9.doc", "\xC3\xA9t\xC3\xA9.doc"},
      {1, "a-b_c~d\te\x7F", "a_b_c_d_e_"},
      {1, "Report.2024.PDF", "Report.2024.PDF"},
      // A name made only of dots comes out empty; dots among other characters stay.
      {0, ".", ""},
      {0, "..", ""},
      {1, "..", ""},
      {0, "...", ""},
      {0, "\"..\"", ""},
      {0, "x/..", ""},
      {0, "..\\..\\", ""},
      {0, "..?x", ""},
      {0, ".hidden", ".hidden"},
      {0, "a..b", "a..b"},
      {0, ". .", ". ."},
      {1, ". .", "._."},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.paranoid ? " (paranoid)" : ""));
    EXPECT_EQ(filter(paranoid_if(c.paranoid), c.in), c.want);
  }
}

// A name is printed in report lines and on terminals: no control character survives, in either
// mode, and every other byte stays as it was outside paranoid mode.
TEST_F(Filter, control_characters_become_underscores) {
  struct Case {
    int paranoid;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {0, "a\nDecoding filename=evil.exe", "a_Decoding filename=evil.exe"},  // a forged line
      {0, "a\r\nb.txt", "a__b.txt"},
      {0, "\x1b[31mred\x1b[0m.pdf", "_[31mred_[0m.pdf"},  // a terminal colour
      {0, "tab\there.txt", "tab_here.txt"},
      {0, "del\x7f.txt", "del_.txt"},
      {0, "bell\x07\x08\x0c.txt", "bell___.txt"},
      {0, std::string("nul") + '\0' + "x", "nul"},  // a C string ends at its NUL
      {0, "\x1f\x20\x7e\x80\xff", "_ ~\x80\xff"},   // only 0x00-0x1F and 0x7F
      {0, "\xC3\xA9t\xC3\xA9\x1b.doc", "\xC3\xA9t\xC3\xA9_.doc"},
      {1, "a\nb\x1b\x7f.txt", "a_b__.txt"},
      {0, "\"\x1b.pdf\"", "_.pdf"},  // quotes trimmed, then the ESC
      {0, "dir\x1b/\x1bname", "_name"},
      {0, "\n", "_"},
      {0, "..\n", ".._"},  // no longer made only of dots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + (c.paranoid ? " (paranoid)" : ""));
    EXPECT_EQ(filter(paranoid_if(c.paranoid), c.in), c.want);
  }
}

// A long name loses the end of its stem, once its directory part is gone; its extension stays.
TEST_F(Filter, long_names_keep_their_extension) {
  struct Case {
    std::string in;
    int size;
    std::string want;
  };
  const std::string e = "\xC3\xA9";
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += e;
  const Case cases[] = {
      {"invoice_" + std::string(130, 'x') + ".exe", 128,
       "invoice_" + std::string(115, 'x') + ".exe"},
      {"C:\\Users\\me\\" + std::string(130, 'x') + ".exe", 128, std::string(123, 'x') + ".exe"},
      {std::string(130, 'x') + ".exe?download=1", 128, std::string(123, 'x') + ".exe"},
      {"b" + accented + ".pdf", 128, "b" + accented.substr(0, 122) + ".pdf"},
      {std::string(130, 'x') + "." + std::string(20, 'e'), 128, std::string(127, 'x')},
      {std::string(300, 'x'), 256, std::string(255, 'x')},
      {std::string(300, 'x') + ".docx", 256, std::string(250, 'x') + ".docx"},
      {std::string(127, 'x'), 128, std::string(127, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 30) + " size " + std::to_string(c.size));
    EXPECT_EQ(filter(output::NameFilterOptions{}, c.in, c.size), c.want);
  }
}

TEST_F(Filter, result_fits_the_buffer) {
  struct Case {
    std::string in;
    int size;
    std::string want;
  };
  const Case cases[] = {
      {"dir/" + std::string(124, 'n'), 129, std::string(124, 'n')},
      {"a\\" + std::string(126, 'n'), 129, std::string(126, 'n')},
      // A name longer than its buffer claims is cut to the buffer once its directory is gone.
      {"dir/" + std::string(200, 'n'), 129, std::string(128, 'n')},
      {"abcdef", 4, "abc"},
      {"ab.cd", 4, "ab."},  // an extension that leaves no room for the stem is cut too
      {"dir/" + std::string(2000, 'n'), 4000, std::string(1023, 'n')},  // through the scratch
      {std::string(2000, 'n'), 4000, std::string(2000, 'n')},
      {"dir/name", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20) + " size " + std::to_string(c.size));
    EXPECT_EQ(filter(output::NameFilterOptions{}, c.in, c.size), c.want);
  }
}

TEST_F(Filter, debug_lines_trace_each_step) {
  output::NameFilterOptions options;
  options.debug = 1;
  const std::string err = capture_stderr([&] { filter(options, "\"dir/a b\""); });
  const char* want[] = {
      ":FNFILTER_filter:DEBUG: fname[9 chars] = '\"dir/a b\"'\n",
      ":FNFILTER_filter:DEBUG: Trimming quotes off filename\n",
      ":FNFILTER_filter:DEBUG: Trimming filename done, fname = 'dir/a b'\n",
      ":FNFILTER_filter:DEBUG: Starting paranoia filter\n",
      ":FNFILTER_filter:DEBUG: paranoia filter done. Filename='a b'\n",
  };
  std::size_t at = 0;
  for (const char* w : want) {
    SCOPED_TRACE(w);
    const auto p = err.find(w, at);
    ASSERT_NE(p, std::string::npos) << err;
    EXPECT_EQ(err.substr(err.rfind('\n', p) + 1, 17), "filename-filters:") << err;
    at = p + std::strlen(w);
  }
  options.debug = 0;
  EXPECT_EQ(capture_stderr([&] { filter(options, "\"dir/a b\""); }), "");
  // neither verbosity nor paranoia prints anything
  options.verbose = 1;
  options.paranoid = 1;
  EXPECT_EQ(capture_stderr([&] { filter(options, "\"dir/a b\""); }), "");
}

TEST_F(Filter, random_names_stay_safe) {
  std::mt19937 rng(7);
  const std::string alphabet = "./\\\"?=ab .\xE9\x01";
  for (int i = 0; i < 50000; ++i) {
    std::string name;
    const int len = static_cast<int>(rng() % 200);
    for (int k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
    const int paranoid = static_cast<int>(rng() % 2);
    const int size = (rng() % 2) ? 128 : 129;
    const std::string got = filter(paranoid_if(paranoid), name, size);
    SCOPED_TRACE(name);
    ASSERT_LT(got.size(), static_cast<std::size_t>(size));
    ASSERT_EQ(got.find('/'), std::string::npos);
    ASSERT_FALSE(!got.empty() && got.find_first_not_of('.') == std::string::npos) << got;
    ASSERT_EQ(output::is_usable_name(got.c_str()), !got.empty()) << got;
    if (paranoid) {
      ASSERT_EQ(got.find_first_not_of("ab._"), std::string::npos) << got;
    }
    ASSERT_EQ(got.find('\x01'), std::string::npos) << got;
    // Unless it had to be shortened, the result is a piece of the name as given, its control
    // characters made "_" (and more, in paranoid mode); a shortened one is that piece shortened.
    const std::string whole = filter(paranoid_if(paranoid), name, 4000);
    if (!paranoid) {
      std::string shown = name;
      std::replace(shown.begin(), shown.end(), '\x01', '_');
      ASSERT_NE(shown.find(whole), std::string::npos) << whole;
    }
    if (whole.size() < static_cast<std::size_t>(size)) {
      ASSERT_EQ(got, whole);
    } else {
      ASSERT_EQ(got.size(), static_cast<std::size_t>(size - 1)) << got;  // no UTF-8 here
      const auto dot = whole.rfind('.');
      const std::size_t ext = dot == std::string::npos ? 0 : whole.size() - dot;
      const std::size_t kept = ext <= 16 ? ext : 0;
      ASSERT_EQ(got, whole.substr(0, got.size() - kept) + whole.substr(whole.size() - kept));
    }
  }
}

// The one test of usability that the filter's callers share.
TEST(UsableName, empty_slashes_and_dots_only_are_refused) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"", false},         {".", false},    {"..", false}, {"...", false}, {"a/b", false},
      {"/", false},        {"../x", false}, {"x/", false}, {"a", true},    {".hidden", true},
      {"a..b", true},      {". .", true},   {"..x", true}, {"x..", true},  {"a\\b", true},
      {"textfile0", true}, {"_", true},     {" ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output::is_usable_name(c.name), c.want);
  }
}

}  // namespace
