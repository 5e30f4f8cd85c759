// Last-in-first-out list of text copies; the engine keeps its decoded file names in one.
#include "base/string_stack.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/text.h"

namespace mailvex::base {

void StringStack::push(const char* text) noexcept {
  if (text == nullptr) text = "";
  try {
    texts_.emplace_back(text);
  } catch (const std::bad_alloc&) {
    log("%s:%d:SS_push:ERROR: Cannot allocate memory for string stack PUSH, %s", "strstack",
        __LINE__, std::strerror(ENOMEM));
  }
}

const char* StringStack::pop() noexcept {
  if (texts_.empty()) return nullptr;
  copy_bounded(popped_.data(), texts_.back().c_str(), popped_.size());
  texts_.pop_back();
  return popped_.data();
}

void StringStack::dump() const noexcept {
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) log("%s", it->c_str());
}

}  // namespace mailvex::base
