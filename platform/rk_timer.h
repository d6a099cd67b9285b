// Time stamps on CLOCK_MONOTONIC_RAW (RK_TIME) and a stop watch that prints
// spans, byte counts and rates in binary units (RK_TIMER).
#pragma once
#include <cstdint>
#include <ctime>

class RK_TIME {
public:
    timespec stamp;       // last clock reading (unset by the default constructor)
    int64_t nanoseconds;  // the same instant: seconds * 1e9 + nanoseconds

    static const int64_t freq;  // 1000000000 counts per second

    RK_TIME();
    explicit RK_TIME(int64_t ns);          // stamp derived with truncating division
    explicit RK_TIME(const timespec& ts);  // nanoseconds derived from ts
    ~RK_TIME() {}

    void update();             // read the clock into stamp and nanoseconds
    int64_t get_tick_count();  // update(), then milliseconds, truncated
    RK_TIME operator-(RK_TIME& other);
};

class RK_TIMER {
public:
    RK_TIME start;
    RK_TIME stop;
    int64_t seconds;
    int64_t remainder_ns;
    int64_t elapsed_ns;
    uint8_t days;
    uint8_t hours;
    uint8_t minutes;
    uint8_t secs;
    uint16_t millis;
    uint16_t micros;

    RK_TIMER();
    ~RK_TIMER() {}

    void calc();       // fields from start and stop
    void print();      // largest non-zero unit, on standard output
    void print_100();  // as print, tenths of a second instead of milliseconds
    void print_all();  // "[%u d] [%2u h]:[%02u m]:[%02u s].[%03u ms]"
    void print_b(unsigned long bytes);    // "[%3u MB]" ... binary units, truncated
    void print_bps(unsigned long bytes);  // rate over the span; nothing below 1 ms
};
