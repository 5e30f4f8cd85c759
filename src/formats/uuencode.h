// Finds and decodes uuencoded files.
#pragma once
#include "output/reporter.h"

namespace mailvex::mime {
class BoundaryStack;
class LineEnds;
class LineReader;
struct ReaderOptions;
}  // namespace mailvex::mime

namespace mailvex::formats {

// Reason for the latest -1 of the decoder or the file probe: 100 short file, 101 a file could
// not be opened, 102 no memory for the write buffer, 103 no file name in a begin line.
extern int uudecode_error;

int uudecode_init() noexcept;
void set_uudecode_debug(int level) noexcept;
void set_uudecode_verbosity(int level) noexcept;
void set_uudecode_verbose_contenttype(int level) noexcept;
void set_uudecode(int flag) noexcept;
void set_uudecode_double_cr_mode(int flag) noexcept;
int set_uudecode_report_fn(output::ReportFn fn) noexcept;

int is_uuencode_begin_line(const char* line) noexcept;
int is_file_uuencoded(const char* path) noexcept;
// Number of files written, or -1 with uudecode_error set. Without a stream `f` the file at
// `input_path` is read, through a reader of its own on the run's `line_ends`; on a stream `f` a
// boundary line of the run's `bounds` ends the data.
int uudecode(mime::LineReader* f, mime::LineEnds& line_ends,
             const mime::ReaderOptions& reader_options, mime::BoundaryStack& bounds,
             const char* dir, const char* input_path, char* name, int name_size, int whole_file,
             int keep) noexcept;

}  // namespace mailvex::formats
