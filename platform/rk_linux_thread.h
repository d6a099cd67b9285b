// rk_thread: owner of one POSIX thread. The pipeline uses conf_stack, create,
// set_affinity, wait and close; the rest is part of the layer. Operations
// that need a thread and hold none return RK_CLOSED (43).
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

class rk_thread {
public:
    uint64_t stack_size;         // bytes for the next create; 0 = system default
    uint32_t flags;              // stored by conf_flags; nothing reads it
    pthread_attr_t* attributes;  // borrowed; when set, create uses it as it is
    pthread_t thread_id;         // valid while created
    bool created;                // create started a thread; cleared by close
    bool joined;                 // wait joined it; a second wait returns at once

    rk_thread();
    // Joins a thread that was created and not closed, so that it cannot
    // outlive what its owner handed it.
    ~rk_thread();

    void conf_stack(size_t size, bool flag);
    void conf_flags(void* attributes, unsigned flags);
    pthread_attr_t* get_attributes(pthread_attr_t* attr, bool* made);
    // Starts function(argument). A stack size the system refuses falls back to
    // the default attributes. 0 or the error number of pthread_create; -1
    // while the object still holds a thread.
    int create(void* (*function)(void*), void* argument);
    int wait();                  // a thread joined before: 0 at once
    int wait_time(unsigned ms);  // 110 (ETIMEDOUT) while the thread still runs
    int close();                 // zeroes the object; a thread not joined is detached
    // The signal and cancellation requests return ESRCH once the thread was
    // joined (its identifier may belong to another thread by then).
    int kill();
    int kill(int signal_number);
    int cancel();
    int suspend();
    int resume();
    uint64_t get_affinity();                    // 0 when no thread is held
    uint64_t set_affinity(unsigned long mask);  // previous mask, or 0
    int get_priority();                         // INT_MAX when no thread is held
    int set_priority(int priority);             // 0, or -1 (also when no thread is held)
};
