// Imaging failing disks end to end: copies over sources with unreadable
// ranges (the EIO file system, directly and through a loop block device)
// with and without -retry, the rescue map checked by the real ddrescue,
// interrupts by real signals at random moments, and resumes from files,
// streams and devices. Every target is checked against the image with cmp
// or byte for byte, every digest against coreutils.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "tests/fixtures/fault_env.h"
#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SECTOR = 512;  // logical block size of a file and of a loop device
// The exit status of a run that failed (the data is not the source's, or a
// resume was refused).
constexpr int kFailed = 2;

uint64_t file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A process started in the background with its output in files, for tests
// that send it signals.
class Child {
public:
    // stdin_fd: the descriptor the child reads as standard input (-1: /dev/null).
    Child(const std::vector<std::string>& argv, const std::string& dir, int stdin_fd = -1)
        : out_(dir + "/child.out"), err_(dir + "/child.err") {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // Default actions whatever the test runner set.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(int signal_number) { kill(pid_, signal_number); }
    pid_t pid() const { return pid_; }
    // Still running?
    bool running() {
        if (status_ >= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            killed_ = WIFSIGNALED(st);
            return false;
        }
        return true;
    }
    // Exit status (128 + signal when killed), or -1 if it did not end in time.
    int wait(int timeout_ms) {
        for (int waited = 0; running(); waited += 10) {
            if (waited >= timeout_ms) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // It ended by the signal's default action (it had not installed its
    // handler yet), not by exiting.
    bool killed() const { return killed_; }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool killed_ = false;
};

// tarn with args in dir, sent `signal_number` after `delay_ms`; its exit status.
struct Interrupted {
    int status;
    std::string out, err;
    bool killed;
};
Interrupted interrupt_after(const std::string& dir, std::vector<std::string> args, int delay_ms,
                            int signal_number = SIGINT, int stdin_fd = -1) {
    args.insert(args.begin(), tarn_path());
    Child child(args, dir, stdin_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.send(signal_number);
    const int status = child.wait(60000);
    return {status, child.out(), child.err(), child.killed()};
}

// tarn with args in dir, sent `signal_number` once `ready()` holds (polled
// every 5 ms, for at most 60 s) or at once when tarn ended before that; ready
// names an observable state of the run, such as a read the fault fixture
// logged or a file that grew, so that the signal lands while the run is at
// work however slowly the machine starts it. `was_ready` tells which.
template <typename Ready>
Interrupted interrupt_when(const std::string& dir, std::vector<std::string> args, Ready ready,
                           int signal_number, bool& was_ready) {
    args.insert(args.begin(), tarn_path());
    Child child(args, dir);
    was_ready = false;
    for (int waited = 0; waited < 60000 && child.running(); waited += 5) {
        if ((was_ready = ready())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.send(signal_number);
    const int status = child.wait(60000);
    return {status, child.out(), child.err(), child.killed()};
}

// Whether the fault fixture's log holds a served read.
bool a_read_served(const std::string& log) {
    for (const std::string& line : lines_of(read_file(log))) {
        unsigned long long off = 0, n = 0;
        long long result = 0;
        if (sscanf(line.c_str(), "%llu %llu %lld", &off, &n, &result) == 3 && result > 0) return true;
    }
    return false;
}

// The number after "interrupted at byte " in the stop line, or -1.
int64_t stopped_at(const std::string& err) {
    const std::string key = ":: interrupted at byte ";
    const size_t at = err.find(key);
    if (at == std::string::npos) return -1;
    return std::stoll(err.substr(at + key.size()));
}

// ---------------------------------------------------------------------------
// Copies over unreadable ranges, 1 MiB buffers (-PB), with a digest: the
// target is as long as the source; the good bytes are the image's; the bad
// bytes are 0xAD exactly over the failed buffers, or with -retry exactly over
// the failing sectors; one exact line per failed buffer or per run of
// failing sectors; the digest is that of the target's bytes, followed by the
// line that says it covers unreadable blocks; the run fails.

struct CopyCase {
    const char* name;
    uint64_t size;
    std::vector<ByteRange> bad;
    bool via_loop;
    bool retry;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class RescueCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(RescueCopy, TargetHoldsEveryReadableByteAndFillOnlyWhereReadsFail) {
    SKIP_WITHOUT_FUSE();
    const CopyCase& c = GetParam();
    TempDir dir;
    const std::string image = random_bytes(c.size, 61);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = c.bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    std::string source = mount.file();
    std::unique_ptr<LoopDevice> loop;
    if (c.via_loop) {
        loop = std::make_unique<LoopDevice>(mount.file(), true);
        ASSERT_TRUE(loop->ok()) << loop->error();
        source = loop->path();
    }

    std::vector<std::string> args{source, dir.file("target.bin"), "-Write", "-PB", "-sha1"};
    if (c.retry) args.push_back("-retry");
    RunResult r = run_tarn_in(dir, args);

    const std::vector<ByteRange> areas = unreadable_areas(c.bad, c.retry ? SECTOR : MiB, c.size);
    const std::string expected = filled(image, areas);
    std::vector<std::string> expected_lines;
    if (c.retry) {
        // One line per run of failing sectors within each buffer.
        for (const ByteRange& a : areas)
            for (uint64_t at = a.start; at < a.start + a.length;) {
                const uint64_t to = std::min(a.start + a.length, (at / MiB + 1) * MiB);
                expected_lines.push_back(addr_line(at, MiB, expected_lines.size() + 1, to - at));
                at = to;
            }
    } else {
        for (size_t i = 0; i < areas.size(); ++i)
            for (uint64_t b = areas[i].start; b < areas[i].start + areas[i].length; b += MiB)
                expected_lines.push_back(addr_line(b, MiB, expected_lines.size() + 1));
    }
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_EQ(lines_starting(r.err, " addr "), expected_lines) << r.err;
    const std::string target = read_file(dir.file("target.bin"));
    EXPECT_EQ(target.size(), c.size);
    EXPECT_TRUE(target == expected) << "the target is not the image with fill exactly where reads fail";
    const std::string digest = sha1_of(expected, dir.path());
    EXPECT_TRUE(contains(r.err, digest + "  " + source + "\n!! the digest covers " +
                                    std::to_string(expected_lines.size()) +
                                    " unreadable blocks read as 0xAD\n"))
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RescueCopy,
    ::testing::Values(
        CopyCase{"OneRange", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, false, false},
        CopyCase{"OneRangeRetry", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, false, true},
        CopyCase{"OneRangeOnADevice", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, true, false},
        CopyCase{"OneRangeOnADeviceRetry", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, true, true},
        // Unaligned ranges, two in one buffer, one across a buffer boundary.
        CopyCase{"SeveralRangesRetry", 8 * MiB,
                 {{1 * MiB + 100, 10}, {1 * MiB + 700 * KiB, 3000}, {5 * MiB - 1000, 2000}}, false, true},
        CopyCase{"SeveralRangesOnADevice", 8 * MiB,
                 {{1 * MiB + 100, 10}, {1 * MiB + 700 * KiB, 3000}, {5 * MiB - 1000, 2000}}, true, false},
        // The first and the last buffer; the last one shorter than a buffer.
        CopyCase{"FirstAndLastBuffer", 4 * MiB + 10000, {{0, 512}, {4 * MiB + 8192, 100}}, false, false},
        CopyCase{"FirstAndLastBufferRetry", 4 * MiB + 10000, {{0, 512}, {4 * MiB + 8192, 100}}, false, true},
        CopyCase{"FirstAndLastBufferOnADeviceRetry", 4 * MiB + 64 * KiB, {{0, 512}, {4 * MiB + 8192, 100}},
                 true, true}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// -retry narrows to the device's logical block size: on a loop device of
// 4096-byte blocks a 100-byte bad range costs a whole 4096-byte block.
TEST(RescueRetry, NarrowsToTheLogicalBlockSizeOfTheDevice) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 4 * MiB;
    const std::string image = random_bytes(size, 107);
    write_file(dir.file("image.bin"), image);
    const ByteRange bad{2 * MiB + 5000, 100};
    EioOptions options;
    options.bad = {bad};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    RunResult loop = run_command({"losetup", "-f", "--show", "-r", "-b", "4096", mount.file()});
    ASSERT_EQ(loop.status, 0) << loop.err;
    const std::string device = lines_of(loop.out).at(0);

    RunResult r = run_tarn_in(dir, {device, dir.file("target.bin"), "-Write", "-PB", "-retry"});
    run_command({"losetup", "-d", device});

    const std::vector<ByteRange> areas = unreadable_areas({bad}, 4096, size);
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_EQ(lines_starting(r.err, " addr "),
              std::vector<std::string>{addr_line(areas[0].start, MiB, 1, 4096)});
    EXPECT_TRUE(read_file(dir.file("target.bin")) == filled(image, areas));
}

// A buffer that fails everywhere: -retry gives up after its bound of failing
// reads, says so, and delivers the rest of the buffer as 0xAD, in seconds.
TEST(RescueRetry, GivesUpOnABufferThatFailsEverywhere) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string image = random_bytes(4 * MiB, 67);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    for (uint64_t at = MiB; at < 2 * MiB; at += 2 * SECTOR) options.bad.push_back({at, 1});
    options.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {mount.file(), dir.file("target.bin"), "-Write", "-PB", "-retry"});

    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_TRUE(contains(r.err, ":: -retry gave up on the buffer at 100000")) << r.err;
    const std::string target = read_file(dir.file("target.bin"));
    ASSERT_EQ(target.size(), 4 * MiB);
    EXPECT_TRUE(target.substr(0, MiB) == image.substr(0, MiB));
    EXPECT_TRUE(target.substr(2 * MiB) == image.substr(2 * MiB));
    // Every failing sector is fill; good sectors are the image's or fill.
    for (uint64_t at = MiB; at < 2 * MiB; at += SECTOR) {
        const std::string got = target.substr(at, SECTOR);
        if ((at / SECTOR) % 2 == 0)
            EXPECT_EQ(got, std::string(SECTOR, '\xAD')) << at;
        else
            EXPECT_TRUE(got == image.substr(at, SECTOR) || got == std::string(SECTOR, '\xAD')) << at;
    }
    // The bound: at most 64 failing reads for the buffer (one is the first read).
    uint64_t failing = 0;
    for (const std::string& line : lines_of(read_file(dir.file("reads.log"))))
        if (line.size() > 3 && line.compare(line.size() - 3, 3, " -5") == 0) ++failing;
    EXPECT_LE(failing, 64u);
}

// ---------------------------------------------------------------------------
// The map (-map) in the mapfile format of ddrescue: the real ddrescue must
// accept it and, told to retry the bad areas (-r1), read nothing but them;
// afterwards the target differs from the image exactly in the failing
// sectors.

struct MapArea {
    uint64_t position, size;
    char status;
};

// The areas of a mapfile, or an empty list when a line does not parse.
std::vector<MapArea> map_areas(const std::string& text) {
    std::vector<MapArea> out;
    bool current_seen = false;
    for (const std::string& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        if (!current_seen) {
            current_seen = true;
            continue;
        }
        unsigned long long pos = 0, size = 0;
        char status = 0;
        if (sscanf(line.c_str(), "0x%llx 0x%llx %c", &pos, &size, &status) != 3) return {};
        out.push_back({pos, size, status});
    }
    return out;
}

std::string ddrescue_skip_reason() {
    if (run_shell("command -v ddrescue >/dev/null").status != 0)
        return "ddrescue is missing (Debian package gddrescue; scripts/setup.sh installs it)";
    return {};
}

class RescueMap : public ::testing::TestWithParam<bool> {};

TEST_P(RescueMap, DdrescueRetriesExactlyTheBadAreas) {
    SKIP_WITHOUT_FUSE();
    const std::string why = ddrescue_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    const bool retry = GetParam();
    TempDir dir;
    const uint64_t size = 8 * MiB;
    const std::string image = random_bytes(size, 71);
    write_file(dir.file("image.bin"), image);
    const std::vector<ByteRange> bad{{3 * MiB + 64 * KiB, 4 * KiB}, {6 * MiB + 1000, 100}};
    EioOptions options;
    options.bad = bad;
    options.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    std::vector<std::string> args{mount.file(), dir.file("target.bin"), "-Write", "-PB", "-map"};
    if (retry) args.push_back("-retry");
    RunResult r = run_tarn_in(dir, args);
    EXPECT_EQ(r.status, kFailed) << r.err;

    // tarn's map: read areas '+', the failing sectors '-' (the passes trim
    // and scrape every failed buffer, with or without retries).
    const std::string map = read_file(dir.file("tarn-map.txt"));
    const std::vector<ByteRange> holes = unreadable_areas(bad, SECTOR, size);
    std::vector<MapArea> expected;
    uint64_t at = 0;
    for (const ByteRange& h : holes) {
        if (h.start > at) expected.push_back({at, h.start - at, '+'});
        expected.push_back({h.start, h.length, '-'});
        at = h.start + h.length;
    }
    if (at < size) expected.push_back({at, size - at, '+'});
    const std::vector<MapArea> got = map_areas(map);
    ASSERT_EQ(got.size(), expected.size()) << map;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].position, expected[i].position) << map;
        EXPECT_EQ(got[i].size, expected[i].size) << map;
        EXPECT_EQ(got[i].status, expected[i].status) << map;
    }

    // ddrescue takes the map and retries only its bad areas.
    write_file(dir.file("reads.log"), "");
    RunResult dd = run_command({"ddrescue", "-d", "-r1", mount.file(), dir.file("target.bin"),
                                dir.file("tarn-map.txt")},
                               in_dir(dir));
    ASSERT_EQ(dd.status, 0) << dd.out << dd.err << map;
    const std::vector<std::string> requests = lines_of(read_file(dir.file("reads.log")));
    EXPECT_FALSE(requests.empty()) << "ddrescue read nothing";
    for (const std::string& line : requests) {
        unsigned long long off = 0, n = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%llu %llu", &off, &n), 2) << line;
        bool inside = false;
        for (const ByteRange& h : holes) inside = inside || (off >= h.start && off + n <= h.start + h.length);
        EXPECT_TRUE(inside) << "ddrescue read outside the bad areas: " << line;
    }
    // Now only the failing sectors differ from the image (tarn's 0xAD).
    const std::string target = read_file(dir.file("target.bin"));
    EXPECT_TRUE(target == filled(image, unreadable_areas(bad, SECTOR, size)));
}

INSTANTIATE_TEST_SUITE_P(Narrowing, RescueMap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithRetry" : "WholeBuffers");
                         });

// ---------------------------------------------------------------------------
// Interrupts by real signals at random moments of a copy (SIGINT and
// SIGTERM in turn), then resumes with -r, themselves interrupted: after
// every interrupt the run ends with 128 + the signal, says where it stopped,
// prints no digest, and the target is an exact prefix of the source made
// of whole written buffers, never shorter than before; the last resume
// completes it, and its digest covers the whole target.

std::string sha256_of_file(const std::string& path) { return tool_digest("sha256sum", path); }

TEST(RescueInterrupt, RandomInterruptsThenResumesGiveTheWholeImage) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 64 * MiB;
    const uint64_t page = 2 * MiB;  // the default buffer
    const std::string image = random_bytes(size, 73);
    write_file(dir.file("image.bin"), image);
    // A slow source: 64 reads of 1 MiB, 40 ms each, about 2.6 s a copy, so that
    // the longest delay (900 ms) still lands inside the first run.
    EioOptions slow;
    slow.delay_ms = 40;
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::string target = dir.file("part.bin");

    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    const unsigned seed = random();
    random.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> delay(30, 900);

    uint64_t length = 0;
    int interrupts = 0;
    for (int round = 0; round < 6 && length < size; ++round) {
        std::vector<std::string> args{mount.file(), target, "-Write", "-sha256"};
        if (round > 0) args.push_back("-r");
        const int signal_number = round % 2 == 0 ? SIGINT : SIGTERM;
        const int ms = delay(random);
        Interrupted r = interrupt_after(dir.path(), args, ms, signal_number);
        SCOPED_TRACE("round " + std::to_string(round) + " after " + std::to_string(ms) + " ms");
        const uint64_t now = file_size(target);
        const std::string data = read_file(target);
        EXPECT_TRUE(data == image.substr(0, data.size())) << "the target is no prefix of the source";
        EXPECT_GE(now, length) << "the target was cut below what was written";
        if (r.status == 0) {  // it finished before the signal came
            EXPECT_EQ(now, size);
            length = now;
            break;
        }
        EXPECT_EQ(r.status, 128 + signal_number) << r.err;
        if (r.killed) {  // the signal came before the process could take it
            EXPECT_EQ(now, length);
            continue;
        }
        ++interrupts;
        EXPECT_TRUE(now % page == 0 || now == size) << now;
        EXPECT_EQ(stopped_at(r.err), static_cast<int64_t>(now)) << r.err;
        EXPECT_TRUE(contains(r.err, "run the same command again with -r")) << r.err;
        EXPECT_FALSE(contains(r.err, "  " + mount.file() + "\n")) << "a digest line: " << r.err;
        length = now;
    }
    EXPECT_GT(interrupts, 0) << "no run was interrupted";

    RunResult last = run_tarn_in(dir, {mount.file(), target, "-Write", "-sha256", "-r"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(run_command({"cmp", dir.file("image.bin"), target}).status, 0);
    EXPECT_TRUE(contains(last.err, sha256_of_file(dir.file("image.bin")) + "  " + mount.file() + "\n"))
        << last.err;
}

// An interrupted digest or comparison says where it stopped, prints no
// digest and no verdict of equality, and ends with 128 + the signal.
class RescueInterruptReading : public ::testing::TestWithParam<bool> {};

TEST_P(RescueInterruptReading, NoResultOfTheWhole) {
    SKIP_WITHOUT_FUSE();
    const bool compare = GetParam();
    TempDir dir;
    const std::string image = random_bytes(64 * MiB, 79);
    write_file(dir.file("image.bin"), image);
    // 64 reads of 1 MiB, 150 ms each, one at a time: about 10 s for the
    // whole source. The signal comes once the first read was served, so that
    // the run is at work and far from its end even on a loaded machine (the
    // interrupted run ends within a read of the signal).
    EioOptions slow;
    slow.delay_ms = 150;
    slow.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    std::vector<std::string> args{mount.file()};
    if (compare) args.push_back(dir.file("image.bin"));
    bool reading = false;
    Interrupted r = interrupt_when(
        dir.path(), args, [&] { return a_read_served(slow.log); }, SIGTERM, reading);
    ASSERT_TRUE(reading) << "tarn ended before any read was served: " << r.err;
    ASSERT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_GT(stopped_at(r.err), -1) << r.err;
    EXPECT_EQ(r.out.find(mount.file()), std::string::npos) << "a digest line: " << r.out;
    EXPECT_FALSE(contains(r.err, "++ no differences encountered.")) << r.err;
    if (compare) {
        EXPECT_TRUE(contains(r.err, "!! comparison incomplete. ")) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RescueInterruptReading, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Compare" : "Digest");
                         });

// A second interrupt ends the run at once; the first only asks the run to
// stop, which a copy with -retry sees after narrowing the unreadable buffer
// in progress (up to 10 s). Every read of the fault fixture's file fails,
// each 1 s after it was asked for: the first signal comes once the
// narrowing has begun (two failed reads logged), the second a second later,
// and the run ends within a read or two of it, long before the narrowing
// would.
TEST(RescueInterrupt, SecondInterruptEndsAtOnce) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(4 * MiB, 80));
    EioOptions failing;
    failing.bad = {{0, 4 * MiB}};
    failing.bad_delay_ms = 1000;
    failing.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), failing);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const auto failed_reads = [&failing] {
        int count = 0;
        for (const std::string& line : lines_of(read_file(failing.log))) {
            unsigned long long off = 0, n = 0;
            long long result = 0;
            if (sscanf(line.c_str(), "%llu %llu %lld", &off, &n, &result) == 3 && result < 0) ++count;
        }
        return count;
    };
    Child child({tarn_path(), mount.file(), dir.file("out.bin"), "-Write", "-retry"}, dir.path());
    for (int waited = 0; waited < 30000 && child.running() && failed_reads() < 2; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(failed_reads(), 2) << "tarn never narrowed the failing buffer: " << child.err();
    child.send(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(child.running()) << "the first interrupt ended the narrowing: " << child.err();
    child.send(SIGINT);
    EXPECT_EQ(child.wait(5000), 128 + SIGINT) << child.err();
}

// The write benchmark, which ends at an interrupt, prints its final line:
// the megabytes it counts are those the target holds, in whole blocks.
TEST(RescueInterrupt, WriteBenchmarkPrintsItsFinalLine) {
    SKIP_WITHOUT_ROOT();
    SmallFs fs(SmallFs::TMPFS, 1024 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    // The signal comes once the benchmark has written its first bytes.
    const std::string log = fs.dir() + "/tarn-log.txt";
    bool writing = false;
    Interrupted r = interrupt_when(
        fs.dir(), {"-b", "-l", "-P0"},
        [&] {
            struct stat st;
            return stat(log.c_str(), &st) == 0 && st.st_size > 0;
        },
        SIGINT, writing);
    ASSERT_TRUE(writing) << "the benchmark ended before it wrote: " << r.err;
    ASSERT_EQ(r.status, 128 + SIGINT) << r.err;
    const uint64_t written = file_size(fs.dir() + "/tarn-log.txt");
    EXPECT_EQ(written % 512, 0u);
    EXPECT_LT(written, 1024 * MiB) << "the benchmark filled the file system instead";
    // The last line drawn is the final one, with the whole count.
    const size_t last = r.err.rfind('\r');
    ASSERT_NE(last, std::string::npos) << r.err;
    unsigned long long mb = 0, rate = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + last, "\r[%llu][%llu MB/s]", &mb, &rate), 2) << r.err;
    EXPECT_EQ(mb, written / MiB);
}

// ---------------------------------------------------------------------------
// Resume from a stream: the first run is interrupted while it copies what a
// decompressor sends; the resume reads and drops the target's length of the
// same stream, and the target ends up equal to the image, with the digest of
// all of it. A stream that ends before that length, or that differs from the
// target (seen when a digest reads the target back), is refused and the
// target is left as it was.

TEST(RescueResume, FromAStreamGivesTheImage) {
    if (run_shell("command -v zstd >/dev/null").status != 0) GTEST_SKIP() << "zstd is missing";
    TempDir dir;
    const uint64_t size = 48 * MiB;
    const std::string image = random_bytes(size, 83);
    write_file(dir.file("image.bin"), image);
    ASSERT_EQ(run_command({"zstd", "-q", "-1", dir.file("image.bin"), "-o", dir.file("image.zst")}).status, 0);
    const RunResult unpacked = run_command({"zstdcat", dir.file("image.zst")});
    ASSERT_TRUE(unpacked.out == image);

    // zstdcat's stream into a pipe, 1 MiB at a time with pauses, so that the
    // copy is interrupted in the middle of it.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the child holds only the read end
    Child copy({tarn_path(), "-", "part.bin", "-Write"}, dir.path(), fds[0]);
    close(fds[0]);
    std::thread feeder([&] {
        for (uint64_t at = 0; at < size; at += MiB) {
            if (write(fds[1], unpacked.out.data() + at, MiB) != static_cast<ssize_t>(MiB)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fds[1]);
    });
    // Interrupted once the copy has written something.
    for (int waited = 0; waited < 10000 && file_size(dir.file("part.bin")) == 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    copy.send(SIGINT);
    const int status = copy.wait(20000);
    feeder.join();
    ASSERT_EQ(status, 128 + SIGINT) << copy.err();
    const std::string part = read_file(dir.file("part.bin"));
    ASSERT_GT(part.size(), 0u) << copy.err() << copy.out();
    ASSERT_LT(part.size(), size) << copy.err();
    EXPECT_TRUE(part == image.substr(0, part.size()));
    EXPECT_TRUE(contains(copy.err(), "fed the same stream from its start")) << copy.err();

    // The resume drops the stream's first part.size() bytes.
    RunResult resumed = run_shell("zstdcat image.zst | " + tarn_path() + " - part.bin -Write -r -sha256",
                                  in_dir(dir));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(run_command({"cmp", dir.file("image.bin"), dir.file("part.bin")}).status, 0);
    EXPECT_TRUE(contains(resumed.err, tool_digest("sha256sum", dir.file("image.bin")) + "  -\n"))
        << resumed.err;

    // Streams that cannot be the one of this copy.
    write_file(dir.file("short.bin"), image.substr(0, 2 * MiB));
    struct Refusal {
        const char* feed;
        const char* digest;
        const char* message;
    };
    for (const Refusal& c : {Refusal{"head -c 1000 image.bin", "", "!! the stream ended after 1000 bytes"},
                             Refusal{"head -c 3000000 /dev/zero", "-sha1",
                                     "!! the stream differs from the target at byte 0"}}) {
        SCOPED_TRACE(c.feed);
        RunResult r = run_shell(std::string(c.feed) + " | " + tarn_path() + " - short.bin -Write -r " +
                                    c.digest,
                                in_dir(dir));
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(read_file(dir.file("short.bin")) == image.substr(0, 2 * MiB)) << "the target changed";
    }
}

// Resume onto a device: the length written cannot be read from a device,
// so -r without a map is refused; with the map of the interrupted copy it
// completes the device to equal the source.
TEST(RescueResume, OntoADeviceNeedsTheMap) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    // Longer than the reads in flight of 1 MiB buffers, which an interrupt
    // lets land and writes.
    const uint64_t size = 96 * MiB;
    const std::string image = random_bytes(size, 89);
    write_file(dir.file("image.bin"), image);
    const std::string old_data(size, '\x5A');  // what the device held before
    write_file(dir.file("disk.bin"), old_data);
    LoopDevice device(dir.file("disk.bin"));
    ASSERT_TRUE(device.ok()) << device.error();
    EioOptions slow;
    slow.delay_ms = 20;  // about 2 s for the whole source
    slow.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), slow);
    ASSERT_TRUE(mount.ok()) << mount.error();

    // Interrupted once the source has served a few reads.
    Child copy({tarn_path(), mount.file(), device.path(), "-Write", "-map", "-PB"}, dir.path());
    for (int waited = 0; waited < 10000 && lines_of(read_file(dir.file("reads.log"))).size() < 6;
         waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    copy.send(SIGINT);
    const Interrupted first{copy.wait(20000), copy.out(), copy.err(), copy.killed()};
    ASSERT_EQ(first.status, 128 + SIGINT) << first.err;
    const int64_t at = stopped_at(first.err);
    ASSERT_GT(at, 0) << first.err;
    ASSERT_LT(at, static_cast<int64_t>(size)) << first.err;
    // The device holds the source up to there and its old bytes after it.
    const std::string held = read_file(device.path());
    ASSERT_EQ(held.size(), size);
    EXPECT_TRUE(held.substr(0, at) == image.substr(0, at));
    EXPECT_TRUE(held.substr(at) == old_data.substr(at)) << "the interrupt lost or cut bytes";
    const std::string map = read_file(dir.file("tarn-map.txt"));
    const std::vector<MapArea> areas = map_areas(map);
    ASSERT_EQ(areas.size(), 2u) << map;
    EXPECT_EQ(areas[0].status, '+');
    EXPECT_EQ(areas[0].size, static_cast<uint64_t>(at));
    EXPECT_EQ(areas[1].status, '?');

    RunResult refused = run_tarn_in(dir, {mount.file(), device.path(), "-Write", "-r"});
    EXPECT_EQ(refused.status, kFailed) << refused.err;
    EXPECT_TRUE(contains(refused.err, "!! -r onto a device needs the map of the copy (-map)")) << refused.err;

    RunResult resumed = run_tarn_in(dir, {mount.file(), device.path(), "-Write", "-r", "-map", "-sha256"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(run_command({"cmp", dir.file("image.bin"), device.path()}).status, 0);
    EXPECT_TRUE(contains(resumed.err, tool_digest("sha256sum", dir.file("image.bin")) + "  " +
                                          mount.file() + "\n"))
        << resumed.err;
    EXPECT_EQ(map_areas(read_file(dir.file("tarn-map.txt"))).size(), 1u);
}

// A resume whose position cannot be established is refused, never run from
// 0 or from the end; a digest of a copy that did not write the whole source
// is not printed.
TEST(RescueResume, PositionsThatCannotBeEstablishedAreRefused) {
    TempDir dir;
    const std::string image = random_bytes(3 * MiB, 97);
    write_file(dir.file("image.bin"), image);
    write_file(dir.file("longer.bin"), image + "tail");
    write_file(dir.file("half.bin"), image.substr(0, MiB));
    write_file(dir.file("past.bin"), image.substr(0, 5 * MiB / 2));
    // A map that says more was rescued than the target holds (and, for
    // past.bin, less: a resume without the map would keep its last half
    // MiB, which the map does not mark rescued).
    write_file(dir.file("tarn-map.txt"),
               "# current_pos  current_status  current_pass\n0x00200000     ?               1\n"
               "#      pos        size  status\n0x00000000  0x00200000  +\n0x00200000  0x00100000  ?\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
        const char* untouched;  // a file that must keep its bytes
    };
    const std::vector<Case> cases{
        {{"image.bin", "-", "-Write", "-r"}, "!! -r needs a target whose length can be read", nullptr},
        {{"image.bin", "longer.bin", "-Write", "-r"}, "more than the source has", "longer.bin"},
        {{"image.bin", "half.bin", "-Write", "-r", "-map"}, "says bytes up to 2097152 were rescued", "half.bin"},
        {{"image.bin", "half.bin", "-Write", "-a", "-map"}, "!! -map keeps the positions of the source", "half.bin"},
        {{"image.bin", "past.bin", "-Write", "-r"},
         "!! the map [tarn-map.txt] marks bytes of the first 2621440 of [past.bin] as not rescued", "past.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const std::string before = c.untouched ? read_file(dir.file(c.untouched)) : "";
        RunResult r = run_tarn_in(dir, c.args);
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.out.empty() || c.args[1] != "-") << "data on standard output";
        if (c.untouched) {
            EXPECT_TRUE(read_file(dir.file(c.untouched)) == before) << "the target changed";
        }
    }
    // A target that holds no more than the map marks rescued resumes
    // without the map as ever.
    write_file(dir.file("prefix.bin"), image.substr(0, 2 * MiB));
    RunResult r = run_tarn_in(dir, {"image.bin", "prefix.bin", "-Write", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("prefix.bin")) == image);
}

TEST(RescueDigest, NoDigestLineForACopyThatDidNotWriteTheWholeSource) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(6 * MiB, 101));
    write_file(dir.file("small.bin"), std::string(4 * MiB, '\0'));
    LoopDevice device(dir.file("small.bin"));
    ASSERT_TRUE(device.ok()) << device.error();
    RunResult r = run_tarn_in(dir, {"image.bin", device.path(), "-Write", "-sha1"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_TRUE(contains(r.err, "Not enough space left")) << r.err;
    EXPECT_FALSE(contains(r.err, "  image.bin\n")) << "a digest line: " << r.err;
}

// ---------------------------------------------------------------------------
// A read of a source of known size that the kernel shortens at an unreadable
// region (FUSE sends a 2 MiB read as two 1 MiB requests and returns the good
// first one alone) is read again for the rest of the buffer, so that buffer i
// still starts at i x 2 MiB: a compare with the image then reports exactly
// the words of the unreadable part, nothing shifted, and finishes at once
// (before, it paired buffers 1 MiB apart and took minutes).

class RescueShortRead : public ::testing::TestWithParam<bool> {};

TEST_P(RescueShortRead, CompareReportsOnlyTheUnreadablePart) {
    SKIP_WITHOUT_FUSE();
    const bool retry = GetParam();
    TempDir dir;
    const uint64_t size = 8 * MiB;
    const std::string image = random_bytes(size, 103);
    write_file(dir.file("image.bin"), image);
    const ByteRange bad{3 * MiB + 64 * KiB + 100, 4 * KiB};
    EioOptions options;
    options.bad = {bad};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    std::vector<std::string> args{mount.file(), dir.file("image.bin")};
    if (retry) args.push_back("-retry");
    RunResult r = run_tarn_in(dir, args);
    ASSERT_FALSE(r.timed_out);

    // The 2 MiB read at 2 MiB returns its good first MiB; the rest, from
    // 3 MiB to the end of the buffer, fails: it is the unreadable block, or
    // with -retry only its failing sectors are.
    const ByteRange area = retry ? unreadable_areas({bad}, SECTOR, size).at(0) : ByteRange{3 * MiB, MiB};
    EXPECT_EQ(lines_starting(r.err, " addr "),
              std::vector<std::string>{addr_line(area.start, 2 * MiB, 1, retry ? area.length : 0)});
    EXPECT_EQ(r.status, kFailed) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, "!! files are different. "));
    EXPECT_FALSE(contains(r.err, "file is smaller")) << r.err.substr(0, 2000);
    // The records: one pair per 8-byte word of the unreadable part, the
    // unreadable side all AD; no other word differs.
    std::vector<uint64_t> offsets;
    size_t records = 0;
    for (const std::string& line : lines_of(r.err)) {
        unsigned long long off = 0;
        char bytes[32] = {};
        if (sscanf(line.c_str(), "%llx:[%19[0-9a-f ]]", &off, bytes) != 2) continue;
        ++records;
        if (std::string(bytes) == "adad adad adad adad") offsets.push_back(off);
    }
    std::vector<uint64_t> expected;
    for (uint64_t off = area.start; off < area.start + area.length; off += 8) expected.push_back(off);
    EXPECT_TRUE(offsets == expected) << offsets.size() << " filled words, " << expected.size() << " expected";
    EXPECT_EQ(records, 2 * expected.size());
}

INSTANTIATE_TEST_SUITE_P(Narrowing, RescueShortRead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithRetry" : "RestOfTheBuffer");
                         });

}  // namespace
