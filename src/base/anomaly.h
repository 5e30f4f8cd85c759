// Something in the input that parsers may read in different ways, or that mailvex could not
// read in full: its short kebab-case name and the values involved, as the input gave them.
#pragma once
#include <string>
#include <vector>

namespace mailvex::base {

struct Anomaly {
  const char* what = "";            // a string literal: one of the names listed in the README
  std::vector<std::string> values;  // raw bytes; the manifest escapes them
};

}  // namespace mailvex::base
