// The output file type: bytes go out in whole buffer units, reservations decode straight into the
// buffer, failures are reported, moves keep the file, and the first-bytes record follows the file
// created last.
#include "output/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/manifest.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;

output::OutputFile open_new(const std::string& path, output::WrittenHead* head = nullptr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  return output::OutputFile(fd, head, head != nullptr ? head->start(path.c_str()) : 0);
}

std::size_t on_disk(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::size_t>(st.st_size);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// After every write, what the file holds plus what waits is what was written; with chunks, the
// file grows by whole chunks only and less than a chunk waits; without, the buffer is written out
// only when it fills up.
TEST(OutputFile, bytes_go_out_in_whole_units) {
  struct Case {
    const char* what;
    std::size_t capacity;  // 0: the default buffer
    std::size_t chunk;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"default, small writes", 0, 0, std::vector<std::size_t>(300, 1000)},
      {"default, large writes", 0, 0, {1, 70000, 200000, 65536, 65535, 3}},
      {"chunks with room above", 1100, 1000, {1, 999, 1, 500, 2000, 3000, 99, 1024, 1}},
      {"chunks the size of the buffer", 1000, 1000, {999, 1, 1, 2500, 1000, 7}},
      {"no chunks", 1000, 0, {999, 1, 1, 2500, 1000, 7, 600, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = (dir / "f").string();
    output::OutputFile f = open_new(path);
    ASSERT_TRUE(f);
    const std::size_t unit = c.capacity == 0 ? output::OutputFile::default_buffer_size
                             : c.chunk == 0  ? c.capacity
                                             : c.chunk;
    if (c.capacity != 0) {
      ASSERT_TRUE(f.set_buffer(c.capacity, c.chunk));
    }
    std::string all;
    unsigned seed = 0;
    for (const std::size_t n : c.writes) {
      const std::string piece = pattern(n, ++seed);
      const std::size_t before = on_disk(path);
      const std::size_t waiting_before = f.waiting();
      ASSERT_TRUE(f.write(piece.data(), piece.size()));
      all += piece;
      const std::size_t now = on_disk(path);
      ASSERT_EQ(now + f.waiting(), all.size()) << "after " << n;
      if (c.chunk != 0 || c.capacity == 0) {
        EXPECT_EQ(now % unit, 0u) << now;
        EXPECT_LT(f.waiting(), unit);
      } else if (waiting_before + n < c.capacity) {
        EXPECT_EQ(now, before);  // it fits: it waits
      } else {
        EXPECT_GT(now, before);  // the buffer filled up, or the write was larger than it
      }
    }
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_file(path), all);
  }
}

TEST(OutputFile, reservations_decode_into_the_buffer) {
  ScratchDir dir;
  const std::string path = (dir / "f").string();
  {
    // without chunks: a reservation that does not fit writes out what waits first
    output::OutputFile f = open_new(path);
    ASSERT_TRUE(f.set_buffer(100));
    char* p = f.reserve(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(f.room(), 100u);
    std::memset(p, 'a', 95);
    EXPECT_TRUE(f.commit(95));
    EXPECT_EQ(f.waiting(), 95u);
    EXPECT_EQ(on_disk(path), 0u);
    char* q = f.reserve(5);
    EXPECT_EQ(q, p + 95);
    q = f.reserve(6);
    EXPECT_EQ(q, p);  // written out, the buffer starts again
    EXPECT_EQ(on_disk(path), 95u);
    EXPECT_EQ(f.reserve(101), nullptr);
    std::memset(q, 'b', 3);
    EXPECT_TRUE(f.commit(3));
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_file(path), std::string(95, 'a') + "bbb");
  }
  {
    // with chunks: committing up to a chunk writes it out, the rest moves to the front
    const std::string path2 = (dir / "g").string();
    output::OutputFile f = open_new(path2);
    ASSERT_TRUE(f.set_buffer(150, 100));
    std::string all;
    for (int line = 0; line < 40; ++line) {
      char* p = f.reserve(50);
      ASSERT_NE(p, nullptr);
      ASSERT_GE(f.room(), 50u);
      const std::string text = pattern(static_cast<std::size_t>(7 + line % 43), line);
      std::memcpy(p, text.data(), text.size());
      EXPECT_TRUE(f.commit(text.size()));
      all += text;
      EXPECT_LT(f.waiting(), 100u);
      EXPECT_EQ(on_disk(path2) % 100, 0u);
      EXPECT_EQ(on_disk(path2) + f.waiting(), all.size());
    }
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_file(path2), all);
  }
}

TEST(OutputFile, failures_are_reported) {
  // a device that is always full: the first write that reaches it fails, and so does the close
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  output::WrittenHead head;
  output::OutputFile f(fd, &head, head.start("/dev/full"));
  EXPECT_TRUE(f.write("abc", 3));  // waits in the buffer
  EXPECT_EQ(f.error(), 0);
  EXPECT_FALSE(f.flush());
  EXPECT_EQ(f.error(), ENOSPC);
  EXPECT_FALSE(f.write("d", 1));
  const std::string big(200000, 'x');
  EXPECT_FALSE(f.write(big.data(), big.size()));
  errno = 0;
  EXPECT_EQ(f.close(), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(f.close(), -1);  // the same answer again
  EXPECT_EQ(head.find("/dev/full"), nullptr);

  // a file that could not be created
  output::OutputFile none = output::OutputFile::failed(EACCES);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), EACCES);
  EXPECT_FALSE(none.write("x", 1));
  EXPECT_EQ(none.reserve(1), nullptr);
  EXPECT_EQ(none.stream(), nullptr);
  EXPECT_EQ(none.close(), -1);
  EXPECT_EQ(errno, EACCES);

  const output::OutputFile nothing;
  EXPECT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), 0);
}

TEST(OutputFile, close_and_going_away_write_out_what_waits) {
  ScratchDir dir;
  const std::string path = (dir / "f").string();
  {
    output::OutputFile f = open_new(path);
    EXPECT_TRUE(f.write("waiting", 7));
    EXPECT_EQ(on_disk(path), 0u);
    errno = EDOM;
  }
  EXPECT_EQ(errno, EDOM);  // going away tells nobody anything
  EXPECT_EQ(read_file(path), "waiting");
}

TEST(OutputFile, moves_keep_the_file_and_its_stream) {
  ScratchDir dir;
  const std::string first = (dir / "first").string();
  const std::string second = (dir / "second").string();
  output::OutputFile a = open_new(first);
  std::FILE* s = a.stream();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(a.stream(), s);  // one stream per file
  std::fputs("ab", s);
  a.write("cd", 2);
  output::OutputFile b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from file is closed
  std::fputs("ef", s);
  output::OutputFile c = open_new(second);
  c.write("other", 5);
  c = std::move(b);  // the second file is closed first, complete
  EXPECT_EQ(read_file(second), "other");
  std::fputs("gh", s);
  EXPECT_EQ(c.close(), 0);
  EXPECT_EQ(read_file(first), "abcdefgh");
}

TEST(WrittenHead, only_the_file_created_last_adds) {
  output::WrittenHead head;
  const unsigned long one = head.start("one");
  head.add(one, "abc", 3);
  EXPECT_EQ(head.find("one"), nullptr);  // not closed yet
  head.closed(one, true);
  ASSERT_NE(head.find("one"), nullptr);
  EXPECT_EQ(*head.find("one"), "abc");
  EXPECT_EQ(head.find("two"), nullptr);

  const unsigned long two = head.start("two");
  EXPECT_NE(two, one);
  EXPECT_EQ(head.find("one"), nullptr);
  head.add(one, "late", 4);  // the earlier file no longer counts
  head.closed(one, true);
  head.add(two, "x", 1);
  head.closed(two, false);  // a failed close
  EXPECT_EQ(head.find("two"), nullptr);

  const unsigned long three = head.start("three");
  head.add(three, std::string(output::WrittenHead::capacity, 'a').data(),
           output::WrittenHead::capacity);
  head.closed(three, true);
  EXPECT_NE(head.find("three"), nullptr);
  const unsigned long four = head.start("four");
  head.add(four, std::string(output::WrittenHead::capacity, 'a').data(),
           output::WrittenHead::capacity);
  head.add(four, "b", 1);  // one byte more than it keeps
  head.closed(four, true);
  EXPECT_EQ(head.find("four"), nullptr);

  const unsigned long five = head.start("five");
  head.add(five, "y", 1);
  head.lose(five);
  head.closed(five, true);
  EXPECT_EQ(head.find("five"), nullptr);

  const unsigned long six = head.start("six");
  head.closed(six, true);
  head.forget("other");
  EXPECT_NE(head.find("six"), nullptr);
  head.forget("six");
  EXPECT_EQ(head.find("six"), nullptr);
}

}  // namespace

namespace {

// A full device stops every file of the run: the one that met it, and any other still open,
// writes nothing more. Any other failure is noted and writing goes on.
TEST(WriteFailures, full_device_stops_every_file) {
  const int full_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full_fd < 0) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  const std::string other_path = (dir / "other").string();
  output::WriteFailures failures;
  const int other_fd = ::open(other_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(other_fd, 0);
  output::OutputFile other(other_fd, nullptr, 0, &failures);
  EXPECT_TRUE(other.write("before", 6));
  EXPECT_TRUE(other.flush());
  EXPECT_FALSE(failures.any());

  output::OutputFile full(full_fd, nullptr, 0, &failures);
  EXPECT_TRUE(full.write("abc", 3));
  EXPECT_EQ(full.close(), -1);
  EXPECT_TRUE(failures.any());
  EXPECT_TRUE(failures.stopped());
  EXPECT_EQ(failures.stop_error(), ENOSPC);

  EXPECT_TRUE(other.write("after", 5));  // waits in the buffer
  EXPECT_FALSE(other.flush());
  EXPECT_EQ(other.error(), ENOSPC);
  EXPECT_EQ(other.close(), -1);
  EXPECT_EQ(read_file(other_path), "before");
}

TEST(WriteFailures, only_a_full_device_or_the_size_limit_stops) {
  struct Case {
    int error;
    bool stops;
  };
  const Case cases[] = {
      {EIO, false}, {EISDIR, false}, {EACCES, false}, {ENOSPC, true}, {EFBIG, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    output::WriteFailures failures;
    failures.note(c.error);
    EXPECT_TRUE(failures.any());
    EXPECT_EQ(failures.stopped(), c.stops);
    EXPECT_EQ(failures.stop_error(), c.stops ? c.error : 0);
  }
}

// A byte cap cuts the file whose writes pass it at exactly the cap, whatever the sizes of the
// writes and the buffer, and lets no later byte through to any counted file; the limit record
// names the file cut, and the file's own record says it is not complete.
TEST(WriteCaps, bytes_stop_at_the_cap_whatever_the_writes) {
  struct Case {
    const char* what;
    long long cap;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"under the cap", 200000, {1, 70000, 65536, 3}},
      {"exactly the cap", 135540, {1, 70000, 65536, 3}},
      {"one byte short", 135539, {1, 70000, 65536, 3}},
      {"inside a large write", 100000, {1, 70000, 65536, 3}},
      {"inside the first write", 5, {70000}},
      {"one byte", 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = (dir / "f").string();
    const std::string later_path = (dir / "later").string();
    std::FILE* records = std::tmpfile();
    ASSERT_NE(records, nullptr);
    output::Manifest manifest;
    manifest.set_stream(records);
    output::WriteCaps caps(&manifest);
    caps.set(output::WriteCaps::none, c.cap);
    ASSERT_TRUE(caps.admit());
    output::WrittenHead head;
    const unsigned long stream = head.start(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    caps.opened(stream, path.c_str());
    output::OutputFile out(fd, &head, stream, nullptr, &caps);
    std::string written;
    for (std::size_t n : c.writes) {
      const std::string piece = pattern(n, static_cast<unsigned>(written.size()));
      EXPECT_TRUE(out.write(piece.data(), piece.size()));  // a cut is no write failure
      written += piece;
    }
    EXPECT_EQ(out.close(), 0);
    const auto total = static_cast<long long>(written.size());
    const bool cut = total > c.cap;
    EXPECT_EQ(read_file(path),
              written.substr(0, cut ? static_cast<std::size_t>(c.cap) : written.size()));
    EXPECT_EQ(caps.reached() != nullptr, cut);
    // no new file once the cap is reached (nor once it is used up exactly)
    EXPECT_EQ(caps.admit(), total < c.cap);

    output::ManifestEntry entry;
    entry.path = path.c_str();
    manifest.record(entry);
    std::fflush(records);
    std::rewind(records);
    std::string text;
    for (int ch = std::fgetc(records); ch != EOF; ch = std::fgetc(records))
      text += static_cast<char>(ch);
    std::fclose(records);
    const std::string limit =
        "{\"type\":\"limit\",\"limit\":\"max-bytes\",\"value\":" + std::to_string(c.cap) +
        ",\"level\":0,\"message\":null,\"file\":\"f\"}\n";
    const std::string record_end = "\"complete\":false,\"error\":\"cut at the max-bytes limit\"}\n";
    if (cut) {
      EXPECT_EQ(text.substr(0, limit.size()), limit);
      EXPECT_NE(text.find(record_end), std::string::npos) << text;
    } else if (total == c.cap) {
      // reached by the admission that found no byte left: no file was cut
      EXPECT_EQ(text.find("\"complete\""), std::string::npos) << text;
      EXPECT_NE(text.find("\"limit\":\"max-bytes\""), std::string::npos) << text;
      EXPECT_NE(text.find("\"file\":null"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("limit"), std::string::npos) << text;
      EXPECT_EQ(text.find("\"complete\""), std::string::npos) << text;
    }
    if (!cut) continue;
    // a later counted file gets nothing
    const int later_fd = ::open(later_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(later_fd, 0);
    output::OutputFile later(later_fd, nullptr, 0, nullptr, &caps);
    EXPECT_TRUE(later.write("more", 4));
    EXPECT_EQ(later.close(), 0);
    EXPECT_EQ(read_file(later_path), "");
  }
}

// Files 1..N are admitted, the next is not, and the cap stays reached.
TEST(WriteCaps, files_up_to_the_cap) {
  for (long long cap : {1LL, 2LL, 5LL}) {
    SCOPED_TRACE(cap);
    output::WriteCaps caps;
    caps.set(cap, output::WriteCaps::none);
    for (long long i = 0; i < cap; ++i) {
      EXPECT_TRUE(caps.admit());
      caps.opened(static_cast<unsigned long>(i + 1), "f");
      caps.closed(static_cast<unsigned long>(i + 1));
    }
    EXPECT_EQ(caps.reached(), nullptr);
    EXPECT_FALSE(caps.admit());
    EXPECT_STREQ(caps.reached(), "max-files");
    EXPECT_FALSE(caps.admit());
  }
  output::WriteCaps none;
  none.set(0, -1);  // no value above 0: no cap
  EXPECT_FALSE(none.on());
}

}  // namespace
