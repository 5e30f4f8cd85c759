// The one sink of every diagnostic and report line: standard output, standard error or the
// system log.
#pragma once

namespace mailvex::base {

inline constexpr int log_stderr = 1;
inline constexpr int log_stdout = 2;
inline constexpr int log_syslog = 4;

// printf-style; the line end is added when the text lacks one. Always 0.
[[gnu::format(printf, 1, 2)]] int log(const char* format, ...) noexcept;
// The system log's lines carry the process id: `mailvex[1234]: ...`.
int set_log_output(int mode) noexcept;
int set_syslog_priority(int priority) noexcept;

// Flushes standard output and standard error; false when a line written to either could not be
// written (a write error, a full device, a broken pipe), now or by an earlier log call.
bool flush_log_streams() noexcept;

}  // namespace mailvex::base
