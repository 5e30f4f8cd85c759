// The run-at-a-time paths of the line decoders and tests give exactly what the character rules
// give, on random text built mostly from the characters those rules treat specially.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "codecs/quoted_printable.h"
#include "mime/line_reader.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::capture_stderr;

// Quoted-printable decoding, one character at a time: "=" with two hex digits after it is one
// byte; in body text "=" with a line-end byte after it is a soft break (the "=" and up to two
// line-end bytes vanish) and "=" as the last character is dropped; every other "=" stays, and
// warns when only one character other than a line end follows it; in a header word "_" is a
// space.
struct QpResult {
  std::string text;
  int warnings = 0;
};

QpResult reference_qp(const std::string& s, bool header_word) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
  QpResult r;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (c != '=') {
      r.text += (c == '_' && header_word) ? ' ' : c;
      ++i;
    } else if (!header_word && i + 1 == n) {
      break;
    } else if (!header_word && line_end(s[i + 1])) {
      i += 2;
      if (i < n && line_end(s[i])) ++i;
    } else if (i + 2 < n && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      r.text += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 3;
    } else {
      if (i + 2 == n && !line_end(s[i + 1])) ++r.warnings;
      r.text += '=';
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
  const codecs::QpOptions options;
  base::set_log_output(base::log_stderr);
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
        const int n = codecs::decode_quoted_printable(buf.data(), mode, options);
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

namespace {

// A buffer of exactly n bytes, so that a read or write past it is caught by the sanitizers.
std::unique_ptr<char[]> exact_copy(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + (s.empty() ? 1 : 0));
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

// Quoted-printable text of up to `max_tokens` pieces: escapes with hex digits of either case and
// with non-hex digits, soft breaks of every kind, "=" alone and doubled, and runs of plain bytes
// of every length around the 16 and 32 bytes a step of the decoder looks at.
std::string random_qp(std::mt19937& rng, std::size_t max_tokens) {
  static const char* const tokens[] = {"=C3",   "=af",  "=3D", "=0A", "=\n", "=\r\n", "=\r\r",
                                       "=\n\n", "=\r=", "=G1", "=4g", "==",  "=",     "=\r",
                                       "a",     "_",    " ",   "\n",  "\r"};
  std::uniform_int_distribution<std::size_t> count(0, max_tokens);
  std::uniform_int_distribution<std::size_t> token(0, std::size(tokens) - 1);
  std::uniform_int_distribution<std::size_t> run(0, 40);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n) {
    const std::size_t t = token(rng);
    if (t == std::size(tokens) - 5) {
      s.append(run(rng), 'x');
      continue;
    }
    for (const char* p = tokens[t]; *p != '\0'; ++p) s += *p;
  }
  return s;
}

}  // namespace

TEST(FastPaths, quoted_printable_body_into_a_buffer_matches_the_character_rules) {
  codecs::QpOptions options;
  base::set_log_output(base::log_stderr);
  // runs of every length between the "=", line ends and the end, the word size either side
  // The input and the output buffer are followed by exactly the room the decoder may use; what
  // follows the input there looks like quoted-printable text too, which must not be taken.
  const std::string alphabets[] = {"===AaF09gz_ \t\r\n\x80\xff.", "abcdefghijklmnop=\r\n",
                                   "abcdefghijklmnopqrstuvwxyz0123456789 ="};
  const std::size_t slack = codecs::qp_body_slack;
  std::mt19937 rng(11);
  int want_warnings = 0;
  std::string mismatch;
  const std::string err = capture_stderr([&] {
    for (int round = 0; round < 40000 && mismatch.empty(); ++round) {
      const std::size_t shape = static_cast<std::size_t>(round) % 4;
      const std::string in = shape == 3
                                 ? random_qp(rng, round % 10 == 3 ? 300 : 12)
                                 : random_text(rng, alphabets[shape], round % 10 == 0 ? 1100 : 70);
      const std::string after = random_text(rng, "=A0\r\n", slack);
      // with and without the vector decoder (where the processor has it), and with decoding off
      for (const int setting : {2, 1, 0}) {
        options.decode = setting > 0 ? 1 : 0;
        options.vectors = setting == 2 ? 1 : 0;
        const QpResult want = setting > 0 ? reference_qp(in, false) : QpResult{in, 0};
        want_warnings += want.warnings;
        const auto src = exact_copy(in + after + std::string(slack - after.size(), '='));
        const auto dst = exact_copy(std::string(in.size() + slack, '#'));
        const std::size_t n = codecs::decode_qp_body(src.get(), in.size(), dst.get(), options);
        if (n > in.size() || std::string(dst.get(), n) != want.text ||
            std::string(src.get(), in.size()) != in) {
          mismatch = "setting " + std::to_string(setting) + " input '" + in + "'";
        }
      }
    }
  });
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(static_cast<int>(count(err, "WARNING: Ran out of characters")), want_warnings);
}

namespace {

// ---- the line rules of read_line, one character at a time over the whole input ----

struct RefLine {
  std::string text;
  int trueblank = 0;
  bool operator==(const RefLine&) const = default;
};

struct RefLines {
  std::vector<RefLine> lines;
  bool cr_lines = false;  // CR alone ends lines at the end
};

// The first line end decides: CR alone makes CR, LF and CR LF line ends; LF or CR LF makes LF
// (a CR before it included) the only line end. A line longer than `allowance` comes in pieces;
// NUL reads as space.
RefLines reference_lines(const std::string& s, std::size_t allowance) {
  const auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  enum { undecided, lf, cr } mode = undecided;
  RefLines r;
  const std::size_t n = s.size();
  char last = 0;
  for (std::size_t pos = 0; pos < n;) {
    std::size_t b = pos;
    while (b < n && s[b] != '\n' && !(mode != lf && s[b] == '\r')) ++b;
    const bool found = b < n;
    std::size_t end = n - 1;
    if (found) {
      const bool crlf = s[b] == '\r' && b + 1 < n && s[b + 1] == '\n';
      end = crlf ? b + 1 : b;
      if (mode == undecided) mode = s[b] == '\r' && !crlf ? cr : lf;
    }
    const std::size_t stretch = end - pos + 1;
    const std::size_t take = std::min(stretch, allowance);
    std::string text = s.substr(pos, take);
    std::replace(text.begin(), text.end(), '\0', ' ');
    const bool empty = text[0] == '\n' ||
                       (text[0] == '\r' && (mode == cr || (text.size() > 1 && text[1] == '\n')));
    const int blank = is_break(last) && empty ? 1 : 0;
    last = found && take == stretch ? text.back() : '\0';
    r.lines.push_back({text, blank});
    pos += take;
  }
  r.cr_lines = mode == cr;
  return r;
}

// Input made of the pieces the line rules care about, `size` characters or a little more.
std::string random_lines(std::mt19937& rng, std::size_t size, bool lone_crs) {
  const std::string words[] = {
      "some words",         "=",        "=3D",  "a",      "\r\n",   "\n", "\r\n", "\n",
      std::string(1, '\0'), "\r\n\r\n", "\n\n", "\n\r\n", "x=\r\n", "\r", "\n\r", "\r\r"};
  const std::size_t kinds = lone_crs ? std::size(words) : std::size(words) - 3;
  std::uniform_int_distribution<std::size_t> pick(0, kinds - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> around(1015, 1030);
  std::string s;
  while (s.size() < size) {
    if (percent(rng) < 3) {
      s += std::string(around(rng), 'L');  // a line near the read limit
    } else {
      s += words[pick(rng)];
    }
  }
  return s;
}

std::string printable_end(const std::string& s) {
  std::string r;
  for (const char c : s) {
    r += c == '\n'   ? std::string("\\n")
         : c == '\r' ? std::string("\\r")
         : c == '\0' ? std::string("\\0")
                     : std::string(1, c);
  }
  return r;
}

struct StreamCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The lines of `data` as read_line gives them, or as the text decoder reads them: a common
// line where it lies, any other through read_line with its length.
RefLines read_all(const std::string& data, bool common_lines_in_place) {
  std::string copy = data;
  std::unique_ptr<std::FILE, StreamCloser> fp{::fmemopen(copy.data(), copy.size(), "rb")};
  mime::LineEnds ends;
  auto f = std::make_unique<mime::LineReader>(fp.get(), ends);
  RefLines r;
  std::array<char, 1023> line{};
  for (;;) {
    std::size_t length = 0;
    const char* text = common_lines_in_place ? f->plain_line(1022, &length) : nullptr;
    if (text == nullptr) {
      if (f->read_line(line.data(), 1023, &length) == nullptr) break;
      if (length != std::strlen(line.data())) return {};
      text = line.data();
    } else if (f->buffer_end() - (text + length) < mime::plain_line_readable) {
      return {};  // the bytes after a common line must be readable
    }
    r.lines.push_back({std::string(text, length), f->last_line_blank()});
  }
  r.cr_lines = ends.cr_breaks();
  return r;
}

}  // namespace

TEST(FastPaths, common_lines_read_as_the_line_rules_say) {
  base::set_log_output(base::log_stderr);
  std::mt19937 rng(5);
  for (int round = 0; round < 24; ++round) {
    // Inputs over several blocks; half of them with lone CRs, and some of those with a first
    // line that ends in CR alone, which makes CR end every line.
    const std::string first = round % 4 == 3 ? "first\r" : "";
    const std::string input =
        first + random_lines(rng, round % 4 == 0 ? 200000 : 3000, round % 2 == 1);
    const RefLines want = reference_lines(input, 1022);
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE("round " + std::to_string(round) + (in_place ? " in place" : " copied"));
      const RefLines got = read_all(input, in_place);
      ASSERT_EQ(got.lines.size(), want.lines.size());
      for (std::size_t i = 0; i < want.lines.size(); ++i) {
        ASSERT_EQ(got.lines[i], want.lines[i]) << "line " << i;
      }
      EXPECT_EQ(got.cr_lines, want.cr_lines);
    }
  }
}

TEST(FastPaths, line_ends_swept_over_the_block_edge) {
  base::set_log_output(base::log_stderr);
  const std::string ends[] = {
      "\n\r\n", "\n\rx", "\n\r\r", "\r\n\r\n", "=\r\n", "\n\n", std::string("\n\0\n", 3),
      "\rx",    "\r\r"};
  const std::size_t block = mime::block_size;
  for (const std::string& end : ends) {
    for (const char* first : {"", "c\r"}) {  // an LF message, and a CR one
      for (std::size_t at = block - 6; at <= block + 3; ++at) {
        // short lines up to `at`, where the line end starts
        std::string input = first;
        while (input.size() + 80 < at) input += std::string(69, 'f') + "\n";
        input += std::string(at - input.size(), 'g') + end + "tail\nlast\n";
        const RefLines want = reference_lines(input, 1022);
        for (const bool in_place : {false, true}) {
          SCOPED_TRACE(printable_end(end) + " at " + std::to_string(at) + " first " +
                       printable_end(first) + (in_place ? " in place" : ""));
          const RefLines got = read_all(input, in_place);
          EXPECT_EQ(got.lines, want.lines);
          EXPECT_EQ(got.cr_lines, want.cr_lines);
        }
      }
    }
  }
}
