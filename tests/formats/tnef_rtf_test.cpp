#include "formats/tnef_rtf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace mailvex;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The two compressed streams of the published RTF compression examples: a plain one, and one
// whose reference copies bytes it is itself writing.
const std::string hello = from_hex(
    "2d0000002b0000004c5a4675f1c5c7a703000a007263706731323542320af32068656c090020627705b06c647d"
    "0a800fa0");
const std::string hello_text = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const std::string runs = from_hex("1a0000001c0000004c5a4675e2d44b51410004205758595a0d6e7d010eb0");
const std::string runs_text = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";

// A compressed stream with `data` after a header that fits it: sizes and CRC as given or right.
std::string lzfu(const std::string& data, std::uint32_t raw_size,
                 std::optional<std::uint32_t> crc = std::nullopt) {
  return le32(static_cast<std::uint32_t>(data.size() + 12)) + le32(raw_size) + "LZFu" +
         le32(crc ? *crc : formats::rtf_crc32(bytes(data), data.size())) + data;
}

std::string mela(const std::string& text, std::optional<std::uint32_t> raw = std::nullopt) {
  return le32(static_cast<std::uint32_t>(text.size() + 12)) +
         le32(raw ? *raw : static_cast<std::uint32_t>(text.size())) + "MELA" + le32(0) + text;
}

std::string result_text(const formats::RtfBody& body) {
  if (body.status == formats::RtfStatus::decompressed) {
    return {reinterpret_cast<const char*>(body.text.get()), body.size};
  }
  if (body.status == formats::RtfStatus::stored) {
    return {reinterpret_cast<const char*>(body.stored), body.size};
  }
  return "";
}

}  // namespace

TEST(CompressedRtf, crc_of_the_published_example) {
  EXPECT_EQ(formats::rtf_crc32(bytes(hello) + 16, hello.size() - 16), 0xA7C7C5F1u);
  EXPECT_EQ(formats::rtf_crc32(bytes(runs) + 16, runs.size() - 16), 0x514BD4E2u);
  EXPECT_EQ(formats::rtf_crc32(nullptr, 0), 0u);
}

TEST(CompressedRtf, streams_and_their_checks) {
  using formats::RtfStatus;
  std::string flipped = hello;
  flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
  const std::string hello_data = hello.substr(16);
  // the last bytes cut, header mended: CRC and sizes fit, the text ends early
  const std::string no_end = hello_data.substr(0, hello_data.size() - 3);
  struct Case {
    const char* what;
    std::string value;
    RtfStatus want;
    std::string text;  // the RTF, when there is one
  };
  const Case cases[] = {
      {"published example", hello, RtfStatus::decompressed, hello_text},
      {"reference overlapping its own output", runs, RtfStatus::decompressed, runs_text},
      {"header rebuilt around the example data", lzfu(hello_data, 43), RtfStatus::decompressed,
       hello_text},
      {"one data bit flipped", flipped, RtfStatus::bad_crc, ""},
      {"CRC field wrong", lzfu(hello_data, 43, 0x12345678), RtfStatus::bad_crc, ""},
      {"stored (MELA)", mela("{\\rtf1 plain}"), RtfStatus::stored, "{\\rtf1 plain}"},
      {"stored, raw size wrong", mela("{\\rtf1 plain}", 5), RtfStatus::bad_size, ""},
      {"value longer than the header says", hello + "xxxx", RtfStatus::bad_size, ""},
      {"value cut short", hello.substr(0, hello.size() - 2), RtfStatus::bad_size, ""},
      {"data ends before the raw size is reached", lzfu(no_end, 43), RtfStatus::bad_size, ""},
      {"end reference cut in two, every byte already out",
       lzfu(hello_data.substr(0, hello_data.size() - 1), 43), RtfStatus::decompressed, hello_text},
      {"data cut in the middle", lzfu(hello_data.substr(0, 20), 43), RtfStatus::bad_size, ""},
      {"raw size smaller than the output", lzfu(hello_data, 42), RtfStatus::bad_size, ""},
      {"raw size larger than the output", lzfu(hello_data, 44), RtfStatus::bad_size, ""},
      {"raw size the data cannot hold", lzfu(hello_data, 0xFFFFFFFF), RtfStatus::bad_size, ""},
      {"empty data", lzfu("", 0), RtfStatus::decompressed, ""},
      {"unknown compression type", le32(12) + le32(0) + "ABCD" + le32(0), RtfStatus::bad_header,
       ""},
      {"shorter than the header", hello.substr(0, 15), RtfStatus::bad_header, ""},
      {"nothing", "", RtfStatus::bad_header, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const formats::RtfBody body = formats::read_compressed_rtf(bytes(c.value), c.value.size());
    EXPECT_EQ(body.status, c.want);
    EXPECT_EQ(result_text(body), c.text);
  }
  const formats::RtfBody bad = formats::read_compressed_rtf(bytes(flipped), flipped.size());
  EXPECT_EQ(bad.crc_stored, 0xA7C7C5F1u);
  EXPECT_EQ(bad.crc_computed, formats::rtf_crc32(bytes(flipped) + 16, flipped.size() - 16));
}

// Every byte of the dictionary can be referenced: a long run of references wraps the 4096-byte
// ring and still gives what a byte-by-byte copy gives.
TEST(CompressedRtf, references_wrap_the_dictionary) {
  // 300 control bytes of eight references each to offset 0 (the preamble's start), 17 bytes
  std::string data;
  std::string want;
  const std::string preamble_start = "{\\rtf1\\ansi\\mac\\d";  // the dictionary's first 17 bytes
  for (int i = 0; i < 300; ++i) {
    data += '\xFF';
    for (int k = 0; k < 8; ++k) data += std::string("\x00\x0F", 2);
  }
  // the reference copies what the dictionary holds at 0..16, and the ring, once wrapped,
  // holds the output itself from position 0 on
  std::string dict(4096, '\0');
  const std::string pre =
      "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
      "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
      "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
  dict.replace(0, pre.size(), pre);
  std::size_t w = pre.size();
  for (int r = 0; r < 300 * 8; ++r) {
    for (std::size_t k = 0; k < 17; ++k) {
      const char c = dict[k % 4096];
      want += c;
      dict[w] = c;
      w = (w + 1) % 4096;
    }
  }
  EXPECT_EQ(want.substr(0, 17), preamble_start);
  const std::string value = lzfu(data, static_cast<std::uint32_t>(want.size()));
  const formats::RtfBody body = formats::read_compressed_rtf(bytes(value), value.size());
  ASSERT_EQ(body.status, formats::RtfStatus::decompressed);
  EXPECT_EQ(result_text(body), want);
}
