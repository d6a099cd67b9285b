// Partial writes and write errors from the kernel: copies onto a file of the
// EIO file system in its writable mode (tests/fixtures/eio_fs.cpp), whose
// write requests take at most a given number of bytes, and chosen requests
// fewer bytes or an error. A copy must carry on after every short count and
// after EINTR and end with a target equal to its source (cmp), or stop at a
// write error with the error line, exit 2 and a target that is an exact
// prefix of the source, as long as the bytes the file system took.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct WriteRequest {
    uint64_t offset, size;
    long long result;
};

// The write requests of a fixture log ("w OFFSET SIZE RESULT" lines).
std::vector<WriteRequest> write_requests(const std::string& log) {
    std::vector<WriteRequest> out;
    for (const std::string& line : lines_of(log)) {
        unsigned long long offset = 0, size = 0;
        long long result = 0;
        if (sscanf(line.c_str(), "w %llu %llu %lld", &offset, &size, &result) == 3)
            out.push_back({offset, size, result});
    }
    return out;
}

struct WriteCase {
    const char* name;
    uint64_t write_max;                // 0: requests are taken whole
    std::vector<WriteResult> write_at;  // chosen request results
    int error;                         // 0: the copy completes; else the errno it stops with
};
// Test names in listings show the case name only.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FaultPartialWriteCopy : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FaultPartialWriteCopy, TargetIsTheSourceOrAnExactPrefix) {
    SKIP_WITHOUT_FUSE();
    const WriteCase& c = GetParam();
    TempDir dir;
    // Not a whole number of 4096-byte units: the last tail goes through the
    // second handle, without direct I/O, partially written as well.
    const std::string source = random_bytes(5 * MiB + 1234, 83);
    write_file(dir.file("source.bin"), source);
    write_file(dir.file("target.img"), "");
    EioOptions options;
    options.name = "target.bin";
    options.log = dir.file("requests.log");
    options.writable = true;
    options.write_max = c.write_max;
    options.write_at = c.write_at;
    EioMount mount(dir.file("target.img"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {"source.bin", mount.file(), "-Write"});

    // The fixture did shorten writes as asked: some request took fewer
    // bytes than it was given, or failed.
    const std::vector<WriteRequest> requests = write_requests(read_file(dir.file("requests.log")));
    uint64_t taken = 0;
    bool short_count = false;
    for (const WriteRequest& w : requests) {
        if (w.result > 0) taken += static_cast<uint64_t>(w.result);
        short_count = short_count || w.result < static_cast<long long>(w.size);
    }
    ASSERT_TRUE(short_count) << "no write request was shortened";

    const RunResult same = run_command({"cmp", dir.file("source.bin"), dir.file("target.img")});
    if (c.error == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        EXPECT_EQ(taken, source.size()) << "bytes were written twice";
    } else {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("h_file->write()\n   ^ERROR: " + std::to_string(c.error) + ", "),
                  std::string::npos)
            << r.err;
        // cmp finds no difference before the target ends, where the bytes
        // the file system took end.
        ASSERT_GT(taken, 0u);
        EXPECT_EQ(same.status, 1);
        EXPECT_NE(same.err.find("EOF on " + dir.file("target.img") + " after byte " +
                                std::to_string(taken) + ","),
                  std::string::npos)
            << same.out << same.err;
        EXPECT_EQ(read_file(dir.file("target.img")).size(), taken);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultPartialWriteCopy,
    ::testing::Values(
        // Every request takes 100000 bytes, so every write call is partial and
        // the rest starts at an unaligned place in the buffer.
        WriteCase{"EveryWritePartial", 100000, {}, 0},
        // One short count among whole writes.
        WriteCase{"OneShortCount", 0, {{2, 1000}}, 0},
        // A write call interrupted before it wrote anything: written again.
        WriteCase{"InterruptedBeforeAnyByte", 100000, {{5, -4}}, 0},
        // Direct I/O refuses the rest of a chunk that landed in part: the
        // rest goes through the page cache, from where the part ended.
        WriteCase{"DirectRestRefusedAfterAPart", 100000, {{5, -22}}, 0},
        // The file system runs full after six partial writes.
        WriteCase{"NoSpaceAfterPartialWrites", 100000, {{7, -28}}, 28},
        // A request that takes no byte at all is a full target too.
        WriteCase{"NothingTaken", 100000, {{4, 0}}, 28}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

}  // namespace
