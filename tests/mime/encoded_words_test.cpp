#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "codecs/base64.h"
#include "codecs/quoted_printable.h"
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

constexpr int text_length = -1;  // the size the header reader passes

std::string decode_iso(const std::string& s, int size = text_length) {
  Buffer b(s);
  const mime::EncodedWordOptions options;
  mime::decode_encoded_words(b.data.get(), size == text_length ? static_cast<int>(s.size()) : size,
                             options);
  EXPECT_NE(std::memchr(b.data.get(), '\0', b.size), nullptr);
  return b.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Decoders : public ::testing::Test {
 protected:
  void SetUp() override { base::set_log_output(base::log_stderr); }
};

TEST_F(Decoders, iso_words_in_header_text) {
  struct Case {
    std::string in;
    int size;  // -1: the text's length, as the header reader passes it
    std::string want;
  };
  const Case cases[] = {
      {"=?iso-8859-1?Q?caf=E9_cr=E8me.doc?=", -1, "caf\xE9 cr\xE8me.doc"},
      {"=?utf-8?B?SGVsbG8=?=", -1, "Hello"},
      {"=?UTF-8?b?SGk=?=", -1, "Hi"},
      {"=?x?q?a=5Fb?=", -1, "a_b"},
      {"Content-Type: text/plain; name=\"=?x?Q?a_b?=\"; x=1\r\n", -1,
       "Content-Type: text/plain; name=\"a b\"; x=1\r\n"},
      {"=?x?Q?a?==?x?Q?b?=", -1, "ab"},
      {"=?a?Q?x?= =?a?Q?y?=", -1, "xy"},
      {"Subject: =?a?Q?x?=\r\n\t=?a?B?eQ==?= z", -1, "Subject: xy z"},
      // Decoded text is searched again: alone, with the byte before it, with the text after it.
      {"=?a?Q?=3D=3Fb=3FQ=3Fz=3F=3D?=", -1, "z"},
      {"==?a?Q?=3Fb=3FQ=3Fz=3F=3D?=", -1, "z"},
      {"=?a?Q?=3D?=?b?Q?z?=", -1, "z"},
      {"=?a?B?PT9iP1E/ej89?=", -1, "z"},
      // Words that are not decoded stay as written; the text after them is still decoded.
      {"A =?x?Z?abc?= B", -1, "A =?x?Z?abc?= B"},
      {"A =?x?Z?abc?= B =?x?Q?c?=", -1, "A =?x?Z?abc?= B c"},
      {"=?\?Q?abc?= =?x?Q?c?=", -1, "=?\?Q?abc?= c"},
      {"=?a?\?abc?= =?x?Q?c?=", -1, "=?a?\?abc?= c"},
      {"=?a?Q?\?= =?x?Q?c?=", -1, "=?a?Q?\?= c"},
      {"=?=?a?Q?x?=", -1, "=?x"},  // the search goes on right after a rejected "=?"
      {"=?\?\?\?=", -1, "=?\?\?\?="},
      {"=?a?Q?abc", -1, "=?a?Q?abc"},
      {"=?a?Q?abc?", -1, "=?a?Q?abc?"},
      {"=?a?Q?ab", -1, "=?a?Q?ab"},
      {"?= =?a?Q", -1, "?= =?a?Q"},
      {"=?", -1, "=?"},
      {"", -1, ""},
      // The word ends two bytes after its third "?", "=" or not.
      {"=?a?Q?b?x rest?=", -1, "b rest?="},
      {"=?a?B?=?", -1, ""},
      // Decoded NUL, CR and LF bytes become "_": they never end the text or its line.
      {"=?a?Q?x=00y?= tail", -1, "x_y tail"},
      {"=?a?B?AAAA?=tail", -1, "___tail"},
      {"=?a?Q?a=0D=0Ab=0A=0Dc?= d", -1, "a__b__c d"},
      {"=?a?B?eA0KWC1Gb286IGJhcg==?=", -1, "x__X-Foo: bar"},
      {"=?\xFF?Q?\xE9=E9?=\xFF", -1, "\xE9\xE9\xFF"},
      // Results are cut to size - 1 bytes, at each rewrite.
      {"=?a?Q?x?=ABCDEFG=?a?Q?y?=", 15, "xABCDEFG=?a?Q?"},
      {"0123456789=?a?Q?x?=", 5, "0123"},
      {"=?a?Q?xyz?=0123", 3, "xy"},
      {"=?a?Q?x?=", 1, ""},
      {"no words here", 1, "no words here"},  // nothing is rewritten without a word
      {"=?a?Q?x?=", 0, "=?a?Q?x?="},
      {"=?a?Q?x?=", -5, "=?a?Q?x?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_iso(c.in, c.size), c.want);
  }
}

// Only white space between two encoded words goes, and only once both are decoded; white space
// next to plain text, inside a word and on a line of its own stays.
TEST_F(Decoders, iso_white_space_between_adjacent_words) {
  struct Case {
    std::string in;
    int size;
    std::string want;
  };
  const Case cases[] = {
      {"=?UTF-8?Q?Zo=C3=AB=2Epd?= =?UTF-8?Q?f?=", -1, "Zo\xC3\xAB.pdf"},
      {"=?a?Q?x?= \t  =?a?B?eQ==?=", -1, "xy"},
      {"=?a?Q?x?= =?a?Q?y?= =?a?Q?z?=", -1, "xyz"},
      {"=?a?Q?x?==?a?Q?y?=", -1, "xy"},
      // folds count as white space, in all three line ends
      {"=?a?Q?x?=\r\n =?a?Q?y?=", -1, "xy"},
      {"=?a?Q?x?=\n\t=?a?Q?y?=", -1, "xy"},
      {"=?a?Q?x?=\r =?a?Q?y?=", -1, "xy"},
      {"=?a?Q?x?= \r\n\t =?a?Q?y?=", -1, "xy"},
      // a line end not followed by a blank begins a header of its own
      {"Subject: =?a?Q?x?=\r\nFrom: =?a?Q?y?=", -1, "Subject: x\r\nFrom: y"},
      {"=?a?Q?x?=\r\n=?a?Q?y?=", -1, "x\r\ny"},
      {"=?a?Q?x?=\n\n =?a?Q?y?=", -1, "x\n\n y"},
      // white space next to plain text stays
      {"a =?a?Q?x?= b =?a?Q?y?= c", -1, "a x b y c"},
      {"=?a?Q?x?= .pdf", -1, "x .pdf"},
      // white space that a word decodes to is text
      {"=?a?Q?x_?= =?a?Q?_y?=", -1, "x  y"},
      {"=?a?Q?x=20?=\t=?a?B?IHk=?=", -1, "x  y"},
      // a word left as written separates the words around it
      {"=?a?Q?x?= =?a?Z?b?= =?a?Q?y?=", -1, "x =?a?Z?b?= y"},
      {"=?a?Q?x?= =?a?Q?\?= =?a?Q?y?=", -1, "x =?a?Q?\?= y"},
      {"=?a?Q?x?= =?a?Q?y", -1, "x =?a?Q?y"},
      // inside the quotes of a parameter, as Outlook writes a long name
      {"name=\"=?utf-8?B?UmVwb3J0IDIwMjQg?= =?utf-8?B?ZmluYWwucGRm?=\"; x=1", -1,
       "name=\"Report 2024 final.pdf\"; x=1"},
      // a word that arises from decoding is adjacent to the word after it
      {"=?a?B?PT9hP1E/eD89?= =?a?Q?y?=", -1, "xy"},
      {"=?a?B?ID0/YT9RP3g/PQ==?= =?a?Q?y?=", -1, " xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_iso(c.in, c.size), c.want);
  }
}

TEST_F(Decoders, iso_unknown_encoding_letter_is_logged) {
  const std::string err = capture_stderr(
      [&] { EXPECT_EQ(decode_iso("A =?x?Z?abc?= B =?x?Q?c?="), "A =?x?Z?abc?= B c"); });
  EXPECT_EQ(count(err,
                  ":MDECODE_decode_ISO:ERROR: The encoding character 'Z' is not a valid type "
                  "of encoding\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, "\n"), 1u) << err;
  // Empty fields are left without a message.
  EXPECT_EQ(capture_stderr([&] { decode_iso("=?\?Q?abc?= =?a?Q?\?="); }), "");
}

TEST_F(Decoders, iso_debug_lines) {
  mime::EncodedWordOptions options;
  options.debug = 1;
  const std::string err = capture_stderr([&] {
    std::string text = "=?a?Q?x_y?= =?a?B?eQ==?=";
    mime::decode_encoded_words(text.data(), static_cast<int>(text.size()), options);
    EXPECT_STREQ(text.c_str(), "x yy");
  });
  const char* want[] = {
      ":MDECODE_decode_ISO:DEBUG: Encoded String = 'x_y'\n",
      ":MDECODE_decode_ISO:DEBUG: Decoding filename using Quoted-Printable (x_y)\n",
      ":MDECODE_decode_ISO:DEBUG: Decoded String = 'x y'\n",
      ":MDECODE_decode_ISO:DEBUG: Encoded String = 'eQ=='\n",
      ":MDECODE_decode_ISO:DEBUG: Decoding filename using BASE64 (eQ==)\n",
      ":MDECODE_decode_ISO:DEBUG: Decoded String = 'y'\n",
  };
  std::size_t at = 0;
  for (const char* w : want) {
    SCOPED_TRACE(w);
    const auto p = err.find(w, at);
    ASSERT_NE(p, std::string::npos) << err;
    at = p + std::strlen(w);
  }
  EXPECT_EQ(count(err, "\n"), 6u) << err;
  EXPECT_EQ(count(err, "libmime-decoders:"), 6u) << err;
  EXPECT_EQ(capture_stderr([&] { decode_iso("=?a?Q?x_y?="); }), "");
}

// ---------------------------------------------------------------------------------------------
// Reference: the plain repeated passes. Each pass looks for the first "=?" at or after `floor`,
// decodes that one word and rebuilds the whole text; the next pass searches from `floor` again.
// A word that is not decoded is left as written and `floor` moves just past its "=?", so it is
// never looked at again. A pass that finds no word, no "?=" after the "=?", or fewer than three
// "?" after it ends the decoding. Every byte carries how many nested decodings made it; a word
// with a byte made by 16 of them is left as written. When a word is decoded and only blanks and
// folds lie between the end of the word decoded before it and its "=?", they go.
constexpr unsigned char reference_max_nesting = 16;

bool is_fold_space(const std::string& gap) {
  static const std::regex fold_space("([ \t]|(\r\n|\n|\r)[ \t])*");
  return std::regex_match(gap, fold_space);
}

struct Reference {
  std::string text;
  int errors = 0;
  bool too_deep = false;
};

Reference reference_decode(const std::string& input, int size) {
  constexpr auto npos = std::string::npos;
  Reference ref{input};
  if (size < 1) return ref;
  const auto limit = static_cast<std::size_t>(size - 1);
  std::string& t = ref.text;
  std::vector<unsigned char> depth(t.size(), 0);
  std::size_t floor = 0;
  std::size_t last_end = npos;  // where the word decoded last ended
  for (;;) {
    std::size_t s = t.find("=?", floor);
    if (s == npos || t.find("?=", s + 2) == npos) break;
    const std::size_t q1 = t.find('?', s + 2);
    if (q1 == npos) break;
    const std::size_t q2 = t.find('?', q1 + 1);
    if (q2 == npos) break;
    const std::size_t q3 = t.find('?', q2 + 1);
    if (q3 == npos) break;
    const std::size_t end = std::min(q3 + 2, t.size());
    if (q1 == s + 2 || q2 == q1 + 1 || q3 == q2 + 1) {
      floor = s + 2;
      continue;
    }
    const char letter = t[q1 + 1];
    if (std::string("QqBb").find(letter) == npos) {
      ++ref.errors;
      floor = s + 2;
      continue;
    }
    const unsigned char d = *std::max_element(depth.begin() + static_cast<long>(s),
                                              depth.begin() + static_cast<long>(end));
    if (d >= reference_max_nesting) {
      ref.too_deep = true;
      floor = s + 2;
      continue;
    }
    std::string encoded = t.substr(q2 + 1, q3 - q2 - 1);
    std::size_t decoded_length = 0;
    if (letter == 'Q' || letter == 'q') {
      decoded_length = static_cast<std::size_t>(
          codecs::decode_quoted_printable(encoded.data(), 1, codecs::QpOptions{}));
    } else {
      decoded_length = codecs::decode_base64_in_place(encoded.data(), encoded.size());
    }
    std::string decoded = encoded.substr(0, decoded_length);
    std::replace_if(
        decoded.begin(), decoded.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; },
        '_');
    if (last_end != npos && s >= last_end && is_fold_space(t.substr(last_end, s - last_end))) {
      s = last_end;
    }
    last_end = s + decoded.size();
    std::string next = t.substr(0, s) + decoded + t.substr(end);
    std::vector<unsigned char> next_depth(depth.begin(), depth.begin() + static_cast<long>(s));
    next_depth.insert(next_depth.end(), decoded.size(), static_cast<unsigned char>(d + 1));
    next_depth.insert(next_depth.end(), depth.begin() + static_cast<long>(end), depth.end());
    if (next.size() > limit) {
      next.resize(limit);
      next_depth.resize(limit);
    }
    t = std::move(next);
    depth = std::move(next_depth);
  }
  return ref;
}

std::string q_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string b64_encode(const std::string& s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// `levels` encoded words, each holding the next, around `inner`.
std::string nest(std::string inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    inner = (i % 2 == 0) ? "=?a?Q?" + q_encode(inner) + "?=" : "=?a?B?" + b64_encode(inner) + "?=";
  }
  return inner;
}

void expect_like_reference(const std::vector<std::string>& inputs, const std::vector<int>& sizes) {
  int want_errors = 0;
  bool want_deep = false;
  std::string err = capture_stderr([&] {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string& in = inputs[i];
      const int size = sizes[i];
      const Reference ref = reference_decode(in, size);
      want_errors += ref.errors;
      want_deep = want_deep || ref.too_deep;
      const std::string got = decode_iso(in, size);
      if (got != ref.text) {
        ADD_FAILURE() << "input '" << in << "' size " << size << ": got '" << got
                      << "', reference '" << ref.text << "'";
        return;
      }
    }
  });
  EXPECT_EQ(count(err, ":MDECODE_decode_ISO:ERROR: The encoding character"),
            static_cast<std::size_t>(want_errors));
  EXPECT_EQ(count(err, ":MDECODE_decode_ISO:WARNING:") > 0, want_deep);
}

TEST_F(Decoders, iso_single_walk_matches_repeated_passes_on_fixed_cases) {
  const std::vector<std::string> inputs = {
      "=?a?Q?=3D=3F?= =?b?Q?c?=",
      "=?a?Q?=3D?==?a?Q?=3F?=b?Q?c?=",
      "===?a?Q?=3F?=a?Q?=3F=3F?=b?Q?=3Fz?=",
      "=?x?=?a?Q?QQ?= =?b?Q?z?=",
      "=?a?Q?b?c?=",
      "=?a?B?PT9hP1E/eD89?==?a?Q?y?=",
      "x=?a?Q?=3D?=?=?a?Q?y?=",
      "=?a?Q?=3F?==?a?Q?b?=",
      "=?a?q?_=3D=3F_?=?Q?x?=",
      "=?=?=?=?=?a?Q?x?=",
      "=?a?Q?x?=?=?a?Q?y?=?=",
      "a=?b?Q?=3D?=?c?Q?=3D?=?d?Q?e?=",
      nest("deep.txt", 5),
      nest("a b=?c?Q?d?=", 4),
  };
  std::vector<int> sizes;
  for (const auto& s : inputs) sizes.push_back(static_cast<int>(s.size()));
  expect_like_reference(inputs, sizes);
  for (auto& s : sizes) s = s / 2 + 1;
  expect_like_reference(inputs, sizes);
}

TEST_F(Decoders, iso_single_walk_matches_repeated_passes_on_random_text) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "=?QBqb_ax3DF4 ";
  const std::vector<std::string> pieces = {
      "=?",  "?=", "?Q?", "?B?", "?q?", "=3F", "=3D", "=",      "?",     "a",  "x",  "_",   "PT9",
      "Pz0", "QQ", "==",  "=00", "?Z?", " ",   "=5F", "=?a?Q?", "\r\n ", "\n", "\t", "=20", "ID0/"};
  std::vector<std::string> inputs;
  std::vector<int> sizes;
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) {
      if (i % 2 == 0) {
        s += alphabet[rng() % alphabet.size()];
      } else {
        s += pieces[rng() % pieces.size()];
      }
    }
    inputs.push_back(s);
    const int n = static_cast<int>(s.size());
    sizes.push_back(rng() % 4 == 0 ? static_cast<int>(rng() % (n + 2)) : n);
  }
  expect_like_reference(inputs, sizes);
}

TEST_F(Decoders, iso_nested_words_decode_to_a_bound) {
  // Sixteen levels decode completely; the seventeenth is left as written, with one warning.
  EXPECT_EQ(decode_iso(nest("deep name.txt", 16)), "deep name.txt");
  const std::string too_deep = nest("deep name.txt", 17);
  std::string got;
  const std::string err = capture_stderr([&] { got = decode_iso(too_deep); });
  EXPECT_EQ(got, nest("deep name.txt", 1));
  EXPECT_EQ(count(err, ":MDECODE_decode_ISO:WARNING:"), 1u) << err;
  const Reference ref = reference_decode(too_deep, static_cast<int>(too_deep.size()));
  EXPECT_EQ(ref.text, got);
  EXPECT_TRUE(ref.too_deep);
}

TEST_F(Decoders, iso_many_words_in_one_header) {
  std::string in = "Subject:";
  std::string want = "Subject:";
  char word[64];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(word, sizeof word, " =?iso-8859-1?Q?w=E9%d?=", i);
    in += word;
    // the space between two words goes; the one after "Subject:" stays
    std::snprintf(word, sizeof word, "%sw\xE9%d", i == 0 ? " " : "", i);
    want += word;
  }
  in += "\r\nContent-Type: text/plain; name=\"=?utf-8?B?ZW5jb2RlZC50eHQ=?=\"\r\n";
  want += "\r\nContent-Type: text/plain; name=\"encoded.txt\"\r\n";
  EXPECT_EQ(decode_iso(in), want);

  // Adjacent words, and a long run of words each rejected.
  std::string adjacent;
  std::string rejected;
  for (int i = 0; i < 100000; ++i) {
    adjacent += "=?a?B?eA==?=";
    rejected += "=?a?Z?x?=";
  }
  EXPECT_EQ(decode_iso(adjacent), std::string(100000, 'x'));
  std::string err = capture_stderr([&] { EXPECT_EQ(decode_iso(rejected), rejected); });
  EXPECT_EQ(count(err, "'Z' is not a valid type"), 100000u);
}

TEST_F(Decoders, iso_hostile_text_stays_inside_its_buffer) {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  const int n = 100000;
  const Case cases[] = {
      {repeat("?", n), repeat("?", n)},
      {repeat("=", n), repeat("=", n)},
      {"=?" + repeat("a", n), "=?" + repeat("a", n)},
      {"=?a?Q?" + repeat("=", n) + "?=", repeat("=", n)},  // no escapes: every "=" stays
      {"=?a?B?" + repeat("=", n) + "?=", ""},
      {"=?a?Q?" + repeat("x", n) + "?=", repeat("x", n)},
      {"=?a?B?" + repeat("eHh4", n) + "?=", repeat("xxx", n)},
      {repeat("=?=", n), repeat("=?=", n)},
      // decodes to words without a closing "?=" anywhere: nothing more to decode
      {"=?a?B?" + repeat("eD0/YT9RP3g/", n) + "?=", repeat("x=?a?Q?x?", n)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    std::string got;
    capture_stderr([&] { got = decode_iso(c.in); });
    EXPECT_TRUE(got == c.want) << got.substr(0, 80);
  }
  // The same shapes, smaller, against the plain passes.
  std::vector<std::string> small;
  std::vector<int> sizes;
  for (const std::string unit : {"?", "=", "=?=", "=?a?Q?", "=?a?Q?=3D=3F", "?=", "=?a?B?PT9"}) {
    small.push_back(repeat(unit, 700) + "?=");
    small.push_back("=?a?Q?" + repeat(unit, 700) + "?=");
  }
  for (const auto& s : small) sizes.push_back(static_cast<int>(s.size()));
  expect_like_reference(small, sizes);
}

}  // namespace

namespace {

struct Stretch {
  std::size_t begin;
  std::size_t end;
  std::string charset;
  bool operator==(const Stretch&) const = default;
};

void PrintTo(const Stretch& s, std::ostream* os) {
  *os << "{" << s.begin << ", " << s.end << ", \"" << s.charset << "\"}";
}

}  // namespace

TEST_F(Decoders, iso_words_tell_the_charset_of_each_stretch) {
  struct Case {
    std::string in;
    std::string want;
    std::vector<Stretch> stretches;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt", {{0, 9, ""}}},
      {"a =?koi8-r?B?8NLJ18XU?= b",
       "a \xf0\xd2\xc9\xd7\xc5\xd4 b",
       {{0, 2, ""}, {2, 8, "koi8-r"}, {8, 10, ""}}},
      // adjacent words in one charset, its name in either case, make one stretch
      {"=?UTF-8?Q?Zo=C3?= =?utf-8?Q?=AB.pdf?=", "Zo\xc3\xab.pdf", {{0, 8, "UTF-8"}}},
      {"=?iso-8859-1?Q?=E9?= =?koi8-r?Q?=F0?=",
       "\xe9\xf0",
       {{0, 1, "iso-8859-1"}, {1, 2, "koi8-r"}}},
      // a word that arises from decoding another is in its own charset
      {"x=?us-ascii?Q?=3D=3Fkoi8-r=3FQ=3F=F0=3F=3D?=", "x\xf0", {{0, 1, ""}, {1, 2, "koi8-r"}}},
      // a word left as written is text without a charset
      {"=?utf-8?X?abc?= =?utf-8?Q?=C3=A9?=",
       "=?utf-8?X?abc?= \xc3\xa9",
       {{0, 16, ""}, {16, 18, "utf-8"}}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string log = capture_stderr([&] {
      Buffer b(c.in);
      mime::WordCharsets charsets;
      mime::decode_encoded_words(b.data.get(), static_cast<int>(b.size), {}, &charsets);
      EXPECT_EQ(b.str(), c.want);
      std::vector<Stretch> got;
      for (const auto& s : charsets.stretches) got.push_back({s.begin, s.end, s.charset});
      EXPECT_EQ(got, c.stretches);
      // the same text as without the charsets asked for
      EXPECT_EQ(decode_iso(c.in, static_cast<int>(c.in.size() + 1)), c.want);
    });
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  }
}
