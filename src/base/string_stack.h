// Last-in-first-out list of text copies.
#pragma once
#include <array>
#include <string>
#include <vector>

namespace mailvex::base {

class StringStack {
 public:
  StringStack() = default;
  StringStack(const StringStack&) = delete;
  StringStack& operator=(const StringStack&) = delete;

  // Pushes a copy of `text` (a null text as ""). Out of memory nothing is pushed and an ERROR is
  // logged.
  void push(const char* text) noexcept;
  // Takes the newest text off: its first 1023 characters, valid until the next pop. Null when
  // the stack is empty.
  const char* pop() noexcept;
  // Logs every text, newest first; the stack stays as it is.
  void dump() const noexcept;
  int count() const noexcept { return static_cast<int>(texts_.size()); }
  void clear() noexcept { texts_.clear(); }

 private:
  std::vector<std::string> texts_;   // newest = back()
  std::array<char, 1024> popped_{};  // text of the entry taken off by the latest pop
};

}  // namespace mailvex::base
