#include "support/boundary-stack.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int BS_init() noexcept { return 0; }
void BS_set_verbose(int /*level*/) noexcept {}
int BS_push(const char* /*boundary*/) noexcept { return 0; }
const char* BS_top() noexcept { return nullptr; }
int BS_count() noexcept { return 0; }
int BS_is_boundary_line(const char* /*line*/, int /*length*/) noexcept { return 0; }
int BS_clear() noexcept { return 0; }
