// End-to-end: copies through the pipeline (-Write), checked with cmp and
// byte for byte: new files of sizes around the direct-I/O unit and the
// buffer, standard output as the target, appending and resuming onto
// targets whose length is or is not a multiple of 4096 bytes, and loop
// block devices as target (with the read-back tail page) and as source.
// Several buffer plans exercise every interleaving of reader and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

const std::vector<std::string> kPlans = {"", "-0", "-P0", "-P5", "-PB -2"};

bool same_file(const std::string& a, const std::string& b) {
    return run_command({"cmp", a, b}).status == 0;
}

}  // namespace

class CopyPlans : public ::testing::TestWithParam<std::string> {};

// New targets (an existing longer file is emptied first): exactly the
// source, for sizes that are multiples of 4096 bytes and of the buffer and
// sizes that end inside a page; the digest of the copy on standard error.
TEST_P(CopyPlans, NewTargetEqualsTheSource) {
    const std::string plan = GetParam();
    TempDir dir;
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{10000},
                          6 * MiB, 6 * MiB + 4096, 5 * MiB + 777}) {
        SCOPED_TRACE("size " + std::to_string(size) + " '" + plan + "'");
        write_file(dir.file("src.bin"), random_bytes(size, static_cast<unsigned>(size) + 1));
        write_file(dir.file("dst.bin"), random_bytes(7 * MiB, 2));
        RunResult r = run_tarn_in(dir, {"src.bin", "dst.bin", "-Write", "-sha1"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("dst.bin")).size(), size);
        EXPECT_TRUE(same_file(dir.file("src.bin"), dir.file("dst.bin")));
        EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("src.bin")) + "  src.bin\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("src.bin"), std::string::npos) << "the digest belongs on standard error";
    }
}

// Standard output as the target: it carries the data and nothing else.
TEST_P(CopyPlans, StandardOutputCarriesOnlyTheData) {
    const std::string plan = GetParam();
    TempDir dir;
    for (uint64_t size : {uint64_t{0}, uint64_t{10000}, 4 * MiB, 3 * MiB + 4097}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string data = random_bytes(size, 3);
        write_file(dir.file("src.bin"), data);
        RunResult r = run_tarn_in(dir, {"src.bin", "-", "-Write", "-sha1"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data) << "standard output holds " << r.out.size() << " bytes";
        EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("src.bin")) + "  src.bin\n"),
                  std::string::npos)
            << r.err;
    }
}

// -a appends the source to what the target holds; -r continues a copy
// where the target ends. Old lengths that are and are not multiples of
// 4096 bytes.
TEST_P(CopyPlans, AppendAndResume) {
    const std::string plan = GetParam();
    TempDir dir;
    const std::string source = random_bytes(5 * MiB + 333, 4);
    write_file(dir.file("src.bin"), source);
    for (uint64_t old : {uint64_t{0}, uint64_t{5000}, uint64_t{8192}, 3 * MiB, 3 * MiB + 1}) {
        SCOPED_TRACE("old length " + std::to_string(old));
        const std::string before = random_bytes(old, 5);
        write_file(dir.file("dst.bin"), before);
        RunResult r = run_tarn_in(dir, {"src.bin", "dst.bin", "-Write", "-a"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("dst.bin")) == before + source) << "append";

        write_file(dir.file("dst.bin"), source.substr(0, old));
        r = run_tarn_in(dir, {"src.bin", "dst.bin", "-Write", "-r"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_file(dir.file("src.bin"), dir.file("dst.bin"))) << "resume";
    }
}

INSTANTIATE_TEST_SUITE_P(Plans, CopyPlans, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return plan_name(info.param);
                         });

// A copy with -p whose source reaches full scale in its first buffer still
// copies every byte; so does a copy with -b, which measures the copy.
TEST(CopyOptions, PeakAndBenchmarkCopyEverything) {
    TempDir dir;
    std::string source = random_bytes(9 * MiB + 5, 6);
    source[0] = '\x00';
    source[1] = '\x80';  // the sample -32768
    write_file(dir.file("src.bin"), source);
    for (const std::string options : {"-p", "-b", "-b -0", "-p -P0"}) {
        SCOPED_TRACE(options);
        RunResult r = run_tarn_in(dir, {"src.bin", "dst.bin", "-Write"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_file(dir.file("src.bin"), dir.file("dst.bin")));
    }
}

// Loop block devices whose size is no multiple of the 2 MiB buffer. As a
// target: the source is written from the start, the page of its tail keeps
// the device's bytes after the tail, and the rest of the device is
// untouched; a source longer than the device fills it to its end and the run
// fails. As a source: the last read asks for exactly the bytes left.
TEST(CopyDevices, TargetAndSource) {
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    const uint64_t device_size = 5 * MiB + 3 * 512;
    const std::string old = random_bytes(device_size, 7);

    struct Case {
        uint64_t source_size;
        int status;
    } cases[] = {{3 * MiB + 10000, 0}, {2 * MiB + 4096, 0}, {8 * MiB + 100, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.source_size));
        write_file(dir.file("device.img"), old);
        LoopDevice loop(dir.file("device.img"));
        ASSERT_TRUE(loop.error().empty()) << loop.error();
        const std::string source = random_bytes(c.source_size, 8);
        write_file(dir.file("src.bin"), source);
        RunResult r = run_tarn_in(dir, {"src.bin", loop.path(), "-Write"}, "");
        EXPECT_EQ(r.status, c.status) << r.err;
        const uint64_t copied = std::min(c.source_size, device_size);
        std::string expected = old;
        expected.replace(0, copied, source.substr(0, copied));
        const std::string now = read_file(loop.path());
        ASSERT_EQ(now.size(), device_size);
        EXPECT_TRUE(now == expected) << "the device holds other bytes than expected";
    }

    write_file(dir.file("device.img"), old);
    LoopDevice loop(dir.file("device.img"));
    ASSERT_TRUE(loop.error().empty()) << loop.error();
    for (const std::string plan : {"", "-P0", "-0"}) {
        SCOPED_TRACE("device as source '" + plan + "'");
        RunResult r = run_tarn_in(dir, {loop.path(), "copy.bin", "-Write"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_file(dir.file("device.img"), dir.file("copy.bin")));
        r = run_tarn_in(dir, {loop.path()}, plan);
        EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file("device.img")) + "  " + loop.path() + "\n");
    }
}
