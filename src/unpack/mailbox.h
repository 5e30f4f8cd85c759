// A mailbox cut into its messages, each unpacked as a stream of its own.
#pragma once

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// Unpacks each message of the mailbox `input` ("-" for standard input) at `level`: -1 when it
// cannot be read or a message cannot be staged, else 0.
int unpack_mailbox(Run& run, const char* dir, const char* input, int level,
                   output::NamelessFiles* list) noexcept;

}  // namespace mailvex::unpack
