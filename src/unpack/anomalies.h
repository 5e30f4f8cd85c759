// The anomalies of a run: what a part showed that parsers may read in different ways, or that
// was not read in full. Each one marks the run as not unpacked in full (so --strict fails it)
// and, with a manifest, gives one anomaly record: right after the record of the file it concerns,
// or without a file where its entity wrote none.
#pragma once

#include "base/anomaly.h"

namespace mailvex::mime {
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::unpack {

struct Run;

// One anomaly at recursion level `level`; `path` is the file it concerns, null for none.
void report_anomaly(Run& run, const base::Anomaly& anomaly, int level, const char* path) noexcept;

// After the record of the part file at `path`: the anomalies of the part's header block (they
// are then cleared), `outside` base64 characters outside the alphabet when there were any, and,
// for a file written whole (`whole`), a content whose signature its declared type or name
// contradicts.
void report_part_file(Run& run, const char* path, mime::PartHeaders* hinfo, long outside,
                      bool whole) noexcept;

// The anomalies of a header block whose entity wrote no file (a container, a block the input
// ended in); they are then cleared.
void report_block(Run& run, mime::PartHeaders* hinfo) noexcept;

}  // namespace mailvex::unpack
