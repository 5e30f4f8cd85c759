// The attachment dispatch: output names, reports, the decoded-files list and the removal of
// nameless parts, the decoder choice and the follow-ups. Mostly end to end through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "output/manifest.h"
#include "output/nameless.h"
#include "testing.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Files = std::map<std::string, std::string>;

std::string fixture(const std::string& name) {
  return ts::read_file(ts::source_dir() / "tests/fixtures/unpack" / name);
}

using ts::Unpacker;

// The result goes only into failure messages. A map iterates in key order, so two dumps of the
// same files read alike.
std::string describe(const Files& files) {
  std::string s;
  for (const auto& [name, content] : files) s += name + "=[" + content + "] ";
  return s;
}

// Returns the matching lines in the order they were printed, without their line ends, so a caller
// can compare the whole sequence and not just a count.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, so a prefix that turns up
    // later in the line does not count.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The name goes between the quotes unescaped, so a backslash meant for the header has to be
// doubled there by the caller. No boundary line follows the body, which is why tests using this
// expect "body\n" back with its line end.
std::string one_part(const std::string& name_param) {
  return "Subject: s\nContent-Type: text/plain; name=\"" + name_param + "\"\n\nbody\n";
}

// A multipart/mixed message of the given parts (each: its header lines, then its body).
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Headers must bring their own line ends, since the "\n" added after them is the blank line that
  // closes the header block; with empty headers it is the whole block. A body must end in "\n"
  // too, or the next "--b" would not start a line. For example {"", "one\n"} becomes
  // "--b\n\none\n" and is written out as "one".
  std::string m = "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (const auto& [headers, body] : parts) m += "--b\n" + headers + "\n" + body;
  return m + "--b--\n";
}

// ---------------------------------------------------------------------------------------------
// Names.

TEST(WritePart, names_from_the_message_stay_inside_the_directory) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The two backslash cases put doubled backslashes into the header and still expect only the last
  // component. Where nothing usable is left after the last separator, or only dots, the generated
  // name takes over. The last case adds up to 123 + 4 = 127 characters.
  const Case cases[] = {
      {"/tmp/evil.txt", "evil.txt"},
      {"../../x.txt", "x.txt"},
      {"..\\\\..\\\\y.txt", "y.txt"},
      {"C:\\\\dir\\\\z.txt", "z.txt"},
      {"sub/dir/", "textfile0"},
      {".", "textfile0"},
      {"..", "textfile0"},
      {"...", "textfile0"},
      {"../..", "textfile0"},
      // cut to what a unique name can hold, the stem shortened so the extension stays
      {std::string(300, 'n') + ".txt", std::string(123, 'n') + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacker run;
    const auto r = run.unpack(one_part(c.name));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run.files(), (Files{{c.want, "body\n"}})) << describe(run.files());
    EXPECT_TRUE(run.strays().empty());
  }
}

// Three parts give four files because the multipart container takes a generated name as well: it
// uses up counter 0 and leaves an empty textfile0, as nothing stands between its headers and the
// first boundary. The first real part is therefore textfile1.
TEST(WritePart, nameless_parts_are_numbered_and_made_unique) {
  const std::string m = multipart({{"", "one\n"}, {"", "two\n"}, {"", "three\n"}});
  {
    Unpacker run;
    EXPECT_EQ(run.unpack(m).status, 0);
    // each body without the line end that belongs to the boundary line after it
    EXPECT_EQ(run.files(), (Files{{"textfile0", ""},
                                  {"textfile1", "one"},
                                  {"textfile2", "two"},
                                  {"textfile3", "three"}}));
  }
  {
    Unpacker run;
    // With textfile1 already taken, the first part keeps its number and gets the suffix _1, while
    // the next part goes on with 2. A clash does not shift the counter.
    ts::write_file(run.out() / "textfile1", "mine\n");
    EXPECT_EQ(run.unpack(m).status, 0);
    EXPECT_EQ(run.files(), (Files{{"textfile0", ""},
                                  {"textfile1", "mine\n"},
                                  {"textfile1_1", "one"},
                                  {"textfile2", "two"},
                                  {"textfile3", "three"}}));
  }
}

TEST(WritePart, generated_names_by_type_and_prefix) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A prefix replaces "textfile", but with --name-by-type it is put in front of the type, whose
  // slash becomes a dash. The 200-character prefix is cut to 127 so that the digit still follows
  // it; if the cut came after the counter was added, all generated names would be the same.
  const Case cases[] = {
      {{}, "textfile0"},
      {{"-p", "pfx"}, "pfx0"},
      {{"--name-by-type"}, "text-plain0"},
      {{"--name-by-type", "-p", "pfx"}, "pfxtext-plain0"},
      // the counter stays however long the prefix
      {{"-p", std::string(200, 'p')}, std::string(127, 'p') + "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Unpacker run;
    EXPECT_EQ(run.unpack("Subject: s\nContent-Type: text/plain\n\nbody\n", c.args).status, 0);
    EXPECT_EQ(run.files(), (Files{{c.want, "body\n"}})) << describe(run.files());
  }
}

// Slash and backslash both turn into dashes while the dots stay: "../..\evil" becomes
// "..-..-evil". That still begins with two dots, but without a separator it is one ordinary file
// name.
TEST(WritePart, by_type_name_keeps_the_content_type_inside_the_directory) {
  Unpacker run;
  const auto r = run.unpack("Subject: s\nContent-Type: ../..\\evil\n\nbody\n", {"--name-by-type"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run.files(), (Files{{"..-..-evil0", "body\n"}})) << describe(run.files());
  EXPECT_TRUE(run.strays().empty());
}

TEST(WritePart, long_output_directory_never_cuts_a_path) {
  Unpacker run;
  fs::path dir = run.out();
  // Four levels add 4 * 221 = 884 characters to the path of the output directory. With a slash and
  // the 124-character name that makes 1009 more, so the full path passes 1022 as soon as run.out()
  // itself is longer than 13 characters.
  for (int i = 0; i < 4; ++i) dir /= std::string(220, 'd');
  fs::create_directories(dir);
  const std::string name = std::string(120, 'a') + ".txt";
  ts::write_file(run.in(), one_part(name));
  // The binary is started directly so that -d can name the deep directory.
  const auto r = ts::run_mailvex({"-i", run.in().string(), "-d", dir.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  const auto written = ts::list_dir(dir);
  // This has to be an ASSERT: the next line dereferences begin(), which is undefined for an empty
  // set.
  ASSERT_EQ(written.size(), 1u);
  const std::string got = *written.begin();
  // The exact name depends on how long the scratch path happens to be, so the test checks only
  // what must hold for any length: the path with its slash fits, the extension survives and the
  // content is whole.
  EXPECT_LE(dir.string().size() + 1 + got.size(), 1022u);
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_EQ(ts::read_file(dir / got), "body\n");
  // nothing beside the chain of directories
  fs::path up = dir;
  // Each parent may hold nothing but the next directory down; a path cut short would have left a
  // file in one of them. run.out() is checked as the last parent before the loop stops.
  while (up != run.out()) {
    const fs::path parent = up.parent_path();
    EXPECT_EQ(ts::list_dir(parent), (std::set<std::string>{up.filename().string()}));
    up = parent;
  }
}

// Links are planted under two names the run is going to want: evil.txt, which a part asks for, and
// textfile0, which the container gets. Both naming modes are tried, since with --overwrite an
// existing name is not avoided but reused.
TEST(WritePart, planted_links_are_never_written_through) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case modes[] = {{"unique names", {}}, {"overwrite", {"--overwrite"}}};
  for (const auto& mode : modes) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(mode.what) + (dangling ? ", dangling link" : ", link to a file"));
      Unpacker run;
      const fs::path target = run.scratch() / "target.txt";
      if (!dangling) ts::write_file(target, "outside\n");
      fs::create_symlink(target, run.out() / "evil.txt");
      fs::create_symlink(run.scratch() / "nameless", run.out() / "textfile0");
      const auto r = run.unpack(multipart({{"", "nameless body\n"},
                                           {"Content-Type: text/plain; name=evil.txt\n", "evil\n"},
                                           {"Content-Type: text/plain; name=../up.txt\n", "up\n"}}),
                                mode.args);
      EXPECT_EQ(r.status, 0) << r.out;
      if (dangling) {
        // symlink_status does not follow links, so this also notices a link left at the target,
        // where a plain exists() on a dangling link would report nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      } else {
        EXPECT_EQ(ts::read_file(target), "outside\n");
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(run.scratch() / "nameless")));
      EXPECT_FALSE(fs::exists(run.scratch() / "evil.txt"));
      Files got = run.files();
      bool evil = false;
      bool up = false;
      // The parts are looked up by content because the two modes may store them under different
      // names. The contents lack the final line end, which belongs to the boundary line.
      for (const auto& [name, content] : got) {
        evil |= content == "evil";
        up |= content == "up";
      }
      EXPECT_TRUE(evil && up) << describe(got);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Nameless parts and --no-nameless.

TEST(RemoveNameless, removes_exactly_the_generated_names) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    Files want;
  };
  // The container uses counter 0, so the first nameless part is number 1, and the cases aim their
  // named parts at exactly that name. By type, text-plain1 is generated first, the named
  // text-plain1 is moved to text-plain1_1, and only the former is removed. With --overwrite both
  // parts share one file and the last writer decides: named last, it stays; generated last, it
  // goes and nothing is left.
  const Case cases[] = {
      {"named parts stay, whatever their name begins with",
       {"--no-nameless"},
       multipart({{"", "nameless\n"},
                  {"Content-Type: text/plain; name=textfile_report.txt\n", "report\n"},
                  {"Content-Type: text/plain; name=kept.txt\n", "kept\n"}}),
       {{"textfile_report.txt", "report"}, {"kept.txt", "kept"}}},
      {"by-type names are generated names too",
       {"--no-nameless", "--name-by-type"},
       multipart({{"Content-Type: text/plain\n", "nameless\n"},
                  {"Content-Type: text/plain; name=text-plain1\n", "named\n"}}),
       {{"text-plain1_1", "named"}}},
      {"with --overwrite a named part written over a generated one stays",
       {"--no-nameless", "--overwrite"},
       multipart({{"", "nameless\n"}, {"Content-Type: text/plain; name=textfile1\n", "named\n"}}),
       {{"textfile1", "named"}}},
      {"with --overwrite a generated part written over a named one goes",
       {"--no-nameless", "--overwrite"},
       multipart({{"Content-Type: text/plain; name=textfile1\n", "named\n"}, {"", "nameless\n"}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    const auto r = run.unpack(c.message, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run.files(), c.want) << describe(run.files());
  }
}

// Both names the run would generate are taken beforehand, so the container and the part have to go
// to other names. Removal must work on the names really used, not on the ones first tried; the two
// "Removed" lines are for those two files.
TEST(RemoveNameless, never_touches_a_file_the_run_did_not_write) {
  Unpacker run;
  ts::write_file(run.out() / "textfile0", "mine\n");
  ts::write_file(run.out() / "textfile1", "mine too\n");
  const auto r = run.unpack(multipart({{"", "nameless\n"}}), {"--no-nameless", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run.files(), (Files{{"textfile0", "mine\n"}, {"textfile1", "mine too\n"}}))
      << describe(run.files());
  EXPECT_EQ(lines_starting(r.out, "Removed ").size(), 2u) << r.out;
}

TEST(RemoveNameless, path_that_does_not_fit_is_reported_not_cut) {
  // capture_stderr sees only stderr, so the log is sent there for this test. The setting would
  // outlast the test, hence the switch back to stdout at the end.
  base::set_log_output(base::log_stderr);
  ts::ScratchDir dir;
  // At 1100 characters the name alone is already longer than the 1022 that the long directory test
  // allows for a whole path, so it cannot fit whatever the scratch directory is called.
  const std::string longname(1100, 'x');
  ts::write_file(dir / "gen0", "g\n");
  output::NamelessFiles list;
  output::Manifest manifest;
  // Both files are recorded as written but only gen0 also as generated, so the survival of
  // named.txt shows that being written is not enough to be removed. The long name is recorded as
  // generated without ever existing on disk.
  for (const char* name : {"named.txt", "gen0"}) list.add_written(name);
  list.add_generated("gen0");
  list.add_generated(longname.c_str());
  ts::write_file(dir / "named.txt", "n\n");
  output::NamingOptions naming;
  output::OutputDir outputs{naming};
  // Kept as a lambda because it runs twice on the same list: the first call removes and reports,
  // the second must find nothing to do.
  const auto remove = [&] { list.remove_all(dir.str().c_str(), false, true, manifest, outputs); };
  const std::string err = ts::capture_stderr(remove);
  EXPECT_EQ(ts::list_dir(dir.path()), (std::set<std::string>{"named.txt"}));
  EXPECT_NE(err.find("Removed " + dir.str() + "/gen0 [status = 0]"), std::string::npos) << err;
  EXPECT_NE(err.find("Error removing '"), std::string::npos) << err;
  // both lists are empty now: nothing is listed, nothing is removed again
  EXPECT_EQ(ts::capture_stderr([&] { list.dump(); }), "");
  EXPECT_EQ(ts::capture_stderr(remove), "");
  base::set_log_output(base::log_stdout);
}

// ---------------------------------------------------------------------------------------------
// Reports.

TEST(WritePart, report_lines_follow_the_verbosity_options) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::string m =
      multipart({{"Content-Type: text/plain; name=a.txt\n", "a\n"}, {"", "nameless\n"}});
  // The container is reported like a part, which is why textfile0 comes first. --verbose-oldstyle
  // prints without -v, and --no-nameless drops the lines for generated names as well as the files.
  // The order of the lines is checked too, as whole vectors are compared.
  const Case cases[] = {
      {{}, {}},
      {{"-v"},
       {"Decoding filename=textfile0", "Decoding filename=a.txt", "Decoding filename=textfile1"}},
      {{"-v", "--verbose-contenttype"},
       {"Decoding content-type=multipart/mixed filename=textfile0",
        "Decoding content-type=text/plain filename=a.txt",
        "Decoding content-type=text/plain filename=textfile1"}},
      {{"--verbose-oldstyle"}, {"Decoding: textfile0", "Decoding: a.txt", "Decoding: textfile1"}},
      {{"-v", "--no-nameless"}, {"Decoding filename=a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Unpacker run;
    const auto r = run.unpack(m, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_starting(r.out, "Decoding"), c.want) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Decoders and their results.

TEST(WritePart, part_results_do_not_end_the_walk) {
  struct Case {
    const char* fixture;
    Files want;  // a subset of what is written
  };
  // Each fixture has a part that decodes to nothing, stops early or fails, and a later part,
  // after.txt or next.txt, that must still be written. That later file is the proof that the walk
  // went on.
  const Case cases[] = {
      {"b64_empty_part_ends_walk.eml",
       {{"empty.bin", ""}, {"stars.bin", ""}, {"after.txt", "after"}}},
      {"raw_uuencoded_part_ends_walk.eml", {{"hello.txt", "hello\n"}, {"after.txt", "after"}}},
      {"b64_rest_of_part_skipped.eml", {{"abcd.bin", "ABCD"}, {"next.txt", "next"}}},
      {"uuencode_failure_ends_walk.eml", {{"after.txt", "after"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Unpacker run;
    const auto r = run.unpack(fixture(c.fixture));
    EXPECT_EQ(r.status, 0) << r.out;
    const Files got = run.files();
    for (const auto& [name, content] : c.want) {
      // An ASSERT, because at() on the next line would throw for a missing name and hide the file
      // list printed here.
      ASSERT_EQ(got.count(name), 1u) << name << ": " << describe(got);
      EXPECT_EQ(got.at(name), content) << name;
    }
    EXPECT_EQ(got.count("wrong.txt"), 0u) << "data taken for headers: " << describe(got);
  }
}

// Quoted-printable by hand: every byte outside printable ASCII and "=" as =XX, soft line breaks.
std::string quoted_printable(const std::string& data) {
  static const char* hex = "0123456789ABCDEF";
  std::string qp;
  std::size_t line = 0;
  for (const char ch : data) {
    // Where char is signed, a byte such as 0xFF would be negative, and the shift below would index
    // before the start of the hex table.
    const auto c = static_cast<unsigned char>(ch);
    std::string piece(1, ch);
    // Space, CR, LF and NUL are all below 33 and get escaped, so the only line ends in the output
    // are those of soft breaks. A line feed becomes "=0A" and the byte 0xFF becomes "=FF".
    if (c < 33 || c > 126 || c == '=') piece = {'=', hex[c >> 4], hex[c & 15]};
    // The break is decided before the piece is added, so an escape is never split over two lines.
    // A line holds at most 72 characters plus the closing "=", within the 76 that quoted-printable
    // permits.
    if (line + piece.size() > 72) {
      qp += "=\n";
      line = 0;
    }
    qp += piece;
    line += piece.size();
  }
  // The closing soft break gives the text the line end a following boundary needs, yet adds no
  // byte to the decoded data.
  return qp + "=\n";
}

// A text body without its closing boundary line, or a single-part message, ends at the end of the
// input; its file is as complete as at a boundary, so an MHT archive or a TNEF container in it is
// unpacked all the same.
TEST(WritePart, body_that_runs_to_the_end_of_the_input_has_its_follow_ups) {
  const std::string archive =
      "From: <Saved by Windows Internet Explorer 8>\nSubject: page\nMIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=mht\n\n--mht\n"
      "Content-Type: text/plain; name=inside.txt\n\ninside\n--mht--\n";
  // a TNEF container of one attachment, NUL bytes and all
  std::string tnef;
  ts::put_le(tnef, 0x223E9F78, 4);
  ts::put_le(tnef, 1, 2);
  ts::put_record(tnef, 0x00069002, std::string(14, '\0'));
  // The length is given because the terminating NUL is part of the record: 9 characters and the
  // NUL make 10.
  ts::put_record(tnef, 0x00018010, std::string("NOTES.TXT\0", 10));
  // Thirteen bytes, chosen to include what a text path could spoil: a NUL, a CR LF, a byte above
  // 126 and a "=". The explicit length keeps the NUL from ending the string, and the "=" also ends
  // the hex escape, which would otherwise swallow the "e" of "end".
  const std::string notes("notes\0\r\n\xff=end", 13);
  ts::put_record(tnef, 0x0006800F, notes);
  const std::string tnef_qp = quoted_printable(tnef);
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    std::vector<std::string> want;  // files found inside the part's file
  };
  const Case cases[] = {
      {"message named .mht",
       "Content-Type: message/rfc822; name=page.mht\n",
       archive,
       {"inside.txt"}},
      {"text named .mht", "Content-Type: text/html; name=page.mht\n", archive, {"inside.txt"}},
      {"quoted-printable TNEF",
       "Content-Type: application/ms-tnef; name=winmail.dat\n"
       "Content-Transfer-Encoding: quoted-printable\n",
       tnef_qp,
       {"NOTES.TXT"}},
  };
  for (const auto& c : cases) {
    const std::string head = "From: a@example.org\nSubject: s\n";
    const std::string part = c.headers + "\n" + c.body;
    // The same part is sent in three shapes. In the last two the body stops at the end of the
    // input and not at a boundary line; in the single-part shape the part's headers simply
    // continue those of the message, as head has no blank line at its end.
    const struct {
      const char* shape;
      std::string message;
    } shapes[] = {
        {"closing boundary",
         head + "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + part + "--b--\n"},
        {"no closing boundary", head + "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + part},
        {"single part", head + part},
    };
    for (const auto& [shape, message] : shapes) {
      SCOPED_TRACE(std::string(c.what) + ", " + shape);
      Unpacker run;
      const auto r = run.unpack(message);
      EXPECT_EQ(r.status, 0) << r.out;
      const Files got = run.files();
      for (const auto& name : c.want)
        EXPECT_EQ(got.count(name), 1u) << name << ": " << describe(got);
      // The guard avoids at() throwing when the file is missing, which the loop above has already
      // reported, and it also picks the checks that fit the case.
      if (got.count("inside.txt") == 1) {
        EXPECT_EQ(got.at("inside.txt"), "inside");
      }
      if (got.count("NOTES.TXT") == 1) {
        EXPECT_EQ(got.at("NOTES.TXT"), notes);
        // The container must stay on disk as an exact copy beside what was unpacked from it.
        EXPECT_EQ(got.at("winmail.dat"), tnef);
      }
    }
  }
}

TEST(WritePart, binary_part_is_written_byte_for_byte) {
  // The explicit length of 10 carries the NULs through. The CR LF pairs form an empty line inside
  // the body, which must neither be converted nor end the part.
  const std::string body("\x01\x00\xff\x00\r\n\r\n\x00z", 10);
  Unpacker run;
  EXPECT_EQ(run.unpack(multipart({{"Content-Type: application/octet-stream; name=b.dat\n"
                                   "Content-Transfer-Encoding: binary\n",
                                   body + "\n"},
                                  {"Content-Type: text/plain; name=after.txt\n", "after\n"}}))
                .status,
            0);
  const Files got = run.files();
  // the line end after the body belongs to the boundary line
  EXPECT_EQ(got.at("b.dat"), body);
  EXPECT_EQ(got.at("after.txt"), "after");
}

TEST(WritePart, tnef_attachment_is_handed_over) {
  const fs::path tnef = ts::shared_dir() / "corpus/tnef/two-files.tnef";
  if (!fs::exists(tnef)) GTEST_SKIP() << "no shared corpus";
  const std::string data = ts::read_file(tnef);
  // base64 by hand, 76 characters a line
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes make a 24-bit group that is written as four 6-bit digits, with missing bytes
  // counted as zero and their digits replaced by "=". A single last byte 0x41 gives 0x410000 and
  // so "QQ==".
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) << 8 : 0) |
                       (i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0);
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    b64 += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < data.size() ? alphabet[v & 63] : '=';
    // The period is 77 because the line end counts as well: 76 characters and "\n". As 76 is a
    // multiple of 4, the size hits this remainder exactly after every 19 groups.
    if (b64.size() % 77 == 76) b64 += '\n';
  }
  const std::string m = multipart({{"Content-Type: application/ms-tnef; name=winmail.dat\n"
                                    "Content-Transfer-Encoding: base64\n",
                                    b64 + "\n"},
                                   {"Content-Type: text/plain; name=after.txt\n", "after\n"}});
  {
    Unpacker run;
    EXPECT_EQ(run.unpack(m).status, 0);
    const Files got = run.files();
    EXPECT_EQ(got.at("winmail.dat"), data);
    EXPECT_EQ(got.count("AUTHORS"), 1u) << describe(got);
    EXPECT_EQ(got.count("README"), 1u) << describe(got);
    EXPECT_EQ(got.count("after.txt"), 1u);
  }
  {
    Unpacker run;
    // The option stops only the unpacking: the attachment is still decoded and written in full,
    // and the part after it still arrives.
    EXPECT_EQ(run.unpack(m, {"--no-tnef"}).status, 0);
    const Files got = run.files();
    EXPECT_EQ(got.at("winmail.dat"), data);
    EXPECT_EQ(got.count("AUTHORS"), 0u) << describe(got);
    EXPECT_EQ(got.count("after.txt"), 1u);
  }
}

}  // namespace
