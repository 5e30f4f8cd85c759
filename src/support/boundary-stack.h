// Boundaries of the open multipart containers, innermost on top.
#pragma once

int BS_init() noexcept;
void BS_set_verbose(int level) noexcept;
int BS_push(const char* boundary) noexcept;
const char* BS_top() noexcept;
int BS_count() noexcept;
int BS_is_boundary_line(const char* line, int length) noexcept;
int BS_clear() noexcept;
