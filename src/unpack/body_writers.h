// The body writers: base64, text and quoted-printable, raw. Each reads its part's body up to the
// boundary and writes it to "dir/<hinfo->filename>".
#pragma once

#include "unpack/follow_ups.h"

namespace mailvex::mime {
class LineReader;
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::output {
class OutputFile;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// `file`, when given, is the part's file, already created (or failed) by the caller under that
// name; otherwise the writer creates it, the base64 writer under a free name when unique names
// are on.
int write_base64_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                      output::OutputFile* file = nullptr) noexcept;
// What the text writer makes of a NUL byte in a body that is not quoted-printable: a space, as
// in any text, or the NUL itself, for a part that is a message by its type, whose binary parts
// must stay exact.
enum class TextNuls { as_spaces, kept };
// The text and raw writers leave the uuencoded files they saw to FollowUps::after_text and
// after_raw.
WrittenBody write_text_body(mime::LineReader* f, Run& run, const char* dir,
                            mime::PartHeaders* hinfo, int keep, output::OutputFile* file = nullptr,
                            TextNuls nuls = TextNuls::as_spaces) noexcept;
WrittenBody write_raw_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                           int keep, output::OutputFile* file = nullptr) noexcept;

}  // namespace mailvex::unpack
