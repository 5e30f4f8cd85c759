// Header fields: content type, transfer encoding, disposition, location and subject.
//
// Departures from RFC 5322 / RFC 2045 / RFC 2231 made on purpose, because broken mail must still
// unpack:
// - header names and media types are matched as substrings, case-insensitively, so
//   "X-Content-Type-Options" counts as a Content-Type header, and a parameter attribute matches
//   when it ends with the name looked for ("filename" counts as "name");
// - an unquoted parameter value runs to the next ";" or line end (spaces inside kept; it ends at
//   its last non-blank character, so "boundary=abc " is "abc"); a quote that is not closed, or
//   that has more text after it before the ";", is kept as written, and a value in single
//   quotes loses them;
// - inside a quoted-string only \" and \\ are escapes; any other backslash is kept as written;
// - RFC 2231 continuations are joined in index order whatever the gaps; a repeated index keeps
//   its first value; %XX that a value decodes to NUL, CR or LF becomes "_";
// - encoded words are decoded in the values of unstructured fields and of plain parameters
//   (not in boundaries, nor in RFC 2231 values, which declare their charset themselves).
#include "mime/header_fields.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/anomaly.h"
#include "base/name_cut.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/utf8_names.h"
#include "mime/encoded_words.h"

namespace mailvex::mime {

namespace {

constexpr const char* module_name = "MIME_headers";

// "mac-" and the file name of an AppleDouble container, at most 127 characters in all.
constexpr std::size_t appledouble_mac_chars = 127;
// A file name joined from two pieces ("mac-" and an AppleDouble name, or that name and
// ".applemeta"), before it is shortened to its field: the AppleDouble name holds at most 1023
// characters, and the added piece is shorter than 17.
constexpr std::size_t joined_name_chars = 1040;

template <std::size_t N>
void copy_field(std::array<char, N>& dst, const char* src) noexcept {
  base::copy_bounded(dst.data(), src, dst.size());
}

// A file name into its field: one too long for it keeps its extension (base::copy_name).
template <std::size_t N>
void copy_name_field(std::array<char, N>& dst, const char* src) noexcept {
  base::copy_name(dst.data(), src, dst.size());
}

// `a` followed by `b`, cut silently at the field's size.
template <std::size_t N>
void copy_joined(std::array<char, N>& dst, const char* a, const char* b) noexcept {
  const std::size_t na = std::min(std::strlen(a), dst.size() - 1);
  std::memmove(dst.data(), a, na);
  const std::size_t nb = std::min(std::strlen(b), dst.size() - 1 - na);
  std::memmove(dst.data() + na, b, nb);
  dst[na + nb] = '\0';
}

// `a` followed by `b` as a file name into its field, at most size-1 characters of it, shortened
// as copy_name_field does. Kept out of its callers, so that the joined copy costs them no room on
// the stack.
template <std::size_t N>
[[gnu::noinline]] void copy_joined_name(std::array<char, N>& dst, const char* a, const char* b,
                                        std::size_t size = N) noexcept {
  std::array<char, joined_name_chars + 1> joined{};
  copy_joined(joined, a, b);
  base::copy_name(dst.data(), joined.data(), std::min(size, N));
}

// Spaces and tabs skipped at the start, then the first word: cut at a space, tab, CR, LF or ";".
template <std::size_t N>
void copy_first_word(std::array<char, N>& dst, const char* src) noexcept {
  src += std::strspn(src, " \t");
  const std::size_t n = std::min(std::strcspn(src, " \t\r\n;"), dst.size() - 1);
  std::memcpy(dst.data(), src, n);
  dst[n] = '\0';
}

// A heap copy of `s`, or null when memory ran out.
std::unique_ptr<char[]> duplicate(const char* s) noexcept {
  const std::size_t n = std::strlen(s);
  std::unique_ptr<char[]> copy{new (std::nothrow) char[n + 1]};
  if (copy) std::memcpy(copy.get(), s, n + 1);
  return copy;
}

// Content-Type: the first matching rule wins; the tests look at the whole lower-cased value,
// parameters included.
int content_type_code(const char* value) noexcept {
  struct Rule {
    const char* text;
    int code;
  };
  static constexpr Rule rules[] = {
      {"multipart/appledouble", CTYPE_MULTIPART_APPLEDOUBLE},
      {"multipart/signed", CTYPE_MULTIPART_SIGNED},
      {"multipart/related", CTYPE_MULTIPART_RELATED},
      {"multipart/mixed", CTYPE_MULTIPART_MIXED},
      {"multipart/alternative", CTYPE_MULTIPART_ALTERNATIVE},
      {"multipart/report", CTYPE_MULTIPART_REPORT},
      {"multipart/", CTYPE_MULTIPART},
      {"text/plain", CTYPE_TEXT_PLAIN},
      {"text/html", CTYPE_TEXT_HTML},
      {"text/", CTYPE_TEXT},
      {"image/gif", CTYPE_IMAGE_GIF},
      {"image/jpeg", CTYPE_IMAGE_JPEG},
      {"image/", CTYPE_IMAGE},
      {"audio/", CTYPE_AUDIO},
      {"message/rfc822", CTYPE_RFC822},
      {"/octet-stream", CTYPE_OCTET_STREAM},
      {"/ms-tnef", CTYPE_TNEF},
      {"application/applefile", CTYPE_APPLEFILE},
  };
  for (const auto& r : rules) {
    if (std::strstr(value, r.text) != nullptr) return r.code;
  }
  return CTYPE_UNKNOWN;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_separator(char c) noexcept { return c == ';' || c == '\r' || c == '\n'; }

constexpr unsigned char lower_ascii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

// True when `text` ends with `tail` (lower case), ASCII letters compared in either case.
bool ends_with_folded(std::string_view text, std::string_view tail) noexcept {
  if (tail.empty() || text.size() < tail.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  return std::equal(end.begin(), end.end(), tail.begin(), [](char a, char b) {
    return lower_ascii(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One parameter of a header value as written: the text between separators, the attribute before
// its "=", and the value after it (blanks after the "=" skipped). `quoted`: the value is one
// closed quoted-string, quotes included, with nothing but blanks after it.
struct ParameterToken {
  std::string_view text;
  std::string_view attribute;
  std::string_view value;
  bool has_value = false;
  bool quoted = false;
};

// The next non-empty parameter at or after `pos`; false at the end. A ";" inside a closed
// quoted-string does not end the parameter; a line break always does.
bool next_parameter(std::string_view params, std::size_t& pos, ParameterToken& t) noexcept {
  const std::size_t n = params.size();
  while (pos < n && is_separator(params[pos])) ++pos;
  if (pos >= n) return false;
  const std::size_t start = pos;
  std::size_t i = start;
  while (i < n && params[i] != '=' && !is_separator(params[i])) ++i;
  t = ParameterToken{};
  if (i >= n || params[i] != '=') {
    t.text = params.substr(start, i - start);
    pos = i;
    return true;
  }
  t.attribute = trim_blanks(params.substr(start, i - start));
  t.has_value = true;
  std::size_t v = i + 1;
  while (v < n && is_blank(params[v])) ++v;
  std::size_t end = v;
  if (v < n && params[v] == '"') {
    std::size_t j = v + 1;
    while (j < n && params[j] != '"' && params[j] != '\r' && params[j] != '\n') {
      j += (params[j] == '\\' && j + 1 < n && params[j + 1] != '\r' && params[j + 1] != '\n') ? 2
                                                                                              : 1;
    }
    if (j < n && params[j] == '"') {
      std::size_t k = j + 1;
      while (k < n && is_blank(params[k])) ++k;
      if (k >= n || is_separator(params[k])) {
        t.value = params.substr(v, j + 1 - v);
        t.quoted = true;
        end = k;
      }
    }
  }
  if (!t.quoted) {
    while (end < n && !is_separator(params[end])) ++end;
    t.value = params.substr(v, end - v);
  }
  t.text = params.substr(start, end - start);
  pos = end;
  return true;
}

// The text a plain value stands for: a quoted-string unquoted (\" and \\ are escapes, any other
// backslash stays), else the value as written, trailing blanks dropped unless it opens with a
// quote, and one pair of matching quotes around it removed.
void append_plain_value(const ParameterToken& t, std::string& out) {
  std::string_view v = t.value;
  if (t.quoted) {
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
      out.push_back(v[i]);
    }
    return;
  }
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  }
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  out.append(v);
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// %XX becomes its byte (NUL, CR and LF become "_"); any other "%" stays as written.
void percent_decode(std::string& s) noexcept {
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      c = static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      if (c == '\0' || c == '\r' || c == '\n') c = '_';
      i += 2;
    }
    s[o++] = c;
  }
  s.resize(o);
}

// Drops the charset'language' prefix of an extended value, keeping the charset.
void split_charset(std::string& value, std::string& charset) {
  const std::size_t q1 = value.find('\'');
  if (q1 == std::string::npos) return;
  const std::size_t q2 = value.find('\'', q1 + 1);
  if (q2 == std::string::npos) return;
  charset.assign(value, 0, q1);
  value.erase(0, q2 + 1);
}

void decode_words_in(std::string& s, const EncodedWordOptions& words) {
  if (s.find("=?") == std::string::npos) return;
  decode_encoded_words(s.data(), static_cast<int>(std::min<std::size_t>(s.size() + 1, INT_MAX)),
                       words);
  s.resize(std::strlen(s.c_str()));
}

// Decodes the encoded words of `s` and converts it to UTF-8, each stretch from the charset its
// words declared; text outside them declares none.
void decode_words_to_utf8(std::string& s, const EncodedWordOptions& words, base::Utf8Names& utf8) {
  if (s.find("=?") == std::string::npos) {
    s = utf8.convert({}, s);
    return;
  }
  WordCharsets charsets;
  decode_encoded_words(s.data(), static_cast<int>(std::min<std::size_t>(s.size() + 1, INT_MAX)),
                       words, &charsets);
  s.resize(std::strlen(s.c_str()));
  std::string out;
  if (charsets.stretches.empty()) utf8.append({}, s, out);
  for (const auto& stretch : charsets.stretches) {
    const std::size_t end = std::min(stretch.end, s.size());
    if (stretch.begin < end) {
      utf8.append(stretch.charset, std::string_view(s).substr(stretch.begin, end - stretch.begin),
                  out);
    }
  }
  s = std::move(out);
}

// Encoded words decoded in a plain value, which is then converted to UTF-8 when `utf8` is given.
void decode_plain_value(std::string& s, const EncodedWordOptions* words, base::Utf8Names* utf8) {
  if (words == nullptr) return;
  if (utf8 != nullptr) {
    decode_words_to_utf8(s, *words, *utf8);
  } else {
    decode_words_in(s, *words);
  }
}

// Which RFC 2231 form an attribute is, for a parameter named `searchname`.
struct AttributeForm {
  bool plain = false;
  bool sectioned = false;  // name* or name*N or name*N*
  unsigned index = 0;
  bool extended = false;
};

// A continuation index has at most this many digits; a longer one is no continuation.
constexpr std::size_t max_index_digits = 6;

AttributeForm attribute_form(std::string_view attribute, std::string_view searchname) noexcept {
  AttributeForm f;
  if (ends_with_folded(attribute, searchname)) {
    f.plain = true;
    return f;
  }
  const std::size_t star = attribute.find('*');
  if (star == std::string_view::npos || !ends_with_folded(attribute.substr(0, star), searchname)) {
    return f;
  }
  std::string_view rest = attribute.substr(star + 1);
  if (rest.empty()) {
    f.sectioned = f.extended = true;
    return f;
  }
  std::size_t digits = 0;
  unsigned index = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    index = index * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > max_index_digits) return f;
  rest.remove_prefix(digits);
  if (!rest.empty() && rest != "*") return f;
  f.sectioned = true;
  f.index = index;
  f.extended = !rest.empty();
  return f;
}

struct Section {
  unsigned index;
  bool extended;
  ParameterToken token;
};

// The continued value of `sections`, joined in index order (a repeated index keeps its first).
void join_sections(std::vector<Section>& sections, const EncodedWordOptions* words,
                   base::Utf8Names* utf8, ParameterValue& out) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.index < b.index; });
  bool any_extended = false;
  std::string piece;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0 && sections[i].index == sections[i - 1].index) continue;
    piece.clear();
    append_plain_value(sections[i].token, piece);
    if (sections[i].extended) {
      any_extended = true;
      if (sections[i].index == 0) split_charset(piece, out.charset);
      percent_decode(piece);
    }
    out.value += piece;
  }
  if (!any_extended) {
    decode_plain_value(out.value, words, utf8);
  } else if (words != nullptr && utf8 != nullptr) {
    out.value = utf8->convert(out.charset, out.value);
  }
}

// True when a file name from `source` replaces the one the record holds: an empty name always
// goes, a name from a weaker source too; a name set without a source is kept.
bool takes_name(const PartHeaders& h, int source) noexcept {
  return h.filename[0] == '\0' ||
         (h.filename_source != NAME_SOURCE_NONE && h.filename_source < source);
}

// takes_name for the name `name` that a header gave: an empty one names nothing, so it never
// replaces a name, nor keeps a weaker header's name from being taken when it comes later.
bool takes_given_name(const PartHeaders& h, const char* name, int source) noexcept {
  return name[0] != '\0' && takes_name(h, source);
}

template <std::size_t N>
void copy_field(std::array<char, N>& dst, const std::string& src) noexcept {
  base::copy_bounded(dst.data(), src.c_str(), dst.size());
}

void set_filename(PartHeaders& h, const char* name, const char* charset, int source) noexcept {
  copy_name_field(h.filename, name);
  copy_field(h.filename_charset, charset);
  h.filename_source = source;
}

// Decodes the encoded words of the NUL-terminated `value` in place; most values have none, and
// they are passed over without starting the decoder.
void decode_words_in_place(char* value, const EncodedWordOptions& words) noexcept {
  if (std::strstr(value, "=?") == nullptr) return;
  decode_encoded_words(
      value, static_cast<int>(std::min<std::size_t>(std::strlen(value) + 1, INT_MAX)), words);
}

// A heap copy of `s` with its encoded words decoded, or null when memory ran out.
std::unique_ptr<char[]> decoded_copy(const char* s, const EncodedWordOptions& words) noexcept {
  auto copy = duplicate(s);
  if (copy) decode_words_in_place(copy.get(), words);
  return copy;
}

// A heap copy of `s` with its encoded words decoded and converted to UTF-8, or null when memory
// ran out.
std::unique_ptr<char[]> converted_copy(const char* s, const EncodedWordOptions& words,
                                       base::Utf8Names& utf8) noexcept {
  try {
    std::string text(s);
    decode_words_to_utf8(text, words, utf8);
    return duplicate(text.c_str());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Adds an anomaly of the block to its record; out of memory it is left out.
void add_anomaly(PartHeaders& h, const char* what,
                 std::initializer_list<std::string_view> values) noexcept {
  try {
    base::Anomaly a;
    a.what = what;
    for (const std::string_view v : values) a.values.emplace_back(v);
    h.anomalies.push_back(std::move(a));
  } catch (const std::bad_alloc&) {
  }
}

// The fields that say what an entity is, in the order of FirstValues' kinds. One given twice
// with different values is read by some parsers from the first and by others from the last (and
// this parser takes the name from one and the type from the other).
constexpr std::array<const char*, 3> describing_fields = {
    "Content-Type", "Content-Transfer-Encoding", "Content-Disposition"};

std::string_view trim_value(const char* value) noexcept {
  std::string_view v(value);
  while (!v.empty() && (is_blank(v.front()) || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (is_blank(v.back()) || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// True when `name` (the text before a line's first ":") is a header field name: at least one
// printable character and no blank or control inside (blanks before the ":" are allowed).
bool is_field_name(std::string_view name) noexcept {
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127;
  });
}

// A message/partial entity holds one piece of a message that only the pieces together make:
// nothing in it can be unpacked on its own. The anomaly gives the parameters that tie the
// pieces together, those that are there.
void note_partial_message(std::string_view params, PartHeaders& h) noexcept {
  try {
    base::Anomaly a;
    a.what = "message-partial";
    for (const char* p : {"id", "number", "total"}) {
      ParameterValue v;
      if (find_parameter(params, p, Repeated::last, nullptr, v))
        a.values.push_back(std::string(p) + "=" + v.value);
    }
    h.anomalies.push_back(std::move(a));
  } catch (const std::bad_alloc&) {
  }
}

// The name that the Content-Type and the Content-Disposition of one block gave, when they differ:
// mail clients differ in which of them they show and save under.
void check_name_pair(PartHeaders& h) noexcept {
  const char* type_name = nullptr;
  const char* file_name = nullptr;
  for (int i = 0; i < h.names.count(); ++i) {
    if (h.names.field(i) == NameField::content_type && type_name == nullptr) {
      type_name = h.names.text(i);
    } else if (h.names.field(i) == NameField::disposition && file_name == nullptr) {
      file_name = h.names.text(i);
    }
  }
  if (type_name != nullptr && file_name != nullptr && std::strcmp(type_name, file_name) != 0)
    add_anomaly(h, "name-mismatch", {type_name, file_name});
}

}  // namespace

namespace {

// The value of one plain parameter: unquoted, its encoded words decoded when `words` is given
// (and converted to UTF-8 with `utf8`).
std::string plain_value(const ParameterToken& t, const EncodedWordOptions* words,
                        base::Utf8Names* utf8) {
  std::string v;
  append_plain_value(t, v);
  decode_plain_value(v, words, utf8);
  return v;
}

// A value of the parameter `searchname` in `params` that is not the one that won, when the
// parameter was given more than once: a plain value that differs from the winning one, or a
// section index given twice with different texts (the first one is joined; `sections` are in
// index order). Parsers that take another of them see another value.
void find_differing(std::string_view params, std::string_view searchname,
                    const std::vector<Section>& sections, const EncodedWordOptions* words,
                    base::Utf8Names* utf8, const std::string& winner, bool check_plains,
                    DifferingValue& other) {
  ParameterToken t;
  for (std::size_t pos = 0; check_plains && next_parameter(params, pos, t);) {
    if (!t.has_value || !attribute_form(t.attribute, searchname).plain) continue;
    std::string v = plain_value(t, words, utf8);
    if (v != winner) {
      other.found = true;
      other.value = std::move(v);
      return;
    }
  }
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].index != sections[i - 1].index) continue;
    std::size_t k = i - 1;
    while (k > 0 && sections[k - 1].index == sections[i].index) --k;
    std::string kept;
    std::string dropped;
    append_plain_value(sections[k].token, kept);
    append_plain_value(sections[i].token, dropped);
    if (kept != dropped || sections[k].extended != sections[i].extended) {
      other.found = true;
      other.value = std::move(dropped);
      return;
    }
  }
}

// The winning value of `searchname` into `out`; with `first`, also the first of the plain values
// given more than once (the winning value itself when there is no such choice); with `other`,
// a value of the parameter given beside the winning one that differs from it. True when found.
bool find_values(std::string_view params, std::string_view searchname,
                 const EncodedWordOptions* words, base::Utf8Names* utf8, ParameterValue& out,
                 std::string* first, DifferingValue* other = nullptr) {
  out.value.clear();
  out.charset.clear();
  ParameterToken first_plain;
  ParameterToken last_plain;
  bool have_plain = false;
  bool plains_differ = false;  // as written; unquoted and decoded they may still agree
  std::vector<Section> sections;
  ParameterToken t;
  for (std::size_t pos = 0; next_parameter(params, pos, t);) {
    if (!t.has_value) continue;
    const AttributeForm f = attribute_form(t.attribute, searchname);
    if (f.sectioned) {
      sections.push_back({f.index, f.extended, t});
    } else if (f.plain) {
      if (!have_plain) first_plain = t;
      plains_differ = plains_differ || t.value != first_plain.value;
      last_plain = t;
      have_plain = true;
    }
  }
  if (!sections.empty()) {
    join_sections(sections, words, utf8, out);
  } else if (have_plain) {
    append_plain_value(last_plain, out.value);
    decode_plain_value(out.value, words, utf8);
  } else {
    return false;
  }
  if (first != nullptr) {
    if (sections.empty() && first_plain.text.data() != last_plain.text.data()) {
      *first = plain_value(first_plain, words, utf8);
    } else {
      *first = out.value;
    }
  }
  // The plain values are compared again one by one only where they may differ from the winner:
  // beside sections, or where they are not all written alike.
  const bool check_plains = have_plain && (plains_differ || !sections.empty());
  if (other != nullptr && (check_plains || sections.size() > 1)) {
    find_differing(params, searchname, sections, words, utf8, out.value, check_plains, *other);
  }
  return true;
}

}  // namespace

void FirstValues::check(Kind kind, const char* value, PartHeaders& h) noexcept {
  First& f = first_[static_cast<std::size_t>(kind)];
  if (f.reported) return;
  const std::string_view v = trim_value(value);
  if (!f.seen) {
    f.seen = true;
    f.size = v.size();
    if (v.size() <= inline_chars) {
      std::copy(v.begin(), v.end(), f.text.begin());
      return;
    }
    try {
      f.longer.assign(v);
    } catch (const std::bad_alloc&) {
      f.reported = true;  // nothing to compare with
    }
  } else if (v != f.view()) {
    f.reported = true;
    add_anomaly(h, "repeated-header",
                {describing_fields[static_cast<std::size_t>(kind)], f.view(), v});
  }
}

bool holds_field_line(const char* block) noexcept {
  if (block == nullptr) return false;
  for (const char* line = block; *line != '\0';) {
    const std::size_t length = std::strcspn(line, "\r\n");
    const std::string_view text(line, length);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && is_field_name(text.substr(0, colon))) return true;
    line += length;
    line += std::strspn(line, "\r\n");
  }
  return false;
}

bool find_parameter(std::string_view params, std::string_view searchname, Repeated repeated,
                    const EncodedWordOptions* words, ParameterValue& out,
                    base::Utf8Names* utf8) noexcept {
  try {
    if (repeated == Repeated::last) {
      return find_values(params, searchname, words, utf8, out, nullptr);
    }
    std::string first;
    if (!find_values(params, searchname, words, utf8, out, &first)) return false;
    out.value = std::move(first);
    return true;
  } catch (const std::bad_alloc&) {
    out.value.clear();
    out.charset.clear();
    return false;
  }
}

// Cuts the block into name/value lines in place and fills the record from them.
void HeaderFields::parse_block(char* block, std::size_t length, PartHeaders& h) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_headers:DEBUG: Start [hinfo=%p]\n", static_cast<void*>(&h));
  MAILVEX_TRACE(trace_, "MIME_parse_headers:DEBUG: Header length = %d\n", static_cast<int>(length));
  char* pos = block;
  char* const end = block + length;
  while (pos < end) {
    char* eol = pos + std::strcspn(pos, "\r\n");
    if (eol >= end || *eol == '\0') break;  // a last line without a line end is not parsed
    char* next = eol + std::strspn(eol, "\r\n");
    char* line = pos;
    pos = next;
    *eol = '\0';
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) {
      MAILVEX_TRACE(trace_, "MIMEH_parse_headers:DEBUG: This line contains no header:value pair");
      continue;
    }
    *colon = '\0';
    char* name = line;
    char* value = colon + 1;
    MAILVEX_TRACE(trace_, "MIMEH_parse_headers:DEBUG: Header Name ='%s'", name);
    MAILVEX_TRACE(trace_, "MIMEH_parse_headers:DEBUG: Header Value='%s'", value);
    base::to_lower(name);
    if (std::strstr(name, "subject") != nullptr) {
      if (std::strstr(value, "=?") == nullptr) {
        copy_field(h.subject, value);
      } else if (auto subject = decoded_copy(value, words_)) {
        copy_field(h.subject, subject.get());
      }
    }
    parse_content_type(name, value, h);
    parse_transfer_encoding(name, value, h);
    parse_content_disposition(name, value, h);
    if (std::strstr(name, "content-location") != nullptr) {
      auto location =
          utf8_ != nullptr ? converted_copy(value, words_, *utf8_) : decoded_copy(value, words_);
      if (!location) continue;
      MAILVEX_TRACE(trace_,
                    "MIME_parse_contentlocation:DEBUG: Content Location line found - '%s'\n",
                    location.get());
      const char* file = location.get();
      for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') file = p + 1;
      }
      // the location is a name the part carries, whether or not it names the file
      std::array<char, sizeof h.name> carried{};
      copy_field(carried, file);
      h.names.add(NameField::content_location, carried.data());
      if (!takes_name(h, NAME_SOURCE_LOCATION)) continue;
      MAILVEX_TRACE(trace_, "MIME_parse_contentlocation:DEBUG: filename = %s\n", file);
      copy_field(h.name, file);
      h.name_charset[0] = '\0';
      if (takes_given_name(h, file, NAME_SOURCE_LOCATION)) {
        set_filename(h, file, "", NAME_SOURCE_LOCATION);
      }
    }
  }

  check_name_pair(h);
  if (h.content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
    copy_joined_name(h.filename, "mac-", h.filename.data(), appledouble_mac_chars + 1);
    copy_field(h.name, h.filename.data());
  }
  if (h.content_type == CTYPE_OCTET_STREAM &&
      (h.content_transfer_encoding == ENCODING_UNKNOWN ||
       h.content_transfer_encoding == ENCODING_UNSPECIFIED ||
       h.content_transfer_encoding_string[0] == '\0')) {
    h.content_transfer_encoding = ENCODING_RAW;
  }
  MAILVEX_TRACE(trace_, "MIMEH_parse_headers:DEBUG: END [ hinfo=%p]\n", static_cast<void*>(&h));
}

void HeaderFields::trace_parameters(const char* tag, std::string_view params) noexcept {
  if (!trace_) return;
  ParameterToken t;
  for (std::size_t pos = 0; next_parameter(params, pos, t);) {
    MAILVEX_TRACE(trace_, "%s:DEBUG: Parsing '%.*s'", tag, static_cast<int>(t.text.size()),
                  t.text.data());
  }
}

bool HeaderFields::find_traced(std::string_view params, const char* searchname, bool decode_words,
                               ParameterValue& out, std::string* first,
                               DifferingValue* other) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_paramter:DEBUG: Seeking '%s'", searchname);
  bool found = false;
  try {
    found = find_values(params, searchname, decode_words ? &words_ : nullptr,
                        decode_words ? utf8_ : nullptr, out, first, other);
  } catch (const std::bad_alloc&) {
    out.value.clear();
    out.charset.clear();
  }
  if (found) {
    MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: Final value = '%s'",
                  out.value.c_str());
  }
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: [return=%d] Done seeking for '%s'",
                found ? 0 : 1, searchname);
  return found;
}

int HeaderFields::parse_content_type(char* name, char* value, PartHeaders& h) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype: Start");
  if (std::strstr(name, "content-type") == nullptr) return 0;
  first_values_.check(FirstValues::Kind::type, value, h);  // as written, before it is changed
  auto copy = duplicate(value);  // parameters keep their case and their encoded words
  if (!copy) return 0;
  MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype: Content-type string found in header-name");
  decode_words_in_place(value, words_);
  base::to_lower(value);
  h.content_type = content_type_code(value);
  if (h.content_type == CTYPE_APPLEFILE && takes_name(h, NAME_SOURCE_CONTENT_TYPE)) {
    if (appledouble_name_[0] != '\0') {
      copy_joined_name(h.filename, appledouble_name_.data(), ".applemeta");
    } else {
      copy_field(h.filename, "applefile");
    }
    h.filename_charset[0] = '\0';
    h.filename_source = NAME_SOURCE_CONTENT_TYPE;
  }
  copy_first_word(h.content_type_string, value);

  const char* semi = std::strchr(copy.get(), ';');
  if (std::strcmp(h.content_type_string.data(), "message/partial") == 0)
    note_partial_message(semi == nullptr ? std::string_view{} : std::string_view(semi + 1), h);
  if (semi == nullptr) return 0;
  const std::string_view params(semi + 1);
  trace_parameters("MIMEH_parse_contenttype", params);
  ParameterValue found;
  std::string first;  // of a plain name given more than once, the file is named by the first
  DifferingValue other;
  if (find_traced(params, "name", true, found, &first, &other)) {
    if (other.found) add_anomaly(h, "repeated-parameter", {"name", found.value, other.value});
    copy_field(h.name, found.value);
    copy_field(h.name_charset, found.charset);
    h.names.add(NameField::content_type, h.name.data());
    if (takes_given_name(h, first.c_str(), NAME_SOURCE_CONTENT_TYPE)) {
      set_filename(h, first.c_str(), found.charset.c_str(), NAME_SOURCE_CONTENT_TYPE);
    }
  }
  // A boundary is compared byte for byte with the body's lines: nothing in it is decoded.
  other = DifferingValue{};
  if (find_traced(params, "boundary", false, found, nullptr, &other)) {
    if (other.found) add_anomaly(h, "repeated-parameter", {"boundary", found.value, other.value});
    copy_field(h.boundary, found.value);
    h.boundary_located = 1;
    MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype:DEBUG: Setting hinfo->boundary_located to %d",
                  h.boundary_located);
  }
  return 0;
}

int HeaderFields::parse_transfer_encoding(char* name, char* value, PartHeaders& h) noexcept {
  if (std::strstr(name, "content-transfer-encoding") == nullptr) return 0;
  first_values_.check(FirstValues::Kind::encoding, value, h);
  decode_words_in_place(value, words_);
  char* stop = value + std::strcspn(value, "\r\n;");
  const char saved = *stop;
  *stop = '\0';
  base::to_lower(value);
  struct Rule {
    const char* text;
    int code;
    const char* label;  // as the debug line names it
  };
  static constexpr Rule rules[] = {
      {"base64", ENCODING_BASE64, "BASE64"}, {"7bit", ENCODING_7BIT, "7-BIT "},
      {"8bit", ENCODING_8BIT, "8-BIT"},      {"quoted-printable", ENCODING_QP, "Quoted-Printable"},
      {"binary", ENCODING_BINARY, "Binary"}, {"uuencode", ENCODING_UUENCODE, "UUENCODE"},
  };
  h.content_transfer_encoding = ENCODING_RAW;  // a value naming none of them
  for (const auto& r : rules) {
    if (std::strstr(value, r.text) != nullptr) {
      h.content_transfer_encoding = r.code;
      MAILVEX_TRACE(trace_, "MIMEH_parse_contenttransferencoding: Encoding set to %s", r.label);
      break;
    }
  }
  copy_first_word(h.content_transfer_encoding_string, value);
  *stop = saved;
  return 0;
}

int HeaderFields::parse_content_disposition(char* name, char* value, PartHeaders& h) noexcept {
  if (std::strstr(name, "content-disposition") == nullptr) return 0;
  first_values_.check(FirstValues::Kind::disposition, value, h);
  auto copy = duplicate(value);  // parameters keep their case and their encoded words
  if (!copy) return 0;
  decode_words_in_place(value, words_);
  base::to_lower(value);
  if (std::strstr(value, "inline") != nullptr) {
    h.content_disposition = DISPOSITION_INLINE;
  } else if (std::strstr(value, "form-data") != nullptr) {
    h.content_disposition = DISPOSITION_FORMDATA;
  } else if (std::strstr(value, "attachment") != nullptr) {
    h.content_disposition = DISPOSITION_ATTACHMENT;
  } else {
    h.content_disposition = DISPOSITION_UNKNOWN;
  }
  copy_first_word(h.content_disposition_string, value);

  const char* semi = std::strchr(copy.get(), ';');
  if (semi == nullptr) return 0;
  h.name[0] = '\0';
  h.name_charset[0] = '\0';
  const std::string_view params(semi + 1);
  trace_parameters("MIMEH_parse_contentdisposition", params);
  ParameterValue found;
  // The disposition's file name is the one mail clients show: it replaces a Content-Type name
  // or a Content-Location, whichever header came first.
  DifferingValue other;
  if (find_traced(params, "filename", true, found, nullptr, &other)) {
    if (other.found) add_anomaly(h, "repeated-parameter", {"filename", found.value, other.value});
    copy_field(h.name, found.value);
    copy_field(h.name_charset, found.charset);
    h.names.add(NameField::disposition, h.name.data());
    if (takes_given_name(h, found.value.c_str(), NAME_SOURCE_DISPOSITION)) {
      set_filename(h, found.value.c_str(), found.charset.c_str(), NAME_SOURCE_DISPOSITION);
    }
  }
  if (h.content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
    copy_field(appledouble_name_, h.filename.data());
    MAILVEX_TRACE(trace_,
                  "MIMEH_parse_contentdisposition:DEBUG: Setting appledouble filename to: '%s'",
                  appledouble_name_.data());
  }
  return 0;
}

int HeaderFields::parse_header_parameter(const char* data, const char* searchname, char* output,
                                         int output_size) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_paramter:DEBUG: Seeking '%s'", searchname);
  int result = 1;
  const std::string_view text(data);
  ParameterToken t;
  std::size_t pos = 0;
  if (next_parameter(text, pos, t) && t.has_value &&
      attribute_form(t.attribute, searchname).plain && output != nullptr && output_size > 0) {
    try {
      std::string value;
      append_plain_value(t, value);
      base::copy_bounded(output, value.c_str(), static_cast<std::size_t>(output_size));
      MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: Final value = '%s'", output);
      result = 0;
    } catch (const std::bad_alloc&) {
    }
  }
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: [return=%d] Done seeking for '%s'",
                result, searchname);
  return result;
}

}  // namespace mailvex::mime
