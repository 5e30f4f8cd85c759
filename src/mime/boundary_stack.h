// Boundaries of the open multipart containers, innermost on top.
#pragma once
#include <cstddef>

int BS_init() noexcept;
void BS_set_verbose(int level) noexcept;
int BS_push(const char* boundary) noexcept;
const char* BS_top() noexcept;
int BS_count() noexcept;
int BS_is_boundary_line(const char* line, int length) noexcept;  // the line ends at its NUL
// BS_is_boundary_line for the `length` characters at `text`, none of them a NUL.
int BS_is_boundary_text(const char* text, std::size_t length) noexcept;
int BS_clear() noexcept;
