// Shortening a file name to its field: the stem loses its end, the extension stays, and a valid
// UTF-8 name is never cut inside a character.
#include "base/name_cut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace mailvex;

namespace {

// copy_name into a heap buffer of exactly `size` bytes, so that a write past it shows up.
std::string cut(const std::string& name, std::size_t size) {
  // The buffer is filled with 'X' because `make_unique` zeroes it, and a missing terminator would
  // then go unnoticed by the `memchr` check below.
  auto buffer = std::make_unique<char[]>(size);
  std::memset(buffer.get(), 'X', size);
  EXPECT_EQ(base::copy_name(buffer.get(), name.c_str(), size), buffer.get());
  // Checked before the buffer is read as a C string, which needs a terminator inside it.
  EXPECT_NE(std::memchr(buffer.get(), '\0', size), nullptr);
  return std::string(buffer.get());
}

const std::string e_acute = "\xC3\xA9";        // 2 bytes
const std::string euro = "\xE2\x82\xAC";       // 3 bytes
const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes

TEST(CopyName, a_long_name_keeps_its_extension_and_whole_characters) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t size;
    std::string want;
  };
  const std::string x130(130, 'x');
  // A field of 128 bytes holds 127 characters and the terminator. With ".exe" kept, 123 bytes
  // remain for the stem: "invoice_" takes 8 of them and 115 are left for the 'x' run. An extension
  // counts from the last dot, dot included, and is kept up to 16 bytes; a longer one is cut like
  // any other part of the stem.
  const Case cases[] = {
      {"fits", "report.pdf", 128, "report.pdf"},
      {"exactly fits", std::string(127, 'a'), 128, std::string(127, 'a')},
      {"one too long, no extension", std::string(128, 'a'), 128, std::string(127, 'a')},
      {"the measured case", "invoice_" + x130 + ".exe", 128,
       "invoice_" + std::string(115, 'x') + ".exe"},
      {"only the last dot counts", std::string(200, 'a') + ".tar.gz", 128,
       std::string(124, 'a') + ".gz"},
      {"16-byte extension kept", std::string(200, 'a') + "." + std::string(15, 'e'), 128,
       std::string(111, 'a') + "." + std::string(15, 'e')},
      {"17-byte extension is stem", std::string(200, 'a') + "." + std::string(16, 'e'), 128,
       std::string(127, 'a')},
      {"dot at the end", std::string(200, 'a') + ".", 128, std::string(126, 'a') + "."},
      {"hidden file name", "." + std::string(200, 'h'), 128, "." + std::string(126, 'h')},
      {"UTF-8: 2-byte character at the cut",
       "a" +
           [&] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += e_acute;
             return s;
           }() +
           ".pdf",
       128,
       "a" +
           [&] {
             std::string s;
             // The stem may use 127 - 4 = 123 bytes: the leading "a" and 61 characters of 2 bytes
             // fill them exactly.
             for (int i = 0; i < 61; ++i) s += e_acute;
             return s;
           }() +
           ".pdf"},
      {"UTF-8: 3-byte character at the cut",
       [&] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += euro;
         return s;
       }() +
           ".exe",
       128,
       [&] {
         std::string s;
         // Again 123 bytes for the stem, which is exactly 41 characters of 3 bytes.
         for (int i = 0; i < 41; ++i) s += euro;
         return s;
       }() +
           ".exe"},
      {"UTF-8: 4-byte character, no extension",
       "ab" +
           [&] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += emoji;
             return s;
           }(),
       128,
       "ab" +
           [&] {
             std::string s;
             // Here the cut falls inside a character: "ab" and 31 characters of 4 bytes make 126,
             // and the one byte left of the 127 cannot hold another, so the result is one byte
             // shorter than the field allows.
             for (int i = 0; i < 31; ++i) s += emoji;
             return s;
           }()},
      {"UTF-8 extension kept whole", std::string(200, 'a') + "." + euro + euro, 128,
       std::string(120, 'a') + "." + euro + euro},
      // not valid UTF-8 (Latin-1 bytes): every byte is a character, the cut takes what fits
      {"Latin-1 cut at the byte", std::string(200, '\xE9') + ".doc", 128,
       std::string(123, '\xE9') + ".doc"},
      {"invalid UTF-8 cut at the byte", std::string(130, 'a') + "\xC3\xA9\xE9" + ".doc", 8,
       "aaa.doc"},
      {"tiny field: extension does not fit", "abcdef.txt", 4, "abc"},
      {"field of one byte", "abc", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = cut(c.in, c.size);
    EXPECT_EQ(got, c.want);
    EXPECT_LT(got.size(), c.size);
  }
}

TEST(CopyName, shortens_in_place_and_handles_null) {
  // Source and destination are the same memory here, so the extension has to move towards the
  // front of the very text being read. Of 144 bytes 127 stay: 123 of the stem and the 4 of ".pdf".
  std::string in = std::string(140, 'z') + ".pdf";
  std::string buffer = in;
  EXPECT_EQ(base::copy_name(buffer.data(), buffer.data(), 128), buffer.data());
  EXPECT_EQ(std::string(buffer.c_str()), std::string(123, 'z') + ".pdf");

  char dst[8] = "keep";
  // A size of 0 leaves no room even for a terminator, so the call returns null and writes nothing.
  // A null source is different: it gives an empty string and returns the destination.
  EXPECT_EQ(base::copy_name(dst, "abc", 0), nullptr);
  EXPECT_STREQ(dst, "keep");
  EXPECT_EQ(base::copy_name(dst, nullptr, sizeof dst), dst);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(base::copy_name(nullptr, "abc", 4), nullptr);
}

// Every cut of a valid UTF-8 name leaves valid UTF-8, for every field size and cut position.
TEST(CopyName, utf8_names_stay_valid_at_every_size) {
  // Characters of one to four bytes are mixed so that, as the size grows, the cut lands at
  // different places inside each kind. The stem passes 200 bytes while the largest field is 149,
  // so every name really is shortened.
  const std::string mixed = "R" + e_acute + "sum" + e_acute + euro + emoji + "x" + emoji + euro;
  std::string stem;
  while (stem.size() < 200) stem += mixed;
  for (const std::string& ext : {std::string(".pdf"), std::string(""), "." + euro}) {
    const std::string name = stem + ext;
    for (std::size_t size = 2; size < 150; ++size) {
      SCOPED_TRACE(std::to_string(size) + " ext " + ext);
      const std::string got = cut(name, size);
      ASSERT_LT(got.size(), size);
      ASSERT_GE(got.size() + 3, size - 1);  // at most one 4-byte character is lost to the cut
      // no character split: every lead byte has all its continuation bytes
      for (std::size_t i = 0; i < got.size();) {
        const auto c = static_cast<unsigned char>(got[i]);
        // The length of a character follows from its lead byte: 0xC3 is below 0xE0 and announces 2
        // bytes, 0xE2 announces 3, 0xF0 announces 4.
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ASSERT_LE(i + n, got.size()) << i;
        for (std::size_t k = 1; k < n; ++k) {
          // Continuation bytes have 10 as their two top bits; a new lead byte here would mean the
          // previous character was split.
          ASSERT_EQ(static_cast<unsigned char>(got[i + k]) & 0xC0, 0x80) << i;
        }
        i += n;
      }
      // The extension is required only when at least one byte of stem fits beside it: ".pdf" is
      // expected from size 6 on, not at size 5. The second condition keeps the unsigned
      // subtraction in `substr` from wrapping around.
      if (ext.size() < size - 1 && got.size() >= ext.size()) {
        ASSERT_EQ(got.substr(got.size() - ext.size()), ext);
      }
    }
  }
}

}  // namespace
