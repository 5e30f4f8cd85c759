// The filtered name never holds a '/', is never "." or "..", and fits its buffer.
#include <cstring>

#include "fuzz_support.h"
#include "support/filename-filters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FNFILTER_init();
  FNFILTER_set_paranoid(data[0] & 1);
  const int buffer_size = (data[0] & 2) ? 129 : 128;
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  name = name.substr(0, std::strlen(name.c_str()));
  if (name.size() >= static_cast<std::size_t>(buffer_size)) name.resize(buffer_size - 1);
  auto buffer = std::make_unique<char[]>(buffer_size);
  std::memcpy(buffer.get(), name.c_str(), name.size() + 1);
  FNFILTER_filter(buffer.get(), buffer_size);
  const char* end = static_cast<const char*>(std::memchr(buffer.get(), '\0', buffer_size));
  if (end == nullptr) std::abort();
  const std::string result(buffer.get());
  if (result.find('/') != std::string::npos) std::abort();
  if (!result.empty() && result.find_first_not_of('.') == std::string::npos) std::abort();
  return 0;
}
