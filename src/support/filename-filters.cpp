/*
 * Filter entry points with empty bodies: the setters do nothing, and init and filter return 0
 * without touching the name.
 */
#include "support/filename-filters.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int FNFILTER_init() noexcept { return 0; }
void FNFILTER_set_debug(int /*level*/) noexcept {}
void FNFILTER_set_verbose(int /*level*/) noexcept {}
void FNFILTER_set_paranoid(int /*flag*/) noexcept {}
int FNFILTER_filter(char* /*fname*/, int /*size*/) noexcept { return 0; }
