// Turns a file name taken from a message into one that is safe inside the output directory.
//
// A name that comes out made only of dots ("." or "..", say) is returned empty, as is a name
// that is cut to nothing; the callers then give the file a generated name. No "/" is ever left,
// so what comes out is either empty or usable.
//
// Control characters (0x00-0x1F and 0x7F) become "_" in every mode: a name is printed in report
// lines and shown on terminals, where a line feed would forge a line and an ESC a colour or a
// cursor move. A name too long for its buffer is shortened last, once the directory part is gone,
// so it keeps as much of the file's own name as fits, and its extension.
#include "output/name_filter.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "base/log.h"
#include "base/name_cut.h"
#include "base/text.h"
#include "base/trace.h"

namespace mailvex::output {

namespace {

constexpr const char* module_name = "filename-filters";
constexpr std::size_t scratch_size = 1024;  // the part of a name after a separator

constexpr bool is_safe_char(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
}

constexpr bool is_control_char(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

// The name becomes what follows position `sep`, taken through a scratch buffer. What follows is
// shorter than the name, so it always fits where the name was.
void keep_after(char* fname, const char* sep) noexcept {
  std::array<char, scratch_size> scratch{};
  base::copy_bounded(scratch.data(), sep + 1, scratch.size());
  std::memcpy(fname, scratch.data(), std::strlen(scratch.data()) + 1);
}

void trim_quotes(const NameFilterOptions& options, char* fname) noexcept {
  const std::size_t len = std::strlen(fname);
  if (len <= 2 || fname[0] != '"' || fname[len - 1] != '"') return;
  MAILVEX_TRACE(options.debug > 0, "FNFILTER_filter:DEBUG: Trimming quotes off filename\n");
  std::memmove(fname, fname + 1, len - 2);
  fname[len - 2] = '\0';
  MAILVEX_TRACE(options.debug > 0, "FNFILTER_filter:DEBUG: Trimming filename done, fname = '%s'\n",
                fname);
}

// Drops the directory part: what precedes the last slash, or else the last backslash unless a
// double quote follows that backslash.
void strip_directory(char* fname) noexcept {
  if (const char* slash = std::strrchr(fname, '/')) {
    keep_after(fname, slash);
  } else if (const char* backslash = std::strrchr(fname, '\\')) {
    if (backslash[1] != '"') keep_after(fname, backslash);
  }
}

// The name ends at its first "?" unless that one follows "=" (an encoded word).
void cut_at_question_mark(char* fname) noexcept {
  char* q = std::strchr(fname, '?');
  if (q != nullptr && (q == fname || q[-1] != '=')) *q = '\0';
}

// Second look for a separator: one at the end is dropped, otherwise the name becomes what
// follows it.
void strip_separator(char* fname) noexcept {
  char* sep = std::strrchr(fname, '/');
  if (sep == nullptr) sep = std::strrchr(fname, '\\');
  if (sep == nullptr) return;
  if (sep[1] == '\0') {
    *sep = '\0';
    return;
  }
  std::memmove(fname, sep + 1, std::strlen(sep + 1) + 1);
}

void replace_unsafe(char* fname) noexcept {
  for (char* p = fname; *p != '\0'; ++p) {
    if (!is_safe_char(static_cast<unsigned char>(*p))) *p = '_';
  }
}

void replace_controls(char* fname) noexcept {
  for (char* p = fname; *p != '\0'; ++p) {
    if (is_control_char(static_cast<unsigned char>(*p))) *p = '_';
  }
}

bool only_dots(const char* fname) noexcept {
  return fname[0] != '\0' && fname[std::strspn(fname, ".")] == '\0';
}

}  // namespace

int clean_name(const NameFilterOptions& options, char* fname, int size) noexcept {
  if (fname == nullptr || size < 1) return 0;
  const auto limit = static_cast<std::size_t>(size);
  MAILVEX_TRACE(options.debug > 0, "FNFILTER_filter:DEBUG: fname[%d chars] = '%s'\n",
                static_cast<int>(std::strlen(fname)), fname);
  trim_quotes(options, fname);
  strip_directory(fname);
  cut_at_question_mark(fname);
  MAILVEX_TRACE(options.debug > 0, "FNFILTER_filter:DEBUG: Starting paranoia filter\n");
  strip_separator(fname);
  if (options.paranoid != 0) {
    replace_unsafe(fname);
  } else {
    replace_controls(fname);
  }
  base::copy_name(fname, fname, limit);  // the result fits the buffer
  if (only_dots(fname)) fname[0] = '\0';
  MAILVEX_TRACE(options.debug > 0, "FNFILTER_filter:DEBUG: paranoia filter done. Filename='%s'\n",
                fname);
  return 0;
}

bool is_usable_name(const char* name) noexcept {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && !only_dots(name);
}

}  // namespace mailvex::output
