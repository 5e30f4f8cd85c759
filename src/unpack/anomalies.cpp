// The anomalies of a run, reported where they are found.
#include "unpack/anomalies.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "formats/signatures.h"
#include "mime/part_headers.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "unpack/run.h"

namespace mailvex::unpack {

namespace {

// The type the part's Content-Type declared; empty when its block had none (the reader's
// default is still there).
std::string_view declared_type(const mime::PartHeaders* hinfo) noexcept {
  // Both tests are needed: an unknown code with any other text still counts as declared, and so
  // does text/plain under another code.
  if (hinfo->content_type == mime::CTYPE_UNKNOWN &&
      std::strcmp(hinfo->content_type_string.data(), "text/plain") == 0)
    return {};
  return hinfo->content_type_string.data();
}

// The file at `path` starts with the signature of an executable or archive that the part's
// declared type or one of its names says it is not.
void check_signature(Run& run, const char* path, const mime::PartHeaders* hinfo) noexcept {
  const std::string* start = run.output_dir.written_start(path);
  // Without a recorded start for this path there is nothing to compare, so the file is passed over
  // silently.
  if (start == nullptr) return;
  const formats::Signature* sig = formats::find_signature(*start);
  if (sig == nullptr) return;
  std::array<std::string_view, mime::HeaderNames::max_names> names{};
  const int count = hinfo->names.count();
  for (int i = 0; i < count; ++i) names[static_cast<std::size_t>(i)] = hinfo->names.text(i);
  formats::Declared declared;
  declared.type = declared_type(hinfo);
  declared.names = names.data();
  declared.name_count = count;
  const std::string_view against = formats::contradicting(*sig, declared);
  if (against.empty()) return;
  // Copying the strings can throw and this function is noexcept: when memory runs out the report
  // is dropped instead of the program ending.
  try {
    // Pointers are compared, not text, to tell whether the contradicted view is the type itself.
    // If it is, the first name is reported, or "" when the part has none; otherwise the
    // contradicted name is. With names a.png and b.png, a contradicted type reports a.png, a
    // contradicted second name b.png. An undeclared type has a null pointer, which no non-empty
    // view matches.
    const std::string_view name =
        against.data() == declared.type.data() ? (count > 0 ? names[0] : "") : against;
    const base::Anomaly a{"signature-mismatch",
                          {sig->name, std::string(declared.type), std::string(name)}};
    report_anomaly(run, a, hinfo->current_recursion_level, path);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void report_part_file(Run& run, const char* path, mime::PartHeaders* hinfo, long outside,
                      bool whole) noexcept {
  const int level = hinfo->current_recursion_level;
  for (const base::Anomaly& a : hinfo->anomalies) report_anomaly(run, a, level, path);
  // Emptied so that a later report on the same header block does not repeat them.
  hinfo->anomalies.clear();
  if (outside > 0) {
    try {
      report_anomaly(run, {"base64-outside-alphabet", {std::to_string(outside)}}, level, path);
    } catch (const std::bad_alloc&) {
    }
  }
  if (whole) check_signature(run, path, hinfo);
}

void report_block(Run& run, mime::PartHeaders* hinfo) noexcept {
  for (const base::Anomaly& a : hinfo->anomalies)
    report_anomaly(run, a, hinfo->current_recursion_level, nullptr);
  hinfo->anomalies.clear();
}

void report_anomaly(Run& run, const base::Anomaly& anomaly, int level, const char* path) noexcept {
  std::array<const char*, output::max_anomaly_values> values{};
  // Values past the array's size are left out; with fewer, the remaining slots stay null and count
  // says how many are set. The pointers borrow the anomaly's strings, so they hold only while it
  // lives.
  const int count = static_cast<int>(std::min<std::size_t>(anomaly.values.size(), values.size()));
  for (int i = 0; i < count; ++i)
    values[static_cast<std::size_t>(i)] = anomaly.values[static_cast<std::size_t>(i)].c_str();
  run.manifest.record_anomaly(anomaly.what, level, path, values.data(), count);
}

}  // namespace mailvex::unpack
