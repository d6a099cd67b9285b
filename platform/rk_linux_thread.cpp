// rk_thread: one POSIX thread with the layer's create / wait / close shape.
#include "platform/rk_linux_thread.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <sched.h>

#include "platform/rk_linux_event.h"

rk_thread::rk_thread()
    : stack_size(0), flags(0), attributes(nullptr), thread_id{}, created(false), joined(false) {}

// A thread that was started and never closed is joined, so that it cannot
// outlive the data its owner handed it. (A thread-directed SIGTERM would end
// the whole process, as its default action applies to every thread.)
rk_thread::~rk_thread() {
    if (created && !joined) pthread_join(thread_id, nullptr);
}

void rk_thread::conf_stack(size_t size, bool) {
    stack_size = size;
}

void rk_thread::conf_flags(void* attr, unsigned new_flags) {
    attributes = static_cast<pthread_attr_t*>(attr);
    flags = new_flags;
}

pthread_attr_t* rk_thread::get_attributes(pthread_attr_t* attr, bool* made) {
    if (made) *made = false;
    if (attributes) return attributes;
    if (stack_size == 0 || !attr || !made) return nullptr;
    if (pthread_attr_init(attr) != 0) return nullptr;
    if (pthread_attr_setstacksize(attr, stack_size) != 0) {
        pthread_attr_destroy(attr);
        return nullptr;
    }
    *made = true;
    return attr;
}

// -1 while the object still holds a thread (its identifier would be lost).
int rk_thread::create(void* (*function)(void*), void* argument) {
    if (created) return -1;
    pthread_attr_t local;
    bool made = false;
    // A stack size the system refuses (below its minimum, say) gives null
    // here: the thread then starts with the default attributes.
    pthread_attr_t* attr = get_attributes(&local, &made);
    pthread_t id;
    const int rc = pthread_create(&id, attr, function, argument);
    if (made) pthread_attr_destroy(&local);
    if (rc == 0) {
        thread_id = id;
        created = true;
        joined = false;
    }
    return rc;
}

// A second wait for a thread already joined returns 0 at once.
int rk_thread::wait() {
    if (!created) return RK_CLOSED;
    if (joined) return 0;
    const int rc = pthread_join(thread_id, nullptr);
    if (rc == 0) joined = true;
    return rc;
}

int rk_thread::wait_time(unsigned ms) {
    if (!created) return RK_CLOSED;
    if (joined) return 0;
    const timespec deadline = rk_deadline_ms(ms);
    const int rc = pthread_timedjoin_np(thread_id, nullptr, &deadline);
    if (rc == 0) joined = true;
    return rc;
}

// Forgets the thread and zeroes the object. A thread that was not joined is
// detached, so that the system reclaims it when it ends.
int rk_thread::close() {
    if (!created) return RK_CLOSED;
    if (!joined) pthread_detach(thread_id);
    stack_size = 0;
    flags = 0;
    attributes = nullptr;
    thread_id = pthread_t{};
    created = false;
    joined = false;
    return 0;
}

int rk_thread::kill() {
    return kill(SIGTERM);
}

// After a join the identifier may belong to another thread already, so the
// operations below do not use it then: ESRCH (no such thread).
int rk_thread::kill(int signal_number) {
    if (!created) return RK_CLOSED;
    if (joined) return ESRCH;
    return pthread_kill(thread_id, signal_number);
}

int rk_thread::cancel() {
    if (!created) return RK_CLOSED;
    if (joined) return ESRCH;
    return pthread_cancel(thread_id);
}

int rk_thread::suspend() {
    return created ? -1 : RK_CLOSED;
}

int rk_thread::resume() {
    return created ? -1 : RK_CLOSED;
}

namespace {
// Processors 0 to 63 of a thread's set; false when the set cannot be read.
bool read_mask(pthread_t id, uint64_t* mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(id, sizeof set, &set) != 0) return false;
    uint64_t m = 0;
    for (unsigned cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) m |= uint64_t{1} << cpu;
    *mask = m;
    return true;
}
}  // namespace

// 0 when no thread is held or the set cannot be read.
uint64_t rk_thread::get_affinity() {
    uint64_t mask = 0;
    if (!created || joined || !read_mask(thread_id, &mask)) return 0;
    return mask;
}

uint64_t rk_thread::set_affinity(unsigned long mask) {
    if (!created || joined) return 0;
    uint64_t previous = 0;
    if (!read_mask(thread_id, &previous)) previous = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < 64; ++cpu)
        if (mask & (1UL << cpu)) CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(thread_id, sizeof set, &set) != 0) return 0;
    return previous;
}

int rk_thread::get_priority() {
    if (!created || joined) return INT_MAX;
    int policy;
    sched_param param;
    if (pthread_getschedparam(thread_id, &policy, &param) != 0) return INT_MAX;
    return param.sched_priority;
}

// 0: time sharing; above 0: first-in-first-out real time; below 0: round
// robin real time with the absolute value; clamped to the policy's range.
// -1 on failure, also when no thread is held.
int rk_thread::set_priority(int priority) {
    if (!created || joined) return -1;
    int policy = SCHED_OTHER;
    int value = 0;
    if (priority != 0) {
        policy = priority > 0 ? SCHED_FIFO : SCHED_RR;
        // INT_MIN has no absolute value in int; it clamps to the maximum anyway.
        value = priority > 0 ? priority : (priority == INT_MIN ? INT_MAX : -priority);
        const int lo = sched_get_priority_min(policy);
        const int hi = sched_get_priority_max(policy);
        if (value < lo) value = lo;
        if (value > hi) value = hi;
    }
    sched_param param{};
    param.sched_priority = value;
    return pthread_setschedparam(thread_id, policy, &param) == 0 ? 0 : -1;
}
