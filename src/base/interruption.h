// The request to stop that SIGINT, SIGTERM and SIGHUP make: the handler only records which
// signal came, and the run looks at that record where it passes often anyway (each block read of
// an input, each write unit of an output file, each part) and winds down as after a full device.
#pragma once
#include <csignal>

namespace mailvex::base {

namespace detail {
// The first of the three signals that came, 0 while none has. The one object a signal handler
// may touch: written only by the handler, read by interruption().
extern volatile std::sig_atomic_t interruption_signal;
}  // namespace detail

// The signal that asked the run to stop, 0 while none has. One load, cheap enough for every
// block read and every write unit.
inline int interruption() noexcept { return detail::interruption_signal; }

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (without SA_RESTART, so that a read
// blocked on a pipe or FIFO returns EINTR). A signal that is ignored when the program starts
// (nohup, a job started in the background) stays ignored. False when a handler could not be
// installed.
bool install_interruption_handlers() noexcept;

// Ignores the three signals from now on: once the run winds down, a second signal cannot cut
// a write of the cleanup short (a record of the manifest on a pipe, say).
void hold_interruptions() noexcept;

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other number.
const char* signal_name(int signal) noexcept;

// The text of the errno `error`: the system's text, except that EINTR after a stop request
// (a file cut short by it) reads "interrupted by SIGTERM" and the like.
const char* error_text(int error) noexcept;

}  // namespace mailvex::base
