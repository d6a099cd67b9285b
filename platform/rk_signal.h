// rk_signal: interrupts (SIGINT, SIGTERM, SIGHUP) turned into a request to
// stop, so that a run can end cleanly: finish the transfer in flight, flush
// the target and report where it stopped. The handler only records the
// signal (and makes the stop descriptor readable); a second interrupt ends
// the process at once with 128 + its number, as a shell does.
#pragma once

// Installs the handler for SIGINT, SIGTERM and SIGHUP (with SA_RESTART, so
// that reads and writes in progress are not cut short); a SIGHUP ignored when
// the process started (nohup) stays ignored. 0, or the errno of sigaction.
int rk_signal_install();
// A write into a pipe whose reader went away fails with EPIPE instead of
// killing the process (SIGPIPE ignored).
void rk_signal_ignore_broken_pipe();
// Puts back the default action for the three signals; an interrupt recorded
// already is then delivered again, with the default action.
void rk_signal_restore();
// The number of the first interrupt received since the install, or 0. Safe
// to call from any thread (an acquire load).
int rk_signal_caught();
// A descriptor that turns readable at the first interrupt and stays so until
// the next install or restore: a wait on a stream polls it beside the
// stream, so that one interrupt wakes every stage blocked on a pipe, a
// socket or a terminal. Made at the first call after the install (one
// eventfd for the process); -1 while the handler is not installed or when no
// descriptor could be made (a wait then ends only when the interrupt comes
// to its own thread). Safe to call from any thread.
int rk_signal_stop_fd();
// The exit status of a run ended by `signal_number`: 128 + the number.
constexpr int rk_signal_exit_status(int signal_number) { return 128 + signal_number; }
// What every long loop of any mode asks before its next step: true once an
// interrupt asked the run to stop.
inline bool rk_stop_requested() { return rk_signal_caught() != 0; }
// The exit status of a run that an interrupt stopped (130 for SIGINT, 143
// for SIGTERM, 129 for SIGHUP), or 0 when none came.
inline int rk_interrupt_status() {
    const int caught = rk_signal_caught();
    return caught == 0 ? 0 : rk_signal_exit_status(caught);
}
