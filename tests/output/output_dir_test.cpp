#include "output/output_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"
#include "unpack/unpack.h"

using namespace mailvex;

namespace {

unpack::Run test_run;  // the run the cases of this file share

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Saves the engine settings a test changes and puts them back afterwards.
class GlobalsGuard {
 public:
  GlobalsGuard() : saved_(test_run.settings) {}
  ~GlobalsGuard() { test_run.settings = saved_; }
  GlobalsGuard(const GlobalsGuard&) = delete;
  GlobalsGuard& operator=(const GlobalsGuard&) = delete;

 private:
  unpack::Settings saved_;
};

std::string unique_name(const ScratchDir& dir, const std::string& wanted, int method) {
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "%s", wanted.c_str());
  EXPECT_EQ(output::make_unique_name(dir.str().c_str(), buf.data(), method), 0);
  return buf.data();
}

bool exists_entry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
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

TEST(MakeUniqueName, counter_placement_by_method) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted + " method " + std::to_string(c.method));
    ScratchDir dir;
    for (const auto& e : c.existing) write_file(dir / e, "x");
    EXPECT_EQ(unique_name(dir, c.wanted, c.method), c.want);
  }
}

TEST(MakeUniqueName, any_directory_entry_counts_as_taken) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("nowhere", (dir / "a.txt").c_str()), 0);  // dangling link
  ASSERT_EQ(::symlink("a.txt", (dir / "a_1.txt").c_str()), 0);  // link to a link
  ASSERT_EQ(::mkdir((dir / "a_2.txt").c_str(), 0700), 0);       // directory
  ASSERT_EQ(::mkfifo((dir / "a_3.txt").c_str(), 0600), 0);      // FIFO
  EXPECT_EQ(unique_name(dir, "a.txt", 1), "a_4.txt");
}

// Many parts of one name, with names handed out but never written, later counters taken by
// someone else, and the newest file removed again: every answer is the first free counter.
TEST(MakeUniqueName, repeated_names_get_the_first_free_counter) {
  for (const int method : {1, 2, 3}) {
    SCOPED_TRACE(method);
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
      const std::string got = unique_name(dir, "same.txt", method);
      ASSERT_EQ(got, want) << "step " << step;
      last_got = got;
      if (roll != 2) {
        write_file(dir / got, "part");
        written.push_back(got);
      }
    }
  }
}

TEST(MakeUniqueName, missing_directory_leaves_the_name) {
  ScratchDir dir;
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "report.pdf");
  const std::string missing = (dir / "none").string();
  output::make_unique_name(missing.c_str(), buf.data(), 1);
  EXPECT_STREQ(buf.data(), "report.pdf");
}

// A taken name that fills the 127 characters of the name buffer: the counter and the extension
// stay, the stem gets shorter, and the result is never an existing file.
TEST(MakeUniqueName, long_names_keep_counter_and_extension) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.substr(0, 3) + " method " + std::to_string(c.method) + " taken " +
                 std::to_string(c.taken_counters));
    ScratchDir dir;
    write_file(dir / c.wanted, "original");
    std::string expected_last;
    for (int n = 1; n <= c.taken_counters + 1; ++n) {
      std::string got = unique_name(dir, c.wanted, c.method);
      EXPECT_LE(got.size(), 127u);
      EXPECT_NE(got, c.wanted);
      EXPECT_FALSE(exists_entry((dir / got).string())) << got;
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

TEST(MakeUniqueName, cut_never_splits_a_utf8_character) {
  ScratchDir dir;
  std::string stem;
  while (stem.size() < 122) stem += "\xC3\xA9";  // é, 122 bytes
  const std::string wanted = stem + ".pdf";      // 126 bytes; with "_1" the stem loses one byte
  write_file(dir / wanted, "x");
  const std::string got = unique_name(dir, wanted, 1);
  EXPECT_TRUE(valid_utf8(got)) << got;
  EXPECT_EQ(got, stem.substr(0, 120) + "_1.pdf");
}

// A deep output directory leaves less room than the name buffer: the whole path stays within
// 1022 characters and the counter still comes through.
TEST(MakeUniqueName, path_limit_shortens_the_stem) {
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
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "%s", wanted.c_str());
  output::make_unique_name(dir.c_str(), buf.data(), 1);
  const std::string got = buf.data();
  EXPECT_EQ(got, std::string(34, 'n') + "_1.pdf");
  EXPECT_LE(dir.size() + 1 + got.size(), 1022u);
}

TEST(SetRenameMethod, accepts_one_to_three_only) {
  GlobalsGuard guard;
  base::set_log_output(base::log_stderr);
  struct Case {
    int method;
    int want_result;
    int want_stored;
  };
  const Case cases[] = {{3, 0, 3}, {0, -1, 3}, {4, -1, 3}, {2, 0, 2}, {-1, -1, 2}, {1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    int result = 99;
    const std::string err = testing_support::capture_stderr(
        [&] { result = unpack::set_rename_method(test_run.settings, c.method); });
    EXPECT_EQ(result, c.want_result);
    EXPECT_EQ(test_run.settings.rename_method, c.want_stored);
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

TEST(MakeNameFree, follows_the_settings_and_the_buffer_size) {
  GlobalsGuard guard;
  struct Case {
    int unique;
    int method;
    int size;
    std::string want;
  };
  const Case cases[] = {
      {1, 1, 128, "letter_1.txt"}, {1, 2, 128, "1_letter.txt"}, {1, 3, 128, "letter.txt_1"},
      {0, 1, 128, "letter.txt"},   {1, 1, 11, "lett_1.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unique) + "/" + std::to_string(c.method) + "/" +
                 std::to_string(c.size));
    ScratchDir dir;
    write_file(dir / "letter.txt", "x");
    unpack::set_unique_names(test_run.settings, c.unique);
    unpack::set_rename_method(test_run.settings, c.method);
    std::vector<char> buf(static_cast<std::size_t>(c.size), '\0');
    std::snprintf(buf.data(), buf.size(), "letter.txt");
    EXPECT_EQ(output::make_name_free(dir.str().c_str(), buf.data(), c.size), 0);
    EXPECT_EQ(std::string(buf.data()), c.want);
  }
}

// What is in the way of an output file, and what create_output makes of it.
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
  GlobalsGuard guard;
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
    unpack::set_unique_names(test_run.settings, c.unique);
    errno = 0;
    std::FILE* f = output::create_output(path.c_str());
    const int err = errno;
    EXPECT_EQ(f != nullptr, c.want_open);
    if (f != nullptr) {
      std::fputs("new", f);
      EXPECT_EQ(std::fclose(f), 0);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_file(path), "new");
    } else {
      EXPECT_NE(err, 0);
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

TEST(CreateOutput, mode_follows_the_umask) {
  GlobalsGuard guard;
  test_run.settings.unique_names = 1;
  ScratchDir out;
  const mode_t old = ::umask(027);
  std::FILE* f = output::create_output((out / "m").c_str());
  ::umask(old);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(::stat((out / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LooksLikeMessage, header_lines_decide) {
  GlobalsGuard guard;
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
    ScratchDir dir;
    write_file(dir / "probe", c.contents);
    unpack::set_qmail_bounce(test_run.settings, c.qmail_bounce);
    EXPECT_EQ(output::looks_like_message((dir / "probe").c_str()), c.want);
    // the same file just written and closed by the program itself, in pieces of every size
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE("written in pieces of " + std::to_string(piece));
      const std::string path = (dir / ("written" + std::to_string(piece))).string();
      std::FILE* f = output::create_output(path.c_str());
      ASSERT_NE(f, nullptr);
      for (std::size_t at = 0; at < c.contents.size(); at += piece) {
        std::fwrite(c.contents.data() + at, 1, std::min(piece, c.contents.size() - at), f);
      }
      std::fclose(f);
      EXPECT_EQ(read_file(path), c.contents);
      EXPECT_EQ(output::looks_like_message(path.c_str()), c.want);
    }
  }
}

// What the program has just written is tested as written only while that file is the last one it
// wrote and has neither been removed nor renamed; otherwise the file itself is read.
TEST(LooksLikeMessage, reads_the_file_once_the_program_has_moved_on) {
  GlobalsGuard guard;
  test_run.settings.unique_names = 1;
  const std::string message = "From: a\nSubject: b\n\nbody\n";
  const std::string plain = "just text\n";
  // the message written by the program, its stream still open
  const auto start_output = [&](const std::string& path) {
    std::FILE* f = output::create_output(path.c_str());
    if (f != nullptr) std::fwrite(message.data(), 1, message.size(), f);
    return f;
  };
  struct Case {
    const char* what;
    void (*after)(const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"another file written",
       [](const std::string&, const std::string& other) {
         std::fclose(output::create_output(other.c_str()));
       }},
      {"name released",
       [](const std::string& path, const std::string&) { output::name_released(path.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = (dir / "part").string();
    std::FILE* f = start_output(path);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(output::looks_like_message(path.c_str()), 1);
    write_file(path, plain);  // changed behind the program's back
    c.after(path, (dir / "other").string());
    EXPECT_EQ(output::looks_like_message(path.c_str()), 0);
  }
  // a stream still open is not yet the file
  ScratchDir dir;
  const std::string path = (dir / "open").string();
  std::FILE* f = start_output(path);
  ASSERT_NE(f, nullptr);
  std::fflush(f);
  write_file(path, plain);
  EXPECT_EQ(output::looks_like_message(path.c_str()), 0);
  std::fclose(f);
}

TEST(LooksLikeMessage, unreadable_file_is_no_message) {
  GlobalsGuard guard;
  base::set_log_output(base::log_stderr);
  ScratchDir dir;
  const std::string path = (dir / "missing").string();
  for (int quiet : {0, 1}) {
    SCOPED_TRACE(quiet);
    output::set_naming_quiet(quiet);
    int result = 99;
    const std::string err =
        testing_support::capture_stderr([&] { result = output::looks_like_message(path.c_str()); });
    EXPECT_EQ(result, 0);
    if (quiet) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(":MIME_is_file_mime:ERROR: cannot open file '" + path + "' for reading (" +
                         std::strerror(ENOENT) + ")"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
