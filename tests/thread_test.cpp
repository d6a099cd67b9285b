// rk_thread: stack sizes and their fallback, joins (also timed and repeated),
// the results on an object without a thread, affinity, priority, and the
// destructor of an object whose thread was never closed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/rk_linux_event.h"
#include "platform/rk_linux_thread.h"

namespace {

// The stack size the running thread was given.
void* record_stack_size(void* out) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(out) = size;
    return nullptr;
}

// Blocks until the event is signalled or closed.
void* wait_for(void* event) {
    static_cast<rk_event*>(event)->wait();
    return nullptr;
}

// Stack size of a thread started by t as it is configured; 0 on failure.
size_t started_stack_size(rk_thread& t) {
    size_t size = 0;
    if (t.create(record_stack_size, &size) != 0 || t.wait() != 0) return 0;
    return size;
}

size_t default_stack_size() {
    rk_thread t;
    return started_stack_size(t);
}

// A thread started with a configured stack size got that size. The thread
// sanitizer raises small stacks to a minimum of its own; there the size is
// only known to lie between the configured one and the default.
void expect_configured_stack(size_t got, size_t configured, size_t by_default) {
#ifdef __SANITIZE_THREAD__
    EXPECT_GE(got, configured);
    EXPECT_LT(got, by_default);
#else
    (void)by_default;
    EXPECT_EQ(got, configured);
#endif
}

}  // namespace

TEST(RkThread, WithoutAThread) {
    rk_thread t;
    EXPECT_EQ(t.wait(), RK_CLOSED);
    EXPECT_EQ(t.wait_time(0), RK_CLOSED);
    EXPECT_EQ(t.kill(), RK_CLOSED);
    EXPECT_EQ(t.kill(0), RK_CLOSED);
    EXPECT_EQ(t.cancel(), RK_CLOSED);
    EXPECT_EQ(t.suspend(), RK_CLOSED);
    EXPECT_EQ(t.resume(), RK_CLOSED);
    EXPECT_EQ(t.set_affinity(1), 0u);
    EXPECT_EQ(t.get_affinity(), 0u);
    EXPECT_EQ(t.get_priority(), INT_MAX);
    EXPECT_EQ(t.set_priority(0), -1);
    EXPECT_EQ(t.close(), RK_CLOSED);
    EXPECT_FALSE(t.created);
}

TEST(RkThread, StackSizeAndFallbackToTheDefault) {
    const size_t by_default = default_stack_size();
    ASSERT_GT(by_default, 0u);
    struct Case {
        size_t configured;
        size_t expected;  // 0: the default
    };
    const Case cases[] = {
        {1, 0},                                       // below the minimum: default attributes
        {static_cast<size_t>(PTHREAD_STACK_MIN) - 1, 0},
        {65536, 65536},
        {262144, 262144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        rk_thread t;
        t.conf_stack(c.configured, true);
        const size_t got = started_stack_size(t);
        if (c.expected) {
            expect_configured_stack(got, c.expected, by_default);
        } else {
            EXPECT_EQ(got, by_default);
        }
        EXPECT_TRUE(t.created);
        EXPECT_EQ(t.close(), 0);
        // close returns the object to its zeroed state, configuration too
        EXPECT_EQ(t.stack_size, 0u);
        EXPECT_FALSE(t.created);
        EXPECT_EQ(started_stack_size(t), by_default);
        EXPECT_EQ(t.close(), 0);
    }
}

TEST(RkThread, BorrowedAttributesWinOverTheStackSize) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 131072), 0);
    rk_thread t;
    t.conf_stack(65536, true);
    t.conf_flags(&attr, 7);
    EXPECT_EQ(t.flags, 7u);
    bool made = true;
    pthread_attr_t local;
    EXPECT_EQ(t.get_attributes(&local, &made), &attr);
    EXPECT_FALSE(made);
    expect_configured_stack(started_stack_size(t), 131072, default_stack_size());
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(t.attributes, nullptr);
    pthread_attr_destroy(&attr);

    rk_thread own;
    EXPECT_EQ(own.get_attributes(&local, &made), nullptr);  // nothing configured
    EXPECT_FALSE(made);
    own.conf_stack(1, false);
    EXPECT_EQ(own.get_attributes(&local, &made), nullptr);  // refused: defaults
    EXPECT_FALSE(made);
    own.conf_stack(65536, false);
    ASSERT_EQ(own.get_attributes(&local, &made), &local);
    EXPECT_TRUE(made);
    size_t size = 0;
    pthread_attr_getstacksize(&local, &size);
    EXPECT_EQ(size, 65536u);
    pthread_attr_destroy(&local);
}

TEST(RkThread, JoinsTimedRepeatedAndAfterTheEnd) {
    rk_event go;
    ASSERT_EQ(go.init(false, false), 0);
    rk_thread t;
    t.conf_stack(65536, true);
    ASSERT_EQ(t.create(wait_for, &go), 0);
    ASSERT_TRUE(t.created);
    EXPECT_EQ(t.create(wait_for, &go), -1);  // one thread per object
    EXPECT_EQ(t.wait_time(0), ETIMEDOUT);    // still blocked on the event
    EXPECT_EQ(t.kill(0), 0);                 // it exists
    EXPECT_EQ(t.suspend(), -1);
    EXPECT_EQ(t.resume(), -1);
    go.signal();
    EXPECT_EQ(t.wait_time(60000), 0);
    EXPECT_EQ(t.wait(), 0);  // joined already: at once
    EXPECT_EQ(t.wait_time(0), 0);
    // The identifier of an ended thread is not used any more.
    EXPECT_EQ(t.kill(0), ESRCH);
    EXPECT_EQ(t.cancel(), ESRCH);
    EXPECT_EQ(t.get_affinity(), 0u);
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(t.close(), RK_CLOSED);
    EXPECT_EQ(t.wait(), RK_CLOSED);
}

TEST(RkThread, CancelEndsABlockedThread) {
    rk_thread t;
    ASSERT_EQ(t.create([](void*) -> void* {
                  for (;;) pause();  // a cancellation point
              },
                       nullptr),
              0);
    EXPECT_EQ(t.cancel(), 0);
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.close(), 0);
}

TEST(RkThread, AffinityReturnsThePreviousMask) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    uint64_t process_mask = 0;
    for (unsigned cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) process_mask |= uint64_t{1} << cpu;
    ASSERT_NE(process_mask, 0u) << "no processor below 64 is allowed";
    const uint64_t one = process_mask & (~process_mask + 1);  // the lowest allowed processor

    rk_event go;
    ASSERT_EQ(go.init(false, false), 0);
    rk_thread t;
    ASSERT_EQ(t.create(wait_for, &go), 0);
    EXPECT_EQ(t.get_affinity(), process_mask);  // inherited
    EXPECT_EQ(t.set_affinity(one), process_mask);
    EXPECT_EQ(t.get_affinity(), one);
    EXPECT_EQ(t.set_affinity(0), 0u);  // an empty set is refused ...
    EXPECT_EQ(t.get_affinity(), one);  // ... and changes nothing
    go.signal();
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.set_affinity(one), 0u);  // ended
    EXPECT_EQ(t.close(), 0);
}

TEST(RkThread, PriorityPolicies) {
    rk_event go;
    ASSERT_EQ(go.init(false, false), 0);
    rk_thread t;
    ASSERT_EQ(t.create(wait_for, &go), 0);
    EXPECT_EQ(t.get_priority(), 0);
    if (t.set_priority(-5) != 0) {
        go.signal();
        t.wait();
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    struct Case {
        int priority;
        int policy;
        int expected;
    };
    const int rr_max = sched_get_priority_max(SCHED_RR), fifo_max = sched_get_priority_max(SCHED_FIFO);
    const int rr_min = sched_get_priority_min(SCHED_RR);
    const Case cases[] = {
        {-5, SCHED_RR, 5},
        {-1000, SCHED_RR, rr_max},
        {INT_MIN, SCHED_RR, rr_max},
        {3, SCHED_FIFO, 3},
        {1000, SCHED_FIFO, fifo_max},
        {0, SCHED_OTHER, 0},
    };
    EXPECT_GE(5, rr_min);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        EXPECT_EQ(t.set_priority(c.priority), 0);
        int policy = -1;
        sched_param param{};
        ASSERT_EQ(pthread_getschedparam(t.thread_id, &policy, &param), 0);
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(param.sched_priority, c.expected);
        EXPECT_EQ(t.get_priority(), c.expected);
    }
    go.signal();
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.get_priority(), INT_MAX);  // ended
    EXPECT_EQ(t.set_priority(0), -1);
    t.close();
}

// The destructor of an object whose thread was not closed waits for the
// thread, so the thread never outlives what its owner gave it.
TEST(RkThread, DestructorJoinsAThreadThatWasNotClosed) {
    struct Job {
        rk_event go;
        rk_event never;
        std::atomic<bool> done{false};
    } job;
    ASSERT_EQ(job.go.init(false, false), 0);
    ASSERT_EQ(job.never.init(false, false), 0);
    {
        rk_thread t;
        ASSERT_EQ(t.create(
                      [](void* p) -> void* {
                          auto* j = static_cast<Job*>(p);
                          j->go.wait();
                          j->never.wait_time(50);  // still running when the owner lets go
                          j->done.store(true);
                          return nullptr;
                      },
                      &job),
                  0);
        job.go.signal();
    }
    EXPECT_TRUE(job.done.load());
}
