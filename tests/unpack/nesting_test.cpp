// The nesting bounds of a run: each one reached logs its WARNING, marks the run as not unpacked
// in full and leaves a limit record that names it, its value and the file concerned: the file
// that was not unpacked, or the part written plain instead of being walked (right after that
// part's own record).
#include "unpack/nesting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "testing.h"
#include "unpack/results.h"
#include "unpack/run.h"
#include "unpack/stream.h"

using namespace mailvex;

namespace {

namespace ts = testing_support;

// Splits text into lines without their line ends. Text after the last line end is dropped, so
// "a\nb" gives only "a", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// If this file were read, its part would be saved as inner.txt, so the absence of that name shows
// that the file was refused. Its length is also the size expected in the file's record.
const std::string message =
    "From: a@example.com\nContent-Type: text/plain; name=inner.txt\n\ninner\n";

// Containers nested `depth` deep inside one stream.
std::string nested_multiparts(int depth) {
  // The outermost container has the boundary b0. Each round of the loop opens a part of container
  // i that is itself container i + 1, so depth 2 gives b0, b1 and b2, which is depth + 1
  // containers, with the text part in the last.
  std::string m = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < depth; ++i) {
    m += "--b" + std::to_string(i) + "\n";
    m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
  }
  m += "--b" + std::to_string(depth) + "\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n";
  // Closes from the inside out, b2, b1, b0 for depth 2, so that each end line belongs to the
  // container open at that point.
  for (int i = depth; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
  return m;
}

// A saved file that a bound keeps from being read: the WARNING, the recursion limit's result,
// and a limit record after the file's own one, naming the bound and the file.
TEST(NestingBounds, a_refused_saved_file_gets_a_limit_record) {
  // One bound: how to bring the run up to it, and the warning, limit name and value that must come
  // out.
  struct Case {
    const char* what;
    std::function<void(unpack::Nesting&)> open_streams;  // where the run stands when it is opened
    const char* warning;
    const char* limit;
    int value;
  };
  // Each row puts one counter at its bound and keeps the others low, so just that bound can refuse
  // the file. Opening the file would add one more: chain 20 is reported as 21, streams at 32 as
  // 33, and total at 1024 as 1025.
  const Case cases[] = {
      {"the recursion limit, counting each saved file one level deeper",
       [](unpack::Nesting& n) {
         n.level = 1;
         n.chain = 20;
         n.streams = 1;
       },
       "mime:N:MIME_unpack_single_fp:WARNING: Current recursion level of 21 is greater than "
       "permitted 20",
       "recursion", 20},
      {"open streams",
       [](unpack::Nesting& n) {
         n.level = 1;
         n.chain = 1;
         n.streams = unpack::stream_bound(20);
       },
       "mime:N:MIME_unpack_single_fp:WARNING: Nesting depth of 33 exceeds the permitted 32, not "
       "descending further",
       "streams", 32},
      {"walks in all",
       [](unpack::Nesting& n) {
         n.level = 1;
         n.chain = 1;
         n.streams = 1;
         n.total = unpack::total_nesting_bound;
       },
       "mime:N:MIME_unpack_single_fp:WARNING: Nesting depth of 1025 exceeds the permitted 1024, "
       "not descending further",
       "walks", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::ScratchDir dir;
    const std::string path = (dir / "saved.eml").string();
    ts::write_file(path, message);
    unpack::Run run;
    base::File records{std::fopen((dir / "records").c_str(), "w+")};
    ASSERT_TRUE(records);
    run.manifest.set_stream(records.get());
    // Writes the saved file's own record first, as if a part had just been saved; the limit record
    // must then come as the second line.
    run.manifest.begin_part("saved.eml", false, false);
    run.manifest.part_written(path.c_str(), "message/rfc822", "7bit", 1);
    run.manifest.end_part();
    // Sets the counters just before the file is opened, on the same run that unpack_file uses.
    c.open_streams(run.nesting);

    // The warning has to go to stderr, since that is what is captured below.
    base::set_log_output(base::log_stderr);
    int r = 0;
    const std::string log = ts::capture_stderr([&] {
      r = unpack::unpack_file(run, dir.str().c_str(), path.c_str(), 1, nullptr,
                              unpack::Opened::saved_file);
    });
    // The manifest is detached before its stream is closed, because the run lives on to the end of
    // the loop body. Closing also flushes the records, so that they can be read back.
    run.manifest.set_stream(nullptr);
    records.reset();

    EXPECT_EQ(r, unpack::result::recursion_limit);
    EXPECT_TRUE(run.not_in_full);
    std::string masked = log;
    // Replaces the changing field after "mime:" with N. That prefix is 5 characters long, so the
    // search from 5 finds the colon that ends the field: "mime:42:MIME" becomes "mime:N:MIME".
    const auto colon = masked.find(':', 5);
    if (colon != std::string::npos) masked.replace(5, colon - 5, "N");
    EXPECT_EQ(masked, std::string(c.warning) + "\n");
    EXPECT_FALSE(ts::fs::exists(dir / "inner.txt")) << "the refused file was read";
    const auto lines = lines_of(ts::read_file(dir / "records"));
    // An ASSERT, since both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    const std::string first =
        "{\"file\":\"saved.eml\",\"original\":\"saved.eml\",\"names\":[],\"content_type\":"
        "\"message/rfc822\","
        "\"encoding\":\"7bit\",\"source\":\"mime-part\",\"level\":1,\"message\":null,\"size\":" +
        std::to_string(message.size()) + ",\"removed\":false}";
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], std::string("{\"type\":\"limit\",\"limit\":\"") + c.limit +
                            "\",\"value\":" + std::to_string(c.value) +
                            ",\"level\":1,\"message\":null,\"file\":\"saved.eml\"}");
  }
}

// Bounds met inside one stream: the entity not walked is written plain, and a limit record
// naming the bound and that file follows the file's own record.
TEST(NestingBounds, a_part_written_plain_is_named_by_its_limit_record) {
  // As above, but the bound is met while walking a message, so each row brings its own input and
  // may prepare the run.
  struct Case {
    const char* what;
    std::string message;
    std::function<void(unpack::Run&)> prepare;
    const char* warning;
    const char* limit;
    int value;
  };
  // With depth 200 the first row holds 201 containers, well past the 64 walks allowed, so the walk
  // that would be the 65th is refused. The second row needs just one container, because the table
  // of boundaries is already full when it starts.
  const Case cases[] = {
      {"walks at one level", nested_multiparts(200), [](unpack::Run&) {},
       "MIME_unpack_stage2:WARNING: Nesting depth of 65 exceeds the permitted 64, not descending "
       "further",
       "nesting", 64},
      {"boundary entries",
       "Content-Type: multipart/mixed; boundary=inner\n\n--inner\n"
       "Content-Type: text/plain; name=a.txt\n\na\n--inner--\n",
       [](unpack::Run& run) {
         // Fills the table up to its bound with names that differ from "inner", leaving no room
         // for the message's own boundary.
         for (int i = 0; i < unpack::boundary_bound; ++i)
           run.boundaries.push(("open" + std::to_string(i)).c_str());
       },
       "MIME_unpack_stage2:WARNING: 1024 boundaries are open, not adding 'inner'", "boundaries",
       1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::ScratchDir dir;
    const std::string input = (dir / "in.eml").string();
    ts::write_file(input, c.message);
    // Output gets a directory of its own, apart from the input and the records, so a file found
    // there was written by the run.
    const std::string out = (dir / "out").string();
    ts::fs::create_directory(out);
    unpack::Run run;
    c.prepare(run);
    base::File records{std::fopen((dir / "records").c_str(), "w+")};
    ASSERT_TRUE(records);
    run.manifest.set_stream(records.get());
    base::set_log_output(base::log_stderr);
    const std::string log = ts::capture_stderr(
        [&] { unpack::unpack_file(run, out.c_str(), input.c_str(), 1, nullptr); });
    run.manifest.set_stream(nullptr);
    records.reset();

    // First and last match at the same place means no second warning. Both searches also agree
    // when there is none at all; the next check rules that out.
    EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING")) << "one WARNING expected: " << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_TRUE(run.not_in_full);
    int named = 0;
    const auto lines = lines_of(ts::read_file(dir / "records"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // Compares two absences: a line must have both the limit name and the limit type, or
      // neither.
      EXPECT_EQ(line.find("\"limit\":\"") == std::string::npos,
                line.find("\"type\":\"limit\"") == std::string::npos)
          << "a file record names a bound: " << line;
      if (line.find("\"type\":\"limit\"") == std::string::npos) continue;
      ++named;
      // Everything a limit record holds up to the opening quote of the file name, which is the
      // only part not known beforehand.
      const std::string head = std::string("{\"type\":\"limit\",\"limit\":\"") + c.limit +
                               "\",\"value\":" + std::to_string(c.value) +
                               ",\"level\":1,\"message\":null,\"file\":\"";
      ASSERT_EQ(line.substr(0, head.size()), head) << line;
      // What follows the head is the name and the closing quote and brace, so 2 characters are
      // taken off: t.txt"} gives t.txt.
      const std::string file = line.substr(head.size(), line.size() - head.size() - 2);
      EXPECT_TRUE(ts::fs::exists(ts::fs::path(out) / file)) << line;
      // Guards the access to lines[i - 1]: a limit record may not be the first line.
      ASSERT_GT(i, 0u);
      // Searching backwards from position 0 can match only at the start of the line, so this tests
      // a prefix: the line before must be the record of the same file.
      EXPECT_EQ(lines[i - 1].rfind("{\"file\":\"" + file + "\",", 0), 0u)
          << "not right after the file's record: " << lines[i - 1];
    }
    // Without this the loop would pass on a manifest that holds no limit record.
    EXPECT_GE(named, 1) << "no record names the bound";
  }
}

}  // namespace
