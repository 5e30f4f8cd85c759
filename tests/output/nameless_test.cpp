// The list of files written during one unpack and the removal of those with generated names.
#include "output/nameless.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "testing.h"

using namespace mailvex;

namespace {

namespace ts = testing_support;

// A scratch output directory, and the log going to standard error for the captures.
class Nameless : public ::testing::Test {
 protected:
  void SetUp() override { base::set_log_output(base::log_stderr); }
  void TearDown() override { base::set_log_output(base::log_stdout); }
  std::string dir() const { return out_.str(); }
  void make(const std::string& name) { ts::write_file(out_ / name, name + "\n"); }
  std::set<std::string> left() const { return ts::list_dir(out_.path()); }
  // Removes what the list says, verbosely; the log lines.
  std::string remove(output::NamelessFiles& list, output::Manifest& manifest) {
    return ts::capture_stderr(
        [&] { list.remove_all(dir().c_str(), false, true, manifest, outputs_); });
  }

  ts::ScratchDir out_;
  output::NamingOptions naming_;
  output::OutputDir outputs_{naming_};
};

// Each name is decided by its latest entry: generated names go, a name that a named part wrote
// later stays, and what was never listed as generated is never touched.
TEST_F(Nameless, the_latest_entry_of_a_name_decides) {
  struct Entry {
    bool generated;
    const char* name;
  };
  struct Case {
    const char* label;
    std::vector<Entry> entries;  // oldest first
    std::set<std::string> want_left;
  };
  const Case cases[] = {
      {"generated", {{true, "textfile0"}}, {"keep.txt", "textfile1"}},
      {"named later",
       {{true, "textfile0"}, {false, "textfile0"}},
       {"keep.txt", "textfile0", "textfile1"}},
      {"generated after named",
       {{false, "textfile0"}, {true, "textfile0"}},
       {"keep.txt", "textfile1"}},
      {"generated twice", {{true, "textfile1"}, {true, "textfile1"}}, {"keep.txt", "textfile0"}},
      {"several", {{true, "textfile0"}, {true, "textfile1"}, {false, "keep.txt"}}, {"keep.txt"}},
      {"named only", {{false, "textfile0"}}, {"keep.txt", "textfile0", "textfile1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"keep.txt", "textfile0", "textfile1"}) make(name);
    output::NamelessFiles list;
    output::Manifest manifest;
    for (const auto& e : c.entries) {
      if (e.generated) {
        list.add_generated(e.name);
      } else {
        list.add_named(e.name);
      }
    }
    const std::string log = remove(list, manifest);
    EXPECT_EQ(left(), c.want_left);
    EXPECT_EQ(log.find("Error removing"), std::string::npos) << log;
  }
}

TEST_F(Nameless, each_removal_is_reported_only_when_verbose) {
  make("textfile0");
  make("textfile1");
  output::Manifest manifest;
  {
    output::NamelessFiles list;
    list.add_generated("textfile0");
    EXPECT_EQ(remove(list, manifest), "Removed " + dir() + "/textfile0 [status = 0]\n");
  }
  output::NamelessFiles quiet;
  quiet.add_generated("textfile1");
  EXPECT_EQ(ts::capture_stderr(
                [&] { quiet.remove_all(dir().c_str(), false, false, manifest, outputs_); }),
            "");
  EXPECT_TRUE(left().empty());
}

// A removed file is handed back to the output directory: the record of its first bytes, which
// the message probe would read instead of the file, is gone with it.
TEST_F(Nameless, removed_file_is_released_to_the_output_directory) {
  const std::string path = dir() + "/textfile0";
  output::OutputFile file = outputs_.create(path.c_str());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.write("From: a\n", 8));
  ASSERT_EQ(file.close(), 0);
  ASSERT_NE(outputs_.written_head(path.c_str()), nullptr);
  output::Manifest manifest;
  output::NamelessFiles list;
  list.add_generated("textfile0");
  EXPECT_EQ(remove(list, manifest), "Removed " + path + " [status = 0]\n");
  EXPECT_TRUE(left().empty());
  EXPECT_EQ(outputs_.written_head(path.c_str()), nullptr);
}

// A file that cannot be removed gets a second manifest record saying it is kept; one that is
// already gone gets none.
TEST_F(Nameless, failed_removal_is_logged_and_recorded_as_kept) {
  std::filesystem::create_directory(out_ / "textfile0");
  make("textfile0/inside");
  ts::ScratchDir records;
  std::FILE* stream = std::fopen((records / "manifest").c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  output::Manifest manifest;
  manifest.set_stream(stream);
  output::NamelessFiles list;
  list.add_generated("gone");
  list.add_generated("textfile0");
  const std::string log = remove(list, manifest);
  std::fclose(stream);
  EXPECT_NE(log.find("Error removing '" + dir() + "/textfile0'; "), std::string::npos) << log;
  EXPECT_NE(log.find("Error removing '" + dir() + "/gone'; No such file or directory"),
            std::string::npos)
      << log;
  const std::string lines = ts::read_file(records / "manifest");
  EXPECT_EQ(lines.find("\"file\":\"gone\""), std::string::npos) << lines;
  EXPECT_NE(
      lines.find(
          "{\"file\":\"textfile0\",\"original\":null,\"names\":[],\"content_type\":null,"
          "\"encoding\":null,\"source\":\"generated-nameless\",\"level\":null,\"message\":null,"),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\"removed\":false}\n"), std::string::npos) << lines;
  EXPECT_EQ(left(), (std::set<std::string>{"textfile0"}));
}

// The written names are the debug listing, newest first; the removal takes them off, one
// DEBUG line each when debugging.
TEST_F(Nameless, written_names_are_listed_then_taken_off) {
  output::NamelessFiles list;
  output::Manifest manifest;
  for (const char* name : {"a.txt", "textfile0", "b.txt"}) list.add_written(name);
  EXPECT_EQ(ts::capture_stderr([&] { list.dump(); }), "b.txt\ntextfile0\na.txt\n");
  const std::string log =
      ts::capture_stderr([&] { list.remove_all(dir().c_str(), true, false, manifest, outputs_); });
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    const auto colon = line.find(':', std::string("mime:").size());
    EXPECT_EQ(line.rfind("mime:", 0), 0u) << line;
    got.push_back(colon == std::string::npos ? line : line.substr(colon + 1));
  }
  const std::vector<std::string> want = {
      " Popping file...", " Popped file 'b.txt'", " Popping file...", " Popped file 'textfile0'",
      " Popping file...", " Popped file 'a.txt'", " Popping file..."};
  EXPECT_EQ(got, want) << log;
  EXPECT_EQ(ts::capture_stderr([&] { list.dump(); }), "");
  EXPECT_TRUE(left().empty());  // written names are never removed
}

}  // namespace
