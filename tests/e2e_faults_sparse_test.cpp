// Faults under the copies of large requests and of sparse data.
//
// A copy reads and writes requests that span several buffers of its ring.
// A request that fails is split back into its buffers, each read alone, so
// that an unreadable block costs only its own buffer: a copy with spans
// (1 MiB buffers on a ring of 64: requests of 8 buffers) prints the same
// unreadable-block lines and writes the same bytes as a copy whose
// requests are one buffer each (a ring of 4), in both transfer
// engines (the one-call engine reads a buffer a call). The file system
// answers a request in pieces of 1 MiB, so a bad range in the middle of a
// span makes its read short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixtures/fault_env.h"
#include "support/run_tarn.h"
#include "support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SECTOR = 512;

struct SpanCase {
    const char* name;
    std::vector<ByteRange> bad;
    std::vector<std::string> options;  // besides -Write -PB
};
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    int status;
    std::vector<std::string> addr;
    std::string target;
    std::vector<std::string> map;  // without its comment lines (the command line differs)
};

Outcome copy_once(const TempDir& dir, const std::string& source, const SpanCase& c,
                  bool one_call, const std::string& ring) {
    std::vector<std::string> args = {source, dir.file("target.bin"), "-Write", "-PB"};
    if (!ring.empty()) args.push_back(ring);
    for (const std::string& o : c.options) args.push_back(o);
    RunOptions opts = in_dir(dir);
    if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_tarn(args, opts);
    Outcome out{r.status, lines_starting(r.err, " addr "), read_file(dir.file("target.bin")), {}};
    for (const std::string& line : lines_of(read_file(dir.file("tarn-map.txt"))))
        if (!line.empty() && line[0] != '#') out.map.push_back(line);
    unlink(dir.file("tarn-map.txt").c_str());
    unlink(dir.file("target.bin").c_str());
    return out;
}

class SpanFaults : public ::testing::TestWithParam<std::tuple<SpanCase, bool>> {};

TEST_P(SpanFaults, SplitRequestGivesTheLinesAndBytesOfSingleBuffers) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call] = GetParam();
    TempDir dir;
    const uint64_t size = 40 * MiB + 3000;  // a partial last buffer
    const std::string image = random_bytes(size, 77);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = c.bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const Outcome spans = copy_once(dir, mount.file(), c, one_call, "");
    const Outcome single = copy_once(dir, mount.file(), c, one_call, "-2");

    // The oracle: the source with each failed buffer (or with -retry each
    // failed sector) as 0xAD, one line for each run of them.
    bool retry = false;
    for (const std::string& o : c.options) retry = retry || o == "-retry";
    const std::vector<ByteRange> areas = unreadable_areas(c.bad, retry ? SECTOR : MiB, size);
    EXPECT_EQ(spans.status, 2);
    EXPECT_EQ(spans.addr.size(), areas.size());
    EXPECT_TRUE(spans.target == filled(image, areas)) << "the copy is not the filled source";

    EXPECT_EQ(spans.status, single.status);
    EXPECT_EQ(spans.addr, single.addr);
    EXPECT_TRUE(spans.target == single.target) << "spans and single buffers copied different bytes";
    EXPECT_EQ(spans.map, single.map);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpanFaults,
    ::testing::Combine(
        ::testing::Values(
            // The fourth buffer of the first span of eight.
            SpanCase{"MiddleBuffer", {{3 * MiB + 64 * KiB, 4 * KiB}}, {}},
            // The first buffer of a span: the whole request fails.
            SpanCase{"FirstBufferOfASpan", {{8 * MiB + 100, 100}}, {}},
            // Two buffers of one span and the last buffer of another.
            SpanCase{"SeveralInOneSpan",
                     {{17 * MiB + 10, 10}, {21 * MiB, 8 * KiB}, {31 * MiB + 900 * KiB, 4 * KiB}},
                     {}},
            // -retry keeps requests of one buffer: the same lines either way.
            SpanCase{"MiddleBufferNarrowed", {{3 * MiB + 64 * KiB, 4 * KiB}}, {"-retry"}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SpanCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_OneCall" : "_InFlight");
    });

}  // namespace

// -verify with -sparse reads back what was written, so a medium that lost
// bytes of a written range fails it, while the old bytes of the ranges
// skipped are no difference. The target is a loop device over a writable
// file of the fault file system that keeps its old bytes in the lost range.
TEST(SparseVerify, LostBytesOfAWrittenRangeAreADifference) {
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    const uint64_t size = 12 * MiB;
    const std::string data = random_bytes(2 * MiB, 3);
    std::string source(size, '\0');
    source.replace(4 * MiB, data.size(), data);
    write_file(dir.file("src.bin"), source);
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "lost bytes" : "nothing lost");
        write_file(dir.file("image.bin"), random_bytes(size, 4));
        EioOptions options;
        options.writable = true;
        if (lose) options.lost = {{5 * MiB + 100, 64}};
        EioMount mount(dir.file("image.bin"), options);
        ASSERT_TRUE(mount.ok()) << mount.error();
        LoopDevice dev(mount.file());
        ASSERT_TRUE(dev.ok()) << dev.error();
        RunResult r = run_tarn_in(dir, {"src.bin", dev.path(), "-Write", "-sparse", "-verify"});
        EXPECT_EQ(r.status, lose ? 1 : 0) << r.err;
        EXPECT_EQ(r.err.find("!! verify failed: the target differs from the source") != std::string::npos, lose)
            << r.err;
        EXPECT_NE(r.err.find(":: copied " + std::to_string(size) + " bytes: "), std::string::npos) << r.err;
    }
}
