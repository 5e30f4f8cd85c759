// What each option changes in a real run: the files written, their names and contents, and the
// report lines, for small messages built here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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
using Files = std::set<std::string>;

// Three input bytes become four characters. "hello world\n" is 12 bytes, so it gives four full
// groups, "aGVsbG8gd29ybGQK", and a newline. Empty input gives an empty string; other output ends
// in a newline.
std::string base64(const std::string& data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The casts keep a byte such as 0x9F from being sign-extended where char is signed, which
    // would spill ones into the higher bits of the group.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // One leftover byte ends the group with "==", two leftover bytes with a single "=".
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    // 19 groups make a line of 76 characters, which carries 57 input bytes.
    if (++line == 19) {
      out += '\n';
      line = 0;
    }
  }
  // Input that exactly fills its last line, such as 57 bytes, already got its newline in the loop,
  // so no blank line is added.
  if (line != 0) out += '\n';
  return out;
}

// The encoding is only declared in the header and the body goes in as given, so the caller must
// pass text that is already encoded that way.
std::string single_part(const std::string& content_type, const std::string& encoding,
                        const std::string& body) {
  return "From: ana@example.org\nSubject: test\nContent-Type: " + content_type +
         "\nContent-Transfer-Encoding: " + encoding + "\n\n" + body;
}

// A multipart/mixed message: a preamble, a nameless text part, then the given attachment parts.
std::string multipart(const std::string& boundary, const std::vector<std::string>& parts) {
  // Both the preamble and the nameless text part are saved under generated names, which is why
  // runs over these messages list textfile0 and textfile1 before the attachments.
  std::string m =
      "From: ana@example.org\nSubject: test\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"" +
      boundary + "\"\n\npreamble\n--" + boundary + "\nContent-Type: text/plain\n\nbody text\n";
  // Each part must end in a newline, because the next boundary line is appended directly after it.
  for (const auto& p : parts) m += "--" + boundary + "\n" + p;
  return m + "--" + boundary + "--\n";
}

// The newline that base64() puts at the end is what lets multipart() append its boundary, so
// `data` should not be empty.
std::string b64_part(const std::string& type, const std::string& name, const std::string& data) {
  return "Content-Type: " + type + "; name=\"" + name +
         "\"\nContent-Transfer-Encoding: base64\n\n" + base64(data);
}

const std::string note_message = single_part("text/plain; name=\"note.txt\"", "7bit", "hello\n");
const std::string mixed_message =
    multipart("BOUNDARY", {b64_part("application/octet-stream", "data.txt", "hello world\n")});

using testing_support::put_le;
using testing_support::put_record;

// Builds the content of winmail.dat. The default run is expected to extract REPORT.DOC from it,
// named by the second record.
std::string tnef_container() {
  std::string s;
  put_le(s, 0x223E9F78, 4);
  put_le(s, 0, 2);
  put_record(s, 0x00069002, std::string(4, '\0'));
  // The explicit length of 11 takes in the terminating NUL after the ten characters of the name.
  put_record(s, 0x00018010, std::string("REPORT.DOC", 11));
  put_record(s, 0x0006800F, "twelve bytes");
  return s;
}

// A message whose attachment L1.eml is a message whose attachment L2.eml is a message ... down
// to L<depth>.eml, which holds deep.txt.
std::string chain(int level, int depth) {
  // The recursion stops only on equality, so `level` must not start above `depth`.
  if (level == depth) {
    return single_part("text/plain; name=\"deep.txt\"", "7bit", "deep\n");
  }
  // Each level has its own boundary, and each inner message is base64 text inside the outer one,
  // so no inner boundary line shows up at an outer level.
  const std::string b = "level" + std::to_string(level);
  return "From: ana@example.org\nSubject: level\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         b + "\"\n\n--" + b + "\n" +
         b64_part("application/octet-stream", "L" + std::to_string(level + 1) + ".eml",
                  chain(level + 1, depth)) +
         "--" + b + "--\n";
}

// Everything a test checks is copied in here while the scratch directory still exists, so the
// checks can run after unpack() returns.
struct Unpacked {
  testing_support::RunResult result;
  Files files;
  std::map<std::string, std::string> contents;
  std::string dir;  // the output directory, gone by now
};

// Unpacks `message` into a fresh directory holding `existing` first.
Unpacked unpack(const std::string& message, std::vector<std::string> options,
                const std::map<std::string, std::string>& existing = {}) {
  ScratchDir work;
  // Output goes to a subdirectory, so that in.eml next to it never appears in the list of written
  // files.
  const auto out = work / "out";
  std::filesystem::create_directory(out);
  for (const auto& [name, text] : existing) write_file(out / name, text);
  write_file(work / "in.eml", message);
  // These go after the options under test. A case that ends in a bare "-e" is therefore followed
  // by "-i", which must not be taken as its file name.
  options.insert(options.end(), {"-i", (work / "in.eml").string(), "-d", out.string()});
  Unpacked run;
  run.dir = out.string();
  run.result = run_mailvex(options);
  run.files = list_dir(out);
  for (const auto& f : run.files) run.contents[f] = read_file(out / f);
  return run;
}

// The brackets show where arguments split: "-p" "pfx" gives [-p][pfx], while "-ppfx" gives
// [-ppfx].
std::string trace_of(const std::vector<std::string>& args) {
  std::string t;
  for (const auto& a : args) t += "[" + a + "]";
  return t;
}

TEST(Options, change_what_is_written) {
  const std::string spaced = single_part("text/plain; name=\"my file.txt\"", "7bit", "x\n");
  // The encoded name holds byte E9 in Latin-1. The default keeps that single byte in the file
  // name, and --utf8-names turns it into C3 A9.
  const std::string latin1 =
      single_part("text/plain; name=\"=?iso-8859-1?Q?caf=E9.txt?=\"", "7bit", "x\n");
  // The leading ',' is the line's length: 44 - 32 = 12 bytes, "hello world\n". The '`' line has
  // length zero and ends the data.
  const std::string uu = single_part(
      "text/plain", "7bit", "see below\nbegin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\n");
  const std::string qp = single_part("text/plain; name=\"q.txt\"", "quoted-printable", "a=3Db\n");
  // The attachment has headers, a blank line and a body of its own, so by default it is also
  // unpacked and its body becomes textfile2.
  const std::string mht = multipart(
      "OUTER", {b64_part("application/octet-stream", "page.mht", "X-Page: 1\n\npage body\n")});
  const std::string tnef =
      multipart("OUTER", {b64_part("application/ms-tnef", "winmail.dat", tnef_container())});
  // The body carries a second message after its first paragraph. With bounce handling on, that
  // message is unpacked and yields bounced.txt; with it off, the whole body stays one text file.
  const std::string bounce = single_part("text/plain", "7bit",
                                         "Received: from relay\n\n"
                                         "From: bob@example.net\nSubject: bounced\n"
                                         "Content-Type: text/plain; name=\"bounced.txt\"\n\n"
                                         "original\n");
  const std::map<std::string, std::string> old_note = {{"note.txt", "old\n"}};
  const Files mixed_default = {"textfile0", "textfile1", "data.txt"};
  const Files headers_default = {"note.txt", "_headers_"};

  struct Case {
    std::vector<std::string> args;
    // A reference, so the message strings must outlive the table.
    const std::string& message;
    std::map<std::string, std::string> existing;
    // The complete listing, including files that were there before the run.
    Files want;
    // Only the files named here have their contents compared; an empty map checks names alone.
    std::map<std::string, std::string> want_contents;
  };
  // "-p" takes the next argument even when it starts with a dash, giving -v0 and -v1, while "-e"
  // leaves "-v" alone and uses _headers_. Generated names share one counter across types:
  // multipart-mixed0, then text-plain1. When note.txt exists, the number goes before the extension
  // by default (note_1.txt), in front with --prefix (1_note.txt) and at the end with --postfix
  // (note.txt_1). A later --infix replaces --postfix, and a later --unique-names replaces
  // --overwrite. The --no-base64 and --no-ole rows expect the same result as no option.
  const Case cases[] = {
      {{}, note_message, {}, {"note.txt"}, {{"note.txt", "hello\n"}}},
      {{}, mixed_message, {}, mixed_default, {{"data.txt", "hello world\n"}}},
      {{"--no-base64"}, mixed_message, {}, mixed_default, {{"data.txt", "hello world\n"}}},
      {{"--no-ole"}, mixed_message, {}, mixed_default, {{"data.txt", "hello world\n"}}},
      {{"-p", "pfx"}, mixed_message, {}, {"pfx0", "pfx1", "data.txt"}, {}},
      {{"-ppfx"}, mixed_message, {}, {"pfx0", "pfx1", "data.txt"}, {}},
      {{"-p", "-v"}, mixed_message, {}, {"-v0", "-v1", "data.txt"}, {}},
      {{"--name-by-type"}, mixed_message, {}, {"multipart-mixed0", "text-plain1", "data.txt"}, {}},
      {{"--no-nameless"}, mixed_message, {}, {"data.txt"}, {}},
      {{"--no_nameless"}, mixed_message, {}, {"data.txt"}, {}},
      {{"--paranoid"}, spaced, {}, {"my_file.txt"}, {}},
      {{"--paranoid", "--no-paranoid"}, spaced, {}, {"my file.txt"}, {}},
      {{"--paranoid", "--no_paranoid"}, spaced, {}, {"my file.txt"}, {}},
      {{}, latin1, {}, {"caf\xe9.txt"}, {}},
      {{"--utf8-names"}, latin1, {}, {"caf\xc3\xa9.txt"}, {}},
      {{}, uu, {}, {"textfile0", "hello.txt"}, {{"hello.txt", "hello world\n"}}},
      {{"--no-uudecode"}, uu, {}, {"textfile0"}, {}},
      {{"--no_uudecode"}, uu, {}, {"textfile0"}, {}},
      {{}, qp, {}, {"q.txt"}, {{"q.txt", "a=b\n"}}},
      {{"--no-quotedprintable"}, qp, {}, {"q.txt"}, {{"q.txt", "a=3Db\n"}}},
      {{}, mht, {}, {"textfile0", "textfile1", "page.mht", "textfile2"}, {}},
      {{"--no-mht"}, mht, {}, {"textfile0", "textfile1", "page.mht"}, {}},
      {{}, tnef, {}, {"textfile0", "textfile1", "winmail.dat", "REPORT.DOC"}, {}},
      {{"--no-tnef"}, tnef, {}, {"textfile0", "textfile1", "winmail.dat"}, {}},
      {{"--disable-qmail-bounce"}, bounce, {}, {"textfile0"}, {}},
      {{"--disable-qmail-bounce", "--qmail-bounce"},
       bounce,
       {},
       {"textfile0", "textfile1", "bounced.txt"},
       {{"bounced.txt", "original\n"}}},
      {{}, note_message, old_note, {"note.txt", "note_1.txt"}, {{"note.txt", "old\n"}}},
      {{"--unique-names"}, note_message, old_note, {"note.txt", "note_1.txt"}, {}},
      {{"--overwrite"}, note_message, old_note, {"note.txt"}, {{"note.txt", "hello\n"}}},
      {{"--overwrite", "--unique-names"}, note_message, old_note, {"note.txt", "note_1.txt"}, {}},
      {{"--overwrite", "--unique_names"}, note_message, old_note, {"note.txt", "note_1.txt"}, {}},
      {{"--prefix"}, note_message, old_note, {"note.txt", "1_note.txt"}, {}},
      {{"--postfix"}, note_message, old_note, {"note.txt", "note.txt_1"}, {}},
      {{"--postfix", "--infix"}, note_message, old_note, {"note.txt", "note_1.txt"}, {}},
      {{"-e"}, note_message, {}, headers_default, {}},
      {{"-e", "hdr.txt"}, note_message, {}, {"note.txt", "hdr.txt"}, {}},
      {{"-ehdr.txt"}, note_message, {}, {"note.txt", "hdr.txt"}, {}},
      {{"-e", "-v"}, note_message, {}, headers_default, {}},
  };
  for (const auto& c : cases) {
    // Many rows share the same arguments, so the trace adds the message from its content type
    // onward.
    SCOPED_TRACE(trace_of(c.args) + " " + c.message.substr(c.message.find("Content-Type")));
    const Unpacked run = unpack(c.message, c.args, c.existing);
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.files, c.want);
    for (const auto& [name, text] : c.want_contents) {
      // A missing file is compared as "<missing>", so it fails with a readable message instead of
      // an exception from at().
      EXPECT_EQ(run.contents.count(name) ? run.contents.at(name) : "<missing>", text) << name;
    }
  }
}

TEST(Options, header_dump_holds_the_headers) {
  const Unpacked run = unpack(note_message, {"-e"});
  ASSERT_EQ(run.contents.count("_headers_"), 1u);
  // The + 2 keeps the blank line that closes the headers, so the dump must include it.
  EXPECT_EQ(run.contents.at("_headers_"), note_message.substr(0, note_message.find("\n\n") + 2));
}

TEST(Options, mailbox_is_cut_into_messages) {
  const std::string second = single_part("text/plain; name=\"second.txt\"", "7bit", "two\n");
  // The added newline leaves a blank line before the second separator. Separators have a space
  // after "From", unlike the "From:" headers inside the messages.
  const std::string mbox = "From ana@example.org Mon Dec 21 09:14:00 2026\n" + note_message +
                           "\nFrom bob@example.net Mon Dec 21 09:15:00 2026\n" + second;
  const Unpacked run = unpack(mbox, {"--mailbox"});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.files, (Files{"note.txt", "second.txt"}));  // no temporary pieces left
  EXPECT_EQ(run.contents.at("second.txt"), "two\n");
}

TEST(Options, recursion_limit) {
  const std::string message = chain(0, 7);
  const Files all = {"L1.eml", "L2.eml", "L3.eml", "L4.eml",
                     "L5.eml", "L6.eml", "L7.eml", "deep.txt"};
  struct Case {
    std::vector<std::string> args;
    Files want;  // names of attachments written, generated names left out
    std::string warning;
  };
  // The outer message counts as level 1, so a limit of 5 still writes L5.eml, but opening it would
  // be level 6 and is refused. deep.txt is reached at level 8. "5levels" counts as 5, while "word"
  // and the oversized number leave everything unpacked. A 0 does not lift an earlier limit of 1.
  const Case cases[] = {
      {{}, all, ""},
      {{"--recursion-max", "20"}, all, ""},
      {{"--recursion-max", "0"}, all, ""},
      {{"--recursion-max", "word"}, all, ""},
      {{"--recursion-max", "5"},
       {"L1.eml", "L2.eml", "L3.eml", "L4.eml", "L5.eml"},
       "Current recursion level of 6 is greater than permitted 5"},
      {{"--recursion-max", "5levels"},
       {"L1.eml", "L2.eml", "L3.eml", "L4.eml", "L5.eml"},
       "Current recursion level of 6 is greater than permitted 5"},
      {{"--recursion-max", "1"},
       {"L1.eml"},
       "Current recursion level of 2 is greater than permitted 1"},
      {{"--recursion-max", "1", "--recursion-max", "0"},
       {"L1.eml"},
       "Current recursion level of 2 is greater than permitted 1"},
      {{"--recursion-max", "99999999999999999999"}, all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const Unpacked run = unpack(message, c.args);
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    Files named;
    for (const auto& f : run.files) {
      // rfind with position 0 matches only at the start of the name, so this drops generated names
      // and nothing else.
      if (f.rfind("textfile", 0) != 0) named.insert(f);
    }
    EXPECT_EQ(named, c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(run.result.out.find("WARNING"), std::string::npos) << run.result.out;
    } else {
      EXPECT_NE(run.result.out.find(c.warning), std::string::npos) << run.result.out;
    }
  }
}

TEST(Options, report_lines_and_their_channel) {
  const std::string line = "Decoding filename=note.txt\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // Between separate -v and -q the last one wins, but "-vq" still reports. --verbose-contenttype
  // only changes the format and needs -v, while --verbose-oldstyle reports by itself and overrides
  // the content-type format. With --syslog both streams stay empty.
  const Case cases[] = {
      {{}, "", ""},
      {{"-v"}, line, ""},
      {{"-vq"}, line, ""},
      {{"-v", "-q"}, "", ""},
      {{"-q", "-v"}, line, ""},
      {{"--verbose-contenttype"}, "", ""},
      {{"--verbose-contenttype", "-v"}, "Decoding content-type=text/plain filename=note.txt\n", ""},
      {{"--verbose-oldstyle"}, "Decoding: note.txt\n", ""},
      {{"--verbose-oldstyle", "--verbose-contenttype", "-v"}, "Decoding: note.txt\n", ""},
      {{"-v", "--stderr"}, "", line},
      {{"--stderr", "-v", "--stdout"}, line, ""},
      {{"--syslog", "-v"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const Unpacked run = unpack(note_message, c.args);
    EXPECT_EQ(run.result.status, 0);
    // Both streams are compared whole, so a stray line on either one fails the case.
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, c.err);
  }
}

TEST(Options, every_written_file_is_reported_by_its_bare_name) {
  // The '%' in the name shows that names are printed as plain text and not read as a format
  // string.
  const std::string uu = multipart("OUTER", {"Content-Type: text/plain; name=\"100%.txt\"\n\n"
                                             "begin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\n"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-v"},
       "Decoding filename=textfile0\nDecoding filename=textfile1\n"
       "Decoding filename=100%.txt\nDecoding filename=hello.txt\n"},
      {{"-v", "--verbose-contenttype"},
       "Decoding content-type=multipart/mixed filename=textfile0\n"
       "Decoding content-type=text/plain filename=textfile1\n"
       "Decoding content-type=text/plain filename=100%.txt\n"
       "Decoding content-type=uuencoded filename=hello.txt\n"},
      // the old style has no callback: the uudecoder prints its own line, with the path
      {{"--verbose-oldstyle"},
       "Decoding: textfile0\nDecoding: textfile1\nDecoding: 100%.txt\nDecoded: {dir}/hello.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const Unpacked run = unpack(uu, c.args);
    EXPECT_EQ(run.result.status, 0);
    std::string want = c.out;
    // The scratch path is known only after the run, so the placeholder is filled in here; rows
    // without it are left as they are.
    if (const auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, run.dir);
    EXPECT_EQ(run.result.out, want);
    EXPECT_EQ(run.contents.count("hello.txt"), 1u);
  }
}

TEST(Options, debug_traces) {
  struct Case {
    std::vector<std::string> args;
    bool traced;
    bool on_stderr;
  };
  const Case cases[] = {{{}, false, false},
                        {{"--debug"}, true, false},
                        {{"--debugging"}, true, false},
                        {{"--debug", "-q"}, false, false},
                        {{"--debug", "--stderr"}, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const Unpacked run = unpack(mixed_message, c.args);
    EXPECT_EQ(run.result.status, 0);
    // In untraced rows `log` is stdout and `other` is stderr, so both streams are still checked
    // for traces.
    const std::string& log = c.on_stderr ? run.result.err : run.result.out;
    const std::string& other = c.on_stderr ? run.result.out : run.result.err;
    EXPECT_EQ(log.find(":DEBUG:") != std::string::npos, c.traced) << log.substr(0, 2000);
    EXPECT_EQ(other.find(":DEBUG:"), std::string::npos) << other.substr(0, 2000);
    // Tracing must not change what is written.
    EXPECT_EQ(run.files, (Files{"textfile0", "textfile1", "data.txt"}));
  }
}

}  // namespace
