// The files written during one unpack of an input, and the removal of the nameless ones.
//
// The removal takes exactly the files that got a generated name (by-type names included), never
// a named attachment, whatever its name begins with; when a named part was written over a
// generated file later on, that file stays.
#include "output/nameless.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/trace.h"
#include "output/manifest.h"
#include "output/output_dir.h"

namespace mailvex::output {

namespace {

constexpr const char* module_name = "mime";

constexpr std::size_t path_size = 1024;  // the directory and a removed name, joined
constexpr char named_mark = '/';         // a generated-list entry of a name written by a named part

}  // namespace

void NamelessFiles::add_written(const char* name) noexcept { written_.push(name); }

void NamelessFiles::add_generated(const char* name) noexcept { generated_.push(name); }

void NamelessFiles::add_named(const char* name) noexcept {
  std::string mark;
  try {
    mark.push_back(named_mark);
    mark += name;
    generated_.push(mark.c_str());
  } catch (const std::bad_alloc&) {
  }
}

int NamelessFiles::remove_all(const char* dir, bool debug, bool verbose, Manifest& manifest,
                              OutputDir& outputs) noexcept {
  for (;;) {
    MAILVEX_TRACE(debug, " Popping file...");
    const char* name = written_.pop();
    if (name == nullptr) break;
    MAILVEX_TRACE(debug, " Popped file '%s'", name);
  }

  // newest first: the latest file written under a name decides whether it is nameless
  std::unordered_set<std::string> decided;
  for (const char* entry = generated_.pop(); entry != nullptr; entry = generated_.pop()) {
    const bool named = entry[0] == named_mark;
    const char* name = named ? entry + 1 : entry;
    try {
      if (!decided.insert(name).second || named) continue;
    } catch (const std::bad_alloc&) {
      continue;  // when in doubt, a file stays
    }
    char path[path_size];
    int status = -1;
    int error = ENAMETOOLONG;
    if (join_path(dir, name, path)) {
      status = std::remove(path);
      error = errno;
      if (status == 0) outputs.released(path);
      if (status != 0) manifest.record_kept(path, ManifestSource::generated_nameless);
    }
    if (verbose) {
      if (status == 0) {
        base::log("Removed %s [status = %d]\n", path, status);
      } else {
        base::log("Error removing '%s'; %s", path, std::strerror(error));
      }
    }
  }
  return 0;
}

void NamelessFiles::dump() const noexcept { written_.dump(); }

}  // namespace mailvex::output
