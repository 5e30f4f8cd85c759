#include "mime/header_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "mime/line_reader.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::ScratchDir;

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
    mime::clear_header_dump();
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

// The record as a parse of a block leaves it before its lines are looked at.
mime::PartHeaders reset_record() {
  mime::PartHeaders h;
  h.content_type = mime::CTYPE_UNKNOWN;
  h.content_transfer_encoding = mime::ENCODING_UNKNOWN;
  h.content_disposition = mime::DISPOSITION_UNKNOWN;
  std::strcpy(h.content_type_string.data(), "text/plain");
  return h;
}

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

class Headers : public testing::Test {
 protected:
  void SetUp() override {
    mime::headers_init();
    mime::set_double_cr_dir(dir_.str().c_str());
  }
  void TearDown() override {
    mime::clear_header_dump();
    mime::headers_init();
  }
  ScratchDir dir_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces: groups, markers, parameters.

TEST(ContentTypeInGroup, codes_above_the_base_up_to_98_more) {
  struct Case {
    int base, code, want;
  };
  const Case cases[] = {{100, 100, 0},
                        {100, 101, 1},
                        {100, 106, 1},
                        {100, 198, 1},
                        {100, 199, 0},
                        {100, 99, 0},
                        {100, 0, 0},
                        {100, -1, 0},
                        {200, 201, 1},
                        {200, 203, 1},
                        {200, 101, 0},
                        {0, 98, 1},
                        {0, 99, 0},
                        {2147483600, 2147483647, 1},
                        {-2147483647, 2147483647, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << "," << c.code);
    EXPECT_EQ(mime::content_type_in_group(c.base, c.code), c.want);
  }
}

TEST(CountMessageMarkers, counts_each_marker_once_case_sensitively) {
  struct Case {
    const char* headers;
    int want;
  };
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
    EXPECT_EQ(mime::count_message_markers(c.headers), c.want);
  }
  EXPECT_EQ(mime::count_message_markers(nullptr), 0);
}

TEST(ParseHeaderParameter, finds_value_and_strips_matching_quotes) {
  struct Case {
    const char* data;
    const char* search;
    int size;
    int want;
    const char* output;  // what the output holds afterwards
  };
  const Case cases[] = {
      {"name=foo.txt", "name", 64, 0, "foo.txt"},
      {" NAME = \"Foo Bar.TXT\"", "name", 64, 0, "Foo Bar.TXT"},
      {" name\t=\t x", "name", 64, 0, "x"},
      {" filename=a.txt", "name", 64, 0, "a.txt"},  // found inside "filename"
      {" name*0=ab", "name", 64, 1, "untouched"},
      {" charset=us-ascii", "name", 64, 1, "untouched"},
      {" name", "name", 64, 1, "untouched"},
      {" name=\"quoted\" ", "name", 64, 0, "\"quoted\" "},  // last character is no quote
      {" name='single'", "name", 64, 0, "single"},
      {" name=\"mixed'", "name", 64, 0, "\"mixed'"},
      {" name=\"open", "name", 64, 0, "\"open"},
      {" name=\"", "name", 64, 0, "\""},
      {" name=\"\"", "name", 64, 0, ""},
      {" name=", "name", 64, 0, ""},
      {" name=abcdef", "name", 4, 0, "abc"},
      {" name=abcdef", "name", 1, 0, ""},
      {" Boundary=\"----=_Part_0_1\"", "boundary", 64, 0, "----=_Part_0_1"},
      {" name=a=b", "name", 64, 0, "a=b"},
      {" na me=x", "name", 64, 1, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " / " << c.search << " / " << c.size);
    std::string data = c.data;
    std::array<char, 64> out{};
    std::strcpy(out.data(), "untouched");
    EXPECT_EQ(mime::parse_header_parameter(data.data(), c.search, out.data(), c.size), c.want);
    EXPECT_STREQ(out.data(), c.output);
  }
}

TEST(ParseHeaderParameter, quotes_are_removed_in_the_data_too) {
  std::string data = " name=\"x y\"";
  std::array<char, 16> out{};
  ASSERT_EQ(mime::parse_header_parameter(data.data(), "name", out.data(), 16), 0);
  EXPECT_STREQ(data.c_str(), " name=x y");
}

TEST(AppendParameterContinuation, appends_pieces_in_order) {
  struct Case {
    std::vector<const char*> tokens;
    int size;
    const char* want;
  };
  const Case cases[] = {
      {{" filename*0=ab", " filename*1=cd.txt"}, 64, "abcd.txt"},
      {{" filename*0=\"ab\"", " filename*1=\"cd\""}, 64, "abcd"},
      {{" filename*0*=\"part", " filename*1*=two\""}, 64, "parttwo\""},  // only a leading quote
      {{" filename*=utf-8''na%20me.txt"}, 64, "utf-8''na%20me.txt"},
      {{" FILENAME*0=ab"}, 64, ""},  // the name is looked for case-sensitively
      {{" filename*0"}, 64, ""},     // no "=" after it
      {{" size=10"}, 64, ""},
      {{" filename*0=abc", " filename*1=defgh"}, 6, "abcde"},
      {{" filename*0=\""}, 64, ""},
      {{" filename*0=a b "}, 64, "a b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens.front() << " / " << c.size);
    std::array<char, 64> out{};
    for (const char* t : c.tokens) {
      std::string token = t;
      EXPECT_EQ(mime::append_parameter_continuation("filename", token.data(), out.data(), c.size),
                0);
    }
    EXPECT_STREQ(out.data(), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// The field parsers, one header at a time.

TEST_F(Headers, content_type_values) {
  struct Case {
    const char* value;
    const char* want;
  };
  const std::string long_name(2000, 'n');
  const std::string long_type(200, 't');
  const Case cases[] = {
      {" Multipart/Mixed; Boundary=XyZ",
       "ct=101 cts=multipart/mixed b=XyZ bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed; boundary=\"XyZ\"",
       "ct=101 cts=multipart/mixed b=XyZ bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      // Blanks after a quoted boundary would keep the quotes, and no boundary line would match.
      {" multipart/mixed; boundary=\"=_x_=\" ; charset=x",
       "ct=101 cts=multipart/mixed b==_x_= bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed; boundary=\"a b\"\t",
       "ct=101 cts=multipart/mixed b=a b bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed; boundary=\"open ",
       "ct=101 cts=multipart/mixed b=\"open  bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/digest; boundary=b",
       "ct=100 cts=multipart/digest b=b bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/related; type=\"multipart/alternative\"; boundary=r",
       "ct=103 cts=multipart/related b=r bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/alternative;\tboundary=\"=_alt\"",
       "ct=104 cts=multipart/alternative b==_alt bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/report; report-type=delivery-status; boundary=rep",
       "ct=105 cts=multipart/report b=rep bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/signed; boundary=s",
       "ct=106 cts=multipart/signed b=s bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/appledouble; boundary=ad",
       "ct=102 cts=multipart/appledouble b=ad bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" application/octet-stream; name=text/plain.txt",
       "ct=201 cts=application/octet-stream b= bl=0 fn=text/plain.txt n=text/plain.txt cte=0 "
       "ctes= cd=0 cds= subj="},
      {" application/x-ms-tnef",
       "ct=0 cts=application/x-ms-tnef b= bl=0 fn= n= cte=0 ctes= "
       "cd=0 cds= subj="},
      {" application/ms-tnef; name=\"winmail.dat\"",
       "ct=600 cts=application/ms-tnef b= bl=0 fn=winmail.dat n=winmail.dat cte=0 ctes= cd=0 "
       "cds= subj="},
      {" application/octet-stream",
       "ct=800 cts=application/octet-stream b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" TEXT/Plain", "ct=201 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {"\t text/html;charset=utf-8",
       "ct=203 cts=text/html b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" text/enriched", "ct=200 cts=text/enriched b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" image/gif", "ct=301 cts=image/gif b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" image/JPEG", "ct=302 cts=image/jpeg b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" image/png", "ct=300 cts=image/png b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" audio/x-wav", "ct=400 cts=audio/x-wav b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" message/rfc822", "ct=500 cts=message/rfc822 b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" application/applefile",
       "ct=701 cts=application/applefile b= bl=0 fn=applefile n= cte=0 ctes= cd=0 cds= subj="},
      {" video/mp4", "ct=0 cts=video/mp4 b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" application/pdf; name=\"Q1 Report.PDF\"",
       "ct=0 cts=application/pdf b= bl=0 fn=Q1 Report.PDF n=Q1 Report.PDF cte=0 ctes= cd=0 cds= "
       "subj="},
      {" application/pdf; name=\"a.pdf\" ; x=y",
       "ct=0 cts=application/pdf b= bl=0 fn=\"a.pdf\"  n=\"a.pdf\"  cte=0 ctes= cd=0 cds= subj="},
      {" text/plain; filename=x.txt",
       "ct=201 cts=text/plain b= bl=0 fn=x.txt n=x.txt cte=0 ctes= cd=0 cds= subj="},
      {" application/octet-stream; name=first.bin; name=second.bin",
       "ct=800 cts=application/octet-stream b= bl=0 fn=first.bin n=second.bin cte=0 ctes= cd=0 "
       "cds= subj="},
      {" multipart/mixed; boundary",
       "ct=101 cts=multipart/mixed b= bl=0 fn= n= cte=0 ctes= cd=0 "
       "cds= subj="},
      {" multipart/mixed; boundary=",
       "ct=101 cts=multipart/mixed b= bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed;;; ;boundary=x;",
       "ct=101 cts=multipart/mixed b=x bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {"", "ct=0 cts= b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" ;name=only", "ct=0 cts= b= bl=0 fn=only n=only cte=0 ctes= cd=0 cds= subj="},
      {" \xC4pplication/x; name=caf\xE9.txt",
       "ct=0 cts=\xC4pplication/x b= bl=0 fn=caf\xE9.txt n=caf\xE9.txt cte=0 ctes= cd=0 cds= "
       "subj="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto h = reset_record();
    std::string name = "content-type";
    std::string value = c.value;
    EXPECT_EQ(mime::parse_content_type(name.data(), value.data(), &h), 0);
    EXPECT_EQ(describe(h), c.want);
  }

  // Values longer than their fields are cut at the field size.
  auto h = reset_record();
  std::string name = "content-type";
  std::string value = " " + long_type + "/x; name=" + long_name + "; boundary=" + long_name;
  mime::parse_content_type(name.data(), value.data(), &h);
  EXPECT_EQ(std::string(h.content_type_string.data()), long_type.substr(0, 127));
  EXPECT_EQ(std::string(h.name.data()), long_name.substr(0, 1023));
  EXPECT_EQ(std::string(h.filename.data()), long_name.substr(0, 128));
  EXPECT_EQ(std::string(h.boundary.data()), long_name.substr(0, 1023));
}

TEST_F(Headers, field_parsers_act_only_on_their_header_names) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"x-content-type-options", " nosniff",
       "ct=0 cts=nosniff b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {"content-typo", " text/html",
       "ct=201 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= "
       "subj="},
      {"content-transfer-encodingx", " base64",
       "ct=201 cts=text/plain b= bl=0 fn= n= cte=100 ctes=base64 cd=0 cds= subj="},
      {"content-transfer", " base64",
       "ct=201 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 "
       "cds= subj="},
      {"x-content-disposition-y", " inline; filename=a",
       "ct=201 cts=text/plain b= bl=0 fn=a n=a cte=0 ctes= cd=100 cds=inline subj="},
      {"disposition", " inline",
       "ct=201 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= "
       "subj="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = reset_record();
    h.content_type = mime::CTYPE_TEXT_PLAIN;
    std::string name = c.name;
    std::string v1 = c.value, v2 = c.value, v3 = c.value;
    mime::parse_content_type(name.data(), v1.data(), &h);
    mime::parse_transfer_encoding(name.data(), v2.data(), &h);
    mime::parse_content_disposition(name.data(), v3.data(), &h);
    EXPECT_EQ(describe(h), c.want);
  }
}

TEST_F(Headers, transfer_encoding_values) {
  struct Case {
    const char* value;
    int code;
    const char* text;
    const char* value_after;  // lower-cased up to the first CR, LF or ";", the rest kept
  };
  const Case cases[] = {
      {" base64", mime::ENCODING_BASE64, "base64", " base64"},
      {" BASE64;Foo=Bar", mime::ENCODING_BASE64, "base64", " base64;Foo=Bar"},
      {"\t7BIT", mime::ENCODING_7BIT, "7bit", "\t7bit"},
      {" 8bit", mime::ENCODING_8BIT, "8bit", " 8bit"},
      {" Quoted-Printable", mime::ENCODING_QP, "quoted-printable", " quoted-printable"},
      {" binary", mime::ENCODING_BINARY, "binary", " binary"},
      {" x-uuencode", mime::ENCODING_UUENCODE, "x-uuencode", " x-uuencode"},
      {" gzip", mime::ENCODING_RAW, "gzip", " gzip"},
      {" ", mime::ENCODING_RAW, "", " "},
      {" 7bit base64", mime::ENCODING_BASE64, "7bit", " 7bit base64"},  // tests go in a fixed order
      {" 8bit; base64", mime::ENCODING_8BIT, "8bit", " 8bit; base64"},  // only the part before ";"
      {" Base64\rX", mime::ENCODING_BASE64, "base64", " base64\rX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto h = reset_record();
    std::string name = "content-transfer-encoding";
    std::string value = c.value;
    mime::parse_transfer_encoding(name.data(), value.data(), &h);
    EXPECT_EQ(h.content_transfer_encoding, c.code);
    EXPECT_STREQ(h.content_transfer_encoding_string.data(), c.text);
    EXPECT_EQ(value, c.value_after);
  }
  auto h = reset_record();
  std::string name = "content-transfer-encoding";
  std::string value(401, 'z');
  value[0] = ' ';
  mime::parse_transfer_encoding(name.data(), value.data(), &h);
  EXPECT_EQ(std::string(h.content_transfer_encoding_string.data()), std::string(255, 'z'));
}

TEST_F(Headers, disposition_values) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {" attachment; filename=report.pdf",
       "ct=0 cts=text/plain b= bl=0 fn=report.pdf n=report.pdf cte=0 ctes= cd=200 "
       "cds=attachment subj="},
      {" inline; filename=inline.txt",
       "ct=0 cts=text/plain b= bl=0 fn=inline.txt n=inline.txt cte=0 ctes= cd=100 cds=inline "
       "subj="},
      {" attachment; filename=inline.txt",  // "inline" is tested first, anywhere in the value
       "ct=0 cts=text/plain b= bl=0 fn=inline.txt n=inline.txt cte=0 ctes= cd=100 "
       "cds=attachment subj="},
      {" form-data; name=\"field\"; filename=\"a.txt\"",
       "ct=0 cts=text/plain b= bl=0 fn=a.txt n=a.txt cte=0 ctes= cd=300 cds=form-data subj="},
      {" Attachment; FileName=\"Mixed Case.TXT\"",
       "ct=0 cts=text/plain b= bl=0 fn=Mixed Case.TXT n=Mixed Case.TXT cte=0 ctes= cd=200 "
       "cds=attachment subj="},
      {" attachment; filename*0=ab; filename*1=cd.txt",
       "ct=0 cts=text/plain b= bl=0 fn=abcd.txt n=abcd.txt cte=0 ctes= cd=200 cds=attachment "
       "subj="},
      {" attachment;\r\n filename*0=\"ab\";\r\n filename*1=\"cd\"",
       "ct=0 cts=text/plain b= bl=0 fn=abcd n=abcd cte=0 ctes= cd=200 cds=attachment subj="},
      {" attachment; filename*=utf-8''na%20me.txt",
       "ct=0 cts=text/plain b= bl=0 fn=utf-8''na%20me.txt n=utf-8''na%20me.txt cte=0 ctes= "
       "cd=200 cds=attachment subj="},
      {" attachment; filename=\"x.txt\" ",
       "ct=0 cts=text/plain b= bl=0 fn=\"x.txt\"  n=\"x.txt\"  cte=0 ctes= cd=200 "
       "cds=attachment subj="},
      {" attachment; size=10",
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=200 cds=attachment subj="},
      {" weird", "ct=0 cts=text/plain b= bl=0 fn= n=kept cte=0 ctes= cd=0 cds=weird subj="},
      {" attachment;filename=a.txt;filename=b.txt",
       "ct=0 cts=text/plain b= bl=0 fn=b.txt n=b.txt cte=0 ctes= cd=200 cds=attachment subj="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto h = reset_record();
    std::strcpy(h.name.data(), "kept");  // only a value with parameters empties it
    std::string name = "content-disposition";
    std::string value = c.value;
    mime::parse_content_disposition(name.data(), value.data(), &h);
    EXPECT_EQ(describe(h), c.want);
  }

  // A file name chosen earlier (by a Content-Type name) stays; `name` takes the new one.
  auto h = reset_record();
  std::strcpy(h.filename.data(), "from-type.txt");
  std::string name = "content-disposition";
  std::string value = " attachment; filename=report.pdf";
  mime::parse_content_disposition(name.data(), value.data(), &h);
  EXPECT_STREQ(h.filename.data(), "from-type.txt");
  EXPECT_STREQ(h.name.data(), "report.pdf");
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
       "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj= HelloWorld", "<none>"},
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
       "ct=0 cts=application/pdf b= bl=0 fn=a.pdf n=report.pdf cte=0 ctes= cd=200 "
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
       "ct=0 cts=text/plain b= bl=0 fn=b.html n=c.pdf cte=0 ctes= cd=200 cds=attachment subj=",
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
      mime::headers_init();
      Input in(input);
      auto h = fresh_record();
      EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
      EXPECT_EQ(describe(h), c.want);
      const std::string next = in.next_line();
      EXPECT_EQ(next, crlf && std::strcmp(c.next_line, "<none>") != 0 ? with_crlf(c.next_line)
                                                                      : c.next_line);
    }
  }
}

TEST_F(Headers, nul_bytes_read_as_spaces) {
  static const char text[] = "Subject: a\0b\nContent-Type: text/\0html\n\n";
  Input in(std::string(text, sizeof text - 1));
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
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
       "Content-Type: multipart/mixed;boundary=x\r\n\r\n"},
      {"Subject: Hello\n World\n \t again\n\n", 1, "Subject: HelloWorldagain\n\n"},
      {"A: 1\n\nB: 2\n\n", 2, "A: 1\n\nB: 2\n\n"},
      {"\nSubject: s\n\n", 1, "\nSubject: s\n\n"},  // a first empty line is no true blank
      {" Lead: folded first line\n\n", 1, " Lead: folded first line\n\n"},
      {"From: a\n", 0, ""},  // an unfinished block is not dumped
      {"Subject: a\rb\r\nFrom: x\r\n\r\n", 1, "Subject: a\rb\r\n"},  // a lone CR ends it early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    mime::headers_init();
    Dump dump;
    mime::set_header_dump(dump.stream());
    EXPECT_EQ(mime::header_dump_on(), 1);
    Input in(c.input);
    auto h = fresh_record();
    int parsed = 0;
    for (int i = 0; i < c.blocks; ++i)
      parsed += mime::read_and_parse_headers(in.f(), &h) == 0 ? 1 : 0;
    EXPECT_EQ(parsed, c.blocks);
    if (c.blocks == 0) {
      EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), -1);
    }
    EXPECT_EQ(dump.text(), c.dump);
  }
}

TEST_F(Headers, no_dump_after_nosave) {
  Dump dump;
  mime::set_header_dump(dump.stream());
  mime::clear_header_dump();
  EXPECT_EQ(mime::header_dump_on(), 0);
  Input in("Subject: x\n\n");
  auto h = fresh_record();
  EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(dump.text(), "");
}

TEST_F(Headers, lone_cr_ends_the_block_early) {
  Input in("Subject: a\rb\r\nFrom: x\r\n\r\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_STREQ(h.subject.data(), " a");
  EXPECT_EQ(in.ends().lone_cr(), 1);
  EXPECT_EQ(in.next_line().rfind("From: x", 0), 0u);
}

TEST_F(Headers, empty_block_straight_after_a_boundary_line) {
  Input in("--b\n\nContent-Type: text/html\n\n");
  EXPECT_EQ(in.next_line(), "--b\n");
  auto h = fresh_record();
  std::strcpy(h.filename.data(), "old");
  Dump dump;
  mime::set_header_dump(dump.stream());
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(describe(h), "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=");
  EXPECT_EQ(dump.text(), "\n");
  EXPECT_EQ(in.next_line(), "Content-Type: text/html\n");  // the headers are body now
}

TEST_F(Headers, input_ending_inside_a_block) {
  for (const char* input : {"", "From: a\n", "From: a\nSubject: b", "Subject: a\n folded\n"}) {
    SCOPED_TRACE(input);
    Input in(input);
    auto h = fresh_record();
    std::strcpy(h.filename.data(), "old");
    EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), -1);
    EXPECT_EQ(describe(h), "ct=0 cts=text/plain b= bl=0 fn= n= cte=0 ctes= cd=0 cds= subj=");
    EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), -1);
  }
}

TEST_F(Headers, fields_carried_over_and_reset_between_blocks) {
  Input in(
      "Content-Type: multipart/mixed; boundary=outer\nSubject: first\n"
      "Content-Transfer-Encoding: 7bit\nContent-Disposition: inline; filename=a.txt\n\n"
      "Content-Type: text/html\n\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(describe(h),
            "ct=101 cts=multipart/mixed b=outer bl=1 fn=a.txt n=a.txt cte=101 ctes=7bit cd=100 "
            "cds=inline subj= first");
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(describe(h),
            "ct=203 cts=text/html b=outer bl=0 fn= n= cte=0 ctes=7bit cd=0 cds=inline subj= first");
}

TEST_F(Headers, appledouble_name_reaches_the_applefile_part) {
  Input in(
      "Content-Type: multipart/appledouble; boundary=ad\n"
      "Content-Disposition: inline; filename=photo\n\n"
      "Content-Type: application/applefile\n\n"
      "Content-Type: application/applefile; name=own.bin\n\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_STREQ(h.filename.data(), "mac-photo");
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(h.content_type, mime::CTYPE_APPLEFILE);
  EXPECT_STREQ(h.filename.data(), "photo.applemeta");
  // The AppleDouble name comes first; the part's own name is only its `name`.
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_STREQ(h.filename.data(), "photo.applemeta");
  EXPECT_STREQ(h.name.data(), "own.bin");
}

TEST_F(Headers, appledouble_prefix_keeps_within_127_characters) {
  const std::string name(200, 'p');
  Input in(
      "Content-Type: multipart/appledouble; boundary=ad\nContent-Disposition: inline; "
      "filename=" +
      name + "\n\nContent-Type: application/applefile\n\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(std::string(h.filename.data()), "mac-" + name.substr(0, 123));
  EXPECT_EQ(std::string(h.name.data()), "mac-" + name.substr(0, 123));
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  // the stored name is the 128-character file name; ".applemeta" does not fit after it
  EXPECT_EQ(std::string(h.filename.data()), name.substr(0, 128));
}

TEST_F(Headers, long_lines_arrive_in_pieces_and_stay_whole) {
  const std::string x(3000, 'x');
  Dump dump;
  mime::set_header_dump(dump.stream());
  {
    Input in("X-Long: " + x + "\nSubject: " + x + "\n\n");
    auto h = fresh_record();
    ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
    EXPECT_EQ(std::string(h.subject.data()), std::string(" ").append(x, 0, 126));
    EXPECT_EQ(dump.text(), "X-Long: " + x + "\nSubject: " + x + "\n\n");
  }
  {
    // The second 1022-character piece begins with blanks: taken for a folded line.
    const std::string first = "X-Long: " + std::string(1022 - 8, 'y');
    Dump dump2;
    mime::set_header_dump(dump2.stream());
    Input in(first + "   tail\n\n");
    auto h = fresh_record();
    ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
    EXPECT_EQ(dump2.text(), first + "tail\n\n");
  }
}

TEST_F(Headers, blocks_of_several_megabytes) {
  std::string input;
  while (input.size() < 6 * 1024 * 1024) {
    input += "X-Filler-" + std::to_string(input.size()) + ": " + std::string(80, 'f') + "\n";
  }
  std::string folded = "Subject: a\n";
  for (int i = 0; i < 200000; ++i) folded += " b\n";
  const std::string header_part = input + "Content-Type: text/html\n" + folded + "\n";
  Dump dump;
  mime::set_header_dump(dump.stream());
  Input in(header_part + "body\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(std::string(h.subject.data()), " a" + std::string(125, 'b'));
  EXPECT_EQ(dump.text(),
            input + "Content-Type: text/html\nSubject: a" + std::string(200000, 'b') + "\n\n");
  EXPECT_EQ(in.next_line(), "body\n");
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
  mime::set_message_check(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dump dump;
    mime::set_header_dump(dump.stream());
    Input in(std::string(c.input) + "Content-Type: text/html\n\n");
    auto h = fresh_record();
    EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), c.want);
    EXPECT_EQ(dump.text(), c.input);  // dumped either way
    EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
    EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  }
  mime::set_message_check(0);
  Input in("Hello\n\n");
  auto h = fresh_record();
  EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
}

// ---------------------------------------------------------------------------------------------
// Double-CR diversion.

TEST_F(Headers, double_cr_rest_of_line_goes_to_the_next_free_file) {
  testing_support::write_file(dir_ / "doubleCR.1", "taken");
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "doubleCR.2").c_str()), 0);
  Dump dump;
  mime::set_header_dump(dump.stream());
  Input in("Subject: x\r\rrest of it\nFrom: a\n\nSubject: y\r\rsecond\xFF\n\nbody\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(mime::double_cr_found(), 1);
  EXPECT_EQ(in.ends().double_cr(), 0);
  EXPECT_EQ(in.ends().lone_cr(), 0);
  EXPECT_EQ(std::string(mime::double_cr_filename()), (dir_ / "doubleCR.3").string());
  EXPECT_EQ(testing_support::read_file(dir_ / "doubleCR.3"), "rest of it\n");
  EXPECT_STREQ(h.subject.data(), " x");
  EXPECT_EQ(dump.text(), "Subject: x\r\rFrom: a\n\n");
  EXPECT_EQ(testing_support::read_file(dir_ / "doubleCR.1"), "taken");
  struct stat st;
  EXPECT_NE(::lstat((dir_ / "nowhere").c_str(), &st), 0);  // the dangling link was not followed

  mime::set_double_cr_found(0);
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(mime::double_cr_found(), 1);
  EXPECT_EQ(std::string(mime::double_cr_filename()), (dir_ / "doubleCR.4").string());
  EXPECT_EQ(testing_support::read_file(dir_ / "doubleCR.4"), "second\xFF\n");
  EXPECT_EQ(in.next_line(), "body\n");
}

TEST_F(Headers, double_cr_counter_only_grows) {
  for (int i = 1; i <= 3; ++i) {
    Input in("Subject: x\r\rdata" + std::to_string(i) + "\n\n");
    auto h = fresh_record();
    ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
    // Even after the earlier files went away, the next number is used.
    std::remove(mime::double_cr_filename());
    EXPECT_EQ(std::string(mime::double_cr_filename()),
              (dir_ / ("doubleCR." + std::to_string(i))).string());
  }
}

TEST_F(Headers, double_cr_saving_off_reads_the_rest_as_headers) {
  mime::set_double_cr_save(0);
  EXPECT_EQ(mime::double_cr_save(), 0);
  Dump dump;
  mime::set_header_dump(dump.stream());
  Input in("Subject: x\r\rContent-Type: text/html\n\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(mime::double_cr_found(), 0);
  EXPECT_EQ(in.ends().double_cr(), 0);
  EXPECT_EQ(in.ends().lone_cr(), 0);
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(dump.text(), "Subject: x\r\rContent-Type: text/html\n\n");
  EXPECT_TRUE(testing_support::list_dir(dir_.path()).empty());
}

TEST_F(Headers, double_cr_data_up_to_the_end_of_input) {
  Input in("Subject: x\r\rtail without end");
  auto h = fresh_record();
  EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), -1);
  EXPECT_EQ(mime::double_cr_found(), 1);
  EXPECT_EQ(testing_support::read_file(dir_ / "doubleCR.1"), "tail without end");
}

TEST_F(Headers, double_cr_file_that_cannot_be_created) {
  const std::string missing = (dir_ / "missing").string();
  mime::set_double_cr_dir(missing.c_str());
  base::set_log_output(base::log_stderr);
  int result = 0;
  auto h = fresh_record();
  const std::string err = testing_support::capture_stderr([&] {
    Input in("Subject: x\r\rFrom: a\n\n");
    result = mime::read_and_parse_headers(in.f(), &h);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mime::double_cr_found(), 1);  // set whether or not the file was written
  EXPECT_EQ(h.content_type, mime::CTYPE_UNKNOWN);
  EXPECT_NE(err.find("MIMEH_save_doubleCR:ERROR: unable to open '" + missing +
                     "/doubleCR.1' to write (No such file or directory)"),
            std::string::npos)
      << err;
}

TEST_F(Headers, double_cr_name_that_does_not_fit) {
  // A directory so long that "/doubleCR.N" is cut to "/doubleCR", and that name exists: no
  // number can ever make it free. Nothing is written and the header reading goes on.
  std::string long_dir = dir_.str();
  while (long_dir.size() + 1 + 200 < 1013) long_dir.append("/").append(200, 'd');
  const std::size_t rest = 1013 - long_dir.size() - 1;
  long_dir.append("/").append(rest, 'e');
  ASSERT_EQ(long_dir.size(), 1013u);
  std::filesystem::create_directories(long_dir + "/doubleCR");
  mime::set_double_cr_dir(long_dir.c_str());
  Input in("Subject: x\r\rContent-Type: text/html\n\n");
  auto h = fresh_record();
  EXPECT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(mime::double_cr_found(), 1);
  EXPECT_STREQ(mime::double_cr_filename(), "");
  EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
  EXPECT_EQ(testing_support::list_dir(long_dir), std::set<std::string>{"doubleCR"});
}

TEST_F(Headers, output_directory_setter) {
  // A null directory keeps the one set before.
  mime::set_double_cr_dir(nullptr);
  Input in("Subject: x\r\rdata\n\n");
  auto h = fresh_record();
  ASSERT_EQ(mime::read_and_parse_headers(in.f(), &h), 0);
  EXPECT_EQ(testing_support::read_file(dir_ / "doubleCR.1"), "data\n");

  // A 2000-character directory keeps 1022 characters: then "/doubleCR.2" no longer fits.
  const std::string huge(2000, 'h');
  mime::set_double_cr_dir(huge.c_str());
  Input in2("Subject: x\r\rdata\n\n");
  ASSERT_EQ(mime::read_and_parse_headers(in2.f(), &h), 0);
  EXPECT_STREQ(mime::double_cr_filename(), "");
}

TEST_F(Headers, settings_and_their_defaults) {
  EXPECT_EQ(mime::double_cr_save(), 1);
  EXPECT_EQ(mime::double_cr_found(), 0);
  EXPECT_EQ(mime::header_dump_on(), 0);
  EXPECT_EQ(mime::header_verbose_contenttype(), 0);
  mime::set_header_verbose_contenttype(3);
  mime::set_double_cr_save(0);
  mime::set_double_cr_found(1);
  EXPECT_EQ(mime::header_verbose_contenttype(), 3);
  EXPECT_EQ(mime::double_cr_save(), 0);
  EXPECT_EQ(mime::double_cr_found(), 1);
  mime::headers_init();
  EXPECT_EQ(mime::header_verbose_contenttype(), 0);
  EXPECT_EQ(mime::double_cr_save(), 1);
  EXPECT_EQ(mime::double_cr_found(), 0);
  EXPECT_STREQ(mime::double_cr_filename(), "");
}
