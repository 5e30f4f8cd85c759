// Uuencoded files inside whole messages, run through the mailvex binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mailvex;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Each output line carries at most 45 bytes: one count character, then four characters per group
// of three. "Cat" becomes "#0V%T": the count 3 gives '#', and the sextets 16, 54, 5 and 52 give
// '0', 'V', '%' and 'T'. A last line holding only a backtick (count 0) closes the data; empty
// input yields just that line.
std::string uu_lines(const std::string& data, const std::string& eol) {
  // Zero maps to a backtick, not to a space, so no encoded line contains blanks that could be
  // trimmed in transit.
  auto enc = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); };
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 45) {
    const std::size_t n = std::min<std::size_t>(45, data.size() - at);
    out += enc(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      // A short final group is padded with zero bytes and still written as four characters. The
      // count at the start of the line is what tells a decoder to drop the padding.
      unsigned char b[3] = {0, 0, 0};
      for (std::size_t k = 0; k < 3 && i + k < n; ++k) {
        b[k] = static_cast<unsigned char>(data[at + i + k]);
      }
      out += enc(b[0] >> 2);
      out += enc(((b[0] & 3) << 4) | (b[1] >> 4));
      out += enc(((b[1] & 15) << 2) | (b[2] >> 6));
      out += enc(b[2] & 63);
    }
    out += eol;
  }
  return out + "`" + eol;
}

// The eol reaches the begin line, the data lines and the end line alike, so a segment never mixes
// line endings.
std::string segment(const std::string& name, const std::string& data,
                    const std::string& eol = "\n") {
  return "begin 644 " + name + eol + uu_lines(data, eol) + "end" + eol;
}

// Deterministic for a given seed, so expected bytes can be rebuilt. The first 256 bytes run from 0
// to 255, which means a payload of at least that size holds every byte value, NUL, CR and LF
// included; later bytes come from a generator that relies on unsigned wraparound.
std::string payload(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245U + 12345U;
    s[i] = static_cast<char>(i < 256 ? i : (x >> 16) & 0xFF);
  }
  return s;
}

// Expects text with bare LF; a CR already in front of an LF would be doubled.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The uuencoded lines as a quoted-printable body carries them.
std::string qp_escape(const std::string& text) {
  // Only '=' needs escaping here, since encoded lines use printable characters without blanks.
  std::string out;
  for (const char c : text) out += (c == '=') ? std::string("=3D") : std::string(1, c);
  return out;
}

// Stops before the blank line that ends a header block, so each test adds its own Content-Type and
// then the blank line.
const std::string head =
    "From: sender@example.com\n"
    "To: rcpt@example.com\n"
    "Subject: files\n"
    "MIME-Version: 1.0\n";

// One scratch directory per instance. The message sits beside the output directory rather than in
// it, so listing the scratch directory shows files written one level too high. Nothing here
// creates "out"; a test that needs files in it beforehand must create it before calling run().
struct MailRun {
  ScratchDir work;
  fs::path out() const { return work / "out"; }
  testing_support::RunResult run(const std::string& message, std::vector<std::string> extra = {}) {
    write_file(work / "msg.eml", message);
    std::vector<std::string> args{"-i", (work / "msg.eml").string(), "-d", out().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mailvex(args);
  }
};

TEST(UudecodeEndToEnd, uuencoded_files_in_every_kind_of_body) {
  // 10000 bytes make 222 full lines and one of 10 bytes, so the last group holds a single byte and
  // padding is exercised; 700 bytes end the same way, with a line of 25.
  const std::string data = payload(10000, 3);
  const std::string small = payload(700, 4);
  struct Case {
    const char* what;
    std::string message;
    std::string file;  // the uudecoded file expected in the output directory
    std::string bytes;
  };
  const std::string text_body = head +
                                "Content-Type: text/plain\n\n"
                                "Here is the file.\n" +
                                segment("hello.bin", data) + "Bye.\n";
  // The bodies differ in how the segment reaches the decoder: between lines of prose, behind a
  // transfer encoding, or as the whole content of a part. The last case has no segment in the body
  // at all: it sits in the Subject line with bare CRs as line ends, and its data line decodes to
  // "Cat".
  const std::vector<Case> cases = {
      {"text body", text_body, "hello.bin", data},
      {"text body, CR LF lines", crlf(text_body), "hello.bin", data},
      {"quoted-printable text part",
       head +
           "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
           "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
           "See below=3D\n" +
           qp_escape(segment("qp.bin", small)) + "--BB--\n",
       "qp.bin", small},
      {"binary part",
       head +
           "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
           "Content-Type: text/plain\n\nhi\n--BB\n"
           "Content-Type: application/x-stuff; name=\"carrier.dat\"\n"
           "Content-Transfer-Encoding: binary\n\n" +
           segment("raw.bin", data) + "--BB--\n",
       "raw.bin", data},
      {"octet-stream part without an encoding",
       head +
           "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
           "Content-Type: application/octet-stream; name=\"blob\"\n\n" +
           segment("octet.bin", small) + "--BB--\n",
       "octet.bin", small},
      {"x-uuencode part",
       head +
           "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
           "Content-Type: text/plain\n\nhi\n--BB\n"
           "Content-Type: application/octet-stream; name=\"part.uue\"\n"
           "Content-Transfer-Encoding: x-uuencode\n\n" +
           segment("xuu.bin", data) + "--BB\nContent-Type: text/plain\n\nlast part\n--BB--\n",
       "xuu.bin", data},
      {"double-CR data in a header line",
       "From: sender@example.com\nTo: rcpt@example.com\n"
       "Subject: test\r\rbegin 644 dcr.txt\r#0V%T\r`\rend\r\n"
       "MIME-Version: 1.0\nContent-Type: text/plain\n\nbody\n",
       "dcr.txt", "Cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MailRun r;
    const auto result = r.run(c.message);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(r.out() / c.file), c.bytes);
    EXPECT_EQ(list_dir(r.work.path()), (std::set<std::string>{"msg.eml", "out"}));
  }
}

TEST(UudecodeEndToEnd, an_x_uuencode_part_does_not_swallow_the_next_part) {
  struct Case {
    const char* what;
    std::string body;
    const char* file;  // expected from the uuencoded part, or null
  };
  // In the last two cases a search for a begin or end line finds none before the boundary, so a
  // reader that ran on would consume the following part. No decoded file is demanded there.
  const Case cases[] = {
      {"complete segment", segment("first.bin", "one"), "first.bin"},
      {"complete segment and trailing text", segment("first.bin", "one") + "trailing\n",
       "first.bin"},
      {"no begin line", "there is nothing uuencoded here\n", nullptr},
      {"segment without end line", "begin 644 first.bin\n#0V%T\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MailRun r;
    const auto result = r.run(head +
                              "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
                              "Content-Type: application/octet-stream; name=\"part.uue\"\n"
                              "Content-Transfer-Encoding: x-uuencode\n\n" +
                              c.body +
                              "--BB\nContent-Type: text/plain; name=\"after.txt\"\n\n"
                              "after the uuencoded part\n--BB--\n");
    EXPECT_EQ(result.status, 0) << result.err;
    if (c.file) {
      EXPECT_EQ(read_file(r.out() / c.file), "one");
    }
    // The expected text has no final newline because in MIME the line break before a boundary
    // belongs to the boundary.
    EXPECT_EQ(read_file(r.out() / "after.txt"), "after the uuencoded part");
  }
}

// Directory parts of a name must be dropped and the last component kept. For ".." no resulting
// name is fixed; the run must just succeed and leave nothing extra beside "out".
TEST(UudecodeEndToEnd, names_from_begin_lines_stay_inside_the_directory) {
  MailRun r;
  const auto result =
      r.run(head + "Content-Type: text/plain\n\n" + segment("../../escape.bin", "esc") +
            segment("/tmp/abs.bin", "abs") + segment("..", "dots") + segment("keep.bin", "kept"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(list_dir(r.work.path()), (std::set<std::string>{"msg.eml", "out"}));
  EXPECT_EQ(read_file(r.out() / "escape.bin"), "esc");
  EXPECT_EQ(read_file(r.out() / "abs.bin"), "abs");
  // An unrelated /tmp/abs.bin may already exist on the machine, so its presence alone is not a
  // failure; it must also hold this test's bytes.
  EXPECT_FALSE(fs::exists("/tmp/abs.bin") && read_file("/tmp/abs.bin") == "abs");
}

TEST(UudecodeEndToEnd, same_names_get_free_names_and_existing_files_stay) {
  const std::string message = head + "Content-Type: text/plain\n\n" + segment("dup.bin", "first") +
                              segment("dup.bin", "second") + segment("have.bin", "new");
  {
    MailRun r;
    fs::create_directory(r.out());
    write_file(r.out() / "have.bin", "precious");
    const auto result = r.run(message, {"-v"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto files = list_dir(r.out());
    EXPECT_EQ(read_file(r.out() / "dup.bin"), "first");
    EXPECT_EQ(read_file(r.out() / "have.bin"), "precious");
    // The substitute names are not fixed by this test, so the renamed files are found by their
    // contents.
    std::set<std::string> contents;
    for (const auto& f : files) contents.insert(read_file(r.out() / f));
    EXPECT_TRUE(contents.count("second")) << "the second dup.bin is lost";
    EXPECT_TRUE(contents.count("new")) << "the uudecoded have.bin is lost";
    // Each uudecoded file is reported under the name it was written as.
    for (const auto& f : files) {
      const std::string body = read_file(r.out() / f);
      // Skips "precious", which the test wrote itself and the run has no reason to report.
      if (body == "second" || body == "new" || body == "first") {
        EXPECT_NE(result.out.find(f), std::string::npos) << f << " not reported:\n" << result.out;
      }
    }
  }
  {
    // A fresh directory, so the collision here is between the two dup.bin segments of one message:
    // they are written in order and the later one wins.
    MailRun r;
    const auto result = r.run(message, {"--overwrite"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(r.out() / "dup.bin"), "second");
    EXPECT_EQ(read_file(r.out() / "have.bin"), "new");
  }
}

// The link points outside the output directory. In both modes the target must keep its text and
// the payload must still be saved, whether under another name or in place of the link.
TEST(UudecodeEndToEnd, a_link_at_the_name_is_not_written_through) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "--overwrite" : "unique names");
    MailRun r;
    fs::create_directory(r.out());
    const auto target = r.work / "target.txt";
    write_file(target, "untouched");
    fs::create_symlink(target, r.out() / "link.bin");
    std::vector<std::string> extra;
    if (overwrite) extra.push_back("--overwrite");
    const auto result =
        r.run(head + "Content-Type: text/plain\n\n" + segment("link.bin", "payload"), extra);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(target), "untouched");
    bool found = false;
    for (const auto& f : list_dir(r.out())) {
      // The link test comes first so that a payload reached through a symlink does not count as
      // saved.
      if (!fs::is_symlink(r.out() / f) && read_file(r.out() / f) == "payload") found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST(UudecodeEndToEnd, broken_uuencoded_text_is_survived) {
  // In order: data cut off inside the second line (a full line is 62 characters with its newline),
  // begin lines lacking a name or mode, an overlong line of characters outside the encoding's
  // range, counts with no data behind them, and a name with nothing after its last slash.
  const std::vector<std::string> bodies = {
      "begin 644 short.bin\n" + uu_lines(payload(500, 5), "\n").substr(0, 100),
      "begin \nbegin 644\n",
      "begin 99999 odd.bin\nM" + std::string(3000, '~') + "\nend\n",
      "begin 644 count.bin\nM\n!\n`\nend\n",
      "begin 644 ../\n#0V%T\n`\nend\n" + segment("later.bin", "later"),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 30));
    MailRun r;
    const auto result = r.run(head + "Content-Type: text/plain\n\n" + body);
    EXPECT_EQ(result.status, 0) << result.err;
    // The output directory must exist even when no segment could be decoded.
    EXPECT_EQ(list_dir(r.work.path()), (std::set<std::string>{"msg.eml", "out"}));
  }
}

}  // namespace
