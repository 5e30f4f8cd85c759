#include "unpack/body_writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "codecs/quoted_printable.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "testing.h"
#include "unpack/follow_ups.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// An input stream over a copy of `data`, read through a LineReader on the run's line ends.
class MemStream {
 public:
  MemStream(std::string data, mime::LineEnds& ends) : data_(std::move(data)) {
    fp_ = data_.empty() ? std::tmpfile() : ::fmemopen(data_.data(), data_.size(), "rb");
    if (fp_ == nullptr) std::abort();
    f_ = std::make_unique<mime::LineReader>(fp_, ends);
  }
  ~MemStream() { std::fclose(fp_); }
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;
  mime::LineReader* get() { return f_.get(); }
  // Everything the decoder left unread.
  std::string rest() {
    std::string r;
    for (int c = f_->get_byte(); c >= 0; c = f_->get_byte()) {
      r.push_back(static_cast<char>(c));
    }
    return r;
  }

 private:
  std::string data_;
  std::FILE* fp_ = nullptr;
  std::unique_ptr<mime::LineReader> f_;
};

struct Decoded {
  int result = 0;
  std::string out;
  std::string rest;
};

enum class Which { b64, text, raw };

class BodyDecoders : public ::testing::Test {
 protected:
  void SetUp() override { base::set_log_output(base::log_stderr); }

  std::unique_ptr<mime::PartHeaders> header(const char* name, int encoding = mime::ENCODING_7BIT) {
    auto h = std::make_unique<mime::PartHeaders>();
    std::snprintf(h->filename.data(), h->filename.size(), "%s", name);
    h->content_transfer_encoding = encoding;
    return h;
  }

  Decoded decode(Which which, const std::string& input, int encoding = mime::ENCODING_7BIT) {
    return decode(test_run, which, input, encoding);
  }
  // The same over a run of the caller's (a row of a table with a run of its own).
  Decoded decode(unpack::Run& run, Which which, const std::string& input,
                 int encoding = mime::ENCODING_7BIT) {
    // a body of an LF message, or of a CR one when the case says so
    run.line_ends.decide(cr_message_);
    MemStream in(input, run.line_ends);
    auto h = header("part.bin", encoding);
    Decoded d;
    const std::string dir = out_.str();
    switch (which) {
      case Which::b64:
        d.result = unpack::write_base64_body(in.get(), run, dir.c_str(), h.get());
        break;
      case Which::text:
        d.result = text_part(run, in.get(), dir.c_str(), h.get());
        break;
      case Which::raw:
        d.result = raw_part(run, in.get(), dir.c_str(), h.get());
        break;
    }
    d.out = read_file(out_ / "part.bin");
    d.rest = in.rest();
    return d;
  }

  // The text and raw writers with their follow-ups (the uudecoder), as the dispatch runs them.
  static int text_part(unpack::Run& run, mime::LineReader* in, const char* dir,
                       mime::PartHeaders* h) {
    return unpack::FollowUps(run, run).after_text(dir, h,
                                                  unpack::write_text_body(in, run, dir, h, 1));
  }
  static int raw_part(unpack::Run& run, mime::LineReader* in, const char* dir,
                      mime::PartHeaders* h) {
    return unpack::FollowUps(run, run).after_raw(dir, h,
                                                 unpack::write_raw_body(in, run, dir, h, 1));
  }
  int text_part(mime::LineReader* in, const char* dir, mime::PartHeaders* h) {
    return text_part(test_run, in, dir, h);
  }
  int raw_part(mime::LineReader* in, const char* dir, mime::PartHeaders* h) {
    return raw_part(test_run, in, dir, h);
  }

  ScratchDir out_;
  unpack::Run test_run;      // the case's own run
  bool cr_message_ = false;  // the body is read as one of a message with CR line ends
};

std::string printable(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c < 32 || c >= 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      r += buf;
    } else {
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

std::string base64(const std::string& data, std::size_t line_chars = 76) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(data[i]);
    const auto b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    const auto b2 = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
    enc += alphabet[b0 >> 2];
    enc += alphabet[((b0 << 4) | (b1 >> 4)) & 63];
    enc += i + 1 < data.size() ? alphabet[((b1 << 2) | (b2 >> 6)) & 63] : '=';
    enc += i + 2 < data.size() ? alphabet[b2 & 63] : '=';
  }
  std::string lines;
  for (std::size_t i = 0; i < enc.size(); i += line_chars) {
    lines += enc.substr(i, line_chars) + "\n";
  }
  return lines;
}

std::string uuencode(const std::string& name, const std::string& data, bool with_end) {
  auto ch = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(32 + v); };
  std::string s = "begin 644 " + name + "\n";
  for (std::size_t i = 0; i < data.size(); i += 45) {
    const std::size_t n = std::min<std::size_t>(45, data.size() - i);
    s += static_cast<char>(32 + n);
    for (std::size_t j = 0; j < n; j += 3) {
      auto at = [&](std::size_t k) {
        return k < n ? static_cast<unsigned char>(data[i + k]) : static_cast<unsigned char>(0);
      };
      const unsigned b0 = at(j), b1 = at(j + 1), b2 = at(j + 2);
      s += ch(b0 >> 2);
      s += ch(((b0 << 4) | (b1 >> 4)) & 63);
      s += ch(((b1 << 2) | (b2 >> 6)) & 63);
      s += ch(b2 & 63);
    }
    s += "\n";
  }
  s += "`\n";
  if (with_end) s += "end\n";
  return s;
}

// ---- reference: the base64 rules one character at a time over a string ----

struct RefOutcome {
  std::string out;
  int result = 0;
  std::size_t consumed = 0;
};

// Where a line read of at most 1023 characters starting at `pos` ends (one past it), by the
// reader's line-end rules in an LF message.
std::size_t ref_line_end(const std::string& in, std::size_t pos) {
  const std::size_t lf = in.find('\n', pos);
  const std::size_t end = lf != std::string::npos ? lf + 1 : in.size();  // a CR after it is data
  return std::min(end, pos + 1023);
}

// Byte i of the three that a group's four sextets make.
unsigned char group_byte(const int (&slots)[4], int i) {
  const int v = slots[0] << 18 | slots[1] << 12 | slots[2] << 6 | slots[3];
  return static_cast<unsigned char>(v >> (16 - 8 * i));
}

RefOutcome reference_decode_64(const std::string& in) {
  constexpr int end_of_data = INT_MIN;
  constexpr int none = INT_MAX;
  std::size_t pos = 0;
  int pushed = none;
  auto getc = [&]() -> int {
    if (pushed != none) {
      const int c = pushed;
      pushed = none;
      return c;
    }
    if (pos >= in.size()) return end_of_data;
    const auto b = static_cast<unsigned char>(in[pos++]);
    if (b == 0) return ' ';                           // NUL reads as a space
    return b >= 128 ? static_cast<int>(b) - 256 : b;  // negative, 0xFF included; never the end
  };
  auto value = [](int c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };

  RefOutcome r;
  int c = 0;
  do {
    c = getc();
  } while (c != end_of_data && c <= 32);
  pushed = c;

  int line_alpha = 0;
  int blank_run = 0;
  int stop_count = 0;
  bool end = false;
  bool crash = false;
  for (;;) {
    int slots[4] = {48, 48, 48, 48};
    int p = 0;
    while (p < 4) {
      c = getc();
      if (c == end_of_data) {
        for (int i = 0; i + 1 < p; ++i) r.out.push_back(static_cast<char>(group_byte(slots, i)));
        r.result = 242;
        r.consumed = pos;
        return r;
      }
      if (c == '\n') {
        ++blank_run;
        if (blank_run > 2) {
          end = true;
          break;
        }
        line_alpha = 0;
        continue;
      }
      if (c < 32) continue;
      blank_run = 0;
      if (c == '=') {
        if (p == 2) slots[2] = slots[3] = 0;
        if (p == 3) slots[3] = 0;
        stop_count = 4 - p;
        EXPECT_EQ(pushed, none);
        pos = ref_line_end(in, pos);
        p = 4;
        break;
      }
      if (c == '-' && line_alpha == 0) {
        const int d = getc();
        if (d == '-') {
          crash = end = true;
          break;
        }
        pushed = d;
        continue;
      }
      const int v = value(c);
      if (v < 0) continue;
      slots[p++] = v;
      ++line_alpha;
    }
    // a complete group gives the bytes its padding leaves, an unfinished one those its
    // characters complete
    const int count = p == 4 ? 3 - stop_count : p - 1;
    for (int i = 0; i < count; ++i) r.out.push_back(static_cast<char>(group_byte(slots, i)));
    if (end || crash || stop_count > 0 || p != 4) break;
  }
  r.result = r.out.empty() ? 2 : 0;
  if (crash) r.result = 1;
  r.consumed = pos - (pushed != none && pushed != end_of_data ? 1 : 0);
  return r;
}

// ---- base64 ----

TEST_F(BodyDecoders, base64_ends_and_results) {
  struct Case {
    std::string input;
    std::string want_out;
    int want_result;
    std::string want_rest;
  };
  const Case cases[] = {
      {"QUJD\n--xyz\n", "ABC", 1, "xyz\n"},
      {"QUJDRA==\nnext\n", "ABCD", 0, "next\n"},
      {"QUJDRA== trailing text\nnext\n", "ABCD", 0, "next\n"},
      {"QUJDREU=\n", "ABCDE", 0, ""},
      {"QUJD=\nx", "ABC", 0, "x"},
      {"QUJDR=\nx", "ABC", 0, "x"},
      {"QUJDR\n\n\ntail", "ABC", 0, "tail"},
      {"***\n\n\nafter", "", 2, "after"},
      {"=", "", 2, ""},
      {"=\nnext", "", 2, "next"},
      {"\n\n\n\n--b\nx", "", 1, "b\nx"},
      {"\n\n\n\n", "", 242, ""},
      {"", "", 242, ""},
      {"QUJD\r\nRA==\r\nz", "ABCD", 0, "z"},
      {"QUJD\r\n\r\n\r\ntail", "ABC", 0, "tail"},
      {"QUJD\n\n   \n\nRA==\n", "ABCD", 0, ""},
      {"QUJD\n\n\t\n\nRA==\n", "ABC", 0, "\nRA==\n"},  // a tab does not break the run
      {"QUJDRA", "ABCD", 242, ""},  // a last group without padding gives its bytes
      {"QUJDRA\n\n", "ABCD", 242, ""},
      {"-QUJD\n\n\n", "ABC", 0, ""},
      {"QUJD\n-RA==\n", "ABCD", 0, ""},
      {"QU--JD\n\n\n", "ABC", 0, ""},
      {"QUJD\n--", "ABC", 1, ""},
      {"QUJD\n-", "ABC", 242, ""},
      {" \t\r\n\x80\xFEQUJD\n\n\n", "ABC", 0, ""},
      {"\n\n\n\nQUJD\n\n\n", "ABC", 0, ""},
      // 0xFF is dropped like the other bytes from 0x80
      {"QU\xFFJD\n\n\n", "ABC", 0, ""},
      {"\xFF\xFFQUJD=", "ABC", 0, ""},
      {"QUJD\xFF", "ABC", 242, ""},
      // a NUL byte reads as a space: it is dropped and breaks a blank run
      {std::string("QU\0JD\n\n\0\nRA==", 13), "ABCD", 0, ""},
      {"QU*J!D\x7f\n\n\n", "ABC", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.input));
    const Decoded d = decode(Which::b64, c.input);
    EXPECT_EQ(d.out, c.want_out);
    EXPECT_EQ(d.result, c.want_result);
    EXPECT_EQ(d.rest, c.want_rest);
    // the reference follows the same rules
    const RefOutcome ref = reference_decode_64(c.input);
    EXPECT_EQ(ref.out, c.want_out);
    EXPECT_EQ(ref.result, c.want_result);
    EXPECT_EQ(c.input.substr(ref.consumed), c.want_rest);
  }
}

// The last group of a body may lack its padding: two or three characters still give the one or
// two bytes they complete, wherever the data ends; a single character gives nothing.
TEST_F(BodyDecoders, base64_last_group_without_padding) {
  struct Case {
    std::string input;
    std::string want_out;
    int want_result;
    std::string want_rest;
  };
  const Case cases[] = {
      // before a boundary line
      {"QUJDRA\n--b\n", "ABCD", 1, "b\n"},
      {"QUJDREU\n--b\n", "ABCDE", 1, "b\n"},
      {"QUJDR\n--b\n", "ABC", 1, "b\n"},
      {"QUJDRA==\n--b\n", "ABCD", 0, "--b\n"},
      {"QUJDREU=\n--b\n", "ABCDE", 0, "--b\n"},
      {"QUJDREU\r\n--b\r\n", "ABCDE", 1, "b\r\n"},
      // at the end of the input
      {"QUJDRA", "ABCD", 242, ""},
      {"QUJDREU\n", "ABCDE", 242, ""},
      {"QUJDR\r\n", "ABC", 242, ""},
      {"QQ", "A", 242, ""},
      // at a run of empty lines
      {"QUJDREU\n\n\nx", "ABCDE", 0, "x"},
      {"QQ\n\n\n", "A", 0, ""},
      {"Q\n\n\n", "", 2, ""},
      // split over lines, and between other bytes
      {"QUJD\nRE\nU\n--b\n", "ABCDE", 1, "b\n"},
      {"QUJDR\r\nE\r\n\r\n\r\n", "ABCD", 0, ""},
      {"QU JD*R\x80"
       "E U",
       "ABCDE", 242, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.input));
    const Decoded d = decode(Which::b64, c.input);
    EXPECT_EQ(d.out, c.want_out);
    EXPECT_EQ(d.result, c.want_result);
    EXPECT_EQ(d.rest, c.want_rest);
  }
}

// In a message with CR line ends a CR, or a CR LF pair, ends a base64 line as LF does in an LF
// message: the body decodes as its LF twin does and ends where it ends.
TEST_F(BodyDecoders, base64_in_a_cr_message_decodes_as_its_lf_twin) {
  struct Case {
    std::string input;
    std::string want_out;
    int want_result;
    std::string want_rest;
  };
  const Case cases[] = {
      {"QUJD\r--xyz\r", "ABC", 1, "xyz\r"},
      {"QUJD\rREVG\r--b\rnext\r", "ABCDEF", 1, "b\rnext\r"},
      {"QUJD\r\nREVG\r\n--b\r\n", "ABCDEF", 1, "b\r\n"},
      {"QUJD\r\r\rtail", "ABC", 0, "tail"},
      {"QUJD\r\n\r\n\r\ntail", "ABC", 0, "tail"},
      {"QUJD\r\rRA==\rnext", "ABCD", 0, "next"},
      {"QUJD\r-RA==\r", "ABCD", 0, ""},
  };
  const auto lf_twin = [](std::string s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\r') {
        t.push_back(s[i]);
      } else if (i + 1 == s.size() || s[i + 1] != '\n') {
        t.push_back('\n');
      }
    }
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.input));
    cr_message_ = true;
    const Decoded cr = decode(Which::b64, c.input);
    EXPECT_EQ(cr.out, c.want_out);
    EXPECT_EQ(cr.result, c.want_result);
    EXPECT_EQ(cr.rest, c.want_rest);
    unpack::Run lf_run;
    cr_message_ = false;
    const Decoded lf = decode(lf_run, Which::b64, lf_twin(c.input));
    EXPECT_EQ(lf.out, cr.out);
    EXPECT_EQ(lf.result, cr.result);
    EXPECT_EQ(lf.rest, lf_twin(cr.rest));
  }
}

TEST_F(BodyDecoders, base64_round_trip_across_blocks_and_write_buffer) {
  std::mt19937 rng(7);
  for (const std::size_t size : {0u, 1u, 2u, 3u, 65533u, 102399u, 102400u, 300001u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng() & 0xFF);
    for (const std::string line_end : {"\n", "\r\n"}) {
      std::string enc = base64(data);
      if (line_end != "\n") {
        std::string crlf;
        for (char ch : enc) {
          if (ch == '\n') crlf += "\r";
          crlf.push_back(ch);
        }
        enc = crlf;
      }
      const Decoded d = decode(Which::b64, enc + "--boundary--" + line_end);
      EXPECT_EQ(d.out == data, true) << "decoded " << d.out.size() << " of " << data.size();
      EXPECT_EQ(d.result, size == 0 ? 1 : (size % 3 == 0 ? 1 : 0));
    }
  }
}

// Random inputs: the block-based decoder and the one-character-at-a-time reference agree on the
// bytes written, the result and where the stream is left.
std::string random_input(std::mt19937& rng, std::size_t length, int noise_percent,
                         bool stopping_noise, std::size_t line_chars = 76) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const std::vector<std::string> calm = {
      "\n",   "\r\n",  "\r", " ",    "*",       std::string(1, '\0'), "\xFF", "\x80", "\t", "\x7F",
      "\n\n", "\n \n", "!",  "\n-A", "\n\r\n\r"};
  static const std::vector<std::string> stopping = {"=",      "-",   "--", "\n--",
                                                    "\n\n\n", "\n-", "==", "\n\r\n\r\n"};
  std::string s;
  std::size_t col = 0;
  while (s.size() < length) {
    const unsigned roll = rng() % 100;
    if (roll < static_cast<unsigned>(noise_percent)) {
      const bool stop = stopping_noise && rng() % 4 == 0;
      const auto& set = stop ? stopping : calm;
      s += set[rng() % set.size()];
    } else if (col >= line_chars) {
      s += "\n";
      col = 0;
    } else {
      s.push_back(alphabet[rng() % 64]);
      ++col;
    }
  }
  return s;
}

TEST_F(BodyDecoders, base64_matches_reference_on_random_input) {
  std::mt19937 rng(20240611);
  struct Profile {
    int count;
    std::size_t max_length;
    int noise_percent;
    bool stopping;
    bool any_line_length = false;  // lines of 1 to 100 characters instead of 76
  };
  const Profile profiles[] = {{2500, 60, 40, true},        {600, 600, 10, true},
                              {300, 3000, 2, false},       {8, 140000, 1, false},
                              {400, 1500, 1, false, true}, {400, 600, 4, true, true},
                              {6, 140000, 0, false, true}};
  for (const auto& p : profiles) {
    for (int i = 0; i < p.count; ++i) {
      const std::size_t line_chars = p.any_line_length ? 1 + rng() % 100 : 76;
      std::string input = random_input(rng, static_cast<std::size_t>(rng() % (p.max_length + 1)),
                                       p.noise_percent, p.stopping, line_chars);
      if (!p.stopping)
        input += std::vector<std::string>{"", "=\nrest\n", "\n--b\n", "\n\n\nx"}[rng() % 4];
      const RefOutcome ref = reference_decode_64(input);
      const Decoded d = decode(Which::b64, input);
      const bool same =
          d.out == ref.out && d.result == ref.result && d.rest == input.substr(ref.consumed);
      ASSERT_TRUE(same) << "input " << printable(input.substr(0, 400)) << "\nresult " << d.result
                        << " want " << ref.result << ", out " << d.out.size() << " want "
                        << ref.out.size() << ", rest " << d.rest.size() << " want "
                        << input.size() - ref.consumed;
    }
  }
}

// The end of the data, a stop character or a boundary line placed at every offset around the
// end of the reader's first block.
TEST_F(BodyDecoders, base64_endings_swept_over_the_block_edge) {
  const std::vector<std::string> endings = {"=\nafter\n",     "\n--b\nafter", "--",
                                            "-\n-QUJD\n\n\n", "\n\n\nafter",  "",
                                            "\r\n\r\n\r\nx",  "\xFFQUJD="};
  for (std::size_t lead = 65526; lead <= 65540; ++lead) {
    for (const auto& ending : endings) {
      std::string input(lead, 'Q');
      for (std::size_t i = 75; i < lead; i += 77) input[i] = '\n';
      input += ending;
      SCOPED_TRACE(std::to_string(lead) + " " + printable(ending));
      const RefOutcome ref = reference_decode_64(input);
      const Decoded d = decode(Which::b64, input);
      EXPECT_EQ(d.result, ref.result);
      EXPECT_TRUE(d.out == ref.out) << d.out.size() << " vs " << ref.out.size();
      EXPECT_EQ(d.rest, input.substr(ref.consumed));
    }
  }
}

// Long runs of alphabet characters, as the block decoder takes them 32 at a time.
std::string alphabet_run(std::mt19937& rng, std::size_t length) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(length, 'A');
  for (auto& ch : s) ch = alphabet[rng() % 64];
  return s;
}

// The decoder agrees with the reference on `input`.
void expect_matches_reference(const Decoded& d, const std::string& input) {
  const RefOutcome ref = reference_decode_64(input);
  EXPECT_EQ(d.result, ref.result);
  EXPECT_TRUE(d.out == ref.out) << d.out.size() << " vs " << ref.out.size();
  EXPECT_EQ(d.rest, input.substr(ref.consumed));
}

// Lines of every length from 0 to 100 (complete groups or not), between lines of other lengths,
// with both line ends and each kind of ending.
TEST_F(BodyDecoders, base64_runs_of_every_length_around_line_ends) {
  std::mt19937 rng(31);
  const std::vector<std::string> endings = {"=\nafter\n", "\n--b\nafter", "\n\n\nafter", "",
                                            "Q=\nx"};
  for (std::size_t length = 0; length <= 100; ++length) {
    for (const std::string line_end : {"\n", "\r\n"}) {
      const std::string& ending = endings[length % endings.size()];
      const std::string input = alphabet_run(rng, 76) + line_end + alphabet_run(rng, length) +
                                line_end + alphabet_run(rng, 100 - length) + line_end +
                                alphabet_run(rng, length) + line_end + ending;
      SCOPED_TRACE(std::to_string(length) + " " + printable(line_end + ending));
      expect_matches_reference(decode(Which::b64, input), input);
    }
  }
}

// A byte or two outside the alphabet at every position of the first blocks of a long run, after
// a line that the decoder has already taken.
TEST_F(BodyDecoders, base64_stray_bytes_at_every_position_of_a_run) {
  std::mt19937 rng(37);
  std::vector<std::string> strays = {"\n", "\r", "\r\n", "=",    "-",    "--",   "\n--", " ",
                                     "\t", "*",  "\xFF", "\x80", "\x7F", "\n\n", "\n-",  "\n\n\n"};
  strays.emplace_back(1, '\0');
  for (std::size_t at = 0; at <= 70; ++at) {
    for (std::size_t k = 0; k < strays.size(); ++k) {
      const std::string line_end = (at + k) % 2 == 0 ? "\n" : "\r\n";
      std::string run = alphabet_run(rng, 100);
      run.insert(at, strays[k]);
      const std::string input =
          alphabet_run(rng, 76) + line_end + run + line_end + "QUJD" + line_end + "\n\n\nx";
      SCOPED_TRACE(std::to_string(at) + " " + printable(strays[k] + line_end));
      expect_matches_reference(decode(Which::b64, input), input);
    }
  }
}

// Long runs that cross the end of the reader's blocks at every offset of a line, and reach the
// write buffer's flush point after every number of groups in a block.
TEST_F(BodyDecoders, base64_runs_across_block_ends_and_the_flush_point) {
  std::mt19937 rng(41);
  std::string data(105000, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng() & 0xFF);
  for (const std::string line_end : {"\n", "\r\n"}) {
    std::string body;
    for (const char ch : base64(data)) body += ch == '\n' ? line_end : std::string(1, ch);
    for (std::size_t shift = 0; shift < 80; ++shift) {
      const std::size_t lead_groups = shift % 9;  // moves the flush point within a block
      const std::string lead = alphabet_run(rng, 4 * lead_groups);
      // leading blanks are skipped before decoding; they move every line against the block end
      const std::string input = std::string(shift, ' ') + lead + line_end + body + "--b" + line_end;
      SCOPED_TRACE(std::to_string(shift) + " " + printable(line_end));
      const Decoded d = decode(Which::b64, input);
      expect_matches_reference(d, input);
      EXPECT_TRUE(d.out.size() == 3 * lead_groups + data.size() &&
                  d.out.compare(3 * lead_groups, std::string::npos, data) == 0);
    }
  }
}

TEST_F(BodyDecoders, base64_output_name_and_links) {
  struct Case {
    int unique;
    bool link_in_way;
    bool file_in_way;
    std::string want_name;
  };
  const Case cases[] = {
      {1, false, false, "part.bin"}, {1, true, false, "part_1.bin"}, {1, false, true, "part_1.bin"},
      {0, true, false, "part.bin"},  {0, false, true, "part.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unique) + (c.link_in_way ? " link" : "") +
                 (c.file_in_way ? " file" : ""));
    ScratchDir dir;
    ScratchDir elsewhere;
    const std::string target = (elsewhere / "target").string();
    write_file(target, "precious");
    if (c.link_in_way) {
      ASSERT_EQ(::symlink(target.c_str(), (dir / "part.bin").c_str()), 0);
    }
    if (c.file_in_way) write_file(dir / "part.bin", "earlier part");
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    run->settings.set_unique_names(c.unique);
    MemStream in("QUJD\n\n\n", run->line_ends);
    auto h = header("part.bin");
    EXPECT_EQ(unpack::write_base64_body(in.get(), *run, dir.str().c_str(), h.get()), 0);
    EXPECT_EQ(std::string(h->filename.data()), c.want_name);
    EXPECT_EQ(read_file(dir / c.want_name), "ABC");
    EXPECT_EQ(read_file(target), "precious");
    if (c.unique && c.file_in_way) {
      EXPECT_EQ(read_file(dir / "part.bin"), "earlier part");
    }
  }
}

TEST_F(BodyDecoders, unopenable_output_reads_nothing) {
  const std::string missing = (out_ / "no-such-dir").string();
  for (Which which : {Which::b64, Which::text, Which::raw}) {
    SCOPED_TRACE(static_cast<int>(which));
    MemStream in("QUJD\n\n\n", test_run.line_ends);
    auto h = header("part.bin");
    int result = 0;
    const std::string err = testing_support::capture_stderr([&] {
      switch (which) {
        case Which::b64:
          result = unpack::write_base64_body(in.get(), test_run, missing.c_str(), h.get());
          break;
        case Which::text:
          result = text_part(in.get(), missing.c_str(), h.get());
          break;
        case Which::raw:
          result = raw_part(in.get(), missing.c_str(), h.get());
          break;
      }
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(in.rest(), "QUJD\n\n\n");
    const std::string path = missing + "/part.bin";
    const std::string want =
        which == Which::b64
            ? ":MIME_decode_64:ERROR: Cannot open output file " + path + " for BASE64 decoding."
        : which == Which::text ? ":MIME_decode_text:ERROR: cannot open " + path + " for writing"
                               : ":MIME_decode_raw:ERROR: cannot open file " + path +
                                     " for writing. (" + std::strerror(ENOENT) + ")";
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
}

// An output path longer than its buffer is refused; it is never cut into a shorter name.
TEST_F(BodyDecoders, overlong_output_path_is_refused) {
  std::string dir = out_.str();
  const std::size_t dir_len = 1017;  // "dir/part.bin" needs 1026, "dir/part" would fit
  while (dir.size() < dir_len) {
    dir += "/" + std::string(std::min<std::size_t>(dir_len - dir.size() - 1, 200), 'd');
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }
  ASSERT_EQ(dir.size(), dir_len);
  for (Which which : {Which::b64, Which::text, Which::raw}) {
    SCOPED_TRACE(static_cast<int>(which));
    MemStream in("QUJD\n\n\n", test_run.line_ends);
    auto h = header("part.bin");
    int result = 0;
    testing_support::capture_stderr([&] {
      switch (which) {
        case Which::b64:
          result = unpack::write_base64_body(in.get(), test_run, dir.c_str(), h.get());
          break;
        case Which::text:
          result = text_part(in.get(), dir.c_str(), h.get());
          break;
        case Which::raw:
          result = raw_part(in.get(), dir.c_str(), h.get());
          break;
      }
    });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(list_dir(dir).empty());
  }
}

// A character pushed back before the body is the first one decoded.
TEST_F(BodyDecoders, base64_takes_a_pushed_back_character_first) {
  struct Case {
    int pushed;
    std::string input;
    std::string want_out;
    int want_result;
  };
  const Case cases[] = {{'Q', "UJD\n\n\n", "ABC", 0},
                        {'-', "-x\n", "", 1},
                        {'\n', "\n\nQUJD\n\n\n", "ABC", 0},
                        {'=', "\nQUJD\n", "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(std::string(1, static_cast<char>(c.pushed)) + c.input));
    MemStream in(c.input, test_run.line_ends);
    in.get()->unget_char(c.pushed);
    auto h = header("part.bin");
    EXPECT_EQ(unpack::write_base64_body(in.get(), test_run, out_.str().c_str(), h.get()),
              c.want_result);
    EXPECT_EQ(read_file(out_ / "part.bin"), c.want_out);
  }
}

// ---- text ----

TEST_F(BodyDecoders, text_stops_at_a_boundary_line) {
  struct Case {
    std::string input;
    int encoding;
    int qp_setting;
    std::string want_out;
    int want_result;
    std::string want_rest;
  };
  const std::string piece(1022, 'x');
  const Case cases[] = {
      // the line end before the boundary line is the boundary's
      {"line one\nline two\n--abc\nafter\n", mime::ENCODING_7BIT, 1, "line one\nline two", 0,
       "after\n"},
      {"line one\r\n--abc--\r\nafter", mime::ENCODING_8BIT, 1, "line one", 0, "after"},
      {"--abc\nafter\n", mime::ENCODING_7BIT, 1, "", 0, "after\n"},
      {"", mime::ENCODING_7BIT, 1, "", 100, ""},
      {"no boundary\nat all", mime::ENCODING_UNKNOWN, 1, "no boundary\nat all", 241, ""},
      {"a=3Db=\nc=20d\n--abc\n", mime::ENCODING_QP, 1, "a=bc d", 0, ""},
      {"a=3Db=\nc=20d\n--abc\n", mime::ENCODING_QP, 0, "a=3Db=\nc=20d", 0, ""},
      {"a=3Db\n--abc\n", mime::ENCODING_7BIT, 1, "a=3Db", 0, ""},
      // a line longer than the read limit comes in pieces, and each piece counts as a line
      {piece + "--abc\nrest", mime::ENCODING_7BIT, 1, piece, 0, "rest"},
      {piece + "y--abc\n--abc\n", mime::ENCODING_7BIT, 1, piece + "y--abc", 0, ""},
      {std::string("nul\0byte\n--abc\n", 15), mime::ENCODING_7BIT, 1, "nul byte", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.input.substr(0, 60)) + " qp " + std::to_string(c.qp_setting));
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    run->boundaries.push("abc");
    run->settings.qp.decode = c.qp_setting;
    const Decoded d = decode(*run, Which::text, c.input, c.encoding);
    EXPECT_EQ(d.out, c.want_out);
    EXPECT_EQ(d.result, c.want_result);
    EXPECT_EQ(d.rest, c.want_rest);
    EXPECT_TRUE(list_dir(out_.path()).count("part.bin"));
  }
}

TEST_F(BodyDecoders, text_without_open_boundaries_reads_to_the_end) {
  const Decoded d = decode(Which::text, "--abc\nbody\n");
  EXPECT_EQ(d.out, "--abc\nbody\n");
  EXPECT_EQ(d.result, 241);
}

TEST_F(BodyDecoders, text_without_stream) {
  auto h = header("part.bin");
  int result = 0;
  const std::string err = testing_support::capture_stderr(
      [&] { result = text_part(nullptr, out_.str().c_str(), h.get()); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(err.find(":MIME_decode_text:ERROR: print-quotable input stream broken."),
            std::string::npos)
      << err;
}

// The text decoder one line at a time through the interface functions: read_line, the
// boundary test of the terminated line, quoted-printable decoding in place. At a boundary line
// the line end that ended the line before it goes: the one the input line ended with, unless
// decoding made it a soft line break ("=" before it) or did not keep it; a lone LF line after
// such a CR makes them one CR LF.
Decoded reference_text(unpack::Run& run, const std::string& input, int encoding) {
  run.line_ends.decide(false);  // a body of an LF message
  MemStream in(input, run.line_ends);
  Decoded d;
  d.result = 241;
  std::array<char, 1024> line{};
  long lines = 0;
  std::size_t last_end = 0;  // the line end that the output ends with, as a length
  while (in.get()->read_line(line.data(), 1023) != nullptr) {
    ++lines;
    const auto length = static_cast<int>(std::strlen(line.data()));
    if (run.boundaries.count() >= 1 && run.boundaries.is_boundary_line(line.data()) == 1) {
      d.out.resize(d.out.size() - last_end);
      d.result = 0;
      break;
    }
    const std::string in_line(line.data(), static_cast<std::size_t>(length));
    std::size_t end = 0;
    if (in_line.ends_with("\r\n")) {
      end = 2;
    } else if (in_line.ends_with("\n") || in_line.ends_with("\r")) {
      end = 1;
    }
    const bool decoding = encoding == mime::ENCODING_QP && run.settings.qp.decode != 0;
    const int n = encoding == mime::ENCODING_QP
                      ? codecs::decode_qp_line(line.data(), run.settings.qp)
                      : length;
    const std::string out_line(line.data(), static_cast<std::size_t>(n));
    if (decoding && (in_line.size() > end && in_line[in_line.size() - end - 1] == '=')) end = 0;
    if (!out_line.ends_with(in_line.substr(in_line.size() - end))) end = 0;
    const bool joined = end == 1 && out_line == "\n" && last_end == 1 && d.out.ends_with("\r");
    d.out += out_line;
    last_end = joined ? 2 : end;
  }
  if (lines == 0) d.result = 100;
  d.rest = in.rest();
  return d;
}

// Text made of what the line reader, the boundary test and the quoted-printable rules look at.
std::string random_text_body(std::mt19937& rng, std::size_t size, bool lone_crs) {
  const std::vector<std::string> pieces = {"plain words ",
                                           "=",
                                           "=3D",
                                           "=C3=A9",
                                           "=\r\n",
                                           "=\n",
                                           "\r\n",
                                           "\n",
                                           "\r\n\r\n",
                                           std::string(1, '\0'),
                                           "=0",
                                           "begin here\r\n",
                                           "b",
                                           "--ab",
                                           "\n--abc\r\n",
                                           "\n\r",
                                           "\r"};
  const std::size_t kinds = lone_crs ? pieces.size() : pieces.size() - 2;
  std::uniform_int_distribution<std::size_t> around(1015, 1030);
  std::string s;
  while (s.size() < size) {
    const std::size_t k = rng() % (kinds + 1);
    if (k == kinds) {
      s += std::string(around(rng), 'L') + (rng() % 2 == 0 ? "=\r\n" : "\n");
    } else if (pieces[k][0] != '\n' || pieces[k].size() < 3 || rng() % 20 == 0) {
      s += pieces[k];  // boundary lines are rare
    }
  }
  return s;
}

TEST_F(BodyDecoders, text_matches_the_line_at_a_time_reference_on_random_input) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    const std::string input = random_text_body(rng, round % 5 == 0 ? 150000 : 4000, round % 4 == 3);
    for (const int encoding : {mime::ENCODING_QP, mime::ENCODING_7BIT}) {
      for (const int setting : {1, 0}) {
        if (encoding != mime::ENCODING_QP && setting == 0) continue;
        SCOPED_TRACE("round " + std::to_string(round) + " encoding " + std::to_string(encoding) +
                     " setting " + std::to_string(setting));
        const auto run = std::make_unique<unpack::Run>();  // the row's own run
        run->settings.qp.decode = setting;
        run->boundaries.push("abc");
        const Decoded want = reference_text(*run, input, encoding);
        run->boundaries.clear();
        run->boundaries.push("abc");
        const Decoded got = decode(*run, Which::text, input, encoding);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.out.size(), want.out.size());
        EXPECT_TRUE(got.out == want.out);
        EXPECT_TRUE(got.rest == want.rest);
      }
    }
  }
}

// The uuencode test reads the line as written: decoded from quoted-printable, cut at a NUL.
TEST_F(BodyDecoders, text_finds_a_uuencoded_file_in_the_decoded_lines) {
  const std::string payload = "aaaa bbbb cccc\n";  // no "=" in its uuencoded lines
  const std::string uu = uuencode("hello.txt", payload, true);
  struct Case {
    std::string begin;
    int encoding;
    bool want_file;
  };
  const Case cases[] = {
      {"=62egin 644 hello.txt\n", mime::ENCODING_QP, true},
      {"begin 644 hello.txt\n", mime::ENCODING_QP, true},
      {"=62egin 644 hello.txt\n", mime::ENCODING_7BIT, false},
      {"=00begin 644 hello.txt\n", mime::ENCODING_QP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.begin));
    ScratchDir dir;
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    run->boundaries.push("abc");
    const std::string body = "text before\n" + c.begin + uu.substr(uu.find('\n') + 1) + "--abc\n";
    MemStream in(body, run->line_ends);
    auto h = header("part.txt", c.encoding);
    EXPECT_EQ(text_part(*run, in.get(), dir.str().c_str(), h.get()), 0);
    EXPECT_EQ(list_dir(dir.path()).count("hello.txt"), c.want_file ? 1U : 0U);
    if (c.want_file) {
      EXPECT_EQ(read_file(dir / "hello.txt"), payload);
    }
  }
}

// ---- the line end before a boundary line ----

std::string to_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Every writer that copies lines or chunks, with LF and CR LF line ends: a body followed by a
// boundary line ends without the one line end before it, a body that runs to the end of the
// input keeps every byte. The long lines put the line end where the 1022-character pieces of the
// text writer cut it (CR | LF), and at the 65534-byte block end of the reader; the short lines
// put it at the 65536-byte write unit of the text writer (the CR LF of those lines moves it by
// a few bytes, so around it).
TEST_F(BodyDecoders, line_end_before_a_boundary_line_is_the_boundary_s) {
  // short lines of `total` bytes in all, the last ending in LF
  const auto lines_of = [](std::size_t total) {
    std::string body;
    while (body.size() + 64 < total) body += std::string(63, 'w') + "\n";
    return body + std::string(total - body.size() - 1, 'v') + "\n";
  };
  const auto without_last = [](std::string s) { return s.substr(0, s.size() - 1); };
  struct Case {
    const char* what;
    std::string body;  // with LF line ends
    std::string want;  // at a boundary line, with LF line ends
  };
  const Case cases[] = {
      {"two lines", "a\nb\n", "a\nb"},
      {"empty part", "", ""},
      {"only an empty line", "\n", ""},
      {"ends in an empty line", "a\n\n", "a\n"},
      {"ends in two empty lines", "a\n\n\n", "a\n\n"},
      {"trailing blanks", "trailing \t \n", "trailing \t "},
      {"blank line of spaces", "a\n  \n", "a\n  "},
      {"line of 1021 characters", std::string(1021, 'x') + "\n", std::string(1021, 'x')},
      {"line of 1022 characters", std::string(1022, 'x') + "\n", std::string(1022, 'x')},
      {"line of 1023 characters", std::string(1023, 'x') + "\n", std::string(1023, 'x')},
      {"line end at the block end", std::string(65532, 'y') + "\n", std::string(65532, 'y')},
      {"line end after the block end", std::string(65533, 'y') + "\n", std::string(65533, 'y')},
      {"line end across the block end", std::string(65534, 'y') + "\n", std::string(65534, 'y')},
      {"line end ends the write unit", lines_of(65536), without_last(lines_of(65536))},
      {"line end ends a byte past the unit", lines_of(65537), without_last(lines_of(65537))},
      {"line end of the unit's last line", lines_of(65535), without_last(lines_of(65535))},
  };
  struct Kind {
    Which which;
    int encoding;
  };
  const Kind kinds[] = {{Which::text, mime::ENCODING_7BIT},    {Which::text, mime::ENCODING_8BIT},
                        {Which::text, mime::ENCODING_UNKNOWN}, {Which::text, mime::ENCODING_QP},
                        {Which::raw, mime::ENCODING_BINARY},   {Which::raw, mime::ENCODING_RAW}};
  for (const Case& c : cases) {
    for (const Kind& k : kinds) {
      for (const bool crlf : {false, true}) {
        for (const bool boundary : {true, false}) {
          SCOPED_TRACE(std::string(c.what) + " encoding " + std::to_string(k.encoding) +
                       (crlf ? " CRLF" : " LF") + (boundary ? " boundary" : " end of input"));
          const auto run = std::make_unique<unpack::Run>();  // the row's own run
          run->boundaries.push("abc");
          const std::string body = crlf ? to_crlf(c.body) : c.body;
          const std::string after = crlf ? "--abc\r\nnext\r\n" : "--abc\nnext\n";
          const Decoded d = decode(*run, k.which, boundary ? body + after : body, k.encoding);
          const std::string want = boundary ? (crlf ? to_crlf(c.want) : c.want) : body;
          EXPECT_EQ(d.out.size(), want.size());
          EXPECT_TRUE(d.out == want)
              << printable(d.out.substr(d.out.size() - std::min<std::size_t>(d.out.size(), 20)));
          EXPECT_EQ(d.rest, boundary ? (crlf ? "next\r\n" : "next\n") : "");
        }
      }
    }
  }
}

// Quoted-printable: the line end goes only where it is the line's own, not a soft line break
// and not one that an escape stands for.
TEST_F(BodyDecoders, quoted_printable_keeps_its_soft_breaks_and_encoded_line_ends) {
  struct Case {
    std::string body;
    std::string want_at_boundary;
    std::string want_at_end;
  };
  const Case cases[] = {
      {"a=3Db\n", "a=b", "a=b\n"},
      {"a=3Db\r\n", "a=b", "a=b\r\n"},
      {"soft=\n", "soft", "soft"},
      {"soft=\r\n", "soft", "soft"},
      {"one=\ntwo\n", "onetwo", "onetwo\n"},
      {"cr lf=0D=0A\n", "cr lf\r\n", "cr lf\r\n\n"},
      {"cr lf=0D=0A=\n", "cr lf\r\n", "cr lf\r\n"},
      {"encoded cr=0D\n", "encoded cr\r", "encoded cr\r\n"},
      {"a\n\n", "a\n", "a\n\n"},
      {"blank =20\n", "blank  ", "blank  \n"},
  };
  for (const Case& c : cases) {
    for (const bool boundary : {true, false}) {
      SCOPED_TRACE(printable(c.body) + (boundary ? " boundary" : " end of input"));
      const auto run = std::make_unique<unpack::Run>();  // the row's own run
      run->boundaries.push("abc");
      const Decoded d =
          decode(*run, Which::text, boundary ? c.body + "--abc\n" : c.body, mime::ENCODING_QP);
      EXPECT_EQ(printable(d.out), printable(boundary ? c.want_at_boundary : c.want_at_end));
    }
  }
}

// A message by its type keeps its NUL bytes (outside quoted-printable, whose decoder takes
// lines without them); the boundary test sees the line as any other text read does.
TEST_F(BodyDecoders, text_of_a_message_keeps_its_nul_bytes) {
  struct Case {
    std::string input;
    int encoding;
    std::string want_kept;
    std::string want_spaces;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"a" + nul + "b\n" + nul + "\n--abc\nr" + nul + "st", mime::ENCODING_8BIT,
       "a" + nul + "b\n" + nul, "a b\n "},
      {"a" + nul + "b\r\n--abc\r\n", mime::ENCODING_7BIT, "a" + nul + "b", "a b"},
      {std::string(1500, 'x') + nul + "\n--abc\n", mime::ENCODING_UNKNOWN,
       std::string(1500, 'x') + nul, std::string(1500, 'x') + " "},
      {"q" + nul + "=41\n--abc\n", mime::ENCODING_QP, "q A", "q A"},
      {"x\n--abc" + nul + "\nr" + nul + "st", mime::ENCODING_8BIT, "x", "x"},
  };
  for (const Case& c : cases) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(printable(c.input.substr(0, 40)) + (kept ? " kept" : " as spaces"));
      const auto run = std::make_unique<unpack::Run>();  // the row's own run
      run->boundaries.push("abc");
      MemStream in(c.input, run->line_ends);
      auto h = header("part.bin", c.encoding);
      const unpack::WrittenBody w =
          unpack::write_text_body(in.get(), *run, out_.str().c_str(), h.get(), 1, nullptr,
                                  kept ? unpack::TextNuls::kept : unpack::TextNuls::as_spaces);
      EXPECT_EQ(w.result, 0);
      EXPECT_EQ(printable(read_file(out_ / "part.bin")),
                printable(kept ? c.want_kept : c.want_spaces));
      if (c.input.ends_with("r" + nul + "st")) {
        std::array<char, 64> line{};
        ASSERT_NE(in.get()->read_line(line.data(), static_cast<int>(line.size())), nullptr);
        EXPECT_EQ(std::string(line.data()), "r st");  // the reader is back to the text rule
      }
    }
  }
}

// ---- raw ----

TEST_F(BodyDecoders, raw_copies_every_byte) {
  struct Case {
    std::string input;
    std::string want_out;
    std::string want_rest;
  };
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 7 + 1) % 251));
  std::string no_breaks;
  for (char ch : binary) {
    if (ch != '\n' && ch != '\r') no_breaks.push_back(ch);
  }
  const Case cases[] = {
      // the line end before the boundary line is the boundary's
      {std::string("a\0b\r\n\0\0\n--abc\nrest", 18), std::string("a\0b\r\n\0\0", 7), "rest"},
      {"last line without end", "last line without end", ""},
      {"x\n\n\r\n\n--abc--\n", "x\n\n\r\n", ""},
      {"\xFF\xFE\x80\n--abc\n", "\xFF\xFE\x80", ""},
      {binary + "\n--abc\nz", binary, "z"},
      {no_breaks, no_breaks, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.input.substr(0, 40)));
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    run->boundaries.push("abc");
    const Decoded d = decode(*run, Which::raw, c.input);
    EXPECT_TRUE(d.out == c.want_out) << printable(d.out.substr(0, 60));
    EXPECT_EQ(d.out.size(), c.want_out.size());
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.rest, c.want_rest);
  }
}

// ---- uudecode follow-up ----

TEST_F(BodyDecoders, uuencoded_file_inside_text_and_raw_bodies) {
  const std::string payload = "hello, uuencoded world\n" + std::string(100, 'z');
  const std::string body =
      "Some text before.\n" + uuencode("hello.txt", payload, true) + "Some text after.\n--abc\n";
  struct Case {
    Which which;
    int want_result;
  };
  for (const Case& c : {Case{Which::text, 0}, Case{Which::raw, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.which));
    ScratchDir dir;
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    run->boundaries.push("abc");
    MemStream in(body, run->line_ends);
    auto h = header("part.txt");
    int result = 0;
    const std::string err = testing_support::capture_stderr([&] {
      result = c.which == Which::text ? text_part(*run, in.get(), dir.str().c_str(), h.get())
                                      : raw_part(*run, in.get(), dir.str().c_str(), h.get());
    });
    EXPECT_EQ(result, c.want_result);
    // without the line end before the boundary line
    EXPECT_EQ(read_file(dir / "part.txt"), body.substr(0, body.size() - 7));
    EXPECT_EQ(read_file(dir / "hello.txt"), payload);
    EXPECT_STREQ(h->uudec_name.data(), "");
    EXPECT_STREQ(h->filename.data(), "part.txt");
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  }
}

// A winmail.dat cut short inside its uuencoded data: nothing counts as decoded, the name from
// the begin line replaces the part's name and the TNEF decoder gets the partial file.
TEST_F(BodyDecoders, short_uuencoded_winmail_goes_to_tnef) {
  std::string payload(200, 'w');
  std::string encoded = uuencode("WinMail.DAT", payload, false);
  encoded = encoded.substr(0, encoded.size() - 2);  // drop the closing "`" line
  for (const Which which : {Which::text, Which::raw}) {
    SCOPED_TRACE(static_cast<int>(which));
    ScratchDir dir;
    const auto run = std::make_unique<unpack::Run>();  // the row's own run
    MemStream in("Text\n" + encoded, run->line_ends);
    auto h = header("part.txt");
    int result = 99;
    testing_support::capture_stderr([&] {
      result = which == Which::text ? text_part(*run, in.get(), dir.str().c_str(), h.get())
                                    : raw_part(*run, in.get(), dir.str().c_str(), h.get());
    });
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(h->filename.data(), "WinMail.DAT");
    EXPECT_TRUE(list_dir(dir.path()).count("WinMail.DAT"));
  }
}

// ---- double-CR files ----

TEST_F(BodyDecoders, doublecr_file_with_uuencoded_data) {
  ScratchDir dir;
  const std::string saved = (dir / "doubleCR.0").string();
  write_file(saved, "junk line\n" + uuencode("inner.bin", "inner data", true));
  auto h = header("keep-me");
  const mime::PartHeaders before = *h;
  EXPECT_EQ(unpack::FollowUps(test_run, test_run)
                .after_double_cr_file(saved.c_str(), dir.str().c_str(), h.get(), 1),
            0);
  EXPECT_EQ(read_file(dir / "inner.bin"), "inner data");
  EXPECT_STREQ(h->filename.data(), before.filename.data());
  EXPECT_STREQ(h->uudec_name.data(), before.uudec_name.data());
}

TEST_F(BodyDecoders, doublecr_file_of_plain_text_is_left) {
  ScratchDir dir;
  const std::string saved = (dir / "doubleCR.0").string();
  write_file(saved, "just some text\nno headers\n");
  auto h = header("x");
  EXPECT_EQ(unpack::FollowUps(test_run, test_run)
                .after_double_cr_file(saved.c_str(), dir.str().c_str(), h.get(), 1),
            0);
  EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"doubleCR.0"});
}

}  // namespace
