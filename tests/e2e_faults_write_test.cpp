// Partial writes and write errors from the kernel: copies onto a file of the
// EIO file system in its writable mode (tests/fixtures/eio_fs.cpp), whose
// write requests take at most a given number of bytes, and chosen requests
// fewer bytes or an error. A copy must carry on after every short count and
// after EINTR and end with a target equal to its source (cmp), or stop at a
// write error with the error line, exit 2 and a target that is an exact
// prefix of the source, as long as the bytes the file system took. The
// chosen requests are counted in the order they arrive, which is the order
// of the one-call path's writes only; with writes in flight a short or
// failed request hands its buffer and the later ones to the one-call path,
// which writes again what landed after it, so there the copies that succeed
// must still equal their source, and the chosen errors are tried with the
// one-call path alone. Writes
// that fail at a place of the target, however often they are tried, must
// end a copy with the same lines and bytes whether several writes are in
// flight or one call writes at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <tuple>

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

std::string engine_name(bool one_call) { return one_call ? "_OneCall" : "_InFlight"; }

class FaultPartialWriteCopy : public ::testing::TestWithParam<std::tuple<WriteCase, bool>> {};

TEST_P(FaultPartialWriteCopy, TargetIsTheSourceOrAnExactPrefix) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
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

    RunOptions opts = in_dir(dir);
    if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_tarn({"source.bin", mount.file(), "-Write"}, opts);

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
        if (one_call) {
            EXPECT_EQ(taken, source.size()) << "bytes were written twice";
        } else {
            EXPECT_GE(taken, source.size());
        }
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

std::string write_case_name(const ::testing::TestParamInfo<std::tuple<WriteCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + engine_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultPartialWriteCopy,
    ::testing::Combine(
        ::testing::Values(
            // Every request takes 100000 bytes, so every write call is partial
            // and the rest starts at an unaligned place in the buffer.
            WriteCase{"EveryWritePartial", 100000, {}, 0},
            // One short count among whole writes.
            WriteCase{"OneShortCount", 0, {{2, 1000}}, 0},
            // A write call interrupted before it wrote anything: written again.
            WriteCase{"InterruptedBeforeAnyByte", 100000, {{5, -4}}, 0},
            // Direct I/O refuses the rest of a chunk that landed in part: the
            // rest goes through the page cache, from where the part ended.
            WriteCase{"DirectRestRefusedAfterAPart", 100000, {{5, -22}}, 0}),
        ::testing::Bool()),
    write_case_name);

INSTANTIATE_TEST_SUITE_P(
    Errors, FaultPartialWriteCopy,
    ::testing::Combine(
        ::testing::Values(
            // The file system runs full after six partial writes.
            WriteCase{"NoSpaceAfterPartialWrites", 100000, {{7, -28}}, 28},
            // A request that takes no byte at all is a full target too.
            WriteCase{"NothingTaken", 100000, {{4, 0}}, 28}),
        ::testing::Values(true)),
    write_case_name);

// ---------------------------------------------------------------------------
// Bytes of the target that cannot be written, with both transfer engines.
// The file system takes a 2 MiB buffer as two 1 MiB requests, so a bad place
// in the second half makes the buffer's write short first. Where writes of
// later buffers were in flight and landed, the copy must still end at the
// failure: the same error line and place, exit 2, and a target that is
// exactly the source up to there.

struct BadWriteCase {
    const char* name;
    uint64_t bad_start;   // first byte that cannot be written
    uint64_t bad_length;  // and how many (later buffers can land after them)
    int error;            // what such a write fails with
    uint64_t kept;        // bytes of the target at the end
    const char* call;     // the failed call as reported
};
void PrintTo(const BadWriteCase& c, std::ostream* os) { *os << c.name; }

class FaultBadWritePlace : public ::testing::TestWithParam<std::tuple<BadWriteCase, bool>> {};

TEST_P(FaultBadWritePlace, SameLinesAndBytesWithEitherEngine) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
    TempDir dir;
    const std::string source = random_bytes(12 * MiB + 5000, 89);
    write_file(dir.file("source.bin"), source);
    write_file(dir.file("target.img"), "");
    EioOptions options;
    options.name = "target.bin";
    options.writable = true;
    options.write_bad = {{c.bad_start, c.bad_length}};
    options.write_error = c.error;
    EioMount mount(dir.file("target.img"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunOptions opts = in_dir(dir);
    if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_tarn({"source.bin", mount.file(), "-Write"}, opts);

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string(c.call) + "\n   ^ERROR: " + std::to_string(c.error) + ", "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(":: the write to [" + mount.file() + "] failed at byte " +
                         std::to_string(c.kept) + "\n"),
              std::string::npos)
        << r.err;
    write_file(dir.file("expected.bin"), source.substr(0, c.kept));
    const RunResult same = run_command({"cmp", dir.file("expected.bin"), dir.file("target.img")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultBadWritePlace,
    ::testing::Combine(
        ::testing::Values(
            // The first request of the third buffer fails: nothing of it lands.
            BadWriteCase{"WholeBufferFails", 4 * MiB + 100, 1, 5, 4 * MiB, "h_file->write()"},
            // Its second request fails: a short write, then the rest fails.
            BadWriteCase{"SecondHalfFails", 5 * MiB + 10, 1, 5, 5 * MiB, "h_file->write()"},
            // A target full from a place on, as a file system that has run out.
            BadWriteCase{"FullFromAPlace", 7 * MiB, 64 * MiB, 28, 7 * MiB, "h_file->write()"},
            // Every whole unit lands; the unaligned tail after them fails
            // (and so does the page in its place).
            BadWriteCase{"TailFails", 12 * MiB + 4096 + 100, 1, 5, 12 * MiB + 4096,
                         "h_file->write(write_unaligned)"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BadWriteCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + engine_name(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// A write request refused once, with 1 MiB buffers (one request each). One
// call at a time, the copy stops at that buffer with the error line and
// exit 2. With writes in flight the same refusal is what the kernel also
// returns when a file system took only part of an asynchronous write, so
// the buffer is written again by one call, which meets a lasting fault as
// one call meets it, and here, the fault being gone, completes the copy:
// the target must then be the whole source.

class FaultOnceRefusedWrite : public ::testing::TestWithParam<bool> {};

TEST_P(FaultOnceRefusedWrite, StopsOrIsWrittenAgainWhole) {
    SKIP_WITHOUT_FUSE();
    const bool one_call = GetParam();
    TempDir dir;
    const std::string source = random_bytes(8 * MiB, 97);
    write_file(dir.file("source.bin"), source);
    write_file(dir.file("target.img"), "");
    EioOptions options;
    options.name = "target.bin";
    options.log = dir.file("requests.log");
    options.writable = true;
    options.write_at = {{3, -5}};
    EioMount mount(dir.file("target.img"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunOptions opts = in_dir(dir);
    if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_tarn({"source.bin", mount.file(), "-Write", "-PB"}, opts);

    uint64_t refused_at = UINT64_MAX;
    for (const WriteRequest& w : write_requests(read_file(dir.file("requests.log"))))
        if (w.result < 0) refused_at = w.offset;
    ASSERT_NE(refused_at, UINT64_MAX) << "no request was refused";

    if (one_call) {
        EXPECT_EQ(refused_at, 2 * MiB);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("h_file->write()\n   ^ERROR: 5, "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(":: the write to [" + mount.file() + "] failed at byte " +
                             std::to_string(refused_at) + "\n"),
                  std::string::npos)
            << r.err;
        write_file(dir.file("expected.bin"), source.substr(0, refused_at));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        write_file(dir.file("expected.bin"), source);
    }
    const RunResult same = run_command({"cmp", dir.file("expected.bin"), dir.file("target.img")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultOnceRefusedWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(engine_name(info.param).substr(1));
                         });

}  // namespace
