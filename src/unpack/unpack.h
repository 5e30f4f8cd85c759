// The unpacking engine: settings, entry points, the walk over MIME entities, the dispatch of each
// body to its decoder, the body decoders, unique output names and the message probe.
#pragma once
#include <array>
#include <cstdio>

#include "codecs/quoted_printable.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/encoded_words.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/name_filter.h"
#include "output/nameless.h"
#include "output/output_dir.h"
#include "output/part_names.h"
#include "output/reporter.h"
#include "unpack/double_cr.h"
#include "unpack/follow_ups.h"
#include "unpack/nesting.h"
#include "unpack/reunpack.h"

namespace mailvex::mime {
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
  int dump_headers = 0;
  std::array<char, 1023> headersname{};
  int no_nameless = 0;
  int unique_names = 0;
  int rename_method = 1;
  int mailbox_format = 0;
  int name_by_type = 0;
  formats::UudecodeOptions uudecode;
  formats::TnefOptions tnef;
  mime::HeaderOptions header;
  mime::EncodedWordOptions words;
  codecs::QpOptions qp;
  output::NameFilterOptions name_filter;
  mime::ReaderOptions reader;
  mime::BoundaryOptions boundary_stack;
  output::NamingOptions naming;
};

// Everything one run of the program shares: its settings and the state that lives as long as
// the run. A file the run wrote is unpacked again through the Run, as its Reunpack seam.
struct Run final : Reunpack {
  int unpack_saved(const char* dir, const char* path, int level,
                   output::NamelessFiles* list) noexcept override;
  int unpack_as_new_run(const char* dir, const char* path, int level) noexcept override;

  Settings settings;
  output::OutputDir output_dir{settings.naming};

  bool debugging() const noexcept { return settings.debug > 0; }

  output::Manifest manifest;
  output::PartNames part_names;
  formats::TnefNames tnef_names;
  mime::HeaderState header_state;
  DoubleCrFiles double_cr{settings.header, manifest, output_dir};
  mime::LineEnds line_ends;
  mime::BoundaryStack boundaries;
  Nesting nesting;
};

int init_settings(Settings& s) noexcept;
int set_debug(Settings& s, int level) noexcept;
int set_quiet(Settings& s, int level) noexcept;
int set_verbose(Settings& s, int level) noexcept;
int set_verbose_oldstyle(Settings& s, int level) noexcept;
int set_verbose_contenttype(Settings& s, int level) noexcept;
int set_report_callback(Settings& s, output::ReportFn fn) noexcept;
int set_recursion_max(Settings& s, int level) noexcept;
int set_decode_tnef(Settings& s, int flag) noexcept;
int set_decode_ole(Settings& s, int flag) noexcept;
int set_decode_uudecode(Settings& s, int flag) noexcept;
int set_decode_base64(Settings& s, int flag) noexcept;
int set_decode_quoted_printable(Settings& s, int flag) noexcept;
int set_decode_doublecr(Settings& s, int flag) noexcept;
int set_decode_mht(Settings& s, int flag) noexcept;
int set_qmail_bounce(Settings& s, int flag) noexcept;
int set_blankfileprefix(Settings& s, const char* prefix) noexcept;
int set_dumpheaders(Settings& s, int flag) noexcept;
int set_headersname(Settings& s, const char* name) noexcept;
int set_no_nameless(Settings& s, int flag) noexcept;
int set_unique_names(Settings& s, int flag) noexcept;
int set_paranoid_names(Settings& s, int flag) noexcept;
int set_mailbox_format(Settings& s, int flag) noexcept;
int set_name_by_type(Settings& s, int flag) noexcept;
int set_rename_method(Settings& s, int method) noexcept;

int unpack_input(Run& run, const char* dir, const char* input, int level) noexcept;
int unpack_mailbox(Run& run, const char* dir, const char* input, int level,
                   output::NamelessFiles* list) noexcept;
int unpack_file(Run& run, const char* dir, const char* input, int level,
                output::NamelessFiles* list) noexcept;
int unpack_from_stream(Run& run, const char* dir, std::FILE* input, int level,
                       output::NamelessFiles* list) noexcept;

int walk_entity(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo, int level,
                output::NamelessFiles* list) noexcept;
int enter_embedded(Embedded kind, mime::LineReader* f, Run& run, const char* dir,
                   mime::PartHeaders* hinfo, int level, output::NamelessFiles* list) noexcept;
int write_plain_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                     int level, output::NamelessFiles* list) noexcept;

int write_part(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
               output::NamelessFiles* list) noexcept;

// The body writers write the part's body to "dir/<hinfo->filename>". `file`, when given, is that
// file, already created (or failed) by the caller under that name; otherwise the writer creates
// it, the base64 writer under a free name when unique names are on.
int write_base64_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                      output::OutputFile* file = nullptr) noexcept;
// The text and raw writers leave the uuencoded files they saw to FollowUps::after_text and
// after_raw.
WrittenBody write_text_body(mime::LineReader* f, Run& run, const char* dir,
                            mime::PartHeaders* hinfo, int keep,
                            output::OutputFile* file = nullptr) noexcept;
WrittenBody write_raw_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                           int keep, output::OutputFile* file = nullptr) noexcept;
// 1 when the output file at `path` looks like a mail message (mime::looks_like_message over its
// first bytes, taken from the record of the file written last when that is the file, else read
// from the file); 0 otherwise and when it cannot be read (an ERROR unless quiet).
int probe_message_file(const Run& run, const char* path) noexcept;

}  // namespace mailvex::unpack
