// rk_signal: the interrupt handler and its one flag.
#include "platform/rk_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The first interrupt's number, 0 before it. Written by the handler (on
// whatever thread the kernel picks), read by the stages and the main thread.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

// Async-signal-safe: one atomic exchange, and _exit on the second interrupt.
void on_interrupt(int signal_number) {
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal_number, std::memory_order_acq_rel))
        _exit(rk_signal_exit_status(signal_number));
}

// Whether SIGHUP has the handler: one that was ignored when the process
// started (nohup) stays ignored, as the run was meant to outlive its terminal.
bool hangup_taken = false;

int take(int signal_number, const struct sigaction& action) {
    return sigaction(signal_number, &action, nullptr) == 0 ? 0 : errno;
}

}  // namespace

int rk_signal_install() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    caught.store(0, std::memory_order_release);
    for (int signal_number : {SIGINT, SIGTERM})
        if (const int error = take(signal_number, action)) return error;
    struct sigaction inherited {};
    hangup_taken = sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN;
    return hangup_taken ? take(SIGHUP, action) : 0;
}

void rk_signal_ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void rk_signal_restore() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (hangup_taken) sigaction(SIGHUP, &action, nullptr);
    const int pending = caught.exchange(0, std::memory_order_acq_rel);
    if (pending != 0) raise(pending);
}

int rk_signal_caught() { return caught.load(std::memory_order_acquire); }
