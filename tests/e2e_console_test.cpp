// The console as a user sees it: the progress line of a run on a terminal
// is live (each redraw and its time figure reach the terminal together,
// while the run goes on).
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a terminal received, with the arrival time of every byte.
struct Screen {
    std::string bytes;
    std::vector<double> at;  // seconds after the start, per byte
    int status = -1;
};

// Runs tarn on a pseudo-terminal (standard output and error both on it)
// while feed() runs in a thread of this process; reads until the child
// ends or timeout_s passes.
Screen run_on_terminal(const std::vector<std::string>& args, const std::function<void()>& feed,
                       int timeout_s) {
    Screen screen;
    int master = -1;
    const Clock::time_point start = Clock::now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        std::string program = tarn_path();
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return screen;
    std::thread feeder(feed);
    char buf[4096];
    for (;;) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (now > timeout_s) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        screen.bytes.append(buf, static_cast<size_t>(n));
        screen.at.insert(screen.at.end(), static_cast<size_t>(n), t);
    }
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    screen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return screen;
}

// Writes `chunks` pieces of `size` bytes into the FIFO at path, one every
// `pause_ms`, then closes it.
void feed_fifo(const std::string& path, int chunks, size_t size, int pause_ms) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string data(size, 'x');
    for (int i = 0; i < chunks; ++i) {
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    close(fd);
}

// The index of the last byte of the time figure (" 1.2 ", " 1:02.3 ") that
// ends the progress line starting at `from`, or npos when the line has none.
size_t time_figure_end(const std::string& text, size_t from) {
    const size_t line_end = text.find_first_of("\r\n", from + 1);
    const size_t stop = line_end == std::string::npos ? text.size() : line_end;
    for (size_t at = text.find("] ", from); at != std::string::npos && at < stop;
         at = text.find("] ", at + 1)) {
        size_t i = at + 2;
        while (i < stop && text[i] == ' ') ++i;
        const size_t digits_from = i;
        while (i < stop && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == ':')) ++i;
        if (i == digits_from || i + 2 >= stop || text[i] != '.') continue;
        if (isdigit(static_cast<unsigned char>(text[i + 1])) && text[i + 2] == ' ') return i + 2;
    }
    return std::string::npos;
}

}  // namespace

// A compare of two FIFOs fed for about four seconds: the progress line is
// redrawn on the terminal while the run goes on, and each redraw ("\r[...] "
// on standard error) and its time figure (on standard output) arrive within
// a second of each other.
TEST(ConsoleTerminal, ProgressLineAndItsTimeArriveTogetherDuringTheRun) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(b.c_str(), 0600), 0);
    constexpr int chunks = 40;
    constexpr int pause_ms = 100;
    const Screen s = run_on_terminal(
        {a, b, "-P0"},
        [&] {
            std::thread second([&] { feed_fifo(b, chunks, 65536, pause_ms); });
            feed_fifo(a, chunks, 65536, pause_ms);
            second.join();
        },
        30);
    ASSERT_EQ(s.status, 0) << s.bytes;
    ASSERT_NE(s.bytes.find("++ no differences encountered."), std::string::npos) << s.bytes;

    // Every redraw: "\r[" up to the end of the time figure after it.
    std::vector<double> starts;
    for (size_t first = s.bytes.find("\r["); first != std::string::npos;
         first = s.bytes.find("\r[", first + 1)) {
        const size_t last = time_figure_end(s.bytes, first);
        if (last == std::string::npos) continue;
        const double gap = s.at[last] - s.at[first];
        EXPECT_LT(gap, 1.0) << "redraw at byte " << first << " took " << gap << " s";
        starts.push_back(s.at[first]);
    }
    // The feed lasts about 4 s; the terminal sees redraws all along it, not
    // in a burst at the end (a text held back arrives seconds late). The
    // bounds leave room for a loaded machine, where a thread may wait long
    // for a processor.
    ASSERT_GE(starts.size(), 5u) << s.bytes;
    const double end = s.at.back();
    ASSERT_GT(end, 2.0);
    size_t early = 0;
    for (double t : starts)
        if (t < end - 1.0) ++early;
    EXPECT_GE(early, 3u) << "redraws arrived only at the end of the run";
}
