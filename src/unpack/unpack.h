// The unpacking engine: settings, entry points, the walk over MIME entities, the dispatch of each
// body to its decoder, the body decoders, unique output names and the message probe.
#pragma once
#include <array>
#include <cstdio>

#include "base/string_stack.h"
#include "output/reporter.h"

namespace mailvex::mime {
struct LineReader;
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::unpack {

struct Settings {
  int debug = 0;
  int verbosity = 0;
  int quiet = 0;
  int verbose_contenttype = 0;
  int verbose_oldstyle = 0;
  output::ReportFn report_fn = nullptr;
  int recursion_max = 20;
  int decode_tnef = 1;
  int decode_ole = 1;
  int decode_uudecode = 1;
  int decode_base64 = 1;
  int decode_qp = 1;
  int decode_mht = 1;
  int qmail_bounce = 0;
  std::array<char, 1024> blankfileprefix{};
  int blankfileprefix_set = 0;
  int nameless_count = 0;
  int dump_headers = 0;
  std::array<char, 1023> headersname{};
  int no_nameless = 0;
  int unique_names = 0;
  int rename_method = 1;
  int mailbox_format = 0;
  int name_by_type = 0;
};

// Names of the files decoded during one unpack_input call, newest on top. `generated` holds the
// ones among them that got a generated name (those are what --no-nameless removes) and, marked
// with a leading '/', names that a later named part wrote over, which are then no longer
// nameless.
struct DecodedFiles {
  base::StringStack names;
  base::StringStack generated;
};

// The process-wide settings record. Outside the engine it is only read.
Settings& settings() noexcept;

int init_settings() noexcept;
int set_debug(int level) noexcept;
int set_quiet(int level) noexcept;
int set_verbose(int level) noexcept;
int set_verbose_oldstyle(int level) noexcept;
int set_verbose_contenttype(int level) noexcept;
int set_report_callback(output::ReportFn fn) noexcept;
int set_recursion_max(int level) noexcept;
int set_decode_tnef(int flag) noexcept;
int set_decode_ole(int flag) noexcept;
int set_decode_uudecode(int flag) noexcept;
int set_decode_base64(int flag) noexcept;
int set_decode_quoted_printable(int flag) noexcept;
int set_decode_doublecr(int flag) noexcept;
int set_decode_mht(int flag) noexcept;
int set_qmail_bounce(int flag) noexcept;
int set_blankfileprefix(const char* prefix) noexcept;
int set_dumpheaders(int flag) noexcept;
int set_headersname(const char* name) noexcept;
int set_no_nameless(int flag) noexcept;
int set_unique_names(int flag) noexcept;
int set_paranoid_names(int flag) noexcept;
int set_mailbox_format(int flag) noexcept;
int set_name_by_type(int flag) noexcept;

int unpack_input(const char* dir, const char* input, int level) noexcept;
int unpack_mailbox(const char* dir, const char* input, int level, DecodedFiles* list) noexcept;
int unpack_file(const char* dir, const char* input, int level, DecodedFiles* list) noexcept;
int unpack_from_stream(const char* dir, std::FILE* input, int level, DecodedFiles* list) noexcept;

int walk_entity(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo, int level,
                DecodedFiles* list) noexcept;
int enter_multipart(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo, int level,
                    DecodedFiles* list) noexcept;
int enter_message(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo, int level,
                  DecodedFiles* list) noexcept;
int write_plain_body(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo, int level,
                     DecodedFiles* list) noexcept;

int write_part(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo,
               DecodedFiles* list) noexcept;
int remove_nameless(const char* dir, DecodedFiles* list) noexcept;

int write_base64_body(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo) noexcept;
int write_text_body(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo,
                    int keep) noexcept;
int write_raw_body(mime::LineReader* f, const char* dir, mime::PartHeaders* hinfo,
                   int keep) noexcept;
int decode_double_cr_file(const char* file, const char* dir, mime::PartHeaders* hinfo,
                          int level) noexcept;

}  // namespace mailvex::unpack
