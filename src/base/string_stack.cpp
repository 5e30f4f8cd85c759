// Last-in-first-out list of text copies; the engine keeps its decoded file names in one.
#include "base/string_stack.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/text.h"

namespace mailvex::base {

struct StringStackEntry {
  char* text = nullptr;  // own heap copy
  int length = 0;        // as the caller gave it; kept, not used
  StringStackEntry* next = nullptr;
};

namespace {

void free_entry(StringStackEntry* e) noexcept {
  delete[] e->text;
  delete e;
}

}  // namespace

int stack_init(StringStack* stack) noexcept {
  stack->count = 0;
  stack->top = nullptr;
  stack->popped[0] = '\0';
  return 0;
}

int stack_push(StringStack* stack, const char* text, int length) noexcept {
  if (text == nullptr) text = "";
  auto* entry = new (std::nothrow) StringStackEntry;
  const std::size_t size = std::strlen(text) + 1;
  char* copy = entry != nullptr ? new (std::nothrow) char[size] : nullptr;
  if (copy == nullptr) {
    delete entry;
    log("%s:%d:SS_push:ERROR: Cannot allocate memory for string stack PUSH, %s", "strstack",
        __LINE__, std::strerror(ENOMEM));
    return 0;
  }
  std::memcpy(copy, text, size);
  entry->text = copy;
  entry->length = length;
  entry->next = stack->top;
  stack->top = entry;
  ++stack->count;
  return 0;
}

char* stack_pop(StringStack* stack) noexcept {
  StringStackEntry* entry = stack->top;
  if (entry == nullptr || stack->count <= 0) return nullptr;
  stack->top = entry->next;
  copy_bounded(stack->popped.data(), entry->text, stack->popped.size());
  free_entry(entry);
  --stack->count;
  return stack->popped.data();
}

int stack_dump(StringStack* stack) noexcept {
  for (const StringStackEntry* e = stack->top; e != nullptr; e = e->next) log("%s", e->text);
  return 0;
}

int stack_done(StringStack* stack) noexcept {
  while (stack->top != nullptr && stack->count > 0) {
    StringStackEntry* next = stack->top->next;
    free_entry(stack->top);
    stack->top = next;
    --stack->count;
  }
  stack->count = 0;
  return 0;
}

}  // namespace mailvex::base
