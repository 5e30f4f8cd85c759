#include "unpack/double_cr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "mime/line_reader.h"
#include "output/output_file.h"

namespace mailvex::unpack {

namespace {

// The messages keep the name of the header module, where the saving began.
constexpr const char* module_name = "MIME_headers";

// The output directory and a double-CR path keep at most 1022 characters.
constexpr std::size_t dir_chars = 1022;
constexpr std::size_t path_chars = 1022;

}  // namespace

void DoubleCrFiles::set_dir(const char* dir) noexcept {
  if (dir != nullptr) base::copy_bounded(dir_.data(), dir, dir_chars + 1);
}

void DoubleCrFiles::save(mime::LineReader& in) noexcept {
  if (!outputs_.may_create()) return;  // nothing more is written
  found_ = true;
  char* const path = path_.data();
  const std::size_t path_size = std::min(path_.size(), path_chars + 1);
  for (;;) {
    if (counter_ == INT_MAX) {
      // No number left: nothing may be overwritten, so nothing is saved.
      errno = EEXIST;
      base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
                __LINE__, path, std::strerror(errno));
      path[0] = '\0';
      return;
    }
    ++counter_;
    const int n = std::snprintf(path, path_size, "%s/doubleCR.%d", dir_.data(), counter_);
    if (n < 0 || static_cast<std::size_t>(n) >= path_size) {
      // A cut name would lose its counter (or its directory); it can never become free.
      base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
                __LINE__, path, std::strerror(ENAMETOOLONG));
      path[0] = '\0';
      return;
    }
    if (!outputs_.taken(path)) break;  // a dangling link is taken too
  }

  output::OutputFile out = outputs_.create(path);
  output::ManifestEntry entry;
  entry.path = path;
  entry.source = output::ManifestSource::double_cr;
  entry.level = manifest_.level();
  if (!out) {
    base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", module_name,
              __LINE__, path, std::strerror(out.error()));
    entry.error = out.error();
    entry.created = false;
    manifest_.record(entry);
    found_ = false;  // there is no file to follow up
    return;
  }
  MAILVEX_TRACE(options_.debug > 0, "MIME_save_doubleCR:DEBUG: Saving DoubleCR header: %s\n", path);
  // Bytes as they are: a 0xFF in the data does not end it.
  for (int c = in.get_byte(); c != -1; c = in.get_byte()) {
    out.put(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (out.close() != 0) {
    entry.error = out.error();
    base::log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to write '%s' (%s)", module_name, __LINE__,
              path, std::strerror(entry.error));
    found_ = false;  // what was written of it is not all of it: it is not unpacked
  }
  manifest_.record(entry);
}

DoubleCrFiles::Path DoubleCrFiles::take_pending() noexcept {
  found_ = false;
  return path_;
}

}  // namespace mailvex::unpack
