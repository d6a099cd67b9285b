// rk_uring: a queue of positioned transfers that run at the same time on
// the kernel's submission and completion rings, for keeping several reads
// or writes of one descriptor in flight. Where no ring can be set up (built
// without the library, an old kernel, a sysctl or a seccomp policy that
// refuses it), init fails and the caller transfers one call at a time.
// One thread uses a queue at a time.
#pragma once
#include <cstdint>

class rk_uring {
public:
    rk_uring();
    ~rk_uring();
    rk_uring(const rk_uring&) = delete;
    rk_uring& operator=(const rk_uring&) = delete;

    // Sets up a ring for up to depth transfers in flight. 0, or the errno
    // of the failed set-up (ENOSYS without the library, or when the
    // environment asks for the one-call path, see rk_uring_usable).
    int init(unsigned depth);
    bool ready() const { return ring_ != nullptr; }
    unsigned depth() const { return depth_; }

    // Queues one transfer of length bytes at offset, to be handed over by
    // submit; tag comes back with its completion. false when the queue has
    // no free entry.
    bool queue_read(int fd, void* buffer, uint32_t length, uint64_t offset, uint64_t tag);
    bool queue_write(int fd, const void* buffer, uint32_t length, uint64_t offset, uint64_t tag);
    // Hands the queued transfers to the kernel. 0, or the errno.
    int submit();
    // Waits for the next completion, in whatever order the kernel finishes
    // them: its tag and its result (a byte count, or a negated errno).
    // 0, or the errno of the wait.
    int wait(uint64_t* tag, int32_t* result);
    void release();

private:
    void* ring_;  // the library's ring, null while none is set up
    unsigned depth_;
};

// Whether a ring can be set up in this process (probed once). False when
// built without the library, when the kernel refuses, and when the
// environment variable TARN_IO_ONE_CALL is set (the tests use it to run the
// one-call path on a system that has rings).
bool rk_uring_usable();
// The transfer engine that runs here: "io_uring" or "one call at a time".
const char* rk_uring_engine();
