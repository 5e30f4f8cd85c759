#include "codecs/quoted_printable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::capture_stderr;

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

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(QuotedPrintable, quoted_printable_both_modes) {
  struct Case {
    const char* in;
    int mode;
    std::string want;  // may hold NUL bytes
  };
  const Case cases[] = {
      {"soft=\r\n", 0, "soft"},
      {"soft=\n\r", 0, "soft"},
      {"soft=\r", 0, "soft"},
      {"soft=\n", 0, "soft"},
      {"a=\r\rb", 0, "ab"},
      {"a=\n\nb", 0, "ab"},
      {"a=\r\n\nb", 0, "a\nb"},  // only one more line-end byte goes with the break
      {"a=3Db\r\n", 0, "a=b\r\n"},
      {"hard\r\n", 0, "hard\r\n"},
      {"end=", 0, "end"},
      {"=", 0, ""},
      {"=41=42=43", 0, "ABC"},
      {"=e9=E9", 0, "\xE9\xE9"},
      {"=G1", 0, "=G1"},  // no escape without two hex digits: the "=" stays
      {"=zz", 0, "=zz"},
      {"x=00y", 0, std::string("x\0y", 3)},
      {"a_b", 0, "a_b"},
      {"a_b", 1, "a b"},
      {"a_b", 2, "a_b"},  // every mode but 1 is body mode
      {"caf=E9_cr=E8me.doc", 1, "caf\xE9 cr\xE8me.doc"},
      {"=5F_", 1, "_ "},  // an escaped "_" stays one
      {"=\xFF\xFF", 0, "=\xFF\xFF"},
  };
  const codecs::QpOptions options;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer b(c.in);
    const int n = codecs::decode_quoted_printable(b.data.get(), c.mode, options);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(b.bytes(n), c.want);
    EXPECT_EQ(b.data[static_cast<std::size_t>(n)], '\0');
  }
}

TEST(QuotedPrintable, quoted_printable_equals_with_one_byte_left_warns_and_stays) {
  struct Case {
    const char* in;
    const char* want;
    const char* shown;  // the text the warning quotes
  };
  const Case cases[] = {{"x=4", "x=4", "'=4'"}, {"a==", "a==", "'=='"}, {"=_", "= ", "'=_'"}};
  base::set_log_output(base::log_stderr);
  const codecs::QpOptions options;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer b(c.in);
    int n = 0;
    const std::string err =
        capture_stderr([&] { n = codecs::decode_quoted_printable(b.data.get(), 1, options); });
    EXPECT_EQ(b.bytes(n), c.want);
    EXPECT_EQ(count(err, std::string(":MIME_decode_quoted_printable:WARNING: Ran out of "
                                     "characters when decoding end of ") +
                             c.shown),
              1u)
        << err;
    EXPECT_EQ(err.rfind("libmime-decoders:", 0), 0u) << err;
  }
}

TEST(QuotedPrintable, qp_normal_length_counts_nul_bytes_and_obeys_the_switch) {
  struct Case {
    int decode;
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {1, "a=00b=3D\r\n", std::string("a\0b=\r\n", 6)},
      {1, "line=\r\n", "line"},
      {1, "x_y", "x_y"},
      {0, "=41=00\r\n", "=41=00\r\n"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    codecs::QpOptions options;
    options.decode = c.decode;
    Buffer b(c.in);
    const int n = codecs::decode_qp_line(b.data.get(), options);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(b.bytes(n), c.want);
  }
  const codecs::QpOptions defaults;  // decoding is on by default
  Buffer b("=41");
  EXPECT_EQ(codecs::decode_qp_line(b.data.get(), defaults), 1);
  EXPECT_EQ(b.str(), "A");
}

TEST(QuotedPrintable, body_decoding_into_a_buffer_or_in_place_obeys_the_switch) {
  struct Case {
    const char* in;
    int decode;
    std::string want;
  };
  const Case cases[] = {
      {"a=3Db=\r\n", 1, "a=b"},
      {"x_y =41\r\n", 1, "x_y A\r\n"},
      {"a=3Db=\r\n", 0, "a=3Db=\r\n"},
      {"", 1, ""},
  };
  for (const bool vectors : {true, false}) {
    for (const bool in_place : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " decode " << c.decode << " vectors " << vectors
                                        << " in place " << in_place);
        codecs::QpOptions options;
        options.decode = c.decode;
        options.vectors = vectors ? 1 : 0;
        const std::size_t n = std::strlen(c.in);
        std::string src = std::string(c.in) + std::string(codecs::qp_body_slack, '=');
        std::string dst(n + codecs::qp_body_slack, '#');
        char* const out = in_place ? src.data() : dst.data();
        const std::size_t made = codecs::decode_qp_body(src.data(), n, out, options);
        EXPECT_EQ(std::string(out, made), c.want);
      }
    }
  }
}

TEST(QuotedPrintable, length_lines_above_debug_level_nine) {
  base::set_log_output(base::log_stderr);
  for (const int level : {0, 9, 10}) {
    SCOPED_TRACE(level);
    codecs::QpOptions options;
    options.debug = level;
    Buffer b("a=00b=3D");
    int n = 0;
    const std::string err =
        capture_stderr([&] { n = codecs::decode_quoted_printable(b.data.get(), 0, options); });
    EXPECT_EQ(n, 4);
    if (level > 9) {
      // the output length shown stops at the decoded NUL
      EXPECT_EQ(count(err, "libmime-decoders:"), 2u) << err;
      EXPECT_EQ(count(err, ":MDECODE_decode_quoted_printable:DEBUG: Input length = 8\n"), 1u)
          << err;
      EXPECT_EQ(count(err, ":MDECODE_decode_quoted_printable:DEBUG: Output length = 1\n"), 1u)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(QuotedPrintable, word_decoding_is_header_word_mode_without_length_lines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"caf=E9_cr=E8me.doc", "caf\xE9 cr\xE8me.doc"},
      {"=5F_", "_ "},
      {"a=\r\nb", "a=\r\nb"},  // a header word has no soft line breaks
      {"x=00y", std::string("x\0y", 3)},
      {"end=", "end="},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // a word inside longer text: the bytes after it stay as they are
    std::string text = c.in + "?=rest";
    const std::size_t n = codecs::decode_qp_word(text.data(), c.in.size());
    EXPECT_EQ(text.substr(0, n), c.want);
    EXPECT_EQ(text.substr(c.in.size()), "?=rest");
  }
}

// An "=" is an escape only with two hex digits of either case after it; any other "=" is kept
// and what follows it is read as usual. Every body entry point gives the same, and so does a
// header word except at line ends, which only body text breaks at.
TEST(QuotedPrintable, equals_without_two_hex_digits_stays_as_written) {
  struct Case {
    std::string in;
    std::string body;  // body mode
    std::string word;  // header-word mode
  };
  const std::string pad(70, 'x');  // a long line goes through the run-at-a-time paths
  const Case cases[] = {
      {"version=\"1.0\"\r\n", "version=\"1.0\"\r\n", "version=\"1.0\"\r\n"},
      {"=\"\"", "=\"\"", "=\"\""},
      {"=4g", "=4g", "=4g"},
      {"=g4 =4", "=g4 =4", "=g4 =4"},  // "=4" at the end stays, with a warning
      {"=3d=3D", "==", "=="},
      {"caf=e9=E9=eA", "caf\xE9\xE9\xEA", "caf\xE9\xE9\xEA"},
      {"==41", "=A", "=A"},  // the bytes after a kept "=" are read normally
      {"=\xC3\xA9", "=\xC3\xA9", "=\xC3\xA9"},
      {"a_=5f", "a__", "a _"},
      {"soft=\r\n", "soft", "soft=\r\n"},
      {"soft=\n", "soft", "soft=\n"},
      {"soft=", "soft", "soft="},  // a last line without its line end
      {"a=3\n", "a=3\n", "a=3\n"},
      {pad + "<a href=3D\"x\" rel=\"y\">=\r\n", pad + "<a href=\"x\" rel=\"y\">",
       pad + "<a href=\"x\" rel=\"y\">=\r\n"},
      {pad + "=4g=4G=3d" + pad + "=\"" + pad + "=", pad + "=4g=4G=" + pad + "=\"" + pad,
       pad + "=4g=4G=" + pad + "=\"" + pad + "="},
  };
  base::set_log_output(base::log_stderr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const codecs::QpOptions defaults;
    for (const int mode : {0, 1}) {
      Buffer b(c.in);
      int n = 0;
      capture_stderr([&] { n = codecs::decode_quoted_printable(b.data.get(), mode, defaults); });
      EXPECT_EQ(b.bytes(n), mode == 1 ? c.word : c.body) << "mode " << mode;
    }
    std::string word = c.in + "?=";
    std::size_t n = 0;
    capture_stderr([&] { n = codecs::decode_qp_word(word.data(), c.in.size()); });
    EXPECT_EQ(word.substr(0, n), c.word);
    for (const int vectors : {1, 0}) {
      codecs::QpOptions options;
      options.vectors = vectors;
      std::string src = c.in + std::string(codecs::qp_body_slack, '3');
      std::string dst(c.in.size() + codecs::qp_body_slack, '#');
      capture_stderr(
          [&] { n = codecs::decode_qp_body(src.data(), c.in.size(), dst.data(), options); });
      EXPECT_EQ(dst.substr(0, n), c.body) << "vectors " << vectors;
    }
  }
}
