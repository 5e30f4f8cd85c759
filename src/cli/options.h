// The command line of the program.
#pragma once

#include "unpack/settings.h"

namespace mailvex::cli {

struct Options {
  const char* inputfile = nullptr;  // "-" for standard input
  char* dir = nullptr;              // null: the current directory, which is not created
  const char* manifest = nullptr;   // "-" for standard output
};

const char* banner_text() noexcept;
const char* usage_text() noexcept;

// The report line of a file written, on the log sink: its bare name and, when given, its
// content type.
int report_decoding(const char* filename, const char* contenttype);

// Reads argv left to right into `s` and `options`. Options that print and exit (-V, -h,
// --version, --buildcodes, an unknown option, --manifest without a value) end the process there.
int parse_options(unpack::Settings& s, Options* options, int argc, char** argv) noexcept;

}  // namespace mailvex::cli
