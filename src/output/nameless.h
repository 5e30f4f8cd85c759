// The names of the files written during one unpack of an input, and the removal of those that
// got a generated name (what --no-nameless asks for).
#pragma once
#include "base/string_stack.h"

namespace mailvex::output {

class Manifest;
class OutputDir;

// Newest on top. The written names serve the debug listing only. The generated list holds the
// names that were generated and, marked as named, names that a later named part wrote over: such
// a file is no longer nameless, so it stays.
class NamelessFiles {
 public:
  NamelessFiles() = default;
  NamelessFiles(const NamelessFiles&) = delete;
  NamelessFiles& operator=(const NamelessFiles&) = delete;

  // A file written under `name`, for the debug listing.
  void add_written(const char* name) noexcept;
  // A file that got the generated name `name`: remove_all removes it.
  void add_generated(const char* name) noexcept;
  // A named part written under `name`: a file of that name generated before it stays.
  void add_named(const char* name) noexcept;

  // Removes from `dir` each file whose latest entry is a generated name, and empties both
  // lists. A removed name is handed back to the free-name search of `outputs`; a file that
  // cannot be removed gets a second record in `manifest`, as kept. With `verbose` every removal
  // and every failure is logged; with `debug`, every written name taken off.
  int remove_all(const char* dir, bool debug, bool verbose, Manifest& manifest,
                 OutputDir& outputs) noexcept;

  // Logs the written names, newest first.
  void dump() const noexcept;

 private:
  base::StringStack written_;
  base::StringStack generated_;
};

}  // namespace mailvex::output
