// The filtered name never holds a '/', is never made only of dots ("." and ".." included), fits
// the size it was given, and is a piece of the name it came from (with the paranoid set: of that
// name with every other character made '_', and then only of that set). The first byte picks the
// paranoid set and the size; the name may be longer than the size.
#include <algorithm>
#include <cstring>
#include <string>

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
  std::string source = name;
  if (paranoid) {
    for (char& c : source) {
      if (!in_paranoid_set(static_cast<unsigned char>(c)) || c == '_') c = '_';
    }
    for (unsigned char c : result) {
      if (!in_paranoid_set(c)) std::abort();
    }
  }
  if (source.find(result) == std::string::npos) std::abort();  // text that was not in the name
  return 0;
}
