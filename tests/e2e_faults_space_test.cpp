// Targets that run out of room, with the kernel's own errors: small tmpfs
// and ext4 file systems that fill up (ENOSPC), loop block devices smaller
// than the source, and a file-size limit that makes the kernel accept only
// part of a write (EFBIG after a partial write). A copy that could not write
// the whole source must say so and exit 2, and what it wrote must be a
// byte-exact prefix of the source; the write benchmark ends by itself when
// its target is full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

bool is_prefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The megabytes written as the final progress line of a copy shows them
// ("\r[  read: written][...") or -1 when there is none. The line counts the
// whole buffers written: a target cut inside a buffer holds that many
// megabytes and less than one buffer more.
long long written_mib(const std::string& err) {
    const size_t last = err.rfind("\r[");
    unsigned long long read = 0, written = 0;
    if (last == std::string::npos || sscanf(err.c_str() + last, "\r[%llu:%llu]", &read, &written) != 2)
        return -1;
    return static_cast<long long>(written);
}

::testing::AssertionResult length_as_reported(uint64_t length, const std::string& err,
                                              uint64_t buffer) {
    const long long mib = written_mib(err);
    if (mib < 0) return ::testing::AssertionFailure() << "no final progress line: " << err;
    const uint64_t shown = static_cast<uint64_t>(mib) * MiB;
    if (shown <= length && length < shown + buffer) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the target holds " << length << " bytes, the report shows "
                                         << mib << " MiB written";
}

// The error lines of ENOSPC and EFBIG (the description after the comma
// depends on the locale).
const char* const kNoSpace = "   ^ERROR: 28, ";
const char* const kTooLarge = "   ^ERROR: 27, ";

// ---------------------------------------------------------------------------
// A copy onto a file system that fills up.

class FaultFullFileSystemCopy : public ::testing::TestWithParam<SmallFs::Kind> {};

TEST_P(FaultFullFileSystemCopy, EndsWithTheWriteErrorAndAPrefix) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    SmallFs fs(GetParam(), 16 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string source = random_bytes(40 * MiB + 1000, 61);
    write_file(dir.file("source.bin"), source);
    const std::string target = fs.dir() + "/target.bin";

    RunResult r = run_tarn_in(dir.path(), {dir.file("source.bin"), target, "-Write"});

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("h_file->write()\n" + std::string(kNoSpace)), std::string::npos) << r.err;
    const std::string written = read_file(target);
    EXPECT_GT(written.size(), 4 * MiB);
    EXPECT_LT(written.size(), source.size());
    EXPECT_TRUE(is_prefix(written, source)) << "the target is no prefix of the source";
    EXPECT_TRUE(length_as_reported(written.size(), r.err, 2 * MiB));
    // The bytes written, as dd says them.
    EXPECT_NE(r.err.find("\n:: " + std::to_string(written.size()) + " bytes written to [" + target +
                         "]; no room for the rest\n"),
              std::string::npos)
        << r.err;

    // Appended: the bytes this run wrote, not the target's length.
    write_file(target, "");
    RunResult first = run_tarn_in(dir.path(), {dir.file("source.bin"), target, "-Write", "-q", "-bytes=1M"});
    ASSERT_EQ(first.status, 0) << first.err;
    r = run_tarn_in(dir.path(), {dir.file("source.bin"), target, "-Write", "-a", "-q"});
    EXPECT_EQ(r.status, 2) << r.err;
    const uint64_t appended = read_file(target).size() - MiB;
    EXPECT_NE(r.err.find(":: " + std::to_string(appended) + " bytes written to [" + target + "]"),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultFullFileSystemCopy, ::testing::Values(SmallFs::TMPFS, SmallFs::EXT4),
                         [](const ::testing::TestParamInfo<SmallFs::Kind>& info) {
                             return std::string(info.param == SmallFs::TMPFS ? "Tmpfs" : "Ext4");
                         });

// A limit on the file size: the kernel takes the part of a write below the
// limit and refuses the rest with EFBIG. The bytes accepted stay; the run
// reports the refusal at the place where the target ends. A limit of whole
// units shortens a direct write in flight to a count of whole units, which
// lands short without an error: the rest is written by one call and fails.
TEST(FaultPartialWrite, FileSizeLimitGivesAnExactPrefixAndTheError) {
    TempDir dir;
    const std::string source = random_bytes(6 * MiB, 67);
    write_file(dir.file("source.bin"), source);
    for (const uint64_t limit : {3 * MiB + 100, 3 * MiB + 8 * KiB}) {
        for (const bool one_call : {false, true}) {
            SCOPED_TRACE(std::to_string(limit) + (one_call ? " one call" : " in flight"));
            RunOptions opts{dir.path(), "", "", "tarn", 180, {}};
            if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
            RunResult r = run_shell("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) +
                                        " '" + tarn_path() + "' source.bin target.bin -Write",
                                    opts);

            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(std::string("h_file->write()\n") + kTooLarge), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(":: the write to [target.bin] failed at byte " +
                                 std::to_string(limit) + "\n"),
                      std::string::npos)
                << r.err;
            const std::string written = read_file(dir.file("target.bin"));
            EXPECT_EQ(written.size(), limit);
            EXPECT_TRUE(is_prefix(written, source));
            EXPECT_TRUE(length_as_reported(written.size(), r.err, 2 * MiB));
        }
    }
}

// ---------------------------------------------------------------------------
// A copy onto a block device with a fixed size, 1 MiB buffers (-PB).

struct DeviceCase {
    const char* name;
    uint64_t device_size;
    uint64_t source_size;
    int status;
    const char* message;  // expected on standard error; null: no space message at all
    bool tail_written;    // a final tail that does not fit is not written at all
};
// Test names in listings show the case name only.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class FaultDeviceTarget : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(FaultDeviceTarget, FillsWhatFitsAndKeepsTheRest) {
    SKIP_WITHOUT_ROOT();
    const DeviceCase& c = GetParam();
    TempDir dir;
    const std::string old = random_bytes(c.device_size, 71);
    const std::string source = random_bytes(c.source_size, 73);
    write_file(dir.file("device.img"), old);
    write_file(dir.file("source.bin"), source);
    LoopDevice dev(dir.file("device.img"), false);
    ASSERT_TRUE(dev.ok()) << dev.error();

    RunResult r = run_tarn_in(dir.path(), {dir.file("source.bin"), dev.path(), "-Write", "-PB"});

    EXPECT_EQ(r.status, c.status) << r.err;
    // The device holds the source as far as it fits; every other byte is
    // what it held before.
    uint64_t copied = std::min(c.source_size, c.device_size);
    if (!c.tail_written) copied -= copied % 4096;
    const std::string bytes_line =
        ":: " + std::to_string(copied) + " bytes written to [" + dev.path() + "]; no room for the rest\n";
    if (c.message) {
        EXPECT_NE(r.err.find(c.message + std::string("\n") + bytes_line), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("Not enough space"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("bytes written"), std::string::npos) << r.err;
    }

    std::string expected = old;
    expected.replace(0, copied, source.substr(0, copied));
    const std::string now = read_file(dev.path());
    ASSERT_EQ(now.size(), c.device_size);
    EXPECT_TRUE(now == expected) << "device contents differ from the expected bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultDeviceTarget,
    ::testing::Values(
        // The source ends inside a page: the page is read back, so the bytes
        // after the tail keep the device's old contents.
        DeviceCase{"TailPageKeepsTheDevicesBytes", 2 * MiB, 1 * MiB + 5000, 0, nullptr, true},
        DeviceCase{"ExactFit", 3 * MiB, 3 * MiB, 0, nullptr, true},
        // Filled to its end; the run says that the rest did not fit.
        DeviceCase{"DeviceSmallerThanSource", 3 * MiB, 5 * MiB + 1000, 2,
                   "} Not enough space left on disk, partition or volume!", true},
        // 512 bytes of room are left after the aligned part; the 904-byte
        // tail does not fit.
        DeviceCase{"RoomBelowTheTail", 1 * MiB + 4096 + 512, 1 * MiB + 5000, 2,
                   "{512 < 904} Not enough space left on disk, partition or volume!", false},
        // The room after the aligned part (512 bytes, a device whose size is
        // no multiple of 4096) against a tail of the same size, one byte
        // more and one byte less.
        DeviceCase{"RoomEqualToTheTail", 1 * MiB + 4096 + 512, 1 * MiB + 4096 + 512, 0, nullptr, true},
        DeviceCase{"RoomOneByteBelowTheTail", 1 * MiB + 4096 + 512, 1 * MiB + 4096 + 513, 2,
                   "{512 < 513} Not enough space left on disk, partition or volume!", false},
        DeviceCase{"RoomOneByteAboveTheTail", 1 * MiB + 4096 + 512, 1 * MiB + 4096 + 511, 0, nullptr,
                   true}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The write benchmark writes its pattern until the target is full, then ends
// by itself: the write error, the final line with the whole blocks written
// in MiB, exit 0. Any other write error ends it with exit 2.

enum class BenchTarget { Tmpfs, Ext4, Device, FileSizeLimit };

struct BenchCase {
    const char* name;
    BenchTarget target;
    bool pattern_ff;  // -B instead of -b
};
// Test names in listings show the case name only.
void PrintTo(const BenchCase& c, std::ostream* os) { *os << c.name; }

class FaultBenchmarkEnd : public ::testing::TestWithParam<BenchCase> {};

TEST_P(FaultBenchmarkEnd, EndsAtTheFullTargetWithItsFinalLine) {
    SKIP_WITHOUT_ROOT();
    const BenchCase& c = GetParam();
    TempDir dir;
    std::unique_ptr<SmallFs> fs;
    std::unique_ptr<LoopDevice> dev;
    std::string cwd = dir.path(), target;
    std::vector<std::string> args;
    const std::string pattern_flag = c.pattern_ff ? "-B" : "-b";
    RunResult r;
    switch (c.target) {
    case BenchTarget::Tmpfs:
    case BenchTarget::Ext4:
        fs = std::make_unique<SmallFs>(c.target == BenchTarget::Tmpfs ? SmallFs::TMPFS : SmallFs::EXT4,
                                       64 * MiB);
        ASSERT_TRUE(fs->ok()) << fs->error();
        cwd = fs->dir();
        target = cwd + "/tarn-log.txt";
        r = run_tarn_in(cwd, {pattern_flag, "-l"});
        break;
    case BenchTarget::Device:
        // Not a whole number of blocks: the last write is partial, then ENOSPC.
        write_file(dir.file("device.img"), std::string(20 * MiB + 512 * KiB, 'o'));
        dev = std::make_unique<LoopDevice>(dir.file("device.img"), false);
        ASSERT_TRUE(dev->ok()) << dev->error();
        target = dev->path();
        r = run_tarn_in(cwd, {target, "-Write", pattern_flag, "-l"});
        break;
    case BenchTarget::FileSizeLimit:
        target = dir.file("tarn-log.txt");
        r = run_shell("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(9 * MiB) + " '" +
                          tarn_path() + "' " + pattern_flag + " -l",
                      RunOptions{cwd, "", "", "tarn", 180, {}});
        break;
    }
    ASSERT_FALSE(r.timed_out) << "the benchmark did not end by itself";

    const bool full = c.target != BenchTarget::FileSizeLimit;
    EXPECT_EQ(r.status, full ? 0 : 2) << r.err;
    const std::string shown = c.target == BenchTarget::Device ? target : "tarn-log.txt";
    EXPECT_NE(r.err.find("benchmark write [" + shown + "]. Type CTRL+C to exit!\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(full ? std::string("\thFileLog.write()\n") + kNoSpace
                              : std::string("\thFileLog.write()\n") + kTooLarge),
              std::string::npos)
        << r.err;

    // The target holds nothing but the pattern, up to where it ended.
    const std::string data = read_file(target);
    const uint64_t written = data.size();
    ASSERT_GT(written, 0u);
    EXPECT_EQ(data.find_first_not_of(c.pattern_ff ? '\xFF' : '\0'), std::string::npos);

    // The final line counts the whole 2 MiB blocks written.
    const size_t last = r.err.rfind('\r');
    ASSERT_NE(last, std::string::npos) << r.err;
    unsigned long long mib = 0, rate = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + last, "\r[%llu][%llu MB/s] ", &mib, &rate), 2) << r.err.substr(last);
    EXPECT_EQ(mib, written / (2 * MiB) * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FaultBenchmarkEnd,
    ::testing::Values(BenchCase{"TmpfsZeros", BenchTarget::Tmpfs, false},
                      BenchCase{"Ext4Ones", BenchTarget::Ext4, true},
                      BenchCase{"DeviceZeros", BenchTarget::Device, false},
                      BenchCase{"FileSizeLimitOnes", BenchTarget::FileSizeLimit, true}),
    [](const ::testing::TestParamInfo<BenchCase>& info) { return std::string(info.param.name); });

}  // namespace
