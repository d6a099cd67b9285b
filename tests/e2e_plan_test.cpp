// The buffer plan that a run picks: a digest or read benchmark of a large
// file gets a ring of 16 buffers or more so that reads can be in flight;
// small inputs, streams, explicit -# forms and the other jobs keep theirs.
// -v shows the plan used and the transfer engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/rk_uring.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string count_of(const std::string& err) {
    const std::string key = "blocks for file IO, count ";
    const size_t at = err.find(key);
    if (at == std::string::npos) return "none";
    return err.substr(at + key.size(), err.find('\n', at) - at - key.size());
}

// A file of size bytes, random in its first and last MiB (seeds seed and
// seed + 1) and a hole between them, so that a large source costs no disk.
void write_sparse(const std::string& path, uint64_t size, unsigned seed) {
    write_file(path, random_bytes(MiB, seed));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size - MiB)), 0);
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string tail = random_bytes(MiB, seed + 1);
    fwrite(tail.data(), 1, tail.size(), f);
    fclose(f);
}

// Drops the file's pages from the page cache, as for a file not read for a
// while.
void evict(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The share of the file's pages in the page cache (0 to 1), as mincore(2)
// tells it over a mapping of the file; -1 when it cannot tell.
double resident_share(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    const off_t size = lseek(fd, 0, SEEK_END);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = size > 0 ? mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0)
                         : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return -1;
    std::vector<unsigned char> in((static_cast<size_t>(size) + page - 1) / page);
    double share = -1;
    if (mincore(map, static_cast<size_t>(size), in.data()) == 0) {
        size_t pages = 0;
        for (unsigned char c : in) pages += c & 1;
        share = static_cast<double>(pages) / static_cast<double>(in.size());
    }
    munmap(map, static_cast<size_t>(size));
    return share;
}

TEST(Plan, LargeSeekableDigestsGetARingForReadsInFlight) {
    TempDir dir;
    write_file(dir.file("small.bin"), random_bytes(4096, 3));
    write_sparse(dir.file("large.bin"), 64 * MiB, 4);
    const std::string large_digest = tool_digest("sha1sum", dir.file("large.bin"));

    struct Case {
        std::vector<std::string> args;
        const char* count;
        bool digest_first;  // the first output line is the large file's SHA-1
    } cases[] = {
        {{"large.bin", "-v"}, "16", true},
        {{"large.bin", "-v", "-1"}, "2", true},  // an explicit count wins
        {{"large.bin", "-v", "-5"}, "32", true},
        {{"small.bin", "-v"}, "2", false},
        {{"-", "-v"}, "2", true},  // a pipe, of whatever length
        {{"large.bin", "large.bin", "-v"}, "16", false},  // a compare keeps its own plan
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunOptions opts = in_dir(dir);
        if (c.args[0] == "-") opts.stdin_data = read_file(dir.file("large.bin"));
        RunResult r = run_tarn(c.args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err), c.count) << r.err;
        EXPECT_TRUE(r.err.find(":: io_uring: up to ") != std::string::npos ||
                    r.err.find(":: one read at a time") != std::string::npos)
            << r.err;
        if (c.digest_first) {
            EXPECT_NE(r.out.find(large_digest + "  "), std::string::npos) << r.out;
        }
    }
}

TEST(Plan, TheEnvironmentSwitchShowsTheOneCallEngine) {
    TempDir dir;
    write_file(dir.file("small.bin"), random_bytes(4096, 3));
    RunOptions opts = in_dir(dir);
    opts.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_tarn({"small.bin", "-v"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(":: one read at a time\n"), std::string::npos) << r.err;
    // A copy names its writes too.
    r = run_tarn({"small.bin", "copy.bin", "-Write", "-v"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(":: one read and one write at a time\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("copy.bin")), read_file(dir.file("small.bin")));
}

// A copy with rings says how many transfers it keeps in flight: at most 32
// reads and 16 writes, and never more than its ring has buffers.
TEST(Plan, ACopyShowsItsWritesInFlight) {
    if (!rk_uring_usable()) GTEST_SKIP() << "no submission ring can be set up here";
    TempDir dir;
    write_file(dir.file("small.bin"), random_bytes(4096, 3));
    for (const auto& [plan, line] : {std::pair<const char*, const char*>{
                                         "", ":: io_uring: up to 32 reads and 16 writes in flight "
                                             "per file or device\n"},
                                     {"-2", ":: io_uring: up to 4 reads and 4 writes in flight "
                                            "per file or device\n"}}) {
        std::vector<std::string> args{"small.bin", "copy.bin", "-Write", "-v"};
        if (*plan) args.push_back(plan);
        RunResult r = run_tarn(args, in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

// Past 512 MiB the ring of a digest grows with the source, to an eighth of
// it and at most 64 buffers, unless the file is in the page cache, which is
// read from there.
TEST(Plan, TheRingOfADigestGrowsWithAnUncachedSource) {
    if (!rk_uring_usable()) GTEST_SKIP() << "no submission ring can be set up here";
    TempDir dir;
    struct statfs fs;
    ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the test directory is on tmpfs, whose files are all cached";
    const std::string mid = dir.file("mid.bin");
    const std::string big = dir.file("big.bin");
    write_sparse(mid, 600 * MiB, 7);
    write_sparse(big, 1024 * MiB, 9);
    const std::string mid_digest = tool_digest("sha1sum", mid);  // reads it into the cache
    for (const std::string& f : {mid, big}) {
        evict(f);
        const double share = resident_share(f);
        if (share < 0) GTEST_SKIP() << "mincore cannot tell which pages of " << f << " are cached";
        ASSERT_LT(share, 0.5) << f << " stayed in the page cache after POSIX_FADV_DONTNEED";
    }
    struct Case {
        std::vector<std::string> args;
        const char* count;
        const char* engine;
    } cases[] = {
        {{"mid.bin", "-v"}, "32", ":: io_uring: up to 32 reads in flight per file or device\n"},
        {{"big.bin", "-v"}, "64", ":: io_uring: up to 32 reads in flight per file or device\n"},
        {{"big.bin", "-v", "-3"}, "8", ":: io_uring: up to 8 reads in flight per file or device\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = run_tarn(c.args, in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err), c.count) << r.err;
        EXPECT_NE(r.err.find(c.engine), std::string::npos) << r.err;
        if (c.args[0] == "mid.bin") {
            EXPECT_NE(r.out.find(mid_digest + "  mid.bin"), std::string::npos) << r.out;
        }
    }
    // Once it is in the page cache, the file is read from there: the
    // smallest large ring. Something else on the machine may drop the whole
    // page cache (echo 3 > /proc/sys/vm/drop_caches) between the read that
    // fills it and the run: a run that saw the file uncached is taken again
    // when the file is indeed no longer cached after it (an uncached source
    // is read around the cache); one that left the file cached must have
    // chosen the cached plan.
    for (int attempt = 1;; ++attempt) {
        tool_digest("sha1sum", big);
        if (resident_share(big) < 0.99) {
            if (attempt < 5) continue;
            GTEST_SKIP() << "big.bin did not stay in the page cache after being read, 5 times";
        }
        RunResult r = run_tarn({"big.bin", "-v"}, in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        if (count_of(r.err) == "16") break;
        if (resident_share(big) >= 0.99) {
            ADD_FAILURE() << "a cached source got the plan of an uncached one: " << r.err;
            break;
        }
        if (attempt == 5)
            GTEST_SKIP() << "the page cache was dropped during each of 5 runs over the cached file";
    }
}

}  // namespace
