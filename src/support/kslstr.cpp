#include "support/kslstr.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

char* KSL_strncpy(char* /*dst*/, const char* /*src*/, std::size_t /*size*/) noexcept { return nullptr; }
int KSL_strlower(char* /*s*/) noexcept { return 0; }
char* KSL_strtok(KSL_strtok_state* /*state*/, char* /*str*/, const char* /*delimiters*/) noexcept { return nullptr; }
char* KSL_aprintf(const char* /*format*/, ...) noexcept { return nullptr; }
