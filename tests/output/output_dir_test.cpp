#include "output/output_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"
#include "unpack/follow_ups.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A free name is either only looked for (make_unique) or looked for and created in one step
// (create_unique); both must give the same names in every case.
enum class Search { look, create };
constexpr Search searches[] = {Search::look, Search::create};

std::string search_name(Search s) { return s == Search::look ? "look" : "create"; }

bool exists_entry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_empty_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The free name for `wanted` by `method`. With Search::create the file must have been created
// under that name, empty, and is closed again.
std::string free_name(output::OutputDir& outputs, const std::string& dir, const std::string& wanted,
                      int method, Search search) {
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "%s", wanted.c_str());
  if (search == Search::look) {
    EXPECT_EQ(outputs.make_unique(dir.c_str(), buf.data(), method), 0);
    return buf.data();
  }
  output::OutputFile file = outputs.create_unique(dir.c_str(), buf.data(), method);
  EXPECT_TRUE(file) << std::strerror(file.error());
  EXPECT_EQ(file.close(), 0);
  EXPECT_TRUE(is_empty_regular_file(dir + "/" + buf.data())) << buf.data();
  return buf.data();
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

TEST(FreeName, counter_placement_by_method) {
  struct Case {
    std::vector<std::string> existing;
    std::string wanted;
    int method;
    std::string want;
  };
  const Case cases[] = {
      {{}, "report.pdf", 1, "report.pdf"},
      {{"other.pdf"}, "report.pdf", 2, "report.pdf"},
      {{"report.pdf"}, "report.pdf", 1, "report_1.pdf"},
      {{"report.pdf"}, "report.pdf", 2, "1_report.pdf"},
      {{"report.pdf"}, "report.pdf", 3, "report.pdf_1"},
      {{"report.pdf", "report_1.pdf"}, "report.pdf", 1, "report_2.pdf"},
      {{"report.pdf", "1_report.pdf", "2_report.pdf"}, "report.pdf", 2, "3_report.pdf"},
      {{"report.pdf", "report_2.pdf"}, "report.pdf", 1, "report_1.pdf"},
      {{"readme"}, "readme", 1, "readme_1"},
      {{"notes."}, "notes.", 1, "notes_1."},
      {{".profile"}, ".profile", 1, "_1.profile"},
      {{"archive.tar.gz"}, "archive.tar.gz", 1, "archive.tar_1.gz"},
      {{"archive.tar.gz"}, "archive.tar.gz", 3, "archive.tar.gz_1"},
      // a rename method the setter would refuse still ends, with the infix pattern
      {{"report.pdf", "report_1.pdf"}, "report.pdf", 0, "report_2.pdf"},
      {{"report.pdf"}, "report.pdf", 7, "report_1.pdf"},
  };
  for (const Search search : searches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(search_name(search) + " " + c.wanted + " method " + std::to_string(c.method));
      const output::NamingOptions options;
      output::OutputDir outputs{options};
      ScratchDir dir;
      for (const auto& e : c.existing) write_file(dir / e, "x");
      EXPECT_EQ(free_name(outputs, dir.str(), c.wanted, c.method, search), c.want);
      for (const auto& e : c.existing) EXPECT_EQ(read_file(dir / e), "x");
    }
  }
}

TEST(FreeName, any_directory_entry_counts_as_taken) {
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    const output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir dir;
    ScratchDir elsewhere;
    const std::string target = (elsewhere / "target").string();
    write_file(target, "precious");
    ASSERT_EQ(::symlink("nowhere", (dir / "a.txt").c_str()), 0);         // dangling link
    ASSERT_EQ(::symlink("a.txt", (dir / "a_1.txt").c_str()), 0);         // link to a link
    ASSERT_EQ(::mkdir((dir / "a_2.txt").c_str(), 0700), 0);              // directory
    ASSERT_EQ(::mkfifo((dir / "a_3.txt").c_str(), 0600), 0);             // FIFO
    ASSERT_EQ(::symlink(target.c_str(), (dir / "a_4.txt").c_str()), 0);  // link to a file
    ASSERT_EQ(::link(target.c_str(), (dir / "a_5.txt").c_str()), 0);     // hard link
    EXPECT_EQ(free_name(outputs, dir.str(), "a.txt", 1, search), "a_6.txt");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_FALSE(exists_entry((dir / "nowhere").string()));
  }
}

// In a listing the files go to a scratch directory while the entries of the directory shown
// count as taken too: the free names are those of a run into the shown directory, which is
// never written to, whichever of the two holds a name.
TEST(FreeName, listing_sees_the_shown_directory_as_taken) {
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    output::NamingOptions options;
    options.unique_names = 1;
    output::OutputDir outputs{options};
    ScratchDir scratch;
    ScratchDir shown;
    ASSERT_TRUE(outputs.see_taken_in(scratch.str().c_str(), shown.str().c_str()));
    write_file((shown / "a.txt").string(), "shown");
    ASSERT_EQ(::symlink("nowhere", (shown / "a_1.txt").c_str()), 0);  // dangling link
    write_file((scratch / "a_2.txt").string(), "scratch");
    ASSERT_EQ(::mkdir((shown / "b").c_str(), 0700), 0);
    EXPECT_EQ(free_name(outputs, scratch.str(), "a.txt", 1, search), "a_3.txt");
    EXPECT_EQ(free_name(outputs, scratch.str(), "b", 3, search), "b_1");
    EXPECT_EQ(free_name(outputs, scratch.str(), "c.txt", 1, search), "c.txt");
    EXPECT_EQ(list_dir(shown.path()), (std::set<std::string>{"a.txt", "a_1.txt", "b"}));
    EXPECT_EQ(read_file((shown / "a.txt").string()), "shown");
    EXPECT_TRUE(outputs.taken((scratch / "a_1.txt").c_str()));
    EXPECT_FALSE(outputs.taken((scratch / "a_9.txt").c_str()));
  }
  // a create of a name the shown directory holds fails as it would there
  for (const int unique : {1, 0}) {
    SCOPED_TRACE(unique);
    output::NamingOptions options;
    options.unique_names = unique;
    output::OutputDir outputs{options};
    ScratchDir scratch;
    ScratchDir shown;
    ASSERT_TRUE(outputs.see_taken_in(scratch.str().c_str(), shown.str().c_str()));
    write_file((shown / "f").string(), "shown");
    ASSERT_EQ(::mkdir((shown / "d").c_str(), 0700), 0);
    output::OutputFile f = outputs.create((scratch / "f").c_str());
    EXPECT_EQ(static_cast<bool>(f), unique == 0);  // replaced, with --overwrite
    EXPECT_EQ(f.error(), unique != 0 ? EEXIST : 0);
    output::OutputFile d = outputs.create((scratch / "d").c_str());
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error(), unique != 0 ? EEXIST : EISDIR);
    EXPECT_EQ(read_file((shown / "f").string()), "shown");
  }
}

// Many parts of one name, with names handed out but never written, later counters taken by
// someone else, and the newest file removed again: every answer is the first free counter.
TEST(FreeName, repeated_names_get_the_first_free_counter) {
  for (const Search search : searches) {
    for (const int method : {1, 2, 3}) {
      SCOPED_TRACE(search_name(search) + " method " + std::to_string(method));
      const output::NamingOptions options;
      output::OutputDir outputs{options};
      ScratchDir dir;
      write_file(dir / "same.txt", "x");
      auto candidate = [&](int n) {
        const std::string c = std::to_string(n);
        return method == 1 ? "same_" + c + ".txt" : method == 2 ? c + "_same.txt" : "same.txt_" + c;
      };
      auto first_free = [&] {
        int n = 1;
        while (exists_entry((dir / candidate(n)).string())) ++n;
        return candidate(n);
      };
      std::mt19937 rng(static_cast<unsigned>(method));
      std::vector<std::string> written;
      std::string last_got;
      for (int step = 0; step < 600; ++step) {
        const unsigned roll = rng() % 20;
        if (roll == 0 && !written.empty() && written.back() == last_got) {
          // the newest part's file goes again (a hole below a name handed out later, while that
          // name exists, is not looked for again)
          std::filesystem::remove(dir / written.back());
          written.pop_back();
          continue;
        }
        if (roll == 1) {
          int n = 1;
          while (exists_entry((dir / candidate(n)).string())) ++n;
          write_file(dir / candidate(n + static_cast<int>(rng() % 3)), "outsider");
          continue;
        }
        const std::string want = first_free();
        const std::string got = free_name(outputs, dir.str(), "same.txt", method, search);
        ASSERT_EQ(got, want) << "step " << step;
        last_got = got;
        if (roll != 2) {
          write_file(dir / got, "part");
          written.push_back(got);
        } else if (search == Search::create) {
          std::filesystem::remove(dir / got);  // the name was not used after all
        }
      }
    }
  }
}

TEST(FreeName, missing_directory_leaves_the_name) {
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    const output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir dir;
    std::array<char, 128> buf{};
    std::snprintf(buf.data(), buf.size(), "report.pdf");
    const std::string missing = (dir / "none").string();
    if (search == Search::look) {
      outputs.make_unique(missing.c_str(), buf.data(), 1);
    } else {
      const output::OutputFile file = outputs.create_unique(missing.c_str(), buf.data(), 1);
      EXPECT_FALSE(file);
      EXPECT_EQ(file.error(), ENOENT);
    }
    EXPECT_STREQ(buf.data(), "report.pdf");
  }
}

// A taken name that fills the 127 characters of the name buffer: the counter and the extension
// stay, the stem gets shorter, and the result is never an existing file.
TEST(FreeName, long_names_keep_counter_and_extension) {
  struct Case {
    std::string wanted;
    int method;
    int taken_counters;  // candidates 1..n exist too
    std::string want_suffix;
    std::string want_prefix;
  };
  const std::string stem123(123, 's');
  const std::string ext_long = "." + std::string(125, 'e');
  const Case cases[] = {
      {stem123 + ".pdf", 1, 0, "_1.pdf", "sss"},
      {stem123 + ".pdf", 1, 9, "_10.pdf", "sss"},
      {stem123 + ".pdf", 2, 0, ".pdf", "1_sss"},
      {stem123 + ".pdf", 3, 0, ".pdf_1", "sss"},
      {std::string(127, 'r'), 1, 0, "r_1", "rrr"},
      // the extension alone is longer than the room: it is cut from its end
      {"a" + ext_long, 1, 0, "", "_1.eee"},
  };
  for (const Search search : searches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(search_name(search) + " " + c.wanted.substr(0, 3) + " method " +
                   std::to_string(c.method) + " taken " + std::to_string(c.taken_counters));
      const output::NamingOptions options;
      output::OutputDir outputs{options};
      ScratchDir dir;
      write_file(dir / c.wanted, "original");
      for (int n = 1; n <= c.taken_counters + 1; ++n) {
        std::string got = free_name(outputs, dir.str(), c.wanted, c.method, search);
        EXPECT_LE(got.size(), 127u);
        EXPECT_NE(got, c.wanted);
        // (a file created by the search was checked to be new)
        if (search == Search::look) {
          EXPECT_FALSE(exists_entry((dir / got).string())) << got;
        }
        EXPECT_EQ(got.find(c.want_prefix), 0u) << got;
        if (n == c.taken_counters + 1) {
          EXPECT_EQ(got.size(), 127u) << got;
          EXPECT_EQ(got.substr(got.size() - c.want_suffix.size()), c.want_suffix) << got;
        }
        write_file(dir / got, "taken");
      }
      EXPECT_EQ(read_file(dir / c.wanted), "original");
    }
  }
}

TEST(FreeName, cut_never_splits_a_utf8_character) {
  std::string stem;
  while (stem.size() < 122) stem += "\xC3\xA9";  // é, 122 bytes
  const std::string wanted = stem + ".pdf";      // 126 bytes; with "_1" the stem loses one byte
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    const output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir dir;
    write_file(dir / wanted, "x");
    const std::string got = free_name(outputs, dir.str(), wanted, 1, search);
    EXPECT_TRUE(valid_utf8(got)) << got;
    EXPECT_EQ(got, stem.substr(0, 120) + "_1.pdf");
  }
}

// A deep output directory leaves less room than the name buffer: the whole path stays within
// 1022 characters and the counter still comes through.
TEST(FreeName, path_limit_shortens_the_stem) {
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    const output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir root;
    std::string dir = root.str();
    const std::size_t wanted_dir_len = 1022 - 1 - 40;  // leaves 40 characters for the name
    while (dir.size() < wanted_dir_len) {
      const std::size_t left = wanted_dir_len - dir.size() - 1;
      dir += "/" + std::string(std::min<std::size_t>(left, 200), 'd');
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir.size();
    }
    ASSERT_EQ(dir.size(), wanted_dir_len);
    const std::string wanted = std::string(36, 'n') + ".pdf";  // exactly 40
    write_file(dir + "/" + wanted, "x");
    const std::string got = free_name(outputs, dir, wanted, 1, search);
    EXPECT_EQ(got, std::string(34, 'n') + "_1.pdf");
    EXPECT_LE(dir.size() + 1 + got.size(), 1022u);
  }
}

// With no free name that fits, the name stays as it is: looking leaves it, creating fails on the
// existing entry and leaves it alone.
TEST(FreeName, no_fitting_name_keeps_the_name) {
  base::set_log_output(base::log_stderr);
  for (const Search search : searches) {
    SCOPED_TRACE(search_name(search));
    const output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir root;
    std::string dir = root.str();
    while (dir.size() < 1020) {
      const std::size_t left = 1020 - dir.size() - 1;
      dir += "/" + std::string(std::min<std::size_t>(left, 200), 'd');
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir.size();
    }
    write_file(dir + "/a", "first");  // 1022 characters; not even "_1" fits in its place
    std::array<char, 128> buf{};
    std::snprintf(buf.data(), buf.size(), "a");
    std::string err;
    if (search == Search::look) {
      err =
          testing_support::capture_stderr([&] { outputs.make_unique(dir.c_str(), buf.data(), 1); });
    } else {
      err = testing_support::capture_stderr([&] {
        const output::OutputFile file = outputs.create_unique(dir.c_str(), buf.data(), 1);
        EXPECT_FALSE(file);
        EXPECT_EQ(file.error(), EEXIST);
      });
    }
    EXPECT_STREQ(buf.data(), "a");
    EXPECT_NE(
        err.find(":MIME_test_uniquename:WARNING: no free name for 'a' fits in the output path"),
        std::string::npos)
        << err;
    EXPECT_EQ(read_file(dir + "/a"), "first");
    EXPECT_EQ(list_dir(dir), std::set<std::string>{"a"});
  }
}

// The trace lines of a search are output: the same with a search that creates the file, and for a
// name its caller has made free already.
TEST(FreeName, trace_lines) {
  base::set_log_output(base::log_stderr);
  output::NamingOptions options;
  options.debug = 1;
  output::OutputDir outputs{options};
  ScratchDir dir;
  write_file(dir / "t.txt", "x");
  const auto traced = [](const std::string& err) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
      const std::size_t end = err.find('\n', at);
      std::string line = err.substr(at, end - at);
      const std::size_t tag = line.find(":MIME_test_uniquename:");
      EXPECT_EQ(line.rfind("mime:", 0), 0u) << line;
      lines.push_back(tag == std::string::npos ? line : line.substr(tag));
      at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
  };
  const std::vector<std::string> want = {":MIME_test_uniquename:DEBUG: Start (t.txt)",
                                         ":MIME_test_uniquename:DEBUG: Done (t_1.txt)"};
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "t.txt");
  EXPECT_EQ(traced(testing_support::capture_stderr(
                [&] { outputs.make_unique(dir.str().c_str(), buf.data(), 1); })),
            want);
  std::snprintf(buf.data(), buf.size(), "t.txt");
  EXPECT_EQ(traced(testing_support::capture_stderr(
                [&] { EXPECT_TRUE(outputs.create_unique(dir.str().c_str(), buf.data(), 1)); })),
            want);
  EXPECT_EQ(traced(testing_support::capture_stderr([&] { outputs.confirm_unique("t_1.txt"); })),
            (std::vector<std::string>{":MIME_test_uniquename:DEBUG: Start (t_1.txt)",
                                      ":MIME_test_uniquename:DEBUG: Done (t_1.txt)"}));
}

TEST(SetRenameMethod, accepts_one_to_three_only) {
  base::set_log_output(base::log_stderr);
  struct Case {
    int method;
    int want_result;
    int want_stored;
  };
  const Case cases[] = {{3, 0, 3}, {0, -1, 3}, {4, -1, 3}, {2, 0, 2}, {-1, -1, 2}, {1, 0, 1}};
  unpack::Settings settings;  // one run's settings, set one after another
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    int result = 99;
    const std::string err =
        testing_support::capture_stderr([&] { result = settings.set_rename_method(c.method); });
    EXPECT_EQ(result, c.want_result);
    EXPECT_EQ(settings.rename_method, c.want_stored);
    EXPECT_EQ(settings.naming.rename_method, c.want_stored);
    if (c.want_result == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(
          err.find(":MIME_set_renamemethod:ERROR: selected method not within 1 > x > 3 range"),
          std::string::npos)
          << err;
      EXPECT_EQ(err.rfind("mime:", 0), 0u) << err;
    }
  }
}

TEST(CreateFree, follows_the_settings_and_the_buffer_size) {
  struct Case {
    int unique;
    int method;
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {
      {1, 1, 128, "letter_1.txt"}, {1, 2, 128, "1_letter.txt"}, {1, 3, 128, "letter.txt_1"},
      {0, 1, 128, "letter.txt"},   {1, 1, 11, "lett_1.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unique) + "/" + std::to_string(c.method) + "/" +
                 std::to_string(c.size));
    unpack::Settings settings;
    settings.set_unique_names(c.unique);
    settings.set_rename_method(c.method);
    output::OutputDir outputs{settings.naming};
    ScratchDir dir;
    write_file(dir / "letter.txt", "x");
    std::vector<char> buf(c.size, '\0');
    std::snprintf(buf.data(), buf.size(), "letter.txt");
    std::array<char, 1024> path{};
    bool fits = false;
    output::OutputFile file =
        outputs.create_free(dir.str().c_str(), buf.data(), buf.size(), path, &fits);
    EXPECT_EQ(std::string(buf.data()), c.want);
    EXPECT_TRUE(fits);
    EXPECT_EQ(std::string(path.data()), dir.str() + "/" + c.want);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file.write("new", 3));
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(read_file(dir / c.want), "new");
    if (c.unique) {
      EXPECT_EQ(read_file(dir / "letter.txt"), "x");
    }
  }
}

// A path that does not fit the caller's buffer is never created, whether the name is free or a
// free counter name would not fit either; a counter name that fits is.
TEST(CreateFree, path_that_does_not_fit_is_refused) {
  struct Case {
    const char* what;
    int unique;
    bool taken;
    std::size_t path_size;
    bool want_fits;
    std::string want_name;
  };
  const Case cases[] = {
      {"free name too long", 1, false, 10, false, "letter.txt"},
      {"free name too long, overwrite", 0, false, 10, false, "letter.txt"},
      {"taken, counter name too long", 1, true, 10, false, "letter_1.txt"},
      {"taken, overwrite, too long", 0, true, 10, false, "letter.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    output::NamingOptions options;
    options.unique_names = c.unique;
    output::OutputDir outputs{options};
    ScratchDir dir;
    if (c.taken) write_file(dir / "letter.txt", "x");
    std::array<char, 128> name{};
    std::snprintf(name.data(), name.size(), "letter.txt");
    std::vector<char> path(c.path_size, '\0');
    bool fits = true;
    const output::OutputFile file =
        outputs.create_free(dir.str().c_str(), name.data(), name.size(), path, &fits);
    EXPECT_FALSE(file);
    EXPECT_EQ(file.error(), ENAMETOOLONG);
    EXPECT_EQ(fits, c.want_fits);
    EXPECT_EQ(std::string(name.data()), c.want_name);
    // the path is cut as a formatted join would cut it
    EXPECT_EQ(std::string(path.data()), (dir.str() + "/" + c.want_name).substr(0, c.path_size - 1));
    EXPECT_EQ(list_dir(dir.path()).size(), c.taken ? 1u : 0u);
  }
}

TEST(JoinPath, cuts_like_a_formatted_join) {
  struct Case {
    const char* dir;
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"out", "a.txt", 64}, {"out", "a.txt", 10}, {"out", "a.txt", 9},
                        {"out", "a.txt", 5},  {"out", "a.txt", 4},  {"out", "a.txt", 3},
                        {"out", "a.txt", 1},  {"", "a.txt", 8},     {"out", "", 8},
                        {"", "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "|" + c.name + "|" + std::to_string(c.size));
    std::vector<char> want(c.size, 'x');
    const int n = std::snprintf(want.data(), want.size(), "%s/%s", c.dir, c.name);
    std::vector<char> got(c.size, 'x');
    EXPECT_EQ(output::join_path(c.dir, c.name, got), static_cast<std::size_t>(n) < c.size);
    EXPECT_STREQ(got.data(), want.data());
    std::string s;
    EXPECT_TRUE(output::join_path(c.dir, c.name, s));
    EXPECT_EQ(s, std::string(c.dir) + "/" + c.name);
  }
  std::vector<char> none;
  EXPECT_FALSE(output::join_path("out", "a", none));
}

// What is in the way of an output file, and what create makes of it.
enum class Entry { none, regular, dangling_link, link_to_file, directory, fifo, hard_link };

struct CreateCase {
  Entry entry;
  int unique;
  bool want_open;
};

std::string entry_name(Entry e) {
  switch (e) {
    case Entry::none:
      return "none";
    case Entry::regular:
      return "regular";
    case Entry::dangling_link:
      return "dangling_link";
    case Entry::link_to_file:
      return "link_to_file";
    case Entry::directory:
      return "directory";
    case Entry::fifo:
      return "fifo";
    case Entry::hard_link:
      return "hard_link";
  }
  return "?";
}

TEST(CreateOutput, never_writes_through_a_link) {
  const CreateCase cases[] = {
      {Entry::none, 1, true},           {Entry::regular, 1, false},
      {Entry::dangling_link, 1, false}, {Entry::link_to_file, 1, false},
      {Entry::directory, 1, false},     {Entry::fifo, 1, false},
      {Entry::hard_link, 1, false},     {Entry::none, 0, true},
      {Entry::regular, 0, true},        {Entry::dangling_link, 0, true},
      {Entry::link_to_file, 0, true},   {Entry::directory, 0, false},
      {Entry::fifo, 0, true},           {Entry::hard_link, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(entry_name(c.entry) + (c.unique ? " unique" : " overwrite"));
    output::NamingOptions options;
    options.unique_names = c.unique;
    output::OutputDir outputs{options};
    ScratchDir out;
    ScratchDir elsewhere;
    const std::string path = (out / "part.bin").string();
    const std::string target = (elsewhere / "target").string();
    switch (c.entry) {
      case Entry::none:
        break;
      case Entry::regular:
        write_file(path, "old contents that are longer");
        break;
      case Entry::dangling_link:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case Entry::link_to_file:
        write_file(target, "precious");
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case Entry::directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Entry::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Entry::hard_link:
        write_file(target, "precious");
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
        break;
    }
    output::OutputFile f = outputs.create(path.c_str());
    EXPECT_EQ(static_cast<bool>(f), c.want_open);
    if (f) {
      EXPECT_TRUE(f.write("new", 3));
      EXPECT_EQ(f.close(), 0);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_file(path), "new");
    } else {
      EXPECT_NE(f.error(), 0);
      if (c.entry == Entry::regular) {
        EXPECT_EQ(read_file(path), "old contents that are longer");
      }
      EXPECT_TRUE(exists_entry(path));  // what was there is left alone
    }
    // nothing is ever written through the entry that was in the way
    if (c.entry == Entry::link_to_file || c.entry == Entry::hard_link) {
      EXPECT_EQ(read_file(target), "precious");
    }
    if (c.entry == Entry::dangling_link) {
      EXPECT_FALSE(exists_entry(target));
    }
  }
}

TEST(CreateOutput, empty_path_and_missing_directory_fail) {
  for (const int unique : {0, 1}) {
    SCOPED_TRACE(unique);
    output::NamingOptions options;
    options.unique_names = unique;
    output::OutputDir outputs{options};
    ScratchDir out;
    EXPECT_EQ(outputs.create("").error(), ENOENT);
    EXPECT_EQ(outputs.create((out / "none" / "x").c_str()).error(), ENOENT);
  }
}

// Every failed create is noted, and only a full device or the size limit stops creation: a
// directory in the way does not.
TEST(CreateOutput, failed_creates_are_noted) {
  for (const int unique : {0, 1}) {
    SCOPED_TRACE(unique);
    output::NamingOptions options;
    options.unique_names = unique;
    output::OutputDir outputs{options};
    ScratchDir out;
    ASSERT_EQ(::mkdir((out / "in-the-way").c_str(), 0700), 0);
    EXPECT_EQ(outputs.create((out / "in-the-way").c_str()).error(), unique ? EEXIST : EISDIR);
    EXPECT_TRUE(outputs.failures().any());
    EXPECT_FALSE(outputs.stopped());
    output::OutputFile fine = outputs.create((out / "fine").c_str());
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine.close(), 0);
  }
  output::NamingOptions options;
  output::OutputDir outputs{options};
  ScratchDir out;
  output::OutputFile fine = outputs.create((out / "fine").c_str());
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine.close(), 0);
  EXPECT_FALSE(outputs.failures().any());
}

TEST(CreateOutput, mode_follows_the_umask) {
  output::NamingOptions options;
  options.unique_names = 1;
  output::OutputDir outputs{options};
  ScratchDir out;
  const mode_t old = ::umask(027);
  output::OutputFile f = outputs.create((out / "m").c_str());
  ::umask(old);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.close(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((out / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The record of the file created last holds what was written to it, once it is closed, while it
// is the file created last and it has not been released.
// A directory is made owner-only; one that is there is taken as it is; a link (even to a
// directory, even dangling) or a file of that name is in the way, counts as a failure, and is
// left alone.
TEST(CreateDir, makes_or_takes_a_directory_and_never_a_link) {
  struct Case {
    const char* label;
    const char* setup;  // "", "dir", "file", "link-dir", "link-dangling"
    int error;
    bool made;
  };
  const Case cases[] = {
      {"new", "", 0, true},
      {"existing directory", "dir", 0, false},
      {"file", "file", ENOTDIR, false},
      {"link to a directory", "link-dir", ELOOP, false},
      {"dangling link", "link-dangling", ELOOP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    const std::string path = (scratch / "000001").string();
    const std::string target = (scratch / "target").string();
    const std::string setup = c.setup;
    if (setup == "dir") {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    if (setup == "file") write_file(path, "in the way");
    if (setup == "link-dir") {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    if (setup == "link-dangling") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    struct stat before {};
    ::lstat(path.c_str(), &before);

    unpack::Settings settings;
    output::OutputDir outputs(settings.naming);
    bool made = !c.made;
    EXPECT_EQ(outputs.create_dir(path.c_str(), &made), c.error) << std::strerror(c.error);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(outputs.failures().any(), c.error != 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (c.made) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 077, 0u);  // owner only, as the output directory
    } else {
      EXPECT_EQ(st.st_mode, before.st_mode);  // what was there stays what it was
      EXPECT_EQ(st.st_ino, before.st_ino);
    }
    if (setup == "link-dir") {
      EXPECT_TRUE(list_dir(target).empty());
    }
    if (setup == "link-dangling") {
      EXPECT_FALSE(exists_entry(target));
    }
  }
}

// Once writing has stopped no directory is made either.
TEST(CreateDir, nothing_is_made_after_a_stop) {
  ScratchDir scratch;
  unpack::Settings settings;
  output::OutputDir outputs(settings.naming);
  outputs.refused(ENOSPC);
  bool made = true;
  EXPECT_EQ(outputs.create_dir((scratch / "000001").c_str(), &made), ENOSPC);
  EXPECT_FALSE(made);
  EXPECT_FALSE(exists_entry((scratch / "000001").string()));
}

TEST(WrittenHead, follows_the_file_created_last) {
  struct Case {
    const char* what;
    std::size_t size;
    bool close_first;
    int after;  // 0 nothing, 1 another file created, 2 the file released, 3 released elsewhere
    bool want;
  };
  const Case cases[] = {
      {"closed", 100, true, 0, true},
      {"empty", 0, true, 0, true},
      {"exactly the capacity", output::WrittenHead::capacity, true, 0, true},
      {"one byte more", output::WrittenHead::capacity + 1, true, 0, false},
      {"still open", 100, false, 0, false},
      {"another file created", 100, true, 1, false},
      {"released", 100, true, 2, false},
      {"another name released", 100, true, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    output::NamingOptions options;
    options.unique_names = 1;
    output::OutputDir outputs{options};
    ScratchDir dir;
    const std::string path = (dir / "part").string();
    std::string bytes(c.size, 'b');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    output::OutputFile f = outputs.create(path.c_str());
    ASSERT_TRUE(f);
    EXPECT_TRUE(f.write(bytes.data(), bytes.size()));
    if (c.close_first) {
      EXPECT_EQ(f.close(), 0);
    }
    if (c.after == 1) {
      EXPECT_TRUE(outputs.create((dir / "other").c_str()));
    }
    if (c.after == 2) outputs.released(path.c_str());
    if (c.after == 3) outputs.released((dir / "other").c_str());
    const std::string* head = outputs.written_head(path.c_str());
    EXPECT_EQ(head != nullptr, c.want);
    if (head != nullptr) {
      EXPECT_EQ(*head, bytes);
    }
    EXPECT_EQ(outputs.written_head((dir / "elsewhere").c_str()), nullptr);
  }
}

// The start of the file created last is kept whatever its size, in one write or in many.
TEST(WrittenHead, keeps_the_start_of_a_file_of_any_size) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t piece;  // bytes per write
    int after;          // 0 nothing, 1 another file created, 2 the file released
    bool want;
  };
  constexpr std::size_t cap = output::WrittenHead::capacity;
  const Case cases[] = {
      {"small", 100, 100, 0, true},
      {"one large write", cap * 2, cap * 2, 0, true},
      {"small writes past the capacity", cap + 5000, 3000, 0, true},
      {"a write that ends just past the capacity", cap + 1, cap, 0, true},
      {"another file created", cap * 2, cap * 2, 1, false},
      {"released", cap * 2, cap * 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    output::NamingOptions options;
    output::OutputDir outputs{options};
    ScratchDir dir;
    const std::string path = (dir / "part").string();
    std::string bytes(c.size, 'b');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    output::OutputFile f = outputs.create(path.c_str());
    ASSERT_TRUE(f);
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
      EXPECT_TRUE(f.write(bytes.data() + at, std::min(c.piece, bytes.size() - at)));
    }
    EXPECT_EQ(outputs.written_start(path.c_str()), nullptr);  // not while it is open
    EXPECT_EQ(f.close(), 0);
    if (c.after == 1) {
      EXPECT_TRUE(outputs.create((dir / "other").c_str()));
    }
    if (c.after == 2) outputs.released(path.c_str());
    const std::string* start = outputs.written_start(path.c_str());
    ASSERT_EQ(start != nullptr, c.want);
    if (start == nullptr) continue;
    const std::size_t kept = std::min(bytes.size(), output::WrittenHead::start_capacity);
    ASSERT_GE(start->size(), kept);
    EXPECT_EQ(*start, bytes.substr(0, start->size()));
  }
}

// The message probe of an output file: the record of the file just written, or the file itself.
TEST(ProbeMessageFile, header_lines_decide_for_files_and_records) {
  struct Case {
    std::string name;
    std::string contents;
    int qmail_bounce;
    int want;
  };
  std::string hundred_lines;
  for (int i = 0; i < 99; ++i) hundred_lines += "X-Filler: " + std::to_string(i) + "\n";
  std::string seventy_lines;
  for (int i = 0; i < 70; ++i) seventy_lines += std::string(999, 'x') + "\n";
  const Case cases[] = {
      {"content type then blank", "Content-Type: text/plain\n\nbody\n", 0, 1},
      {"lower-case content", "content-transfer-encoding: base64\n", 0, 1},
      {"received then blank, no qmail", "Received: by x\n\nFrom: a@b\n", 0, 0},
      {"received then blank, qmail", "Received: by x\n\nFrom: a@b\n", 1, 1},
      {"crlf blank, no qmail", "Received: by x\r\n\r\nFrom: a@b\r\n", 0, 0},
      {"two received", "Received: a\nReceived: b\n", 0, 1},
      {"one received", "Received: a\nX-Other: b\n", 0, 0},
      {"received and subject", "Received: a\nSubject: hi\n", 0, 1},
      {"indented", " From: a\n\tSubject: b\n Date: c\n", 0, 0},
      {"no space after colon", "From:a\nDate:b\n", 0, 0},
      {"boundary", "boundary=\"abc\"\n", 0, 1},
      {"empty", "", 0, 0},
      {"from on line 100", hundred_lines + "From: a\n", 0, 1},
      {"from on line 101", hundred_lines + "X-More: 1\nFrom: a\n", 0, 0},
      // a line longer than the read limit comes in pieces; only the first starts with the prefix
      {"long received line", "Received: " + std::string(2000, 'r') + "\n", 0, 0},
      {"long line then subject", "Received: " + std::string(2000, 'r') + "\nSubject: s\n", 0, 1},
      {"nul hides a prefix", std::string("\0Received: a\nReceived: b\n", 25), 0, 0},
      {"nul line is no blank line", std::string("Received: a\n\0\nReceived: b\n", 26), 0, 1},
      // larger than what is kept of a file just written
      {"headers of a large file", "Received: a\nReceived: b\n\n" + std::string(70000, 'x'), 0, 1},
      {"large file, headers past the budget", std::string(200000, 'x') + "\nFrom: a\n", 0, 0},
      {"second header past 64 KiB", "Received: a\n" + seventy_lines + "Received: b\n", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own_run = std::make_unique<unpack::Run>();  // a Run is too large for the stack
    unpack::Run& run = *own_run;
    run.settings.set_unique_names(1);
    run.settings.set_qmail_bounce(c.qmail_bounce);
    ScratchDir dir;
    write_file(dir / "probe", c.contents);
    EXPECT_EQ(unpack::probe_message_file(run, (dir / "probe").c_str()), c.want);
    // the same file just written and closed by the program itself, in pieces of every size
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE("written in pieces of " + std::to_string(piece));
      const std::string path = (dir / ("written" + std::to_string(piece))).string();
      output::OutputFile f = run.output_dir.create(path.c_str());
      ASSERT_TRUE(f);
      for (std::size_t at = 0; at < c.contents.size(); at += piece) {
        f.write(c.contents.data() + at, std::min(piece, c.contents.size() - at));
      }
      EXPECT_EQ(f.close(), 0);
      EXPECT_EQ(read_file(path), c.contents);
      EXPECT_EQ(run.output_dir.written_head(path.c_str()) != nullptr,
                c.contents.size() <= output::WrittenHead::capacity);
      EXPECT_EQ(unpack::probe_message_file(run, path.c_str()), c.want);
    }
  }
}

// What the program has just written is tested as written only while that file is the last one it
// wrote and has neither been removed nor renamed; otherwise the file itself is read.
TEST(ProbeMessageFile, reads_the_file_once_the_program_has_moved_on) {
  const std::string message = "From: a\nSubject: b\n\nbody\n";
  const std::string plain = "just text\n";
  struct Case {
    const char* what;
    void (*after)(unpack::Run& run, const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"another file written",
       [](unpack::Run& run, const std::string&, const std::string& other) {
         EXPECT_TRUE(run.output_dir.create(other.c_str()));
       }},
      {"name released", [](unpack::Run& run, const std::string& path,
                           const std::string&) { run.output_dir.released(path.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto own_run = std::make_unique<unpack::Run>();  // a Run is too large for the stack
    unpack::Run& run = *own_run;
    run.settings.set_unique_names(1);
    ScratchDir dir;
    const std::string path = (dir / "part").string();
    output::OutputFile f = run.output_dir.create(path.c_str());
    ASSERT_TRUE(f);
    f.write(message.data(), message.size());
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(unpack::probe_message_file(run, path.c_str()), 1);
    write_file(path, plain);  // changed behind the program's back
    EXPECT_EQ(unpack::probe_message_file(run, path.c_str()), 1);
    c.after(run, path, (dir / "other").string());
    EXPECT_EQ(unpack::probe_message_file(run, path.c_str()), 0);
  }
  // a file still open is not yet the file
  const auto own_run = std::make_unique<unpack::Run>();  // a Run is too large for the stack
  unpack::Run& run = *own_run;
  run.settings.set_unique_names(1);
  ScratchDir dir;
  const std::string path = (dir / "open").string();
  output::OutputFile f = run.output_dir.create(path.c_str());
  ASSERT_TRUE(f);
  f.write(message.data(), message.size());
  f.flush();
  write_file(path, plain);
  EXPECT_EQ(unpack::probe_message_file(run, path.c_str()), 0);
}

TEST(ProbeMessageFile, unreadable_file_is_no_message) {
  base::set_log_output(base::log_stderr);
  ScratchDir dir;
  const std::string path = (dir / "missing").string();
  for (int quiet : {0, 1}) {
    SCOPED_TRACE(quiet);
    const auto own_run = std::make_unique<unpack::Run>();  // a Run is too large for the stack
    unpack::Run& run = *own_run;
    run.settings.set_quiet(quiet);
    int result = 99;
    const std::string err = testing_support::capture_stderr(
        [&] { result = unpack::probe_message_file(run, path.c_str()); });
    EXPECT_EQ(result, 0);
    if (quiet) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(":MIME_is_file_mime:ERROR: cannot open file '" + path + "' for reading (" +
                         std::strerror(ENOENT) + ")"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.rfind("mime:", 0), 0u) << err;
    }
  }
}

}  // namespace
