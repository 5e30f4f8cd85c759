#include "codecs/base64.h"

#include <gtest/gtest.h>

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
  std::string str() const { return data.get(); }
  std::string bytes(int n) const { return std::string(data.get(), static_cast<std::size_t>(n)); }
  std::size_t size;
  std::unique_ptr<char[]> data;
};

}  // namespace

TEST(Base64Text, groups_padding_and_skipped_bytes) {
  struct Case {
    const char* in;
    std::string want;
  };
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
