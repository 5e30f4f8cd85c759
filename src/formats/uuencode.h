// Finds and decodes uuencoded files.
#pragma once
#include "output/reporter.h"

namespace mailvex::mime {
struct LineReader;
}  // namespace mailvex::mime

namespace mailvex::output {
class Manifest;
struct NameFilterOptions;
}  // namespace mailvex::output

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
// Number of files written, or -1 with uudecode_error set. Every file written is listed in
// `manifest`; the names of the begin lines are cleaned as `names` say.
int uudecode(mime::LineReader* f, const char* dir, const char* input_path, char* name,
             int name_size, int whole_file, int keep, output::Manifest& manifest,
             const output::NameFilterOptions& names) noexcept;

}  // namespace mailvex::formats
