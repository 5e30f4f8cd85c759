// The filtered name never holds a '/' or a control character, is never made only of dots ("." and
// ".." included), fits the size it was given, and is a piece of the name it came from (its control
// characters made '_'; with the paranoid set: every other character made '_', and then only of
// that set), shortened as base::copy_name shortens when it does not fit. The first byte picks the
// paranoid set and the size; the name may be longer than the size.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/name_cut.h"
#include "fuzz_support.h"
#include "output/name_filter.h"

using namespace mailvex;

namespace {

bool in_paranoid_set(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool paranoid = (data[0] & 1) != 0;
  output::NameFilterOptions options;
  options.paranoid = paranoid ? 1 : 0;
  static constexpr int sizes[] = {128, 129, 1, 2, 3, 16, 1024, 64};
  const int filter_size = sizes[(data[0] >> 1) % 8];
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  name.resize(std::strlen(name.c_str()));
  // an exact block, as large as the name or the size whichever is more: ASan sees overruns
  const std::size_t block = std::max(name.size() + 1, static_cast<std::size_t>(filter_size));
  auto buffer = std::make_unique<char[]>(block);
  std::memset(buffer.get(), 0, block);
  std::memcpy(buffer.get(), name.c_str(), name.size() + 1);
  output::clean_name(options, buffer.get(), filter_size);

  const char* end = static_cast<const char*>(std::memchr(buffer.get(), '\0', block));
  if (end == nullptr || end - buffer.get() >= filter_size) std::abort();  // does not fit
  const std::string result(buffer.get());
  if (result.find('/') != std::string::npos) std::abort();
  if (!result.empty() && result.find_first_not_of('.') == std::string::npos) std::abort();
  if (output::is_usable_name(result.c_str()) == result.empty()) std::abort();  // empty or usable
  for (unsigned char c : result) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  // the same name filtered with room for all of it, then shortened to the size
  auto whole = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(whole.get(), name.c_str(), name.size() + 1);
  output::clean_name(options, whole.get(), static_cast<int>(name.size() + 1));
  std::string shortened(whole.get());
  shortened.resize(std::max(shortened.size(), static_cast<std::size_t>(filter_size)));
  base::copy_name(shortened.data(), whole.get(), static_cast<std::size_t>(filter_size));
  if (result != shortened.c_str() &&
      !(std::string(shortened.c_str()).find_first_not_of('.') == std::string::npos &&
        result.empty())) {
    std::abort();  // not the whole result shortened
  }
  std::string source = name;
  for (char& c : source) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  if (paranoid) {
    for (char& c : source) {
      if (!in_paranoid_set(static_cast<unsigned char>(c)) || c == '_') c = '_';
    }
    for (unsigned char c : result) {
      if (!in_paranoid_set(c)) std::abort();
    }
  }
  if (source.find(whole.get()) == std::string::npos) std::abort();  // text not in the name
  return 0;
}
