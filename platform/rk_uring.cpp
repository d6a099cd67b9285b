/*
 * Wraps one liburing ring behind calls that return 0 or a positive errno. A transfer is queued
 * with a tag, handed over by submit and collected by wait, whose tag tells the caller which
 * transfer finished. Queueing, submitting and waiting need an init that returned 0, since they use
 * the ring pointer without testing it.
 */
#include "platform/rk_uring.h"

#include <cerrno>
#include <cstdlib>

#if TARN_HAVE_URING
#include <liburing.h>
#endif

namespace {

bool one_call_asked() {
    const char* value = getenv("TARN_IO_ONE_CALL");
    // An empty value counts as unset.
    return value && *value;
}

}  // namespace

rk_uring::rk_uring() : ring_(nullptr), depth_(0) {}

rk_uring::~rk_uring() { release(); }

#if TARN_HAVE_URING

int rk_uring::init(unsigned depth) {
    // Drops an earlier ring first, so a repeated init does not leak it, and ready() is false if
    // the new set-up fails.
    release();
    if (one_call_asked()) return ENOSYS;
    auto* ring = new io_uring{};
    const int result = io_uring_queue_init(depth, ring, 0);
    if (result < 0) {
        delete ring;
        return -result;
    }
    ring_ = ring;
    depth_ = depth;
    return 0;
}

bool rk_uring::queue_read(int fd, void* buffer, uint32_t length, uint64_t offset, uint64_t tag) {
    io_uring_sqe* sqe = io_uring_get_sqe(static_cast<io_uring*>(ring_));
    // No free submission entry: nothing was queued, so the same transfer can be queued again after
    // a submit.
    if (!sqe) return false;
    io_uring_prep_read(sqe, fd, buffer, length, offset);
    io_uring_sqe_set_data64(sqe, tag);
    return true;
}

bool rk_uring::queue_write(int fd, const void* buffer, uint32_t length, uint64_t offset,
                           uint64_t tag) {
    io_uring_sqe* sqe = io_uring_get_sqe(static_cast<io_uring*>(ring_));
    if (!sqe) return false;
    io_uring_prep_write(sqe, fd, buffer, length, offset);
    io_uring_sqe_set_data64(sqe, tag);
    return true;
}

int rk_uring::submit() {
    for (;;) {
        const int result = io_uring_submit(static_cast<io_uring*>(ring_));
        // A result of 0 or more is the count of entries submitted, not an error.
        if (result >= 0) return 0;
        if (result != -EINTR && result != -EAGAIN) return -result;
    }
}

int rk_uring::wait(uint64_t* tag, int32_t* result) {
    auto* ring = static_cast<io_uring*>(ring_);
    io_uring_cqe* cqe = nullptr;
    for (;;) {
        const int error = io_uring_wait_cqe(ring, &cqe);
        if (error == 0) break;
        if (error != -EINTR && error != -EAGAIN) return -error;
    }
    *tag = io_uring_cqe_get_data64(cqe);
    *result = cqe->res;
    // Tag and result are copied out before this, because the kernel may reuse the slot once it is
    // marked seen.
    io_uring_cqe_seen(ring, cqe);
    return 0;
}

void rk_uring::release() {
    if (!ring_) return;
    auto* ring = static_cast<io_uring*>(ring_);
    io_uring_queue_exit(ring);
    delete ring;
    ring_ = nullptr;
    depth_ = 0;
}

#else  // built without the library: every set-up fails, callers use one call at a time

int rk_uring::init(unsigned) { return ENOSYS; }
bool rk_uring::queue_read(int, void*, uint32_t, uint64_t, uint64_t) { return false; }
bool rk_uring::queue_write(int, const void*, uint32_t, uint64_t, uint64_t) { return false; }
int rk_uring::submit() { return ENOSYS; }
int rk_uring::wait(uint64_t*, int32_t*) { return ENOSYS; }
void rk_uring::release() {}

#endif

bool rk_uring_usable() {
    if (one_call_asked()) return false;
    // The probe runs once and its ring is released at once; the environment is read on every call.
    static const bool usable = [] {
        rk_uring probe;
        return probe.init(2) == 0;
    }();
    return usable;
}

const char* rk_uring_engine() { return rk_uring_usable() ? "io_uring" : "one call at a time"; }
