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
#include "unpack/settings.h"

namespace mailvex::mime {
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::unpack {

// Everything one run of the program shares: its settings and the state that lives as long as
// the run.
struct Run {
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

  bool header_dump_failed = false;  // the header dump could not be opened: no later stream tries
};

int unpack_input(Run& run, const char* dir, const char* input, int level) noexcept;
int unpack_mailbox(Run& run, const char* dir, const char* input, int level,
                   output::NamelessFiles* list) noexcept;
int unpack_file(Run& run, const char* dir, const char* input, int level,
                output::NamelessFiles* list) noexcept;
int unpack_from_stream(Run& run, const char* dir, std::FILE* input, int level,
                       output::NamelessFiles* list) noexcept;

int walk_entity(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo, int level,
                output::NamelessFiles* list) noexcept;
int enter_multipart(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                    int level, output::NamelessFiles* list) noexcept;
int enter_message(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                  int level, output::NamelessFiles* list) noexcept;
int write_plain_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                     int level, output::NamelessFiles* list) noexcept;

int write_part(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
               output::NamelessFiles* list) noexcept;

// The body writers write the part's body to "dir/<hinfo->filename>". `file`, when given, is that
// file, already created (or failed) by the caller under that name; otherwise the writer creates
// it, the base64 writer under a free name when unique names are on.
int write_base64_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                      output::OutputFile* file = nullptr) noexcept;
int write_text_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                    int keep, output::OutputFile* file = nullptr) noexcept;
int write_raw_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                   int keep, output::OutputFile* file = nullptr) noexcept;
// 1 when the output file at `path` looks like a mail message (mime::looks_like_message over its
// first bytes, taken from the record of the file written last when that is the file, else read
// from the file); 0 otherwise and when it cannot be read (an ERROR unless quiet).
int probe_message_file(const Run& run, const char* path) noexcept;
int decode_double_cr_file(const char* file, Run& run, const char* dir, mime::PartHeaders* hinfo,
                          int level) noexcept;

}  // namespace mailvex::unpack
