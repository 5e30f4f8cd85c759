/*
 * Builds small TNEF streams byte by byte, runs the decoder on them and compares the files left on
 * disk, the captured log and the manifest with what is expected. The helpers nest from the inside
 * out: property values go into a property list, a list or plain data into a record, and records
 * behind a six-byte stream head. The fixture saves such a stream beside its output directory and
 * decodes it from there, or a test hands the bytes to a reader directly. The generated-name
 * counters outlive a single decode, so tables that expect fixed numbers reset them along with the
 * output directory for each case.
 */
#include "formats/tnef.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "output/manifest.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "testing.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

namespace fs = std::filesystem;
using testing_support::capture_stderr;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr std::uint32_t kSignature = 0x223E9F78;
// In the record ids the low half is the tag and the high half its data type: 0x00018010 is tag
// 0x8010 with type 1. The decoder accepts a tag whose type half is zero, but not one with a
// different type, and the first table below pins both.
constexpr std::uint32_t kTitle = 0x00018010;
constexpr std::uint32_t kData = 0x0006800F;
constexpr std::uint32_t kRend = 0x00069002;
constexpr std::uint32_t kProps = 0x00069003;
constexpr std::uint32_t kVersion = 0x00089006;
constexpr std::uint32_t kDate = 0x00038005;
// Property tags are split the other way round from record ids: the property is in the high half
// and the value type in the low half, so 0x10090102 has type 0x0102. kAttachment below is a record
// id again, the one whose data is an attachment's property list.
constexpr std::uint32_t kRtf = 0x10090102;
constexpr std::uint32_t kAttachment = 0x00069005;
constexpr std::uint32_t kDataBin = 0x37010102;
constexpr std::uint32_t kDataObj = 0x3701000D;
constexpr std::uint32_t kLongName = 0x3707001E;
constexpr std::uint32_t kLongNameW = 0x3707001F;
constexpr std::uint32_t kShortName = 0x3704001E;
constexpr std::uint32_t kShortNameW = 0x3704001F;

// Shifting the value instead of copying its memory gives little-endian bytes whatever the byte
// order of the host.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// Keeps the low 16 bits and drops the rest without complaint. The braces pick the constructor that
// takes a list of characters, so the string has two bytes, zero bytes included.
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// One attribute record; `claimed` overrides the length field (a record that lies about its size).
std::string record(std::uint32_t id, const std::string& data,
                   std::optional<std::uint32_t> claimed = std::nullopt, bool checksum = true) {
  // The record is one level byte, four bytes of id and four of length, then the data and a
  // two-byte checksum: 9 bytes before the data, and L + 11 in total for L bytes of data.
  std::string r(1, '\x02');
  r += le32(id);
  // The claimed length changes this field alone; the data and its checksum stay as they are.
  // Reading such a record therefore runs into what follows it, or past the end of the stream.
  r += le32(claimed ? *claimed : static_cast<std::uint32_t>(data.size()));
  r += data;
  // Without the checksum the stream can end on the last byte of the data, which is how the tests
  // reach the edge where the decoder finds nothing left to read.
  if (checksum) {
    std::uint32_t sum = 0;  // of the bytes of the data, as the format has it
    // The cast keeps bytes above 0x7F positive. With a signed char, 0xC3 would be added as -61 and
    // the sum would differ. For "ab" the sum is 0x61 + 0x62 = 0xC3, stored as C3 00.
    for (const char c : data) sum += static_cast<unsigned char>(c);
    r += le16(sum & 0xFFFF);
  }
  return r;
}

// The signature and the two-byte key make a head of 6 bytes, so the first record starts at offset
// 6 and its data at offset 15. Tests that point into a stream rely on both offsets.
std::string stream(const std::vector<std::string>& records, std::uint32_t signature = kSignature) {
  std::string s = le32(signature) + le16(0x0001);
  for (const auto& r : records) s += r;
  return s;
}

// The closing NUL is counted in the length of the record, so the title "a.txt" has length 6. Tests
// of titles without a NUL call record() directly.
std::string title(const std::string& t) { return record(kTitle, t + std::string(1, '\0')); }

// An empty value stays empty, and one whose length is already a multiple of 4 gets nothing added;
// 23 bytes become 24.
std::string pad4(std::string v) {
  while (v.size() % 4 != 0) v += '\0';
  return v;
}

// A PT_STRING8 or PT_BINARY property: tag, value count, length, padded value.
std::string counted(std::uint32_t tag, const std::string& value,
                    std::optional<std::uint32_t> claimed = std::nullopt) {
  // The length field holds the size before padding. A decoder has to step over the padded size but
  // save the unpadded one: a value of 23 bytes says 23 and takes up 24. A claimed length replaces
  // this field only.
  return le32(tag) + le32(1) + le32(claimed ? *claimed : static_cast<std::uint32_t>(value.size())) +
         pad4(value);
}

// The count is written as given and need not match the entries, since one entry may hold several
// properties or part of one, and some tests give a wrong count on purpose.
std::string props(std::uint32_t count, const std::vector<std::string>& entries) {
  std::string s = le32(count);
  for (const auto& e : entries) s += e;
  return s;
}

// Neighbouring bytes differ by 7, modulo 256, so the pattern repeats only after 256 bytes. Content
// that is shifted, cut or mixed with that of another seed therefore fails the comparison instead
// of matching by luck.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7));
  return s;
}

// Comparing the whole map checks names and contents at once, and also fails on a file that nobody
// expected.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& n : list_dir(dir)) out[n] = read_file(dir / n);
  return out;
}

std::vector<std::string> rtf_files(const fs::path& dir) {
  // Static so that the pattern is compiled once, not on each call. The match covers the whole
  // name, so a renamed file with anything added around the pattern is not counted.
  static const std::regex qof("QOF_[0-9]+\\.rtf");
  std::vector<std::string> out;
  for (const auto& n : list_dir(dir))
    if (std::regex_match(n, qof)) out.push_back(n);
  return out;
}

// Takes a name that rtf_files() returned: the first four characters are "QOF_", and the conversion
// stops at the dot, so "QOF_12.rtf" gives 12.
int rtf_number(const std::string& name) { return std::stoi(name.substr(4)); }

// GoogleTest makes a new fixture for each test, so settings, counters and directories start afresh
// there. Within one test they persist between decodes, which the numbering tests use and the
// tables have to undo themselves.
class Tnef : public ::testing::Test {
 protected:
  void SetUp() override {
    run.settings.set_unique_names(1);
    run.settings.set_rename_method(1);
    // The decoder's messages have to go to stderr, because decode() gets its log by capturing that
    // stream; with another target the comparisons of the log would see nothing.
    base::set_log_output(base::log_stderr);
    fs::create_directory(out_dir());
    // Tests may point dir at another directory to send later decodes there. out_dir() does not
    // follow that change, and the directory must exist before the decode.
    dir = out_dir();
  }

  fs::path out_dir() const { return work_ / "out"; }

  // Saves `bytes` as a TNEF file beside the output directory and decodes it; returns what was
  // logged.
  std::string decode(const std::string& bytes, int* result = nullptr) {
    // The input lies next to the output directory and not in it, so listings of the output hold
    // just what the decoder wrote. Each decode overwrites the previous input.
    const auto input = work_ / "winmail.dat";
    write_file(input, bytes);
    int r = 0;
    // The return value leaves the capture through a reference, because the capture itself returns
    // the log text.
    std::string log = capture_stderr([&] { r = unpack_file(input); });
    if (result != nullptr) *result = r;
    return log;
  }
  int unpack_file(const fs::path& input) {
    // The counters in names are advanced by the call and are still there for the next one.
    // Numbering therefore goes on from one decode to the next until a test assigns a new
    // TnefNames.
    return formats::unpack_tnef_file(options, names, run.output_dir, dir.c_str(), input.c_str(),
                                     manifest_, name_filter_);
  }

  unpack::Run run;  // the settings of the modules the decoder calls
  // These options are separate from those in run.settings. Changing the settings does not change
  // what the decoder is handed unless the test copies them over.
  formats::TnefOptions options;
  formats::TnefNames names;
  fs::path dir;  // where the decoder writes
  ScratchDir work_;
  output::Manifest manifest_;  // off: the decoder's records go nowhere
  output::NameFilterOptions name_filter_;
};

// Lines that the walk logs whatever the settings.
bool has_subzero_warning(const std::string& log) {
  // Matches only the start of the message, since the offset after it differs from case to case.
  return log.find("TNEF_decode_tnef:WARNING: TNEF - Attempting to read attribute at") !=
         std::string::npos;
}

TEST_F(Tnef, attachments_by_title_and_data_in_either_order) {
  const std::string doc = bytes_of(100, 'a');
  const std::string other = bytes_of(37, 'Q');
  struct Case {
    const char* what;
    std::string tnef;
    std::map<std::string, std::string> want;
  };
  // Data is written as soon as it has a name, whichever record comes first. A kRend record starts
  // a new attachment: nameless data still held is written as tnef_untitled_0 and the old title is
  // dropped, so "b.bin" in that case names nothing. Nameless data left at the end of the stream
  // gets a generated name too. A title without data, or data of length zero, leaves no file.
  const Case cases[] = {
      {"title before data",
       stream({record(kRend, "x"), title("REPORT.DOC"), record(kData, doc)}),
       {{"REPORT.DOC", doc}}},
      {"data before title",
       stream({record(kRend, "x"), record(kData, doc), title("REPORT.DOC")}),
       {{"REPORT.DOC", doc}}},
      {"unknown records in between",
       stream({record(kVersion, le32(0x10000)), record(kDate, std::string(14, 'd')),
               record(kRend, "x"), title("REPORT.DOC"), record(kDate, "zz"), record(kData, doc)}),
       {{"REPORT.DOC", doc}}},
      {"two attachments",
       stream({record(kRend, "x"), title("a.bin"), record(kData, doc), record(kRend, "x"),
               record(kData, other), title("b.bin")}),
       {{"a.bin", doc}, {"b.bin", other}}},
      {"rendering data clears the previous title",
       stream({record(kRend, "x"), title("a.bin"), record(kData, doc), record(kRend, "x"),
               record(kData, other)}),
       {{"a.bin", doc}, {"tnef_untitled_0", other}}},
      {"rendering data clears the previous data, written under a generated name",
       stream({record(kRend, "x"), record(kData, doc), record(kRend, "x"), title("b.bin")}),
       {{"tnef_untitled_0", doc}}},
      {"data that nothing names",
       stream({record(kRend, "x"), record(kData, doc), record(kDate, "zz")}),
       {{"tnef_untitled_0", doc}}},
      {"title without data", stream({record(kRend, "x"), title("REPORT.DOC")}), {}},
      {"zero-length data", stream({title("REPORT.DOC"), record(kData, "")}), {}},
      {"title ends at its first NUL",
       stream({record(kTitle, std::string("a.txt\0junk", 10)), record(kData, doc)}),
       {{"a.txt", doc}}},
      {"title without a NUL",
       stream({record(kTitle, "plain.txt"), record(kData, doc)}),
       {{"plain.txt", doc}}},
      {"data holding NUL bytes",
       stream({title("nul.bin"), record(kData, std::string("\0\0a\0", 4))}),
       {{"nul.bin", std::string("\0\0a\0", 4)}}},
      {"a second title writes the data again",
       stream({record(kData, doc), title("first.doc"), title("second.doc")}),
       {{"first.doc", doc}, {"second.doc", doc}}},
      {"ids without their data type are matched by their tag",
       stream({record(0x00009002, ""), record(0x00008010, "x.txt"), record(0x0000800F, doc)}),
       {{"x.txt", doc}}},
      {"an id with another data type is not one of them",
       stream({record(kRend, "x"), record(0x00028010, "x.txt"), record(0x0001800F, doc),
               title("REPORT.DOC")}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    // Starts the generated names at 0 again, so that a case can expect tnef_untitled_0 whatever
    // the cases before it used up.
    names = formats::TnefNames{};
    // A value that is neither the 0 of a finished decode nor the -1 of an unreadable input, so a
    // result that was not set cannot pass for either.
    int result = -2;
    const std::string log = decode(c.tnef, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files_in(out_dir()), c.want);
    // None of these streams may cause a message, including those with unknown records or with a
    // wrong data type in an id.
    EXPECT_EQ(log, "");
  }
}

TEST_F(Tnef, signature_and_walk_warnings) {
  const std::string doc = bytes_of(10, 'k');
  EXPECT_EQ(decode(stream({})), "");  // exactly 6 bytes
  EXPECT_TRUE(list_dir(out_dir()).empty());

  const std::string bad = decode(stream({title("REPORT.DOC"), record(kData, doc)}, 0x12345678));
  // The whole log has to match, so this also says that the wrong signature gives one line and
  // nothing else. The check below it shows that decoding goes on regardless.
  EXPECT_TRUE(std::regex_match(
      bad, std::regex("tnef:[0-9]+:TNEF_decode_tnef:WARNING: Bad TNEF signature, expecting "
                      "223e9f78 got 12345678\n")))
      << bad;
  EXPECT_EQ(read_file(out_dir() / "REPORT.DOC"), doc);

  // a record header cut short at offset 6 + 17
  const std::string cut = decode(stream({record(kDate, "abcdef"), std::string("\x02\x10\x80", 3)}));
  // The first record takes 9 + 6 + 2 = 17 bytes, so the next starts at 6 + 17 = 23. Three bytes
  // are left there, fewer than the 9 that a record needs before its data.
  EXPECT_TRUE(std::regex_match(
      cut, std::regex("tnef:[0-9]+:TNEF_decode_tnef:WARNING: TNEF - Attempting to read attribute "
                      "at 23 resulted in a sub-zero response, ending decoding to be safe\n")))
      << cut;
}

// Streams that end early, lengths near 2^32 and negative as signed numbers: nothing is read past
// the end (the sanitizers watch), and the walk ends.
TEST_F(Tnef, bad_input_ends_or_cuts_without_reading_past_the_end) {
  const std::string doc = bytes_of(64, 'm');
  struct Case {
    const char* what;
    std::string tnef;
    std::map<std::string, std::string> want;
    bool subzero;
    bool cut_warning;
  };
  // The title is complete here, so a case that gets its data record through leaves REPORT.DOC, and
  // one that loses the record leaves an empty directory.
  const std::string head = stream({title("REPORT.DOC")});
  // The lengths sit on both sides of signed overflow once the 9 header bytes are added. 0x7FFFFFF6
  // + 9 is 0x7FFFFFFF, still positive, so the data is cut to what remains and saved. 0x7FFFFFF7 +
  // 9 is 0x80000000, negative as a signed number, and the walk ends. 0xFFFFFFF7 + 9 wraps to 0,
  // which must end the walk too and not leave it standing on the same record.
  const Case cases[] = {
      {"empty file", "", {}, false, false},
      {"three bytes", le32(kSignature).substr(0, 3), {}, false, false},
      {"signature and half an attach key", le32(kSignature) + "\x01", {}, false, false},
      {"record header cut after the id", head + "\x02" + le32(kData), {}, true, false},
      {"length 0xFFFFFFFF", head + "\x02" + le32(kData) + le32(0xFFFFFFFF) + doc, {}, true, false},
      {"length negative as signed",
       head + "\x02" + le32(kData) + le32(0x7FFFFFF7) + doc,
       {},
       true,
       false},
      {"length 0xFFFFFFF6", head + "\x02" + le32(kData) + le32(0xFFFFFFF6) + doc, {}, true, false},
      {"length 0xFFFFFFF7 (wraps when 9 is added)",
       head + "\x02" + le32(kData) + le32(0xFFFFFFF7) + doc,
       {},
       true,
       false},
      {"length 0xFFFFFFFE", head + "\x02" + le32(kData) + le32(0xFFFFFFFE) + doc, {}, true, false},
      {"length 0x7FFFFFF6 is cut to what remains",
       head + "\x02" + le32(kData) + le32(0x7FFFFFF6) + doc,
       {{"REPORT.DOC", doc}},
       false,
       true},
      {"data longer than the stream is cut",
       head + record(kData, doc, 1000, false),
       {{"REPORT.DOC", doc}},
       false,
       true},
      {"data exactly to the end, checksum missing",
       head + record(kData, doc, std::nullopt, false),
       {{"REPORT.DOC", doc}},
       false,
       false},
      {"data with one checksum byte",
       head + record(kData, doc, std::nullopt, false) + "\x01",
       {{"REPORT.DOC", doc}},
       false,
       false},
      {"title longer than the stream is cut",
       stream({record(kData, doc)}) + record(kTitle, "REPORT.DOC", 0x00FFFFFF, false),
       {{"REPORT.DOC", doc}},
       false,
       true},
      {"version record without its value",
       stream({}) + record(kVersion, "", std::nullopt, false),
       {},
       true,
       false},
      {"version value cut", stream({}) + record(kVersion, "\x01\x02", 4, false), {}, true, true},
      {"property list cut inside its count",
       stream({record(kProps, "", 3, false)}) + "\x05\x00",
       {},
       false,
       true},
      {"id 0xFFFFFFFF", head + record(0xFFFFFFFF, doc), {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    int result = -2;
    const std::string log = decode(c.tnef, &result);
    // Damage inside a stream is not a failure of the call: the result is 0 even for an empty file,
    // and the damage shows in the log alone.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files_in(out_dir()), c.want);
    // The two warnings are independent. A version record claiming 4 bytes with 2 left gives both:
    // it is first cut, and then ends the walk because its value cannot be read whole.
    EXPECT_EQ(has_subzero_warning(log), c.subzero) << log;
    EXPECT_EQ(log.find("remain; using what remains") != std::string::npos, c.cut_warning) << log;
  }
}

TEST_F(Tnef, bounds_errors_are_printed_with_verbosity) {
  // The data is complete but its checksum is absent, so the one read past the end is that of the
  // checksum. With verbosity 0 this is silent; with 1 it is reported.
  const std::string past = stream({title("a.txt"), record(kData, "abc", std::nullopt, false)});
  EXPECT_EQ(decode(past), "");
  options.verbosity = 1;
  const std::string log = decode(past);
  EXPECT_NE(log.find("TNEF_read_16:ERROR: Attempting to read past end\n"), std::string::npos)
      << log;
  EXPECT_EQ(read_file(out_dir() / "a.txt"), "abc");  // the record is still acted on
  // the signature itself cut short
  EXPECT_NE(decode(le32(kSignature).substr(0, 3))
                .find("TNEF_read_32:ERROR: Attempting to read beyond end of memory block"),
            std::string::npos);
}

TEST_F(Tnef, long_titles_and_titles_that_name_other_places) {
  const std::string doc = bytes_of(20, 'z');
  // Longer than the 255 characters a name may have, so the expected name is the first 255 of these
  // 300.
  const std::string long_title(300, 'L');
  struct Case {
    std::string title;
    std::string want;  // empty: a generated name
  };
  // What counts is the part after the last separator, with slash and backslash both taken as
  // separators and surrounding quotes removed. If nothing is left of it, or just dots, the title
  // cannot name a file and the data gets a generated name instead of being lost.
  const Case cases[] = {
      {long_title, std::string(255, 'L')},
      {"../../evil.txt", "evil.txt"},
      {"/etc/passwd", "passwd"},
      {"C:\\dir\\sub\\file.txt", "file.txt"},
      {"\"quoted.txt\"", "quoted.txt"},
      {"..", ""},
      {".", ""},
      {"...", ""},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(work_.path() / "out");
    fs::create_directory(out_dir());
    decode(stream({title(c.title), record(kData, doc)}));
    const auto files = files_in(out_dir());
    // Stops the test before begin() is dereferenced on an empty map.
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files.begin()->first;
    if (c.want.empty()) {
      // The counters are not reset in this loop, so the number grows with each unusable title; the
      // pattern accepts whichever is next.
      EXPECT_TRUE(std::regex_match(name, std::regex("tnef_untitled_[0-9]+"))) << name;
    } else {
      EXPECT_EQ(name, c.want);
    }
    EXPECT_EQ(files.begin()->second, doc);
    // nothing lands beside the output directory
    EXPECT_EQ(list_dir(work_.path()), (std::set<std::string>{"out", "winmail.dat"}));
  }
}

TEST_F(Tnef, path_that_does_not_fit_is_refused_not_cut) {
  fs::path deep = out_dir();
  while (deep.string().size() < 1000) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  dir = deep;
  // The directory, one separator and the name may come to 1023 characters together. A directory of
  // 1010 leaves 1023 - 1010 - 1 = 12 for the name.
  const std::size_t room = 1023 - deep.string().size() - 1;  // characters left for the name
  const std::string fits(room, 'f');
  const std::string too_long(room + 1, 'g');
  // A second title writes the same data again, so one stream tries both lengths. The name that
  // fits is written, and the one a character longer is refused with an error instead of being
  // saved under a shortened name.
  const std::string log = decode(stream({record(kData, "data"), title(fits), title(too_long)}));
  EXPECT_EQ(list_dir(deep), (std::set<std::string>{fits}));
  EXPECT_NE(log.find("TNEF_read_attribute:ERROR: While saving attachment '" + too_long + "'"),
            std::string::npos)
      << log;
}

TEST_F(Tnef, compressed_rtf_body_in_the_message_properties) {
  // These bytes carry no compressed RTF header, so the decoder writes them as they came, and the
  // test can look at how the value is found and measured apart from decompression. The length 23
  // is chosen to need one byte of padding.
  const std::string rtf = bytes_of(23, 'r');
  const std::string p = pad4(rtf);
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::string> want;  // none: no RTF file
  };
  // A value that claims more than the list holds is cut at the end of the list, and the padding
  // byte is then part of it: 23 bytes become the 24 of p. A property count that is too large is
  // harmless, as the walk ends with the data, while a count that is too small stops before the RTF
  // is reached. A type of unknown width ends the walk, because the start of the next property
  // cannot be known.
  const Case cases[] = {
      {"alone", props(1, {counted(kRtf, rtf)}), rtf},
      {"after fixed-size values",
       props(10, {le32(0x00010002) + std::string("ab\0\0", 4), le32(0x00020003) + "abcd",
                  le32(0x00030004) + "abcd", le32(0x00040006) + "abcdefgh",
                  le32(0x00050007) + "abcdefgh", le32(0x0006000A) + "abcd",
                  le32(0x0007000B) + std::string("ab\0\0", 4), le32(0x00080005) + "abcdefgh",
                  le32(0x00090040) + "abcdefgh", counted(kRtf, rtf)}),
       rtf},
      {"strings are skipped, rounded up to 4",
       props(3,
             {counted(0x0037001E, "hello"), counted(0x00380102, "12345678"), counted(kRtf, rtf)}),
       rtf},
      {"an unknown type ends the walk", props(2, {le32(0x000100FB), counted(kRtf, rtf)}),
       std::nullopt},
      {"count reached before the RTF", props(1, {counted(0x0037001E, "x"), counted(kRtf, rtf)}),
       std::nullopt},
      {"count 0xFFFFFFFE ends when the data runs out",
       props(0xFFFFFFFE, {le32(0x00010003) + "abcd", counted(kRtf, rtf), le32(0x00010003)}), rtf},
      {"count 0xFFFFFFFF ends when the data runs out", props(0xFFFFFFFF, {counted(kRtf, rtf)}),
       rtf},
      {"value longer than the list is cut", props(1, {counted(kRtf, rtf, 1000)}), p},
      {"value length near 2^32 is cut", props(1, {counted(kRtf, rtf, 0xFFFFFFF0)}), p},
      {"value length 0xFFFFFFFF is cut", props(1, {counted(kRtf, rtf, 0xFFFFFFFF)}), p},
      {"empty value", props(1, {counted(kRtf, "")}), std::string()},
      {"tag cut short", props(1, {le32(kRtf).substr(0, 2)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    // a record after the list shows that the value is read within the list's own record
    decode(stream({record(kProps, c.list), record(kDate, "after-the-list")}));
    // The files are found by pattern because the numbers go on rising from case to case here.
    const auto rtfs = rtf_files(out_dir());
    // No expected value means that no file may appear. That differs from an expected empty string,
    // where the property is there with length 0 and an empty file is written.
    if (!c.want) {
      EXPECT_TRUE(rtfs.empty());
      continue;
    }
    ASSERT_EQ(rtfs.size(), 1u);
    EXPECT_EQ(read_file(out_dir() / rtfs[0]), *c.want);
    // Also rules out any file made from the record that follows the list.
    EXPECT_EQ(list_dir(out_dir()).size(), 1u);
  }
}

TEST_F(Tnef, rtf_bodies_are_numbered_across_the_run_and_never_reported) {
  int reports = 0;
  // The lambda below captures nothing, so that it converts to a plain function pointer like
  // record_report; the count therefore has to be reached through something static.
  static int* counter = &reports;
  options.verbosity = 1;
  options.report_fn = [](const char*, const char*) { return ++*counter; };
  const std::string tnef = stream({record(kProps, props(1, {counted(kRtf, "{\\rtf1}")}))});
  decode(tnef);
  const auto first = rtf_files(out_dir());
  ASSERT_EQ(first.size(), 1u);
  fs::path other = work_.path() / "other";
  fs::create_directory(other);
  // Only the directory changes; the counters stay, so the second body gets the next number
  // although the new directory is empty.
  dir = other;
  decode(tnef);
  const auto second = rtf_files(other);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(rtf_number(second[0]), rtf_number(first[0]) + 1);
  EXPECT_EQ(read_file(other / second[0]), "{\\rtf1}");
  // Reporting is switched on and a function is set, so a count of 0 shows that RTF bodies are left
  // out of the reports, not that reports were off.
  EXPECT_EQ(reports, 0);
}

// Keeps a null type apart from an empty one, which the string alone could not do.
struct Reported {
  std::string name;
  bool null_type = false;
  std::string type;
};
// A global, because the report function is given nothing but the two strings and has no other way
// to reach the test. It outlives each test, so users clear it before decoding.
std::vector<Reported> reported;
int record_report(const char* name, const char* type) {
  reported.push_back({name, type == nullptr, type == nullptr ? "" : type});
  return 0;
}

TEST_F(Tnef, reports_per_attachment) {
  const std::string tnef = stream({title("REPORT.DOC"), record(kData, "payload")});
  struct Case {
    const char* what;
    int verbosity;
    int contenttype;
    bool with_fn;
    std::vector<std::string> names;
    const char* type;  // null: no content type
    std::string log;
  };
  // The report function is called when verbosity is on, and receives the type word only if content
  // types are asked for as well; otherwise the type is null. With no function set, the name goes
  // to the log as a "Decoding:" line.
  const Case cases[] = {
      {"quiet", 0, 0, true, {}, nullptr, ""},
      {"bare title, no type", 1, 0, true, {"REPORT.DOC"}, nullptr, ""},
      {"with the type word", 1, 1, true, {"REPORT.DOC"}, "tnef", ""},
      {"no report function", 1, 0, false, {}, nullptr, "Decoding: REPORT.DOC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    reported.clear();
    options.verbosity = c.verbosity;
    options.verbose_contenttype = c.contenttype;
    options.report_fn = c.with_fn ? record_report : nullptr;
    EXPECT_EQ(decode(tnef), c.log);
    // The counts must agree before the loop uses the same index in both lists.
    ASSERT_EQ(reported.size(), c.names.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i].name, c.names[i]);
      EXPECT_EQ(reported[i].null_type, c.type == nullptr);
      if (c.type != nullptr) {
        EXPECT_EQ(reported[i].type, c.type);
      }
    }
  }
}

TEST_F(Tnef, switched_off_and_unreadable_inputs) {
  const std::string tnef = stream({title("REPORT.DOC"), record(kData, "payload"),
                                   record(kProps, props(1, {counted(kRtf, "rtf")}))});
  // Switched off, the decoder returns 0 without a message and writes neither the attachment nor
  // the RTF body.
  options.decode = 0;
  int result = -2;
  EXPECT_EQ(decode(tnef, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(list_dir(out_dir()).empty());
  options.decode = 1;

  const auto missing = work_.path() / "no-such-file";
  // Calls unpack_file() directly, since decode() would first write an input file and so could not
  // test a missing one.
  const std::string log = capture_stderr([&] { result = unpack_file(missing); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(std::regex_match(
      log, std::regex("tnef:[0-9]+:TNEF_main:ERROR: while attempting to get details on file " +
                      missing.string() + " \\(No such file or directory\\)\n")))
      << log;

  // A directory exists, so the lookup of its details succeeds and the failure comes at the next
  // step, the reading. Hence the different message with the same result of -1.
  const std::string dir_log = capture_stderr([&] { result = unpack_file(out_dir()); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(dir_log.find("TNEF_main:ERROR: while reading stream from file"), std::string::npos)
      << dir_log;
  EXPECT_TRUE(list_dir(out_dir()).empty());
}

TEST_F(Tnef, unique_names_never_replace_a_file) {
  const std::string one = "first attachment";
  const std::string two = "second attachment";
  reported.clear();
  options.verbosity = 1;
  options.report_fn = record_report;
  // Takes the name of the third attachment before the decode, so the test covers a clash with an
  // older file as well as one between two attachments of the same stream.
  write_file(out_dir() / "KEEP.TXT", "was here");
  decode(stream({record(kRend, "x"), title("REPORT.DOC"), record(kData, one), record(kRend, "x"),
                 title("REPORT.DOC"), record(kData, two), record(kRend, "x"), title("KEEP.TXT"),
                 record(kData, "new")}));
  const auto files = files_in(out_dir());
  // The file that was there before and three attachments. None has replaced another, although only
  // two distinct names were asked for.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.at("REPORT.DOC"), one);
  EXPECT_EQ(files.at("KEEP.TXT"), "was here");
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].name, "REPORT.DOC");
  // How a clashing name is changed is left open. The report carries the name really used, and that
  // name is looked up to find the content.
  EXPECT_NE(reported[1].name, "REPORT.DOC");
  ASSERT_TRUE(files.count(reported[1].name)) << reported[1].name;
  EXPECT_EQ(files.at(reported[1].name), two);
  EXPECT_NE(reported[2].name, "KEEP.TXT");
  ASSERT_TRUE(files.count(reported[2].name)) << reported[2].name;
  EXPECT_EQ(files.at(reported[2].name), "new");

  // an RTF body whose number is taken by a file already there
  const std::string tnef = stream({record(kProps, props(1, {counted(kRtf, "rtf body")}))});
  fs::path first = work_.path() / "first";
  fs::create_directory(first);
  dir = first;
  decode(tnef);
  const auto numbered = rtf_files(first);
  ASSERT_EQ(numbered.size(), 1u);
  // The counter goes up by one per body, so the next decode will ask for this very name. The file
  // planted there forces a clash on a generated name.
  const std::string next = "QOF_" + std::to_string(rtf_number(numbered[0]) + 1) + ".rtf";
  fs::path second = work_.path() / "second";
  fs::create_directory(second);
  write_file(second / next, "planted");
  dir = second;
  decode(tnef);
  const auto after = files_in(second);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(next), "planted");
  // The body must turn up under some other name; which one is not fixed here.
  for (const auto& [name, content] : after) {
    if (name != next) {
      EXPECT_EQ(content, "rtf body") << name;
    }
  }
}

TEST_F(Tnef, same_title_replaces_with_unique_names_off) {
  // With unique names off, the second attachment takes the place of the first, and the file ends
  // up holding "two".
  run.settings.set_unique_names(0);
  decode(stream({record(kRend, "x"), title("REPORT.DOC"), record(kData, "one"), record(kRend, "x"),
                 title("REPORT.DOC"), record(kData, "two")}));
  EXPECT_EQ(files_in(out_dir()), (std::map<std::string, std::string>{{"REPORT.DOC", "two"}}));
}

TEST_F(Tnef, links_in_the_way_are_never_followed) {
  const auto outside = work_.path() / "outside.txt";
  const auto dangling = work_.path() / "not-there.txt";
  const std::string tnef =
      stream({record(kRend, "x"), title("LINKED.TXT"), record(kData, "new1"), record(kRend, "x"),
              title("DANGLING.TXT"), record(kData, "new2")});
  // Both ways of handling a clash are tried: with unique names the links stay and the data goes to
  // new names, without them the links themselves are replaced.
  for (int unique : {1, 0}) {
    SCOPED_TRACE(unique);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    // Clears a target that a failing earlier round may have created; removing a path that is not
    // there is no error.
    fs::remove(dangling);
    write_file(outside, "untouched");
    fs::create_symlink(outside, out_dir() / "LINKED.TXT");
    fs::create_symlink(dangling, out_dir() / "DANGLING.TXT");
    run.settings.set_unique_names(unique);
    decode(tnef);
    EXPECT_EQ(read_file(outside), "untouched");
    // symlink_status looks at the path itself. If the decoder had opened the dangling link for
    // writing, the target would now exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
    std::set<std::string> contents;
    for (const auto& e : fs::directory_iterator(out_dir())) {
      // Links are skipped because reading one would return the content of its target, not
      // something the decoder wrote into the directory.
      if (fs::is_symlink(fs::symlink_status(e.path()))) continue;
      contents.insert(read_file(e.path()));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"new1", "new2"}));
    if (unique == 0) {
      // replaced by regular files, never written through
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out_dir() / "LINKED.TXT")));
      EXPECT_EQ(read_file(out_dir() / "LINKED.TXT"), "new1");
      EXPECT_EQ(read_file(out_dir() / "DANGLING.TXT"), "new2");
    } else {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_dir() / "LINKED.TXT")));
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_dir() / "DANGLING.TXT")));
    }
  }
}

// The bounded readers work on the stream the last decode was given.
TEST_F(Tnef, bounded_reads_of_the_loaded_stream) {
  const std::string s = stream({record(kDate, "ab")});
  std::vector<std::uint8_t> buf(s.begin(), s.end());
  formats::TnefReader reader(options, names, run.output_dir, dir.c_str(), manifest_, name_filter_);
  // The decode gives the reader the bounds that the reads below are checked against. The stream is
  // 6 + 9 + 2 + 2 = 19 bytes long.
  capture_stderr([&] { reader.decode(buf.data(), static_cast<int>(buf.size())); });
  const std::uint8_t* p = buf.data();
  const std::size_t n = buf.size();
  EXPECT_EQ(reader.read_u32(p), kSignature);
  EXPECT_EQ(reader.read_u16(p + 4), 0x0001u);
  EXPECT_EQ(reader.read_u32(p + n - 4), 0x00C36261u);  // "ab" and its checksum 0x61 + 0x62
  // Three bytes remain here, one too few, so the reader returns all bits set instead of a partial
  // value. The 16-bit reads do the same with one byte left, or with a null pointer.
  EXPECT_EQ(reader.read_u32(p + n - 3), 0xFFFFFFFFu);
  EXPECT_EQ(reader.read_u32(p + n), 0xFFFFFFFFu);
  EXPECT_EQ(reader.read_u16(p + n - 2), 0xC3u);
  EXPECT_EQ(reader.read_u16(p + n - 1), 0xFFFFu);
  EXPECT_EQ(reader.read_u16(nullptr), 0xFFFFu);
  EXPECT_EQ(reader.read_attribute(p + 6), 13);  // L + 11
  // This is offset 11 of 19, inside the record's length field. Eight bytes remain, fewer than the
  // 9 in front of a record's data, so the result is -1.
  EXPECT_EQ(reader.read_attribute(p + n - 8), -1);
}

// A property list handed over on its own is read to the end of the stream; a pointer outside
// the stream reads nothing.
TEST_F(Tnef, property_list_read_on_its_own) {
  // The list is wrapped in a record whose contents the walk ignores, so nothing is written until
  // the test passes the list to the property reader itself.
  const std::string s = stream({record(kDate, props(1, {counted(kRtf, "{\\rtf1}")}))});
  std::vector<std::uint8_t> buf(s.begin(), s.end());
  // A copy with the same bytes at another address. The list in it is well formed, so a refusal can
  // come only from the pointer lying outside the loaded stream.
  const std::vector<std::uint8_t> outside(buf);
  formats::TnefReader reader(options, names, run.output_dir, dir.c_str(), manifest_, name_filter_);
  EXPECT_EQ(capture_stderr([&] { reader.decode(buf.data(), static_cast<int>(buf.size())); }), "");
  EXPECT_TRUE(list_dir(out_dir()).empty());  // the walk does not look into an unknown record
  EXPECT_EQ(reader.decode_mapi_props(outside.data() + 15), 0);
  EXPECT_EQ(reader.decode_mapi_props(nullptr), 0);
  EXPECT_TRUE(list_dir(out_dir()).empty());
  EXPECT_EQ(reader.decode_mapi_props(buf.data() + 15),
            0);  // after the 6-byte head and 9-byte record head
  // The number is still 0, so the two refused calls did not use one up.
  EXPECT_EQ(files_in(out_dir()), (std::map<std::string, std::string>{{"QOF_0.rtf", "{\\rtf1}"}}));
}

// The generated names count over every container decoded with the same TnefNames, the run's;
// a new run starts again at 0.
TEST_F(Tnef, generated_names_are_numbered_by_the_names_of_the_run) {
  // The title ".." filters to nothing, so each decode uses one number of both counters: one for
  // the RTF body and one for the untitled data.
  const std::string tnef = stream({record(kProps, props(1, {counted(kRtf, "{\\rtf1}")})),
                                   title(".."), record(kData, "untitled")});
  struct Step {
    const char* dir;
    bool new_run;
    std::set<std::string> want;
  };
  const Step steps[] = {
      {"first", false, {"QOF_0.rtf", "tnef_untitled_0"}},
      {"second", false, {"QOF_1.rtf", "tnef_untitled_1"}},
      {"third", true, {"QOF_0.rtf", "tnef_untitled_0"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.dir);
    if (step.new_run) names = formats::TnefNames{};
    dir = work_.path() / step.dir;
    fs::create_directory(dir);
    decode(tnef);
    EXPECT_EQ(list_dir(dir), step.want);
  }
  // The counters hold the next number to hand out: after the reset and one more decode both stand
  // at 1.
  EXPECT_EQ(names.rtf_count, 1);
  EXPECT_EQ(names.untitled_count, 1);
}

// Every file written goes to the manifest the decoder is given, at the level that manifest holds.
TEST_F(Tnef, every_file_written_is_listed_in_the_manifest_given) {
  // The manifest goes to a scratch directory of its own, away from the decoder's input and output.
  ScratchDir records;
  std::FILE* out = std::fopen((records / "manifest").c_str(), "w+");
  ASSERT_NE(out, nullptr);
  manifest_.set_stream(out);
  manifest_.set_level(2);
  decode(stream({title("../REPORT.DOC"), record(kData, "payload"),
                 record(kProps, props(1, {counted(kRtf, "rtf")}))}));
  // Closing flushes what is still buffered; the file is read back only after that.
  std::fclose(out);
  const std::string lines = read_file(records / "manifest");
  // The file field holds the filtered name, while original and names keep the title as the stream
  // had it, path included. The size 7 is the length of "payload".
  const std::string first =
      "{\"file\":\"REPORT.DOC\",\"original\":\"../REPORT.DOC\",\"names\":[{\"name\":\"../"
      "REPORT.DOC\",\"from\":\"tnef-title\"}],\"content_type\":null,"
      "\"encoding\":null,\"source\":\"tnef-attachment\",\"level\":2,\"message\":null,\"size\":7,"
      "\"removed\":false}\n";
  EXPECT_EQ(lines.substr(0, first.size()), first) << lines;
  // The min keeps substr from throwing when the output is shorter than the first line, so the
  // failure is reported with its text. The three bytes "rtf" are too short for a compressed RTF
  // header, hence the anomaly line before that of the body, which is still written at its size of
  // 3.
  EXPECT_TRUE(std::regex_match(
      lines.substr(std::min(first.size(), lines.size())),
      std::regex(
          // the body is no compressed RTF: the stream fails that check
          "\\{\"type\":\"anomaly\",\"anomaly\":\"tnef-damaged\",\"level\":2,\"message\":null,"
          "\"file\":\"winmail.dat\",\"values\":\\[\"rtf-header\",\"[0-9]+\"\\]\\}\n"
          "\\{\"file\":\"QOF_[0-9]+\\.rtf\",\"original\":null,\"names\":\\[\\],\"content_type\":"
          "null,"
          "\"encoding\":null,\"source\":\"tnef-rtf-body\",\"level\":2,\"message\":null,\"size\":3,"
          "\"removed\":false\\}\n")))
      << lines;
}

// UTF-16LE of the UTF-8 `text` (code points up to U+10FFFF), NUL-terminated.
std::string utf16le(const std::u32string& text) {
  std::string out;
  auto unit = [&](std::uint32_t u) { out += le16(u); };
  for (const char32_t c : text) {
    // Code points above U+FFFF need two units. For U+1F600 the rest is 0xF600: its upper ten bits
    // are 0x3D and give 0xD83D, its lower ten are 0x200 and give 0xDE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  // The terminator is a whole 16-bit unit and is part of the returned length, as in name8().
  unit(0);
  return out;
}

std::string name8(const std::string& n) { return n + std::string(1, '\0'); }

// IID_IMessage and IID_IStorage as the stream holds them.
const std::string kIidMessage("\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46",
                              16);
// The length 16 is given because the literal holds NUL bytes; without it the string would end
// after the first byte.
const std::string kIidStorage("\x0B\x00\x00\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46",
                              16);

TEST_F(Tnef, attachments_held_in_their_properties) {
  const std::string doc = bytes_of(50, 'p');
  const std::string other = bytes_of(21, 'o');
  const std::string object = kIidStorage + doc;
  // Three properties in one entry, of 4, 8 and 8 bytes. The case that uses it has five entries but
  // a count of 7 for this reason.
  const std::string three_eight_byte = le32(0x37050003) + le32(1) + le32(0x30070040) + "12345678" +
                                       le32(0x0E200014) + std::string(8, 'i');
  struct Case {
    const char* what;
    std::string tnef;
    std::map<std::string, std::string> want;
    bool warns = false;
  };
  const std::string long_name = counted(kLongName, name8("Quarterly report.pdf"));
  const std::string short_name = counted(kShortName, name8("QUARTE~1.PDF"));
  // The count is passed separately, so that cases can claim more properties than the entries hold.
  auto only = [](std::uint32_t count, const std::vector<std::string>& entries) {
    return stream({record(kRend, "x"), record(kAttachment, props(count, entries))});
  };
  // The name is taken from the title record, then the long name, then the short one, then a
  // generated one; a name that filters to nothing is passed over for the next. Data from a record
  // wins over data from the properties, which is why "other" is not written in those cases. In the
  // cut case 1000 bytes are claimed, and the 50 real ones come out with their 2 bytes of padding.
  const Case cases[] = {
      {"long file name",
       only(3, {long_name, short_name, counted(kDataBin, doc)}),
       {{"Quarterly report.pdf", doc}}},
      {"data before the names",
       only(3, {counted(kDataBin, doc), short_name, long_name}),
       {{"Quarterly report.pdf", doc}}},
      {"short file name when there is no long one",
       only(2, {counted(kDataBin, doc), short_name}),
       {{"QUARTE~1.PDF", doc}}},
      {"the title first",
       stream({record(kRend, "x"), title("Title.pdf"),
               record(kAttachment, props(2, {long_name, counted(kDataBin, doc)}))}),
       {{"Title.pdf", doc}}},
      {"a title that filters to nothing gives way to the long name",
       stream({record(kRend, "x"), title(".."),
               record(kAttachment, props(2, {long_name, counted(kDataBin, doc)}))}),
       {{"Quarterly report.pdf", doc}}},
      {"an unusable long name gives way to the short one",
       only(3, {counted(kLongName, name8("..")), short_name, counted(kDataBin, doc)}),
       {{"QUARTE~1.PDF", doc}}},
      {"no name at all", only(1, {counted(kDataBin, doc)}), {{"tnef_untitled_0", doc}}},
      {"Unicode long name, written as UTF-8",
       only(2, {counted(kLongNameW, utf16le(U"r\u00e9sum\u00e9 \u20ac \U0001F600.txt")),
                counted(kDataBin, doc)}),
       {{"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt", doc}}},
      {"Unicode short name",
       only(2, {counted(kShortNameW, utf16le(U"a\u00e9.txt")), counted(kDataBin, doc)}),
       {{"a\xc3\xa9.txt", doc}}},
      {"a lone surrogate becomes U+FFFD",
       only(2, {counted(kLongNameW, le16(0xD800) + le16('x') + le16(0)), counted(kDataBin, doc)}),
       {{"\xef\xbf\xbdx", doc}}},
      {"an object is written as stored, its interface id included",
       only(2, {short_name, counted(kDataObj, object)}),
       {{"QUARTE~1.PDF", object}}},
      {"values of every size before the data",
       only(7, {three_eight_byte, counted(0x3001001E, "display name"),
                le32(0x0FF90102) + le32(2) + le32(3) + pad4("abc") + le32(5) + pad4("defgh"),
                counted(0x3001001F, utf16le(U"wide")), counted(kDataBin, doc)}),
       {{"tnef_untitled_0", doc}}},
      {"data held by a record is written once",
       stream({record(kRend, "x"), title("Title.pdf"), record(kData, doc),
               record(kAttachment, props(2, {long_name, counted(kDataBin, other)}))}),
       {{"Title.pdf", doc}}},
      {"a record without a title is named by the properties",
       stream({record(kRend, "x"), record(kData, doc),
               record(kAttachment, props(2, {long_name, counted(kDataBin, other)}))}),
       {{"Quarterly report.pdf", doc}}},
      {"empty property data writes nothing", only(2, {long_name, counted(kDataBin, "")}), {}},
      {"properties of two attachments",
       stream({record(kRend, "x"),
               record(kAttachment, props(2, {long_name, counted(kDataBin, doc)})),
               record(kRend, "x"),
               record(kAttachment, props(2, {short_name, counted(kDataBin, other)}))}),
       {{"Quarterly report.pdf", doc}, {"QUARTE~1.PDF", other}}},
      {"data longer than the list is cut",
       only(2, {long_name, counted(kDataBin, doc, 1000)}),
       {{"Quarterly report.pdf", pad4(doc)}},
       true},
      {"count larger than the list",
       only(0xFFFFFFF0, {long_name, counted(kDataBin, doc)}),
       {{"Quarterly report.pdf", doc}}},
      {"value count larger than the list",
       only(1, {le32(kDataBin) + le32(0xFFFFFFF0) + le32(static_cast<std::uint32_t>(doc.size())) +
                pad4(doc)}),
       {{"tnef_untitled_0", doc}}},
      {"a list cut inside a tag", only(2, {long_name, le32(kDataBin).substr(0, 3)}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    names = formats::TnefNames{};
    int result = -2;
    const std::string log = decode(c.tnef, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files_in(out_dir()), c.want);
    // The warning belongs to the cut case alone. Counts that are too large end with the list and
    // stay silent.
    EXPECT_EQ(log.find("attachment data claims") != std::string::npos, c.warns) << log;
  }
}

// A Unicode name keeps the 255-byte limit of TNEF names, and is never cut inside a character.
TEST_F(Tnef, unicode_names_keep_the_limit_of_tnef_names) {
  const std::u32string wide(200, U'\u00e9');  // 400 bytes as UTF-8
  decode(stream({record(kAttachment,
                        props(2, {counted(kLongNameW, utf16le(wide)), counted(kDataBin, "x")}))}));
  std::string want;
  // Each character takes two bytes, so 127 of them make 254. A 128th would need 256, and filling
  // up to 255 would leave half a character.
  for (int i = 0; i < 127; ++i) want += "\xc3\xa9";
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{want}));
}

// An embedded message is written as its object, and the TNEF stream after its interface id is
// unpacked too, into the same directory and with the run's generated names.
TEST_F(Tnef, embedded_messages_are_unpacked_as_well) {
  const std::string inner_doc = bytes_of(30, 'i');
  // Holds one file with a title, one without and an RTF body, so both counters are used inside the
  // embedded message too.
  const std::string inner =
      stream({record(kRend, "x"), title("inner.txt"), record(kData, inner_doc), record(kRend, "x"),
              record(kAttachment, props(1, {counted(kDataBin, "nameless")})),
              record(kProps, props(1, {counted(kRtf, "{\\rtf1}")}))});
  const std::string object = kIidMessage + inner;
  const std::string outer =
      stream({record(kProps, props(1, {counted(kRtf, "{\\rtf0}")})), record(kRend, "x"),
              title("Forwarded"), record(kAttachment, props(1, {counted(kDataObj, object)})),
              record(kRend, "x"), title("after.txt"), record(kData, "after")});
  decode(outer);
  // The outer body takes number 0 before the embedded message is reached, so the inner one gets
  // QOF_1.rtf. "Forwarded" keeps the interface id in front of the stream, and "after.txt" shows
  // that the outer walk carries on once the inner one is done.
  EXPECT_EQ(files_in(out_dir()), (std::map<std::string, std::string>{
                                     {"QOF_0.rtf", "{\\rtf0}"},
                                     {"Forwarded", object},
                                     {"inner.txt", inner_doc},
                                     {"tnef_untitled_0", "nameless"},
                                     {"QOF_1.rtf", "{\\rtf1}"},
                                     {"after.txt", "after"},
                                 }));
  // A binary (not an object) or another interface is only written.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  decode(stream({record(kRend, "x"), title("bin"),
                 record(kAttachment, props(1, {counted(kDataBin, object)})), record(kRend, "x"),
                 title("storage"),
                 record(kAttachment, props(1, {counted(kDataObj, kIidStorage + inner)}))}));
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"bin", "storage"}));
}

// Each embedded message holding the next: unpacked as deep as the limit allows, then a WARNING
// and no deeper; the limit is the run's recursion limit, never above 64.
TEST_F(Tnef, embedded_messages_nested_deeper_than_the_limit) {
  // Builds from the innermost message outwards, wrapping the stream so far as an object at each
  // turn. The container writes level0 and each message adds the next level, so nothing skipped
  // leaves levels + 1 files.
  auto nest = [](int levels) {
    std::string s = stream({title("level" + std::to_string(levels)), record(kData, "deepest")});
    for (int level = levels - 1; level >= 0; --level) {
      s = stream({record(kRend, "x"), title("level" + std::to_string(level)),
                  record(kAttachment, props(1, {counted(kDataObj, kIidMessage + s)}))});
    }
    return s;
  };
  struct Case {
    int limit;
    int levels;   // messages inside the container, one in the other
    int written;  // level<n> files written
    bool warns;
  };
  // The files written are the smaller of levels and limit, with the limit capped at 64, plus one.
  // Limit 3 with 4 levels gives level0 to level3: the third message still writes the fourth as an
  // object but does not go into it. Limit 1000 with 70 levels gives 64 + 1 = 65.
  const Case cases[] = {
      {3, 3, 4, false},  // the limit reached, not passed
      {3, 4, 4, true},   {1, 5, 2, true},
      {20, 5, 6, false}, {1000, 70, 65, true},  // the fixed bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", levels " << c.levels);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    run.settings.set_recursion_max(c.limit);
    // The copy has to come after the limit is set, because the decoder is given the fixture's
    // options and not the settings.
    options = run.settings.tnef;
    ScratchDir records;
    std::FILE* out = std::fopen((records / "manifest").c_str(), "w+");
    ASSERT_NE(out, nullptr);
    manifest_.set_stream(out);
    manifest_.set_level(1);
    const std::string log = decode(nest(c.levels));
    // Detaches the manifest before the stream is closed, so that it holds no closed stream when
    // the next round begins.
    manifest_.set_stream(nullptr);
    std::fclose(out);
    EXPECT_EQ(list_dir(out_dir()).size(), static_cast<std::size_t>(c.written));
    for (int level = 0; level < c.written; ++level) {
      EXPECT_TRUE(fs::exists(out_dir() / ("level" + std::to_string(level)))) << level;
    }
    const int permitted = std::min(c.limit, 64);
    const std::string warning = "TNEF_decode_tnef:WARNING: Nesting depth of " +
                                std::to_string(permitted + 1) + " exceeds the permitted " +
                                std::to_string(permitted) + ", not descending further";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << log;
    // the bound reached has its limit record: the recursion limit, or the fixed bound above it
    const std::string limit = std::string("{\"type\":\"limit\",\"limit\":\"") +
                              (c.limit <= 64 ? "recursion" : "nesting") +
                              "\",\"value\":" + std::to_string(permitted) +
                              ",\"level\":1,\"message\":null,";
    const std::string lines = read_file(records / "manifest");
    EXPECT_EQ(lines.find(limit) != std::string::npos, c.warns) << lines;
    // The first and last match are at the same place if there is one record; if there is none,
    // both searches return npos and agree as well.
    EXPECT_EQ(lines.find(limit), lines.rfind(limit)) << "one record per bound reached";
  }
}

// The compressed RTF body is written as the RTF it holds when it passes its checks, and as it
// came, with a WARNING, when it does not.
TEST_F(Tnef, compressed_rtf_bodies_are_decompressed) {
  auto hex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  const std::string hello =
      hex("2d0000002b0000004c5a4675f1c5c7a703000a00726370673132354232"
          "0af32068656c090020627705b06c647d0a800fa0");
  std::string flipped = hello;
  // Byte 20 lies behind the 16-byte header, so the stored CRC and the sizes are intact and only
  // the CRC computed over the data differs.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x40);
  // The first field counts what follows it: 12 more header bytes and 6 of text make 18. The second
  // is the size of the text alone.
  const std::string stored = le32(18) + le32(6) + "MELA" + le32(0) + "{\\rtf}";
  struct Case {
    const char* what;
    std::string value;
    std::string want;
    const char* warning;  // null: none
  };
  // When a check fails, the file holds the value exactly as it was in the property, header
  // included, so the content is kept. The expected CRC text ends before the computed number.
  const Case cases[] = {
      {"LZFu", hello, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n", nullptr},
      {"MELA", stored, "{\\rtf}", nullptr},
      {"bad CRC", flipped, flipped, "RTF body fails its CRC check (header a7c7c5f1, data "},
      {"cut short", hello.substr(0, 40), hello.substr(0, 40), "RTF body fails its size check"},
      {"not compressed RTF", "{\\rtf1 plain}", "{\\rtf1 plain}",
       "RTF body is not compressed RTF (no LZFu or MELA header)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    names = formats::TnefNames{};
    const std::string log = decode(stream({record(kProps, props(1, {counted(kRtf, c.value)}))}));
    EXPECT_EQ(files_in(out_dir()), (std::map<std::string, std::string>{{"QOF_0.rtf", c.want}}));
    if (c.warning == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(std::string("tnef:")), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("TNEF_decode_mapi_props:WARNING: ") + c.warning),
                std::string::npos)
          << log;
    }
  }
}

// An attachment's property list handed over on its own is read to the end of the stream.
TEST_F(Tnef, attachment_property_list_read_on_its_own) {
  // The list sits in a record of a kind the walk does not open, so decode() writes nothing and the
  // file below can come only from the direct call.
  const std::string s = stream({record(
      kDate, props(2, {counted(kLongName, name8("alone.txt")), counted(kDataBin, "alone")}))});
  std::vector<std::uint8_t> buf(s.begin(), s.end());
  formats::TnefReader reader(options, names, run.output_dir, dir.c_str(), manifest_, name_filter_);
  reader.decode(buf.data(), static_cast<int>(buf.size()));
  EXPECT_TRUE(list_dir(out_dir()).empty());
  EXPECT_EQ(reader.decode_attachment_props(nullptr), 0);
  EXPECT_TRUE(list_dir(out_dir()).empty());
  // Offset 15 is the 6-byte head plus the 9 bytes in front of the record's data. The data is
  // written by the time this call returns, without a further record to finish the attachment.
  EXPECT_EQ(reader.decode_attachment_props(buf.data() + 15), 0);
  EXPECT_EQ(files_in(out_dir()), (std::map<std::string, std::string>{{"alone.txt", "alone"}}));
}

// Every property before the RTF body of the message, and before the data of an attachment, is
// stepped over as it is laid out: fixed-size values by their width (2-byte ones padded to 4),
// counted values by their lengths padded to 4, named properties by their GUID and name, and
// multi-valued ones value by value. A type or a name kind whose layout is not known, or a length
// that reaches past the list, ends the walk there instead of reading on from a guessed place.
TEST_F(Tnef, property_lists_are_walked_as_laid_out) {
  // A stored body with fitting sizes, so a body that is found yields "{\rtf}" without a warning.
  // Any message in the log then comes from the walk itself.
  const std::string rtf = le32(18) + le32(6) + "MELA" + le32(0) + "{\\rtf}";
  const std::string doc = bytes_of(30, 'd');
  const std::string guid = bytes_of(16, 'g');
  const std::string long_name = counted(kLongName, name8("Quarterly report.pdf"));
  // The width is that on the stream, padding included: a two-byte value is passed as 4.
  auto fixed = [](std::uint32_t tag, std::size_t width) {
    return le32(tag) + bytes_of(width, 'f');
  };
  // After the tag come 16 bytes of GUID, the kind 1, the name's length in bytes and the padded
  // name. The value follows and is left to the caller. The kind 0 is written out in the table,
  // with a four-byte id in place of the length and name.
  auto named = [&](std::uint32_t tag, const std::string& name) {
    return le32(tag) + guid + le32(1) + le32(static_cast<std::uint32_t>(name.size())) + pad4(name);
  };
  struct Case {
    const char* what;
    std::string entry;  // one property, or the start of one that the list cuts short
    bool read_on;       // the RTF body and the attachment after it are found
    const char* warning = nullptr;
    bool last = false;  // the entry ends the list, after the RTF body and the attachment
  };
  // The tested property normally stands in front, so a wrong step over it loses what comes after.
  // Entries marked last are cut inside a field and stand at the end, where they must neither
  // disturb what was found before nor cause a message. In the table, tags from 0x8000 up carry a
  // name, and 0x1000 in the type marks several values.
  const Case cases[] = {
      {"PT_I2, padded to 4", fixed(0x00010002, 4), true},
      {"PT_LONG", fixed(0x00010003, 4), true},
      {"PT_R4", fixed(0x00010004, 4), true},
      {"PT_DOUBLE", fixed(0x00010005, 8), true},
      {"PT_CURRENCY", fixed(0x00010006, 8), true},
      {"PT_APPTIME", fixed(0x00010007, 8), true},
      {"PT_ERROR", fixed(0x0001000A, 4), true},
      {"PT_BOOLEAN, padded to 4", fixed(0x0001000B, 4), true},
      {"PT_I8", fixed(0x00010014, 8), true},
      {"PT_SYSTIME", fixed(0x00010040, 8), true},
      {"PT_CLSID", fixed(0x00010048, 16), true},
      {"PT_STRING8", counted(0x0037001E, "hello"), true},
      {"PT_UNICODE", counted(0x0037001F, utf16le(U"wide")), true},
      {"PT_BINARY", counted(0x00380102, "1234567"), true},
      {"PT_OBJECT", counted(0x0039000D, kIidStorage + "obj"), true},
      {"named by id", le32(0x80010003) + guid + le32(0) + le32(0x8233) + "long", true},
      {"named by name", named(0x8002001E, utf16le(U"Keywords")) + le32(1) + le32(3) + pad4("abc"),
       true},
      {"named by a name of odd length",
       named(0x80030102, "abcde") + le32(1) + le32(5) + pad4("vwxyz"), true},
      {"several values", le32(0x0FF90102) + le32(2) + le32(3) + pad4("abc") + le32(4) + "defg",
       true},
      {"multi-valued PT_LONG", le32(0x00011003) + le32(3) + bytes_of(12, 'l'), true},
      {"multi-valued PT_I2, each padded", le32(0x00011002) + le32(2) + bytes_of(8, 's'), true},
      {"multi-valued PT_CLSID", le32(0x00011048) + le32(2) + bytes_of(32, 'c'), true},
      {"multi-valued PT_STRING8",
       le32(0x0001101E) + le32(2) + le32(2) + pad4("ab") + le32(6) + pad4("cdefgh"), true},
      {"multi-valued and named", named(0x80041003, "n") + le32(1) + "four", true},
      {"no values at all", le32(0x00011102) + le32(0), true},
      {"an unknown type", fixed(0x000100FB, 4), false, "has a type this decoder does not know"},
      {"an unknown multi-valued type", le32(0x00011001) + le32(0), false,
       "has a type this decoder does not know"},
      {"a name of an unknown kind", le32(0x80010003) + guid + le32(2) + le32(0) + "long", false,
       "is named in a way this decoder does not know (kind 2)"},
      {"a name of a kind with all bits set", le32(0x80010003) + guid + le32(0xFFFFFFFF) + "long",
       false, "is named in a way this decoder does not know (kind 4294967295)"},
      {"a name longer than the list", le32(0x8001001E) + guid + le32(1) + le32(0xFFFFFFF0) + "name",
       false},
      {"more values than the list holds", le32(0x00011003) + le32(0xFFFFFFF0), false},
      {"a list ending inside a GUID", le32(0x80010003) + guid.substr(0, 9), true, nullptr, true},
      {"a list ending inside a name", named(0x8001001E, "abcdefgh").substr(0, 30), true, nullptr,
       true},
      {"a list ending inside a PT_I2's padding", le32(0x00010002) + "ab", true, nullptr, true},
      {"a list ending inside a PT_CLSID", fixed(0x00010048, 16).substr(0, 13), true, nullptr, true},
      {"a list ending inside a value count", le32(0x0001001E) + "ab", true, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    names = formats::TnefNames{};
    const std::string body = counted(kRtf, rtf);
    const std::string data = counted(kDataBin, doc);
    // a record after each list shows that nothing past the list is read as part of it
    const std::string log = decode(stream({
        record(kProps, c.last ? props(2, {body, c.entry}) : props(2, {c.entry, body})),
        record(kDate, le32(0x10090102) + "after"),
        record(kRend, "x"),
        record(kAttachment, c.last ? props(3, {long_name, data, c.entry})
                                   : props(3, {c.entry, long_name, data})),
        record(kDate, le32(0x37010102) + "after"),
    }));
    std::map<std::string, std::string> want;
    // The same property is put into both lists, so the RTF body and the attachment are either both
    // found or both missing.
    if (c.read_on) want = {{"QOF_0.rtf", "{\\rtf}"}, {"Quarterly report.pdf", doc}};
    EXPECT_EQ(files_in(out_dir()), want);
    if (c.warning == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      // The log is searched for this prefix and the reason separately, since the property's tag
      // stands between them and differs per case.
      EXPECT_NE(log.find(std::string("TNEF_decode_mapi_props:WARNING: property ")),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
}

// In a property list a field whose bits are all set is read as the number it is: a length is
// cut to what remains, a count ends with the data, a name kind is one the decoder does not know.
TEST_F(Tnef, property_list_fields_with_all_bits_set_are_numbers_like_any_other) {
  constexpr std::uint32_t all = 0xFFFFFFFF;
  // 32 is a multiple of 4, so there is no padding, and cutting the claimed length to what remains
  // gives back exactly these bytes.
  const std::string doc = bytes_of(32, 'd');
  const std::string rtf = le32(18) + le32(6) + "MELA" + le32(0) + "{\\rtf}";
  const std::string long_name = counted(kLongName, name8("Quarterly report.pdf"));
  struct Case {
    const char* what;
    std::string stream;
    std::map<std::string, std::string> want;
    const char* warning;
  };
  // The RTF value is 22 bytes and padded to 24. Cut to what remains it keeps the two padding
  // bytes, no longer fits the sizes in its header, and is written as it came with two zero bytes
  // at the end. The too-large property count does no such harm: the value keeps its own length and
  // is unpacked.
  const Case cases[] = {
      {"attachment data that claims all bits",
       stream({record(kRend, "x"),
               record(kAttachment, props(2, {long_name, counted(kDataBin, doc, all)}))}),
       {{"Quarterly report.pdf", doc}},
       "attachment data claims 4294967295 bytes, only 32 remain; saving what remains"},
      {"an RTF body that claims all bits",
       stream({record(kProps, props(1, {counted(kRtf, rtf, all)}))}),
       {{"QOF_0.rtf", rtf + std::string(2, '\0')}},
       "RTF body claims 4294967295 bytes, only 24 remain"},
      {"a property count with all bits",
       stream({record(kProps, props(all, {counted(kRtf, rtf)}))}),
       {{"QOF_0.rtf", "{\\rtf}"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    names = formats::TnefNames{};
    const std::string log = decode(c.stream);
    EXPECT_EQ(files_in(out_dir()), c.want);
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    // All bits set is also what the bounded 32-bit read returns past the end. A field that really
    // holds this value must not be taken for such a failed read and end the walk over the records.
    EXPECT_FALSE(has_subzero_warning(log)) << log;
  }
}

}  // namespace
