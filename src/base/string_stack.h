// Last-in-first-out list of text copies.
#pragma once
#include <array>

namespace mailvex::base {

struct StringStackEntry;

struct StringStack {
  int count = 0;
  StringStackEntry* top = nullptr;
  std::array<char, 1024> popped{};  // text of the entry taken off by the latest stack_pop
};

int stack_init(StringStack* stack) noexcept;
int stack_push(StringStack* stack, const char* text, int length) noexcept;
char* stack_pop(StringStack* stack) noexcept;  // null when empty; valid until the next pop
int stack_dump(StringStack* stack) noexcept;
int stack_done(StringStack* stack) noexcept;

}  // namespace mailvex::base
