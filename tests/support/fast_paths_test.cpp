// The run-at-a-time paths of the line decoders and tests give exactly what the character rules
// give, on random text built mostly from the characters those rules treat specially.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/libmime-decoders.h"
#include "support/logger.h"
#include "testing.h"

namespace {

using testing_support::capture_stderr;

// Quoted-printable decoding, one character at a time: "=" with a line-end byte after it is a
// soft break (the "=" and up to two line-end bytes vanish), "=" with two characters after it is
// one byte (a non-hex digit counts as 0), "=" as the last character is dropped, "=" with only one
// character after it stays (and warns); in a header word "_" is a space.
struct QpResult {
  std::string text;
  int warnings = 0;
};

QpResult reference_qp(const std::string& s, bool header_word) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
  QpResult r;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (c != '=') {
      r.text += (c == '_' && header_word) ? ' ' : c;
      ++i;
    } else if (i + 1 == n) {
      break;
    } else if (line_end(s[i + 1])) {
      i += 2;
      if (i < n && line_end(s[i])) ++i;
    } else if (i + 2 < n) {
      r.text += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 3;
    } else {
      r.text += '=';
      ++r.warnings;
      ++i;
    }
  }
  return r;
}

std::string random_text(std::mt19937& rng, const std::string& alphabet, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(FastPaths, quoted_printable_matches_the_character_rules) {
  MDECODE_init();
  LOGGER_set_output_mode(LOGGER_STDERR);
  const std::string alphabet = "===AaF09gz_ \t\r\n\x80\xff.";
  std::mt19937 rng(7);
  int want_warnings = 0;
  std::string mismatch;
  const std::string err = capture_stderr([&] {
    for (int round = 0; round < 20000 && mismatch.empty(); ++round) {
      const std::string in = random_text(rng, alphabet, round % 10 == 0 ? 3000 : 40);
      for (const int mode : {0, 1}) {
        const QpResult want = reference_qp(in, mode == 1);
        want_warnings += want.warnings;
        std::string buf = in;
        const int n = MDECODE_decode_quoted_printable(buf.data(), mode);
        if (n < 0 || std::string(buf.data(), static_cast<std::size_t>(n)) != want.text ||
            buf[static_cast<std::size_t>(n)] != '\0') {
          mismatch = "mode " + std::to_string(mode) + " input '" + in + "'";
        }
      }
    }
  });
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(static_cast<int>(count(err, "WARNING: Ran out of characters")), want_warnings);
}
