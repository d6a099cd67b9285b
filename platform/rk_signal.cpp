// rk_signal: the interrupt handler, its one flag and the stop descriptor.
#include "platform/rk_signal.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// The first interrupt's number, 0 before it. Written by the handler (on
// whatever thread the kernel picks), read by the stages and the main thread.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

// The handler is installed (between rk_signal_install and rk_signal_restore).
std::atomic<bool> installed{false};
// The descriptor behind rk_signal_stop_fd (an eventfd), made at its first
// use, so that a run that waits for no stream spends no descriptor on it.
// The handler adds one to its count at the first interrupt; nobody reads it
// until the next install or restore.
std::atomic<int> stop_fd{-1};

void make_readable(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t done = write(fd, &one, sizeof one);
}

void drain_stop_fd() {
    const int fd = stop_fd.load();
    uint64_t count = 0;
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t done = read(fd, &count, sizeof count);
    }
}

// Async-signal-safe: one atomic exchange and a write into the stop
// descriptor, and _exit on the second interrupt.
void on_interrupt(int signal_number) {
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal_number))
        _exit(rk_signal_exit_status(signal_number));
    const int saved = errno;
    const int fd = stop_fd.load();
    if (fd >= 0) make_readable(fd);
    errno = saved;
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
    caught.store(0);
    drain_stop_fd();
    installed.store(true);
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
    installed.store(false);
    const int pending = caught.exchange(0);
    drain_stop_fd();
    if (pending != 0) raise(pending);
}

int rk_signal_stop_fd() {
    if (!installed.load()) return -1;
    const int fd = stop_fd.load();
    if (fd >= 0) return fd;
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return -1;
    int none = -1;
    if (!stop_fd.compare_exchange_strong(none, made)) {
        close(made);  // another thread made it first
        return none;
    }
    // An interrupt that came before the descriptor was there found none to
    // make readable (all sequentially consistent: a handler that misses
    // the descriptor set caught before this load).
    if (caught.load() != 0) make_readable(made);
    return made;
}

int rk_signal_caught() { return caught.load(std::memory_order_acquire); }
