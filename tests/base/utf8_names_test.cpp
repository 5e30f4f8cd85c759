#include "base/utf8_names.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/text.h"

using namespace mailvex;

TEST(Utf8Names, converts_from_the_declared_charset_else_utf8_else_windows_1252) {
  struct Case {
    const char* charset;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"iso-8859-1", "R\xe9sum\xe9.pdf", "R\xc3\xa9sum\xc3\xa9.pdf"},
      {"ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"latin1", "caf\xe9", "caf\xc3\xa9"},  // an alias iconv knows
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"GB2312", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"},
      {"ISO-2022-JP", "\x1b$B$3$s\x1b(B.txt", "\xe3\x81\x93\xe3\x82\x93.txt"},  // stateful
      {"utf-8",
       "a\xff"
       "b",
       "a_b"},                     // a byte the charset does not have
      {"utf-8", "Zo\xc3", "Zo_"},  // a character cut at the end
      {"UTF8", "Zo\xc3\xab", "Zo\xc3\xab"},
      // sequences beyond U+10FFFF, 5- and 6-byte ones and surrogates, which some C libraries'
      // iconv passes through
      {"utf-8", "a\xf5\xbc\x90\x91.txt", "a____.txt"},
      {"utf-8", "a\xed\xa0\x80.txt", "a___.txt"},
      {"utf-8", "a\xf4\x90\x80\x80.txt", "a____.txt"},
      {"utf-8", "\xfb\xad\x91\xb2\x81", "_____"},
      {"utf-8", "\xfc\x84\x80\x80\x80\x80z", "______z"},
      {"utf-8", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF itself is kept
      {"", "caf\xc3\xa9", "caf\xc3\xa9"},                 // no charset, valid UTF-8: kept
      {"", "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},   // else Windows-1252
      {"",
       "a\x81"
       "b",
       "a_b"},                                  // not in Windows-1252 either
      {"x-unknown", "caf\xe9", "caf\xc3\xa9"},  // unknown: as if none
      {"x-unknown", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"utf-8//TRANSLIT", "caf\xe9", "caf\xc3\xa9"},  // no charset name: as if none
      {"utf 8", "caf\xe9", "caf\xc3\xa9"},
      {"utf-8*en", "caf\xc3\xa9", "caf\xc3\xa9"},  // the language tag is not the charset
      {"iso-8859-1*fr", "caf\xe9", "caf\xc3\xa9"},
      {"utf-16le", std::string("a\0\n\0b\0", 6), "a_b"},  // no line break or NUL comes out
      {"iso-8859-1", "", ""},
  };
  base::Utf8Names utf8;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " / " + c.in);
    EXPECT_EQ(utf8.convert(c.charset, c.in), c.want);
    EXPECT_TRUE(base::is_valid_utf8(utf8.convert(c.charset, c.in)));
  }
}

TEST(Utf8Names, more_charsets_than_descriptors_kept_open_still_convert) {
  struct Case {
    const char* charset;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"iso-8859-1", "\xe9", "\xc3\xa9"},       {"iso-8859-2", "\xb1", "\xc4\x85"},
      {"iso-8859-5", "\xbf", "\xd0\x9f"},       {"iso-8859-7", "\xe1", "\xce\xb1"},
      {"koi8-r", "\xf0", "\xd0\x9f"},           {"koi8-u", "\xa4", "\xd1\x94"},
      {"windows-1251", "\xcf", "\xd0\x9f"},     {"windows-1250", "\xb9", "\xc4\x85"},
      {"gb2312", "\xd6\xd0", "\xe4\xb8\xad"},   {"big5", "\xa4\xa4", "\xe4\xb8\xad"},
      {"shift_jis", "\x82\xa0", "\xe3\x81\x82"}};
  base::Utf8Names utf8;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.charset) + " round " + std::to_string(round));
      EXPECT_EQ(utf8.convert(c.charset, c.in), c.want);
    }
  }
}

TEST(Utf8Names, knows_the_charsets_iconv_knows) {
  base::Utf8Names utf8;
  EXPECT_TRUE(utf8.knows("utf-8"));
  EXPECT_TRUE(utf8.knows("Windows-1252"));
  EXPECT_TRUE(utf8.knows("KOI8-R"));
  EXPECT_FALSE(utf8.knows("x-unknown"));
  EXPECT_FALSE(utf8.knows(""));
  EXPECT_FALSE(utf8.knows("utf-8//IGNORE"));
  EXPECT_FALSE(utf8.knows(std::string(100, 'a')));
}

TEST(Utf8Names, converted_in_place_a_name_too_long_keeps_its_extension_and_characters) {
  const auto e_acute = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  base::Utf8Names utf8;
  std::array<char, 64> big{};
  const std::string twenty = std::string(20, '\xe9') + ".pdf";
  twenty.copy(big.data(), twenty.size());
  utf8.convert_in_place("iso-8859-1", big.data(), big.size());
  EXPECT_EQ(std::string(big.data()), e_acute(20) + ".pdf");

  // 12 bytes of Latin-1 become 20 of UTF-8, more than the 15 that fit: the stem is cut between
  // two characters and the extension stays
  std::array<char, 16> name{};
  const std::string eight = std::string(8, '\xe9') + ".pdf";
  eight.copy(name.data(), eight.size());
  utf8.convert_in_place("iso-8859-1", name.data(), name.size());
  EXPECT_EQ(std::string(name.data()), e_acute(5) + ".pdf");
}

TEST(Utf8Names, valid_utf8) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},         {"plain.txt", true}, {"caf\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
      {"caf\xe9", false}, {"\xc3", false},     {"\xc0\xaf", false},   {"\xed\xa0\x80", false},
      {"a\xff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::is_valid_utf8(c.in), c.want);
  }
}
