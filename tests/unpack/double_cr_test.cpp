#include "unpack/double_cr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "testing.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Header blocks of one input read as the engine reads them, with the run's double-CR files as
// the sink.
class Stream {
 public:
  Stream(unpack::Run& run, std::string data)
      : data_(std::move(data)), f_(nullptr, run.line_ends, run.settings.reader) {
    fp_.reset(data_.empty() ? std::tmpfile() : ::fmemopen(data_.data(), data_.size(), "rb"));
    if (!fp_) std::abort();
    f_.attach(fp_.get());
    // header blocks of an LF message, whose first line has been read
    run.line_ends.decide(false);
    reader_ = std::make_unique<mime::HeaderReader>(f_, run.settings.header, run.settings.words,
                                                   run.header_state, run.double_cr);
  }
  int read(mime::PartHeaders& h) { return reader_->read_and_parse(h); }
  std::string next_line() {
    std::array<char, 4096> line{};
    return f_.read_line(line.data(), static_cast<int>(line.size())) ? line.data() : "<none>";
  }

 private:
  std::string data_;
  File fp_;
  mime::LineReader f_;
  std::unique_ptr<mime::HeaderReader> reader_;
};

// Every case has a run of its own, whose line ends its streams share.
class DoubleCrFiles : public testing::Test {
 protected:
  void SetUp() override { run_.double_cr.set_dir(dir_.str().c_str()); }
  ScratchDir dir_;
  unpack::Run run_;
};

std::string path_of(const unpack::DoubleCrFiles::Path& p) { return p.data(); }

}  // namespace

TEST_F(DoubleCrFiles, rest_of_line_goes_to_the_next_free_file) {
  write_file(dir_ / "doubleCR.1", "taken");
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "doubleCR.2").c_str()), 0);
  Stream in(run_, "Subject: x\r\rrest of it\nFrom: a\n\nSubject: y\r\rsecond\xFF\n\nbody\n");
  mime::PartHeaders h;
  EXPECT_FALSE(run_.double_cr.pending());
  ASSERT_EQ(in.read(h), 0);
  EXPECT_TRUE(run_.double_cr.pending());
  EXPECT_STREQ(h.subject.data(), " x");
  EXPECT_EQ(read_file(dir_ / "doubleCR.3"), "rest of it\n");
  // created by the run's output directory, which keeps the first bytes for the message probe
  const std::string* head = run_.output_dir.written_head((dir_ / "doubleCR.3").c_str());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(*head, "rest of it\n");
  EXPECT_EQ(read_file(dir_ / "doubleCR.1"), "taken");
  struct stat st;
  EXPECT_NE(::lstat((dir_ / "nowhere").c_str(), &st), 0);  // the dangling link was not followed
  EXPECT_EQ(path_of(run_.double_cr.take_pending()), (dir_ / "doubleCR.3").string());
  EXPECT_FALSE(run_.double_cr.pending());

  ASSERT_EQ(in.read(h), 0);
  EXPECT_TRUE(run_.double_cr.pending());
  EXPECT_EQ(read_file(dir_ / "doubleCR.4"), "second\xFF\n");
  EXPECT_EQ(path_of(run_.double_cr.take_pending()), (dir_ / "doubleCR.4").string());
  EXPECT_EQ(in.next_line(), "body\n");
}

TEST_F(DoubleCrFiles, counter_only_grows) {
  for (int i = 1; i <= 3; ++i) {
    Stream in(run_, "Subject: x\r\rdata" + std::to_string(i) + "\n\n");
    mime::PartHeaders h;
    ASSERT_EQ(in.read(h), 0);
    // Even after the earlier files went away, the next number is used.
    const std::string path = path_of(run_.double_cr.take_pending());
    EXPECT_EQ(read_file(path), "data" + std::to_string(i) + "\n");
    std::remove(path.c_str());
    EXPECT_EQ(path, (dir_ / ("doubleCR." + std::to_string(i))).string());
  }
}

TEST_F(DoubleCrFiles, saving_off_writes_nothing) {
  run_.settings.set_decode_doublecr(0);
  Stream in(run_, "Subject: x\r\rContent-Type: text/html\n\n");
  mime::PartHeaders h;
  ASSERT_EQ(in.read(h), 0);
  EXPECT_FALSE(run_.double_cr.pending());
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_TRUE(testing_support::list_dir(dir_.path()).empty());
}

TEST_F(DoubleCrFiles, data_up_to_the_end_of_input) {
  Stream in(run_, "Subject: x\r\rtail without end");
  mime::PartHeaders h;
  EXPECT_EQ(in.read(h), -1);
  EXPECT_TRUE(run_.double_cr.pending());
  EXPECT_EQ(read_file(dir_ / "doubleCR.1"), "tail without end");
}

TEST_F(DoubleCrFiles, file_that_cannot_be_created) {
  const std::string missing = (dir_ / "missing").string();
  run_.double_cr.set_dir(missing.c_str());
  base::set_log_output(base::log_stderr);
  int result = 0;
  mime::PartHeaders h;
  const std::string err = testing_support::capture_stderr([&] {
    Stream in(run_, "Subject: x\r\rFrom: a\n\n");
    result = in.read(h);
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(run_.double_cr.pending());  // no file was written: nothing to follow up
  EXPECT_EQ(h.content_type, mime::CTYPE_UNKNOWN);
  EXPECT_NE(err.find("MIME_headers:"), std::string::npos) << err;
  EXPECT_NE(err.find("MIMEH_save_doubleCR:ERROR: unable to open '" + missing +
                     "/doubleCR.1' to write (No such file or directory)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(run_.output_dir.failures().any());
}

TEST_F(DoubleCrFiles, name_that_does_not_fit) {
  // A directory so long that "/doubleCR.N" is cut to "/doubleCR", and that name exists: no
  // number can ever make it free. Nothing is written and the header reading goes on.
  std::string long_dir = dir_.str();
  while (long_dir.size() + 1 + 200 < 1013) long_dir.append("/").append(200, 'd');
  const std::size_t rest = 1013 - long_dir.size() - 1;
  long_dir.append("/").append(rest, 'e');
  ASSERT_EQ(long_dir.size(), 1013u);
  std::filesystem::create_directories(long_dir + "/doubleCR");
  run_.double_cr.set_dir(long_dir.c_str());
  Stream in(run_, "Subject: x\r\rContent-Type: text/html\n\n");
  mime::PartHeaders h;
  EXPECT_EQ(in.read(h), 0);
  EXPECT_TRUE(run_.double_cr.pending());
  EXPECT_EQ(path_of(run_.double_cr.take_pending()), "");
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(testing_support::list_dir(long_dir), std::set<std::string>{"doubleCR"});
}

TEST_F(DoubleCrFiles, output_directory) {
  // A null directory keeps the one set before.
  run_.double_cr.set_dir(nullptr);
  Stream in(run_, "Subject: x\r\rdata\n\n");
  mime::PartHeaders h;
  ASSERT_EQ(in.read(h), 0);
  EXPECT_EQ(read_file(dir_ / "doubleCR.1"), "data\n");

  // A 2000-character directory keeps 1022 characters: then "/doubleCR.2" no longer fits.
  const std::string huge(2000, 'h');
  run_.double_cr.set_dir(huge.c_str());
  Stream in2(run_, "Subject: x\r\rdata\n\n");
  ASSERT_EQ(in2.read(h), 0);
  EXPECT_EQ(path_of(run_.double_cr.take_pending()), "");
}

TEST_F(DoubleCrFiles, nothing_pending_in_a_new_run) {
  unpack::Run run;
  EXPECT_FALSE(run.double_cr.pending());
  EXPECT_EQ(path_of(run.double_cr.take_pending()), "");
}

// Every file saved is listed in the manifest of the run, at the level the manifest holds when
// the file is closed; a file that could not be created is listed as not complete, without a size.
TEST_F(DoubleCrFiles, saved_files_are_listed_in_the_manifest_of_the_run) {
  ScratchDir records;
  File out{std::fopen((records / "manifest").c_str(), "w+")};
  ASSERT_TRUE(out);
  run_.manifest.set_stream(out.get());
  mime::PartHeaders h;
  run_.manifest.set_level(2);
  Stream first(run_, "Subject: x\r\rdata\n\n");
  ASSERT_EQ(first.read(h), 0);
  run_.manifest.set_level(5);
  Stream second(run_, "Subject: y\r\rlonger data\n\n");
  ASSERT_EQ(second.read(h), 0);
  const std::string missing = (dir_ / "missing").string();
  run_.double_cr.set_dir(missing.c_str());
  testing_support::capture_stderr([&] {
    Stream third(run_, "Subject: z\r\rlost\n\n");
    EXPECT_EQ(third.read(h), 0);
  });
  run_.manifest.set_stream(nullptr);
  out.reset();
  EXPECT_EQ(read_file(records / "manifest"),
            "{\"file\":\"doubleCR.1\",\"original\":null,\"names\":[],\"content_type\":null,"
            "\"encoding\":null,"
            "\"source\":\"double-cr\",\"level\":2,\"message\":null,\"size\":5,\"removed\":false}\n"
            "{\"file\":\"doubleCR.2\",\"original\":null,\"names\":[],\"content_type\":null,"
            "\"encoding\":null,"
            "\"source\":\"double-cr\",\"level\":5,\"message\":null,\"size\":12,\"removed\":false}\n"
            "{\"file\":\"doubleCR.3\",\"original\":null,\"names\":[],\"content_type\":null,"
            "\"encoding\":null,"
            "\"source\":\"double-cr\",\"level\":5,\"message\":null,\"size\":null,\"removed\":false,"
            "\"complete\":false,\"error\":\"" +
                std::string(std::strerror(ENOENT)) + "\"}\n");
}

// A header line that ends in CR CR carries uuencoded data whose lines are separated by lone CRs.
// Decoding that data must not change how the body after the header block is read: a CR inside
// a preamble line is not a line end there, so "abc CR --b" does not end the preamble.
TEST(DoubleCR, uudecoded_data_leaves_the_body_read_with_lf_breaks) {
  ScratchDir dir;
  const auto msg = dir / "in.eml";
  write_file(msg,
             "From: a@example.org\n"  // the first line ends in LF: an LF message
             "Subject: x\r\rbegin 644 a.txt\r#86)C\r`\rend\n"
             "Content-Type: multipart/mixed; boundary=b\n"
             "\n"
             "abc\r--b\n"
             "--b\n"
             "Content-Type: text/plain; name=t.txt\n"
             "\n"
             "part\n"
             "--b--\n");
  const auto out = dir / "out";
  const auto r = testing_support::run_mailvex({"-i", msg.string(), "-d", out.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(out / "a.txt"), "abc");
  // each without the line end before the boundary line that ends it
  EXPECT_EQ(read_file(out / "textfile0"), "abc\r--b");
  EXPECT_EQ(read_file(out / "t.txt"), "part");
}
