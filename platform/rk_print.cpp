// Console and error output. Every call here is one wide output call per line
// group on stdout or stderr; nothing is locked, so the text line and the
// error line of one report may interleave with another thread's output.
#include "platform/rk_print.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <unistd.h>

namespace {

// The system's description of an error number; thread-safe (GNU strerror_r
// returns either a static text or one written into buf).
const char* error_text(int error, char* buf, size_t size) {
    return strerror_r(error, buf, size);
}

int print_report(FILE* stream, int error, const wchar_t* text) {
    char buf[128];
    if (text) fwprintf(stream, L"%ls\n", text);
    fwprintf(stream, L"   ^ERROR: %u, %s\n\n", static_cast<unsigned>(error), error_text(error, buf, sizeof buf));
    return error;
}

// The parts of a millisecond duration, as both printers use them: the hour
// count keeps only 16 bits.
struct Duration {
    int hours;
    int minutes;
    int seconds;
    long long millis;
    long long tenths;
    uint64_t rest;  // the duration below whole hours
};

Duration split(uint64_t ms) {
    Duration d;
    d.hours = static_cast<uint16_t>(ms / 3600000);
    d.rest = ms % 3600000;
    d.minutes = static_cast<int>(d.rest / 60000);
    d.seconds = static_cast<int>((d.rest % 60000) / 1000);
    d.millis = static_cast<long long>(d.rest % 1000);
    d.tenths = d.millis / 100;
    return d;
}

}  // namespace

int print_format_stderr(int error, const wchar_t* text) {
    return print_report(stderr, error, text);
}

int print_format_inline(int error, const wchar_t* text) {
    return print_report(stdout, error, text);
}

int print_format_message(int error, const wchar_t* text) {
    char buf[128];
    wprintf(L"%u %ls%s", static_cast<unsigned>(error), text ? text : L"", error_text(error, buf, sizeof buf));
    return error;
}

int print_time_short(uint64_t ms) {
    const Duration d = split(ms);
    if (d.hours != 0) return wprintf(L"%2d:%02d:%02d.%lld ", d.hours, d.minutes, d.seconds, d.tenths);
    if (d.rest < 60000) return wprintf(L"%2d.%lld ", d.seconds, d.tenths);
    return wprintf(L"%2d:%02d.%lld ", d.minutes, d.seconds, d.tenths);
}

int print_time(uint64_t ms) {
    const Duration d = split(ms);
    if (d.hours != 0)
        return wprintf(L"%2d:%02d:%02d.%03lld [hh:mm:ss.ms]", d.hours, d.minutes, d.seconds, d.millis);
    if (d.rest < 60000) return wprintf(L"%2d.%03lld s ", d.seconds, d.millis);
    return wprintf(L"%2d:%02d.%03lld [mm:ss.ms]", d.minutes, d.seconds, d.millis);
}

void redirect_stdout_to_stderr() {
    (void)dup2(fileno(stderr), 1);
}

std::wstring wide_text(const char* narrow) {
    std::wstring wide;
    if (!narrow) return wide;
    const char* p = narrow;
    size_t left = strlen(narrow);
    mbstate_t state{};
    while (left > 0) {
        wchar_t c;
        const size_t n = mbrtowc(&c, p, left, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            // Not a character of the locale (or cut short at the end): show
            // the byte itself and start decoding afresh at the next one.
            wchar_t escaped[8];
            swprintf(escaped, 8, L"\\x%02x", static_cast<unsigned char>(*p));
            wide += escaped;
            state = mbstate_t{};
            ++p;
            --left;
            continue;
        }
        if (n == 0) break;  // the terminating null
        wide += c;
        p += n;
        left -= n;
    }
    return wide;
}
