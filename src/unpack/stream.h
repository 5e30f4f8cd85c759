// One input or saved file of the run, opened and unpacked as one stream.
#pragma once
#include <array>
#include <cstdio>

#include "output/output_file.h"
#include "unpack/nesting.h"

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// The header dump: opened by the outermost call that finds it off, given to the header module,
// closed again by that same call. It is listed in the manifest when it is closed.
class HeaderDump {
 public:
  // `function` names the caller in the ERROR line of a dump that cannot be created or written.
  HeaderDump(Run& run, const char* dir, const char* function) noexcept;
  ~HeaderDump();
  HeaderDump(const HeaderDump&) = delete;
  HeaderDump& operator=(const HeaderDump&) = delete;

 private:
  Run& run_;
  const char* function_;
  output::OutputFile file_;
  std::array<char, 1024> path_{};
  int level_ = 0;
};

// Opens an input file for reading, unbuffered (the reader takes whole blocks); a directory is
// refused (EISDIR) like a file that cannot be opened. Null on failure, errno set.
std::FILE* open_input(const char* path) noexcept;
// Standard input, or null (errno set) when it cannot be read: closed, open for writing only, or a
// directory. Such an input is refused like a file that cannot be opened, not read as empty.
std::FILE* open_standard_input() noexcept;
// After a stream at `level` ended with result::recursion_limit: the limit record of the bound that
// refused it, naming `file` (null: none), when a bound did.
void record_refusal(Run& run, const char* file, int level) noexcept;
// True when `level` is within the recursion limit; else logs its WARNING.
bool level_permitted(const Run& run, int level) noexcept;
// The DEBUG line that starts the unpack of the mailpack `name`.
void debug_unpack_start(Run& run, const char* dir, const char* name, int level) noexcept;
// Unpacks the opened stream `in` of the mailpack `name` ("-" for standard input). A nonzero
// `cut_error` says that the stream is a copy of data whose reading failed with that error right
// after its end (a mailbox message cut short), so a body that runs to its end is not complete.
int unpack_stream(Run& run, const char* dir, std::FILE* in, const char* name, int level,
                  output::NamelessFiles* list, Opened how = Opened::input,
                  int cut_error = 0) noexcept;
// Unpacks the file `input` ("-" for standard input) as one stream at `level`. A file that the
// recursion limit or a nesting bound keeps from being read gets a limit record that names the
// bound and the file. `cut_error` as for unpack_stream.
int unpack_file(Run& run, const char* dir, const char* input, int level,
                output::NamelessFiles* list, Opened how = Opened::input,
                int cut_error = 0) noexcept;
// Unpacks the open stream `input` at `level`, within the recursion limit and nesting bounds.
// Result::recursion_limit when a bound refused it; run.nesting.refused_by then names the bound.
// A stream that could not be read to its end fails the run. `cut_error` as for unpack_stream.
int unpack_from_stream(Run& run, const char* dir, std::FILE* input, int level,
                       output::NamelessFiles* list, Opened how = Opened::input,
                       int cut_error = 0) noexcept;

}  // namespace mailvex::unpack
