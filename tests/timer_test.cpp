// Time stamps on the raw monotonic clock and the stop watch's split and
// printed forms of spans, byte counts and rates.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/rk_timer.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

namespace {

// What body prints on standard output (run in a child, see capture_child).
template <class Body>
std::string capture_stdout(Body body) {
    // The body returns nothing, so the lambda supplies the 0 that the status check below expects.
    const Captured c = capture_child([&] {
        body();
        return 0;
    });
    // EXPECT rather than ASSERT, because gtest's fatal checks return void and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(c.status, 0);
    return c.out;
}

// Builds a stopped watch from fixed stamps instead of the clock, so every derived field is exact.
// The start lies at 5 s, so a span of -5000000 still gives a positive stop stamp, 4995000000. The
// printing tests rely on calc() having run here.
RK_TIMER timer_over(int64_t span_ns) {
    RK_TIMER t;
    t.start = RK_TIME(int64_t{5000000000});
    t.stop = RK_TIME(5000000000 + span_ns);
    t.calc();
    return t;
}

// Reads the clock independently of RK_TIME, as the reference for the tick count test. It has to be
// the raw clock: CLOCK_MONOTONIC is subject to rate adjustment and can drift away from it.
int64_t raw_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// Seconds and nanoseconds carry the same sign: -1500000000 splits into -1 s and -500000000 ns, not
// into -2 s and +500000000 ns as a normalised timespec would.
TEST(TimeStamp, FromCountTruncatesTowardZero) {
    struct Case {
        int64_t ns;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {-1500000000, -1, -500000000},
        {1500000000, 1, 500000000},
        {-1, 0, -1},
        {0, 0, 0},
        {999999999, 0, 999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        const RK_TIME t(c.ns);
        EXPECT_EQ(t.nanoseconds, c.ns);
        EXPECT_EQ(t.stamp.tv_sec, c.sec);
        EXPECT_EQ(t.stamp.tv_nsec, c.nsec);
    }
}

TEST(TimeStamp, FromTimespecAndDifference) {
    RK_TIME a(timespec{3, 200000000});
    RK_TIME b(timespec{1, 500000000});
    EXPECT_EQ(a.nanoseconds, 3200000000);
    // Needs a borrow: subtracting field by field would give 2 s and -300000000 ns, while the
    // expected stamp is 1 s and 700000000 ns.
    const RK_TIME d = a - b;
    EXPECT_EQ(d.nanoseconds, 1700000000);
    EXPECT_EQ(d.stamp.tv_sec, 1);
    EXPECT_EQ(d.stamp.tv_nsec, 700000000);
    const RK_TIME back = b - a;
    EXPECT_EQ(back.stamp.tv_sec, -1);
    EXPECT_EQ(back.stamp.tv_nsec, -700000000);
    EXPECT_EQ(RK_TIME::freq, 1000000000);
}

TEST(TimeStamp, TickCountIsRawClockInWholeMilliseconds) {
    RK_TIME t;
    int64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        const int64_t before = raw_clock_ns();
        const int64_t tick = t.get_tick_count();
        const int64_t after = raw_clock_ns();
        // Whole-millisecond division keeps order, so the two outer readings bound the tick even
        // when a millisecond boundary falls between them: with 5999999 before and 6000001 after,
        // both 5 and 6 pass.
        ASSERT_GE(tick, before / 1000000);
        ASSERT_LE(tick, after / 1000000);
        ASSERT_GE(tick, last);  // never goes back
        // The call also leaves its reading in t, with the count and the timespec describing the
        // same instant.
        EXPECT_EQ(t.nanoseconds, t.stamp.tv_sec * 1000000000LL + t.stamp.tv_nsec);
        ASSERT_GE(t.nanoseconds, before);
        ASSERT_LE(t.nanoseconds, after);
        last = tick;
    }
}

// The largest non-zero unit picks the printed form, and smaller units are cut, not rounded: 3 min
// 4.567 s prints as 3:04.567, but as 3:04.5 from print_100, which shows 0.0 s for spans under a
// tenth of a second.
TEST(StopWatch, SplitAndPrintedForms) {
    struct Case {
        int64_t span_ns;
        unsigned days, hours, minutes, secs, millis, micros;
        std::string print, print_100;
    };
    constexpr int64_t ms = 1000000, s = 1000 * ms, min = 60 * s, h = 60 * min, day = 24 * h;
    const Case cases[] = {
        {day + 2 * h + 3 * min + 4 * s + 5 * ms + 6000, 1, 2, 3, 4, 5, 6, " 1/ 2:03:04 ", " 1/ 2:03:04 "},
        {2 * h + 3 * min + 4 * s + 500 * ms, 0, 2, 3, 4, 500, 0, "  2:03:04 hh:mm:ss ", "  2:03:04 hh:mm:ss "},
        {3 * min + 4 * s + 567 * ms, 0, 0, 3, 4, 567, 0, "  3:04.567 mm:ss.ms ", "  3:04.5 mm:ss "},
        {4 * s + 5 * ms + 6999, 0, 0, 0, 4, 5, 6, "  4.005 s ", "  4.0 s "},
        {1500000, 0, 0, 0, 0, 1, 500, "   1 500 us ", "  0.0 s "},
        {7999, 0, 0, 0, 0, 0, 7, "   7 us ", "  0.0 s "},
        {23 * h + 59 * min + 59 * s + 999 * ms, 0, 23, 59, 59, 999, 0, " 23:59:59 hh:mm:ss ", " 23:59:59 hh:mm:ss "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span_ns);
        RK_TIMER t = timer_over(c.span_ns);
        EXPECT_EQ(t.elapsed_ns, c.span_ns);
        // seconds counts the whole span, whereas secs is only the part within the minute: the
        // first case has 93784 seconds but secs 4.
        EXPECT_EQ(t.seconds * 1000000000 + t.remainder_ns, c.span_ns);
        EXPECT_EQ(t.days, c.days);
        EXPECT_EQ(t.hours, c.hours);
        EXPECT_EQ(t.minutes, c.minutes);
        EXPECT_EQ(t.secs, c.secs);
        EXPECT_EQ(t.millis, c.millis);
        EXPECT_EQ(t.micros, c.micros);
        EXPECT_EQ(capture_stdout([&] { t.print(); }), c.print);
        EXPECT_EQ(capture_stdout([&] { t.print_100(); }), c.print_100);
    }
    RK_TIMER t = timer_over(day + 2 * h + 3 * min + 4 * s + 5 * ms);
    EXPECT_EQ(capture_stdout([&] { t.print_all(); }), "[1 d] [ 2 h]:[03 m]:[04 s].[005 ms]");
}

// Bytes and KB print alone, GB adds the MB part, and TB adds GB and MB even when they are zero. MB
// - 1 therefore shows as 1023 KB, and 1024 TB stays in TB.
TEST(StopWatch, ByteCountsInBinaryUnitsTruncated) {
    struct Case {
        unsigned long bytes;
        std::string text;
    };
    constexpr unsigned long KB = 1UL << 10, MB = 1UL << 20, GB = 1UL << 30, TB = 1UL << 40;
    const Case cases[] = {
        {0, "[  0 B]"},
        {1023, "[1023 B]"},
        {1536, "[  1 KB]"},
        {MB - 1, "[1023 KB]"},
        {MB, "[  1 MB]"},
        {3 * GB + 7 * MB + 5 * KB + 9, "[  3 GB    7 MB]"},
        {TB + 5 * GB, "[  1 TB    5 GB    0 MB]"},
        {1024 * TB + 1023 * GB + 1023 * MB + 1023 * KB, "[1024 TB 1023 GB 1023 MB]"},
    };
    RK_TIMER t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(capture_stdout([&] { t.print_b(c.bytes); }), c.text);
    }
}

// The span is cut to whole milliseconds before dividing, so 1999999 ns counts as 1 ms: 1000 bytes
// become 1000000 B/s, printed as 976 KB/s. A zero byte count still prints a rate; only a span
// without a positive whole millisecond prints nothing.
TEST(StopWatch, RateOverWholeMilliseconds) {
    struct Case {
        int64_t span_ns;
        unsigned long bytes;
        std::string text;
    };
    constexpr unsigned long MB = 1UL << 20;
    const Case cases[] = {
        {999999, 1UL << 30, ""},  // below one millisecond: nothing
        {-5000000, 1000, ""},     // a span that runs backwards
        {1000000000, 8 * MB, "[8192 KB/s]"},  // exactly 8 MiB/s is not above 8
        {1000000000, 9 * MB, "[   9 MB/s]"},
        {1000000000, 8 * 1024, "[8192 B/s]"},
        {1000000000, 8 * 1024 + 1024, "[   9 KB/s]"},
        {1000000000, 0, "[   0 B/s]"},
        {1999999, 1000, "[ 976 KB/s]"},  // 1000 bytes over 1 whole ms
        {2000000000, 4000 * MB, "[2000 MB/s]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span_ns);
        RK_TIMER t = timer_over(c.span_ns);
        EXPECT_EQ(capture_stdout([&] { t.print_bps(c.bytes); }), c.text);
    }
}
