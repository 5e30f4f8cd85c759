// The manifest of a run: one JSON object per line for every file the run writes, in the order
// the files are completed. Recording is off until a stream is given; every writer of an output
// file records it right after closing it.
#pragma once
#include <cstdio>

namespace mailvex::mime {
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::output {

enum class ManifestSource {
  mime_part,           // a part under the name it was given
  generated_nameless,  // a part that got a generated name
  uudecoded,
  tnef_attachment,
  tnef_rtf_body,
  double_cr,
  header_dump,
  mailbox_piece,
};

struct ManifestEntry {
  const char* path = nullptr;          // where the file is now: its size is taken from there
  const char* file = nullptr;          // bare name in the output directory; null: from `path`
  const char* original = nullptr;      // null or empty: written as null
  const char* content_type = nullptr;  // null or empty: written as null
  const char* encoding = nullptr;      // null or empty: written as null
  ManifestSource source = ManifestSource::mime_part;
  int level = 0;  // negative: written as null
  bool removed = false;
};

// Records go to `out` (not owned, flushed after every record) from now on; null stops them.
int set_manifest(std::FILE* out) noexcept;
// 1 while records are written, else 0.
int manifest_on() noexcept;
// The errno of the first failed write to the manifest since it was set, 0 when none failed.
int manifest_error() noexcept;

int manifest_record(const ManifestEntry& entry) noexcept;
// A file the run meant to remove but could not: a second record, `removed` false (none when
// nothing of that name is left).
int manifest_record_kept(const char* path, ManifestSource source) noexcept;

// The recursion level given to the records of the embedded decoders and the double-CR saver,
// which know no level of their own. Returns the level it replaces.
int manifest_set_level(int level) noexcept;
int manifest_level() noexcept;

// What the dispatch knows of the part whose body a decoder is about to write: the name the
// message gave (null: none), whether the name was generated, and whether the run removes the
// file at its end. The decoder records the file with manifest_part_written once it has
// closed it; manifest_end_part drops what was not used (the part wrote no file).
int manifest_begin_part(const char* original, bool generated, bool removed) noexcept;
int manifest_part_written(const char* path, const mime::PartHeaders* hinfo) noexcept;
int manifest_end_part() noexcept;

// The JSON string of `text`: valid UTF-8 sequences as they are, every other byte as \u00XX (its
// Latin-1 reading), quotes, backslashes, control characters and DEL escaped. `out` holds `size`
// bytes (6 per input byte and 3 more always suffice); returns the length, or -1 when it does
// not fit.
int json_string(const char* text, char* out, int size) noexcept;

}  // namespace mailvex::output
