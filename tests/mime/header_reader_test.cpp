#include "mime/header_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "mime/boundary_stack.h"
#include "mime/encoded_words.h"
#include "mime/line_reader.h"
#include "testing.h"

using namespace mailvex;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A reader over a copy of `data` (NUL bytes included), with the line ends of a run of its own.
class Input {
 public:
  explicit Input(std::string data) : data_(std::move(data)) {
    fp_.reset(data_.empty() ? std::tmpfile() : ::fmemopen(data_.data(), data_.size(), "rb"));
    if (!fp_) std::abort();
    f_.attach(fp_.get());
  }
  mime::LineReader* f() { return &f_; }
  const mime::LineEnds& ends() const { return ends_; }
  // Reads on as in a message whose first line ended in LF, as if one had been read.
  void as_lf_message() { ends_.decide(false); }
  std::string next_line() {
    std::array<char, 4096> line{};
    return f_.read_line(line.data(), static_cast<int>(line.size())) ? line.data() : "<none>";
  }

 private:
  std::string data_;
  File fp_;
  mime::LineEnds ends_;
  mime::LineReader f_{nullptr, ends_};
};

// A header dump stream whose text can be read back.
class Dump {
 public:
  Dump() : fp_(::open_memstream(&buf_, &size_)) {}
  ~Dump() {
    fp_.reset();
    std::free(buf_);
  }
  std::FILE* stream() { return fp_.get(); }
  std::string text() {
    std::fflush(fp_.get());
    return {buf_, size_};
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  File fp_;
};

// The record as the engine prepares it before the first header block.
mime::PartHeaders fresh_record() { return mime::PartHeaders{}; }

std::string describe(const mime::PartHeaders& h) {
  return "ct=" + std::to_string(h.content_type) + " cts=" + h.content_type_string.data() +
         " b=" + h.boundary.data() + " bl=" + std::to_string(h.boundary_located) +
         " fn=" + h.filename.data() + " n=" + h.name.data() +
         " cte=" + std::to_string(h.content_transfer_encoding) +
         " ctes=" + h.content_transfer_encoding_string.data() +
         " cd=" + std::to_string(h.content_disposition) +
         " cds=" + h.content_disposition_string.data() + " subj=" + h.subject.data();
}

std::string with_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Takes the rest of a line after CR CR the way the engine's double-CR files do (up to and
// including its LF, or to the end of the input), and keeps what it took.
class RecordingSink final : public mime::DoubleCrSink {
 public:
  void save(mime::LineReader& in) noexcept override {
    std::string rest;
    for (int c = in.get_byte(); c != -1; c = in.get_byte()) {
      rest.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    saved.push_back(rest);
  }
  std::vector<std::string> saved;
};

// The header reading of one stream, with settings, state and a double-CR sink of its own.
struct Blocks {
  explicit Blocks(std::string data) : in(std::move(data)) {}
  int read(mime::PartHeaders& h) { return reader.read_and_parse(h); }

  Input in;
  mime::HeaderOptions options;
  mime::EncodedWordOptions words;
  mime::HeaderState state;
  RecordingSink sink;
  mime::HeaderReader reader{*in.f(), options, words, state, sink};
};

// Every case builds its own readers, each with line ends of its own.
class Headers : public testing::Test {};

}  // namespace

TEST(CountMessageMarkers, counts_each_marker_once_case_sensitively) {
  struct Case {
    const char* headers;
    int want;
  };
  const mime::HeaderOptions options;
  const Case cases[] = {
      {"FROM: x\n", 0},
      {"From: a\nFrom: b\n", 1},
      {"From:a\n", 0},  // the marker includes its space
      {"X-Content-Foo: y\n", 1},
      {"Hello\n\n", 0},
      {"", 0},
      {"Received: x\nFrom: a\nSubject: s\nDate: d\nContent-Type: t\ncontent-type: t\n"
       "from: a\nsubject: s\ndate: d\n boundary=1; Boundary=2\n",
       11},
      {"subject: s\nSubject: s\n", 2},
      {"Message-ID: <a@b>\nDate: Mon\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(mime::count_message_markers(c.headers, options), c.want);
  }
  EXPECT_EQ(mime::count_message_markers(nullptr, options), 0);
}

// ---------------------------------------------------------------------------------------------
// Whole header blocks read from a stream.

namespace {

struct BlockCase {
  const char* input;
  const char* want;       // describe() of the record after one parse
  const char* next_line;  // the first line left for the body
};

}  // namespace

TEST_F(Headers, blocks_with_lf_and_crlf_line_ends) {
  const BlockCase cases[] = {
      {"From: a\nTo: b\n\nbody\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=", "body\n"},
      {"Subject: Hi\n\n", "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= Hi",
       "<none>"},
      {"Subject: Hello\n World\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= Hello World", "<none>"},
      {"Content-Type: multipart/mixed;\n\tboundary=\"b1\"\n\n--b1\n",
       "ct=101 cts=multipart/mixed b=b1 bl=1 fn= n= cte=0 ctes= cd=0 cds= subj=", "--b1\n"},
      {"Content-Type: text/plain; charset=us-ascii\nX-Content-Type-Options: nosniff\n\n",
       "ct=0 cts=nosniff b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=", "<none>"},
      {"Content-Type: application/octet-stream\n\n",
       "ct=800 cts=application/octet-stream b= bl=0 fn= n= cte=104 ctes= cd=0 cds= subj=",
       "<none>"},
      {"Content-Transfer-Encoding: base64\nContent-Type: application/octet-stream\n\n",
       "ct=800 cts=application/octet-stream b= bl=0 fn= n= cte=100 ctes=base64 cd=0 cds= subj=",
       "<none>"},
      {"Content-Type: application/octet-stream\nContent-Transfer-Encoding: gzip\n\n",
       "ct=800 cts=application/octet-stream b= bl=0 fn= n= cte=104 ctes=gzip cd=0 cds= subj=",
       "<none>"},
      {"Content-Type: text/plain\n\n",
       "ct=201 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=", "<none>"},
      {"Content-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment; "
       "filename=report.pdf\n\n",
       "ct=0 cts=application/pdf b= bl=0 fn=report.pdf n=report.pdf cte=0 ctes= cd=200 "
       "cds=attachment subj=",
       "<none>"},
      {"Content-Location: /dir/sub/page.html\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=page.html n=page.html cte=0 ctes= cd=0 cds= subj=",
       "<none>"},
      {"Content-Location: page.html\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= page.html n= page.html cte=0 ctes= cd=0 cds= subj=",
       "<none>"},
      {"Content-Location: http://host/a\\b\\c.htm\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=c.htm n=c.htm cte=0 ctes= cd=0 cds= subj=", "<none>"},
      {"Content-Location: /a/b.html\nContent-Disposition: attachment; filename=c.pdf\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=c.pdf n=c.pdf cte=0 ctes= cd=200 cds=attachment subj=",
       "<none>"},
      {"Content-Disposition: attachment; filename=c.pdf\nContent-Location: /a/b.html\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=c.pdf n=c.pdf cte=0 ctes= cd=200 cds=attachment subj=",
       "<none>"},
      {"Content-Type\n: text/html\n\n",  // the colon on the next line: no header
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=", "<none>"},
      {"garbage line\nSubject: ok\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= ok", "<none>"},
      {"Subject: caf\xE9 \xFF\nX-\xFF\xFE: y\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= caf\xE9 \xFF", "<none>"},
      {"Resent-Subject: r\nSubject: s\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= s", "<none>"},
      {"Subject: s\nResent-Subject: r\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= r", "<none>"},
      {"CONTENT-TYPE: Text/HTML\nSUBJECT:x\n\n",
       "ct=203 cts=text/html b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=x", "<none>"},
      {"Content-Type: multipart/appledouble; boundary=ad\nContent-Disposition: inline; "
       "filename=photo\n\n",
       "ct=102 cts=multipart/appledouble b=ad bl=1 fn=mac-photo n=mac-photo cte=0 ctes= cd=100 "
       "cds=inline subj=",
       "<none>"},
      {"Content-Type: multipart/appledouble; boundary=ad\n\n",
       "ct=102 cts=multipart/appledouble b=ad bl=1 fn=mac- n=mac- cte=0 ctes= cd=0 cds= subj=",
       "<none>"},
  };
  for (const bool crlf : {false, true}) {
    for (const auto& c : cases) {
      const std::string input = crlf ? with_crlf(c.input) : c.input;
      SCOPED_TRACE(testing::Message() << (crlf ? "CRLF: " : "LF: ") << input);
      Blocks b(input);
      auto h = fresh_record();
      EXPECT_EQ(b.read(h), 0);
      EXPECT_EQ(describe(h), c.want);
      const std::string next = b.in.next_line();
      EXPECT_EQ(next, crlf && std::strcmp(c.next_line, "<none>") != 0 ? with_crlf(c.next_line)
                                                                      : c.next_line);
    }
  }
}

// Folds where mail programs put them: the blanks that begin a continuation stay, so every field
// reads as on one line, and encoded words split over a fold join up.
TEST_F(Headers, folded_fields_read_as_one_line) {
  const BlockCase cases[] = {
      // a quoted name folded at a blank inside it, as nodemailer folds long lines
      {"Content-Disposition: attachment;\n filename=\"Minutes of the annual\n general "
       "meeting.pdf\"\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=Minutes of the annual general meeting.pdf n=Minutes of the "
       "annual general meeting.pdf cte=0 ctes= cd=200 cds=attachment subj=",
       "<none>"},
      {"Content-Type: application/pdf; name=\"a\n\tb.pdf\"\n\n",
       "ct=0 cts=application/pdf b= bl=0 fn=a\tb.pdf n=a\tb.pdf cte=0 ctes= cd=0 cds= subj=",
       "<none>"},
      // an encoded word split over a fold, as Python's compat32 Header writes a long name
      {"Content-Type: application/pdf;\n name=\"=?UTF-8?Q?Zo=C3=AB=2Epd?=\n =?UTF-8?Q?f?=\"\n\n",
       "ct=0 cts=application/pdf b= bl=0 fn=Zo\xC3\xAB.pdf n=Zo\xC3\xAB.pdf cte=0 ctes= cd=0 "
       "cds= subj=",
       "<none>"},
      {"Subject: =?utf-8?q?Zo=C3=AB_=C3=BCber?= die\n =?utf-8?q?Jahresversammlung?=\n"
       "\t=?utf-8?q?_2024?=\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= Zo\xC3\xAB \xC3\xBC"
       "ber die Jahresversammlung 2024",
       "<none>"},
      // a boundary folded inside its quotes keeps the blank its boundary lines have
      {"Content-Type: multipart/mixed; boundary=\"simple\n boundary\"\n\n--simple boundary\n",
       "ct=101 cts=multipart/mixed b=simple boundary bl=1 fn= n= cte=0 ctes= cd=0 cds= subj=",
       "--simple boundary\n"},
      // folds before a value, a parameter, an "=" and a quoted value
      {"Content-Type:\n multipart/mixed;\n\tboundary=\"b1\"\n\n--b1\n",
       "ct=101 cts=multipart/mixed b=b1 bl=1 fn= n= cte=0 ctes= cd=0 cds= subj=", "--b1\n"},
      {"Content-Type: text/plain\n ; name=a.txt\n\n",
       "ct=201 cts=text/plain b= bl=0 fn=a.txt n=a.txt cte=0 ctes= cd=0 cds= subj=", "<none>"},
      {"Content-Disposition: attachment; filename=\n \"x.pdf\"\n\n",
       "ct=0 cts=text/plain b= bl=0 fn=x.pdf n=x.pdf cte=0 ctes= cd=200 cds=attachment subj=",
       "<none>"},
      {"Content-Transfer-Encoding:\n base64\n\n",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=100 ctes=base64 cd=0 cds= subj=", "<none>"},
      // white space between an encoded word and plain text stays
      {"Content-Type: application/pdf; name=\"=?utf-8?Q?Zo=C3=AB?=\n report.pdf\"\n\n",
       "ct=0 cts=application/pdf b= bl=0 fn=Zo\xC3\xAB report.pdf n=Zo\xC3\xAB report.pdf cte=0 "
       "ctes= cd=0 cds= subj=",
       "<none>"},
  };
  for (const bool crlf : {false, true}) {
    for (const auto& c : cases) {
      const std::string input = crlf ? with_crlf(c.input) : c.input;
      SCOPED_TRACE(testing::Message() << (crlf ? "CRLF: " : "LF: ") << input);
      Blocks b(input);
      auto h = fresh_record();
      EXPECT_EQ(b.read(h), 0);
      EXPECT_EQ(describe(h), c.want);
      const std::string next = b.in.next_line();
      EXPECT_EQ(next, crlf && std::strcmp(c.next_line, "<none>") != 0 ? with_crlf(c.next_line)
                                                                      : c.next_line);
    }
  }
}

TEST_F(Headers, nul_bytes_read_as_spaces) {
  static const char text[] = "Subject: a\0b\nContent-Type: text/\0html\n\n";
  Blocks b(std::string(text, sizeof text - 1));
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_STREQ(h.subject.data(), " a b");
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT);
  EXPECT_STREQ(h.content_type_string.data(), "text/");
}

TEST_F(Headers, header_dump_holds_every_block_as_read) {
  struct Case {
    const char* input;
    int blocks;        // parses that return 0
    const char* dump;  // what the dump stream holds afterwards
  };
  const Case cases[] = {
      {"From: a\nTo: b\n\nbody\n", 1, "From: a\nTo: b\n\n"},
      {"Content-Type: multipart/mixed;\r\n\tboundary=x\r\n\r\n", 1,
       "Content-Type: multipart/mixed;\tboundary=x\r\n\r\n"},
      {"Subject: Hello\n World\n \t again\n\n", 1, "Subject: Hello World \t again\n\n"},
      {"A: 1\n\nB: 2\n\n", 2, "A: 1\n\nB: 2\n\n"},
      {"\nSubject: s\n\n", 1, "\nSubject: s\n\n"},  // a first empty line is no true blank
      {" Lead: folded first line\n\n", 1, " Lead: folded first line\n\n"},
      {"From: a\n", 0, ""},  // an unfinished block is not dumped
      // a first line that ends in CR alone makes CR a line end; in any other message it is data
      {"Subject: a\rb\r\nFrom: x\r\n\r\n", 1, "Subject: a\rb\r\nFrom: x\r\n\r\n"},
      {"A: 1\nSubject: a\rb\r\n\r\nbody\n", 1, "A: 1\nSubject: a\rb\r\n\r\n"},
      {"From: a\rTo: b\r\rbody\r", 1, "From: a\rTo: b\r\r"},
      // encoded words decoded line by line; a decoded line break is no line of the dump
      {"Subject: =?a?Q?x=0D=0AFrom:_y?=\r\nTo: =?a?B?eg==?=\r\n\r\n", 1,
       "Subject: x__From: y\r\nTo: z\r\n\r\n"},
      {"Subject: =?a?Q?x\nTo: ?=\n\n", 1, "Subject: =?a?Q?x\nTo: ?=\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dump dump;
    Blocks b(c.input);
    b.state.dump = dump.stream();
    auto h = fresh_record();
    int parsed = 0;
    for (int i = 0; i < c.blocks; ++i) parsed += b.read(h) == 0 ? 1 : 0;
    EXPECT_EQ(parsed, c.blocks);
    if (c.blocks == 0) {
      EXPECT_EQ(b.read(h), -1);
    }
    EXPECT_EQ(dump.text(), c.dump);
  }
}

TEST_F(Headers, no_dump_once_the_stream_is_taken_away) {
  Dump dump;
  Blocks b("Subject: x\n\nSubject: y\n\n");
  b.state.dump = dump.stream();
  auto h = fresh_record();
  EXPECT_EQ(b.read(h), 0);
  b.state.dump = nullptr;
  EXPECT_EQ(b.read(h), 0);
  EXPECT_STREQ(h.subject.data(), " y");
  EXPECT_EQ(dump.text(), "Subject: x\n\n");
}

TEST_F(Headers, read_block_keeps_the_block_as_read) {
  Blocks b("Subject: =?a?Q?caf=E9?=\nFrom:\n x\n\nbody\n");
  EXPECT_EQ(b.reader.block(), nullptr);
  ASSERT_EQ(b.reader.read_block(), 0);
  ASSERT_NE(b.reader.block(), nullptr);
  EXPECT_STREQ(b.reader.block(), "Subject: =?a?Q?caf=E9?=\nFrom: x\n\n");
  EXPECT_EQ(b.in.next_line(), "body\n");
  EXPECT_EQ(b.reader.read_block(), -1);  // the input ends inside the next block
}

TEST_F(Headers, encoded_word_lines_follow_their_own_setting) {
  base::set_log_output(base::log_stderr);
  struct Case {
    int header_debug;
    int words_debug;
    bool header_lines;
    bool word_lines;
  };
  const Case cases[] = {
      {0, 0, false, false}, {1, 0, true, false}, {0, 1, false, true}, {1, 1, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.header_debug << "/" << c.words_debug);
    Blocks b("Subject: =?a?Q?x?=\n\n");
    b.options.debug = c.header_debug;
    b.words.debug = c.words_debug;
    auto h = fresh_record();
    int r = 0;
    const std::string err = testing_support::capture_stderr([&] { r = b.read(h); });
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(h.subject.data(), " x");
    EXPECT_EQ(err.find("MIME_headers:") != std::string::npos, c.header_lines) << err;
    EXPECT_EQ(err.find("libmime-decoders:") != std::string::npos, c.word_lines) << err;
  }
}

// A lone CR ends a header line only in a message whose first line ends in CR alone; in any other
// message it is text of its line and the block goes on.
TEST_F(Headers, lone_cr_ends_a_line_only_in_a_cr_message) {
  struct Case {
    const char* input;
    const char* subject;
    int content_type;
  };
  const Case cases[] = {
      {"Subject: a\rContent-Type: text/html\r\rbody\r", " a", mime::CTYPE_TEXT_HTML},
      // an LF message: "\n" after the lone CR's line is no empty line, the block goes on
      {"A: 1\r\nSubject: a\rb\r\nContent-Type: text/html\r\n\r\nbody\r", " a",
       mime::CTYPE_TEXT_HTML},
      {"Subject: a\rContent-Type: text/html\r\nX: 1\r\r\nbody\r", " a", mime::CTYPE_TEXT_HTML},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Blocks b(c.input);
    auto h = fresh_record();
    ASSERT_EQ(b.read(h), 0);
    EXPECT_STREQ(h.subject.data(), c.subject);
    EXPECT_EQ(h.content_type, c.content_type);
    EXPECT_TRUE(b.sink.saved.empty());
    EXPECT_EQ(b.in.next_line(), "body\r");
  }
}

TEST_F(Headers, empty_block_straight_after_a_boundary_line) {
  Blocks b("--b\n\nContent-Type: text/html\n\n");
  EXPECT_EQ(b.in.next_line(), "--b\n");
  auto h = fresh_record();
  std::strcpy(h.filename.data(), "old");
  Dump dump;
  b.state.dump = dump.stream();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(describe(h), "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=");
  EXPECT_EQ(dump.text(), "\n");
  EXPECT_EQ(b.in.next_line(), "Content-Type: text/html\n");  // the headers are body now
}

TEST_F(Headers, input_ending_inside_a_block) {
  for (const char* input : {"", "From: a\n", "From: a\nSubject: b", "Subject: a\n folded\n"}) {
    SCOPED_TRACE(input);
    Blocks b(input);
    auto h = fresh_record();
    std::strcpy(h.filename.data(), "old");
    EXPECT_EQ(b.read(h), -1);
    EXPECT_EQ(describe(h), "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=");
    EXPECT_EQ(b.reader.block(), nullptr);
    EXPECT_EQ(b.read(h), -1);
  }
}

TEST_F(Headers, fields_carried_over_and_reset_between_blocks) {
  Blocks b(
      "Content-Type: multipart/mixed; boundary=outer\nSubject: first\n"
      "Content-Transfer-Encoding: 7bit\nContent-Disposition: inline; filename=a.txt\n\n"
      "Content-Type: text/html\n\n");
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(describe(h),
            "ct=101 cts=multipart/mixed b=outer bl=1 fn=a.txt n=a.txt cte=101 ctes=7bit cd=100 "
            "cds=inline subj= first");
  // the transfer encoding and disposition texts are those of the block itself
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(describe(h),
            "ct=203 cts=text/html b=outer bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= first");
}

// Every name a block's fields give is listed with its field, whichever of them names the part;
// the next block starts a list of its own.
TEST_F(Headers, every_name_of_a_block_is_listed_with_its_field) {
  const auto names = [](const mime::PartHeaders& h) {
    std::string out;
    for (int i = 0; i < h.names.count(); ++i) {
      const char* from = h.names.field(i) == mime::NameField::content_type  ? "type"
                         : h.names.field(i) == mime::NameField::disposition ? "disp"
                                                                            : "loc";
      out += std::string(from) + ":" + h.names.text(i) + ";";
    }
    return out;
  };
  struct Case {
    const char* block;
    const char* want;
  };
  const Case cases[] = {
      {"Content-Type: application/pdf; name=\"a.pdf\"\n"
       "Content-Disposition: attachment; filename=\"b.exe\"\n"
       "Content-Location: http://example.com/files/c.html\n\n",
       "type:a.pdf;disp:b.exe;loc:c.html;"},
      {"Content-Location: ../dir\\d.txt\nContent-Type: text/plain; name=e.txt\n\n",
       "loc:d.txt;type:e.txt;"},
      {"Content-Type: text/plain\nContent-Disposition: inline\n\n", ""},
      // the same name from the same field once; from two fields twice
      {"Content-Type: text/plain; name=f.txt\nContent-Type: text/plain; name=f.txt\n"
       "Content-Disposition: attachment; filename=f.txt\n\n",
       "type:f.txt;disp:f.txt;"},
      {"Content-Disposition: attachment; filename=\"../x/\x1b[2Jy\"\n\n", "disp:../x/\x1b[2Jy;"},
      {"Content-Location: http://example.com/dir/\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Blocks b(std::string(c.block) + "Content-Type: text/plain\n\n");
    auto h = fresh_record();
    ASSERT_EQ(b.read(h), 0);
    EXPECT_EQ(names(h), c.want);
    ASSERT_EQ(b.read(h), 0);
    EXPECT_EQ(names(h), "");
  }
}

TEST(HeaderNames, keeps_what_fits_whole) {
  mime::HeaderNames names;
  const std::string long_name(1500, 'n');
  names.add(mime::NameField::content_type, long_name.c_str());
  names.add(mime::NameField::disposition, long_name.c_str());  // no room left for it whole
  names.add(mime::NameField::disposition, "short.txt");
  names.add(mime::NameField::disposition, "");
  names.add(mime::NameField::disposition, nullptr);
  ASSERT_EQ(names.count(), 2);
  EXPECT_EQ(names.text(0), long_name);
  EXPECT_STREQ(names.text(1), "short.txt");
  for (int i = 0; i < 10; ++i)
    names.add(mime::NameField::content_location, std::to_string(i).c_str());
  EXPECT_EQ(names.count(), mime::HeaderNames::max_names);
  EXPECT_STREQ(names.text(mime::HeaderNames::max_names - 1), "3");
  names.clear();
  EXPECT_EQ(names.count(), 0);
}

TEST_F(Headers, appledouble_name_reaches_the_applefile_part) {
  Blocks b(
      "Content-Type: multipart/appledouble; boundary=ad\n"
      "Content-Disposition: inline; filename=photo\n\n"
      "Content-Type: application/applefile\n\n"
      "Content-Type: application/applefile; name=own.bin\n\n");
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_STREQ(h.filename.data(), "mac-photo");
  EXPECT_STREQ(b.state.appledouble_name.data(), "photo");
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(h.content_type, mime::CTYPE_APPLEFILE);
  EXPECT_STREQ(h.filename.data(), "photo.applemeta");
  // The AppleDouble name comes first; the part's own name is only its `name`.
  ASSERT_EQ(b.read(h), 0);
  EXPECT_STREQ(h.filename.data(), "photo.applemeta");
  EXPECT_STREQ(h.name.data(), "own.bin");
}

TEST_F(Headers, appledouble_name_reaches_a_later_stream_of_the_run) {
  mime::HeaderOptions options;
  mime::EncodedWordOptions words;
  mime::HeaderState state;
  RecordingSink sink;
  const char* const streams[] = {
      "Content-Type: multipart/appledouble; boundary=ad\n"
      "Content-Disposition: inline; filename=photo\n\n",
      "Content-Type: application/applefile\n\n"};
  const char* const want[] = {"mac-photo", "photo.applemeta"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Input in(streams[i]);
    mime::HeaderReader reader(*in.f(), options, words, state, sink);
    auto h = fresh_record();
    ASSERT_EQ(reader.read_and_parse(h), 0);
    EXPECT_STREQ(h.filename.data(), want[i]);
  }
}

TEST_F(Headers, appledouble_prefix_keeps_within_127_characters) {
  const std::string name(200, 'p');
  Blocks b(
      "Content-Type: multipart/appledouble; boundary=ad\nContent-Disposition: inline; "
      "filename=" +
      name + "\n\nContent-Type: application/applefile\n\n");
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(std::string(h.filename.data()), "mac-" + name.substr(0, 123));
  EXPECT_EQ(std::string(h.name.data()), "mac-" + name.substr(0, 123));
  ASSERT_EQ(b.read(h), 0);
  // the stored name is the 128-character file name, shortened so that ".applemeta" still ends it
  EXPECT_EQ(std::string(h.filename.data()), name.substr(0, 118) + ".applemeta");
}

TEST_F(Headers, long_lines_arrive_in_pieces_and_stay_whole) {
  const std::string x(3000, 'x');
  {
    Dump dump;
    Blocks b("X-Long: " + x + "\nSubject: " + x + "\n\n");
    b.state.dump = dump.stream();
    auto h = fresh_record();
    ASSERT_EQ(b.read(h), 0);
    EXPECT_EQ(std::string(h.subject.data()), std::string(" ").append(x, 0, 126));
    EXPECT_EQ(dump.text(), "X-Long: " + x + "\nSubject: " + x + "\n\n");
  }
  {
    // The second 1022-character piece begins with blanks: joined as a folded line, which keeps
    // them, so the line stays whole.
    const std::string first = "X-Long: " + std::string(1022 - 8, 'y');
    Dump dump;
    Blocks b(first + "   tail\n\n");
    b.state.dump = dump.stream();
    auto h = fresh_record();
    ASSERT_EQ(b.read(h), 0);
    EXPECT_EQ(dump.text(), first + "   tail\n\n");
  }
}

TEST_F(Headers, blocks_of_several_megabytes) {
  std::string input;
  while (input.size() < 6 * 1024 * 1024) {
    input += "X-Filler-" + std::to_string(input.size()) + ": " + std::string(80, 'f') + "\n";
  }
  std::string folded = "Subject: a\n";
  std::string unfolded = "Subject: a";
  for (int i = 0; i < 200000; ++i) {
    folded += " b\n";
    unfolded += " b";
  }
  const std::string header_part = input + "Content-Type: text/html\n" + folded + "\n";
  Dump dump;
  Blocks b(header_part + "body\n");
  b.state.dump = dump.stream();
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(std::string(h.subject.data()), unfolded.substr(8, 127));
  EXPECT_TRUE(dump.text() == input + "Content-Type: text/html\n" + unfolded + "\n\n");
  EXPECT_EQ(b.in.next_line(), "body\n");
}

TEST_F(Headers, rfc822_check_drops_blocks_without_markers) {
  struct Case {
    const char* input;
    int want;
  };
  const Case cases[] = {{"Hello\n\n", 1},
                        {"Date: today\n\n", 0},
                        {"FROM: x\n\n", 1},
                        {"X-Mailer: y\nboundary=z\n\n", 0},
                        {"subject: s\n\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dump dump;
    Blocks b(std::string(c.input) + "Content-Type: text/html\n\n");
    b.state.message_check = 1;
    b.state.dump = dump.stream();
    auto h = fresh_record();
    EXPECT_EQ(b.read(h), c.want);
    EXPECT_EQ(dump.text(), c.input);  // dumped either way
    EXPECT_EQ(b.read(h), 0);
    EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  }
  Blocks b("Hello\n\n");
  auto h = fresh_record();
  EXPECT_EQ(b.read(h), 0);
}

// ---------------------------------------------------------------------------------------------
// Double-CR diversion.

TEST_F(Headers, double_cr_rest_of_line_goes_to_the_sink) {
  Dump dump;
  Blocks b("Subject: x\r\rrest of it\nFrom: a\n\nSubject: y\r\rsecond\xFF\n\nbody\n");
  b.in.as_lf_message();
  b.state.dump = dump.stream();
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(b.sink.saved, std::vector<std::string>{"rest of it\n"});
  EXPECT_STREQ(h.subject.data(), " x");
  EXPECT_EQ(dump.text(), "Subject: x\r\rFrom: a\n\n");

  ASSERT_EQ(b.read(h), 0);
  EXPECT_EQ(b.sink.saved, (std::vector<std::string>{"rest of it\n", "second\xFF\n"}));
  EXPECT_EQ(b.in.next_line(), "body\n");
}

TEST_F(Headers, double_cr_sink_is_called_only_for_a_cr_cr_line_end) {
  struct Case {
    const char* input;
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {"Subject: x\r\nFrom: a\r\n\r\n", {}},
      {"S: 0\nSubject: x\rFrom: a\r\n\r\nbody\r\r\n", {}},  // in the body, not in a header line
      {"S: 0\nSubject: x\rFrom: a\r\r", {""}},              // the input ends right after the pair
      {"Subject: x\n\r\rafter\n", {"after\n"}},  // a line of CR CR alone is no empty line
      {"S: 0\nA: 1\r\rone\nB: 2\r\rtwo\n\n", {"one\n", "two\n"}},
      {"S: 0\r\nA: 1\r\r\n\n", {"\n"}},
      {"S: 0\nA: 1\rB\r\rC\n\n", {"C\n"}},  // the lone CR before is text of the line
      // a message whose first line ends in CR alone: CR CR is an empty line there
      {"Subject: x\rFrom: a\r\r", {}},
      {"A: 1\r\rone\nB: 2\r\rtwo\n\n", {}},
      {"A: 1\r\r\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Blocks b(c.input);
    auto h = fresh_record();
    b.read(h);
    EXPECT_EQ(b.sink.saved, c.saved);
  }
}

TEST_F(Headers, double_cr_saving_off_reads_the_rest_as_headers) {
  Dump dump;
  Blocks b("Subject: x\r\rContent-Type: text/html\n\n");
  b.in.as_lf_message();
  b.options.double_cr_save = 0;
  b.state.dump = dump.stream();
  auto h = fresh_record();
  ASSERT_EQ(b.read(h), 0);
  EXPECT_TRUE(b.sink.saved.empty());
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(dump.text(), "Subject: x\r\rContent-Type: text/html\n\n");
}

TEST_F(Headers, double_cr_data_up_to_the_end_of_input) {
  Blocks b("Subject: x\r\rtail without end");
  b.in.as_lf_message();
  auto h = fresh_record();
  EXPECT_EQ(b.read(h), -1);
  EXPECT_EQ(b.sink.saved, std::vector<std::string>{"tail without end"});
}

// A header line longer than one read ends in CR CR: the line stays a header line, whole, and what
// follows the pair goes to the sink, wherever the pieces of the line are cut.
TEST_F(Headers, long_header_line_ending_in_cr_cr_diverts_what_follows_it) {
  for (const std::size_t length :
       {1000u, 1020u, 1021u, 1022u, 1023u, 2043u, 2044u, 3000u, 70000u}) {
    SCOPED_TRACE(length);
    std::string value;
    for (std::size_t i = 0; i < length; ++i) value.push_back(static_cast<char>('a' + i % 26));
    Dump dump;
    Blocks b("From: a\nX-Long: " + value + "\r\rdata after\nContent-Type: text/html\n\nbody\n");
    b.state.dump = dump.stream();
    auto h = fresh_record();
    ASSERT_EQ(b.read(h), 0);
    EXPECT_EQ(b.sink.saved, std::vector<std::string>{"data after\n"});
    EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
    EXPECT_EQ(dump.text(), "From: a\nX-Long: " + value + "\r\rContent-Type: text/html\n\n");
    EXPECT_EQ(b.in.next_line(), "body\n");
  }
}

TEST(HeaderSettings, defaults) {
  const mime::HeaderOptions options;
  EXPECT_EQ(options.debug, 0);
  EXPECT_EQ(options.verbosity, 0);
  EXPECT_EQ(options.verbose_contenttype, 0);
  EXPECT_EQ(options.mailbox, 0);
  EXPECT_EQ(options.double_cr_save, 1);
  const mime::HeaderState state;
  EXPECT_STREQ(state.appledouble_name.data(), "");
  EXPECT_EQ(state.message_check, 0);
  EXPECT_EQ(state.dump, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Anomalies of how a block ended and of an input that is not mail.

namespace {

// The header reading of one stream inside a container whose boundary is "b".
struct BoundedBlocks {
  explicit BoundedBlocks(std::string data) : in(std::move(data)) {
    bounds.push("b");
    reader.watch_closing_lines(&bounds);
  }
  int read(mime::PartHeaders& h) { return reader.read_and_parse(h); }

  Input in;
  mime::HeaderOptions options;
  mime::EncodedWordOptions words;
  mime::HeaderState state;
  RecordingSink sink;
  mime::BoundaryStack bounds;
  mime::HeaderReader reader{*in.f(), options, words, state, sink};
};

std::string anomalies_text(const mime::PartHeaders& h) {
  std::string out;
  for (const auto& a : h.anomalies) {
    out += out.empty() ? "" : ";";
    out += a.what;
    for (const auto& v : a.values) out += "|" + v;
  }
  return out;
}

}  // namespace

TEST_F(Headers, a_block_that_runs_over_a_boundary_line_or_into_the_end_is_noted) {
  struct Case {
    const char* data;
    int want_result;
    const char* want;
  };
  const Case cases[] = {
      {"Content-Type: text/plain\n\nbody\n", 0, ""},
      // the next part's lines are read as this part's fields
      {"Subject: x\n--b\nContent-Type: image/png\n\n", 0, "header-unterminated|--b"},
      {"Content-Type: text/plain\n--b--\n\n", 0, "header-unterminated|--b--"},
      // a line that only looks like a boundary of another container is header text
      {"Content-Type: text/plain\n--c\n\n", 0, ""},
      // fields the input ended in are not read at all
      {"Content-Type: text/plain; name=a.exe\nContent-Transfer-Encoding: base64", -1,
       "header-unterminated|end of input"},
      // text after the last boundary that holds no field is an epilogue, not a block
      {"epilogue text\nmore\n", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    for (const bool crlf : {false, true}) {
      const std::string data = crlf ? with_crlf(c.data) : std::string(c.data);
      SCOPED_TRACE(data);
      BoundedBlocks blocks(data);
      mime::PartHeaders h = fresh_record();
      EXPECT_EQ(blocks.read(h), c.want_result);
      EXPECT_EQ(anomalies_text(h), c.want);
      // the stack is only looked at: the boundary is still there to end the part
      EXPECT_EQ(blocks.bounds.count(), 1);
    }
  }
}

TEST_F(Headers, an_input_whose_first_block_has_no_field_is_not_mail) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"From: a\nSubject: b\n\nbody\n", ""},
      {"", "no-headers|"},
      {std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\0\n\x03\0>\0",
                   16),
       "no-headers|\x7f"
       "ELF\x02\x01\x01    "},
      // an empty first line does not end the block here: its fields are read
      {"\nFrom: a\n\nbody\n", ""},
      {"\n\n", "no-headers|"},
      {"just some text\nwithout a blank line", "no-headers|just some text"},
      // a header block the input ends in still has its fields
      {"From: a\nSubject: b", "header-unterminated|end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Blocks blocks(c.data);
    blocks.state.input_start = true;
    mime::PartHeaders h = fresh_record();
    blocks.read(h);
    EXPECT_EQ(anomalies_text(h), c.want);
    EXPECT_FALSE(blocks.state.input_start);  // only the first block of an input is looked at
  }
  // any later block without a field is a body's text, not an anomaly
  Blocks blocks("From: a\n\nno field here\n\n");
  blocks.state.input_start = true;
  mime::PartHeaders h = fresh_record();
  EXPECT_EQ(blocks.read(h), 0);
  EXPECT_EQ(anomalies_text(h), "");
  EXPECT_EQ(blocks.read(h), 0);
  EXPECT_EQ(anomalies_text(h), "");
}
