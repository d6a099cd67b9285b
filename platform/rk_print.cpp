// Console and error output. Texts are formatted into a buffer of their own
// (vswprintf), converted to the locale's multibyte encoding and written with
// one write(2) per call, never through C stdio: the wide stdio of the C
// library corrupts its stream structures when writes to an unbuffered
// standard error fail, and holds wide output back on a terminal.
#include "platform/rk_print.h"

#include "platform/rk_file_io.h"
#include "platform/rk_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

namespace {

// One console stream: its descriptor, the lock of its writes, and what was
// lost on it.
struct ConsoleStream {
    explicit ConsoleStream(int fd) : fd(fd) {}
    int fd;
    std::mutex lock;
    // The first failed write's error number; once set, nothing more is
    // written to the stream.
    std::atomic<int> failed{0};
    // The error number of the first text (other than a time figure) that
    // was not written because of a failure, or 0.
    std::atomic<int> lost{0};
    bool closed_at_start = false;
};

ConsoleStream streams[3] = {ConsoleStream(0), ConsoleStream(1), ConsoleStream(2)};
std::atomic<bool> out_to_err{false};  // standard output's texts go to standard error
std::recursive_mutex screen_lock;

ConsoleStream& stream_of(int stream) {
    if (stream == CONSOLE_OUT && out_to_err.load(std::memory_order_acquire))
        return streams[CONSOLE_ERR];
    return streams[stream == CONSOLE_OUT ? CONSOLE_OUT : CONSOLE_ERR];
}

// Writes all bytes to fd; 0, or the error number of the failed write.
// `interruptible` (standard output's texts): a write that waits for a
// stalled reader ends with EINTR once an interrupt asked the run to stop, so
// that one interrupt ends the run. Standard error keeps waiting: the lines
// that say where the run stopped must reach it.
int write_all(int fd, const char* bytes, size_t length, bool interruptible) {
    while (length > 0) {
        const int64_t done =
            interruptible ? rk_write_once(fd, bytes, length) : ::write(fd, bytes, length);
        if (done > 0) {
            bytes += done;
            length -= static_cast<size_t>(done);
            continue;
        }
        if (done == 0) return EIO;
        if (errno == EINTR && !(interruptible && rk_stop_requested())) continue;
        if (errno == EINTR) return EINTR;
        if (errno == EAGAIN) {
            // A descriptor that another process set to non-blocking (a
            // shared terminal): wait for room, a second at most.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) continue;
            return EAGAIN;
        }
        return errno;
    }
    return 0;
}

// Hands bytes to a stream in one step. counted: a text whose loss the run
// must learn of (all but the time figures of the progress line).
int emit(int stream, const char* bytes, size_t length, bool counted) {
    ConsoleStream& s = stream_of(stream);
    std::lock_guard<std::mutex> guard(s.lock);
    int error = s.failed.load(std::memory_order_relaxed);
    if (error == 0) {
        error = write_all(s.fd, bytes, length, &s == &streams[CONSOLE_OUT]);
        if (error != 0) s.failed.store(error, std::memory_order_relaxed);
    }
    if (error == 0) return 0;
    // A reader of standard output that closed its pipe (head -1) wants no
    // more text: the output ends quietly and nothing counts as lost, as a
    // tool that a SIGPIPE ends. (Data of a copy is written elsewhere and
    // still fails there; standard error keeps its loss.)
    if (error == EPIPE && &s == &streams[CONSOLE_OUT]) return 0;
    if (counted && s.lost.load(std::memory_order_relaxed) == 0)
        s.lost.store(error, std::memory_order_relaxed);
    return -1;
}

// Wide text in the locale's multibyte encoding; a character the locale
// cannot encode becomes '?'.
void narrow_into(std::string& out, const wchar_t* text, size_t length) {
    out.reserve(out.size() + length);
    mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (c >= 0 && c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const size_t n = wcrtomb(bytes, c, &state);
        if (n == static_cast<size_t>(-1)) {
            out += '?';
            state = mbstate_t{};
        } else {
            out.append(bytes, n);
        }
    }
}

// Formats into a growing buffer. The wide characters, or -1 when the text
// cannot be formatted (an argument that does not convert, or beyond 4 Mi
// characters).
int vformat(std::wstring& text, const wchar_t* format, va_list args) {
    wchar_t small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(small, sizeof small / sizeof *small, format, copy);
    va_end(copy);
    if (n >= 0) {
        text.assign(small, static_cast<size_t>(n));
        return n;
    }
    for (size_t size = 8192; size <= (size_t{1} << 22); size *= 4) {
        text.resize(size);
        va_copy(copy, args);
        n = vswprintf(text.data(), size, format, copy);
        va_end(copy);
        if (n >= 0) {
            text.resize(static_cast<size_t>(n));
            return n;
        }
    }
    text.clear();
    return -1;
}

int vprint(int stream, bool counted, const wchar_t* format, va_list args) {
    std::wstring wide;
    const int n = vformat(wide, format, args);
    if (n < 0) return -1;
    if (n == 0) return 0;
    std::string bytes;
    narrow_into(bytes, wide.data(), wide.size());
    return emit(stream, bytes.data(), bytes.size(), counted) == 0 ? n : -1;
}

// A time figure of the progress line: its loss ends the stream's output
// like any other failed write, but is not a lost result.
int print_figure(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(CONSOLE_OUT, false, format, args);
    va_end(args);
    return n;
}

// The system's description of an error number; thread-safe (GNU strerror_r
// returns either a static text or one written into buf).
const char* error_text(int error, char* buf, size_t size) {
    return strerror_r(error, buf, size);
}

int print_report(int stream, int error, const wchar_t* text) {
    char buf[128];
    const char* description = error_text(error, buf, sizeof buf);
    if (text)
        print_to(stream, L"%ls\n   ^ERROR: %u, %s\n\n", text, static_cast<unsigned>(error), description);
    else
        print_to(stream, L"   ^ERROR: %u, %s\n\n", static_cast<unsigned>(error), description);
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

int print_out(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(CONSOLE_OUT, true, format, args);
    va_end(args);
    return n;
}

int print_err(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(CONSOLE_ERR, true, format, args);
    va_end(args);
    return n;
}

int print_to(int stream, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(stream, true, format, args);
    va_end(args);
    return n;
}

int print_bytes(int stream, const char* bytes, size_t length) {
    if (length == 0) return 0;
    return emit(stream, bytes, length, true);
}

void print_lock() { screen_lock.lock(); }
void print_unlock() { screen_lock.unlock(); }

int print_format_stderr(int error, const wchar_t* text) {
    return print_report(CONSOLE_ERR, error, text);
}

int print_format_inline(int error, const wchar_t* text) {
    return print_report(CONSOLE_OUT, error, text);
}

int print_format_message(int error, const wchar_t* text) {
    char buf[128];
    print_out(L"%u %ls%s", static_cast<unsigned>(error), text ? text : L"", error_text(error, buf, sizeof buf));
    return error;
}

int print_time_short(uint64_t ms) { return print_time_text(time_short_text(ms)); }

std::wstring time_short_text(uint64_t ms) {
    const Duration d = split(ms);
    wchar_t text[64];
    if (d.hours != 0)
        swprintf(text, 64, L"%2d:%02d:%02d.%lld ", d.hours, d.minutes, d.seconds, d.tenths);
    else if (d.rest < 60000)
        swprintf(text, 64, L"%2d.%lld ", d.seconds, d.tenths);
    else
        swprintf(text, 64, L"%2d:%02d.%lld ", d.minutes, d.seconds, d.tenths);
    return text;
}

int print_time_text(const std::wstring& text) { return print_figure(L"%ls", text.c_str()); }

int print_time(uint64_t ms) {
    const Duration d = split(ms);
    if (d.hours != 0)
        return print_figure(L"%2d:%02d:%02d.%03lld [hh:mm:ss.ms]", d.hours, d.minutes, d.seconds, d.millis);
    if (d.rest < 60000) return print_figure(L"%2d.%03lld s ", d.seconds, d.millis);
    return print_figure(L"%2d:%02d.%03lld [mm:ss.ms]", d.minutes, d.seconds, d.millis);
}

namespace {
// Descriptor 1 as it was before the redirection; closes in any thread may
// test it.
std::atomic<int> original_stdout{-1};
}  // namespace

void redirect_stdout_to_stderr(int kept_copy) {
    // Texts queued by C stdio (a caller that still uses it) go out first.
    fflush(stdout);
    std::lock_guard<std::mutex> guard(streams[CONSOLE_OUT].lock);
    // The first redirection notes the caller's copy of the old descriptor 1,
    // which names such as /dev/stdout still stand for (no descriptor of its
    // own: a run may have none to spare).
    if (!out_to_err.load(std::memory_order_acquire)) original_stdout.store(kept_copy);
    (void)dup2(STDERR_FILENO, STDOUT_FILENO);
    out_to_err.store(true, std::memory_order_release);
}

void console_start() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) continue;  // the descriptor stays closed; writes to it fail
        if (null_fd != fd) {
            (void)dup2(null_fd, fd);
            ::close(null_fd);
        }
        streams[fd].closed_at_start = true;
        streams[fd].failed.store(EBADF, std::memory_order_relaxed);
    }
}

void console_forget_fd(int fd) {
    int kept = fd;
    if (fd >= 0) original_stdout.compare_exchange_strong(kept, -1);
}

int console_original_fd(int fd) {
    if (fd == STDOUT_FILENO && out_to_err.load(std::memory_order_acquire))
        return original_stdout.load();
    return fd;
}

bool console_closed_at_start(int fd) {
    return fd >= 0 && fd <= 2 && streams[fd].closed_at_start;
}

int console_lost(int stream) {
    return stream_of(stream).lost.load(std::memory_order_acquire);
}

int console_finish_stdout() {
    // Redirected: what went to standard error since is judged there; what
    // was lost on standard output before still counts.
    if (out_to_err.load(std::memory_order_acquire))
        return streams[CONSOLE_OUT].lost.load(std::memory_order_acquire);
    ConsoleStream& s = streams[CONSOLE_OUT];
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.failed.load(std::memory_order_relaxed) == 0) {
        // What a file system could not store may show only at the close;
        // the descriptor then points at /dev/null, so that no later open
        // takes its number.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        const int duplicate = dup(STDOUT_FILENO);
        if (duplicate >= 0 && ::close(duplicate) != 0 && errno != EINTR) {
            s.failed.store(errno, std::memory_order_relaxed);
            s.lost.store(errno, std::memory_order_relaxed);
        }
        if (null_fd >= 0) {
            (void)dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
    }
    return s.lost.load(std::memory_order_relaxed);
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

bool console_is_terminal(int stream) { return isatty(stream) == 1; }

int console_columns(int stream) {
    winsize size{};
    if (ioctl(stream == CONSOLE_OUT ? STDOUT_FILENO : STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool console_out_shares_err_terminal() {
    if (isatty(STDERR_FILENO) != 1) return false;
    if (out_to_err.load(std::memory_order_acquire)) return true;
    if (isatty(STDOUT_FILENO) != 1) return false;
    struct stat out {}, err {};
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
    return out.st_rdev == err.st_rdev;
}
