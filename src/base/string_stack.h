// Last-in-first-out list of text copies.
#pragma once
#include <array>

struct SS_entry;

struct SS_stack {
  int count = 0;
  SS_entry* top = nullptr;
  std::array<char, 1024> popped{};  // text of the entry taken off by the latest SS_pop
};

int SS_init(SS_stack* stack) noexcept;
int SS_push(SS_stack* stack, const char* text, int length) noexcept;
char* SS_pop(SS_stack* stack) noexcept;  // null when empty; valid until the next pop
int SS_dump(SS_stack* stack) noexcept;
int SS_done(SS_stack* stack) noexcept;
