// Time stamps on the raw monotonic clock and the stop watch's printers.
#include "platform/rk_timer.h"

#include "platform/rk_print.h"

#include <cwchar>

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMilli = 1000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
}  // namespace

const int64_t RK_TIME::freq = kNsPerSecond;

RK_TIME::RK_TIME() : stamp{}, nanoseconds(0) {}

RK_TIME::RK_TIME(int64_t ns) : nanoseconds(ns) {
    // Truncating division: a negative count gives a negative nanosecond part.
    stamp.tv_sec = ns / kNsPerSecond;
    // For -1500000000 ns this gives -1 s and -500000000 ns: the two parts still add up to ns, but
    // the stamp is not a normalized timespec.
    stamp.tv_nsec = ns % kNsPerSecond;
}

RK_TIME::RK_TIME(const timespec& ts) : stamp(ts), nanoseconds(ts.tv_sec * kNsPerSecond + ts.tv_nsec) {}

// The clock counts from an arbitrary point, so only differences between readings mean anything.
void RK_TIME::update() {
    clock_gettime(CLOCK_MONOTONIC_RAW, &stamp);
    nanoseconds = stamp.tv_sec * kNsPerSecond + stamp.tv_nsec;
}

int64_t RK_TIME::get_tick_count() {
    update();
    return nanoseconds / kNsPerMilli;
}

// The result holds a span, not an instant, in both of its fields.
RK_TIME RK_TIME::operator-(RK_TIME& other) {
    return RK_TIME(nanoseconds - other.nanoseconds);
}

RK_TIMER::RK_TIMER()
    : seconds(0), remainder_ns(0), elapsed_ns(0), days(0), hours(0), minutes(0), secs(0), millis(0), micros(0) {}

// Must run after start and stop are set and before any printer that shows the span, since those
// read only the fields filled here. A span of 90061234567890 ns gives 1 day, 1 hour, 1 minute, 1
// second, 234 ms and 567 us.
void RK_TIMER::calc() {
    elapsed_ns = stop.nanoseconds - start.nanoseconds;
    seconds = elapsed_ns / kNsPerSecond;
    remainder_ns = elapsed_ns - seconds * kNsPerSecond;
    millis = static_cast<uint16_t>(remainder_ns / kNsPerMilli);
    micros = static_cast<uint16_t>((remainder_ns - millis * kNsPerMilli) / 1000);
    const int64_t whole_days = elapsed_ns / kNsPerDay;
    days = static_cast<uint8_t>(whole_days);  // 256 days and more wrap
    // Uses the full day count, not the narrowed field, so the hours, minutes and seconds stay
    // right even when days wraps.
    const int64_t left = seconds - whole_days * 86400;
    hours = static_cast<uint8_t>(left / 3600);
    minutes = static_cast<uint8_t>((left % 3600) / 60);
    secs = static_cast<uint8_t>(left % 60);
}

void RK_TIMER::print() {
    const unsigned d = days, h = hours, m = minutes, s = secs, ms = millis, us = micros;
    if (d) print_out(L" %u/%2u:%02u:%02u ", d, h, m, s);
    else if (h) print_out(L" %2u:%02u:%02u hh:mm:ss ", h, m, s);
    else if (m) print_out(L" %2u:%02u.%03u mm:ss.ms ", m, s, ms);
    else if (s) print_out(L" %2u.%03u s ", s, ms);
    else if (ms) print_out(L" %3u %03u us ", ms, us);
    else print_out(L" %3u us ", us);
}

void RK_TIMER::print_100() {
    // Truncated, not rounded: 987 ms gives 9 tenths, so the figure can never reach 10 and need a
    // carry into the seconds.
    const unsigned d = days, h = hours, m = minutes, s = secs, tenths = millis / 100u;
    if (d) print_out(L" %u/%2u:%02u:%02u ", d, h, m, s);
    else if (h) print_out(L" %2u:%02u:%02u hh:mm:ss ", h, m, s);
    else if (m) print_out(L" %2u:%02u.%u mm:ss ", m, s, tenths);
    else print_out(L" %2u.%u s ", s, tenths);
}

void RK_TIMER::print_all() {
    print_out(L"[%u d] [%2u h]:[%02u m]:[%02u s].[%03u ms]", unsigned{days}, unsigned{hours}, unsigned{minutes},
              unsigned{secs}, unsigned{millis});
}

void RK_TIMER::print_b(unsigned long bytes) {
    // Splits the count into base-1024 digits; units below those printed are dropped. For
    // 1610612736 bytes gb is 1 and mb is 512, printed as 1 GB 512 MB.
    const unsigned tb = static_cast<unsigned>(bytes >> 40);
    const unsigned gb = static_cast<unsigned>((bytes >> 30) & 1023);
    const unsigned mb = static_cast<unsigned>((bytes >> 20) & 1023);
    const unsigned kb = static_cast<unsigned>((bytes >> 10) & 1023);
    const unsigned b = static_cast<unsigned>(bytes & 1023);
    if (tb) print_out(L"[%3u TB %4u GB %4u MB]", tb, gb, mb);
    else if (gb) print_out(L"[%3u GB %4u MB]", gb, mb);
    else if (mb) print_out(L"[%3u MB]", mb);
    else if (kb) print_out(L"[%3u KB]", kb);
    else print_out(L"[%3u B]", b);
}

void RK_TIMER::print_bps(unsigned long bytes) {
    // Also keeps the divisor below from being zero, and a negative span from turning into a huge
    // unsigned one.
    if (elapsed_ns < kNsPerMilli) return;
    // Bytes per second over the whole milliseconds of the span.
    const uint64_t rate = uint64_t{bytes} * 1000 / static_cast<uint64_t>(elapsed_ns / kNsPerMilli);
    // A larger unit is taken only from 9 of it upwards: 8.5 times 2^20 bytes per second prints as
    // 8704 KB/s. The KB and B figures therefore stay at 9215 or less and fit the four columns.
    if ((rate >> 20) > 8) print_out(L"[%4u MB/s]", static_cast<unsigned>(rate >> 20));
    else if ((rate >> 10) > 8) print_out(L"[%4u KB/s]", static_cast<unsigned>(rate >> 10));
    else print_out(L"[%4u B/s]", static_cast<unsigned>(rate));
}
