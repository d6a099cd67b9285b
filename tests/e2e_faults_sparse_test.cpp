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

#include <fcntl.h>
#include <unistd.h>

#include <memory>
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

namespace {

// A source with data, and zeros of whole buffers before and after the
// point where its first copy stops; its first `prefix` bytes alone.
constexpr uint64_t kResumeSize = 14 * MiB;
constexpr uint64_t kResumeAt = 8 * MiB;
constexpr uint64_t kDataEnd = MiB + 300000;  // inside a unit: the rest of the unit is zeros
std::string resume_source() {
    std::string s(kResumeSize, '\0');
    const std::string random = random_bytes(2 * MiB, 21);
    s.replace(0, kDataEnd, random.substr(0, kDataEnd));
    s.replace(6 * MiB, MiB / 2, random.substr(0, MiB / 2));
    s.replace(6 * MiB + 128 * KiB, 64 * KiB, std::string(64 * KiB, '\0'));  // zeros in written data
    s.replace(12 * MiB, MiB, random.substr(MiB, MiB));
    return s;
}

void flip_byte(const std::string& path, uint64_t at) {
    std::string bytes = read_file(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data() + at, 1, static_cast<off_t>(at)), 1);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

}  // namespace

// A copy from a stream resumed with -r: the prefix the target holds is
// compared with the stream dropped, the digest covers the whole source, and
// -verify reads back the whole target. With -sparse onto a device the
// prefix keeps the device's old bytes where the source has zero blocks:
// units of zeros of the stream match whatever the target holds, every other
// byte must be the stream's (a changed byte of the prefix, in data or in a
// unit that is only partly zeros, refuses the resume at that byte). A
// standard input that is a regular file can be positioned, but its prefix
// is read all the same: the target's old bytes are no part of the digest.
TEST(SparseVerify, ResumedStreamCopyIsVerifiedOverTheWholeTarget) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    const std::string source = resume_source();
    write_file(dir.file("src.bin"), source);
    const std::string digest = tool_digest("sha256sum", dir.file("src.bin"));
    const std::string old = random_bytes(kResumeSize, 22);
    struct Case {
        const char* name;
        bool sparse, device;
        int64_t flip;  // a byte of the prefix changed between the runs, or -1
        bool stdin_file;  // the resume reads standard input from src.bin, not a pipe
    };
    for (const Case& c :
         {Case{"sparse", true, true, -1, false}, Case{"device", false, true, -1, false},
          Case{"file", false, false, -1, false},
          Case{"sparse, data changed", true, true, 6 * MiB + 100, false},
          Case{"sparse, zero of a data unit changed", true, true, kDataEnd + 10, false},
          Case{"sparse, standard input a file", true, true, -1, true},
          Case{"sparse, standard input a file, data changed", true, true, 6 * MiB + 100, true}}) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("disk.bin"), c.device ? old : source.substr(0, kResumeAt));
        unlink(dir.file("tarn-map.txt").c_str());
        std::unique_ptr<LoopDevice> dev;
        if (c.device) {
            dev = std::make_unique<LoopDevice>(dir.file("disk.bin"));
            ASSERT_TRUE(dev->ok()) << dev->error();
        }
        const std::string target = c.device ? dev->path() : dir.file("disk.bin");
        std::vector<std::string> args = {"-", target, "-Write", "-q"};
        if (c.device) args.push_back("-map");
        if (c.sparse) args.push_back("-sparse");
        RunOptions run = in_dir(dir);
        if (c.device) {
            run.stdin_data = source.substr(0, kResumeAt);  // a pipe, read once
            RunResult first = run_tarn(args, run);
            ASSERT_EQ(first.status, 0) << first.err;
        }
        const std::string held = read_file(target);
        if (c.sparse) {  // a whole buffer of zeros before the resume point kept its old bytes
            ASSERT_TRUE(held.substr(2 * MiB, 2 * MiB) == old.substr(2 * MiB, 2 * MiB));
        }
        if (c.flip >= 0) flip_byte(target, static_cast<uint64_t>(c.flip));

        args.insert(args.end(), {"-r", "-verify"});
        run.stdin_data = source;
        if (c.stdin_file) run.stdin_path = dir.file("src.bin");
        RunResult r = run_tarn(args, run);
        if (c.flip >= 0) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(contains(r.err, "!! the stream differs from the target at byte " +
                                            std::to_string(c.flip) + ":"))
                << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "verified: " + std::to_string(kResumeSize) + " bytes equal"))
            << r.err;
        EXPECT_TRUE(contains(r.err, digest + "  -\n")) << r.err;
        const std::string now = read_file(target);
        EXPECT_TRUE(now.substr(0, kDataEnd) == source.substr(0, kDataEnd));
        EXPECT_TRUE(now.substr(12 * MiB, MiB) == source.substr(12 * MiB, MiB));
        EXPECT_EQ(now.substr(8 * MiB, 2 * MiB) == old.substr(8 * MiB, 2 * MiB), c.sparse)
            << "zeros after the resume point";
    }
}
