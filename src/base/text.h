// Bounded copy, lower-casing, a re-entrant tokenizer and an allocating formatter.
#pragma once
#include <cstddef>

struct KSL_strtok_state {
  char* start = nullptr;  // where the next search begins; null once the string is used up
};

// Copies at most size-1 characters and terminates; null for size 0 or a null destination.
char* KSL_strncpy(char* dst, const char* src, std::size_t size) noexcept;
int KSL_strlower(char* s) noexcept;
char* KSL_strtok(KSL_strtok_state* state, char* str, const char* delimiters) noexcept;
// The result is allocated with std::malloc; the caller frees it with std::free. Null on failure.
[[gnu::format(printf, 1, 2)]] char* KSL_aprintf(const char* format, ...) noexcept;
