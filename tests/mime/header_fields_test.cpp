/*
 * Checks how MIME header text becomes a PartHeaders record, from a single parameter up to a whole
 * header block. Tables of rows feed the parameter functions, the parsers of single fields and then
 * parse_block, and compare the outcome with text written out in full. A record starts from
 * reset_record, and describe turns it into one line, so that a field changed by mistake shows as
 * well. The one state that outlives a record is the AppleDouble name: it lies outside
 * HeaderFields, which is why rows get a Parser of their own unless the carrying itself is tested.
 * The last tests look at the anomalies parse_block records and at what counts as a field line.
 */
#include "mime/header_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

// A field parser of its own, without DEBUG lines and with no AppleDouble name carried in.
struct Parser {
  // Has to stay above `fields`: members are built in the order they are declared, and `fields` is
  // given this array. The parsers go on using the array after construction, so it must live as
  // long as `fields` does. The braces zero it, which makes the carried name an empty string.
  mime::AppleDoubleName appledouble{};
  mime::HeaderFields fields{false, appledouble};
};

// The record as a parse of a block leaves it before its lines are looked at.
mime::PartHeaders reset_record() {
  // Only four members are set below. The others that describe prints, such as the boundary and the
  // file name, are expected to be empty or 0 from the record's own defaults.
  mime::PartHeaders h;
  // The three UNKNOWN codes print as 0 in describe, so "ct=0", "cte=0" and "cd=0" in the tables
  // mean that no known value was recognised or that the field was not parsed.
  h.content_type = mime::CTYPE_UNKNOWN;
  h.content_transfer_encoding = mime::ENCODING_UNKNOWN;
  h.content_disposition = mime::DISPOSITION_UNKNOWN;
  // The text starts as "text/plain" although the code is still unknown. A row of the disposition
  // test therefore expects "ct=0 cts=text/plain", while an empty Content-Type value replaces the
  // text and gives "ct=0 cts=".
  std::strcpy(h.content_type_string.data(), "text/plain");
  return h;
}

// Puts codes and texts into one string, so a single comparison also covers the fields a parser
// should have left alone. The codes appear as numbers, so renumbering a constant breaks the
// tables. The file name's charset and the anomalies are not part of it and have tests of their own
// further down.
std::string describe(const mime::PartHeaders& h) {
  // The first "=" after a label belongs to the label: "b==_alt" stands for the boundary "=_alt".
  return "ct=" + std::to_string(h.content_type) + " cts=" + h.content_type_string.data() +
         " b=" + h.boundary.data() + " bl=" + std::to_string(h.boundary_located) +
         " fn=" + h.filename.data() + " n=" + h.name.data() +
         " cte=" + std::to_string(h.content_transfer_encoding) +
         " ctes=" + h.content_transfer_encoding_string.data() +
         " cd=" + std::to_string(h.content_disposition) +
         " cds=" + h.content_disposition_string.data() + " subj=" + h.subject.data();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parameters.

TEST(ParseHeaderParameter, finds_value_and_strips_matching_quotes) {
  // `size` is the room in the output with the terminating zero counted: "abcdef" with size 4 gives
  // "abc", and with size 1 the empty string. `want` is the return value, 0 when the parameter was
  // found and 1 when it was not.
  struct Case {
    const char* data;
    const char* search;
    int size;
    int want;
    const char* output;  // what the output holds afterwards
  };
  // The name is looked for as a substring in any letter case, and after it only blanks may come
  // before the "=". So "name" matches within "filename=a.txt", but not in "name*0=ab", where "*"
  // follows, nor in "na me=x". Outer quotes go only when both ends have the same kind, so a value
  // that opens with a double quote and ends with a single one keeps both.
  const Case cases[] = {
      {"name=foo.txt", "name", 64, 0, "foo.txt"},
      {" NAME = \"Foo Bar.TXT\"", "name", 64, 0, "Foo Bar.TXT"},
      {" name\t=\t x", "name", 64, 0, "x"},
      {" filename=a.txt", "name", 64, 0, "a.txt"},  // found inside "filename"
      {" name*0=ab", "name", 64, 1, "untouched"},
      {" charset=us-ascii", "name", 64, 1, "untouched"},
      {" name", "name", 64, 1, "untouched"},
      {" name=\"quoted\" ", "name", 64, 0, "quoted"},  // blanks after the closing quote
      {" name=\"a\"b", "name", 64, 0, "\"a\"b"},       // text after it: kept as written
      // a quoted-string: \" and \\ are escapes, any other backslash stays as written
      {" name=\"Offer \\\"final\\\" (signed).pdf\"", "name", 64, 0, "Offer \"final\" (signed).pdf"},
      {" name=\"a\\\\b\\c\"", "name", 64, 0, "a\\b\\c"},
      {" name=\"C:\\dir\\x.txt\"", "name", 64, 0, "C:\\dir\\x.txt"},
      // the escaped quote closes nothing: a value left open loses one pair of outer quotes, as
      // before
      {" name=\"tail\\\"", "name", 64, 0, "tail\\"},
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
      // an unquoted value ends at its last non-blank character; blanks inside it stay
      {" boundary=owatagusiam ", "boundary", 64, 0, "owatagusiam"},
      {" name=foo.txt \t ", "name", 64, 0, "foo.txt"},
      {" name=a b\t", "name", 64, 0, "a b"},
      {" name= \t", "name", 64, 0, ""},
  };
  // The trace names the row on failure, which is needed because the rows share the same two
  // checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " / " << c.search << " / " << c.size);
    std::string data = c.data;
    std::array<char, 64> out{};
    // A marker in the output before the call: a search that returns 1 must not have written
    // anything, not even an empty string. The array has 64 characters, the largest `size` in the
    // table.
    std::strcpy(out.data(), "untouched");
    Parser p;
    EXPECT_EQ(p.fields.parse_header_parameter(data.data(), c.search, out.data(), c.size), c.want);
    EXPECT_STREQ(out.data(), c.output);
  }
}

// Blanks and quotes are dropped while the value is copied to the output, not by editing the input.
// A caller can therefore search the same text again for another parameter, which would fail if the
// first search had cut it.
TEST(ParseHeaderParameter, the_data_is_left_as_written) {
  const std::string data = " name=\"x y\"";
  std::array<char, 16> out{};
  Parser p;
  ASSERT_EQ(p.fields.parse_header_parameter(data.c_str(), "name", out.data(), 16), 0);
  EXPECT_STREQ(out.data(), "x y");
  EXPECT_EQ(data, " name=\"x y\"");
}

// Parameter lists as mail programs write them, RFC 2231 forms included.
TEST(FindParameter, plain_extended_and_continued_forms) {
  // `charset` is what stands before the first apostrophe of an extended value, as written: "UTF-8"
  // stays in upper case. It is empty for plain values and for an extended value with nothing
  // before that apostrophe.
  struct Case {
    const char* params;
    const char* search;
    const char* value;  // null: not found
    const char* charset;
  };
  // Sections are sorted by index and then joined: the values "a%20", "b c" and "%2Eexe" under the
  // indexes 0, 1 and 2 become "a ", "b c" and ".exe", together "a b c.exe". A missing index is
  // passed over. Decoded NUL, CR and LF turn into "_", so "a%00b%0D%0Ac" reads "a_b__c", while a
  // "%" without two hex digits after it stays. Encoded words are decoded only once the list has
  // been split, so a quote or ";" inside one cannot end the value.
  const Case cases[] = {
      // continuations, plain or extended, joined in index order whatever the order written
      {" filename*0=ab; filename*1=cd.txt", "filename", "abcd.txt", ""},
      {" filename*1=\"cd\"; filename*0=\"ab\"", "filename", "abcd", ""},
      {"\r\n filename*0=\"ab\";\r\n filename*1=\"cd\"", "filename", "abcd", ""},
      {" filename*0*=UTF-8''R%C3%A9sum; filename*1*=%C3%A9.pdf", "filename",
       "R\xC3\xA9sum\xC3\xA9.pdf", "UTF-8"},
      {" filename*0*=utf-8'en'a%20; filename*1=\"b c\"; filename*2*=%2Eexe", "filename",
       "a b c.exe", "utf-8"},
      {" filename*0=a; filename*0=b; filename*2=c", "filename", "ac", ""},  // gap, repeat
      // the extended form: prefix dropped, %XX decoded, the bytes kept
      {" filename*=utf-8''na%20me.txt", "filename", "na me.txt", "utf-8"},
      {" filename*=utf-8''invoice%2Eexe", "filename", "invoice.exe", "utf-8"},
      {" filename*=iso-8859-1'de'M%FCller.txt", "filename", "M\xFCller.txt", "iso-8859-1"},
      {" filename*=''%41%4a%4B", "filename", "AJK", ""},
      {" filename*=no-prefix%2", "filename", "no-prefix%2", ""},
      {" filename*=utf-8''a%00b%0D%0Ac%zz%", "filename", "a_b__c%zz%", "utf-8"},
      {" FILENAME*=\"utf-8''quoted%20too\"", "filename", "quoted too", "utf-8"},
      // the extended or continued form wins over the plain one, in either order
      {" filename=\"plain.pdf\"; filename*=utf-8''ext.exe", "filename", "ext.exe", "utf-8"},
      {" filename*=utf-8''ext.exe; filename=\"plain.pdf\"", "filename", "ext.exe", "utf-8"},
      {" name=\"a.txt\"; name*0=b; name*1=.txt", "name", "b.txt", ""},
      // plain values: quoted-strings keep ";" and "=", encoded words decoded after the split
      {" filename=\"Budget; draft (v2).xlsx\"; size=10", "filename", "Budget; draft (v2).xlsx", ""},
      {" filename=\"=?utf-8?Q?a.pdf=22;_filename=3D=22evil.exe?=\"", "filename",
       "a.pdf\"; filename=\"evil.exe", ""},
      {" filename==?utf-8?B?TGluZQ0KQnJlYWsudHh0?=", "filename", "Line__Break.txt", ""},
      // RFC 2231 values are not searched for encoded words
      {" filename*=utf-8''=?utf-8?Q?x?=", "filename", "=?utf-8?Q?x?=", "utf-8"},
      // neither a continuation nor a match
      {" filename*x=a; filename*1234567=b; size=10", "filename", nullptr, ""},
      {" filename*0", "filename", nullptr, ""},
      {" boundary*=''a%20b", "boundary", "a b", ""},
      {" boundary=\"=?a?Q?b?=\"", "boundary", "=?a?Q?b?=", ""},  // a boundary is never decoded
  };
  // Default options are enough here; passing their address is what turns the decoding of encoded
  // words on.
  const mime::EncodedWordOptions words{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    mime::ParameterValue out;
    // A boundary is compared with the body's separator lines as written, so its rows pass null for
    // the options and "=?a?Q?b?=" has to come back unchanged.
    const bool boundary = std::string(c.search) == "boundary";
    // `last` decides between repeated plain values only. In the row that gives section 0 twice, as
    // "a" and then "b", the first one is kept although `last` is passed, and the result is "ac".
    const bool found = mime::find_parameter(c.params, c.search, mime::Repeated::last,
                                            boundary ? nullptr : &words, out);
    // A search that finds nothing has to leave both strings empty, so a caller that reads `out`
    // without looking at the result sees no value.
    EXPECT_EQ(found, c.value != nullptr);
    EXPECT_EQ(out.value, c.value != nullptr ? c.value : "");
    EXPECT_EQ(out.charset, c.charset);
  }
}

// Both calls fill the same `out`, so the second also shows that an earlier result is replaced and
// not added to. Content-Type handling relies on both choices: its file name takes the first
// repeated value and its `name` the last.
TEST(FindParameter, a_repeated_plain_value_is_picked_first_or_last) {
  const char* params = " name=one.bin; x=\"name=no\"; name=two.bin";
  mime::ParameterValue out;
  ASSERT_TRUE(mime::find_parameter(params, "name", mime::Repeated::first, nullptr, out));
  EXPECT_EQ(out.value, "one.bin");
  ASSERT_TRUE(mime::find_parameter(params, "name", mime::Repeated::last, nullptr, out));
  EXPECT_EQ(out.value, "two.bin");
}

// ---------------------------------------------------------------------------------------------
// The field parsers, one header at a time.

TEST(HeaderFields, content_type_values) {
  // `want` is the whole line describe gives, so a row also states which fields the value must not
  // touch.
  struct Case {
    const char* value;
    const char* want;
  };
  // These two are longer than the record's fields and serve only the cutting check after the
  // table.
  const std::string long_name(2000, 'n');
  const std::string long_type(200, 't');
  // The type is searched for in the whole value, not just in front of the first ";". That is why
  // octet-stream with name=text/plain.txt gets 201, the code of text/plain, while the type text
  // still says application/octet-stream. For the same reason multipart/related has to be tested
  // before multipart/alternative, which often stands in its "type" parameter. "boundary=" counts
  // as located with an empty text (bl=1), "boundary" without "=" does not (bl=0). An applefile
  // part with no carried name is called "applefile", and its `name` stays empty.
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
      // the boundary of a classic test message, with a blank after the unquoted value
      {" MULTIPART/MIXED;boundary=owatagusiam ",
       "ct=101 cts=multipart/mixed b=owatagusiam bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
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
       "ct=0 cts=application/pdf b= bl=0 fn=a.pdf n=a.pdf cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed; boundary*0=\"=_a\"; boundary*1*=%3Bb",
       "ct=101 cts=multipart/mixed b==_a;b bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
      {" multipart/mixed; boundary=\"a;b\"",
       "ct=101 cts=multipart/mixed b=a;b bl=1 fn= n= cte=0 ctes= cd=0 cds= subj="},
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
    Parser p;
    // Name and value are fresh strings for each row because the parsers take pointers to writable
    // text, and the table's literals must not be written to. The header name is given in lower
    // case.
    std::string name = "content-type";
    std::string value = c.value;
    // The result is 0 for unknown types and for an empty value too, so it does not tell whether a
    // type was recognised; the code in the record does.
    EXPECT_EQ(p.fields.parse_content_type(name.data(), value.data(), h), 0);
    EXPECT_EQ(describe(h), c.want);
  }

  // Values longer than their fields are cut at the field size.
  auto h = reset_record();
  Parser p;
  std::string name = "content-type";
  // The boundary comes after the name on purpose: it is found only if the 2000 characters before
  // it were passed over in full and not cut to the size of a field first. The whole value is 4221
  // characters long.
  std::string value = " " + long_type + "/x; name=" + long_name + "; boundary=" + long_name;
  p.fields.parse_content_type(name.data(), value.data(), h);
  // Each cut text must still end in a zero, or building the std::string would read on past the
  // field.
  EXPECT_EQ(std::string(h.content_type_string.data()), long_type.substr(0, 127));
  EXPECT_EQ(std::string(h.name.data()), long_name.substr(0, 1023));
  // The file name keeps only 128 characters where `name` keeps 1023, so for a long name the two
  // fields differ although they come from the same parameter.
  EXPECT_EQ(std::string(h.filename.data()), long_name.substr(0, 128));
  EXPECT_EQ(std::string(h.boundary.data()), long_name.substr(0, 1023));
}

TEST(HeaderFields, field_parsers_act_only_on_their_header_names) {
  // `name` is the header's name as the parsers receive it; `want` is the record after all three
  // parsers have seen it.
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  // A parser acts when its header name occurs anywhere in the name it is given, so
  // "x-content-type-options" is read as a content type and "content-transfer-encodingx" as an
  // encoding. A shortened or misspelt name such as "content-transfer" or "content-typo" leaves the
  // record as it was.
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
    // A known type set beforehand tells "not touched" (201) from "parsed but not recognised" (0),
    // as in the "nosniff" row. With the unknown code of a reset record both would read 0.
    h.content_type = mime::CTYPE_TEXT_PLAIN;
    std::string name = c.name;
    // One copy for each parser, since the transfer-encoding parser lower-cases its value in place
    // and the next parser should see the text as written.
    std::string v1 = c.value, v2 = c.value, v3 = c.value;
    Parser p;
    p.fields.parse_content_type(name.data(), v1.data(), h);
    p.fields.parse_transfer_encoding(name.data(), v2.data(), h);
    p.fields.parse_content_disposition(name.data(), v3.data(), h);
    EXPECT_EQ(describe(h), c.want);
  }
}

TEST(HeaderFields, transfer_encoding_values) {
  // `code` and `text` can disagree, because they are taken from different stretches of the value.
  struct Case {
    const char* value;
    int code;
    const char* text;
    const char* value_after;  // lower-cased up to the first CR, LF or ";", the rest kept
  };
  // The text ends at the first blank or ";", while the code comes from a search of everything
  // before the ";". In "7bit base64" the text is therefore "7bit", but the code is base64, which
  // is tested for earlier. A value that matches no known encoding, the blank one included, gets
  // ENCODING_RAW and not the unknown code that means the header was never parsed.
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
    Parser p;
    p.fields.parse_transfer_encoding(name.data(), value.data(), h);
    EXPECT_EQ(h.content_transfer_encoding, c.code);
    EXPECT_STREQ(h.content_transfer_encoding_string.data(), c.text);
    // Comparing as std::string covers the length too, so a zero written into the value to cut it
    // would show up here.
    EXPECT_EQ(value, c.value_after);
  }
  auto h = reset_record();
  std::string name = "content-transfer-encoding";
  // One blank and 400 "z". The blank is skipped before copying and takes no room, so the 255
  // characters kept are all "z".
  std::string value(401, 'z');
  value[0] = ' ';
  Parser p;
  p.fields.parse_transfer_encoding(name.data(), value.data(), h);
  EXPECT_EQ(std::string(h.content_transfer_encoding_string.data()), std::string(255, 'z'));
}

TEST(HeaderFields, disposition_values) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The code comes from a search of the whole value and the text from its first word, so an
  // attachment named inline.txt has the code 100 with the text "attachment". In form-data, "name"
  // is the form field's name and is not taken as a file name. Of two "filename" parameters the
  // last fills both fields, whereas Content-Type takes the first for its file name. A value with
  // parameters but no file name empties `name`; a bare word leaves "kept".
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
       "ct=0 cts=text/plain b= bl=0 fn=na me.txt n=na me.txt cte=0 ctes= "
       "cd=200 cds=attachment subj="},
      {" attachment; filename=\"x.txt\" ",
       "ct=0 cts=text/plain b= bl=0 fn=x.txt n=x.txt cte=0 ctes= cd=200 "
       "cds=attachment subj="},
      {" attachment; filename=\"a;b.txt\"; size=1",
       "ct=0 cts=text/plain b= bl=0 fn=a;b.txt n=a;b.txt cte=0 ctes= cd=200 "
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
    Parser p;
    p.fields.parse_content_disposition(name.data(), value.data(), h);
    EXPECT_EQ(describe(h), c.want);
  }

  // A file name set without a source stays; `name` takes the new one.
  auto h = reset_record();
  std::strcpy(h.filename.data(), "set.txt");
  std::string name = "content-disposition";
  std::string value = " attachment; filename=report.pdf";
  Parser p;
  p.fields.parse_content_disposition(name.data(), value.data(), h);
  // In a block, a file name that came from Content-Type gives way to the one in the disposition.
  // This one was written straight into the record, and the parser does not replace it.
  EXPECT_STREQ(h.filename.data(), "set.txt");
  EXPECT_STREQ(h.name.data(), "report.pdf");
}

// The name travels from the container part to a later part through the array, not through the
// records, so one HeaderFields object serves the whole test and the calls must stay in this order.
TEST(HeaderFields, appledouble_name_is_kept_for_a_later_applefile_part) {
  mime::AppleDoubleName appledouble{};
  mime::HeaderFields fields(false, appledouble);
  auto container = reset_record();
  // Has to be set before the disposition is parsed: the parser looks at the record's type to
  // decide whether the file name is carried on.
  container.content_type = mime::CTYPE_MULTIPART_APPLEDOUBLE;
  std::string name = "content-disposition";
  std::string value = " inline; filename=photo";
  fields.parse_content_disposition(name.data(), value.data(), container);
  EXPECT_STREQ(appledouble.data(), "photo");

  // Any other type leaves the carried name alone.
  auto other = reset_record();
  std::string other_value = " inline; filename=other";
  // The record here has the unknown type. If its name were carried too, the container's name would
  // be lost to a part standing between the container and its applefile.
  fields.parse_content_disposition(name.data(), other_value.data(), other);
  EXPECT_STREQ(appledouble.data(), "photo");

  struct Case {
    const char* value;
    const char* filename_before;
    const char* want;
  };
  // The new name is the carried one with ".applemeta" added, "photo" giving "photo.applemeta", and
  // it goes before the part's own name=own.bin. Two rows expect it from the same parser, so using
  // the carried name does not clear it. An octet-stream part does not take it at all.
  const Case cases[] = {
      {" application/applefile", "", "photo.applemeta"},
      {" application/applefile; name=own.bin", "", "photo.applemeta"},
      {" application/applefile", "set.bin", "set.bin"},  // a name chosen earlier stays
      {" application/octet-stream", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto part = reset_record();
    std::strcpy(part.filename.data(), c.filename_before);
    std::string type = "content-type";
    std::string type_value = c.value;
    fields.parse_content_type(type.data(), type_value.data(), part);
    EXPECT_STREQ(part.filename.data(), c.want);
  }
}

TEST(HeaderFields, debug_lines_only_when_traced) {
  // The log has to go to stderr, since that is the stream capture_stderr collects. With another
  // output the untraced round would pass without having checked anything.
  base::set_log_output(base::log_stderr);
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    mime::AppleDoubleName appledouble{};
    // Tracing is chosen when the object is built, so each round needs its own.
    mime::HeaderFields fields(trace, appledouble);
    auto h = reset_record();
    std::string block = "Content-Type: text/html; name=a.htm\nSubject: s\n";
    const std::string err =
        testing_support::capture_stderr([&] { fields.parse_block(block.data(), block.size(), h); });
    // Checked in both rounds: tracing may add lines but must not change what is parsed.
    EXPECT_EQ(h.content_type, mime::CTYPE_TEXT_HTML);
    EXPECT_STREQ(h.filename.data(), "a.htm");
    if (trace) {
      // These are pieces of the expected lines, one for each stage from the raw block to the
      // finished record. They are searched for one by one, so neither their order nor further
      // lines matter.
      for (const char* want :
           {"MIME_headers:", ":MIMEH_parse_headers:DEBUG: Header Name ='Content-Type'",
            ":MIMEH_parse_contenttype:DEBUG: Parsing ' name=a.htm'",
            ":MIMEH_parse_header_parameter:DEBUG: Final value = 'a.htm'",
            ":MIMEH_parse_headers:DEBUG: END [ hinfo="}) {
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
      }
    } else {
      // Without tracing nothing at all may be written, which also rules out warnings for this
      // ordinary block.
      EXPECT_EQ(err, "");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole blocks: which header names the file, and encoded words decoded only inside values.

TEST(HeaderFields, disposition_filename_wins_whatever_the_header_order) {
  struct Case {
    const char* block;
    const char* filename;
    const char* charset;
  };
  // The order of preference is Content-Disposition, Content-Type, Content-Location, wherever the
  // lines stand. A later header can therefore replace a name already stored, but only if it ranks
  // higher and its own name is not empty. Of a location only the part after the last slash counts,
  // so one that ends in a slash names nothing. Bytes decoded from an extended value are kept in
  // their charset, not converted.
  const Case cases[] = {
      {"Content-Type: application/pdf; name=\"invoice.pdf\"\n"
       "Content-Disposition: attachment; filename=\"invoice.exe\"\n",
       "invoice.exe", ""},
      {"Content-Disposition: attachment; filename=\"invoice.exe\"\n"
       "Content-Type: application/pdf; name=\"invoice.pdf\"\n",
       "invoice.exe", ""},
      {"Content-Type: application/pdf; name=\"a.pdf\"\n"
       "Content-Disposition: attachment; filename=\"b.pdf\"; filename*=utf-8''c%2Eexe\n",
       "c.exe", "utf-8"},
      {"Content-Type: application/pdf; name*=koi8-r''%F0%D2.pdf\n", "\xF0\xD2.pdf", "koi8-r"},
      // Content-Location is the last resort, whatever its place
      {"Content-Location: http://x/dir/loc.htm\nContent-Type: text/html; name=type.htm\n",
       "type.htm", ""},
      {"Content-Location: http://x/dir/loc.htm\n"
       "Content-Disposition: inline; filename=disp.htm\n",
       "disp.htm", ""},
      {"Content-Type: text/html\nContent-Location: http://x/dir/loc.htm\n", "loc.htm", ""},
      // a disposition without a file name leaves the Content-Type name
      {"Content-Type: text/plain; name=t.txt\nContent-Disposition: attachment; size=3\n", "t.txt",
       ""},
      // of two headers of the same kind the first names the file, as before
      {"Content-Disposition: attachment; filename=one.txt\n"
       "Content-Disposition: attachment; filename=two.txt\n",
       "one.txt", ""},
      // the applefile default is a Content-Type name too
      {"Content-Type: application/applefile\nContent-Disposition: attachment; filename=r.bin\n",
       "r.bin", ""},
      // an empty file name names nothing: the other header's name stands, in either order
      {"Content-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment; filename=\"\"\n",
       "a.txt", ""},
      {"Content-Disposition: attachment; filename=\"\"\nContent-Type: text/plain; name=\"a.txt\"\n",
       "a.txt", ""},
      {"Content-Disposition: attachment; filename*=utf-8''\nContent-Location: http://x/l.htm\n",
       "l.htm", ""},
      {"Content-Location: http://x/l.htm\nContent-Disposition: attachment; filename*=utf-8''\n",
       "l.htm", ""},
      {"Content-Type: text/html; name=\"t.htm\"\nContent-Location: http://x/dir/\n", "t.htm", ""},
      {"Content-Location: http://x/dir/\nContent-Type: text/html; name=\"\"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Parser p;
    auto h = reset_record();
    std::string block = c.block;
    p.fields.parse_block(block.data(), block.size(), h);
    EXPECT_STREQ(h.filename.data(), c.filename);
    // The charset must belong to the name that won: with a plain name=a.pdf, a plain filename and
    // an extended "c%2Eexe", it is the "utf-8" of the last.
    EXPECT_STREQ(h.filename_charset.data(), c.charset);
  }
}

TEST(HeaderFields, encoded_words_never_change_the_structure_of_a_header) {
  struct Case {
    const char* block;
    const char* filename;
    const char* subject;
    int encoding;
  };
  // Lines and parameters are split before any encoded word is decoded, and decoded CR and LF
  // become "_". "hi=0D=0AContent-Transfer-Encoding:_base64" therefore stays one subject,
  // "hi__Content-Transfer-Encoding: base64", and the encoding remains unknown. The subject keeps
  // the blank that follows the colon. The last row shows that the encoding's value is itself
  // decoded before it is compared.
  const Case cases[] = {
      // a decoded quote, ";" and "=" are text of the value they stand in
      {"Content-Disposition: attachment; "
       "filename=\"=?utf-8?Q?a.pdf=22;_filename=3D=22evil.exe?=\"\n",
       "a.pdf\"; filename=\"evil.exe", "", mime::ENCODING_UNKNOWN},
      {"Content-Type: text/plain; name==?utf-8?Q?x=3B_name=3Dy.exe?=\n", "x; name=y.exe", "",
       mime::ENCODING_UNKNOWN},
      // a decoded line break starts no header of its own
      {"Subject: =?utf-8?Q?hi=0D=0AContent-Transfer-Encoding:_base64?=\n", "",
       " hi__Content-Transfer-Encoding: base64", mime::ENCODING_UNKNOWN},
      {"Subject: =?utf-8?B?eA0KQ29udGVudC1EaXNwb3NpdGlvbjogYXR0YWNobWVudDsgZmlsZW5hbWU9ZXZp"
       "bC5leGU=?=\n",
       "", " x__Content-Disposition: attachment; filename=evil.exe", mime::ENCODING_UNKNOWN},
      {"Content-Disposition: attachment; filename==?utf-8?Q?a=00b=0Ac.txt?=\n", "a_b_c.txt", "",
       mime::ENCODING_UNKNOWN},
      // unstructured values and the media type are still decoded as a whole
      {"Subject: =?iso-8859-1?Q?caf=E9?=\nContent-Transfer-Encoding: =?a?Q?base64?=\n", "",
       " caf\xE9", mime::ENCODING_BASE64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Parser p;
    auto h = reset_record();
    std::string block = c.block;
    p.fields.parse_block(block.data(), block.size(), h);
    EXPECT_STREQ(h.filename.data(), c.filename);
    EXPECT_STREQ(h.subject.data(), c.subject);
    EXPECT_EQ(h.content_transfer_encoding, c.encoding);
    // The disposition must be an attachment exactly when the block spells the header out. The row
    // that has it only within an encoded subject must not count. The search runs on the row's own
    // text, not on the copy handed to the parser, and is case-sensitive, so new rows should write
    // the header name the same way.
    EXPECT_EQ(h.content_disposition == mime::DISPOSITION_ATTACHMENT,
              std::strstr(c.block, "Content-Disposition") != nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Anomalies: what parsers may read in different ways.

namespace {

// The anomalies of a block, each as its name and values joined by "|", in the order found.
std::vector<std::string> anomalies_of(std::string block) {
  // A parser and a record of their own, so no anomaly or carried name from another block gets in.
  // The block was taken by value because parse_block is given a writable pointer.
  Parser p;
  mime::PartHeaders h = reset_record();
  p.fields.parse_block(block.data(), block.size(), h);
  std::vector<std::string> out;
  for (const auto& a : h.anomalies) {
    std::string s = a.what;
    // A differing boundary, for example, comes out as "repeated-parameter|boundary|b|a". Nothing
    // is escaped, so values in the tables should not contain "|" themselves.
    for (const auto& v : a.values) s += "|" + v;
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(HeaderAnomalies, repeated_fields_with_different_values) {
  struct Case {
    const char* block;
    std::vector<std::string> want;
  };
  // Values are compared without the blanks around them but with their letter case, since "AB" and
  // "ab" are different boundaries. Header names match in any case and need not stand on
  // neighbouring lines. Only the first two differing values are reported, so "e/f" does not
  // appear.
  const Case cases[] = {
      // the same value twice, blanks aside, is no anomaly
      {"Content-Type: text/plain\nContent-Type:  text/plain \n", {}},
      {"Content-Type: text/plain; name=a.txt\nContent-Type: image/png\n",
       {"repeated-header|Content-Type|text/plain; name=a.txt|image/png"}},
      {"Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: 7bit\n",
       {"repeated-header|Content-Transfer-Encoding|base64|7bit"}},
      {"Content-Disposition: inline\nSubject: x\ncontent-disposition: attachment\n",
       {"repeated-header|Content-Disposition|inline|attachment"}},
      // one anomaly per field however often it comes back
      {"Content-Type: a/b\nContent-Type: c/d\nContent-Type: e/f\n",
       {"repeated-header|Content-Type|a/b|c/d"}},
      // case counts: a boundary is compared as written
      {"Content-Type: multipart/mixed; boundary=AB\nContent-Type: multipart/mixed; boundary=ab\n",
       {"repeated-header|Content-Type|multipart/mixed; boundary=AB|multipart/mixed; boundary=ab"}},
      // fields of different kinds are no repetition
      {"Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\nContent-Disposition: inline\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(anomalies_of(c.block), c.want);
  }
}

TEST(HeaderAnomalies, parameters_given_more_than_once_with_different_values) {
  struct Case {
    const char* block;
    std::vector<std::string> want;
  };
  // The value the parser uses comes first and the other reading after it: of two plain boundaries
  // "a" and "b" the last is used, which gives "b|a". The comparison is made on finished values,
  // after quotes, sections, percent escapes and encoded words have been dealt with, so two
  // spellings of a.pdf are no anomaly.
  const Case cases[] = {
      {"Content-Type: multipart/mixed; boundary=\"a\"; boundary=\"b\"\n",
       {"repeated-parameter|boundary|b|a"}},
      // the same boundary twice, quoted and not, is one value
      {"Content-Type: multipart/mixed; boundary=\"a\"; boundary=a\n", {}},
      // the extended form wins over the plain one, which other parsers may take
      {"Content-Disposition: attachment; filename=\"a.pdf\"; filename*=utf-8''b.exe\n",
       {"repeated-parameter|filename|b.exe|a.pdf"}},
      {"Content-Disposition: attachment; filename=\"a.pdf\"; filename*=utf-8''a.pdf\n", {}},
      // continued sections joined are compared as a whole
      {"Content-Type: application/pdf; name*0=\"a\"; name*1=\".pdf\"; name=\"a.pdf\"\n", {}},
      {"Content-Type: application/pdf; name*0=\"a\"; name*1=\".pdf\"; name=\"b.pdf\"\n",
       {"repeated-parameter|name|a.pdf|b.pdf"}},
      // a section index given twice: the first is joined, the other is another reading
      {"Content-Type: application/pdf; name*0=\"a\"; name*0=\"x\"; name*1=\".pdf\"\n",
       {"repeated-parameter|name|a.pdf|x"}},
      // encoded words are decoded before the values are compared
      {"Content-Type: text/plain; name=\"=?us-ascii?q?a.txt?=\"; name=a.txt\n", {}},
      // within Content-Type, "filename" is read as a name too
      {"Content-Type: text/plain; name=a.txt; filename=b.txt\n",
       {"repeated-parameter|name|b.txt|a.txt"}},
      {"Content-Disposition: attachment; filename=a.txt; filename=b.txt\n",
       {"repeated-parameter|filename|b.txt|a.txt"}},
      {"Content-Type: text/plain; name=a.txt\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(anomalies_of(c.block), c.want);
  }
}

TEST(HeaderAnomalies, name_and_file_name_and_partial_messages) {
  struct Case {
    const char* block;
    std::vector<std::string> want;
  };
  // The Content-Type name is listed before the disposition's file name whichever header comes
  // first, so the comparison has to wait until both have been read. For a partial message the
  // parameters follow as name=value with the quotes removed, and the anomaly is reported even when
  // there are none.
  const Case cases[] = {
      {"Content-Type: image/png; name=photo.png\nContent-Disposition: attachment; "
       "filename=photo.exe\n",
       {"name-mismatch|photo.png|photo.exe"}},
      // in either order of the fields
      {"Content-Disposition: attachment; filename=a.exe\nContent-Type: image/png; name=a.png\n",
       {"name-mismatch|a.png|a.exe"}},
      {"Content-Type: image/png; name=photo.png\nContent-Disposition: attachment; "
       "filename=\"photo.png\"\n",
       {}},
      // a Content-Location is no name to compare
      {"Content-Type: image/png; name=a.png\nContent-Location: http://x/b.png\n", {}},
      {"Content-Type: message/partial; id=\"abc@host\"; number=2; total=3\n",
       {"message-partial|id=abc@host|number=2|total=3"}},
      {"Content-Type: Message/Partial\n", {"message-partial"}},
      {"Content-Type: message/rfc822\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(anomalies_of(c.block), c.want);
  }
}

TEST(HeaderAnomalies, a_line_is_a_field_by_its_name) {
  struct Case {
    const char* block;
    bool want;
  };
  // One field line anywhere is enough, so a block that starts with plain text and then has "then:
  // a field" counts. The name must not be empty, hold blanks inside or contain control characters,
  // but blanks between it and the colon do no harm.
  const Case cases[] = {
      {"From: a\nSubject: b\n\n", true},
      {"Subject : b\n\n", true},  // blanks before the colon are allowed
      {"not a header: x\n\n", false},
      {":x\n\n", false},
      {"\x7f"
       "ELF\x02\x01: x\n\n",
       false},
      {"plain text\n\n", false},
      {"plain text\nthen: a field\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The function is called without a HeaderFields object, so the answer depends on the text
    // alone and not on an earlier parse.
    EXPECT_EQ(mime::holds_field_line(c.block), c.want);
  }
}
