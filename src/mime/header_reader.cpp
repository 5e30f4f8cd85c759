// Header processing: the module settings, reading one header block, and parsing its fields.
//
// Departures from RFC 5322 / RFC 2045 made on purpose, because broken mail must still unpack:
// - header names and media types are matched as substrings, case-insensitively, so
//   "X-Content-Type-Options" counts as a Content-Type header;
// - folded lines are joined with no separator at all;
// - a CR alone ends a header line, and the rest of a line after a CR CR pair is diverted into a
//   double-CR file of its own;
// - parameter values run to the next ";" or line end (spaces kept); continuation file names
//   (filename*0=, filename*1=, filename*=) are simply concatenated, charset prefix included.
#include "mime/header_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "codecs/quoted_printable.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "unpack/unpack.h"

namespace mailvex::mime {

namespace {

constexpr const char* module_name = "MIME_headers";

// Header lines are read with this size, so one read returns at most 1022 characters.
constexpr int header_line_size = 1023;
// The output directory and a double-CR path keep at most 1022 characters.
constexpr std::size_t outputdir_chars = 1022;
constexpr std::size_t doublecr_path_chars = 1022;
// A header block is addressed with int lengths by the decoders; past this it counts as memory
// exhausted instead of overflowing them.
constexpr std::size_t max_block_chars = static_cast<std::size_t>(INT_MAX) - 1;
// "mac-" and the file name of an AppleDouble container, at most 127 characters in all.
constexpr std::size_t appledouble_mac_chars = 127;
// First allocation of a header block; it doubles from there.
constexpr std::size_t initial_block_capacity = 4096;

// Checked in this order; each one counts once however often it occurs.
constexpr const char* rfc822_markers[] = {
    "Received: ", "From: ",    "Subject: ", "Date: ",    "Content-", "content-",
    "from: ",     "subject: ", "date: ",    "boundary=", "Boundary="};

struct HeaderBlock {
  std::unique_ptr<char[]> text;  // NUL-terminated while it exists
  std::size_t length = 0;
  std::size_t capacity = 0;
};

struct State {
  int debug = 0;
  int verbosity = 0;
  int verbose_contenttype = 0;
  int mailbox = 0;
  std::array<char, 1024> outputdir{};
  int doublecr_save = 1;
  int doublecr_found = 0;
  std::array<char, 1024> doublecr_filename{};
  int doublecr_counter = 0;
  std::FILE* headers_stream = nullptr;  // not owned
  int headers_save = 0;
  int rfc822check = 0;
  std::array<char, 1024> appledouble_name{};
  HeaderBlock block;
};

State mh;

template <std::size_t N>
void copy_field(std::array<char, N>& dst, const char* src) noexcept {
  base::copy_bounded(dst.data(), src, dst.size());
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

bool is_line_break(char c) noexcept { return c == '\r' || c == '\n'; }

// Makes room for `more` characters and the terminator, doubling the block so that a block read
// line by line costs linear time. False when memory ran out (the block is then left as it was).
bool reserve_block(HeaderBlock& b, std::size_t more) noexcept {
  if (more > max_block_chars || b.length > max_block_chars - more) {
    base::log("%s:%d:MIMEH_read_headers:ERROR: Cannot allocate %d bytes to contain new headers ",
              module_name, __LINE__, INT_MAX);
    return false;
  }
  const std::size_t need = b.length + more + 1;
  if (need <= b.capacity) return true;
  std::size_t cap = std::max(b.capacity, initial_block_capacity);
  while (cap < need) cap = (cap > (max_block_chars + 1) / 2) ? max_block_chars + 1 : cap * 2;
  std::unique_ptr<char[]> bigger{new (std::nothrow) char[cap]};
  if (!bigger) {
    base::log("%s:%d:MIMEH_read_headers:ERROR: Cannot allocate %d bytes to contain new headers ",
              module_name, __LINE__, static_cast<int>(need));
    return false;
  }
  if (b.text) std::memcpy(bigger.get(), b.text.get(), b.length + 1);
  b.text = std::move(bigger);
  b.capacity = cap;
  return true;
}

// Appends one line read from the stream to the block, joining continuation lines.
bool append_line(HeaderBlock& b, const char* line) noexcept {
  const bool first = (b.length == 0 && !b.text);
  if (!first && (line[0] == ' ' || line[0] == '\t')) {
    // A folded line: the line end of the block so far goes (never its first character), and so
    // do the blanks that open the continuation.
    while (b.length > 1 && is_line_break(b.text[b.length - 1])) --b.length;
    b.text[b.length] = '\0';
    line += std::strspn(line, " \t");
  }
  const std::size_t n = std::strlen(line);
  if (!reserve_block(b, n)) return false;
  std::memcpy(b.text.get() + b.length, line, n + 1);
  b.length += n;
  return true;
}

int count_rfc822_markers(const char* headers) noexcept {
  int n = 0;
  for (const char* marker : rfc822_markers) {
    if (std::strstr(headers, marker) != nullptr) ++n;
  }
  return n;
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

// Cuts the block into name/value lines in place and fills the record from them.
void parse_block(char* block, std::size_t length, PartHeaders* h) noexcept {
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: Start [hinfo=%p]\n",
                static_cast<void*>(h));
  MAILVEX_TRACE(mh.debug > 0, "MIME_parse_headers:DEBUG: Header length = %d\n",
                static_cast<int>(length));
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
      MAILVEX_TRACE(mh.debug > 0,
                    "MIMEH_parse_headers:DEBUG: This line contains no header:value pair");
      continue;
    }
    *colon = '\0';
    char* name = line;
    char* value = colon + 1;
    MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: Header Name ='%s'", name);
    MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: Header Value='%s'", value);
    base::to_lower(name);
    if (std::strstr(name, "subject") != nullptr) copy_field(h->subject, value);
    parse_content_type(name, value, h);
    parse_transfer_encoding(name, value, h);
    parse_content_disposition(name, value, h);
    if (h->filename[0] == '\0' && std::strstr(name, "content-location") != nullptr) {
      MAILVEX_TRACE(mh.debug > 0,
                    "MIME_parse_contentlocation:DEBUG: Content Location line found - '%s'\n",
                    value);
      const char* file = value;
      for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') file = p + 1;
      }
      MAILVEX_TRACE(mh.debug > 0, "MIME_parse_contentlocation:DEBUG: filename = %s\n", file);
      copy_field(h->name, file);
      copy_field(h->filename, file);
    }
  }

  if (h->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
    std::array<char, appledouble_mac_chars + 1> mac{};
    copy_joined(mac, "mac-", h->filename.data());
    copy_field(h->filename, mac.data());
    copy_field(h->name, mac.data());
  }
  if (h->content_type == CTYPE_OCTET_STREAM &&
      (h->content_transfer_encoding == ENCODING_UNKNOWN ||
       h->content_transfer_encoding == ENCODING_UNSPECIFIED ||
       h->content_transfer_encoding_string[0] == '\0')) {
    h->content_transfer_encoding = ENCODING_RAW;
  }
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: END [ hinfo=%p]\n",
                static_cast<void*>(h));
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

int headers_init() noexcept {
  headers_cleanup();
  mh.debug = 0;
  mh.verbosity = 0;
  mh.verbose_contenttype = 0;
  mh.mailbox = 0;
  mh.outputdir.fill('\0');
  mh.doublecr_save = 1;
  mh.doublecr_found = 0;
  mh.doublecr_filename.fill('\0');
  mh.doublecr_counter = 0;
  mh.headers_stream = nullptr;
  mh.headers_save = 0;
  mh.rfc822check = 0;
  mh.appledouble_name.fill('\0');
  return 0;
}

int set_header_debug(int level) noexcept {
  mh.debug = level;
  return 0;
}

int set_header_verbosity(int level) noexcept {
  mh.verbosity = level;
  return 0;
}

int set_header_verbose_contenttype(int level) noexcept {
  mh.verbose_contenttype = level;
  return 0;
}

int header_verbose_contenttype() noexcept { return mh.verbose_contenttype; }

int set_header_mailbox(int flag) noexcept {
  mh.mailbox = flag;
  return 0;
}

int set_double_cr_dir(const char* dir) noexcept {
  if (dir != nullptr) base::copy_bounded(mh.outputdir.data(), dir, outputdir_chars + 1);
  return 0;
}

int set_double_cr_save(int flag) noexcept {
  mh.doublecr_save = flag;
  return 0;
}

int double_cr_save() noexcept { return mh.doublecr_save; }

int double_cr_found() noexcept { return mh.doublecr_found; }

int set_double_cr_found(int value) noexcept {
  mh.doublecr_found = value;
  return 0;
}

char* double_cr_filename() noexcept { return mh.doublecr_filename.data(); }

int set_header_dump(std::FILE* stream) noexcept {
  mh.headers_stream = stream;
  mh.headers_save = 1;
  return 0;
}

int clear_header_dump() noexcept {
  mh.headers_stream = nullptr;
  mh.headers_save = 0;
  return 0;
}

int header_dump_on() noexcept { return mh.headers_save; }

int set_message_check(int value) noexcept {
  mh.rfc822check = value;
  return 0;
}

int headers_cleanup() noexcept {
  mh.block = HeaderBlock{};
  return 0;
}

int content_type_in_group(int base, int code) noexcept {
  // Written as differences so that no base near INT_MAX can overflow.
  const long long diff = static_cast<long long>(code) - base;
  return (diff > 0 && diff <= 98) ? 1 : 0;
}

int read_header_block(LineReader* f) noexcept {
  headers_cleanup();
  std::array<char, header_line_size + 1> line{};
  for (;;) {
    if (f->read_line(line.data(), header_line_size) == nullptr) {
      MAILVEX_TRACE(mh.debug > 0,
                    "MIME_read_headers:ERROR: FFGET module ran out of input while reading headers");
      return -1;
    }
    MAILVEX_TRACE(mh.debug > 0, "MIMEH_read_headers: Data In=[sz=%d:tb=%d]'%s'",
                  static_cast<int>(std::strlen(line.data())), f->last_line_blank(), line.data());
    if (!append_line(mh.block, line.data())) {
      headers_cleanup();
      return -1;
    }
    if (f->last_line_blank()) break;
    if (f->line_ends().double_cr()) {
      // The rest of a line after a CR CR pair is data of its own, not header text.
      if (mh.doublecr_save) {
        save_double_cr(f);
        mh.doublecr_found = 1;
      }
      f->line_ends().clear_after_double_cr();
    }
  }

  HeaderBlock& b = mh.block;
  MAILVEX_TRACE(mh.debug > 0, "MIME_read_headers:DEBUG: Trueblank line detected in header reading");
  codecs::decode_encoded_words(b.text.get(), static_cast<int>(b.length));
  b.length = std::strlen(b.text.get());  // decoding only shortens the text
  if (mh.headers_save && mh.headers_stream != nullptr) {
    std::fwrite(b.text.get(), 1, b.length, mh.headers_stream);
  }
  MAILVEX_TRACE(mh.debug > 0,
                "MIME_read_headers:DEBUG: Final Headers------------------\n%s---------------",
                b.text.get());
  if (mh.rfc822check > 0 && count_message_markers(b.text.get()) == 0) headers_cleanup();
  return 0;
}

int save_double_cr(LineReader* f) noexcept {
  char* const path = mh.doublecr_filename.data();
  const std::size_t path_size = std::min(mh.doublecr_filename.size(), doublecr_path_chars + 1);
  struct stat st;
  for (;;) {
    if (mh.doublecr_counter == INT_MAX) {
      // No number left: nothing may be overwritten, so nothing is saved.
      errno = EEXIST;
      base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
                __LINE__, path, std::strerror(errno));
      path[0] = '\0';
      return -1;
    }
    ++mh.doublecr_counter;
    const int n =
        std::snprintf(path, path_size, "%s/doubleCR.%d", mh.outputdir.data(), mh.doublecr_counter);
    if (n < 0 || static_cast<std::size_t>(n) >= path_size) {
      // A cut name would lose its counter (or its directory); it can never become free.
      base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
                __LINE__, path, std::strerror(ENAMETOOLONG));
      path[0] = '\0';
      return -1;
    }
    if (::lstat(path, &st) != 0) break;  // a dangling link is taken too
  }

  std::FILE* out = output::create_output(path);
  if (out == nullptr) {
    base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
              __LINE__, path, std::strerror(errno));
    return -1;
  }
  MAILVEX_TRACE(mh.debug > 0, "MIME_save_doubleCR:DEBUG: Saving DoubleCR header: %s\n", path);
  // Bytes as they are: a 0xFF in the data does not end it.
  for (int c = f->get_byte(); c != -1; c = f->get_byte()) {
    std::fputc(c, out);
    if (c == '\n') break;
  }
  std::fclose(out);
  output::ManifestEntry entry;
  entry.path = path;
  entry.source = output::ManifestSource::double_cr;
  entry.level = output::manifest_level();
  output::manifest_record(entry);
  return 0;
}

int count_message_markers(const char* headers) noexcept {
  if (headers == nullptr) return 0;
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_are_headers_RFC822:DEBUG: %s ", headers);
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_are_headers_RFC822:DEBUG: Testing %s for RFC822 headers",
                headers);
  return count_rfc822_markers(headers);
}

int read_and_parse_headers(LineReader* f, PartHeaders* hinfo) noexcept {
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: Start [F=%p, hinfo=%p]\n",
                static_cast<void*>(f), static_cast<void*>(hinfo));
  hinfo->filename[0] = '\0';
  hinfo->name[0] = '\0';
  hinfo->content_type = CTYPE_UNKNOWN;
  hinfo->content_disposition = DISPOSITION_UNKNOWN;
  hinfo->content_transfer_encoding = ENCODING_UNKNOWN;
  hinfo->boundary_located = 0;
  copy_field(hinfo->content_type_string, "text/plain");

  int read = 0;
  {
    const LineEnds::HeaderBlock cr_breaks(f->line_ends());
    read = read_header_block(f);
  }

  int result = 0;
  if (read == -1) {
    headers_cleanup();
    result = -1;
  } else if (!mh.block.text) {
    MAILVEX_TRACE(mh.debug > 0, "MIME_parse_headers:DEBUG: null headerline\n");
    result = 1;
  } else {
    parse_block(mh.block.text.get(), mh.block.length, hinfo);
    headers_cleanup();
  }
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_headers:DEBUG: END [F=%p, hinfo=%p]\n",
                static_cast<void*>(f), static_cast<void*>(hinfo));
  return result;
}

int parse_content_type(char* name, char* value, PartHeaders* hinfo) noexcept {
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_contenttype: Start");
  if (std::strstr(name, "content-type") == nullptr) return 0;
  auto copy = duplicate(value);  // parameters keep their case
  if (!copy) return 0;
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_contenttype: Content-type string found in header-name");
  base::to_lower(value);
  hinfo->content_type = content_type_code(value);
  if (hinfo->content_type == CTYPE_APPLEFILE && hinfo->filename[0] == '\0') {
    if (mh.appledouble_name[0] != '\0') {
      copy_joined(hinfo->filename, mh.appledouble_name.data(), ".applemeta");
    } else {
      copy_field(hinfo->filename, "applefile");
    }
  }
  copy_first_word(hinfo->content_type_string, value);

  char* semi = std::strchr(copy.get(), ';');
  if (semi == nullptr) return 0;
  for_each_parameter(semi + 1, [hinfo](char* token) {
    MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_contenttype:DEBUG: Parsing '%s'", token);
    if (parse_header_parameter(token, "name", hinfo->name.data(),
                               static_cast<int>(hinfo->name.size())) == 0 &&
        hinfo->filename[0] == '\0') {
      copy_field(hinfo->filename, hinfo->name.data());
    }
    if (parse_header_parameter(token, "boundary", hinfo->boundary.data(),
                               static_cast<int>(hinfo->boundary.size())) == 0) {
      unquote_padded_boundary(hinfo->boundary.data());
      hinfo->boundary_located = 1;
      MAILVEX_TRACE(mh.debug > 0,
                    "MIMEH_parse_contenttype:DEBUG: Setting hinfo->boundary_located to %d",
                    hinfo->boundary_located);
    }
  });
  return 0;
}

int parse_transfer_encoding(char* name, char* value, PartHeaders* hinfo) noexcept {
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
  hinfo->content_transfer_encoding = ENCODING_RAW;  // a value naming none of them
  for (const auto& r : rules) {
    if (std::strstr(value, r.text) != nullptr) {
      hinfo->content_transfer_encoding = r.code;
      MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_contenttransferencoding: Encoding set to %s",
                    r.label);
      break;
    }
  }
  copy_first_word(hinfo->content_transfer_encoding_string, value);
  *stop = saved;
  return 0;
}

int parse_content_disposition(char* name, char* value, PartHeaders* hinfo) noexcept {
  if (std::strstr(name, "content-disposition") == nullptr) return 0;
  auto copy = duplicate(value);  // parameters keep their case
  if (!copy) return 0;
  base::to_lower(value);
  if (std::strstr(value, "inline") != nullptr) {
    hinfo->content_disposition = DISPOSITION_INLINE;
  } else if (std::strstr(value, "form-data") != nullptr) {
    hinfo->content_disposition = DISPOSITION_FORMDATA;
  } else if (std::strstr(value, "attachment") != nullptr) {
    hinfo->content_disposition = DISPOSITION_ATTACHMENT;
  } else {
    hinfo->content_disposition = DISPOSITION_UNKNOWN;
  }
  copy_first_word(hinfo->content_disposition_string, value);

  char* semi = std::strchr(copy.get(), ';');
  if (semi == nullptr) return 0;
  hinfo->name[0] = '\0';
  for_each_parameter(semi + 1, [hinfo](char* token) {
    MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_contentdisposition:DEBUG: Parsing '%s'", token);
    const int size = static_cast<int>(hinfo->name.size());
    if (parse_header_parameter(token, "filename", hinfo->name.data(), size) != 0) {
      append_parameter_continuation("filename", token, hinfo->name.data(), size);
    }
  });
  if (hinfo->filename[0] == '\0') copy_field(hinfo->filename, hinfo->name.data());
  if (hinfo->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
    copy_field(mh.appledouble_name, hinfo->filename.data());
    MAILVEX_TRACE(mh.debug > 0,
                  "MIMEH_parse_contentdisposition:DEBUG: Setting appledouble filename to: '%s'",
                  mh.appledouble_name.data());
  }
  return 0;
}

int parse_header_parameter(char* data, const char* searchname, char* output,
                           int output_size) noexcept {
  MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_header_paramter:DEBUG: Seeking '%s'", searchname);
  int result = 1;
  auto lowered = duplicate(data);
  if (lowered) {
    base::to_lower(lowered.get());
    const char* match = std::strstr(lowered.get(), searchname);
    if (match != nullptr) {
      MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_header_parameter:DEBUG: found %s in %s", searchname,
                    match);
      char* p = data + (match - lowered.get()) + std::strlen(searchname);
      while (is_white(*p)) ++p;
      if (*p != '=') {
        MAILVEX_TRACE(mh.debug > 0,
                      "MIMEH_parse_header_parameter:DEBUG: In '%s' parsing, was expecting a '=' "
                      "in the start of '%s'\n",
                      searchname, p);
      } else {
        ++p;
        while (is_white(*p)) ++p;
        const std::size_t n = std::strlen(p);
        if (n >= 2 && ((p[0] == '"' && p[n - 1] == '"') || (p[0] == '\'' && p[n - 1] == '\''))) {
          MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse-header_parameter:DEBUG: Stripping quotes");
          std::memmove(p, p + 1, n - 2);
          p[n - 2] = '\0';
        }
        if (output != nullptr && output_size > 0) {
          base::copy_bounded(output, p, static_cast<std::size_t>(output_size));
          MAILVEX_TRACE(mh.debug > 0, "MIMEH_parse_header_parameter:DEBUG: Final value = '%s'",
                        output);
          result = 0;
        }
      }
    }
  }
  MAILVEX_TRACE(mh.debug > 0,
                "MIMEH_parse_header_parameter:DEBUG: [return=%d] Done seeking for '%s'", result,
                searchname);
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
