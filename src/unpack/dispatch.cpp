// The dispatch of one body to its decoder: the output name (cleaned, or generated for a nameless
// part, then made free), the report, the decoded-files list, the decoder by transfer encoding,
// and the follow-ups on the file written (TNEF containers, MHT archives). Also the removal of the
// nameless parts at the end of a run.
//
// Choices made here, on purpose:
// - A name made only of dots, or holding a "/" after the filter, is taken as no name at all.
// - A name is shortened (its extension kept) so that "dir/name" always fits the decoders' paths;
//   a generated name keeps its counter however long the prefix is.
// - With unique names on, nameless parts that will be discarded get a free name too, so nothing
//   the run writes replaces a file that was there before.
// - A base64 part that decodes to nothing and a raw part that held uuencoded files end normally;
//   the result of unpacking an MHT archive does not change the part's result.
// - Removal of nameless parts removes exactly the files that got a generated name (by-type names
//   included), never a named attachment, whatever its name begins with.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "base/string_stack.h"
#include "base/text.h"
#include "base/trace.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "unpack/unpack.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr int filter_size = 128;          // the filter keeps at most 127 characters of a name
constexpr std::size_t path_chars = 1022;  // longest "dir/name" every decoder can build
constexpr std::size_t path_size = 1024;   // "%s/%s" buffers of the follow-ups and the removal
constexpr int skip_line_size = 1024;      // lines dropped after the end of base64 data
constexpr char release_mark = '/';        // a "generated" entry: the name was named since

bool only_dots(const char* name) noexcept {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name != '.') return false;
  }
  return true;
}

// A name taken from the message, as the filter left it: nothing that could leave the directory.
void refuse_unsafe_name(char* name) noexcept {
  if (const char* slash = std::strrchr(name, '/')) {
    std::memmove(name, slash + 1, std::strlen(slash + 1) + 1);
  }
  if (only_dots(name)) name[0] = '\0';
}

// "<first><counter>" in `out` (size bytes), shortening `first` so the counter always stays.
void build_generated_name(char* out, std::size_t size, std::string_view first, int counter) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", counter);
  const std::size_t room = size - 1 - static_cast<std::size_t>(n);
  std::snprintf(out, size, "%.*s%s", static_cast<int>(std::min(first.size(), room)), first.data(),
                digits);
}

// The generated name of a nameless part.
void generate_name(const Run& run, mime::PartHeaders* hinfo) noexcept {
  const Settings& g = run.settings;
  char* out = hinfo->filename.data();
  const std::size_t size = hinfo->filename.size();
  if (g.name_by_type == 1) {
    std::string first;
    try {
      first = g.blankfileprefix_set != 0 ? g.blankfileprefix.data() : "";
      std::string type = hinfo->content_type_string.data();
      for (char& c : type) {
        if (c == '/' || c == '\\') c = '-';
      }
      first += type;
      build_generated_name(out, size, first, g.nameless_count);
      return;
    } catch (const std::bad_alloc&) {
      // the plain form below needs no copy
    }
  }
  build_generated_name(out, size, g.blankfileprefix.data(), g.nameless_count);
}

// Cuts `name` so that "dir/name" fits every decoder's path; the extension stays when it can.
// Returns -1 when not even a one-character name fits.
int fit_name(const char* dir, char* name) noexcept {
  const std::size_t dir_len = std::strlen(dir);
  if (dir_len + 2 > path_chars) return -1;
  const std::size_t room = path_chars - dir_len - 1;
  const std::size_t len = std::strlen(name);
  if (len <= room) return 0;
  const char* dot = std::strrchr(name, '.');
  std::size_t ext = dot != nullptr ? len - static_cast<std::size_t>(dot - name) : 0;
  if (ext >= room) ext = 0;
  std::memmove(name + room - ext, name + len - ext, ext);
  name[room] = '\0';
  return 0;
}

// After a base64 body ended before its part did: drops lines up to and including the next
// boundary line. Only a piece that starts a line can be a boundary line.
[[gnu::noinline]] void skip_to_boundary(mime::LineReader* f, mime::BoundaryStack& bounds) noexcept {
  char line[skip_line_size];
  bool line_start = true;
  while (f->read_line(line, skip_line_size) != nullptr) {
    const int len = static_cast<int>(std::strlen(line));
    if (f->at_end()) break;
    if (line_start && bounds.is_boundary_line(line) == 1) break;
    line_start = len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r');
  }
}

[[gnu::noinline]] void decode_tnef(Run& run, const char* dir,
                                   const mime::PartHeaders* hinfo) noexcept {
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding TNEF format\n");
  char path[path_size];
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, hinfo->filename.data());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
  formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, dir, path);
}

void report(const Run& run, const mime::PartHeaders* hinfo) noexcept {
  const Settings& g = run.settings;
  if (g.verbose_oldstyle > 0) {
    base::log("Decoding: %s\n", hinfo->filename.data());
    return;
  }
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: About to execute callback [0x%p]",
                reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(g.report_fn)));
  if (g.report_fn != nullptr) {
    g.report_fn(hinfo->filename.data(),
                g.header.verbose_contenttype != 0 ? hinfo->content_type_string.data() : nullptr);
  }
}

int decode_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                int keep) noexcept {
  const int encoding = hinfo->content_transfer_encoding;
  int r = 0;
  switch (encoding) {
    case mime::ENCODING_BASE64:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding BASE64 format\n");
      r = write_base64_body(f, run, dir, hinfo);
      if (r == 1) return 0;  // the boundary line that ended the data is already under way
      if (r == 0 || r == 2) {
        // the data ended before the part did, possibly without a single byte
        skip_to_boundary(f, run.boundaries);
        return 0;
      }
      return r;
    case mime::ENCODING_7BIT:
    case mime::ENCODING_8BIT:
    case mime::ENCODING_QP:
      if (run.debugging()) {
        const char* what = encoding == mime::ENCODING_7BIT   ? "7BIT"
                           : encoding == mime::ENCODING_8BIT ? "8BIT"
                                                             : "Quoted-Printable";
        base::log("%s:%d:MIME_decode_encoding:DEBUG: Decoding %s format\n", module_name, __LINE__,
                  what);
      }
      return write_text_body(f, run, dir, hinfo, keep);
    case mime::ENCODING_RAW:
    case mime::ENCODING_BINARY:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding RAW format\n");
      r = write_raw_body(f, run, dir, hinfo, keep);
      return r > 0 ? 0 : r;  // a count of uudecoded files is no failure
    case mime::ENCODING_UUENCODE:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding UUENCODED format\n");
      formats::uudecode(run.settings.uudecode, f, run.line_ends, run.settings.reader,
                        run.boundaries, dir, hinfo->filename.data(), hinfo->uudec_name.data(),
                        static_cast<int>(hinfo->uudec_name.size()), 0);
      return 0;
    case mime::ENCODING_UNKNOWN:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding UNKNOWN format\n");
      r = write_text_body(f, run, dir, hinfo, keep);
      MAILVEX_TRACE(run.debugging(),
                    "MIME_decode_encoding:DEBUG: UNKNOWN Decode completed, result = %d\n", r);
      return r;
    default:
      MAILVEX_TRACE(run.debugging(),
                    "MIME_decode_encoding:DEBUG: Decoding format is not defined (%d)\n", encoding);
      r = write_raw_body(f, run, dir, hinfo, keep);
      return r > 0 ? 0 : r;
  }
}

}  // namespace

int write_part(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
               DecodedFiles* list) noexcept {
  Settings& g = run.settings;
  int keep = 1;
  bool generated = false;
  char* filename = hinfo->filename.data();
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Start:DEBUG: (%s)\n", filename);

  // the name as the message gave it, for the manifest
  decltype(hinfo->filename) original{};
  if (output::manifest_on() != 0) original = hinfo->filename;

  if (filename[0] != '\0') {
    MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Filename is valid, cleaning\n");
    output::clean_name(filename, filter_size);
    refuse_unsafe_name(filename);
  }
  if (filename[0] == '\0') {
    generate_name(run, hinfo);
    MAILVEX_TRACE(run.debugging(),
                  "MIME_decode_encoding:DEBUG: Filename is empty, setting to default...(%s)\n",
                  filename);
    keep = g.no_nameless != 0 ? 0 : 1;
    ++g.nameless_count;
    generated = true;
  }

  if (fit_name(dir, filename) != 0) {
    base::log("%s:%d:MIME_decode_encoding:ERROR: Output directory '%s' leaves no room for '%s'",
              module_name, __LINE__, dir, filename);
    return -1;
  }
  if (g.unique_names != 0) output::make_unique_name(dir, filename, g.rename_method);

  if (keep == 1 && g.verbosity > 0) report(run, hinfo);

  // The list serves the debug listing and the removal of nameless parts only; a run without
  // either keeps nothing per part.
  if (list != nullptr && run.debugging()) list->names.push(filename);
  if (list != nullptr && g.no_nameless != 0) {
    if (generated) {
      list->generated.push(filename);
    } else if (g.unique_names == 0) {
      // a named part written over an earlier generated one: that file is no longer nameless
      std::string mark;
      try {
        mark.push_back(release_mark);
        mark += filename;
        list->generated.push(mark.c_str());
      } catch (const std::bad_alloc&) {
      }
    }
  }

  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: ENCODING = %d\n",
                hinfo->content_transfer_encoding);
  // the decoder lists its file once it is closed, before anything found inside it
  output::manifest_begin_part(original.data(), generated,
                              generated && list != nullptr && g.no_nameless != 0);
  const int r = decode_body(f, run, dir, hinfo, keep);
  output::manifest_end_part();
  if (r == 100 || r == 240 || r == 241) return r;

  if (r != -1) {
    if (hinfo->content_type == mime::CTYPE_TNEF) decode_tnef(run, dir, hinfo);
    if ((std::strstr(filename, ".mht") != nullptr ||
         std::strstr(hinfo->name.data(), ".mht") != nullptr) &&
        g.decode_mht != 0) {
      MAILVEX_TRACE(run.debugging(),
                    "MIME_decode_encoding:DEBUG: Microsoft MHT format email filename='%s'\n",
                    filename);
      const int n =
          std::snprintf(hinfo->filepath.data(), hinfo->filepath.size(), "%s/%s", dir, filename);
      // the archive's own result does not change where this stream stands
      if (n >= 0 && static_cast<std::size_t>(n) < hinfo->filepath.size()) {
        unpack_file(run, dir, hinfo->filepath.data(), hinfo->current_recursion_level + 1, list);
      }
    }
  }

  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Done for filename = '%s'", filename);
  return r;
}

int remove_nameless(Run& run, const char* dir, DecodedFiles* list) noexcept {
  const Settings& g = run.settings;
  for (;;) {
    MAILVEX_TRACE(run.debugging(), " Popping file...");
    const char* name = list->names.pop();
    if (name == nullptr) break;
    MAILVEX_TRACE(run.debugging(), " Popped file '%s'", name);
  }

  // newest first: the latest file written under a name decides whether it is nameless
  std::unordered_set<std::string> decided;
  for (const char* entry = list->generated.pop(); entry != nullptr; entry = list->generated.pop()) {
    const bool released = entry[0] == release_mark;
    const char* name = released ? entry + 1 : entry;
    try {
      if (!decided.insert(name).second || released) continue;
    } catch (const std::bad_alloc&) {
      continue;  // when in doubt, a file stays
    }
    char path[path_size];
    const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    int status = -1;
    int error = ENAMETOOLONG;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof path) {
      status = std::remove(path);
      error = errno;
      if (status == 0) output::name_released(path);
      if (status != 0)
        output::manifest_record_kept(path, output::ManifestSource::generated_nameless);
    }
    if (g.verbosity > 0) {
      if (status == 0) {
        base::log("Removed %s [status = %d]\n", path, status);
      } else {
        base::log("Error removing '%s'; %s", path, std::strerror(error));
      }
    }
  }
  return 0;
}

}  // namespace mailvex::unpack
