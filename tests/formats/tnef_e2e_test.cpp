// TNEF containers carried by a message, unpacked by the mailvex binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mailvex;
using testing_support::ScratchDir;
using testing_support::write_file;

// Shifts give low byte first on any host: 0x223E9F78 becomes 78 9F 3E 22.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// One attribute: a level byte, the id, the data length, the data and two closing bytes. TNEF keeps
// a checksum in those last two; here they are zero whatever the data is, so the tests count on the
// unpacker not asking for a match.
std::string record(std::uint32_t id, const std::string& data) {
  return std::string(1, '\x02') + le32(id) + le32(static_cast<std::uint32_t>(data.size())) + data +
         std::string(2, '\0');
}

// The NUL is part of the counted length, so "A.TXT" makes a record of 6 data bytes.
std::string title(const std::string& t) { return record(0x00018010, t + std::string(1, '\0')); }
std::string data(const std::string& d) { return record(0x0006800F, d); }
std::string rend() { return record(0x00069002, std::string(14, '\0')); }

// A message property list holding one compressed RTF body.
std::string rtf_props(const std::string& rtf) {
  // The value is padded to a multiple of four, but the length before it stays the unpadded one.
  // "{\rtf one}" has 10 bytes and takes 12, so the whole property list is 16 + 12 = 28 bytes. The
  // text goes in as it is, without compressing it, and is expected back unchanged.
  std::string value = rtf;
  while (value.size() % 4 != 0) value += '\0';
  return record(0x00069003, le32(1) + le32(0x10090102) + le32(1) +
                                le32(static_cast<std::uint32_t>(rtf.size())) + value);
}

std::string tnef(const std::vector<std::string>& records) {
  // The explicit length keeps the NUL in the two-byte key. With no records the result is just
  // these six bytes.
  std::string s = le32(0x223E9F78) + std::string("\x01\x00", 2);
  for (const auto& r : records) s += r;
  return s;
}

std::string base64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte such as 0xFF would otherwise
    // extend its sign over the other bits of the group.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? alphabet[n & 63] : '=';
    // 19 groups of four make lines of 76 characters.
    if (++line == 19) {
      out += '\n';
      line = 0;
    }
  }
  return out + "\n";
}

struct Container {
  std::string name;
  std::string bytes;
};

// The container's name is given both in the content type and in the disposition. The leading text
// part has no name, so the program picks one for it.
std::string message(const std::vector<Container>& containers) {
  std::string m =
      "From: sender@example.com\nTo: rcpt@example.com\nSubject: tnef\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"outer-b\"\n\n"
      "--outer-b\nContent-Type: text/plain\n\nSee the attachments.\n\n";
  for (const auto& c : containers) {
    m += "--outer-b\nContent-Type: application/ms-tnef; name=\"" + c.name +
         "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"" +
         c.name + "\"\n\n" + base64(c.bytes) + "\n";
  }
  return m + "--outer-b--\n";
}

// Tests read the result with at(), which throws on a missing file and so fails the test.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& n : list_dir(dir)) out[n] = read_file(dir / n);
  return out;
}

// The message lies in a directory of its own, so whatever appears under work_ was put there by the
// program or by the test itself. unpack does not create out(); unless a test does so first, that
// is left to the program.
class TnefE2e : public ::testing::Test {
 protected:
  testing_support::RunResult unpack(const std::string& msg, std::vector<std::string> options) {
    write_file(input_.path() / "message.eml", msg);
    std::vector<std::string> args = {"-i", (input_.path() / "message.eml").string(), "-d",
                                     out().string()};
    args.insert(args.end(), options.begin(), options.end());
    return run_mailvex(args);
  }
  fs::path out() const { return work_.path() / "out"; }

  ScratchDir input_;
  ScratchDir work_;
};

// The length 14 covers the NUL and the 0xFF byte. "contents" has to stay a separate literal,
// because a "c" straight after \xff would be read as one more hex digit.
const std::string report_doc = std::string("binary\0report\xff", 14) + "contents";
const std::string notes_txt = "plain notes\r\n";
const std::string other_doc = "another report";

TEST_F(TnefE2e, attachments_and_rtf_bodies_of_two_containers) {
  // The second attachment has its data before its title and must still be saved under that title.
  // rend() opens each attachment.
  const std::string one = tnef({rend(), title("REPORT.DOC"), data(report_doc), rend(),
                                data(notes_txt), title("NOTES.TXT"), rtf_props("{\\rtf one}")});
  const std::string two =
      tnef({rtf_props("{\\rtf two}"), rend(), title("REPORT.DOC"), data(other_doc)});
  const auto r = unpack(message({{"winmail.dat", one}, {"second.dat", two}}), {"-v"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto files = files_in(out());
  EXPECT_EQ(files.at("winmail.dat"), one);
  EXPECT_EQ(files.at("second.dat"), two);
  EXPECT_EQ(files.at("REPORT.DOC"), report_doc);
  EXPECT_EQ(files.at("NOTES.TXT"), notes_txt);
  // The number in the RTF names runs on from one container to the next and does not restart at 0.
  EXPECT_EQ(files.at("QOF_0.rtf"), "{\\rtf one}");
  EXPECT_EQ(files.at("QOF_1.rtf"), "{\\rtf two}");
  // the second REPORT.DOC got a free name, and the report names it
  std::string renamed;
  // The new name is not laid down here, so the file is found by its content.
  for (const auto& [name, content] : files) {
    if (content == other_doc) renamed = name;
  }
  ASSERT_FALSE(renamed.empty()) << r.out;
  EXPECT_NE(renamed, "REPORT.DOC");
  EXPECT_NE(r.out.find("Decoding filename=REPORT.DOC\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Decoding filename=" + renamed + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Decoding filename=NOTES.TXT\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QOF_"), std::string::npos) << r.out;  // RTF bodies are not reported
}

TEST_F(TnefE2e, reporting_and_switches) {
  const std::string one = tnef({rend(), title("REPORT.DOC"), data(report_doc)});
  struct Case {
    std::vector<std::string> options;
    bool unpacked;
    std::string line;  // expected on standard output; empty: no report of REPORT.DOC at all
  };
  const Case cases[] = {
      {{}, true, ""},
      {{"-v", "--verbose-contenttype"}, true, "Decoding content-type=tnef filename=REPORT.DOC\n"},
      {{"--verbose-oldstyle"}, true, "Decoding: REPORT.DOC\n"},
      {{"-v", "--no-tnef"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // A REPORT.DOC left from the case before would force a new name, and would look like an
    // unpacked file in the --no-tnef case.
    fs::remove_all(out());
    const auto r = unpack(message({{"winmail.dat", one}}), c.options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto files = files_in(out());
    EXPECT_EQ(files.count("winmail.dat"), 1u);
    EXPECT_EQ(files.count("REPORT.DOC"), c.unpacked ? 1u : 0u);
    if (c.line.empty()) {
      EXPECT_EQ(r.out.find("REPORT.DOC"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
  }
}

TEST_F(TnefE2e, hostile_containers_leave_the_rest_of_the_message) {
  const std::string tail = "trailing part\n";
  struct Case {
    const char* what;
    std::string container;
    std::map<std::string, std::string> want;  // files the decoder adds
  };
  // The two bad lengths end differently. With 5000 the three bytes that are there are saved as
  // B.TXT; with 0xFFFFFFF8, which would wrap round when added to an offset in 32 bits, no file is
  // made. The title with "../" keeps only its last component.
  const Case cases[] = {
      {"title escaping the directory",
       tnef({title("../../escape.txt"), data("x")}),
       {{"escape.txt", "x"}}},
      {"length near 2^32",
       tnef({title("A.TXT")}) + "\x02" + le32(0x0006800F) + le32(0xFFFFFFF8) + "abc",
       {}},
      {"length past the end",
       tnef({title("B.TXT")}) + "\x02" + le32(0x0006800F) + le32(5000) + "abc",
       {{"B.TXT", "abc"}}},
      {"six bytes", tnef({}), {}},
      {"not TNEF at all", "just some text that is not a container\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_.path());
    fs::create_directory(work_.path());
    std::string msg = message({{"winmail.dat", c.container}});
    // The extra part goes in just before the closing boundary, after the container, so its file
    // shows that the program went on past the bad data.
    msg.insert(msg.rfind("--outer-b--"),
               "--outer-b\nContent-Type: text/plain; name=\"tail.txt\"\n\n" + tail + "\n");
    const auto r = unpack(msg, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto files = files_in(out());
    EXPECT_EQ(files.at("winmail.dat"), c.container);
    EXPECT_EQ(files.count("tail.txt"), 1u);
    for (const auto& [name, content] : c.want) {
      ASSERT_EQ(files.count(name), 1u) << name;
      EXPECT_EQ(files.at(name), content);
    }
    // The other direction: a file that is neither wanted nor from the message itself is an error.
    // The "textfile" prefix lets through the names given to unnamed text parts.
    for (const auto& [name, content] : files) {
      if (c.want.count(name) == 0) {
        EXPECT_TRUE(name == "winmail.dat" || name == "tail.txt" || name.rfind("textfile", 0) == 0)
            << "unexpected file " << name;
      }
    }
    // Nothing may have been written beside the output directory.
    EXPECT_EQ(list_dir(work_.path()), (std::set<std::string>{"out"}));
  }
}

TEST_F(TnefE2e, existing_files_and_links_are_left_alone) {
  // Made by hand, so that a file and two links with the attachments' names are in place before the
  // run.
  fs::create_directory(out());
  const auto outside = work_.path() / "target.txt";
  write_file(outside, "outside");
  write_file(out() / "REPORT.DOC", "was here");
  fs::create_symlink(outside, out() / "LINK.TXT");
  fs::create_symlink(work_.path() / "missing.txt", out() / "DANGLING.TXT");
  const std::string one =
      tnef({rend(), title("REPORT.DOC"), data(report_doc), rend(), title("LINK.TXT"),
            data("via link"), rend(), title("DANGLING.TXT"), data("via dangling")});
  const auto r = unpack(message({{"winmail.dat", one}}), {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(out() / "REPORT.DOC"), "was here");
  EXPECT_EQ(read_file(outside), "outside");
  // symlink_status does not follow links, so anything at all created at the dangling link's target
  // would be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_.path() / "missing.txt")));
  // Files are counted by content because their new names are not fixed here. Links are passed
  // over: one leads to the outside file and the other to nothing that could be read.
  std::multiset<std::string> contents;
  for (const auto& e : fs::directory_iterator(out())) {
    if (!fs::is_symlink(fs::symlink_status(e.path()))) contents.insert(read_file(e.path()));
  }
  EXPECT_EQ(contents.count(report_doc), 1u);
  EXPECT_EQ(contents.count("via link"), 1u);
  EXPECT_EQ(contents.count("via dangling"), 1u);
}

}  // namespace
