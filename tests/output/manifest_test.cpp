// The manifest writer: JSON strings of arbitrary bytes, the record layout, the part context the
// dispatch hands to the body decoders, and write failures.
#include "output/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// One row of the escaping table. The label becomes part of the test's name; bytes are handed over
// as a C string, so a row cannot hold a NUL; json is the whole result with its two quotes.
struct EscapeCase {
  const char* label;
  std::string bytes;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

// The count returned is the length of the text written, quotes included and the closing NUL left
// out, so it has to equal the size of the expected string.
TEST_P(JsonStringTest, EscapesExactlyWhatJsonAndUtf8Need) {
  const EscapeCase& c = GetParam();
  char out[256];
  const int n = output::json_string(c.bytes.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), c.json);
  EXPECT_EQ(n, static_cast<int>(c.json.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    ::testing::Values(
        EscapeCase{"plain", "report.pdf", "\"report.pdf\""}, EscapeCase{"empty", "", "\"\""},
        EscapeCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"short_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        EscapeCase{"other_controls", "\x01x\x1f\x7f", "\"\\u0001x\\u001f\\u007f\""},
        EscapeCase{"utf8_two_three_four", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8e",
                   "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8e\""},
        EscapeCase{"latin1_byte", "caf\xe9.txt", "\"caf\\u00e9.txt\""},
        EscapeCase{"lone_continuation", "\x80\xbf", "\"\\u0080\\u00bf\""},
        EscapeCase{"cut_sequence_then_ascii", "\xe2\x82z", "\"\\u00e2\\u0082z\""},
        EscapeCase{"cut_sequence_at_end", "a\xf0\x9f\x93", "\"a\\u00f0\\u009f\\u0093\""},
        EscapeCase{"overlong_slash", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        EscapeCase{"overlong_three", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        EscapeCase{"last_before_surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
        EscapeCase{"above_u10ffff", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        EscapeCase{"u10ffff", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        EscapeCase{"f5_and_ff", "\xf5\xff", "\"\\u00f5\\u00ff\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& param) {
      // GoogleTest accepts only letters, digits and underscores here, and each name may occur
      // once, so labels have to keep to that.
      return std::string(param.param.label);
    });

// The closing NUL needs room too: five letters and two quotes make 7 characters and fill the 8
// bytes exactly, while six letters would need 9.
TEST(JsonString, RefusesWhatDoesNotFit) {
  char out[8];
  EXPECT_EQ(output::json_string("abcde", out, sizeof out), 7);
  EXPECT_EQ(output::json_string("abcdef", out, sizeof out), -1);
  // The buffer still held the quoted "abcde" from the first call, so this shows that a refusal
  // leaves an empty string and neither the old text nor a cut one.
  EXPECT_STREQ(out, "");
  // 6 bytes per input byte and 3 more are always enough
  const std::string worst(40, '\x01');
  char big[6 * 40 + 3];
  EXPECT_EQ(output::json_string(worst.c_str(), big, sizeof big), 6 * 40 + 2);
}

// Records written through a manifest of the case's own into a scratch file.
class ManifestTest : public ::testing::Test {
 protected:
  // Each case starts with an empty file and a manifest that is already on. If the file cannot be
  // opened, the fatal assertion keeps the case's body from running.
  void SetUp() override {
    out_ = std::fopen((dir_ / "manifest").c_str(), "w+");
    ASSERT_NE(out_, nullptr);
    manifest_.set_stream(out_);
  }
  // The fixture owns the stream and closes it; the manifest only writes to it. GoogleTest calls
  // this after a failed SetUp too, hence the check for null.
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
  }
  // Reads by path while out_ is still open and without flushing it, so a record shows up only if
  // the manifest has pushed it out of the stdio buffer itself. The result is everything since
  // SetUp, so later checks in a case have to include the earlier records.
  std::string lines() { return read_file(dir_ / "manifest"); }
  // Creates the file and returns its full path. Entries hold bare char pointers, so the caller has
  // to keep the returned string for as long as an entry points into it.
  std::string file(const std::string& name, const std::string& data) {
    write_file(dir_ / name, data);
    return (dir_ / name).string();
  }
  ScratchDir dir_;
  std::FILE* out_ = nullptr;
  output::Manifest manifest_;
};

// The entry carries no size, so 1234 can only come from the file at path. "file" is the last
// component of that path, while "original" keeps its directories as given.
TEST_F(ManifestTest, RecordHoldsEveryMemberInOrderWithTheSizeOnDisk) {
  const std::string path = file("report.pdf", std::string(1234, 'x'));
  output::ManifestEntry entry;
  entry.path = path.c_str();
  entry.original = "../report.pdf";
  entry.content_type = "application/pdf";
  entry.encoding = "base64";
  entry.source = output::ManifestSource::mime_part;
  entry.level = 2;
  ASSERT_EQ(manifest_.record(entry), 0);
  EXPECT_EQ(lines(),
            "{\"file\":\"report.pdf\",\"original\":\"../report.pdf\",\"names\":[],\"content_type\":"
            "\"application/"
            "pdf\",\"encoding\":\"base64\",\"source\":\"mime-part\",\"level\":2,\"message\":null,"
            "\"size\":1234,\"removed\":false}\n");
}

TEST_F(ManifestTest, UnknownTextsLevelsAndSizesAreNull) {
  const std::string gone = (dir_ / "gone").string();
  output::ManifestEntry entry;
  entry.path = gone.c_str();
  // An empty text is treated like one that was not given: content_type comes out as null, just as
  // original and encoding do, which are left unset here.
  entry.content_type = "";
  entry.source = output::ManifestSource::double_cr;
  // A negative level stands for unknown and is written as null; 0 is a real level and is written
  // as a number.
  entry.level = -1;
  entry.removed = true;
  manifest_.record(entry);
  EXPECT_EQ(
      lines(),
      "{\"file\":\"gone\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":null,"
      "\"source\":\"double-cr\",\"level\":null,\"message\":null,\"size\":null,\"removed\":true}\n");
}

// A file that failed: "complete" false and the system's text; one never created has no size,
// even where something else of that name is in the way.
TEST_F(ManifestTest, FailedFileSaysItIsNotComplete) {
  const std::string partial = file("part.bin", std::string(10, 'x'));
  // The directory makes the path exist, so looking it up on disk would find something. Only
  // created = false keeps a size out of the second record.
  const std::string in_way = (dir_ / "dir").string();
  ASSERT_EQ(::mkdir(in_way.c_str(), 0700), 0);
  output::ManifestEntry entry;
  entry.path = partial.c_str();
  // A nonzero error is what adds "complete" and "error" behind "removed"; records without one end
  // at "removed". The size is still read from disk, here the 10 bytes that were written.
  entry.error = ENOSPC;
  manifest_.record(entry);
  entry.path = in_way.c_str();
  entry.error = EISDIR;
  entry.created = false;
  manifest_.record(entry);
  EXPECT_EQ(
      lines(),
      "{\"file\":\"part.bin\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":"
      "null,"
      "\"source\":\"mime-part\",\"level\":0,\"message\":null,\"size\":10,\"removed\":false,"
      "\"complete\":false,\"error\":\"" +
          std::string(std::strerror(ENOSPC)) +
          "\"}\n"
          "{\"file\":\"dir\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":"
          "null,"
          "\"source\":\"mime-part\",\"level\":0,\"message\":null,\"size\":null,\"removed\":false,"
          "\"complete\":false,\"error\":\"" +
          std::strerror(EISDIR) + "\"}\n");
}

// These names are part of the output format, so each is spelled out here. The table is kept by
// hand: a new source needs its own row. The file is empty, which gives size 0 and not null.
TEST_F(ManifestTest, EverySourceHasItsName) {
  const std::string path = file("f", "");
  const std::pair<output::ManifestSource, const char*> sources[] = {
      {output::ManifestSource::mime_part, "mime-part"},
      {output::ManifestSource::generated_nameless, "generated-nameless"},
      {output::ManifestSource::uudecoded, "uudecoded"},
      {output::ManifestSource::tnef_attachment, "tnef-attachment"},
      {output::ManifestSource::tnef_rtf_body, "tnef-rtf-body"},
      {output::ManifestSource::double_cr, "double-cr"},
      {output::ManifestSource::header_dump, "header-dump"},
      {output::ManifestSource::mailbox_piece, "mailbox-piece"},
  };
  std::string expected;
  for (const auto& [source, text] : sources) {
    output::ManifestEntry entry;
    entry.path = path.c_str();
    entry.source = source;
    manifest_.record(entry);
    expected +=
        std::string("{\"file\":\"f\",\"original\":null,\"names\":[],\"content_type\":null,") +
        "\"encoding\":null,\"source\":\"" + text +
        "\",\"level\":0,\"message\":null,\"size\":0,\"removed\":false}\n";
  }
  EXPECT_EQ(lines(), expected);
}

// record_kept looks at the disk first: textfile0 is still there and gets a record, "gone" is not
// and adds no line. The call takes no level, so the record has null there.
TEST_F(ManifestTest, KeptRecordFollowsAFailedRemoval) {
  const std::string path = file("textfile0", "abc");
  manifest_.record_kept(path.c_str(), output::ManifestSource::generated_nameless);
  manifest_.record_kept((dir_ / "gone").c_str(), output::ManifestSource::generated_nameless);
  EXPECT_EQ(lines(),
            "{\"file\":\"textfile0\",\"original\":null,\"names\":[],\"content_type\":null,"
            "\"encoding\":null,"
            "\"source\":\"generated-nameless\",\"level\":null,\"message\":null,\"size\":3,"
            "\"removed\":false}\n");
}

// begin_part stores what is known before decoding, and the next part_written uses it up. The two
// true flags turn the first record into "generated-nameless" with "removed" true; the second call
// finds nothing stored and falls back to "mime-part" and false.
TEST_F(ManifestTest, PartContextIsUsedByTheNextWrittenPartOnly) {
  const std::string named = file("a.txt", "12345");
  const std::string generated = file("textfile3", "1");
  manifest_.begin_part(nullptr, true, true);
  manifest_.part_written(generated.c_str(), "text/plain", "quoted-printable", 3);
  // a second file of the same decoder call (there is none today) is a plain part
  manifest_.part_written(named.c_str(), "text/plain", "quoted-printable", 3);
  manifest_.begin_part("a\xe9.txt", false, false);
  manifest_.end_part();  // nothing written: dropped
  // With only a path, type and encoding are null and the level is the manifest's own, 0 here
  // because set_level was not called.
  manifest_.part_written(named.c_str());
  EXPECT_EQ(
      lines(),
      "{\"file\":\"textfile3\",\"original\":null,\"names\":[],\"content_type\":\"text/plain\","
      "\"encoding\":\"quoted-printable\",\"source\":\"generated-nameless\",\"level\":3,\"message\":"
      "null,"
      "\"size\":1,\"removed\":true}\n"
      "{\"file\":\"a.txt\",\"original\":null,\"names\":[],\"content_type\":\"text/plain\","
      "\"encoding\":\"quoted-printable\",\"source\":\"mime-part\",\"level\":3,\"message\":null,"
      "\"size\":5,\"removed\":false}\n"
      "{\"file\":\"a.txt\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":null,"
      "\"source\":\"mime-part\",\"level\":0,\"message\":null,\"size\":5,\"removed\":false}\n");
}

TEST_F(ManifestTest, OriginalNameIsEscaped) {
  const std::string path = file("a_.txt", "");
  manifest_.begin_part("a\xe9\".txt", false, false);
  manifest_.part_written(path.c_str());
  EXPECT_NE(lines().find("\"original\":\"a\\u00e9\\\".txt\""), std::string::npos) << lines();
}

// A null stream turns the manifest off. All the calls may still be made in that state, so callers
// need no check of their own; they just leave no output.
TEST_F(ManifestTest, NothingIsWrittenWhileOff) {
  EXPECT_TRUE(manifest_.on());
  manifest_.set_stream(nullptr);
  EXPECT_FALSE(manifest_.on());
  const std::string path = file("x", "");
  output::ManifestEntry entry;
  entry.path = path.c_str();
  manifest_.record(entry);
  manifest_.begin_part("x", false, false);
  manifest_.part_written(path.c_str(), "text/plain", "7bit", 1);
  manifest_.part_written(path.c_str());
  EXPECT_EQ(lines(), "");
}

// A default entry has neither a path nor a ready file name, so there is nothing to put in "file";
// the call returns -1 and writes nothing, not even part of a line.
TEST_F(ManifestTest, EntryWithoutPathOrFileIsRefused) {
  EXPECT_EQ(manifest_.record(output::ManifestEntry{}), -1);
  EXPECT_EQ(lines(), "");
}

// A new stream starts without the part context of the one before; the level stays.
TEST_F(ManifestTest, NewStreamDropsThePartContext) {
  const std::string path = file("textfile0", "ab");
  // set_level returns the level it replaces, so a caller can put it back later.
  EXPECT_EQ(manifest_.set_level(4), 0);
  manifest_.begin_part("given.txt", true, true);
  // The same stream is set again: the call itself drops the context, whether or not the stream
  // differs. Otherwise the record would show "given.txt" and "removed" true.
  manifest_.set_stream(out_);
  manifest_.part_written(path.c_str());
  // The old level that comes back here is 4, so it outlived the change of stream.
  EXPECT_EQ(manifest_.set_level(0), 4);
  EXPECT_EQ(
      lines(),
      "{\"file\":\"textfile0\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":"
      "null,"
      "\"source\":\"mime-part\",\"level\":4,\"message\":null,\"size\":2,\"removed\":false}\n");
}

// Two manifests share nothing: the level and the part context of one never reach the other.
TEST_F(ManifestTest, EachManifestKeepsItsOwnState) {
  const std::string path = file("textfile0", "abc");
  output::Manifest other;
  // Both manifests write to one stream, so the records stand in the order of the calls and a leak
  // in either direction would be visible in the text.
  other.set_stream(out_);
  other.set_level(7);
  // This context is pending while manifest_ writes its own record, which must stay plain; the
  // later other.part_written still has to find it.
  other.begin_part("other.txt", true, true);
  manifest_.part_written(path.c_str());
  EXPECT_EQ(manifest_.level(), 0);
  EXPECT_EQ(other.level(), 7);
  other.part_written(path.c_str());
  EXPECT_EQ(
      lines(),
      "{\"file\":\"textfile0\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":"
      "null,"
      "\"source\":\"mime-part\",\"level\":0,\"message\":null,\"size\":3,\"removed\":false}\n"
      "{\"file\":\"textfile0\",\"original\":\"other.txt\",\"names\":[],\"content_type\":null,"
      "\"encoding\":null,\"source\":\"generated-nameless\",\"level\":7,\"message\":null,\"size\":3,"
      "\"removed\":true}\n");
}

// The names a file carried, each with its origin, escaped as any text; an empty one is no name.
// A bound that keeps the file from being unpacked adds a limit record, not a second file record.
TEST_F(ManifestTest, NamesAreListedWithTheirOrigins) {
  const std::string path = file("a_b.exe", "xy");
  // The seven rows cover each origin used in the expected list, and location twice: once empty,
  // which is skipped, and once with a byte that needs escaping. Six names remain, in the order
  // given.
  const output::CarriedName names[] = {{"a\nb.exe", output::NameOrigin::content_type},
                                       {"\"b\".pdf", output::NameOrigin::disposition},
                                       {"", output::NameOrigin::location},
                                       {"caf\xe9", output::NameOrigin::location},
                                       {"u.txt", output::NameOrigin::uuencode},
                                       {"T.DOC", output::NameOrigin::tnef_title},
                                       {"Long Name.docx", output::NameOrigin::tnef_long}};
  // The first argument fills "original" and the array fills "names". They are independent, so the
  // same name may stand in both.
  manifest_.begin_part("a\nb.exe", false, false, names, 7);
  manifest_.part_written(path.c_str(), "text/plain", nullptr, 1);
  // The limit record takes a full path and shows its last component, so a reader can match it to
  // the file record above by "file".
  manifest_.record_limit("recursion", 20, 2, path.c_str());
  const std::string list =
      "\"names\":[{\"name\":\"a\\nb.exe\",\"from\":\"content-type\"},"
      "{\"name\":\"\\\"b\\\".pdf\",\"from\":\"disposition\"},"
      "{\"name\":\"caf\\u00e9\",\"from\":\"location\"},"
      "{\"name\":\"u.txt\",\"from\":\"uuencode\"},"
      "{\"name\":\"T.DOC\",\"from\":\"tnef-title\"},"
      "{\"name\":\"Long Name.docx\",\"from\":\"tnef-long\"}],";
  const std::string record = "{\"file\":\"a_b.exe\",\"original\":\"a\\nb.exe\"," + list +
                             "\"content_type\":\"text/plain\",\"encoding\":null,\"source\":"
                             "\"mime-part\",\"level\":1,\"message\":null,\"size\":2,"
                             "\"removed\":false";
  EXPECT_EQ(lines(), record +
                         "}\n{\"type\":\"limit\",\"limit\":\"recursion\",\"value\":20,\"level\":2,"
                         "\"message\":null,\"file\":\"a_b.exe\"}\n");
}

// The message number goes on every record until it is set back; -1 is none.
TEST_F(ManifestTest, MessageNumberIsGivenToEveryRecord) {
  const std::string path = file("f", "");
  output::ManifestEntry entry;
  entry.path = path.c_str();
  EXPECT_EQ(manifest_.message(), -1);
  // Like set_level, set_message returns the number it replaces; -1 says there was none.
  EXPECT_EQ(manifest_.set_message(3), -1);
  manifest_.record(entry);
  manifest_.record_kept(path.c_str(), output::ManifestSource::mailbox_piece);
  // 0 is a valid message number and must come out as 0, not null.
  EXPECT_EQ(manifest_.set_message(0), 3);
  manifest_.record(entry);
  // A negative number other than -1 is stored as -1, as the next check shows.
  EXPECT_EQ(manifest_.set_message(-7), 0);
  EXPECT_EQ(manifest_.message(), -1);
  manifest_.record(entry);
  const std::string all = lines();
  std::vector<std::string> numbers;
  // The key with its quotes and colon is 10 characters long, so the value starts at at + 10 and
  // runs up to the next comma. A comma does follow, because "message" is not the last member of a
  // record.
  for (std::size_t at = all.find("\"message\":"); at != std::string::npos;
       at = all.find("\"message\":", at + 1)) {
    numbers.push_back(all.substr(at + 10, all.find(',', at) - at - 10));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"3", "3", "0", "null"})) << all;
}

// On Linux /dev/full opens normally and fails each write with ENOSPC. The error has to be visible
// right after record, so the write must reach the device within that call and not wait in the
// buffer.
TEST(ManifestErrors, FirstFailedWriteIsKept) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  output::Manifest manifest;
  manifest.set_stream(full);
  EXPECT_EQ(manifest.error(), 0);
  output::ManifestEntry entry;
  // The name is given directly and there is no path, which is enough for a record.
  entry.file = "x";
  manifest.record(entry);
  EXPECT_EQ(manifest.error(), ENOSPC);
  manifest.record(entry);
  EXPECT_EQ(manifest.error(), ENOSPC);
  // Changing the stream clears the kept error. It also takes the stream away from the manifest
  // before fclose ends it.
  manifest.set_stream(nullptr);
  EXPECT_EQ(manifest.error(), 0);
  std::fclose(full);
}

}  // namespace

// Limit and anomaly records: their layout, where held anomalies go, and the flag they set.
class ShortfallTest : public ManifestTest {
 protected:
  // Builds the record of a plain part whose file is one byte long, so callers must create it with
  // exactly one byte. The name goes in as it is and must not need escaping.
  std::string part_record(const char* file_name, int level) {
    return std::string("{\"file\":\"") + file_name +
           "\",\"original\":null,\"names\":[],\"content_type\":null,\"encoding\":null,"
           "\"source\":\"mime-part\",\"level\":" +
           std::to_string(level) + ",\"message\":null,\"size\":1,\"removed\":false}\n";
  }
};

TEST_F(ShortfallTest, LimitRecordNamesTheBoundItsValueAndTheFile) {
  EXPECT_FALSE(manifest_.not_in_full());
  manifest_.set_message(2);
  // No such file is created here: a limit record has no size, and the name is cut from the path as
  // text alone.
  manifest_.record_limit("recursion", 20, 21, "/out/dir/inner.eml");
  EXPECT_TRUE(manifest_.not_in_full());
  manifest_.set_message(-1);
  // Without a file argument "file" is null, and the level -1 is null as well.
  manifest_.record_limit("boundaries", 1024, -1);
  EXPECT_EQ(lines(),
            "{\"type\":\"limit\",\"limit\":\"recursion\",\"value\":20,\"level\":21,\"message\":2,"
            "\"file\":\"inner.eml\"}\n"
            "{\"type\":\"limit\",\"limit\":\"boundaries\",\"value\":1024,\"level\":null,"
            "\"message\":null,\"file\":null}\n");
}

TEST_F(ShortfallTest, AnomalyRecordListsItsValuesEscapedNullAndEmpty) {
  // A null pointer gives null and an empty text gives "", so the two stay distinct. This differs
  // from "names", where an empty text is left out, and from "content_type", where it becomes null.
  const char* values[] = {"a\"b", nullptr, "", "caf\xe9"};
  manifest_.record_anomaly("boundary-repeated", 3, nullptr, values, 4);
  // With no array the count is disregarded: 5 values are announced, and the list comes out empty.
  manifest_.record_anomaly("no-headers", 1, "x/f.bin", nullptr, 5);
  EXPECT_EQ(lines(),
            "{\"type\":\"anomaly\",\"anomaly\":\"boundary-repeated\",\"level\":3,\"message\":null,"
            "\"file\":null,\"values\":[\"a\\\"b\",null,\"\",\"caf\\u00e9\"]}\n"
            "{\"type\":\"anomaly\",\"anomaly\":\"no-headers\",\"level\":1,\"message\":null,"
            "\"file\":\"f.bin\",\"values\":[]}\n");
}

// A held anomaly follows the record of its part's file, with that file's name; the values are
// copies, so the texts they came from may go at once.
TEST_F(ShortfallTest, HeldAnomalyFollowsItsPartsFileRecord) {
  const std::string path = file("photo.png", "M");
  // part_written gets only a path below, so the file record takes its level 2 from here; the
  // anomaly carries its own.
  manifest_.set_level(2);
  manifest_.begin_part(nullptr, false, false);
  {
    std::string type = "image/png";
    const std::string_view values[] = {std::string_view(type), std::string_view("MZ")};
    manifest_.hold_anomaly("type-mismatch", 2, values, 2);
    // Changes the text behind the view after the anomaly is held. If only the view had been kept,
    // the record would not show "image/png".
    type.assign("overwritten");
  }
  EXPECT_EQ(manifest_.held_anomalies(), 1);
  EXPECT_EQ(lines(), "");  // nothing before the file's own record
  // Writes the file's record first and then what was held, which empties the store; a reader of
  // the output therefore knows the file before its anomalies.
  manifest_.part_written(path.c_str());
  EXPECT_EQ(manifest_.held_anomalies(), 0);
  EXPECT_EQ(lines(), part_record("photo.png", 2) +
                         "{\"type\":\"anomaly\",\"anomaly\":\"type-mismatch\",\"level\":2,"
                         "\"message\":null,\"file\":\"photo.png\",\"values\":[\"image/png\","
                         "\"MZ\"]}\n");
  // the next part's file has none
  manifest_.begin_part(nullptr, false, false);
  manifest_.part_written(path.c_str());
  EXPECT_EQ(lines(), part_record("photo.png", 2) +
                         "{\"type\":\"anomaly\",\"anomaly\":\"type-mismatch\",\"level\":2,"
                         "\"message\":null,\"file\":\"photo.png\",\"values\":[\"image/png\","
                         "\"MZ\"]}\n" +
                         part_record("photo.png", 2));
}

// Without a part under way, with a part that wrote no file, and past the most held, an anomaly
// is written with "file": null, where it is found.
TEST_F(ShortfallTest, AnomalyWithoutAFileIsWrittenWithNull) {
  const char* one[] = {"v"};
  const std::string none =
      "{\"type\":\"anomaly\",\"anomaly\":\"a\",\"level\":1,\"message\":null,\"file\":null,"
      "\"values\":[\"v\"]}\n";
  manifest_.hold_anomaly("a", 1, one, 1);  // no part
  EXPECT_EQ(lines(), none);
  manifest_.begin_part(nullptr, false, false);
  manifest_.hold_anomaly("a", 1, one, 1);
  // Still one line: with a part under way the anomaly waits, since its file may yet be written.
  EXPECT_EQ(lines(), none);
  // The part ends without a file, so the held anomaly is written now, with null in place of a
  // name. Ending a part must not lose it.
  manifest_.end_part();
  EXPECT_EQ(lines(), none + none);
  manifest_.begin_part(nullptr, false, false);
  // The first max_held_anomalies calls fill the store; the last two find it full and are written
  // at once. They therefore come out before the held ones, which follow at end_part.
  for (int i = 0; i < output::max_held_anomalies + 2; ++i) manifest_.hold_anomaly("a", 1, one, 1);
  EXPECT_EQ(manifest_.held_anomalies(), output::max_held_anomalies);
  std::string expected = none + none;
  for (int i = 0; i < 2; ++i) expected += none;
  EXPECT_EQ(lines(), expected);
  manifest_.end_part();
  for (int i = 0; i < output::max_held_anomalies; ++i) expected += none;
  EXPECT_EQ(lines(), expected);
}

// The flag is set with or without a stream, in the run's own bool when one is given; nothing is
// written without a stream, and no held anomaly survives it.
TEST(ManifestShortfall, FlagIsSetWithoutAStreamToo) {
  // Each action runs on a manifest that was given no stream. act is a plain function pointer, so
  // the lambdas in the table cannot capture anything.
  struct Case {
    const char* label;
    void (*act)(output::Manifest&);
  };
  const char* one[] = {"v"};
  // Static so that the lambdas can use it without a capture; a plain local would not compile
  // there.
  static const char* const* values = one;
  const Case cases[] = {
      {"limit", [](output::Manifest& m) { m.record_limit("streams", 32, 1); }},
      {"anomaly", [](output::Manifest& m) { m.record_anomaly("x", 1, nullptr, values, 1); }},
      {"held",
       [](output::Manifest& m) {
         // A part is begun so that the anomaly would normally be held. Without a stream it is
         // dropped, yet the flag must still be set.
         m.begin_part(nullptr, false, false);
         m.hold_anomaly("x", 1, values, 1);
       }},
  };
  for (const Case& c : cases) {
    bool flag = false;
    // The manifest refers to this bool and does not copy it, so flag has to live at least as long
    // as the manifest.
    output::Manifest manifest(flag);
    EXPECT_FALSE(manifest.not_in_full()) << c.label;
    c.act(manifest);
    EXPECT_TRUE(flag) << c.label;
    EXPECT_TRUE(manifest.not_in_full()) << c.label;
    EXPECT_EQ(manifest.held_anomalies(), 0) << c.label;
    // Built without a bool, the manifest keeps a flag of its own, and not_in_full reads that one.
    output::Manifest own;
    c.act(own);
    EXPECT_TRUE(own.not_in_full()) << c.label;
  }
  // the flag set by someone else shows too
  bool flag = true;
  // Construction must not reset a flag that is already true, or a shortfall found earlier in the
  // run would be forgotten.
  const output::Manifest manifest(flag);
  EXPECT_TRUE(manifest.not_in_full());
}
