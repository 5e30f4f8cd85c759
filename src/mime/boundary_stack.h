// Boundaries of the open multipart containers, innermost on top.
#pragma once
#include <cstddef>

namespace mailvex::mime {

int boundary_init() noexcept;
void set_boundary_verbose(int level) noexcept;
int boundary_push(const char* boundary) noexcept;
const char* boundary_top() noexcept;
int boundary_count() noexcept;
int is_boundary_line(const char* line, int length) noexcept;  // the line ends at its NUL
// is_boundary_line for the `length` characters at `text`, none of them a NUL.
int is_boundary_text(const char* text, std::size_t length) noexcept;
int boundary_clear() noexcept;

}  // namespace mailvex::mime
