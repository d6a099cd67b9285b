// The tool in pipelines: a reader of standard output that goes away early,
// a writer to a pipe that is stopped and continued (so that writes to the
// pipe come back short), standard input that arrives in pieces with pauses
// (so that reads from the pipe come back short) and ends in the middle of a
// buffer, and standard input that fails with EIO after some bytes. Results
// are checked with cmp and sha1sum; every run is bounded by a time limit, so
// a hang fails the test instead of stopping the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// A shell command that writes `file` to its standard output in three pieces
// with pauses between them, so that the consumer's reads return short.
std::string chunked(const std::string& file, uint64_t first, uint64_t second) {
    return "{ head -c " + std::to_string(first) + " " + file + "; sleep 0.3; tail -c +" +
           std::to_string(first + 1) + " " + file + " | head -c " + std::to_string(second) +
           "; sleep 0.3; tail -c +" + std::to_string(first + second + 1) + " " + file + "; }";
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A copy onto standard output whose reader exits after 1000 bytes: the next
// write fails with EPIPE, the run reports it and ends with exit 2, promptly.
TEST(FaultPipeReaderGone, CopyToStdoutEndsWithTheWriteError) {
    TempDir dir;
    const std::string source = random_bytes(64 * MiB, 81);
    write_file(dir.file("source.bin"), source);

    RunResult r = run_command(
        {"bash", "-c",
         quoted(tarn_path()) + " source.bin - -Write | head -c 1000 >head.out; "
                               "echo \"${PIPESTATUS[0]}\" >status"},
        in_dir(dir, 60));

    ASSERT_FALSE(r.timed_out) << "the copy did not end after its reader went away";
    EXPECT_EQ(read_file(dir.file("status")), "2\n") << r.err;
    EXPECT_TRUE(read_file(dir.file("head.out")) == source.substr(0, 1000));
    EXPECT_NE(r.err.find("h_file->write()\n   ^ERROR: 32, "), std::string::npos) << r.err;
}

// A copy from standard input delivered in pieces, of a length that ends in
// the middle of a buffer, for several buffer plans: the target equals the
// input byte for byte, and so does the digest of what was copied.
class FaultStdinCopy : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultStdinCopy, EqualsTheInput) {
    TempDir dir;
    const std::string input = random_bytes(5 * MiB + 777, 83);
    write_file(dir.file("input.bin"), input);
    const std::string plan = GetParam();

    RunResult r = run_shell(chunked("input.bin", 100000, 3000000) + " | " + quoted(tarn_path()) +
                                " - target.bin -Write -sha1 " + plan,
                            in_dir(dir));

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_command({"cmp", dir.file("input.bin"), dir.file("target.bin")}).status, 0)
        << "the copy differs from its input";
    EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("input.bin")) + "  -\n"), std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Plans, FaultStdinCopy, ::testing::Values("", "-PB", "-0", "-P0", "-1 -P9"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return plan_name(info.param);
                         });

// A compare of standard input, delivered in pieces, against a file: the
// pieces are topped up to whole buffers, so the offsets of differences are
// those of the stream.
struct StdinCompareCase {
    const char* name;
    long long changed_at;  // byte of the file that differs from the input; -1 for none
    uint64_t file_size;    // the file's length (the input is 5 MiB + 777)
    const char* verdict;
};
// Test names in listings show the case name only.
void PrintTo(const StdinCompareCase& c, std::ostream* os) { *os << c.name; }

class FaultStdinCompare : public ::testing::TestWithParam<StdinCompareCase> {};

TEST_P(FaultStdinCompare, PairsTheSameOffsets) {
    const StdinCompareCase& c = GetParam();
    TempDir dir;
    const std::string input = random_bytes(5 * MiB + 777, 89);
    std::string file = input.substr(0, c.file_size);
    if (c.file_size > input.size()) file += std::string(c.file_size - input.size(), 'z');
    if (c.changed_at >= 0) file[c.changed_at] = static_cast<char>(file[c.changed_at] ^ 0x40);
    write_file(dir.file("input.bin"), input);
    write_file(dir.file("file.bin"), file);

    RunResult r = run_shell(chunked("input.bin", 100000, 3000000) + " | " + quoted(tarn_path()) +
                                " - file.bin",
                            in_dir(dir));

    ASSERT_FALSE(r.timed_out);
    const bool equal = c.changed_at < 0 && c.file_size == input.size();
    EXPECT_EQ(r.status, equal ? 0 : 1) << r.err;
    EXPECT_NE(r.err.find(c.verdict), std::string::npos) << r.err;
    // The records: exactly one for a changed byte, at its word.
    std::vector<unsigned long long> offsets;
    size_t pos = 0;
    while ((pos = r.err.find(":[", pos)) != std::string::npos) {
        size_t line = r.err.rfind('\n', pos);
        line = line == std::string::npos ? 0 : line + 1;
        offsets.push_back(strtoull(r.err.substr(line, pos - line).c_str(), nullptr, 16));
        pos += 2;
    }
    if (c.changed_at < 0) {
        EXPECT_TRUE(offsets.empty()) << r.err;
    } else {
        const unsigned long long word = static_cast<unsigned long long>(c.changed_at) / 8 * 8;
        EXPECT_EQ(offsets, (std::vector<unsigned long long>{word, word})) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultStdinCompare,
    ::testing::Values(
        StdinCompareCase{"Equal", -1, 5 * MiB + 777, "++ no differences encountered. "},
        // In the second piece of the input, past the first short read.
        StdinCompareCase{"OneByteChanged", 3000123, 5 * MiB + 777, "!! files are different. "},
        StdinCompareCase{"InputIsShorter", -1, 6 * MiB, "!! file is smaller [-]"},
        StdinCompareCase{"FileIsShorter", -1, 2 * MiB + 5, "!! file is smaller [file.bin]"}),
    [](const ::testing::TestParamInfo<StdinCompareCase>& info) { return std::string(info.param.name); });

}  // namespace

// A copy onto standard output, a pipe that a slow reader drains, while the
// copy is stopped and continued again and again (SIGSTOP, SIGCONT): a write
// blocked on the full pipe returns the part it wrote when the stop comes,
// so the copy meets partial writes from the kernel without any handler of
// its own. What arrives must be the source, once, in order.
TEST(FaultPipeWriterStopped, PartialWritesCarryOn) {
    TempDir dir;
    const std::string source = random_bytes(16 * MiB + 1234, 91);
    write_file(dir.file("source.bin"), source);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 64 * 1024);
    // The leak checker of a sanitizer build stops the process with ptrace at
    // its exit; a stop signal arriving meanwhile can leave its tracer waiting
    // for good. Leaks of a copy are checked by the other runs.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string binary = tarn_path();
    char* const argv[] = {const_cast<char*>("tarn"), const_cast<char*>("source.bin"),
                          const_cast<char*>("-"), const_cast<char*>("-Write"), nullptr};

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        const int err = open(dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execve(binary.c_str(), argv, envp.data());
        _exit(127);
    }
    close(fds[1]);

    std::atomic<bool> reading{true};
    std::thread stopper([&] {
        while (reading.load()) {
            kill(pid, SIGSTOP);
            usleep(300);
            kill(pid, SIGCONT);
            usleep(1500);
        }
        kill(pid, SIGCONT);
    });
    // Slow: 16 KiB at a time with a pause, so the pipe is full most of the time.
    std::string got;
    char chunk[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::chrono::steady_clock::now() > deadline) break;
        got.append(chunk, static_cast<size_t>(n));
        usleep(100);
    }
    reading.store(false);
    stopper.join();
    close(fds[0]);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the copy did not end";
    }

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir.file("stderr.txt"));
    EXPECT_EQ(got.size(), source.size());
    EXPECT_TRUE(got == source) << "the output differs from the source";
}

// ---------------------------------------------------------------------------
// Standard input that fails with EIO in the middle of a buffer: a
// pseudo-terminal master whose slave side has been closed returns what was
// written to the slave and then fails every read with EIO, a real input/
// output error from the kernel on a stream that cannot be positioned. Its
// reads come back short (the terminal hands over a few KiB at a time), so a
// buffer is topped up by several reads before the one that fails. The
// unreadable-block line and the failure line name the byte after the last
// one delivered; a copy holds every byte before it.

namespace {

// Runs tarn in `dir` with `args` and a pseudo-terminal master as standard
// input; `data` is written to the slave side (raw, so no byte is changed),
// which is then closed. The run is killed after timeout_s seconds.
RunResult run_on_failing_terminal(const TempDir& dir, const std::vector<std::string>& args,
                                  const std::string& data, int timeout_s = 60) {
    RunResult result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        if (master >= 0) close(master);
        return result;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        ADD_FAILURE() << "no slave terminal: " << strerror(errno);
        close(master);
        if (slave >= 0) close(slave);
        return result;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    std::vector<std::string> argv{"tarn"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string out_path = dir.file("run.out"), err_path = dir.file("run.err");
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The slave is closed on exec: only the test holds it, so that its
        // close makes the master fail.
        dup2(master, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execv(tarn_path().c_str(), cargv.data());
        _exit(127);
    }
    close(master);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(slave);
        return result;
    }
    // The terminal holds a few KiB: the data goes in while the tool reads.
    // A write fails once the tool has gone, so this ends in any case.
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(slave, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(slave);
    });
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        usleep(10000);
    }
    writer.join();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

enum class StreamMode { Hash, Compare, Copy };

struct FailingStreamCase {
    const char* name;
    StreamMode mode;
    uint64_t delivered;  // bytes the stream hands over before its reads fail
    const char* plan;
    uint64_t page;       // the plan's buffer size
};
// Test names in listings show the case name only.
void PrintTo(const FailingStreamCase& c, std::ostream* os) { *os << c.name; }

class FaultStreamUnreadable : public ::testing::TestWithParam<FailingStreamCase> {};

TEST_P(FaultStreamUnreadable, ReportsTheByteWhereTheStreamFailed) {
    const FailingStreamCase& c = GetParam();
    TempDir dir;
    const std::string data = random_bytes(c.delivered, 97);
    // The compared file goes on past the failure, so that only the failed
    // read can end the comparison.
    write_file(dir.file("file.bin"), data + random_bytes(MiB, 98));
    std::vector<std::string> args{"-"};
    if (c.mode == StreamMode::Compare) args.push_back("file.bin");
    if (c.mode == StreamMode::Copy) args.insert(args.end(), {"target.bin", "-Write"});
    args.push_back(c.plan);

    const RunResult r = run_on_failing_terminal(dir, args, data);

    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    char line[128];
    snprintf(line, sizeof line, " addr %" PRIx64 "  page %" PRIx64 "  CRC 1", c.delivered,
             c.delivered / c.page);
    std::vector<std::string> addr;
    for (const std::string& l : lines_of(r.err))
        if (l.rfind(" addr ", 0) == 0) addr.push_back(l);
    EXPECT_EQ(addr, std::vector<std::string>{line}) << r.err;
    EXPECT_NE(r.err.find("h_file->read(pp_DATA[ip])\n   ^ERROR: 5, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(":: the read of [-] failed at byte " + std::to_string(c.delivered) + "\n"),
              std::string::npos)
        << r.err;
    switch (c.mode) {
    case StreamMode::Hash:
        EXPECT_EQ(r.out.find("  -\n"), std::string::npos) << "a digest of a failed stream: " << r.out;
        break;
    case StreamMode::Compare:
        EXPECT_NE(r.err.find("!! comparison incomplete. "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(":["), std::string::npos) << "a difference in the bytes read: " << r.err;
        EXPECT_EQ(r.err.find("file is smaller"), std::string::npos) << r.err;
        break;
    case StreamMode::Copy:
        // Every byte the stream delivered, and nothing after them.
        write_file(dir.file("delivered.bin"), data);
        EXPECT_EQ(run_command({"cmp", dir.file("delivered.bin"), dir.file("target.bin")}).status, 0)
            << "the copy is not the bytes before the failure";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultStreamUnreadable,
    ::testing::Values(
        FailingStreamCase{"HashInTheThirdBuffer", StreamMode::Hash, 3000000, "-PB", MiB},
        FailingStreamCase{"CompareInTheThirdBuffer", StreamMode::Compare, 3000000, "-PB", MiB},
        FailingStreamCase{"CopyInTheThirdBuffer", StreamMode::Copy, 3000000, "-PB", MiB},
        FailingStreamCase{"CopyInTheFirstBuffer", StreamMode::Copy, 1000, "-PB", MiB},
        // Many small buffers; the failure is on a unit boundary inside one.
        FailingStreamCase{"CopySmallBuffers", StreamMode::Copy, 1003520, "-P6", 32 * 1024},
        // The failing read is the first of a buffer.
        FailingStreamCase{"CopyAtABufferStart", StreamMode::Copy, 2 * MiB, "-PB", MiB}),
    [](const ::testing::TestParamInfo<FailingStreamCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
