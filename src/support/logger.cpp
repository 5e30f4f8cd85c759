/*
 * Each call returns 0 and drops its arguments, so a format is never expanded.
 */
#include "support/logger.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int LOGGER_log(const char* /*format*/, ...) noexcept { return 0; }
int LOGGER_set_output_mode(int /*mode*/) noexcept { return 0; }
int LOGGER_set_syslog_priority(int /*priority*/) noexcept { return 0; }
