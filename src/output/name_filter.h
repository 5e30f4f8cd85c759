// Turns a file name taken from a message into one that is safe inside the output directory, and
// decides whether a name can be used there at all.
#pragma once

namespace mailvex::output {

struct NameFilterOptions {
  int debug = 0;
  int verbose = 0;
  int paranoid = 0;  // not 0: every character but A-Z, a-z, 0-9 and "." becomes "_"
};

// Cleans the name in `fname` (a buffer of `size` bytes) in place, as `options` say. The result
// fits the buffer and is either empty or a usable name (a size below 1 leaves it as it is).
int clean_name(const NameFilterOptions& options, char* fname, int size) noexcept;

// True when `name` can name a file inside the output directory: it is not empty, holds no "/",
// and is not made only of dots ("." and ".." name directories).
bool is_usable_name(const char* name) noexcept;

}  // namespace mailvex::output
