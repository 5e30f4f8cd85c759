// RFC 2047 encoded words in header text.
//
// Where the behaviour departs from the RFC:
// - decoded bytes are inserted as they are, in the charset of their word; a caller that asks is
//   told which stretch of the text is in which charset, and converts it itself;
// - an encoded word is taken to end two bytes after its third "?" (the "=" is not checked);
// - decoded text is searched again, so a word that arises from decoding is decoded too;
// - a NUL, CR or LF that a word decodes to becomes "_".
//
// White space between two adjacent encoded words is dropped when the second one is decoded:
// spaces and tabs, and line breaks that fold the text (followed by a space or tab).
//
// Encoded words that are not decoded are left exactly as written, and the search goes on after
// them: a word whose charset, encoding or text is empty, a word with an unknown encoding letter
// (logged as an ERROR), and a word that arose from decoding nested more than max_nesting levels
// deep (one WARNING per text).
#include "mime/encoded_words.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/trace.h"
#include "codecs/base64.h"
#include "codecs/quoted_printable.h"

namespace mailvex::mime {

namespace {

// The decoder's messages keep the name of the module it came from.
constexpr const char* module_name = "libmime-decoders";

// Decoded text is searched again; a word whose bytes arose from this many nested decodings is
// left as written, which keeps the work per header linear in its size.
constexpr unsigned char max_nesting = 16;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_line_break(char c) noexcept { return c == '\r' || c == '\n'; }

// True when text[from..to) is white space that may separate two encoded words: spaces, tabs and
// folds (one line end, CR LF, LF or CR, followed by a space or tab). A line end not followed by
// a blank starts a header of its own, so the words on either side of it are not adjacent.
bool is_word_gap(const char* text, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    if (is_blank(text[i])) continue;
    if (!is_line_break(text[i])) return false;
    if (text[i] == '\r' && i + 1 < to && text[i + 1] == '\n') ++i;
    if (i + 1 == to || !is_blank(text[i + 1])) return false;
  }
  return true;
}

bool find_char(const char* text, std::size_t from, std::size_t n, char c,
               std::size_t* at) noexcept {
  if (from >= n) return false;
  const void* p = std::memchr(text + from, c, n - from);
  if (p == nullptr) return false;
  *at = static_cast<std::size_t>(static_cast<const char*>(p) - text);
  return true;
}

// The first "=?" starting at or after `from` in text[0..n).
bool find_word_start(const char* text, std::size_t from, std::size_t n, std::size_t* at) noexcept {
  std::size_t q = from;
  while (find_char(text, q, n, '?', &q)) {
    if (q > from && text[q - 1] == '=') {
      *at = q - 1;
      return true;
    }
    ++q;
  }
  return false;
}

// The last position p in [from, n-1) where text holds "?=", or npos.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t last_closing(const char* text, std::size_t from, std::size_t n) noexcept {
  for (std::size_t p = n; p >= from + 2; --p) {
    if (text[p - 2] == '?' && text[p - 1] == '=') return p - 2;
  }
  return npos;
}

// One left-to-right walk that gives the same text as repeatedly decoding the first encoded word
// and searching again from the beginning. The text is kept as two pieces of the same buffer:
// the finished output text[0..o) and the rest still to search text[r..n), with o <= r. A decoded
// word is written back just in front of the rest, so it is searched again; the only earlier
// byte that can join it to form a new "=?" is the last byte of the output. `floor` is where the
// search may start: words that were left as written are never looked at again. `word_end_` is
// where the word decoded last ended in the rest, while the rest still starts at or before it: a
// word found after nothing but white space from there is adjacent to it.
class IsoDecoder {
 public:
  IsoDecoder(char* text, int size, bool trace, WordCharsets* charsets) noexcept
      : t_(text),
        n_(std::strlen(text)),
        limit_(static_cast<std::size_t>(size) - 1),
        trace_(trace),
        charsets_(charsets) {}

  void run() noexcept {
    closing_ = last_closing(t_, 0, n_);
    for (;;) {
      if (word_end_ < r_) word_end_ = npos;  // already output: nothing after it is adjacent
      std::size_t s = 0;
      if (o_ > floor_ && t_[o_ - 1] == '=' && r_ < n_ && t_[r_] == '?') {
        --o_;  // the last output byte starts a word: take it back
        --r_;
        t_[r_] = t_[o_];
        depth_[r_] = depth_[o_];
        if (charset_of_) charset_of_[r_] = charset_of_[o_];
        s = r_;
      } else if (!find_word_start(t_, r_, n_, &s)) {
        break;
      }
      const std::size_t gap = (word_end_ != npos && s >= word_end_ && is_word_gap(t_, word_end_, s))
                                  ? s - word_end_
                                  : 0;
      emit(s - r_);
      if (!word(gap)) break;
    }
    emit(n_ - r_);
    t_[o_] = '\0';
    if (charsets_ != nullptr) list_stretches();
  }

 private:
  // Moves `count` bytes from the front of the rest to the output.
  void emit(std::size_t count) noexcept {
    if (o_ != r_ && count > 0) {
      std::memmove(t_ + o_, t_ + r_, count);
      if (depth_) std::memmove(depth_.get() + o_, depth_.get() + r_, count);
      if (charset_of_) std::memmove(charset_of_.get() + o_, charset_of_.get() + r_, count);
    }
    o_ += count;
    r_ += count;
  }

  // Leaves the word at the front of the rest as written; the search goes on after its "=?".
  void skip_word() noexcept {
    emit(2);
    floor_ = o_;
  }

  // Keeps closing_ the last "?=" of the rest after a decoded word went to text[start..end).
  // The bytes after the word are unchanged, so only a cut rest or the new bytes need a look.
  void update_closing(std::size_t start, std::size_t end, std::size_t old_n) noexcept {
    if (closing_ != npos && closing_ >= end && closing_ + 1 < n_) return;
    const bool cut_after = closing_ != npos && closing_ >= end && n_ < old_n;
    closing_ = cut_after ? last_closing(t_, end, n_) : npos;  // at most once: cuts happen once
    for (std::size_t p = end; closing_ == npos && p > start; --p) {
      if (p < n_ && t_[p - 1] == '?' && t_[p] == '=') closing_ = p - 1;
    }
  }

  // Handles the word whose "=?" is at the front of the rest; `gap` is the white space just output
  // that separates it from the word decoded before it, dropped once this one is decoded too.
  // False ends the walk.
  bool word(std::size_t gap) noexcept {
    const std::size_t s = r_;
    std::size_t q1 = 0;
    std::size_t q2 = 0;
    std::size_t q3 = 0;
    if (closing_ == npos || closing_ < s + 2) return false;
    if (!find_char(t_, s + 2, n_, '?', &q1) || !find_char(t_, q1 + 1, n_, '?', &q2) ||
        !find_char(t_, q2 + 1, n_, '?', &q3)) {
      return false;
    }
    const std::size_t end = std::min(q3 + 2, n_);
    if (q1 == s + 2 || q2 == q1 + 1 || q3 == q2 + 1) {
      skip_word();  // an empty charset, encoding or text
      return true;
    }
    char* encoded = t_ + q2 + 1;
    const std::size_t encoded_len = q3 - q2 - 1;
    MAILVEX_TRACE(trace_, "MDECODE_decode_ISO:DEBUG: Encoded String = '%.*s'\n",
                  static_cast<int>(encoded_len), encoded);
    const char letter = t_[q1 + 1];
    const bool q_word = letter == 'Q' || letter == 'q';
    const bool b_word = letter == 'B' || letter == 'b';
    if (!q_word && !b_word) {
      base::log(
          "%s:%d:MDECODE_decode_ISO:ERROR: The encoding character '%c' is not a valid type "
          "of encoding\n",
          module_name, __LINE__, letter);
      skip_word();
      return true;
    }
    unsigned char depth = 0;
    for (std::size_t i = s; depth_ && i < end; ++i) depth = std::max(depth, depth_[i]);
    if (depth >= max_nesting) {
      if (!warned_) {
        base::log(
            "%s:%d:MDECODE_decode_ISO:WARNING: Encoded words nested more than %d levels "
            "deep are left as written\n",
            module_name, __LINE__, static_cast<int>(max_nesting));
        warned_ = true;
      }
      skip_word();
      return true;
    }
    if (!depth_) {
      // The first decoded word: until now nothing in the text has moved.
      depth_.reset(new (std::nothrow) unsigned char[n_ + 1]());
      if (!depth_) return false;
      if (charsets_ != nullptr) charset_of_.reset(new (std::nothrow) unsigned char[n_ + 1]());
    }
    const unsigned char charset = charset_index(std::string_view(t_ + s + 2, q1 - s - 2));
    o_ -= gap;
    std::size_t len = 0;
    if (q_word) {
      MAILVEX_TRACE(trace_,
                    "MDECODE_decode_ISO:DEBUG: Decoding filename using Quoted-Printable "
                    "(%.*s)\n",
                    static_cast<int>(encoded_len), encoded);
      len = codecs::decode_qp_word(encoded, encoded_len);
    } else {
      MAILVEX_TRACE(trace_, "MDECODE_decode_ISO:DEBUG: Decoding filename using BASE64 (%.*s)\n",
                    static_cast<int>(encoded_len), encoded);
      len = codecs::decode_base64_in_place(encoded, encoded_len);
    }
    // A decoded word is text of its header: a NUL, CR or LF in it would end the text or the
    // line it stands in, so each becomes "_".
    for (char* c = encoded; c != encoded + len; ++c) {
      if (*c == '\0' || *c == '\r' || *c == '\n') *c = '_';
    }
    MAILVEX_TRACE(trace_, "MDECODE_decode_ISO:DEBUG: Decoded String = '%.*s'\n",
                  static_cast<int>(len), encoded);
    // The rewritten text holds at most limit_ bytes: output, decoded word, rest.
    if (o_ >= limit_) {
      o_ = limit_;
      r_ = n_ = end;
      return false;
    }
    len = std::min(len, limit_ - o_);
    const std::size_t old_n = n_;
    n_ = end + std::min(n_ - end, limit_ - o_ - len);
    // The decoded word goes just in front of the rest after it; it is never longer than the word.
    const std::size_t start = end - len;
    std::memmove(t_ + start, encoded, len);
    std::memset(depth_.get() + start, depth + 1, len);
    if (charset_of_) std::memset(charset_of_.get() + start, charset, len);
    r_ = start;
    word_end_ = end;
    update_closing(start, end, old_n);
    return true;
  }

  // The number that stands for `charset` in charset_of_ (0: none), given to each name met first.
  // Past the numbers a byte holds, a charset counts as none declared.
  unsigned char charset_index(std::string_view charset) noexcept {
    if (!charset_of_) return 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (same_charset(names_[i], charset)) return static_cast<unsigned char>(i + 1);
    }
    if (names_.size() >= max_charsets) return 0;
    try {
      names_.emplace_back(charset);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return static_cast<unsigned char>(names_.size());
  }

  static bool same_charset(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
           });
  }

  // The caller's stretches from charset_of_; one without a charset for the whole text when no
  // word was decoded or charset_of_ found no memory; none when the stretches find none.
  void list_stretches() noexcept {
    auto& out = charsets_->stretches;
    try {
      out.clear();
      if (!charset_of_) {
        if (o_ > 0) out.push_back({0, o_, {}});
        return;
      }
      for (std::size_t i = 0; i < o_;) {
        std::size_t j = i + 1;
        while (j < o_ && charset_of_[j] == charset_of_[i]) ++j;
        const unsigned char c = charset_of_[i];
        out.push_back({i, j, c == 0 ? std::string() : names_[c - 1]});
        i = j;
      }
    } catch (const std::bad_alloc&) {
      out.clear();  // no stretch: the whole text without a charset
    }
  }

  // Charsets told apart in one text; a byte holds the number of its own.
  static constexpr std::size_t max_charsets = 255;

  char* t_;
  std::size_t n_;
  std::size_t limit_;
  bool trace_;
  WordCharsets* charsets_;
  std::vector<std::string> names_;               // the charsets met, numbered from 1
  std::unique_ptr<unsigned char[]> charset_of_;  // the charset number of every byte
  std::size_t o_ = 0;
  std::size_t r_ = 0;
  std::size_t floor_ = 0;
  std::size_t closing_ = npos;   // the last "?=" in the rest
  std::size_t word_end_ = npos;  // the end of the word decoded last, while it is in the rest
  bool warned_ = false;
  std::unique_ptr<unsigned char[]> depth_;  // nesting depth of every byte, once one is decoded
};

}  // namespace

int decode_encoded_words(char* text, int size, const EncodedWordOptions& options,
                         WordCharsets* charsets) noexcept {
  if (text == nullptr || size < 1) return 0;
  IsoDecoder{text, size, options.debug > 0, charsets}.run();
  return 0;
}

}  // namespace mailvex::mime
