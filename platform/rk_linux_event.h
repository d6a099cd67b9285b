// Events with manual-reset and auto-reset semantics (rk_event on a mutex and
// a condition variable, rk_event_sem on a semaphore) and a plain lock with a
// timed variant (rk_mutex). Operations on an object that is not initialised
// or was closed return RK_CLOSED (EIDRM). Closing an event leaves it
// signalled for good: every later wait returns RK_CLOSED at once. Every
// operation but init and the destructor may run concurrently with any
// other, close included; the system objects live until the destructor.
#pragma once
#include <atomic>
#include <pthread.h>
#include <semaphore.h>

constexpr int RK_CLOSED = 43;  // EIDRM

class rk_event {
public:
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool manual_reset;
    bool state;                     // guarded by mutex
    std::atomic<bool> initialized;  // set by init, cleared by close (under mutex)

    rk_event();
    ~rk_event();

    // 0, the error of creating the system objects, or -1 when the event was
    // initialised before (a closed event stays closed).
    int init(bool manual_reset, bool initial_state);
    int signal();
    int reset();
    int wait();
    int wait_time(unsigned ms);  // 110 (ETIMEDOUT) when the time ran out
    int close();

private:
    bool objects_made;  // cond and mutex exist and are destroyed by the destructor
};

class rk_event_sem {
public:
    sem_t sem;
    bool manual_reset;
    std::atomic<bool> state;
    std::atomic<bool> initialized;

    rk_event_sem();
    ~rk_event_sem();

    // 0, errno of creating the semaphore, or -1 when initialised before.
    int init(bool manual_reset, bool initial_state);
    int signal();
    int reset();
    int wait();
    int wait_time(unsigned ms);
    int close();

private:
    bool sem_made;  // sem exists and is destroyed by the destructor
};

class rk_mutex {
public:
    pthread_mutex_t* mutex;  // the lock in use: &own, or another object's (set by init only)
    std::atomic<bool> initialized;

    rk_mutex();
    ~rk_mutex();

    int init();
    int init(bool lock_now);
    int init(rk_mutex* other);
    int lock();
    int lock_time(unsigned ms);
    int unlock();
    int close();

private:
    pthread_mutex_t own;  // storage of a lock made by init
    bool owner;           // own was made; the destructor destroys it
    // Thread id of the lock's holder, 0 when free; lives beside the lock it
    // describes (own_holder, or the other object's). Written only by the
    // holding thread, right after taking and right before releasing.
    std::atomic<int>* holder;
    std::atomic<int> own_holder;
};

// Absolute deadline on the real-time clock ms milliseconds from now, with the
// sub-millisecond part of the current time dropped (shared by the timed waits).
struct timespec rk_deadline_ms(unsigned ms);
