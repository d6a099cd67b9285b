// Interrupts in the modes that run after or beside the transfer pipeline:
// the -verify read-back of a copy, the normalisation, and SIGHUP, which
// stops a run as SIGTERM does. Each run is sent one real signal at a chosen
// moment (a slow source or target of the EIO file system keeps it going):
// it must stop promptly with 128 + the signal's number, print no verdict of
// the whole, and end with the line that says where it stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct Stopped {
    int status = -1;  // exit status, 128 + signal when killed, -1 when it did not end in time
    bool signalled = false;  // the moment came and the signal was sent
    std::string out, err;
};

// Runs tarn with args in dir, standard input from in_fd (-1: /dev/null) and
// standard output to out_fd (-1: a file), with signal_number ignored from
// the start when `ignored` (as nohup starts a program), sends signal_number
// once ready() holds for its standard error (polled every 10 ms, at most
// 60 s), and waits at most 60 s for it to end.
Stopped signal_when(const TempDir& dir, const std::vector<std::string>& args, int signal_number,
                    const std::function<bool(const std::string&)>& ready, int in_fd = -1,
                    int out_fd = -1, bool ignored = false) {
    const std::string out_path = dir.file("run.out"), err_path = dir.file("run.err");
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        dup2(in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY), 0);
        dup2(out_fd >= 0 ? out_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
        if (ignored) signal(signal_number, SIG_IGN);
        std::vector<char*> argv{const_cast<char*>("tarn")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tarn_path().c_str(), argv.data());
        _exit(127);
    }
    Stopped r;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && ready(read_file(err_path))) {
            kill(pid, signal_number);
            r.signalled = true;
            break;
        }
        usleep(10000);
    }
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// The number after `key` in text, or -1.
long long number_after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

// ---------------------------------------------------------------------------
// -verify: the copy arrives whole and fast; its read-back from a slow target
// (each read request of the EIO file system answered 30 ms later, about 2 s
// for 64 MiB) is interrupted soon after it starts. It stops long before the
// end, prints no "verified" line and ends with the signal's status; the
// target holds the whole copy. After the rescue passes (-map) too, whose
// interrupt line would say where to resume them.

struct VerifyCase {
    const char* name;
    int signal_number;
    bool from_stdin;  // the source is standard input: the read-back digests the target
    bool rescue = false;  // -map: the rescue passes, then the read-back
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class InterruptVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(InterruptVerify, StopsWithoutAVerdict) {
    SKIP_WITHOUT_FUSE();
    const VerifyCase& c = GetParam();
    TempDir dir;
    const uint64_t size = 64 * MiB;
    const std::string source = random_bytes(size, 91);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions slow;
    slow.writable = true;
    slow.delay_ms = 30;  // reads only: the copy's writes are not slowed
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const int in = c.from_stdin ? open(dir.file("src.bin").c_str(), O_RDONLY) : -1;
    std::vector<std::string> args{c.from_stdin ? "-" : "src.bin", mount.file(), "-Write",
                                  "-verify", "-json"};
    if (c.rescue) args.push_back("-map");
    const auto verifying = [](const std::string& err) { return contains(err, ":: verifying ["); };
    Stopped r = signal_when(dir, args, c.signal_number, verifying, in);
    if (in >= 0) close(in);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + c.signal_number) << r.err;
    EXPECT_FALSE(contains(r.err, "verified:")) << r.err;
    EXPECT_FALSE(contains(r.err, "verify failed")) << r.err;
    const std::string stop = ":: interrupted at byte ";
    const long long at = number_after(r.err, stop);
    EXPECT_GE(at, 0) << r.err;
    EXPECT_LT(at, static_cast<long long>(size)) << "the read-back went on to the end";
    EXPECT_TRUE(contains(r.err, " of the read-back of [" + mount.file() +
                                    "]; the copy is complete, but it was not verified\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\"verify\": \"interrupted\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"exit_status\": " + std::to_string(128 + c.signal_number)))
        << r.out;
    EXPECT_TRUE(read_file(dir.file("image.bin")) == source) << "the copy is not whole";
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptVerify,
                         ::testing::Values(VerifyCase{"FileSourceSigint", SIGINT, false},
                                           VerifyCase{"StdinSourceSigterm", SIGTERM, true},
                                           VerifyCase{"FileSourceSighup", SIGHUP, false},
                                           VerifyCase{"RescueSigint", SIGINT, false, true}),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Normalisation: interrupted while it reads a slow input, nothing is
// written; interrupted while it writes into a pipe that is drained slowly,
// the output stops after the write in progress. Neither prints a peak line.

TEST(InterruptNormalize, WhileReadingNothingIsWritten) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    write_file(dir.file("in.raw"), random_bytes(32 * MiB, 92));
    EioOptions slow;
    slow.delay_ms = 30;  // about 1 s for the input
    slow.log = dir.file("reads.log");
    EioMount mount(dir.file("in.raw"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const std::string log = dir.file("reads.log");
    const auto reading = [&log](const std::string&) { return lines_of(read_file(log)).size() >= 3; };
    Stopped r = signal_when(dir, {mount.file(), "out.raw", "-n"}, SIGTERM, reading);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_FALSE(contains(r.err, "% " + mount.file())) << "a peak line: " << r.err;
    const long long at = number_after(r.err, ":: interrupted at byte ");
    EXPECT_GT(at, 0) << r.err;
    EXPECT_LT(at, static_cast<long long>(32 * MiB)) << r.err;
    EXPECT_TRUE(contains(r.err, "of [" + mount.file() +
                                    "]; [out.raw] was not written; a normalisation does not "
                                    "resume: run it again\n"))
        << r.err;
    EXPECT_EQ(read_file(dir.file("out.raw")), "");
}

TEST(InterruptNormalize, WhileWritingTheOutputStops) {
    TempDir dir;
    const uint64_t size = 64 * MiB;
    write_file(dir.file("in.raw"), random_bytes(size, 93));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The pipe is drained 64 KiB every 5 ms: about 5 s for the whole output.
    std::atomic<uint64_t> drained{0};
    std::thread drain([&] {
        std::string chunk(64 * 1024, '\0');
        for (;;) {
            const ssize_t n = read(fds[0], chunk.data(), chunk.size());
            if (n <= 0) break;
            drained += static_cast<uint64_t>(n);
            usleep(5000);
        }
    });
    const auto writing = [](const std::string& err) { return contains(err, "[rsnw]"); };
    Stopped r = signal_when(dir, {"in.raw", "-", "-n"}, SIGINT, writing, -1, fds[1]);
    close(fds[1]);
    drain.join();
    close(fds[0]);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_FALSE(contains(r.err, "% in.raw")) << "a peak line: " << r.err;
    const long long at = number_after(r.err, ":: interrupted at byte ");
    EXPECT_EQ(at, static_cast<long long>(drained.load())) << r.err;
    EXPECT_LT(drained.load(), size) << "the output was written to its end";
    EXPECT_TRUE(contains(r.err, " of [-]; it holds only the bytes before it; a normalisation "
                                "does not resume: run it again\n"))
        << r.err;
}

// ---------------------------------------------------------------------------
// SIGHUP (the terminal went away) during a copy with -map: the copy stops as
// at SIGTERM, writes the map, prints its closing line, and ends with 129;
// the target holds exactly the bytes the line and the map name.

TEST(InterruptHangup, CopyWritesTheMapAndTheClosingLine) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    // Longer than the reads in flight of 1 MiB buffers, which land and are
    // written after the signal.
    const uint64_t size = 96 * MiB;
    const std::string image = random_bytes(size, 94);
    write_file(dir.file("image.bin"), image);
    EioOptions slow;
    slow.delay_ms = 30;
    slow.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const std::string log = dir.file("reads.log");
    const auto copying = [&log](const std::string&) { return lines_of(read_file(log)).size() >= 4; };
    // A ring of 4 buffers: the reads in flight, which an interrupt lets
    // land and be written, do not cover the source.
    Stopped r =
        signal_when(dir, {mount.file(), "part.bin", "-Write", "-map", "-2"}, SIGHUP, copying);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.err;
    const std::string part = read_file(dir.file("part.bin"));
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), size);
    EXPECT_TRUE(image.compare(0, part.size(), part) == 0) << "the target is no prefix of the source";
    EXPECT_EQ(number_after(r.err, ":: interrupted at byte "), static_cast<long long>(part.size()))
        << r.err;
    EXPECT_TRUE(contains(r.err, "run the same command again with -r\n")) << r.err;
    const std::string map = read_file(dir.file("tarn-map.txt"));
    char area[80];
    snprintf(area, sizeof area, "0x%08llX  0x%08llX  +\n", 0ULL,
             static_cast<unsigned long long>(part.size()));
    EXPECT_TRUE(contains(map, area)) << map;
    // The map's line, then the closing line, then only the closing marks.
    const size_t stop = r.err.find("\n:: interrupted at byte ");
    EXPECT_LT(r.err.find(":: map [tarn-map.txt]: "), stop) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n', stop + 1)), "\ncleanup:OK\n") << r.err;
}

// Started with SIGHUP ignored (nohup), a copy outlives its terminal: the
// hangup does not stop it.
TEST(InterruptHangup, IgnoredAtTheStartItStaysIgnored) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 16 * MiB;
    const std::string image = random_bytes(size, 95);
    write_file(dir.file("image.bin"), image);
    EioOptions slow;
    slow.delay_ms = 30;
    slow.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const std::string log = dir.file("reads.log");
    const auto copying = [&log](const std::string&) { return lines_of(read_file(log)).size() >= 4; };
    Stopped r = signal_when(dir, {mount.file(), "copy.bin", "-Write"}, SIGHUP, copying, -1, -1,
                            /*ignored=*/true);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, ":: interrupted")) << r.err;
    EXPECT_TRUE(read_file(dir.file("copy.bin")) == image);
}

// A comparison of two endless sources stopped by SIGINT: the report says
// what the text says, no verdict of equality and neither source read to
// its end.
TEST(InterruptCompare, JsonVerdictIsIncomplete) {
    TempDir dir;
    const auto comparing = [](const std::string& err) { return contains(err, "MB/s]"); };
    Stopped r = signal_when(dir, {"/dev/zero", "/dev/zero", "-json"}, SIGINT, comparing);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_TRUE(contains(r.err, "!! comparison incomplete.")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"verdict\": \"incomplete\"")) << r.out;
    EXPECT_FALSE(contains(r.out, "\"read_to_end\": true")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"exit_status\": 130")) << r.out;
}

// ---------------------------------------------------------------------------
// Streams that stall: standard input from a pipe whose writer (this test)
// sends nothing and never closes it, or standard output into a pipe that
// nobody reads. One SIGTERM or SIGINT, sent a second after the run shows it
// waits (five progress lines, the normalisation's line of its stage, or for
// a check reading its list, the start), ends it
// promptly with 128 + the signal's number and the interrupt line; the bytes
// a stalled standard output took are the ones the line counts.

// How often `marker` appears in standard error (progress lines are about
// 0.1 s apart).
int count_of(const std::string& err, const std::string& marker) {
    int seen = 0;
    for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) ++seen;
    return seen;
}

struct StallCase {
    const char* name;
    int signal_number;
    bool stalled_output;  // else a stalled standard input
    std::vector<std::string> args;
    std::vector<std::string> lines;  // parts of what standard error must say
    const char* marker = "MB/s]";    // shown while the run waits ...
    int times = 5;                   // ... this often
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class InterruptStalledStream : public ::testing::TestWithParam<StallCase> {};

TEST_P(InterruptStalledStream, FirstSignalEndsTheRun) {
    const StallCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("src.bin"), random_bytes(16 * MiB, 17));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::chrono::steady_clock::time_point seen{};
    const auto waiting = [&](const std::string& err) {
        const auto now = std::chrono::steady_clock::now();
        if (seen == std::chrono::steady_clock::time_point{} && count_of(err, c.marker) >= c.times)
            seen = now;
        return seen != std::chrono::steady_clock::time_point{} && now - seen >= std::chrono::seconds(1);
    };
    Stopped r = c.stalled_output ? signal_when(dir, c.args, c.signal_number, waiting, -1, ends[1])
                                 : signal_when(dir, c.args, c.signal_number, waiting, ends[0]);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - seen).count();
    int pending = -1;
    ioctl(ends[0], FIONREAD, &pending);
    close(ends[0]);
    close(ends[1]);

    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 128 + c.signal_number) << r.err;
    EXPECT_LT(took, 30.0) << r.err;  // a stalled run would wait the full minute
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
    if (c.stalled_output) {
        ASSERT_GT(pending, 0);
        EXPECT_EQ(number_after(r.err, ":: interrupted at byte "), pending) << r.err;
    }
    EXPECT_FALSE(contains(r.out, "SHA1")) << r.out;
    EXPECT_FALSE(contains(r.err, "++ no differences encountered.")) << r.err;
    // The report gives the status the process ends with.
    if (c.args.back() == "-json") {
        EXPECT_TRUE(contains(r.out, "\"exit_status\": " + std::to_string(128 + c.signal_number))) << r.out;
    }
    if (c.args.back() == "-n") {
        EXPECT_FALSE(contains(r.err, "% " + c.args[0])) << "a peak line: " << r.err;
        if (!c.stalled_output) {
            EXPECT_EQ(read_file(dir.file("out.raw")), "");
        }
    }
}

const char* const NO_RESUME = "a digest or a comparison does not resume";
const char* const FROM_STDIN = ":: interrupted at byte 0 of [-]";
const char* const ONTO_STDOUT = "standard output got every byte before it; a copy onto standard output cannot be resumed with -r";
INSTANTIATE_TEST_SUITE_P(
    Streams, InterruptStalledStream,
    ::testing::Values(
        StallCase{"DigestTerm", SIGTERM, false, {"-", "-sha1", "-v"}, {FROM_STDIN, NO_RESUME}},
        StallCase{"DigestInt", SIGINT, false, {"-", "-sha1", "-v"}, {FROM_STDIN, NO_RESUME}},
        StallCase{"CompareInt", SIGINT, false, {"src.bin", "-"}, {"!! comparison incomplete.", NO_RESUME}},
        StallCase{"CopyFromTerm", SIGTERM, false, {"-", "copy.bin", "-Write"},
                  {FROM_STDIN, "[copy.bin] holds every byte before it"}},
        StallCase{"CopyFromInt", SIGINT, false, {"-", "copy.bin", "-Write"},
                  {FROM_STDIN, "[copy.bin] holds every byte before it"}},
        StallCase{"CopyOntoTerm", SIGTERM, true, {"src.bin", "-", "-Write"}, {ONTO_STDOUT}},
        StallCase{"CopyOntoInt", SIGINT, true, {"src.bin", "-", "-Write"}, {ONTO_STDOUT}},
        StallCase{"CheckListTerm", SIGTERM, false, {"-", "-check"},
                  {":: interrupted: the check stopped before its end"}, "", 0},
        StallCase{"CheckListJsonTerm", SIGTERM, false, {"-", "-check", "-json"},
                  {":: interrupted: the check stopped before its end"}, "", 0},
        StallCase{"NormalizeFromTerm", SIGTERM, false, {"-", "out.raw", "-n"},
                  {FROM_STDIN, "; [out.raw] was not written; a normalisation does not resume"}, "[r   ]", 1},
        StallCase{"NormalizeOntoInt", SIGINT, true, {"src.bin", "-", "-n"},
                  {" of [-]; it holds only the bytes before it; a normalisation does not resume"},
                  "[rsnw]", 1}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });


// The lines of a manifest or of a check (also the NEW lines of a check of a
// directory) onto standard output that nobody reads: once the pipe is full the run waits for its reader, and one SIGINT
// ends it with 130 and the interrupt line instead of waiting on.
TEST(InterruptStalledStream, ListLinesOntoAStalledReader) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    std::string list;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "tree/a-file-with-a-long-name-" + std::to_string(i);
        write_file(dir.file(name), std::to_string(i));
        list += std::string(40, '0') + "  " + name + "\n";
    }
    write_file(dir.file("list.sha1"), list);
    write_file(dir.file("few.sha1"), list.substr(0, list.find('\n') + 1));  // the rest are NEW
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    for (const Case& c : {Case{{"tree", "-tree"}, ":: interrupted: the manifest stopped before its end"},
                          Case{{"list.sha1", "-check"}, ":: interrupted: the check stopped before its end"},
                          Case{{"few.sha1", ".", "-check"},
                               ":: interrupted: the check stopped before its end"}}) {
        SCOPED_TRACE(c.args.back());
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::chrono::steady_clock::time_point sent{};
        // Ready once the pipe holds nearly all it can take.
        const auto stalled = [&](const std::string&) {
            int pending = 0;
            ioctl(ends[0], FIONREAD, &pending);
            if (pending < 60000) return false;
            sent = std::chrono::steady_clock::now();
            return true;
        };
        Stopped r = signal_when(dir, c.args, SIGINT, stalled, -1, ends[1]);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        close(ends[0]);
        close(ends[1]);
        ASSERT_TRUE(r.signalled) << r.err;
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_LT(took, 30.0) << r.err;  // a stalled run would wait the full minute
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_FALSE(contains(r.err, "standard output could not be written")) << r.err;
    }
}

}  // namespace
