// Events (on a condition variable and on a semaphore) and the timed lock:
// kept and collapsed signals, manual reset, closing under blocked waiters,
// operations on closed and never-initialised objects, and the deadline.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rk_linux_event.h"

namespace {

pid_t thread_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until thread tid sleeps in the kernel, that is, has gone into its
// blocking call; false if it does not within a generous bound.
bool until_sleeping(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 20000; ++i) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return true;
        usleep(500);
    }
    return false;
}

// Threads that each call one blocking operation and keep its result; start
// returns once all of them sleep in it.
class Blocked {
public:
    template <class Op>
    void start(int count, Op op) {
        results_.assign(count, -100);
        tids_ = std::vector<std::atomic<pid_t>>(count);
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, i, op] {
                tids_[i].store(thread_tid());
                results_[i] = op();
            });
        for (int i = 0; i < count; ++i) {
            while (tids_[i].load() == 0) std::this_thread::yield();
            ASSERT_TRUE(until_sleeping(tids_[i].load())) << "thread " << i << " never blocked";
        }
    }
    // The results, after every thread has returned.
    std::vector<int> join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        return results_;
    }
    ~Blocked() {
        for (auto& t : threads_) t.join();
    }

private:
    std::vector<std::thread> threads_;
    std::vector<std::atomic<pid_t>> tids_;
    std::vector<int> results_;
};

// A bound for waits that must succeed, only so that a fault fails the test
// instead of hanging it.
constexpr unsigned kLong = 60000;

}  // namespace

template <class Event>
class EventSemantics : public ::testing::Test {};
using EventTypes = ::testing::Types<rk_event, rk_event_sem>;
TYPED_TEST_SUITE(EventSemantics, EventTypes);

TYPED_TEST(EventSemantics, AutoResetKeepsOneSignal) {
    TypeParam ev;
    ASSERT_EQ(ev.init(false, false), 0);
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);  // not signalled
    EXPECT_EQ(ev.wait_time(1), ETIMEDOUT);
    EXPECT_EQ(ev.signal(), 0);  // nobody waits: the signal is kept
    EXPECT_EQ(ev.wait(), 0);
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);  // and consumed
    EXPECT_EQ(ev.signal(), 0);
    EXPECT_EQ(ev.signal(), 0);  // two signals count as one
    EXPECT_EQ(ev.wait_time(0), 0);
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);
    EXPECT_EQ(ev.signal(), 0);
    EXPECT_EQ(ev.reset(), 0);  // reset takes a kept signal back
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);

    TypeParam on;
    ASSERT_EQ(on.init(false, true), 0);  // signalled from the start
    EXPECT_EQ(on.wait_time(0), 0);
    EXPECT_EQ(on.wait_time(0), ETIMEDOUT);
}

TYPED_TEST(EventSemantics, AutoResetWakesABlockedWaiter) {
    TypeParam ev;
    ASSERT_EQ(ev.init(false, false), 0);
    Blocked waiter;
    waiter.start(1, [&] { return ev.wait(); });
    EXPECT_EQ(ev.signal(), 0);
    EXPECT_EQ(waiter.join(), std::vector<int>{0});
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);  // the waiter consumed it
}

TYPED_TEST(EventSemantics, ManualResetReleasesEveryWaiterUntilReset) {
    TypeParam ev;
    ASSERT_EQ(ev.init(true, false), 0);
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);
    Blocked waiters;
    waiters.start(4, [&] { return ev.wait_time(kLong); });
    EXPECT_EQ(ev.signal(), 0);
    EXPECT_EQ(waiters.join(), std::vector<int>(4, 0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev.wait_time(0), 0);  // stays signalled
    EXPECT_EQ(ev.reset(), 0);
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);

    TypeParam on;
    ASSERT_EQ(on.init(true, true), 0);
    EXPECT_EQ(on.wait(), 0);
    EXPECT_EQ(on.wait(), 0);
}

TYPED_TEST(EventSemantics, CloseWakesBlockedWaitersAndStaysClosed) {
    TypeParam ev;
    ASSERT_EQ(ev.init(false, false), 0);
    Blocked waiters;
    waiters.start(3, [&] { return ev.wait(); });
    Blocked timed;
    timed.start(1, [&] { return ev.wait_time(kLong); });
    EXPECT_EQ(ev.close(), 0);
    EXPECT_EQ(waiters.join(), std::vector<int>(3, RK_CLOSED));
    EXPECT_EQ(timed.join(), std::vector<int>{RK_CLOSED});
    // Every later operation returns at once with the closed code; a timed
    // wait that blocked would end with ETIMEDOUT instead.
    EXPECT_EQ(ev.wait(), RK_CLOSED);
    EXPECT_EQ(ev.wait_time(kLong), RK_CLOSED);
    EXPECT_EQ(ev.signal(), RK_CLOSED);
    EXPECT_EQ(ev.reset(), RK_CLOSED);
    EXPECT_EQ(ev.wait(), RK_CLOSED);
    EXPECT_EQ(ev.close(), RK_CLOSED);
    EXPECT_EQ(ev.init(false, false), -1);  // closed is final
    EXPECT_EQ(ev.wait(), RK_CLOSED);
}

TYPED_TEST(EventSemantics, NeverInitialisedReturnsClosedCode) {
    TypeParam ev;
    EXPECT_EQ(ev.signal(), RK_CLOSED);
    EXPECT_EQ(ev.reset(), RK_CLOSED);
    EXPECT_EQ(ev.wait(), RK_CLOSED);
    EXPECT_EQ(ev.wait_time(kLong), RK_CLOSED);
    EXPECT_EQ(ev.close(), RK_CLOSED);
    ASSERT_EQ(ev.init(false, false), 0);
    EXPECT_EQ(ev.init(false, true), -1);  // a second init changes nothing
    EXPECT_EQ(ev.wait_time(0), ETIMEDOUT);
}

// Two threads hand a turn back and forth, as the stages hand buffers: each
// signal must reach the other side whether or not it is already waiting.
TYPED_TEST(EventSemantics, PingPongLosesNoSignal) {
    TypeParam ping, pong;
    ASSERT_EQ(ping.init(false, false), 0);
    ASSERT_EQ(pong.init(false, false), 0);
    constexpr int kRounds = 20000;
    std::atomic<int> turns{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (ping.wait_time(kLong) != 0) return;
            turns.fetch_add(1);
            pong.signal();
        }
    });
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        ping.signal();
        if (pong.wait_time(kLong) != 0) ++failures;
        if (failures) break;
    }
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(turns.load(), kRounds);
}

// Values published with a signal each, then a close: the end-of-stream
// pattern of the stages. The consumer re-reads the counter after every wake
// and must not be left sleeping at the end.
TYPED_TEST(EventSemantics, SignalThenCloseEndsAConsumerLoop) {
    for (int run = 0; run < 200; ++run) {
        TypeParam ev;
        ASSERT_EQ(ev.init(false, false), 0);
        std::atomic<int> produced{0};
        bool stuck = false;
        std::thread consumer([&] {
            while (produced.load(std::memory_order_acquire) < 100)
                if (ev.wait_time(kLong) == ETIMEDOUT) {
                    stuck = true;
                    return;
                }
        });
        for (int i = 0; i < 100; ++i) {
            produced.store(i + 1, std::memory_order_release);
            ev.signal();
        }
        ev.close();
        consumer.join();
        ASSERT_FALSE(stuck) << "run " << run;
    }
}

TEST(TimedLock, InitTwiceAndTimeout) {
    rk_mutex m;
    ASSERT_EQ(m.init(true), 0);  // created and held by this thread
    EXPECT_EQ(m.init(), -1);
    EXPECT_EQ(m.init(false), -1);
    int other_try = -100, other_unlock = -100;
    std::thread([&] {
        other_try = m.lock_time(1);
        other_unlock = m.unlock();  // not the holder
    }).join();
    EXPECT_EQ(other_try, ETIMEDOUT);
    EXPECT_EQ(other_unlock, EPERM);
    EXPECT_EQ(m.lock(), EDEADLK);  // not recursive, and the holder is told so
    EXPECT_EQ(m.unlock(), 0);
    std::thread([&] {
        other_try = m.lock_time(kLong);
        other_unlock = m.unlock();
    }).join();
    EXPECT_EQ(other_try, 0);
    EXPECT_EQ(other_unlock, 0);
    EXPECT_EQ(m.lock(), 0);
    EXPECT_EQ(m.unlock(), 0);
}

TEST(TimedLock, SharedLockObject) {
    rk_mutex a, b, c, never;
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(b.init(&never), -1);
    EXPECT_EQ(b.init(nullptr), -1);
    ASSERT_EQ(b.init(&a), 0);
    EXPECT_EQ(b.init(&a), -1);
    ASSERT_EQ(a.lock(), 0);
    int through_b = -100;
    std::thread([&] { through_b = b.lock_time(1); }).join();
    EXPECT_EQ(through_b, ETIMEDOUT);  // one lock behind both objects
    EXPECT_EQ(b.unlock(), 0);         // released through the other object
    std::thread([&] {
        through_b = b.lock_time(kLong);
        if (through_b == 0) through_b = b.unlock();
    }).join();
    EXPECT_EQ(through_b, 0);
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(a.lock(), 0);  // closing the borrower leaves the owner's lock working
    EXPECT_EQ(a.unlock(), 0);
    EXPECT_EQ(c.init(&b), -1);  // b is closed
}

TEST(TimedLock, CloseReleasesWaitersWithClosedCode) {
    rk_mutex m;
    ASSERT_EQ(m.init(true), 0);
    Blocked waiters;
    waiters.start(2, [&] { return m.lock(); });
    Blocked timed;
    timed.start(1, [&] { return m.lock_time(kLong); });
    EXPECT_EQ(m.close(), 0);  // releases this thread's hold
    EXPECT_EQ(waiters.join(), std::vector<int>(2, RK_CLOSED));
    EXPECT_EQ(timed.join(), std::vector<int>{RK_CLOSED});
    EXPECT_EQ(m.lock(), RK_CLOSED);
    EXPECT_EQ(m.lock_time(0), RK_CLOSED);
    EXPECT_EQ(m.unlock(), RK_CLOSED);
    EXPECT_EQ(m.close(), RK_CLOSED);

    rk_mutex never;
    EXPECT_EQ(never.lock(), RK_CLOSED);
    EXPECT_EQ(never.lock_time(0), RK_CLOSED);
    EXPECT_EQ(never.unlock(), RK_CLOSED);
    EXPECT_EQ(never.close(), RK_CLOSED);
}

TEST(Deadline, WholeMillisecondsFromNowOnTheRealTimeClock) {
    for (unsigned ms : {0u, 1u, 999u, 1500u, 100000u, UINT_MAX}) {
        SCOPED_TRACE(ms);
        timeval before, after;
        gettimeofday(&before, nullptr);
        const timespec d = rk_deadline_ms(ms);
        gettimeofday(&after, nullptr);
        auto truncated_ns = [](const timeval& tv) {
            return static_cast<int64_t>(tv.tv_sec) * 1000000000 + tv.tv_usec / 1000 * 1000000;
        };
        const int64_t deadline = static_cast<int64_t>(d.tv_sec) * 1000000000 + d.tv_nsec;
        const int64_t span = static_cast<int64_t>(ms) * 1000000;
        EXPECT_GE(d.tv_nsec, 0);
        EXPECT_LT(d.tv_nsec, 1000000000);
        EXPECT_EQ(d.tv_nsec % 1000000, 0);
        // A span near 2^32 ms must not wrap into the past.
        EXPECT_GE(deadline, truncated_ns(before) + span);
        EXPECT_LE(deadline, truncated_ns(after) + span);
    }
}
