// The top call of a run and the run's way back into the driver for the files it wrote.
#include "unpack/run.h"

#include <cstring>

#include "base/log.h"
#include "base/trace.h"
#include "output/nameless.h"
#include "unpack/mailbox.h"
#include "unpack/results.h"
#include "unpack/stream.h"
#include "unpack/walker.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

}  // namespace

int Run::unpack_saved(const char* dir, const char* path, int level,
                      output::NamelessFiles* list) noexcept {
  return unpack_file(*this, dir, path, level, list, Opened::saved_file);
}

int Run::unpack_as_new_run(const char* dir, const char* path, int level) noexcept {
  return unpack_input(*this, dir, path, level);
}

int unpack_input(Run& run, const char* dir, const char* input, int level) noexcept {
  const Settings& g = run.settings;
  if (level > g.recursion_max) {
    const bool named = std::strcmp(input, "-") != 0;
    run.manifest.record_limit(recursion_limit_name, g.recursion_max, level,
                              named ? input : nullptr);
    return result::recursion_limit;
  }
  MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking %s to %s, recursion level is %d", input,
                dir, level);
  run.double_cr.set_dir(dir);

  output::NamelessFiles list;

  int result = 0;
  if (g.mailbox_format > 0) {
    MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking using mailbox format");
    // one dump for every message of the mailbox
    HeaderDump dump(run, dir, "MIME_unpack");
    result = unpack_mailbox(run, dir, input, level, &list);
  } else {
    MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking standard mailpack");
    result = unpack_file(run, dir, input, level + 1, &list);
  }

  if (g.no_nameless != 0)
    list.remove_all(dir, run.debugging(), g.verbosity > 0, run.manifest, run.output_dir);

  if (run.debugging()) {
    base::log("%s:%d:MIME_unpack: Files unpacked from '%s';", module_name, __LINE__, input);
    list.dump();
  }

  if (result == result::headers_dropped || result == result::no_lines ||
      result == result::recursion_limit || result == result::input_ended)
    result = result::ok;
  // A walk that a cap on the files or bytes written ended is no failure of its own.
  if (level == 0 && result == result::failed && run.output_dir.cap_reached() != nullptr)
    result = result::ok;
  // An output file that could not be created or written whole fails the run, whatever the walk
  // made of it; so does an input that could not be read to its end, which the walk took for one
  // that simply ended.
  if (level == 0 && (run.output_dir.failures().any() || run.input_failed)) result = result::failed;
  if (level == 0) {
    run.boundaries.clear();
    report_unclosed_containers(run);  // the input ended inside them
  }

  MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking of %s is done.", input);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack: -----------------------------------");
  return result;
}

}  // namespace mailvex::unpack
