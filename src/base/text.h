// Bounded copy, lower-casing, a re-entrant tokenizer, an allocating formatter and UTF-8
// sequences.
#pragma once
#include <cstddef>
#include <string_view>

namespace mailvex::base {

struct TokenState {
  char* start = nullptr;  // where the next search begins; null once the string is used up
};

// Copies at most size-1 characters and terminates; null for size 0 or a null destination.
char* copy_bounded(char* dst, const char* src, std::size_t size) noexcept;
int to_lower(char* s) noexcept;
char* next_token(TokenState* state, char* str, const char* delimiters) noexcept;
// The result is allocated with std::malloc; the caller frees it with std::free. Null on failure.
[[gnu::format(printf, 1, 2)]] char* format_alloc(const char* format, ...) noexcept;
// Length of the well-formed UTF-8 sequence of more than one byte at the start of `s`, or 0 when
// none starts there (overlong forms, surrogates and code points above U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view s) noexcept;
// True when every byte of `s` belongs to a well-formed UTF-8 sequence (plain ASCII included).
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace mailvex::base
