// Events on a mutex and a condition variable (rk_event), on a semaphore
// (rk_event_sem), and a lock with a timed variant (rk_mutex).
//
// Closing may race with threads that are inside an operation on the same
// object, so close only marks the object closed and wakes the waiters; the
// system objects are destroyed by the destructor, when no thread can use
// them any longer.
#include "platform/rk_linux_event.h"

#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

struct timespec rk_deadline_ms(unsigned ms) {
    timeval now;
    gettimeofday(&now, nullptr);
    // The sum is taken in 64 bits: in 32 bits a wait of more than about
    // 49 days would wrap to a deadline in the near past.
    const uint64_t total = static_cast<uint64_t>(now.tv_usec / 1000) + ms;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000);
    deadline.tv_nsec = static_cast<long>(total % 1000) * 1000000;
    return deadline;
}

// ---------------------------------------------------------------- rk_event

rk_event::rk_event() : cond{}, mutex{}, manual_reset(false), state(false), initialized(false), objects_made(false) {}

rk_event::~rk_event() {
    if (initialized.load()) close();
    if (objects_made) {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
}

// 0, the error of creating the mutex or the condition variable, or -1 when
// the event was initialised before (a closed event stays closed).
int rk_event::init(bool manual, bool initial_state) {
    if (objects_made) return -1;
    int rc = pthread_mutex_init(&mutex, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&cond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&mutex);
        return rc;
    }
    objects_made = true;
    manual_reset = manual;
    state = initial_state;
    initialized.store(true);
    return 0;
}

int rk_event::signal() {
    if (!initialized.load()) return RK_CLOSED;
    pthread_mutex_lock(&mutex);
    if (!initialized.load()) {  // closed meanwhile; it stays signalled
        pthread_mutex_unlock(&mutex);
        return RK_CLOSED;
    }
    state = true;
    const int rc = manual_reset ? pthread_cond_broadcast(&cond) : pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    return rc;
}

int rk_event::reset() {
    if (!initialized.load()) return RK_CLOSED;
    pthread_mutex_lock(&mutex);
    if (!initialized.load()) {  // a closed event is not cleared
        pthread_mutex_unlock(&mutex);
        return RK_CLOSED;
    }
    state = false;
    pthread_mutex_unlock(&mutex);
    return 0;
}

// The rest of a wait once the mutex is held: sleep until signalled (or until
// the deadline, when one is given), then consume the signal of an auto-reset
// event. Releases the mutex.
static int finish_wait(rk_event& ev, const timespec* deadline) {
    int rc = 0;
    while (!ev.state) {
        rc = deadline ? pthread_cond_timedwait(&ev.cond, &ev.mutex, deadline) : pthread_cond_wait(&ev.cond, &ev.mutex);
        if (rc != 0) break;
    }
    if (!ev.initialized.load()) rc = RK_CLOSED;
    else if (rc == 0 && !ev.manual_reset) ev.state = false;
    pthread_mutex_unlock(&ev.mutex);
    return rc;
}

int rk_event::wait() {
    if (!initialized.load()) return RK_CLOSED;
    pthread_mutex_lock(&mutex);
    return finish_wait(*this, nullptr);
}

int rk_event::wait_time(unsigned ms) {
    if (!initialized.load()) return RK_CLOSED;
    const timespec deadline = rk_deadline_ms(ms);
    const int rc = pthread_mutex_timedlock(&mutex, &deadline);
    if (rc != 0) return rc;
    return finish_wait(*this, &deadline);
}

int rk_event::close() {
    if (!initialized.load()) return RK_CLOSED;
    pthread_mutex_lock(&mutex);
    if (!initialized.load()) {  // another thread closed it first
        pthread_mutex_unlock(&mutex);
        return RK_CLOSED;
    }
    initialized.store(false);
    state = true;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
    return 0;
}

// ------------------------------------------------------------ rk_event_sem
//
// The signal is a token in the semaphore. After close there is always a
// token for a waiter to take: close posts one, and every operation that takes
// tokens and then finds the event closed posts one back before it returns,
// so waiters wake one after the other however many there are.

rk_event_sem::rk_event_sem() : sem{}, manual_reset(false), state(false), initialized(false), sem_made(false) {}

rk_event_sem::~rk_event_sem() {
    close();
    if (sem_made) sem_destroy(&sem);
}

// 0, errno of creating the semaphore, or -1 when initialised before.
int rk_event_sem::init(bool manual, bool initial_state) {
    if (sem_made) return -1;
    if (sem_init(&sem, 0, initial_state ? 1 : 0) != 0) return errno;
    sem_made = true;
    manual_reset = manual;
    state.store(initial_state);
    initialized.store(true);
    return 0;
}

int rk_event_sem::signal() {
    if (!initialized.load()) return RK_CLOSED;
    state.store(true);
    return sem_post(&sem) == 0 ? 0 : errno;
}

// Takes every token there is without blocking.
static void drain(sem_t& sem) {
    for (;;) {
        if (sem_trywait(&sem) == 0) continue;
        if (errno != EINTR) break;
    }
}

// Leaves a token for the next waiter of a closed event.
static int pass_on_close(rk_event_sem& ev) {
    ev.state.store(true);
    sem_post(&ev.sem);
    return RK_CLOSED;
}

int rk_event_sem::reset() {
    if (!initialized.load()) return RK_CLOSED;
    state.store(false);
    drain(sem);
    if (!initialized.load()) return pass_on_close(*this);
    return 0;
}

// Waits for a token (until the deadline, when one is given) and applies the
// reset rule of the event.
static int take_token(rk_event_sem& ev, const timespec* deadline) {
    if (!ev.initialized.load()) return RK_CLOSED;
    if (ev.manual_reset && ev.state.load()) return 0;
    int rc;
    do {
        rc = deadline ? sem_timedwait(&ev.sem, deadline) : sem_wait(&ev.sem);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    if (!ev.initialized.load()) {
        if (error == 0) return pass_on_close(ev);
        return RK_CLOSED;
    }
    if (error != 0) return error;
    if (ev.manual_reset) {
        sem_post(&ev.sem);  // every waiter passes until reset
        return 0;
    }
    // Auto reset: this waiter consumes the signal; further tokens of the
    // same signalled period collapse into it.
    ev.state.store(false);
    drain(ev.sem);
    if (!ev.initialized.load()) return pass_on_close(ev);
    return 0;
}

int rk_event_sem::wait() {
    return take_token(*this, nullptr);
}

int rk_event_sem::wait_time(unsigned ms) {
    const timespec deadline = rk_deadline_ms(ms);
    return take_token(*this, &deadline);
}

int rk_event_sem::close() {
    bool was_open = true;
    if (!initialized.compare_exchange_strong(was_open, false)) return RK_CLOSED;
    state.store(true);
    return sem_post(&sem) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------- rk_mutex
//
// The object records which thread holds the lock, so that close can release
// it only for its holder, a second lock by the holder fails with EDEADLK
// instead of hanging, and an unlock by another thread fails with EPERM
// instead of being undefined. The lock itself stays a plain one.

rk_mutex::rk_mutex() : mutex(nullptr), initialized(false), own{}, owner(false), holder(nullptr), own_holder(0) {}

rk_mutex::~rk_mutex() {
    if (initialized.load()) close();
    if (owner) pthread_mutex_destroy(&own);
}

int rk_mutex::init() {
    if (initialized.load()) return -1;
    if (!owner) {
        const int rc = pthread_mutex_init(&own, nullptr);
        if (rc != 0) return rc;
        owner = true;
    }
    mutex = &own;
    holder = &own_holder;
    initialized.store(true);
    return 0;
}

int rk_mutex::init(bool lock_now) {
    const int rc = init();
    if (rc == 0 && lock_now) return lock();
    return rc;
}

// Shares the other object's lock: both lock and unlock the same lock. The
// other object keeps it and must outlive this one.
int rk_mutex::init(rk_mutex* other) {
    if (initialized.load() || !other || !other->initialized.load()) return -1;
    mutex = other->mutex;
    holder = other->holder;
    initialized.store(true);
    return 0;
}

// Takes the lock (by the deadline, when one is given) for the calling thread.
static int take_lock(rk_mutex& m, pthread_mutex_t* lock, std::atomic<int>* holder, const timespec* deadline) {
    if (holder->load() == gettid()) return EDEADLK;
    const int rc = deadline ? pthread_mutex_timedlock(lock, deadline) : pthread_mutex_lock(lock);
    if (rc != 0) return rc;
    if (!m.initialized.load()) {  // closed while this thread waited
        pthread_mutex_unlock(lock);
        return RK_CLOSED;
    }
    holder->store(gettid());
    return 0;
}

int rk_mutex::lock() {
    if (!initialized.load()) return RK_CLOSED;
    return take_lock(*this, mutex, holder, nullptr);
}

int rk_mutex::lock_time(unsigned ms) {
    if (!initialized.load()) return RK_CLOSED;
    const timespec deadline = rk_deadline_ms(ms);
    return take_lock(*this, mutex, holder, &deadline);
}

// Releases the lock held by the calling thread: 0 or the release's result,
// EPERM when the caller does not hold it. A holder may still release a lock
// whose object was closed meanwhile (the waiters behind it then see the
// closed object); the result is then the closed code.
int rk_mutex::unlock() {
    if (!mutex) return RK_CLOSED;
    int rc = EPERM;
    if (holder->load() == gettid()) {
        holder->store(0);
        rc = pthread_mutex_unlock(mutex);
    }
    if (!initialized.load()) return RK_CLOSED;
    return rc;
}

// Marks the object closed and releases the lock if the calling thread holds
// it; threads waiting for the lock get it one by one and return the closed
// code. The lock object itself is destroyed by the owner's destructor.
int rk_mutex::close() {
    bool was_open = true;
    if (!initialized.compare_exchange_strong(was_open, false)) return RK_CLOSED;
    if (holder->load() == gettid()) {
        holder->store(0);
        pthread_mutex_unlock(mutex);
    }
    return 0;
}
