// Finds and decodes uuencoded files: a "begin" line with permissions and a file name, data lines
// of the classic form (a count character, then groups of four characters for three bytes), and an
// "end" line.
//
// Where the decoder is more forgiving or more careful than the classic tools:
// - a line's CR and LF never count as data: a short data line is padded with spaces from its
//   line end on, so a CR LF line end or a missing line end decodes like a plain LF one;
// - a line that starts with CR ends the segment like one that starts with LF;
// - a final line read at the end of the input is still looked at, so an "end" line without a
//   line end completes its file;
// - a segment cut short keeps every byte decoded before the cut;
// - a begin line whose name the filter leaves empty, made only of dots or naming a directory
//   does not lose its file: the file gets the run's next generated name; a bare "begin" with
//   nothing after it is no begin line of a file and is passed over;
// - on a caller's stream, a boundary line of an enclosing multipart ends the search and the data:
//   the part handed over ends there, and the parts after it are left to the caller;
// - output files are created without following links and, with unique names on, under a free
//   name; a path that does not fit its buffer is refused rather than cut.
#include "formats/uuencode.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/utf8_names.h"
#include "mime/boundary_stack.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "output/output_file.h"
#include "output/part_names.h"

namespace mailvex::formats {

namespace {

constexpr const char* module_name = "uuencode";

constexpr int line_size = 1024;           // every line read, begin lines and data lines alike
constexpr std::size_t path_chars = 1023;  // directory and name, joined
constexpr int probe_lines = 20;           // lines the file probe looks at
constexpr std::size_t fallback_name_size = 129;
constexpr long permissions_max = 777;

constexpr const char* token_delimiters = " \n\r\t";
constexpr const char* name_delimiters = "\n\r";

// Every byte value decodes as (c - 32) & 63: space and grave accent are 0, underscore 63.
constexpr unsigned decode_char(unsigned char c) noexcept { return (c - 32U) & 63U; }

constexpr bool is_c_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_line_end(char c) noexcept { return c == '\n' || c == '\r'; }

// "begin" in any capitals, then white space that is not a colon.
bool has_begin_word(const char* line) noexcept {
  if (strncasecmp(line, "begin", 5) != 0) return false;
  const auto sixth = static_cast<unsigned char>(line[5]);
  return sixth != ':' && is_c_space(sixth);
}

// A decimal number read like atoi: leading white space, an optional sign, digits up to the first
// non-digit, 0 without digits. Saturates instead of overflowing.
long read_decimal(const char* s) noexcept {
  while (is_c_space(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  constexpr long saturate = 1000000000L;
  long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (value < saturate) value = value * 10 + (*s - '0');
  }
  return negative ? -value : value;
}

// Decodes one data line whose count character gave `n` (above 0). A line shorter than the count
// asks for is padded with spaces from its line end on; the line buffer must hold at least
// 4 * 21 + 2 bytes, which every line buffer of this module does.
void decode_data_line(char* line, unsigned n, output::OutputFile& out) noexcept {
  const std::size_t need = 4 * ((n + 2) / 3);  // last position the groups use
  std::size_t content = std::strlen(line);
  while (content > 0 && is_line_end(line[content - 1])) --content;
  if (content <= need) {
    std::memset(line + content, ' ', need + 1 - content);
    line[need + 1] = '\0';
  }
  for (std::size_t pos = 1; n > 0; pos += 4) {
    const unsigned w = decode_char(static_cast<unsigned char>(line[pos]));
    const unsigned x = decode_char(static_cast<unsigned char>(line[pos + 1]));
    const unsigned y = decode_char(static_cast<unsigned char>(line[pos + 2]));
    const unsigned z = decode_char(static_cast<unsigned char>(line[pos + 3]));
    const std::array<unsigned char, 3> bytes{static_cast<unsigned char>((w << 2 | x >> 4) & 0xFF),
                                             static_cast<unsigned char>((x << 4 | y >> 2) & 0xFF),
                                             static_cast<unsigned char>((y << 6 | z) & 0xFF)};
    const unsigned take = n < 3 ? n : 3;
    out.write(bytes.data(), take);
    n -= take;
  }
}

void report_file(const UudecodeOptions& uu, const char* path) noexcept {
  if (uu.verbosity <= 0) return;
  if (uu.report_fn == nullptr) {
    base::log("Decoded: %s\n", path);
  } else {
    uu.report_fn(path, uu.verbose_contenttype > 0 ? "uuencoded" : nullptr);
  }
}

void log_no_filename(const UudecodeOptions& uu, int line) noexcept {
  if (uu.debug > 0) {
    base::log("%s:%d:UUENCODE_decode_uu:DEBUG: No FILENAME was found in data...\n", module_name,
              line);
  }
}

// A boundary line of an enclosing multipart ends what the decoder reads from a caller's stream:
// the part it was handed ends there.
bool at_boundary(mime::BoundaryStack& bounds, const char* line, bool watch) noexcept {
  return watch && bounds.count() > 0 && bounds.is_boundary_line(line) == 1;
}

using Line = std::array<char, line_size>;

// What one decoder call reads with: its options, the stream, the run's boundaries, and the line
// buffer.
struct Scan {
  const UudecodeOptions& uu;
  const output::NameFilterOptions& names;  // how the names of the begin lines are cleaned
  const UudecodeNaming& naming;            // the name of a file whose begin line gives none
  mime::LineReader* f;
  mime::BoundaryStack& bounds;
  bool watch;  // a boundary line ends the data: the stream is a caller's
  Line line{};
  Line begin_name{};  // the name of the latest begin line as it was written, for the manifest
  std::array<char, fallback_name_size> generated{};  // the name given to a file without one
};

// The cleaned file name of a begin line, taken from the line itself (which is cut into tokens),
// or null when the line names no file that could be written. `begin_name` gets the name as it
// was written (empty when there is none); `has_mode` tells whether the line goes on after the
// word "begin", as the begin line of a file does.
char* begin_line_name(const UudecodeOptions& uu, const output::NameFilterOptions& names,
                      base::Utf8Names* utf8, char* line, int name_size, Line& begin_name,
                      bool* has_mode) noexcept {
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Located BEGIN\n");
  begin_name[0] = '\0';
  base::TokenState state;
  const char* word = base::next_token(&state, line, token_delimiters);
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: BEGIN = '%s'\n", word);
  char* second = base::next_token(&state, nullptr, token_delimiters);
  *has_mode = second != nullptr;
  if (second == nullptr) return nullptr;
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Permissions/Name = '%s'\n", second);
  // The name runs to the end of the line and may hold spaces.
  char* third = base::next_token(&state, nullptr, name_delimiters);
  MAILVEX_TRACE(third != nullptr && uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Name = '%s'\n", third);
  char* fname = third != nullptr ? third : second;
  if (fname[0] == '\0') return nullptr;
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Full path = (%s)\n", fname);
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Located filename (%s), now decoding.\n",
                fname);
  // The filter never lengthens the name; the size only bounds what it copies back.
  const auto room = static_cast<int>(line + line_size - fname);
  if (utf8 != nullptr) utf8->convert_in_place({}, fname, static_cast<std::size_t>(room));
  base::copy_bounded(begin_name.data(), fname, begin_name.size());
  output::clean_name(names, fname, room < name_size ? room : name_size);
  // An empty name, "." and ".." name the directory itself, not a file in it.
  if (!output::is_usable_name(fname)) return nullptr;
  return fname;
}

// The run's next generated name, for a file whose begin line names nothing usable.
char* generated_name(Scan& scan, int name_size) noexcept {
  output::GeneratedNameForm form;
  form.prefix = scan.naming.prefix != nullptr ? scan.naming.prefix : "";
  const auto size = static_cast<std::size_t>(name_size) < scan.generated.size()
                        ? static_cast<std::size_t>(name_size)
                        : scan.generated.size();
  scan.naming.generated.generate(scan.generated.data(), size, form, "");
  return scan.generated.data();
}

enum class Search { begin, input_ended, boundary };

// Reads up to the next begin line. A bare "begin", with nothing after the word (prose or code,
// as in Pascal), is passed over, so the files after it are still found; a begin line whose name
// is missing or unusable gives its file the run's next generated name.
Search find_begin(Scan& scan, int name_size, char** fname) noexcept {
  const UudecodeOptions& uu = scan.uu;
  Line& line = scan.line;
  while (scan.f->read_line(line.data(), line_size) != nullptr) {
    MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: BUFFER: \n%s\n", line.data());
    if (at_boundary(scan.bounds, line.data(), scan.watch)) return Search::boundary;
    if (!has_begin_word(line.data())) continue;
    bool has_mode = false;
    *fname = begin_line_name(uu, scan.names, scan.naming.utf8, line.data(), name_size,
                             scan.begin_name, &has_mode);
    if (*fname != nullptr) return Search::begin;
    log_no_filename(uu, __LINE__);
    if (has_mode) {
      *fname = generated_name(scan, name_size);
      return Search::begin;
    }
  }
  return Search::input_ended;
}

// Outcome of decoding the data lines of one segment.
enum class Segment { complete, short_file };

Segment decode_segment(Scan& scan, const char* path, output::OutputFile& out) noexcept {
  const UudecodeOptions& uu = scan.uu;
  Line& line = scan.line;
  for (;;) {
    // The input or the part ends before an end line: the segment is cut short.
    if (scan.f->read_line(line.data(), line_size) == nullptr ||
        at_boundary(scan.bounds, line.data(), scan.watch)) {
      MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:WARNING: Short file (%s)\n", path);
      return Segment::short_file;
    }
    MAILVEX_TRACE(uu.debug > 9, "UUENCODE_decode_uu:DEBUG: Read line:\n%s", line.data());
    if (strncasecmp(line.data(), "end", 3) == 0) {
      MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: End of UUencoding detected\n");
      return Segment::complete;
    }
    if (std::strpbrk(line.data(), "\r\n") == nullptr) {
      base::log("%s:%d:UUENCODE_decode_uu:WARNING: Excessive length line\n", module_name, __LINE__);
    }
    if (line[0] == '\0' || is_line_end(line[0])) return Segment::complete;
    const unsigned n = decode_char(static_cast<unsigned char>(line[0]));
    if (n == 0) return Segment::complete;
    decode_data_line(line.data(), n, out);
  }
}

// The header test of a line that starts with the word "begin": the rest is split up in a copy.
// Kept out of the caller, so that a line without "begin" costs that no room on the stack.
[[gnu::noinline]] int begin_line_is_header(const UudecodeOptions& uu, const char* line) noexcept {
  Line copy{};
  base::copy_bounded(copy.data(), line, copy.size());
  if (copy[6] == '\0') return 0;

  base::TokenState state;
  base::next_token(&state, copy.data(), token_delimiters);
  const char* permissions = base::next_token(&state, nullptr, token_delimiters);
  if (permissions == nullptr) {
    MAILVEX_TRACE(uu.debug > 0,
                  "UUENCODE_is_uuencode_header:WARNING: Cannot read permissions for UUENCODED data "
                  "file (%s)\n",
                  line);
    return 0;
  }
  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_is_uuencode_header:DEBUG: PERMISSIONS = %s\n", permissions);
  const long mode = read_decimal(permissions);
  return (mode != 0 && mode <= permissions_max) ? 1 : 0;
}

// The test of a line that starts with "b". Kept out of the caller, so that the test of a common
// line needs no stack frame.
[[gnu::noinline]] int b_line_is_begin_line(const UudecodeOptions& uu, const char* line) noexcept {
  return has_begin_word(line) ? begin_line_is_header(uu, line) : 0;
}

}  // namespace

int is_uuencode_begin_line(const UudecodeOptions& uu, const char* line) noexcept {
  if (uu.decode == 0 || line == nullptr) return 0;
  if (line[0] != 'b' && line[0] != 'B') return 0;  // no "begin": nearly every line ends here
  return b_line_is_begin_line(uu, line);
}

int is_file_uuencoded(const UudecodeOptions& uu, const char* path) noexcept {
  base::File in{path != nullptr ? std::fopen(path, "r") : nullptr};
  if (!in) {
    base::log("%s:%d:UUENCODE_is_file_uuencoded:ERROR: cannot open file '%s' for reading (%s)",
              module_name, __LINE__, path != nullptr ? path : "", std::strerror(errno));
    return -1;
  }
  Line line{};
  for (int i = 0; i < probe_lines && std::fgets(line.data(), line_size, in.get()) != nullptr; ++i) {
    MAILVEX_TRACE(uu.debug > 0, "UUENCODE_is_file_uuencoded:DEBUG: Testing line '%s'\n",
                  line.data());
    if (is_uuencode_begin_line(uu, line.data()) != 0) return 1;
  }
  return 0;
}

UudecodeResult uudecode(const UudecodeOptions& uu, mime::LineReader* f, mime::LineEnds& line_ends,
                        const mime::ReaderOptions& reader_options, mime::BoundaryStack& bounds,
                        output::OutputDir& outputs, const char* dir, const char* input_path,
                        char* name, int name_size, int whole_file, output::Manifest& manifest,
                        const output::NameFilterOptions& names,
                        const UudecodeNaming& naming) noexcept {
  // An empty directory would put "/name" at the root.
  const char* out_dir = (dir != nullptr && dir[0] != '\0') ? dir : ".";
  const char* in_path = input_path != nullptr ? input_path : "";
  std::array<char, fallback_name_size> fallback_name{};
  if (name == nullptr || name_size < 1) {
    name = fallback_name.data();
    name_size = static_cast<int>(fallback_name.size());
  }
  const auto name_cap = static_cast<std::size_t>(name_size);

  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Starting.(%s)\n", in_path);

  base::File own_input;
  std::unique_ptr<mime::LineReader> own_reader;
  const bool own_stream = (f == nullptr);
  if (own_stream) {
    MAILVEX_TRACE(uu.debug > 0,
                  "UUENCODE_decode_uu:DEBUG: NULL FFGET stream given to us, create our own.\n");
    own_input.reset(std::fopen(in_path, "rb"));
    if (!own_input) {
      base::log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot open file '%s' (%s)", module_name, __LINE__,
                in_path, std::strerror(errno));
      return {-1, uudecode_open_failed};
    }
    own_reader.reset(new (std::nothrow)
                         mime::LineReader(own_input.get(), line_ends, reader_options));
    if (!own_reader) {
      base::log(
          "%s:%d:UUENCODE_decode_uu:ERROR: cannot allocate 100K of memory for the write buffer",
          module_name, __LINE__);
      return {-1, uudecode_no_memory};
    }
    line_ends.set_cr_breaks(uu.double_cr_mode);
    f = own_reader.get();
    MAILVEX_TRACE(uu.debug > 0,
                  "UUENCODE_decode_uu:DEBUG: Creation done. [FFGET-FILE=%p, FILE=%p]\n",
                  static_cast<void*>(f), static_cast<void*>(own_input.get()));
  }

  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Beginning.(%s)\n",
                own_stream ? in_path : "");

  Scan scan{uu, names, naming, f, bounds, !own_stream};
  std::array<char, path_chars + 1> path{};
  int written = 0;
  int not_created = 0;     // files whose create failed, their segments read past
  int empty_searches = 0;  // a reader that keeps giving nothing without ending is left alone

  while (!f->at_end()) {
    if (outputs.stopped()) break;  // nothing more is written
    char* fname = nullptr;
    const Search found = find_begin(scan, name_size, &fname);
    if (found != Search::begin) {
      name[0] = '\0';
      log_no_filename(uu, __LINE__);
      if (found == Search::boundary || ++empty_searches > 1) break;
    } else {
      empty_searches = 0;
      base::copy_bounded(name, fname, name_cap);
      if (!outputs.may_create()) break;  // a cap leaves no room for the file
      // a path that would have to be cut is refused: it would name some other file
      bool fits = false;
      output::OutputFile out = outputs.create_free(out_dir, name, name_cap, path, &fits);
      MAILVEX_TRACE(fits && uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Filename = (%s)\n",
                    path.data());
      output::ManifestEntry entry;
      entry.path = path.data();
      entry.file = name;
      entry.original = scan.begin_name.data();
      const output::CarriedName begin_name{scan.begin_name.data(), output::NameOrigin::uuencode};
      entry.names = &begin_name;
      entry.name_count = 1;
      entry.encoding = "uuencode";
      entry.source = output::ManifestSource::uudecoded;
      entry.level = manifest.level();
      if (!out) {
        base::log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot open file '%s' (%s)", module_name,
                  __LINE__, path.data(), std::strerror(out.error()));
        entry.error = out.error();
        entry.created = false;
        manifest.record(entry);
        // no follow-up takes a file by the name of one that was not written
        name[0] = '\0';
        if (outputs.stopped()) return {-1, uudecode_open_failed};
        // the segment is read past (its writes go nowhere), so that the next one is found
        ++not_created;
      }

      const Segment end = decode_segment(scan, path.data(), out);
      if (out && out.close() != 0) {
        entry.error = out.error();
        base::log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot write file '%s' (%s)", module_name,
                  __LINE__, path.data(), std::strerror(entry.error));
      }
      // a file cut short is left as written: it is listed too
      if (entry.created) manifest.record(entry);
      if (end == Segment::short_file) {
        // the data was cut off before its end line: a scanner must know the file is not whole
        manifest.record_anomaly("uuencode-truncated", entry.level, entry.created ? name : nullptr,
                                nullptr, 0);
        return {-1, uudecode_short_file};
      }
      if (entry.error == 0) {
        report_file(uu, path.data());
        ++written;
      } else {
        name[0] = '\0';
      }
    }

    MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Segment completed\n");
    if (!own_stream && whole_file == 0) break;
  }

  MAILVEX_TRACE(uu.debug > 0, "UUENCODE_decode_uu:DEBUG: Completed\n");
  if (written == 0 && not_created > 0) return {-1, uudecode_open_failed};
  return {written, 0};
}

}  // namespace mailvex::formats
