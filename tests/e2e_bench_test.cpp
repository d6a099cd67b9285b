// End-to-end: the write benchmark on a small tmpfs that fills up: it ends by
// itself, writes whole blocks of its pattern, and reports the megabytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

const std::string kBanner = ":: file compare and hash utility  2025-12-25  tarn developers\n";
constexpr uint64_t kMiB = 1 << 20;

std::string bench_header(const std::string& target) {
    return "OK\n\n[    MB][  average] benchmark write [" + target + "]. Type CTRL+C to exit!\n";
}

// Megabytes shown by the last "\r[%6llu][%4llu MB/s] " line.
long long final_megabytes(const std::string& err) {
    size_t at = err.rfind("\r[");
    if (at == std::string::npos) return -1;
    return std::stoll(err.substr(at + 2, 6));
}

bool all_bytes(const std::string& data, char value) {
    return data.find_first_not_of(value) == std::string::npos;
}

class Bench : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<SmallFs> fs;
    std::string mnt;

    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
        fs = std::make_unique<SmallFs>(SmallFs::TMPFS, 8 * 1024 * 1024);
        if (!fs->ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs->error();
        mnt = fs->dir();
    }
    RunResult run(const std::vector<std::string>& args, const std::string& cwd) {
        RunOptions o;
        o.cwd = cwd;
        return run_tarn(args, o);
    }
};

}  // namespace

// Writes the pattern to the named target until the file system is full;
// the full target is the normal end (exit 0).
TEST_F(Bench, FillsTheTargetWithItsPattern) {
    const std::string target = mnt + "/target";
    struct Case {
        const char* option;
        const char* size_option;  // "" for the default 2 MiB blocks
        char pattern;
        uint64_t block;
    } cases[] = {
        {"-b", "", '\0', 2 * kMiB},
        {"-B", "", '\xff', 2 * kMiB},
        {"-b", "-P2", '\0', 2048},
        {"-B", "-PB", '\xff', kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.size_option);
        std::vector<std::string> args{target, "-Write", c.option, "-l", "-v"};
        if (*c.size_option) args.push_back(c.size_option);
        RunResult r = run(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string data = read_file(target);
        EXPECT_GT(data.size(), 4 * kMiB);
        EXPECT_EQ(data.size() % c.block, 0u);
        EXPECT_TRUE(all_bytes(data, c.pattern));
        const std::string head = kBanner + ":: opening files:" + bench_header(target);
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        EXPECT_NE(r.err.find("\thFileLog.write()\n   ^ERROR: 28, " +
                             std::string(strerror(ENOSPC)) + "\n\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(final_megabytes(r.err), static_cast<long long>(data.size() / kMiB)) << r.err;
        const std::string tail = "\ncleanup:OK\n";
        EXPECT_EQ(r.err.compare(r.err.size() - tail.size(), tail.size(), tail), 0) << r.err;
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

// Small blocks turn direct I/O off; the default keeps it.
TEST_F(Bench, DirectIoFollowsTheBlockSize) {
    if (run_shell("command -v strace >/dev/null").status != 0) GTEST_SKIP() << "no strace";
    const std::string target = mnt + "/target";
    const std::string log = dir.file("strace.log");
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "-P2" : "default");
        std::vector<std::string> argv{"strace", "-f", "-e", "trace=openat,write", "-o", log,
                                      tarn_path(), target, "-Write", "-b", "-l", "-v"};
        if (small) argv.push_back("-P2");
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"};  // no leak check under ptrace
        RunResult r = run_command(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string trace = read_file(log);
        const std::string key = "openat(AT_FDCWD, \"" + target + "\", ";
        size_t at = trace.find(key);
        ASSERT_NE(at, std::string::npos) << trace;
        const std::string flags = trace.substr(at + key.size(), trace.find(')', at) - at - key.size());
        EXPECT_EQ(flags.find("O_DIRECT") != std::string::npos, !small) << flags;
        EXPECT_NE(flags.find("O_WRONLY|O_CREAT|O_TRUNC"), std::string::npos) << flags;
        // Every write to the target moves one whole block.
        const std::string size = small ? "2048" : "2097152";
        EXPECT_NE(trace.find(", " + size + ") = " + size), std::string::npos);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

// Without a target name the benchmark writes "tarn-log.txt" in the working
// directory; a name without -Write is only named in a hint, never touched.
TEST_F(Bench, WritesTheLogFileWithoutATarget) {
    const std::string disk = dir.file("disk.img");
    const std::string disk_data = random_bytes(65536, 9);
    write_file(disk, disk_data);
    struct Case {
        std::vector<std::string> args;
        std::string hint;
    } cases[] = {
        {{"-b", "-l"}, ""},
        {{disk, "-b", "-l", "-v"}, ":: add -Write to overwrite [" + disk + "]\n"},
        {{disk, "-b", "-l", "-q", "-v"}, ":: add -Write to overwrite [" + disk + "]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        RunResult r = run(c.args, mnt);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string data = read_file(mnt + "/tarn-log.txt");
        EXPECT_GT(data.size(), 4 * kMiB);
        EXPECT_EQ(data.size() % (2 * kMiB), 0u);
        EXPECT_TRUE(all_bytes(data, '\0'));
        EXPECT_NE(r.err.find(bench_header("tarn-log.txt")), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(":: add -Write") != std::string::npos, !c.hint.empty()) << r.err;
        if (!c.hint.empty()) {
            EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
        }
        EXPECT_EQ(final_megabytes(r.err), static_cast<long long>(data.size() / kMiB));
        EXPECT_TRUE(read_file(disk) == disk_data);
        ASSERT_EQ(unlink((mnt + "/tarn-log.txt").c_str()), 0);
    }
}

// The -b block is zero bytes also when the memory cannot be locked (and is
// then not cleared by the allocation): locking is taken away, and the
// allocator fills fresh memory with a pattern.
TEST_F(Bench, ZeroPatternWithoutLockedMemory) {
    if (run_shell("command -v setpriv >/dev/null").status != 0) GTEST_SKIP() << "no setpriv";
    write_file(mnt + "/small", "x");
    const std::string unlocked =
        "ulimit -l 0 && GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:"
        "glibc.malloc.perturb=85 exec setpriv --bounding-set=-ipc_lock " + tarn_path() + " ";
    RunOptions o;
    o.cwd = mnt;
    RunResult probe = run_shell(unlocked + "small -v", o);
    ASSERT_EQ(probe.status, 0) << probe.err;
    if (probe.err.find("[LOCKED]") != std::string::npos)
        GTEST_SKIP() << "the memory is still locked (sanitizer builds accept every lock)";
    ASSERT_EQ(unlink((mnt + "/small").c_str()), 0);

    RunResult r = run_shell(unlocked + "-b -l", o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string data = read_file(mnt + "/tarn-log.txt");
    EXPECT_GT(data.size(), 4 * kMiB);
    EXPECT_TRUE(all_bytes(data, '\0'));
}

// A block size beyond any memory, reached by repeated shifts, is refused by
// the allocation (exit 2) instead of wrapping around.
TEST_F(Bench, HugeBlocksGetNoMemory) {
    RunOptions o;
    o.cwd = mnt;
    // Sanitizer builds: a refused allocation returns null, as without them.
    o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1",
             "TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1"};
    RunResult r = run_tarn({"-b", "-l", "-?9", "-?9", "-?9", "-?9", "-?9", "-?9", "-?9"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("benchmark write"), std::string::npos);
    EXPECT_EQ(read_file(mnt + "/tarn-log.txt"), "");
}
