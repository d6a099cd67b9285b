// The share done and the time left at the end of the progress line: shown
// when standard error is a terminal and the size of the run is known, never
// on a pipe or in a file, where the line stays as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Runs "/bin/sh -c script" in dir with a pseudo-terminal as its standard
// streams; returns what the terminal received (the child is killed after
// timeout_s seconds).
std::string run_on_terminal(const std::string& script, const std::string& dir, int timeout_s) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    if (pid < 0) return screen;
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout_s)) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child side is closed
        screen.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return screen;
}

}  // namespace

// A copy onto a pipe that is drained slowly for about 2.5 s (a ring of 8
// buffers of 1 MiB, so that the reader waits for the writer; long enough for
// several redraws on a loaded machine): the line ends with a share that
// grows to 100.0% and a time left that reaches 0:00:00; the same copy with
// standard error on a pipe shows the line without them.
TEST(Progress, ShareDoneAndTimeLeftOnATerminalOnly) {
    TempDir dir;
    write_file(dir.file("src.bin"), random_bytes(40 * MiB, 51));
    const std::string drain =
        " | { i=0; while [ $i -lt 80 ]; do head -c 524288 >/dev/null; sleep 0.03; i=$((i+1)); done; "
        "cat >/dev/null; }";
    const std::string copy = "'" + tarn_path() + "' src.bin - -Write -PB -3";

    const std::string screen = run_on_terminal(copy + drain, dir.path(), 60);
    const std::regex tail(R"(\[([ 0-9]{3}\.[0-9])%\] ([0-9]+:[0-9]{2}:[0-9]{2}|-:--:--) left )");
    std::vector<double> shares;
    std::string last_left;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), tail); it != std::sregex_iterator();
         ++it) {
        shares.push_back(std::stod((*it)[1].str()));
        last_left = (*it)[2].str();
    }
    ASSERT_GE(shares.size(), 3u) << screen;
    for (size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i], shares[i - 1]) << screen;
    size_t between = 0;
    for (double s : shares) between += s > 0.0 && s < 100.0;
    EXPECT_GE(between, 2u) << "no share on the way: " << screen;
    EXPECT_EQ(shares.back(), 100.0);
    EXPECT_EQ(last_left, "0:00:00");
    // Each share follows the figures of its line on the same line.
    EXPECT_NE(screen.find("MB/s] [   "), std::string::npos) << screen;

    RunResult piped = run_shell(copy + " 2>err.txt" + drain + "; cat err.txt", in_dir(dir));
    EXPECT_EQ(piped.out.find("left"), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("%]"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("MB/s] ["), std::string::npos) << piped.out;
}

// A run whose size is not known (standard input from a pipe) shows no share,
// also on a terminal.
TEST(Progress, NoShareWhenTheSizeIsUnknown) {
    TempDir dir;
    write_file(dir.file("src.bin"), random_bytes(8 * MiB, 52));
    const std::string screen =
        run_on_terminal("cat src.bin | '" + tarn_path() + "' - src.bin -PB", dir.path(), 60);
    EXPECT_NE(screen.find("no differences encountered"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("left"), std::string::npos) << screen;
}
