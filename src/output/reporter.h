// The callback told about every file written.
#pragma once

namespace mailvex::output {

// Told about every file written: its name and a content-type text or null. Callers ignore the
// result.
using ReportFn = int (*)(const char* filename, const char* contenttype);

}  // namespace mailvex::output
