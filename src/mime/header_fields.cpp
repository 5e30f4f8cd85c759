// Header fields: content type, transfer encoding, disposition, location and subject.
//
// Departures from RFC 5322 / RFC 2045 made on purpose, because broken mail must still unpack:
// - header names and media types are matched as substrings, case-insensitively, so
//   "X-Content-Type-Options" counts as a Content-Type header;
// - parameter values run to the next ";" or line end (spaces inside kept; an unquoted value ends
//   at its last non-blank character, so "boundary=abc " is "abc"); continuation file names
//   (filename*0=, filename*1=, filename*=) are simply concatenated, charset prefix included.
#include "mime/header_fields.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "base/name_cut.h"
#include "base/text.h"
#include "base/trace.h"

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

bool is_white(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

// Calls `each` with every non-empty token of `text` split at ";", CR and LF.
template <typename F>
void for_each_parameter(char* text, F&& each) noexcept {
  base::TokenState st;
  for (char* t = base::next_token(&st, text, ";\r\n"); t != nullptr;
       t = base::next_token(&st, nullptr, ";\r\n")) {
    if (*t != '\0') each(t);
  }
}

// A quoted boundary followed by blanks before the next ";" keeps its quotes in the parameter
// rules, and then no boundary line would ever match: every part after it would be lost. The
// blanks and the quotes go.
void unquote_padded_boundary(char* boundary) noexcept {
  std::size_t n = std::strlen(boundary);
  if (n < 3 || boundary[0] != '"' || (boundary[n - 1] != ' ' && boundary[n - 1] != '\t')) return;
  while (n > 1 && (boundary[n - 1] == ' ' || boundary[n - 1] == '\t')) --n;
  if (n < 2 || boundary[n - 1] != '"') return;
  std::memmove(boundary, boundary + 1, n - 2);
  boundary[n - 2] = '\0';
}

}  // namespace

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
    if (std::strstr(name, "subject") != nullptr) copy_field(h.subject, value);
    parse_content_type(name, value, h);
    parse_transfer_encoding(name, value, h);
    parse_content_disposition(name, value, h);
    if (std::strstr(name, "content-location") != nullptr) {
      const char* file = value;
      for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') file = p + 1;
      }
      // the location names the part only when no earlier field did, but it is a name it carries
      std::array<char, sizeof h.name> location{};
      copy_field(location, file);
      h.names.add(NameField::content_location, location.data());
      if (h.filename[0] == '\0') {
        MAILVEX_TRACE(trace_,
                      "MIME_parse_contentlocation:DEBUG: Content Location line found - '%s'\n",
                      value);
        MAILVEX_TRACE(trace_, "MIME_parse_contentlocation:DEBUG: filename = %s\n", file);
        copy_field(h.name, file);
        copy_name_field(h.filename, file);
      }
    }
  }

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

int HeaderFields::parse_content_type(char* name, char* value, PartHeaders& h) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype: Start");
  if (std::strstr(name, "content-type") == nullptr) return 0;
  auto copy = duplicate(value);  // parameters keep their case
  if (!copy) return 0;
  MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype: Content-type string found in header-name");
  base::to_lower(value);
  h.content_type = content_type_code(value);
  if (h.content_type == CTYPE_APPLEFILE && h.filename[0] == '\0') {
    if (appledouble_name_[0] != '\0') {
      copy_joined_name(h.filename, appledouble_name_.data(), ".applemeta");
    } else {
      copy_field(h.filename, "applefile");
    }
  }
  copy_first_word(h.content_type_string, value);

  char* semi = std::strchr(copy.get(), ';');
  if (semi == nullptr) return 0;
  bool named = false;
  for_each_parameter(semi + 1, [this, &h, &named](char* token) {
    MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype:DEBUG: Parsing '%s'", token);
    if (parse_header_parameter(token, "name", h.name.data(), static_cast<int>(h.name.size())) ==
        0) {
      named = true;
      if (h.filename[0] == '\0') copy_name_field(h.filename, h.name.data());
    }
    if (parse_header_parameter(token, "boundary", h.boundary.data(),
                               static_cast<int>(h.boundary.size())) == 0) {
      unquote_padded_boundary(h.boundary.data());
      h.boundary_located = 1;
      MAILVEX_TRACE(trace_, "MIMEH_parse_contenttype:DEBUG: Setting hinfo->boundary_located to %d",
                    h.boundary_located);
    }
  });
  if (named) h.names.add(NameField::content_type, h.name.data());
  return 0;
}

int HeaderFields::parse_transfer_encoding(char* name, char* value, PartHeaders& h) noexcept {
  if (std::strstr(name, "content-transfer-encoding") == nullptr) return 0;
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
  auto copy = duplicate(value);  // parameters keep their case
  if (!copy) return 0;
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

  char* semi = std::strchr(copy.get(), ';');
  if (semi == nullptr) return 0;
  h.name[0] = '\0';
  for_each_parameter(semi + 1, [this, &h](char* token) {
    MAILVEX_TRACE(trace_, "MIMEH_parse_contentdisposition:DEBUG: Parsing '%s'", token);
    const int size = static_cast<int>(h.name.size());
    if (parse_header_parameter(token, "filename", h.name.data(), size) != 0) {
      append_parameter_continuation("filename", token, h.name.data(), size);
    }
  });
  h.names.add(NameField::disposition, h.name.data());
  if (h.filename[0] == '\0') copy_name_field(h.filename, h.name.data());
  if (h.content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
    copy_field(appledouble_name_, h.filename.data());
    MAILVEX_TRACE(trace_,
                  "MIMEH_parse_contentdisposition:DEBUG: Setting appledouble filename to: '%s'",
                  appledouble_name_.data());
  }
  return 0;
}

int HeaderFields::parse_header_parameter(char* data, const char* searchname, char* output,
                                         int output_size) noexcept {
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_paramter:DEBUG: Seeking '%s'", searchname);
  int result = 1;
  auto lowered = duplicate(data);
  if (lowered) {
    base::to_lower(lowered.get());
    const char* match = std::strstr(lowered.get(), searchname);
    if (match != nullptr) {
      MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: found %s in %s", searchname,
                    match);
      char* p = data + (match - lowered.get()) + std::strlen(searchname);
      while (is_white(*p)) ++p;
      if (*p != '=') {
        MAILVEX_TRACE(trace_,
                      "MIMEH_parse_header_parameter:DEBUG: In '%s' parsing, was expecting a '=' "
                      "in the start of '%s'\n",
                      searchname, p);
      } else {
        ++p;
        while (is_white(*p)) ++p;
        std::size_t n = std::strlen(p);
        if (*p != '"' && *p != '\'') {
          // an unquoted value ends at its last non-blank character
          while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
          p[n] = '\0';
        }
        if (n >= 2 && ((p[0] == '"' && p[n - 1] == '"') || (p[0] == '\'' && p[n - 1] == '\''))) {
          MAILVEX_TRACE(trace_, "MIMEH_parse-header_parameter:DEBUG: Stripping quotes");
          std::memmove(p, p + 1, n - 2);
          p[n - 2] = '\0';
        }
        if (output != nullptr && output_size > 0) {
          base::copy_bounded(output, p, static_cast<std::size_t>(output_size));
          MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: Final value = '%s'", output);
          result = 0;
        }
      }
    }
  }
  MAILVEX_TRACE(trace_, "MIMEH_parse_header_parameter:DEBUG: [return=%d] Done seeking for '%s'",
                result, searchname);
  return result;
}

int append_parameter_continuation(const char* searchname, char* data, char* output,
                                  int output_size) noexcept {
  if (output == nullptr || output_size <= 0) return 0;
  const char* at = std::strstr(data, searchname);
  if (at == nullptr) return 0;
  const char* eq = std::strchr(at + std::strlen(searchname), '=');
  if (eq == nullptr) return 0;
  const char* piece = eq + 1;
  std::size_t n = std::strcspn(piece, ";");
  if (n > 0 && piece[0] == '"') {
    ++piece;
    --n;
    if (n > 0 && piece[n - 1] == '"') --n;
  }
  const std::size_t size = static_cast<std::size_t>(output_size);
  const std::size_t have = ::strnlen(output, size - 1);
  const std::size_t take = std::min(n, size - 1 - have);
  std::memcpy(output + have, piece, take);
  output[have + take] = '\0';
  return 0;
}

}  // namespace mailvex::mime
