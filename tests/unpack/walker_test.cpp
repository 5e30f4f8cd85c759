// The unpack driver and the entity walker, end to end through the real binary: a message in,
// the files of the output directory and the report lines out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Files = std::map<std::string, std::string>;

// Expects text with bare LF line ends. A "\r\n" already in the input would become "\r\r\n", so
// convert a message just once.
std::string to_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string fixture(const std::string& name) {
  return ts::read_file(ts::source_dir() / "tests/fixtures/unpack" / name);
}

using ts::Unpacker;

// Used for failure messages. The brackets make an empty file and a trailing line end visible: an
// empty textfile0 is shown as "textfile0=[] ".
std::string describe(const Files& files) {
  std::string s;
  for (const auto& [name, content] : files) s += name + "=[" + content + "] ";
  return s;
}

// Returns the start of the error output if a sanitizer has written there, else an empty string, so
// tests can compare with "". In a build without sanitizers these markers are not printed and the
// check passes. The cut at 2000 characters keeps a failure message readable.
std::string sanitizer_report(const ts::RunResult& r) {
  for (const char* marker : {"AddressSanitizer", "runtime error", "LeakSanitizer"}) {
    if (r.err.find(marker) != std::string::npos) return r.err.substr(0, 2000);
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The shapes the walker knows, each with the files it must leave.

struct WalkCase {
  const char* what;
  // A C string ends at its first NUL, so messages with NUL bytes can't go into this table; the
  // digest test below uses std::string for that.
  const char* message;
  // With LF line ends; the CRLF run expects every "\n" of a text file as "\r\n". A body that
  // ends at a boundary line ends without the line end before it, which is the boundary's.
  Files want;
};

// Parts without a name are called textfile plus a running number, and the text before the first
// boundary takes part in the count. In the first row the preamble becomes textfile0 and the
// unnamed text part textfile1, while QUJD decodes to the ABC of a.bin. An empty preamble still
// leaves an empty textfile0, which is why so many rows list one.
const WalkCase walk_cases[] = {
    {"preamble, text part and base64 part, in order",
     "From: a@example.com\n"
     "Subject: s\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"XX\"\n"
     "\n"
     "preamble line\n"
     "--XX\n"
     "Content-Type: text/plain\n"
     "\n"
     "hello\n"
     "--XX\n"
     "Content-Type: application/octet-stream; name=\"a.bin\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "QUJD\n"
     "--XX--\n",
     {{"textfile0", "preamble line"}, {"textfile1", "hello"}, {"a.bin", "ABC"}}},

    {"alternative inside mixed: its parts in a nested walk, then the next outer part",
     "Content-Type: multipart/mixed; boundary=outer\n"
     "\n"
     "--outer\n"
     "Content-Type: multipart/alternative; boundary=inner\n"
     "\n"
     "--inner\n"
     "Content-Type: text/plain; name=plain.txt\n"
     "\n"
     "plain\n"
     "--inner\n"
     "Content-Type: text/html; name=page.html\n"
     "\n"
     "<p>html</p>\n"
     "--inner--\n"
     "--outer\n"
     "Content-Type: text/plain; name=after.txt\n"
     "\n"
     "after\n"
     "--outer--\n",
     {{"textfile0", ""},
      {"plain.txt", "plain"},
      {"page.html", "<p>html</p>"},
      {"after.txt", "after"}}},

    {"message/rfc822 without a name is walked in place",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "--b\n"
     "Content-Type: text/plain; name=body.txt\n"
     "\n"
     "body\n"
     "--b\n"
     "Content-Type: message/rfc822\n"
     "\n"
     "From: x@example.com\n"
     "Subject: inner\n"
     "Content-Type: multipart/mixed; boundary=c\n"
     "\n"
     "--c\n"
     "Content-Type: text/plain; name=inner.txt\n"
     "\n"
     "inside\n"
     "--c--\n"
     "--b--\n",
     {{"textfile0", ""}, {"body.txt", "body"}, {"textfile1", ""}, {"inner.txt", "inside"}}},

    {"message/rfc822 with a name is saved, then unpacked from the file",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "--b\n"
     "Content-Type: message/rfc822; name=fwd.eml\n"
     "\n"
     "From: x@example.com\n"
     "Subject: inner\n"
     "Content-Type: multipart/mixed; boundary=c\n"
     "\n"
     "--c\n"
     "Content-Type: text/plain; name=inner.txt\n"
     "\n"
     "inside\n"
     "--c--\n"
     "--b--\n",
     {{"textfile0", ""},
      {"fwd.eml",
       "From: x@example.com\n"
       "Subject: inner\n"
       "Content-Type: multipart/mixed; boundary=c\n"
       "\n"
       "--c\n"
       "Content-Type: text/plain; name=inner.txt\n"
       "\n"
       "inside\n"
       "--c--"},
      {"textfile1", ""},
      {"inner.txt", "inside"}}},

    {"an attachment cut off by the end of input is still looked into",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "--b\n"
     "Content-Type: text/plain; name=msg.eml\n"
     "\n"
     "Subject: inner\n"
     "Content-Type: text/plain; name=inner.txt\n"
     "\n"
     "inside\n",
     {{"textfile0", ""},
      {"msg.eml", "Subject: inner\nContent-Type: text/plain; name=inner.txt\n\ninside\n"},
      {"inner.txt", "inside\n"}}},

    {"a named embedded message that runs to the end of input is unpacked as well",
     "Subject: s\n"
     "Content-Type: message/rfc822; name=fwd.eml\n"
     "\n"
     "Subject: inner\n"
     "Content-Type: text/plain; name=inner.txt\n"
     "\n"
     "inside\n",
     {{"fwd.eml", "Subject: inner\nContent-Type: text/plain; name=inner.txt\n\ninside\n"},
      {"inner.txt", "inside\n"}}},

    {"a single-part body that is itself a message is unpacked again",
     "From: mailer@example.com\n"
     "Subject: bounce\n"
     "Content-Type: text/plain\n"
     "\n"
     "From: orig@example.com\n"
     "Subject: original\n"
     "Content-Type: text/plain; name=orig.txt\n"
     "\n"
     "original body\n",
     {{"textfile0",
       "From: orig@example.com\n"
       "Subject: original\n"
       "Content-Type: text/plain; name=orig.txt\n"
       "\n"
       "original body\n"},
      {"orig.txt", "original body\n"}}},

    {"a multipart without a boundary parameter goes on with the next header block",
     "Subject: s\n"
     "Content-Type: multipart/mixed\n"
     "\n"
     "Content-Type: text/plain; name=next.txt\n"
     "\n"
     "next part\n",
     {{"next.txt", "next part\n"}}},

    {"an unknown multipart subtype is a plain body (which then looks like a message)",
     "Subject: s\n"
     "Content-Type: multipart/digest\n"
     "\n"
     "Content-Type: text/plain; name=next.txt\n"
     "\n"
     "next part\n",
     {{"textfile0", "Content-Type: text/plain; name=next.txt\n\nnext part\n"},
      {"next.txt", "next part\n"}}},

    {"a header block cut off by the end of input keeps every file before it",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "--b\n"
     "Content-Type: text/plain; name=one.txt\n"
     "\n"
     "one\n"
     "--b\n"
     "Content-Type: text/plain; name=two.txt\n"
     "Content-Disp",
     {{"textfile0", ""}, {"one.txt", "one"}}},

    {"a missing closing boundary keeps the last part whole",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "--b\n"
     "Content-Type: text/plain; name=one.txt\n"
     "\n"
     "one\n"
     "--b\n"
     "Content-Type: text/plain; name=last.txt\n"
     "\n"
     "last\n"
     "lines\n",
     {{"textfile0", ""}, {"one.txt", "one"}, {"last.txt", "last\nlines\n"}}},

    {"boundary lines with up to three stray leading characters still end a part",
     "Content-Type: multipart/mixed; boundary=b\n"
     "\n"
     "|--b\n"
     "Content-Type: text/plain; name=one.txt\n"
     "\n"
     "one\n"
     " --b\n"
     "Content-Type: text/plain; name=two.txt\n"
     "\n"
     "two\n"
     ">--b--\n",
     {{"textfile0", ""}, {"one.txt", "one"}, {"two.txt", "two"}}},
};

TEST(WalkEntity, walks_each_shape_into_its_files) {
  for (const auto& c : walk_cases) {
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (crlf ? " (CRLF)" : " (LF)"));
      // A new Unpacker for each pass, so files left by the LF pass can't show up in the CRLF
      // comparison.
      Unpacker run;
      const auto r = run.unpack(crlf ? to_crlf(c.message) : c.message);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      Files want;
      for (const auto& [name, content] : c.want) {
        // Base64 content does not depend on the line ends of the message around it, so a .bin file
        // is expected unchanged in both passes.
        const bool text = name.find(".bin") == std::string::npos;
        want[name] = crlf && text ? to_crlf(content) : content;
      }
      const Files got = run.files();
      // The whole maps are compared, so a file too many fails the test just as a missing one does.
      EXPECT_EQ(got, want) << describe(got);
    }
  }
}

// A part without a Content-Type of its own is a message, saved with its NUL bytes, exactly when
// the boundary line that starts it is its digest's; everywhere else it is text, NUL read as a
// space. Which walk reads the part, and what a saved file unpacked before it left on the
// boundary stack, make no difference.
TEST(WalkEntity, digest_members_are_told_by_the_boundary_line_that_starts_them) {
  // The length has to be given, because the constructor would otherwise stop at the first NUL. The
  // four bytes are a, NUL, b, NUL; read as text they become "a b ", which is what the text rows
  // expect.
  const std::string nuls("a\0b\0", 4);
  // Placed right after a boundary line, the leading empty line ends the part's header block at
  // once, so the part has no Content-Type. Its body starts with headers of its own: taken as a
  // message, it yields m.bin with the NUL bytes intact.
  const std::string member =
      "\nContent-Type: application/octet-stream; name=m.bin\n"
      "Content-Transfer-Encoding: binary\n\n" +
      nuls + "\n--D--\n";
  struct Case {
    const char* what;
    std::string message;
    const char* file;  // the part or leaf that holds the NUL bytes
    std::string want;
  };
  // The first two rows put the member where another container was read just before it, once in
  // place and once from a saved file. The last two go back to the outer multipart/mixed after a
  // digest, where the same four bytes must come out as text.
  const Case cases[] = {
      {"a member read by the walk of a container inside the part before it",
       "Content-Type: multipart/digest; boundary=D\n\n"
       "--D\nContent-Type: message/rfc822\n\n"
       "Content-Type: multipart/mixed; boundary=M\n\n"
       "--M\nContent-Type: text/plain; name=x.txt\n\nx\n--M--\n\n"
       "--D\n" +
           member,
       "m.bin", nuls},
      {"a member after a member whose saved file holds a multipart",
       "Content-Type: multipart/digest; boundary=D\n\n"
       "--D\n\n"
       "Content-Type: multipart/mixed; boundary=M\n\n"
       "--M\nContent-Type: text/plain; name=x.txt\n\nx\n--M--\n\n"
       "--D\n" +
           member,
       "m.bin", nuls},
      {"a part of the outer container after a digest and a saved multipart",
       "Content-Type: multipart/mixed; boundary=O\n\n"
       "--O\nContent-Type: multipart/digest; boundary=D\n\n"
       "--D\n\nSubject: m\n\nm\n--D--\n\n"
       "--O\nContent-Type: text/plain; name=fwd.eml\n\n"
       "Subject: f\nContent-Type: multipart/mixed; boundary=Y\n\n"
       "--Y\nContent-Type: text/plain; name=y.txt\n\ny\n--Y--\n\n"
       "--O\nContent-Disposition: attachment; filename=t.txt\n\n" +
           nuls + "\n--O--\n",
       "t.txt", "a b "},
      {"a part of the outer container right after a digest",
       "Content-Type: multipart/mixed; boundary=O\n\n"
       "--O\nContent-Type: multipart/digest; boundary=D\n\n"
       "--D\n\nSubject: m\n\nm\n--D--\n\n"
       "--O\nContent-Disposition: attachment; filename=t.txt\n\n" +
           nuls + "\n--O--\n",
       "t.txt", "a b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    const auto r = run.unpack(c.message);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Files got = run.files();
    const auto it = got.find(c.file);
    // ASSERT ends the test here if the file is missing, since the next line dereferences the
    // iterator.
    ASSERT_NE(it, got.end()) << describe(got);
    EXPECT_EQ(it->second, c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Recursion limit and nesting bounds.

constexpr const char* attached_message =
    "Content-Type: multipart/mixed; boundary=b\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain; name=msg.txt\n"
    "\n"
    "From: a@example.com\n"
    "Subject: inner\n"
    "Content-Type: text/plain; name=deep.txt\n"
    "\n"
    "deep\n"
    "--b--\n";

TEST(UnpackInput, recursion_limit_stops_descent_but_not_the_run) {
  {
    // First with the default limit, to show that deep.txt does come out of this message. Without
    // this run its absence in the second block would prove nothing.
    Unpacker run;
    const auto r = run.unpack(attached_message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run.files().count("deep.txt"), 1u) << describe(run.files());
  }
  {
    Unpacker run;
    // The input itself is level 1 and the saved msg.txt would be level 2, so a limit of 1 keeps
    // the attachment as a file but does not look inside it.
    const auto r = run.unpack(attached_message, {"--recursion-max", "1"});
    EXPECT_EQ(r.status, 0);
    const Files got = run.files();
    EXPECT_EQ(got.count("msg.txt"), 1u) << describe(got);
    EXPECT_EQ(got.count("deep.txt"), 0u) << describe(got);
    EXPECT_NE(r.out.find("MIME_unpack_single:WARNING: Current recursion level of 2 is greater "
                         "than permitted 1"),
              std::string::npos)
        << r.out;
  }
}

// Containers nested `depth` deep, each the first part of the one around it, with a named text
// part at the bottom and a named part after every closing boundary.
std::string nested_multiparts(int depth) {
  // The containers are opened from the outside in and closed from the inside out. With a depth of
  // 1 the order is: header with b0, --b0, header with b1, --b1, the text part, --b1--, --b0--.
  // Each level has its own boundary, so a line can be matched to its container.
  std::string m = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < depth; ++i) {
    m += "--b" + std::to_string(i) + "\n";
    m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
  }
  m += "--b" + std::to_string(depth) + "\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n";
  for (int i = depth; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
  return m;
}

// Embedded messages nested `depth` deep, walked in place.
std::string nested_messages(int depth) {
  std::string m;
  // The embedded messages carry no name, and that is what makes the walker go on in place instead
  // of saving a file. A depth of 2 gives three header blocks in a row, the last one with the text
  // body.
  for (int i = 0; i < depth; ++i) m += "Subject: level\nContent-Type: message/rfc822\n\n";
  m += "Subject: bottom\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n";
  return m;
}

// Named embedded messages nested `depth` deep: each is saved, then unpacked from its file.
std::string saved_messages(int depth) {
  std::string m;
  // The name parameter is the difference from nested_messages: it sends the chain through saved
  // files, so the recursion limit applies to it and not the nesting bound of the walk.
  for (int i = 0; i < depth; ++i)
    m += "Subject: level\nContent-Type: message/rfc822; name=m.eml\n\n";
  m += "Subject: bottom\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n";
  return m;
}

// Messages nested `depth` deep, each the whole body of the one around it.
std::string nested_bodies(int depth) {
  std::string m;
  // These blocks have no Content-Type. The body is unpacked again because it begins with header
  // lines such as From and Subject and so looks like a message itself.
  for (int i = 0; i < depth; ++i) m += "From: a@example.com\nSubject: level\n\n";
  m += "From: a@example.com\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n";
  return m;
}

// Searches the contents and not the names, because a chain that was stopped early never gets to
// write bottom.txt; its text then sits inside whichever file was saved last.
bool some_file_holds(const Files& files, const std::string& text) {
  for (const auto& [name, content] : files) {
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(WalkEntity, deep_nesting_is_bounded_and_nothing_is_lost) {
  struct Case {
    const char* what;
    std::string message;
    const char* warning;
  };
  // The number in the warning is the first depth refused: 64 levels are walked, and the 65th is
  // not entered.
  const char* walks =
      "MIME_unpack_stage2:WARNING: Nesting depth of 65 exceeds the permitted 64, "
      "not descending further";
  // a chain of saved files is bounded by the recursion limit: each counts one level deeper
  const char* saved =
      "MIME_unpack_single_fp:WARNING: Current recursion level of 21 is greater than permitted "
      "20";
  // The depths lie far beyond both bounds, so a walker that recursed once per level without a
  // limit would run out of stack here.
  const Case cases[] = {
      {"multiparts 100000 deep", nested_multiparts(100000), walks},
      {"embedded messages 100000 deep", nested_messages(100000), walks},
      {"message bodies 5000 deep", nested_bodies(5000), saved},
      {"saved embedded messages 5000 deep", saved_messages(5000), saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    const auto r = run.unpack(c.message);
    // The exit status is left open apart from this: a negative value stands for a process ended by
    // a signal.
    EXPECT_GE(r.status, 0) << "ended by a signal";
    EXPECT_EQ(sanitizer_report(r), "");
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out.substr(0, 2000);
    // Stopping must not drop data. What was not descended into has to remain readable in one of
    // the files written.
    EXPECT_TRUE(some_file_holds(run.files(), "bottom")) << "the innermost body is lost";
  }
}

// Messages attached as files `depth` deep, each unpacked one level deeper than the one before.
std::string attached_messages(int depth) {
  std::string head;
  std::string tail;
  // Closing lines are put in front of the tail, so they come out innermost first: a depth of 2
  // ends with --a1-- and then --a0--. The head grows at its end, with the opening parts in reading
  // order.
  for (int i = 0; i < depth; ++i) {
    const std::string b = "a" + std::to_string(i);
    head += "From: a@example.com\nContent-Type: multipart/mixed; boundary=" + b + "\n\n--" + b +
            "\nContent-Type: text/plain; name=m" + std::to_string(i) + ".eml\n\n";
    tail = "--" + b + "--\n" + tail;
  }
  return head + "From: a@example.com\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n" + tail;
}

// A raised recursion limit lets every chain go that deep, whatever kind of saved file makes it
// up; above what the stack allows the limit is capped.
TEST(UnpackFromStream, a_raised_recursion_limit_is_the_bound_of_every_chain) {
  struct Case {
    const char* what;
    std::string message;
    const char* limit;
    const char* warning;  // null: none
  };
  // The input counts as level 1 and each saved file as one more, so a chain 40 deep has its bottom
  // at level 41. A limit of 41 lets it through and a limit of 40 refuses the last file. In the
  // last row 100000 is cut to 500, so the refusal comes at level 501.
  const Case cases[] = {
      {"attached messages 40 deep", attached_messages(40), "41", nullptr},
      {"saved embedded messages 40 deep", saved_messages(40), "41", nullptr},
      {"message bodies 40 deep", nested_bodies(40), "41", nullptr},
      {"saved embedded messages 40 deep, limit 40", saved_messages(40), "40",
       "MIME_unpack_single_fp:WARNING: Current recursion level of 41 is greater than permitted "
       "40"},
      {"saved embedded messages 510 deep, limit capped", saved_messages(510), "100000",
       "MIME_unpack_single_fp:WARNING: Current recursion level of 501 is greater than permitted "
       "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    const auto r = run.unpack(c.message, {"--recursion-max", c.limit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sanitizer_report(r), "");
    const Files got = run.files();
    if (c.warning == nullptr) {
      // A chain within the limit must not print a warning of any kind, not just none about
      // recursion.
      EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out.substr(0, 2000);
      EXPECT_EQ(got.count("bottom.txt"), 1u) << describe(got);
    } else {
      EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out.substr(0, 2000);
      // Here bottom.txt must be missing, as its presence would mean that the limit was passed,
      // while its text must still be found in the file that was not opened.
      EXPECT_EQ(got.count("bottom.txt"), 0u);
      EXPECT_TRUE(some_file_holds(got, "bottom")) << "the innermost body is lost";
    }
  }
}

TEST(WalkEntity, chains_within_the_bounds_are_unpacked_fully) {
  struct Case {
    const char* what;
    std::string message;
    const char* bottom;  // without its line end where a boundary line follows it
  };
  // These run with the default limits of 20 levels and 64 nested walks. Saved messages 19 deep end
  // at level 1 + 19 = 20, the last one allowed; embedded messages 60 deep stay just under the
  // other bound.
  const Case cases[] = {
      {"multiparts 30 deep", nested_multiparts(30), "bottom"},
      {"embedded messages 60 deep", nested_messages(60), "bottom\n"},
      {"message bodies 15 deep", nested_bodies(15), "bottom\n"},
      {"saved embedded messages 15 deep", saved_messages(15), "bottom\n"},
      {"saved embedded messages 19 deep, the last at the limit", saved_messages(19), "bottom\n"},
      {"message bodies 19 deep", nested_bodies(19), "bottom\n"},
      {"attached messages 18 deep", attached_messages(18), "bottom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    const auto r = run.unpack(c.message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Nesting depth"), std::string::npos) << r.out;
    // Indexing the map gives an empty string for a missing name, so a lost file fails the
    // comparison and the list of files is printed, with no exception thrown.
    EXPECT_EQ(run.files()["bottom.txt"], c.bottom) << describe(run.files());
  }
}

TEST(WalkEntity, hundred_thousand_parts_are_all_written) {
  constexpr int parts = 100000;
  std::string m = "Content-Type: multipart/mixed; boundary=p\n\n";
  // Each part has an empty header block and its own number as body, so a file can be traced back
  // to the part it came from.
  for (int i = 0; i < parts; ++i) m += "--p\n\n" + std::to_string(i) + "\n";
  m += "--p--\n";
  Unpacker run;
  // The option -p replaces the textfile prefix, so the files are called n0, n1 and so on.
  const auto r = run.unpack(m, {"-p", "n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sanitizer_report(r), "");
  const Files got = run.files();
  // the preamble, then one file per part
  EXPECT_EQ(got.size(), static_cast<std::size_t>(parts) + 1);
  // The preamble takes n0, which shifts the parts by one: part 0 is in n1, and the last part,
  // number 99999, is in n100000.
  EXPECT_EQ(got.at("n1"), "0");
  EXPECT_EQ(got.at("n" + std::to_string(parts)), std::to_string(parts - 1));
}

// ---------------------------------------------------------------------------------------------
// Results of one part that must not end the walk.

TEST(WalkEntity, nested_unpack_results_do_not_end_the_walk) {
  struct Case {
    const char* fixture;
    std::vector<std::string> want;
  };
  // The lists name files that must be there and allow others beside them. The entry after.txt
  // matters most: it belongs to the part that follows the nested message, and is missing if the
  // result of the inner walk ends the outer one.
  const Case cases[] = {
      // an MHT archive's own walk ends with the end of its file
      {"mht_result_ends_walk.eml", {"page.mht", "inside.txt", "after.txt"}},
      // a named embedded multipart is saved and unpacked; its end is not the message's end
      {"saved_multipart_result_ends_walk.eml", {"saved.eml", "inside.txt", "after.txt"}},
      // the first part of an alternative looks like a message and is unpacked at the same level
      {"plain_body_message_ends_walk.eml", {"fwd.txt", "inner.txt", "after.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Unpacker run;
    const auto r = run.unpack(fixture(c.fixture));
    EXPECT_EQ(r.status, 0) << r.out;
    const Files got = run.files();
    for (const auto& name : c.want) EXPECT_EQ(got.count(name), 1u) << name << ": " << describe(got);
  }
}

TEST(WritePart, mht_archive_is_unpacked_once_or_not_at_all) {
  {
    Unpacker run;
    EXPECT_EQ(run.unpack(fixture("mht_result_ends_walk.eml")).status, 0);
    const Files got = run.files();
    EXPECT_EQ(got.count("inside.txt"), 1u) << describe(got);
    // A second unpacking would find inside.txt already taken and write its copy under this name.
    EXPECT_EQ(got.count("inside_1.txt"), 0u) << "unpacked twice: " << describe(got);
  }
  {
    Unpacker run;
    // With MHT decoding off the archive is still saved as page.mht, but its contents stay inside
    // it and the walk goes on to the next part.
    EXPECT_EQ(run.unpack(fixture("mht_result_ends_walk.eml"), {"--no-mht"}).status, 0);
    const Files got = run.files();
    EXPECT_EQ(got.count("page.mht"), 1u) << describe(got);
    EXPECT_EQ(got.count("inside.txt"), 0u) << describe(got);
    EXPECT_EQ(got.count("after.txt"), 1u) << describe(got);
  }
}

// ---------------------------------------------------------------------------------------------
// Double-CR data.

TEST(WalkEntity, double_cr_file_is_decoded_once) {
  Unpacker run;
  const auto r = run.unpack(fixture("doublecr_decoded_again.eml"));
  EXPECT_EQ(r.status, 0) << r.out;
  const Files got = run.files();
  int copies = 0;
  for (const auto& [name, content] : got) {
    // rfind with position 0 tests whether the name starts with dc. Counting by pattern also finds
    // a second copy that was given another name to avoid a clash.
    if (name.rfind("dc", 0) == 0 && name.find(".txt") != std::string::npos) ++copies;
  }
  EXPECT_EQ(copies, 1) << describe(got);
  // The count alone would accept a single copy under a changed name, so the plain name is checked
  // too.
  EXPECT_EQ(got.count("dc.txt"), 1u) << describe(got);
}

TEST(WalkEntity, unquoted_boundary_followed_by_blanks_still_splits_the_parts) {
  // the Content-Type line of a classic MIME test message: a blank after the unquoted boundary
  const std::string message =
      "Subject: parts\nMIME-Version: 1.0\nContent-Type: MULTIPART/MIXED;boundary=owatagusiam \t\n"
      "\n--owatagusiam\nContent-Type: text/plain; name=a.txt\n\nalpha\n"
      "--owatagusiam\nContent-Type: application/octet-stream; name=b.bin\n"
      "Content-Transfer-Encoding: base64\n\nYmV0YQ==\n--owatagusiam--\n";
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    Unpacker run;
    const auto r = run.unpack(crlf ? to_crlf(message) : message);
    EXPECT_EQ(r.status, 0) << r.out;
    const Files got = run.files();
    // Asserted first because at() throws for a missing name, which would hide the list of files
    // from the failure message.
    ASSERT_EQ(got.count("a.txt"), 1u) << describe(got);
    EXPECT_EQ(got.at("a.txt"), "alpha");
    ASSERT_EQ(got.count("b.bin"), 1u) << describe(got);
    // The expected word is the decoded form of YmV0YQ==, so this also shows that the encoding
    // header of the second part was read.
    EXPECT_EQ(got.at("b.bin"), "beta");
  }
}

// ---------------------------------------------------------------------------------------------
// Mailboxes.

TEST(UnpackMailbox, from_lines_separate_messages_only_after_an_empty_line) {
  struct Case {
    const char* what;
    std::string mailbox;
    Files want;
  };
  const std::string m1 = "Subject: one\nContent-Type: text/plain; name=one.txt\n\nfirst\n";
  const std::string m2 = "Subject: two\nContent-Type: text/plain; name=two.txt\n\nsecond\n";
  // The empty line before a From line stays with the message it ends, so one.txt holds "first\n\n"
  // in the first row, while the From line itself goes into no file. In the rows with 1023 x
  // characters, the line end right after them does not count as an empty line: a From line
  // directly below remains text, and one after a truly empty line starts a new message.
  const Case cases[] = {
      {"two messages, the first From line at the start",
       "From a@example.com Mon Jan  1 00:00:00 2024\n" + m1 + "\nFrom b@example.com\n" + m2,
       {{"one.txt", "first\n\n"}, {"two.txt", "second\n"}}},
      {"a lower-case from after an empty line is text of the message",
       m1 + "\nfrom b@example.com\nmore\n",
       {{"one.txt", "first\n\nfrom b@example.com\nmore\n"}}},
      {"FROM in capitals after an empty line is text as well",
       "From a@example.com\n" + m1 + "\nFROM b@example.com\nmore\n",
       {{"one.txt", "first\n\nFROM b@example.com\nmore\n"}}},
      {"a quoted >From line after an empty line is text",
       "From a@example.com\n" + m1 + "\n>From b@example.com\nmore\n",
       {{"one.txt", "first\n\n>From b@example.com\nmore\n"}}},
      {"a From line after a text line is text of the message",
       "From a@example.com\n" + m1 + "From b@example.com\nmore\n",
       {{"one.txt", "first\nFrom b@example.com\nmore\n"}}},
      {"no From line at all: one message", m1, {{"one.txt", "first\n"}}},
      {"a From line that follows an over-long line is text as well",
       "From a\nSubject: one\nContent-Type: text/plain; name=one.txt\n\n" + std::string(1023, 'x') +
           "\n\nFrom b\n" + m2,
       {{"one.txt", std::string(1023, 'x') + "\n\n"}, {"two.txt", "second\n"}}},
      {"a line of 1023 characters is not an empty line",
       "From a\nSubject: one\nContent-Type: text/plain; name=one.txt\n\n" + std::string(1023, 'x') +
           "\nFrom b\nmore\n",
       {{"one.txt", std::string(1023, 'x') + "\nFrom b\nmore\n"}}},
  };
  for (const auto& c : cases) {
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (crlf ? " (CRLF)" : " (LF)"));
      Unpacker run;
      const auto r = run.unpack(crlf ? to_crlf(c.mailbox) : c.mailbox, {"--mailbox"});
      EXPECT_EQ(r.status, 0) << r.out;
      Files want;
      for (const auto& [name, content] : c.want) want[name] = crlf ? to_crlf(content) : content;
      // Both sides went through the same conversion, so in the CRLF pass an added or dropped
      // carriage return fails the comparison.
      const Files got = run.files();
      EXPECT_EQ(got, want) << describe(got);  // no temporary mailpack stays behind
    }
  }
}

TEST(UnpackMailbox, binary_parts_keep_their_nul_bytes) {
  // The seven bytes are a, NUL, b, two NULs, c and the line end. The pair of NULs in a row and the
  // text after it show that the mailbox reader does not take a NUL for the end of a line.
  const std::string body("a\0b\0\0c\n", 7);
  const std::string mailbox =
      "From x\nSubject: bin\nContent-Type: application/octet-stream; "
      "name=bin.dat\nContent-Transfer-Encoding: binary\n\n" +
      body;
  Unpacker run;
  EXPECT_EQ(run.unpack(mailbox, {"--mailbox"}).status, 0);
  EXPECT_EQ(run.files()["bin.dat"], body);
}

TEST(UnpackMailbox, reads_standard_input) {
  Unpacker run;
  const std::string mailbox =
      "From a\nSubject: one\nContent-Type: text/plain; name=one.txt\n\nfirst\n\nFrom b\n"
      "Subject: two\nContent-Type: text/plain; name=two.txt\n\nsecond\n";
  // Calls the program directly because the mailbox has to arrive on standard input, which "-i -"
  // selects. The Unpacker is used only for its output directory.
  const auto r = ts::run_mailvex({"-i", "-", "-d", run.out().string(), "--mailbox"}, mailbox);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run.files(), (Files{{"one.txt", "first\n\n"}, {"two.txt", "second\n"}}));
}

TEST(UnpackMailbox, many_empty_messages) {
  std::string mailbox;
  // The empty line in each message is needed: without it the next From line would be text of the
  // message before, and the mailbox would hold one message instead of 20001.
  for (int i = 0; i < 20000; ++i) mailbox += "From x\n\n";
  mailbox += "From y\nSubject: last\nContent-Type: text/plain; name=last.txt\n\nlast\n";
  Unpacker run;
  const auto r = run.unpack(mailbox, {"--mailbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sanitizer_report(r), "");
  const Files got = run.files();
  EXPECT_EQ(got.count("last.txt"), 1u);
  for (const auto& [name, content] : got) {
    // The pieces that a mailbox is split into are temporary, so after 20000 of them not one may
    // remain in the output directory.
    EXPECT_EQ(name.find("tmp.email"), std::string::npos) << name << " stayed behind";
  }
}

TEST(UnpackMailbox, existing_temporary_names_are_not_touched) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"unique names", {}}, {"overwrite", {"--overwrite"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacker run;
    // Plants files under names that the run would otherwise choose for its own mailbox pieces.
    ts::write_file(run.out() / "tmp.email000.mailpack", "mine 0\n");
    ts::write_file(run.out() / "tmp.email001.mailpack", "mine 1\n");
    std::vector<std::string> args = {"--mailbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r =
        run.unpack("From a\nSubject: one\nContent-Type: text/plain; name=one.txt\n\nfirst\n", args);
    EXPECT_EQ(r.status, 0);
    const Files got = run.files();
    // With --overwrite nothing is claimed about the planted files; that row only checks that the
    // message is still unpacked.
    if (c.args.empty()) {
      // unique names: the run's pieces get other names, and these stay as they were
      EXPECT_EQ(got.at("tmp.email000.mailpack"), "mine 0\n");
      EXPECT_EQ(got.at("tmp.email001.mailpack"), "mine 1\n");
      // The two planted files and one.txt make three, so this also shows that the run removed its
      // own piece.
      EXPECT_EQ(got.size(), 3u) << describe(got);
    }
    EXPECT_EQ(got.at("one.txt"), "first\n");
  }
}

TEST(UnpackInput, unreadable_input_fails) {
  Unpacker run;
  const auto r =
      ts::run_mailvex({"-i", (run.scratch() / "missing.eml").string(), "-d", run.out().string()});
  // The plain and the mailbox path open the input in different functions, so each is tested with
  // its own message, though both end with status 255.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("MIME_unpack_single:ERROR: Cannot open file '"), std::string::npos) << r.out;
  const auto m = ts::run_mailvex(
      {"-i", (run.scratch() / "missing.eml").string(), "-d", run.out().string(), "--mailbox"});
  EXPECT_EQ(m.status, 255);
  EXPECT_NE(m.out.find("MIME_unpack_mailbox:ERROR: Cannot open '"), std::string::npos) << m.out;
  // Both failed runs shared this output directory, and neither may have left anything in it.
  EXPECT_TRUE(run.files().empty()) << describe(run.files());
  // a directory is no message, even though it opens
  for (const bool mailbox : {false, true}) {
    std::vector<std::string> args = {"-i", run.scratch().str(), "-d", run.out().string()};
    if (mailbox) args.push_back("--mailbox");
    // The same status is expected as for a missing input, with and without the mailbox option.
    EXPECT_EQ(ts::run_mailvex(args).status, 255) << (mailbox ? "mailbox" : "mailpack");
  }
}

// ---------------------------------------------------------------------------------------------
// The header dump.

constexpr const char* dump_message =
    "Subject: outer\n"
    "Content-Type: multipart/mixed; boundary=b\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain; name=msg.txt\n"
    "\n"
    "From: a@example.com\n"
    "Subject: nested\n"
    "\n"
    "nested body\n"
    "--b--\n";

TEST(UnpackInput, header_dump_holds_every_block_read) {
  Unpacker run;
  const auto r = run.unpack(dump_message, {"-e"});
  EXPECT_EQ(r.status, 0);
  // With no name after -e the dump goes to _headers_, the default of the headersname setting.
  const std::string dump = run.files()["_headers_"];
  // The third block comes from the saved msg.txt, which is unpacked as a message of its own, so
  // its headers have to be added to the same dump after those of the outer message.
  const std::vector<std::string> blocks = {
      "Subject: outer\nContent-Type: multipart/mixed; boundary=b\n\n",
      "Content-Type: text/plain; name=msg.txt\n\n",
      "From: a@example.com\nSubject: nested\n\n",
  };
  std::size_t at = 0;
  for (const auto& b : blocks) {
    const auto found = dump.find(b, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << b << "\n" << dump;
    // Moving past each hit makes the search check the order as well. The position is left alone
    // after a miss, because npos plus the size would wrap around to a small, meaningless number.
    if (found != std::string::npos) at = found + b.size();
  }
}

TEST(UnpackInput, mailbox_header_dump_holds_every_message) {
  std::string mailbox;
  for (int i = 0; i < 3; ++i) {
    mailbox +=
        "From x\nSubject: message " + std::to_string(i) + "\nContent-Type: text/plain\n\nbody\n\n";
  }
  Unpacker run;
  EXPECT_EQ(run.unpack(mailbox, {"--mailbox", "-e", "dump.txt"}).status, 0);
  const std::string dump = run.files()["dump.txt"];
  // The exact comparison shows that each message adds to the dump without replacing what is there,
  // and that neither the From lines nor the bodies get into it.
  EXPECT_EQ(dump,
            "Subject: message 0\nContent-Type: text/plain\n\n"
            "Subject: message 1\nContent-Type: text/plain\n\n"
            "Subject: message 2\nContent-Type: text/plain\n\n");
}

TEST(UnpackInput, header_dump_never_replaces_a_file) {
  Unpacker run;
  ts::write_file(run.out() / "_headers_", "keep me\n");
  EXPECT_EQ(run.unpack("Subject: s\n\nbody\n", {"-e"}).status, 0);
  Files got = run.files();
  EXPECT_EQ(got["_headers_"], "keep me\n");
  bool dumped = false;
  // The name given to the dump instead is not fixed here, so it is recognised by its content: the
  // header line and the empty line after it, without the body.
  for (const auto& [name, content] : got) dumped |= content == "Subject: s\n\n";
  EXPECT_TRUE(dumped) << describe(got);
}

TEST(UnpackInput, header_dump_that_cannot_be_created_leaves_decoding_alone) {
  Unpacker run;
  // The directory sub exists but sub/none does not, so creating the dump file fails while the rest
  // of the output directory can still be written.
  fs::create_directory(run.out() / "sub");
  const auto r = run.unpack(attached_message, {"-e", "sub/none/_headers_"});
  EXPECT_EQ(r.status, 255);  // a file of the run that could not be created fails the run
  EXPECT_NE(r.out.find("ERROR: Cannot open 'sub/none/_headers_' for writing  ("), std::string::npos)
      << r.out;
  EXPECT_EQ(run.files().count("deep.txt"), 1u);
}

// The saved inner message is a stream of its own: after the failed open it does not try again.
TEST(UnpackInput, header_dump_that_cannot_be_created_is_tried_once_per_run) {
  Unpacker run;
  fs::create_directory(run.out() / "sub");
  const auto r = run.unpack(attached_message, {"-e", "sub/none/_headers_", "--debug"});
  EXPECT_EQ(r.status, 255);
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    // Each search starts one character after the last hit and ends when find gives npos.
    for (auto at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Cannot open 'sub/none/_headers_' for writing"), 1u) << r.out;
  // The debug output shows the dump flag as each stream starts. It must be 1 before the failed
  // open and 0 for the inner message, which is why their order is compared below.
  const auto first = r.out.find("DumpHeaders = 1");
  const auto later = r.out.find("DumpHeaders = 0");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(later, std::string::npos) << r.out;
  EXPECT_LT(first, later);
  EXPECT_EQ(run.files().count("deep.txt"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Links planted in the output directory.

TEST(UnpackInput, driver_files_never_write_through_links) {
  struct Case {
    const char* what;
    std::string link;
    std::vector<std::string> args;
  };
  // Both naming modes are covered because they treat an existing name differently: one looks for
  // another name, the other takes the name over. In neither may the link be followed.
  const Case cases[] = {
      {"header dump, unique names", "_headers_", {"-e"}},
      {"header dump, overwrite", "_headers_", {"-e", "--overwrite"}},
      {"mailbox piece, unique names", "tmp.email000.mailpack", {"--mailbox"}},
      {"mailbox piece, overwrite", "tmp.email000.mailpack", {"--mailbox", "--overwrite"}},
  };
  for (const auto& c : cases) {
    // The two kinds of link fail in different ways. Writing through a dangling link would create
    // outside.txt, and writing through a link to a file would change its content.
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (dangling ? ", dangling link" : ", link to a file"));
      Unpacker run;
      const fs::path target = run.scratch() / "outside.txt";
      if (!dangling) ts::write_file(target, "outside\n");
      fs::create_symlink(target, run.out() / c.link);
      const auto r =
          run.unpack("Subject: s\nContent-Type: text/plain; name=one.txt\n\nbody\n", c.args);
      EXPECT_EQ(r.status, 0) << r.out;
      if (dangling) {
        // symlink_status looks at the path itself without following a link and reports a missing
        // file without throwing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created through the link";
      } else {
        EXPECT_EQ(ts::read_file(target), "outside\n");
      }
      // The planted link must not cost any output either: the message is unpacked as usual.
      EXPECT_EQ(run.files()["one.txt"], "body\n");
    }
  }
}

}  // namespace
