// Resumed copies (-r) that end early or meet unreadable blocks: a target
// that runs full (a file-size limit, a small file system), a source with an
// unreadable block after the resume position, stepped over where the source
// can be positioned and cut where it cannot. The target afterwards must be
// exactly what the test computes from the resume position, the room and the
// buffers counted from the resume position: the resumed part follows the old
// part without a gap or an overlap, the old part stays as it was.
// (Interrupted resumes: tests/e2e_rescue_test.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// Equality without printing megabytes on failure.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << i;
}

struct ResumeFullCase {
    const char* name;
    uint64_t old_length;  // the target's length before the resume
    const char* plan;
};
// Test names in listings show the case name only.
void PrintTo(const ResumeFullCase& c, std::ostream* os) { *os << c.name; }

class FaultResumeFull : public ::testing::TestWithParam<ResumeFullCase> {};

// A file-size limit: the kernel takes the bytes below it and refuses the
// rest (EFBIG), so the target ends exactly at the limit.
TEST_P(FaultResumeFull, FileSizeLimitEndsAtTheLimit) {
    const ResumeFullCase& c = GetParam();
    TempDir dir;
    const std::string source = random_bytes(9 * MiB + 777, 97);
    write_file(dir.file("source.bin"), source);
    write_file(dir.file("target.bin"), source.substr(0, c.old_length));
    const uint64_t limit = 6 * MiB + 100;

    RunResult r = run_shell("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " '" +
                                tarn_path() + "' source.bin target.bin -Write -r " + c.plan,
                            in_dir(dir));

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("^ERROR: 27, "), std::string::npos) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir.file("target.bin")), source.substr(0, limit)));
}

// A small file system: it takes what fits, in whole blocks, then refuses
// (ENOSPC); the target is the source up to where it ended, and longer than
// before.
TEST_P(FaultResumeFull, FullFileSystemEndsWithAPrefix) {
    SKIP_WITHOUT_ROOT();
    const ResumeFullCase& c = GetParam();
    TempDir dir;
    SmallFs fs(SmallFs::TMPFS, 8 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string source = random_bytes(12 * MiB + 777, 101);
    write_file(dir.file("source.bin"), source);
    const std::string target = fs.dir() + "/target.bin";
    write_file(target, source.substr(0, c.old_length));

    RunResult r = run_tarn_in(dir, {"source.bin", target, "-Write", "-r"}, c.plan);

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("^ERROR: 28, "), std::string::npos) << r.err;
    const std::string now = read_file(target);
    EXPECT_GT(now.size(), c.old_length + MiB);
    EXPECT_LT(now.size(), 8 * MiB + 1);
    EXPECT_TRUE(same_bytes(now, source.substr(0, now.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultResumeFull,
    ::testing::Values(
        // Resumed at a position direct I/O can write to, and at one it
        // cannot (the rest then goes through the page cache).
        ResumeFullCase{"AlignedPosition", 2 * MiB, ""},
        ResumeFullCase{"UnalignedPosition", 2 * MiB + 5000, ""},
        ResumeFullCase{"UnalignedPositionSmallBuffers", 1 * MiB + 3 * KiB + 1, "-PB"}),
    [](const ::testing::TestParamInfo<ResumeFullCase>& info) { return std::string(info.param.name); });

// An unreadable block after the resume position, 1 MiB buffers (-PB), read
// from the resume position on: the buffer that holds it starts a whole
// number of buffers after that position. A source that can be positioned
// has it stepped over (0xAD in the target, the rest copied); one that
// cannot is cut at its start.
struct ResumeBadCase {
    const char* name;
    uint64_t old_length;
    bool nonseekable;
};
// Test names in listings show the case name only.
void PrintTo(const ResumeBadCase& c, std::ostream* os) { *os << c.name; }

class FaultResumeUnreadable : public ::testing::TestWithParam<ResumeBadCase> {};

TEST_P(FaultResumeUnreadable, BufferCountedFromTheResumePosition) {
    SKIP_WITHOUT_FUSE();
    const ResumeBadCase& c = GetParam();
    TempDir dir;
    const uint64_t size = 12 * MiB + 300;
    const std::string image = random_bytes(size, 103);
    write_file(dir.file("image.bin"), image);
    const uint64_t bad_at = 6 * MiB + 64 * KiB;
    EioOptions options;
    options.bad = {{bad_at, 4 * KiB}};
    options.nonseekable = c.nonseekable;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    write_file(dir.file("target.bin"), image.substr(0, c.old_length));

    RunResult r = run_tarn_in(dir, {mount.file(), dir.file("target.bin"), "-Write", "-r", "-PB"});

    EXPECT_EQ(r.status, 2) << r.err;
    const uint64_t failed_at = c.old_length + (bad_at - c.old_length) / MiB * MiB;
    ASSERT_LE(failed_at, bad_at);
    ASSERT_GT(failed_at + MiB, bad_at);
    const std::string expected = c.nonseekable ? image.substr(0, failed_at)
                                               : with_fill(image, failed_at, MiB);
    EXPECT_TRUE(same_bytes(read_file(dir.file("target.bin")), expected)) << r.err;
    // The report names the failed buffer by its position in the source.
    char line[64];
    snprintf(line, sizeof line, "\n addr %llx  page ", static_cast<unsigned long long>(failed_at));
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // A stream that cannot be stepped over fails there, by the same count.
    if (c.nonseekable) {
        EXPECT_NE(r.err.find(":: the read of [" + mount.file() + "] failed at byte " +
                             std::to_string(failed_at) + "\n"),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultResumeUnreadable,
    ::testing::Values(ResumeBadCase{"Stepped", 2 * MiB + 5000, false},
                      ResumeBadCase{"SteppedFromAnAlignedPosition", 3 * MiB, false},
                      ResumeBadCase{"CutInAStream", 2 * MiB + 5000, true},
                      ResumeBadCase{"CutInAStreamFromAnAlignedPosition", 3 * MiB, true}),
    [](const ::testing::TestParamInfo<ResumeBadCase>& info) { return std::string(info.param.name); });

}  // namespace
