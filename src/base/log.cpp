// The one sink of every diagnostic and report line.
//
// A message is formatted into a fixed buffer (cut at 10239 characters) and written as it came
// out of the formatter: a '%' in it is written once on every channel. The system log gets the
// text as an argument of a "%s" format, so its own formatting cannot touch it. Nothing is
// allocated per message. A line that cannot be written to a standard stream is remembered, so
// that the run can end with a failure: a caller must not take a lost report for success.
#include "base/log.h"

#include <syslog.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace mailvex::base {

namespace {

constexpr std::size_t message_chars = 10239;  // longer messages are cut

struct Settings {
  int mode = log_syslog;
  int syslog_priority = LOG_MAIL | LOG_INFO;  // 22
  bool write_failed = false;                  // a line to a standard stream was lost
};
Settings logger;

}  // namespace

int log(const char* format, ...) noexcept {
  std::array<char, message_chars + 1> text;
  text[0] = '\0';
  if (format != nullptr) {
    std::va_list ap;
    va_start(ap, format);
    // The format is the caller's, checked at every call site by the attribute on log.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(text.data(), text.size(), format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0) text[0] = '\0';
  }
  const std::size_t len = std::strlen(text.data());
  const char* const suffix = len > 0 && text[len - 1] == '\n' ? "" : "\n";

  switch (logger.mode) {
    case log_stdout:
      if (std::fprintf(stdout, "%s%s", text.data(), suffix) < 0) logger.write_failed = true;
      break;
    case log_stderr:
      if (std::fprintf(stderr, "%s%s", text.data(), suffix) < 0) logger.write_failed = true;
      break;
    case log_syslog:
      syslog(logger.syslog_priority, "%s", text.data());
      break;
    default:
      break;
  }
  return 0;
}

int set_log_output(int mode) noexcept {
  logger.mode = mode;
  // Every line carries the process id, so that the lines of concurrent runs can be told apart.
  // The connection is made at the first line, not here.
  if (mode == log_syslog) openlog(nullptr, LOG_PID, LOG_MAIL);
  return 0;
}

int set_syslog_priority(int priority) noexcept {
  logger.syslog_priority = priority;
  return 0;
}

bool flush_log_streams() noexcept {
  // A buffered line that never reached its stream shows only here, in the flush or the error flag.
  bool written = !logger.write_failed;
  for (std::FILE* stream : {stdout, stderr}) {
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) written = false;
  }
  if (!written) logger.write_failed = true;
  return written;
}

}  // namespace mailvex::base
