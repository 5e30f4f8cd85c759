// One part: its output name, its report, its entry in the nameless list and the manifest, its body
// writer by transfer encoding, and the follow-ups of the file written.
#pragma once

namespace mailvex::mime {
class LineReader;
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// What a part is beyond its headers: a part of a multipart/digest without a Content-Type of its
// own is a message by default.
enum class PartKind { by_headers, digest_member };

// Writes the body of the part whose header block is in `hinfo`. The body writer's result (with
// base64's own results and a raw part's file count turned into 0). A part that is a message by
// its type is saved byte for byte, NUL bytes included.
int write_part(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
               output::NamelessFiles* list, PartKind kind = PartKind::by_headers) noexcept;

}  // namespace mailvex::unpack
