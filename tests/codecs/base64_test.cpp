/*
 * Checks the base64 tables and the two decoders that write their result over the text they read.
 * The table test works out each expected entry from the written-out alphabet, and the other two
 * tests decode short texts and compare the bytes left in the buffer. The text decoder returns 0
 * for these inputs and marks the end of its output with a NUL, while the in-place one is given a
 * length and returns the number of bytes it made.
 */
#include "codecs/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace mailvex;

namespace {

// Runs a decoder on an exact-size heap copy, so that a read or write past the text shows up.
struct Buffer {
  explicit Buffer(const std::string& s) : size(s.size() + 1), data(new char[s.size() + 1]) {
    std::memcpy(data.get(), s.c_str(), s.size() + 1);
  }
  // Stops at the first NUL; bytes(n) also keeps NULs that were decoded from the text.
  std::string str() const { return data.get(); }
  std::string bytes(int n) const { return std::string(data.get(), static_cast<std::size_t>(n)); }
  std::size_t size;
  std::unique_ptr<char[]> data;
};

// The body classes and the pair table, against the alphabet written out.
TEST(Base64BodyTables, classes_and_pairs_follow_the_alphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto value = [&](int c) -> int {
    const auto at = alphabet.find(static_cast<char>(c));
    return c != 0 && at != std::string::npos ? static_cast<int>(at) : -1;
  };
  struct Named {
    int c;
    std::uint8_t want;
  };
  for (const Named& n :
       {Named{'\n', codecs::b64_lf}, Named{'\r', codecs::b64_ctl}, Named{0x80, codecs::b64_ctl},
        Named{0xFF, codecs::b64_ctl}, Named{'\t', codecs::b64_ctl}, Named{0, codecs::b64_other},
        Named{' ', codecs::b64_other}, Named{'.', codecs::b64_other}, Named{'=', codecs::b64_stop},
        Named{'-', codecs::b64_dash}}) {
    EXPECT_EQ(codecs::b64_classes[static_cast<std::size_t>(n.c)], n.want) << n.c;
  }
  for (int c = 0; c < 256; ++c) {
    const std::uint8_t cls = codecs::b64_classes[static_cast<std::size_t>(c)];
    if (value(c) >= 0) {
      EXPECT_EQ(cls, value(c)) << c;
    } else {
      EXPECT_NE(cls & codecs::b64_not_alphabet, 0) << c;
    }
  }
  // Mismatches are counted, so a bad table gives one failure and not up to 65536 of them.
  int wrong = 0;
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      // The first character is the high byte of the index and its sextet the upper six of twelve
      // bits: "QQ" gives 16 << 6 | 16 = 1040.
      const int want =
          value(hi) < 0 || value(lo) < 0 ? codecs::b64_pair_outside : value(hi) << 6 | value(lo);
      if (codecs::b64_pairs[static_cast<std::size_t>(hi << 8 | lo)] != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

TEST(Base64Text, groups_padding_and_skipped_bytes) {
  struct Case {
    const char* in;
    std::string want;
  };
  // In "QQBB" the sextets 16, 16, 1, 1 join to the bytes 0x41, 0x00, 0x41, so a NUL in the output
  // does not end it.
  const Case cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"SGVsbG8=", "Hello"},
      {"QU\r\nJ D\x80\xFF", "ABC"},  // outside the alphabet: skipped, the group goes on
      {"QUJDQUJD", "ABCABC"},
      {"QQ==QUJD", "AA"},    // "=" characters count over the whole text
      {"SGVsbG8", "Hello"},  // a trailing group of three sextets gives two bytes
      {"QQ", "A"},
      {"QQ=", "A"},  // padding completes nothing
      {"Q", ""},
      {"QUJDQ", "ABC"},
      {"", ""},
      {"!!!", ""},
      {"AAAA", std::string(3, '\0')},
      {"QQBB", std::string("A\0A", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer b(c.in);
    EXPECT_EQ(codecs::decode_base64_text(b.data.get()), 0);
    EXPECT_EQ(b.bytes(static_cast<int>(c.want.size())), c.want);
    // The return value tells no length, so the NUL right after the wanted bytes shows where the
    // output stops.
    EXPECT_EQ(b.data[c.want.size()], '\0');
  }
}

TEST(Base64Text, in_place_decoding_takes_only_its_bytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"SGVsbG8=", "Hello"}, {"QUJD", "ABC"}, {"QQ", "A"}, {"", ""}, {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in + "QUJD?=";  // more base64 after the piece: not taken
    const std::size_t n = codecs::decode_base64_in_place(text.data(), c.in.size());
    EXPECT_EQ(text.substr(0, n), c.want);
    EXPECT_EQ(text.substr(c.in.size()), "QUJD?=");
  }
}
