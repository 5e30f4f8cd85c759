// Last-in-first-out list of text copies; the engine keeps its decoded file names in one.
#include "base/string_stack.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/text.h"
#include "base/log.h"

struct SS_entry {
  char* text = nullptr;  // own heap copy
  int length = 0;        // as the caller gave it; kept, not used
  SS_entry* next = nullptr;
};

namespace {

void free_entry(SS_entry* e) noexcept {
  delete[] e->text;
  delete e;
}

}  // namespace

int SS_init(SS_stack* stack) noexcept {
  stack->count = 0;
  stack->top = nullptr;
  stack->popped[0] = '\0';
  return 0;
}

int SS_push(SS_stack* stack, const char* text, int length) noexcept {
  if (text == nullptr) text = "";
  auto* entry = new (std::nothrow) SS_entry;
  const std::size_t size = std::strlen(text) + 1;
  char* copy = entry != nullptr ? new (std::nothrow) char[size] : nullptr;
  if (copy == nullptr) {
    delete entry;
    LOGGER_log("%s:%d:SS_push:ERROR: Cannot allocate memory for string stack PUSH, %s", "strstack",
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

char* SS_pop(SS_stack* stack) noexcept {
  SS_entry* entry = stack->top;
  if (entry == nullptr || stack->count <= 0) return nullptr;
  stack->top = entry->next;
  KSL_strncpy(stack->popped.data(), entry->text, stack->popped.size());
  free_entry(entry);
  --stack->count;
  return stack->popped.data();
}

int SS_dump(SS_stack* stack) noexcept {
  for (const SS_entry* e = stack->top; e != nullptr; e = e->next) LOGGER_log("%s", e->text);
  return 0;
}

int SS_done(SS_stack* stack) noexcept {
  while (stack->top != nullptr && stack->count > 0) {
    SS_entry* next = stack->top->next;
    free_entry(stack->top);
    stack->top = next;
    --stack->count;
  }
  stack->count = 0;
  return 0;
}
