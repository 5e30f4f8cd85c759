// The walk over the MIME entities of one stream.
#pragma once

#include "unpack/follow_ups.h"

namespace mailvex::mime {
class LineReader;
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// Reads the entity's header block into `hinfo` and walks what it holds: a container's parts one
// after another, an embedded entity, or a plain body.
int walk_entity(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo, int level,
                output::NamelessFiles* list) noexcept;
// An entity of the given kind whose header block has been read: walked in place when it is
// neither base64 nor named, else saved to its file and unpacked from there.
int enter_embedded(Embedded kind, mime::LineReader* f, Run& run, const char* dir,
                   mime::PartHeaders* hinfo, int level, output::NamelessFiles* list) noexcept;
// An anomaly record for every container that ended without its closing boundary line (a line of
// an enclosing container, or the end of the input, came first) since the last call.
void report_unclosed_containers(Run& run) noexcept;
// A body without a boundary, written as one part; unpacked again when it is a message.
int write_plain_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                     int level, output::NamelessFiles* list) noexcept;

}  // namespace mailvex::unpack
