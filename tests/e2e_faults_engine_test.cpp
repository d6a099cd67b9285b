// Reads in flight and reads of the rest of a buffer, over the EIO file
// system, with both transfer engines: the submission ring and the one-call
// path (forced through TARN_IO_ONE_CALL). The file system answers a 2 MiB
// read as two 1 MiB requests, so a bad range in the second half of a buffer
// makes its read short: the rest is read again, and only the rest is an
// unreadable block; a bad range in the first half fails the whole read.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "fixtures/fault_env.h"
#include "support/run_tarn.h"
#include "support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

RunResult tarn_with(const TempDir& dir, bool one_call, const std::vector<std::string>& args) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.timeout_s = 120;
    if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
    return run_tarn(args, opts);
}

struct Fill {
    uint64_t start;  // where the 0xAD bytes start (the reported position)
    uint64_t length;
};

struct ShortCase {
    const char* name;
    std::vector<ByteRange> bad;
    std::vector<Fill> fills;  // in stream order, one unreadable-block line each
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class FaultEngines : public ::testing::TestWithParam<std::tuple<ShortCase, bool>> {};

constexpr uint64_t IMAGE = 12 * MiB + 5000;  // a partial last buffer

TEST_P(FaultEngines, DigestFillsOnlyWhatFailed) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
    TempDir dir;
    const std::string image = random_bytes(IMAGE, 41);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = c.bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    // Default buffers (2 MiB) and a ring of 16, so that reads are in flight.
    RunResult r = tarn_with(dir, one_call, {mount.file(), "-4"});

    std::string expected = image;
    std::vector<std::string> lines;
    for (const Fill& f : c.fills) {
        expected = with_fill(expected, f.start, f.length);
        lines.push_back(addr_line(f.start, 2 * MiB, lines.size() + 1));
    }
    EXPECT_EQ(r.status, 2) << r.err;  // trouble: the data is not the source's
    EXPECT_EQ(lines_starting(r.err, " addr "), lines) << r.err;
    EXPECT_EQ(r.out, sha1_of(expected, dir.path()) + "  " + mount.file() + "\n") << r.err;
}

// A compare against the image with the expected fill in place: no record at
// all, so buffers are paired at the same offsets on both sides, and no
// length verdict, so the source was read to its end.
TEST_P(FaultEngines, CompareAgainstTheFilledImageFindsNoDifference) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
    TempDir dir;
    const std::string image = random_bytes(IMAGE, 43);
    write_file(dir.file("image.bin"), image);
    std::string filled = image;
    for (const Fill& f : c.fills) filled = with_fill(filled, f.start, f.length);
    write_file(dir.file("filled.bin"), filled);
    EioOptions options;
    options.bad = c.bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = tarn_with(dir, one_call, {dir.file("filled.bin"), mount.file(), "-3"});

    EXPECT_EQ(lines_starting(r.err, " addr ").size(), c.fills.size()) << r.err;
    EXPECT_NE(r.err.find("++ no differences encountered."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("smaller"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;  // trouble: the data is not the source's
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultEngines,
    ::testing::Combine(
        ::testing::Values(
            // Bad bytes in the second half of buffer 1: the read of buffer 1
            // is short, the rest from 3 MiB fails as one request.
            ShortCase{"SecondHalfOfABuffer", {{3 * MiB + 64 * KiB, 4 * KiB}}, {{3 * MiB, MiB}}},
            // Bad bytes in the first half of buffer 2: the whole read fails.
            ShortCase{"FirstHalfOfABuffer", {{4 * MiB + 100, 100}}, {{4 * MiB, 2 * MiB}}},
            // Both kinds, several buffers apart, while later reads are in flight.
            ShortCase{"SeveralInFlight",
                      {{MiB + 10, 10}, {6 * MiB, 4 * KiB}, {11 * MiB + 8 * KiB, 4 * KiB}},
                      {{MiB, MiB}, {6 * MiB, 2 * MiB}, {11 * MiB, MiB}}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ShortCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_OneCall" : "_InFlight");
    });


// A file system that answers a read over the end of the file with the whole
// request (the file from its start again past the end): the digest and the
// copy hold the file's bytes and no more, with both engines, whether every
// such read does it or only the first (the read again of one call then
// returns the file's rest), and also when it is the read of a buffer's rest.
struct OverreadCase {
    const char* name;
    uint64_t size;
    int times;          // reads over the end that return too much (0: every one)
    uint64_t read_max;  // every request returns at most this many bytes (0: all)
};
void PrintTo(const OverreadCase& c, std::ostream* os) { *os << c.name; }

class FaultOverread : public ::testing::TestWithParam<std::tuple<OverreadCase, bool>> {};

TEST_P(FaultOverread, DigestAndCopyHoldTheFileOnly) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
    TempDir dir;
    const std::string image = random_bytes(c.size, 47);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.overread = true;
    options.overread_times = c.times;
    options.read_max = c.read_max;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult digest = tarn_with(dir, one_call, {mount.file(), "-sha1"});
    EXPECT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(digest.out, tool_digest("sha1sum", dir.file("image.bin")) + "  " + mount.file() + "\n")
        << digest.err;

    RunResult copy = tarn_with(dir, one_call, {mount.file(), dir.file("copy.bin"), "-Write", "-4"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(read_file(dir.file("copy.bin")).size(), c.size) << copy.err;
    EXPECT_TRUE(read_file(dir.file("copy.bin")) == image) << copy.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultOverread,
    ::testing::Combine(::testing::Values(OverreadCase{"OneBufferEveryRead", 300000, 0, 0},
                                         OverreadCase{"OneBufferFirstRead", 300000, 1, 0},
                                         OverreadCase{"LastOfSeveralBuffers", 5 * MiB + 5000, 0, 0},
                                         // Short reads first: the rest of the
                                         // buffer is what returns too much.
                                         OverreadCase{"RestOfAShortRead", 300000, 0, 100000}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<OverreadCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_OneCall" : "_InFlight");
    });


// A source read with direct I/O whose reads return less than asked at
// counts that are no whole units (at most 100000 bytes a request), and that
// refuses reads at offsets or of sizes that are no whole units, as a disk
// with direct I/O does: the rest of each buffer is asked for from the last
// whole unit read, so the digest, a comparison and a copy hold the source.
class FaultShortDirectReads : public ::testing::TestWithParam<bool> {};

TEST_P(FaultShortDirectReads, RestIsAskedFromAWholeUnit) {
    SKIP_WITHOUT_FUSE();
    const bool one_call = GetParam();
    TempDir dir;
    const std::string image = random_bytes(5 * MiB + 5000, 53);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.read_max = 100000;
    options.align = 4096;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult digest = tarn_with(dir, one_call, {mount.file(), "-4"});
    EXPECT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(digest.out, tool_digest("sha1sum", dir.file("image.bin")) + "  " + mount.file() + "\n")
        << digest.err;
    RunResult compare = tarn_with(dir, one_call, {mount.file(), dir.file("image.bin"), "-3"});
    EXPECT_EQ(compare.status, 0) << compare.err;
    EXPECT_NE(compare.err.find("++ no differences encountered."), std::string::npos) << compare.err;
    RunResult copy = tarn_with(dir, one_call, {mount.file(), dir.file("copy.bin"), "-Write", "-4"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(read_file(dir.file("copy.bin")) == image) << copy.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultShortDirectReads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OneCall" : "InFlight");
                         });

}  // namespace
