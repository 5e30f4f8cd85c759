// The anomalies of a run, reported where they are found.
#include "unpack/anomalies.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "formats/signatures.h"
#include "mime/part_headers.h"
#include "output/output_dir.h"
#include "unpack/run.h"

namespace mailvex::unpack {

namespace {

// The type the part's Content-Type declared; empty when its block had none (the reader's
// default is still there).
std::string_view declared_type(const mime::PartHeaders* hinfo) noexcept {
  if (hinfo->content_type == mime::CTYPE_UNKNOWN &&
      std::strcmp(hinfo->content_type_string.data(), "text/plain") == 0)
    return {};
  return hinfo->content_type_string.data();
}

// The file at `path` starts with the signature of an executable or archive that the part's
// declared type or one of its names says it is not.
void check_signature(Run& run, const char* path, const mime::PartHeaders* hinfo) noexcept {
  const std::string* start = run.output_dir.written_start(path);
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
  try {
    const std::string_view name =
        against.data() == declared.type.data() ? (count > 0 ? names[0] : "") : against;
    const base::Anomaly a{"signature-mismatch",
                          {sig->name, std::string(declared.type), std::string(name)}};
    report_anomaly(run, a, path);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void report_part_file(Run& run, const char* path, mime::PartHeaders* hinfo, long outside,
                      bool whole) noexcept {
  for (const base::Anomaly& a : hinfo->anomalies) report_anomaly(run, a, path);
  hinfo->anomalies.clear();
  if (outside > 0) {
    try {
      report_anomaly(run, {"base64-outside-alphabet", {std::to_string(outside)}}, path);
    } catch (const std::bad_alloc&) {
    }
  }
  if (whole) check_signature(run, path, hinfo);
}

void report_block(Run& run, mime::PartHeaders* hinfo) noexcept {
  for (const base::Anomaly& a : hinfo->anomalies) report_anomaly(run, a, nullptr);
  hinfo->anomalies.clear();
}

void report_anomaly(Run& run, const base::Anomaly& anomaly, const char* path) noexcept {
  // STAND-IN until the manifest's anomaly record is merged
  (void)run;
  (void)anomaly;
  (void)path;
}

}  // namespace mailvex::unpack
