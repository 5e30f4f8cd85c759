// The manifest of a run: one JSON object per line for every file the run writes, in the order
// the files are completed, and one for every bound reached and every anomaly met, where it
// happens. Recording is off until a stream is given; every writer of an output file records it
// right after closing it.
#pragma once
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
  message_dir,  // the directory of a mailbox message, recorded when it could not be made
};

// Where a name that a file carried came from.
enum class NameOrigin {
  content_type,  // the name parameter of the part's Content-Type
  disposition,   // the filename parameter of its Content-Disposition
  location,      // the last segment of its Content-Location
  uuencode,      // the begin line of a uuencoded file
  tnef_title,    // the attachment title of a TNEF attachment
  tnef_long,     // the long file name in a TNEF attachment's properties
};

// One name a file carried, as the message gave it (decoded, before any cleaning).
struct CarriedName {
  const char* text = nullptr;
  NameOrigin from = NameOrigin::content_type;
};

// The most names one record lists: a part's header fields give a few, the other sources one or
// two.
inline constexpr int max_carried_names = 8;

struct ManifestEntry {
  const char* path = nullptr;          // where the file is now: its size is taken from there
  const char* file = nullptr;          // bare name in its directory; null: from `path`
  const char* original = nullptr;      // null or empty: written as null
  const char* content_type = nullptr;  // null or empty: written as null
  const char* encoding = nullptr;      // null or empty: written as null
  ManifestSource source = ManifestSource::mime_part;
  int level = 0;  // negative: written as null
  bool removed = false;
  // The errno of a failed create, write or close: the record says the file is not complete and
  // gives the system's text. 0: the file is whole.
  int error = 0;
  bool created = true;  // false: the file could not be created, so it has no size
  // Every name the file carried: `name_count` of them at `names` (the first max_carried_names).
  const CarriedName* names = nullptr;
  int name_count = 0;
};

// The most anomalies held for one part until its file is recorded, and the most values one
// anomaly record lists; more are written at once, or dropped, respectively.
inline constexpr int max_held_anomalies = 16;
inline constexpr int max_anomaly_values = 8;

// The manifest of one run. It writes to a stream it is given (not owned) and keeps, between
// records, only what the run's decoders need: the first write error, the recursion level of the
// embedded decoders, what the dispatch knows of the part whose body is being written, and the
// anomalies held for that part.
//
// Besides the file records it writes two kinds of record, each with a "type" member (a file
// record has none):
//   {"type":"limit","limit":WHICH,"value":N,"level":L,"message":M,"file":F}
//     a bound reached: its name, its value, the recursion level and mailbox message number where
//     it was reached, and the file it kept from being unpacked or walked in full (null: none);
//   {"type":"anomaly","anomaly":WHAT,"level":L,"message":M,"file":F,"values":[...]}
//     something in the message that a scanner should know of, with the texts involved. F is the
//     file of the part concerned, for an anomaly held until that file's record and written right
//     after it; null for one written where it was found.
// Each of them also marks the run as not unpacked in full (not_in_full), with or without a stream.
class Manifest {
 public:
  Manifest() noexcept = default;
  // Limit and anomaly records set `not_in_full`, which must outlive the manifest.
  explicit Manifest(bool& not_in_full) noexcept : not_in_full_(&not_in_full) {}
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Records go to `out` (flushed after every record) from now on; null stops them. The first
  // write error and the part context start afresh.
  void set_stream(std::FILE* out) noexcept;
  // True while records are written.
  bool on() const noexcept { return out_ != nullptr; }
  // The errno of the first failed write since the stream was set, 0 when none failed.
  int error() const noexcept { return error_; }

  int record(const ManifestEntry& entry) noexcept;
  // A file the run meant to remove but could not: a second record, `removed` false (none when
  // nothing of that name is left).
  int record_kept(const char* path, ManifestSource source) noexcept;

  // The bound named `which` (its value `value`, reached at recursion level `level`) kept an entity
  // from being walked, so the next part written holds it: its limit record follows that part's
  // file record, with the file's name, or is written with "file": null when the part ends without
  // a file (end_part) or write_pending_limit is called first. Marks the run as not unpacked in
  // full at once. A second bound before that replaces the first, whose record is written then.
  void note_limit(const char* which, long long value, int level) noexcept;
  // Writes the limit record noted above, if any, with "file": null.
  void write_pending_limit() noexcept { write_limit(nullptr); }

  // The file at `path` was cut at the byte cap: its records say it is not complete.
  void note_cut(const char* path) noexcept;
  bool is_cut(const char* path) const noexcept;

  // The number of the mailbox message whose files are being written, given to every record; 0
  // for what comes before the first message, -1 (written as null) outside a mailbox message.
  // Returns the number it replaces.
  int set_message(int message) noexcept;
  int message() const noexcept { return message_; }

  // The directory (a name inside the output directory) that the files recorded next are in:
  // their "file" becomes "dir/name", so that it still joins to the output directory. Cut to what
  // the record keeps; null or empty: the output directory itself.
  void set_dir(const char* dir) noexcept;

  // The recursion level given to the records of the embedded decoders and the double-CR saver,
  // which know no level of their own. Returns the level it replaces.
  int set_level(int level) noexcept;
  int level() const noexcept { return level_; }

  // What the dispatch knows of the part whose body a decoder is about to write: the name the
  // message gave (null: none), whether the name was generated, and whether the run removes the
  // file at its end; and every name the part's header fields gave (`name_count` at `names`, which
  // must stay as they are until the part is recorded or dropped). The decoder records the file
  // with part_written once it has closed it; end_part drops what was not used (the part wrote no
  // file).
  void begin_part(const char* original, bool generated, bool removed,
                  const CarriedName* names = nullptr, int name_count = 0) noexcept;
  // The file of the part, with what its headers said: the content type and transfer encoding
  // texts (null or empty: written as null) and its recursion level.
  // `error` and `created` as in ManifestEntry.
  int part_written(const char* path, const char* content_type, const char* encoding, int level,
                   int error = 0, bool created = true) noexcept;
  // The file of a part whose headers are not known: no texts, the level set above.
  int part_written(const char* path) noexcept;
  void end_part() noexcept {
    part_.pending = false;
    write_limit(nullptr);
    write_held(nullptr);
  }

  // A bound reached: the limit record of the bound named `which` (its value `value`) at recursion
  // level `level`; `file` is the bare name, or the path, of the file it kept from being unpacked
  // or walked in full (null: none). Marks the run as not unpacked in full.
  int record_limit(const char* which, long long value, int level,
                   const char* file = nullptr) noexcept;
  // An anomaly named `what` at recursion level `level`, written now, with the `value_count` texts
  // at `values` (the first max_anomaly_values; null texts are written as null) and `file` (bare
  // name or path; null: none). Marks the run as not unpacked in full.
  int record_anomaly(const char* what, int level, const char* file, const char* const* values,
                     int value_count) noexcept;
  // An anomaly of the part begun with begin_part: copied and held until the part's file is
  // recorded (part_written), then written right after that record with the file's name; written
  // with "file": null when the part ends without a file (end_part), or at once when no part is
  // under way or max_held_anomalies are held. Marks the run as not unpacked in full at once.
  void hold_anomaly(const char* what, int level, const char* const* values,
                    int value_count) noexcept;
  // The same with the texts as views (which need not end in a NUL; one whose data() is null is
  // written as null).
  void hold_anomaly(const char* what, int level, const std::string_view* values,
                    int value_count) noexcept;
  // Anomalies held now.
  int held_anomalies() const noexcept { return held_count_; }

  // Something was not unpacked in full: a limit or anomaly was recorded (or the flag handed to
  // the constructor was set by someone else).
  bool not_in_full() const noexcept { return *not_in_full_; }

 private:
  struct PartContext {
    bool pending = false;
    bool generated = false;
    bool removed = false;
    bool has_original = false;
    std::array<char, 1024> original{};
    const CarriedName* names = nullptr;
    int name_count = 0;
  };

  struct PendingLimit {
    const char* which = nullptr;  // null: none
    long long value = 0;
    int level = 0;
  };

  // Writes the noted limit record, if any, with `file` (null: none) and forgets it.
  void write_limit(const char* file) noexcept;
  // Writes the held anomalies with `file` (null: none) and forgets them.
  void write_held(const char* file) noexcept;

  std::FILE* out_ = nullptr;
  int error_ = 0;
  int level_ = 0;
  int message_ = -1;
  std::array<char, 32> dir_{};  // a message number's digits
  PartContext part_;
  PendingLimit pending_limit_;
  std::vector<std::string> cut_;  // the paths of the files cut at the byte cap
  struct HeldAnomaly {
    const char* what = nullptr;  // names are literals of the detectors
    int level = 0;
    int value_count = 0;
    unsigned null_values = 0;  // bit i: value i is null
    std::array<std::string, max_anomaly_values> values;
  };

  std::array<HeldAnomaly, max_held_anomalies> held_;
  int held_count_ = 0;
  bool own_not_in_full_ = false;
  bool* not_in_full_ = &own_not_in_full_;
};

// The JSON string of `text`: valid UTF-8 sequences as they are, every other byte as \u00XX (its
// Latin-1 reading), quotes, backslashes, control characters and DEL escaped. `out` holds `size`
// bytes (6 per input byte and 3 more always suffice); returns the length, or -1 when it does
// not fit.
int json_string(const char* text, char* out, int size) noexcept;

}  // namespace mailvex::output
