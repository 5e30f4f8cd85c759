// The signal record and its handlers.
//
// The handler does nothing but record the first signal: everything else (closing the file being
// written, removing a temporary mailbox piece, the manifest records, the exit status) is done by
// the run itself as it winds down, where any call is safe. A second signal before the run has
// noticed the first one only interrupts the blocking call it meets (so a read that began just
// after the run last looked still ends); once the run winds down, hold_interruptions() ignores
// further ones.
#include "base/interruption.h"

#include <cerrno>
#include <cstring>

namespace mailvex::base {

namespace detail {
volatile std::sig_atomic_t interruption_signal = 0;
}  // namespace detail

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void record_signal(int signal) {
  // the three are blocked while this runs, so the test and the store cannot be split
  if (detail::interruption_signal == 0) detail::interruption_signal = signal;
}

}  // namespace

bool install_interruption_handlers() noexcept {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  for (const int s : stop_signals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must come back with EINTR
  bool ok = true;
  for (const int s : stop_signals) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) != 0) {
      ok = false;
      continue;
    }
    if (before.sa_handler == SIG_IGN) continue;  // whoever started the run wants it ignored
    if (::sigaction(s, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

void hold_interruptions() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : stop_signals) ::sigaction(s, &ignore, nullptr);
}

const char* signal_name(int signal) noexcept {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

const char* error_text(int error) noexcept {
  if (error == EINTR) {
    switch (interruption()) {
      case SIGINT:
        return "interrupted by SIGINT";
      case SIGTERM:
        return "interrupted by SIGTERM";
      case SIGHUP:
        return "interrupted by SIGHUP";
      default:
        break;
    }
  }
  return std::strerror(error);
}

}  // namespace mailvex::base
