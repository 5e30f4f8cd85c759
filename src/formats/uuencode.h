// Finds and decodes uuencoded files.
#pragma once
#include "output/reporter.h"

namespace mailvex::base {
class Utf8Names;
}  // namespace mailvex::base

namespace mailvex::mime {
class BoundaryStack;
class LineEnds;
class LineReader;
struct ReaderOptions;
}  // namespace mailvex::mime

namespace mailvex::output {
class Manifest;
struct NameFilterOptions;
class OutputDir;
class PartNames;
}  // namespace mailvex::output

namespace mailvex::formats {

struct UudecodeOptions {
  int debug = 0;
  int verbosity = 0;            // above 0: every file written is reported
  int verbose_contenttype = 0;  // above 0: the report names the content type "uuencoded"
  int decode = 1;               // 0: no line counts as a begin line
  int double_cr_mode = 0;       // 1: a file the decoder opens itself is read with CR breaks
  output::ReportFn report_fn = nullptr;  // null: the report is a log line
};

// Why the decoder gave up (the error of a result whose `files` is -1).
inline constexpr int uudecode_short_file = 100;   // the input or the part ended inside a segment
inline constexpr int uudecode_open_failed = 101;  // the input or an output file did not open
inline constexpr int uudecode_no_memory = 102;    // no memory for the reader
// A begin line without a file name. Callers accept it; this decoder passes such lines over and
// goes on searching instead of giving up.
inline constexpr int uudecode_no_name = 103;

struct UudecodeResult {
  int files = 0;  // files written, or -1 when the decoder gave up
  int error = 0;  // with -1: one of the uudecode_* codes; else 0

  bool operator==(const UudecodeResult&) const = default;
};

// The name a file gets when its begin line names nothing that could be written (no name, or one
// that the filter leaves empty, made of dots or naming a directory): the next generated name of
// the run, `prefix` and the run's counter. With `utf8`, the names of the begin lines are
// converted to UTF-8 through it (they declare no charset) before they are cleaned.
struct UudecodeNaming {
  output::PartNames& generated;
  const char* prefix;
  base::Utf8Names* utf8 = nullptr;
};

int is_uuencode_begin_line(const UudecodeOptions& uu, const char* line) noexcept;
// 1 when one of the first lines of the file is a begin line, 0 when none is, -1 when the file
// cannot be opened.
int is_file_uuencoded(const UudecodeOptions& uu, const char* path) noexcept;

// Decodes the uuencoded files found in `f`, a caller's stream (whose part ends at a boundary
// line of the run's `bounds`), or, when `f` is null, in the file `input_path`, read through a
// reader of its own on the run's `line_ends`. Each file is created in `dir` by `outputs`; `name`
// (a buffer of `name_size` bytes) is left holding the name of the file last begun, or empty when
// the last search for a begin line found none. On a caller's stream `whole_file` 0 stops after
// the first file; a file of the decoder's own is always read to its end. Every file written is
// listed in `manifest`; the names of the begin lines are cleaned as `names` say, and a file whose
// begin line names nothing usable is named as `naming` says.
UudecodeResult uudecode(const UudecodeOptions& uu, mime::LineReader* f, mime::LineEnds& line_ends,
                        const mime::ReaderOptions& reader_options, mime::BoundaryStack& bounds,
                        output::OutputDir& outputs, const char* dir, const char* input_path,
                        char* name, int name_size, int whole_file, output::Manifest& manifest,
                        const output::NameFilterOptions& names,
                        const UudecodeNaming& naming) noexcept;

}  // namespace mailvex::formats
