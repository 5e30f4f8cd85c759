// The one sink of every diagnostic and report line: standard output, standard error or the
// system log.
#pragma once

inline constexpr int LOGGER_STDERR = 1;
inline constexpr int LOGGER_STDOUT = 2;
inline constexpr int LOGGER_SYSLOG = 4;

// printf-style; the line end is added when the text lacks one. Always 0.
[[gnu::format(printf, 1, 2)]] int LOGGER_log(const char* format, ...) noexcept;
int LOGGER_set_output_mode(int mode) noexcept;
int LOGGER_set_syslog_priority(int priority) noexcept;
