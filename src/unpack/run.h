// The run: its settings and every object that lives as long as the run and is shared by all of
// its streams; the top call that unpacks one input.
#pragma once

#include "base/utf8_names.h"
#include "formats/tnef.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/nameless.h"
#include "output/output_dir.h"
#include "output/part_names.h"
#include "unpack/double_cr.h"
#include "unpack/nesting.h"
#include "unpack/reunpack.h"
#include "unpack/settings.h"

namespace mailvex::unpack {

// Everything one run of the program shares: its settings and the state that lives as long as
// the run. A file the run wrote is unpacked again through the Run, as its Reunpack seam.
struct Run final : Reunpack {
  int unpack_saved(const char* dir, const char* path, int level,
                   output::NamelessFiles* list) noexcept override;
  int unpack_as_new_run(const char* dir, const char* path, int level) noexcept override;

  Settings settings;
  output::OutputDir output_dir{settings.naming, &manifest};

  bool debugging() const noexcept { return settings.debug > 0; }
  // What converts the names taken from the message to UTF-8; null when they stay as they are.
  base::Utf8Names* names_to_utf8() noexcept {
    return settings.utf8_names != 0 ? &utf8_names : nullptr;
  }

  // Something was not unpacked in full (a bound reached, data that ended early, an anomaly):
  // --strict exits with 3. The manifest's limit and anomaly records set it too, with or without
  // a manifest stream.
  bool not_in_full = false;
  void not_unpacked_in_full() noexcept { not_in_full = true; }

  output::Manifest manifest{not_in_full};
  output::PartNames part_names;
  formats::TnefNames tnef_names;
  base::Utf8Names utf8_names;  // the conversion descriptors of the run's charsets
  mime::HeaderState header_state;
  DoubleCrFiles double_cr{settings.header, manifest, output_dir};
  mime::LineEnds line_ends;
  mime::BoundaryStack boundaries;
  Nesting nesting;
  bool header_dump_failed = false;  // the header dump could not be opened: no later stream tries
  // The file of the part written last could not be created or written whole (its ERROR line and
  // record are out): nothing follows that file up. Set by the body writers and the dispatch.
  bool part_file_failed = false;
  // A stream of the run could not be read to its end (its ERROR line is out): what was read of
  // it is unpacked, and the run fails.
  bool input_failed = false;
};

// Unpacks `input` ("-" for standard input) into `dir`: as a mailbox when the run reads
// mailboxes, else as one mailpack one level below `level`. Nameless parts are removed afterwards
// when that is set; the results of an input that ended, a level refused or no lines become 0.
// At level 0 a run in which any output file could not be created or written whole, or any
// stream could not be read to its end, gives result::failed.
int unpack_input(Run& run, const char* dir, const char* input, int level) noexcept;

}  // namespace mailvex::unpack
