// Unreadable blocks from the kernel: sources served by the EIO file system
// (tests/fixtures/eio_fs.cpp), whose chosen byte ranges fail every read with
// EIO, directly and through a loop block device. Every run must either do its
// job exactly or say what went wrong and exit 2, and the data it delivers
// must match an oracle built from the image: sha1sum of the image with each
// unreadable buffer replaced by 0xAD bytes, or cmp against the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

std::string first_field(const std::string& out) { return out.substr(0, out.find(' ')); }

// ---------------------------------------------------------------------------
// The fixture itself: what the kernel makes of direct reads on it.

TEST(FaultEioFixture, DirectReadsFailWholeUpToOneMebibyteAndShortBeyond) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string image = random_bytes(8 * MiB, 11);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{3 * MiB + 64 * KiB, 4 * KiB}};
    options.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    int fd = open(mount.file().c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    void* mem = mmap(nullptr, 2 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char* buf = static_cast<char*>(mem);

    // A good 1 MiB read returns the image's bytes.
    ASSERT_EQ(pread(fd, buf, MiB, 2 * MiB), static_cast<ssize_t>(MiB));
    EXPECT_EQ(std::string(buf, MiB), image.substr(2 * MiB, MiB));
    // A 1 MiB read touching the 4 KiB fails as a whole.
    errno = 0;
    EXPECT_EQ(pread(fd, buf, MiB, 3 * MiB), -1);
    EXPECT_EQ(errno, EIO);
    // A 2 MiB read is sent as two 1 MiB requests: the good first one comes
    // back as a short count, a bad first one fails the read.
    EXPECT_EQ(pread(fd, buf, 2 * MiB, 2 * MiB), static_cast<ssize_t>(MiB));
    EXPECT_EQ(std::string(buf, MiB), image.substr(2 * MiB, MiB));
    errno = 0;
    EXPECT_EQ(pread(fd, buf, 2 * MiB, 3 * MiB), -1);
    EXPECT_EQ(errno, EIO);
    munmap(mem, 2 * MiB);
    close(fd);

    const std::string expected_log = std::to_string(2 * MiB) + " 1048576 1048576\n" +
                                     std::to_string(3 * MiB) + " 1048576 -5\n" +
                                     std::to_string(2 * MiB) + " 1048576 1048576\n" +
                                     std::to_string(3 * MiB) + " 1048576 -5\n" +
                                     std::to_string(3 * MiB) + " 1048576 -5\n";
    EXPECT_EQ(read_file(dir.file("reads.log")), expected_log);
}

// ---------------------------------------------------------------------------
// A hash over unreadable blocks, 1 MiB buffers (-PB): one line per failed
// buffer, the buffer delivered as 0xAD, reading goes on to the end, exit 2.

struct HashCase {
    const char* name;
    uint64_t image_size;
    std::vector<ByteRange> bad;
    bool via_loop;  // read the FUSE file through a loop block device
};
// Test names in listings show the case name only.
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class FaultUnreadableHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(FaultUnreadableHash, StepsOverWithFillAndExitsWithTrouble) {
    SKIP_WITHOUT_FUSE();
    const HashCase& c = GetParam();
    TempDir dir;
    const std::string image = random_bytes(c.image_size, 23);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = c.bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    std::string source = mount.file();
    std::unique_ptr<LoopDevice> loop;
    if (c.via_loop) {
        loop = std::make_unique<LoopDevice>(mount.file(), true);
        ASSERT_TRUE(loop->ok()) << loop->error();
        source = loop->path();
    }

    RunResult r = run_tarn_in(dir, {source, "-PB"});

    const std::vector<ByteRange> buffers = touched_units(c.bad, MiB, c.image_size);
    const std::string expected_data = filled(image, buffers);
    std::vector<std::string> expected_lines;
    for (const ByteRange& b : buffers) expected_lines.push_back(addr_line(b.start, MiB, expected_lines.size() + 1));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines_starting(r.err, " addr "), expected_lines) << r.err;
    EXPECT_EQ(r.out, sha1_of(expected_data, dir.path()) + "  " + source + "\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultUnreadableHash,
    ::testing::Values(
        HashCase{"OneRegionInsideABuffer", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, false},
        HashCase{"RunOfThreeBuffers", 8 * MiB, {{2 * MiB + 1000, 2 * MiB + 10}}, false},
        HashCase{"TwoSeparateRegions", 8 * MiB, {{1 * MiB, 512}, {6 * MiB + 4 * KiB, 4 * KiB}}, false},
        HashCase{"FirstBuffer", 4 * MiB, {{0, 512}}, false},
        HashCase{"LastWholeBuffer", 4 * MiB, {{4 * MiB - 512, 512}}, false},
        // The last read of a file asks for a whole buffer; the retry for the
        // bytes left fails too; only those bytes may be delivered as fill.
        HashCase{"FinalPartialBufferOfAFile", 5 * MiB + 10000, {{5 * MiB + 4 * KiB, 100}}, false},
        HashCase{"OneRegionOnADevice", 8 * MiB, {{3 * MiB + 64 * KiB, 4 * KiB}}, true},
        // On a device the last read asks for exactly the bytes left.
        HashCase{"FinalPartialBufferOfADevice", 5 * MiB + 64 * KiB, {{5 * MiB + 8 * KiB, 4 * KiB}}, true}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A compare in which one side has an unreadable block: the block is compared
// as 0xAD, so every word of that buffer differs, nothing else does.

class FaultUnreadableCompare : public ::testing::TestWithParam<bool> {};

TEST_P(FaultUnreadableCompare, ReportsTheFilledBufferAndNothingElse) {
    SKIP_WITHOUT_FUSE();
    const bool bad_side_first = GetParam();
    TempDir dir;
    const uint64_t page = 32 * KiB;  // -P6
    const uint64_t bad_at = 3 * MiB + 64 * KiB + 100;
    const std::string image = random_bytes(6 * MiB, 31);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{bad_at, 4 * KiB}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::string good = dir.file("image.bin");

    RunResult r = bad_side_first ? run_tarn_in(dir, {mount.file(), good, "-P6"})
                                 : run_tarn_in(dir, {good, mount.file(), "-P6"});

    const uint64_t buffer_start = bad_at / page * page;
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 2000);
    EXPECT_EQ(lines_starting(r.err, " addr "),
              std::vector<std::string>{addr_line(buffer_start, page, 1)});
    EXPECT_NE(r.err.find("!! files are different. "), std::string::npos);

    // Every record: the offset of a word of the filled buffer, the bad side's
    // line all AD, the other line the image's bytes there.
    std::vector<std::string> lines = lines_starting(r.err, "");
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        unsigned long long off1 = 0, off2 = 0;
        char b1[32] = {}, b2[32] = {};
        if (sscanf(lines[i].c_str(), "%llx:[%19[0-9a-f ]]", &off1, b1) != 2) continue;
        ASSERT_EQ(sscanf(lines[i + 1].c_str(), "%llx:[%19[0-9a-f ]]", &off2, b2), 2) << lines[i];
        ASSERT_EQ(off1, off2);
        std::string hex;
        for (int k = 0; k < 8; ++k) {
            char h[3];
            snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(image[off1 + k]));
            hex += h;
            if (k % 2 == 1 && k < 7) hex += ' ';
        }
        const std::string fill = "adad adad adad adad";
        EXPECT_EQ(bad_side_first ? b1 : b2, fill) << lines[i];
        EXPECT_EQ(bad_side_first ? b2 : b1, hex) << lines[i];
        offsets.push_back(off1);
        ++i;
    }
    std::vector<uint64_t> expected;
    for (uint64_t off = buffer_start; off < buffer_start + page; off += 8) expected.push_back(off);
    EXPECT_EQ(offsets, expected);
}

INSTANTIATE_TEST_SUITE_P(Sides, FaultUnreadableCompare, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FirstSource" : "SecondSource");
                         });

// ---------------------------------------------------------------------------
// A copy whose source has unreadable blocks steps over them like every other
// mode: the target is as long as the source, each unreadable buffer is 0xAD
// in place, everything else is the source's, and the run fails. A source
// that cannot be positioned cannot be stepped over: the copy ends there and
// the target is cut at the start of the run of unreadable blocks, so that it
// holds exactly the source's bytes before it, and no write of a buffer still
// in flight lands after the cut.

struct CopyCase {
    const char* name;
    std::vector<ByteRange> bad;
    bool nonseekable;
    uint64_t cut_at;  // nonseekable: where the target ends
};
// Test names in listings show the case name only.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class FaultUnreadableCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FaultUnreadableCopy, StepsOverOrIsCutWhereItCannot) {
    SKIP_WITHOUT_FUSE();
    const CopyCase& c = GetParam();
    TempDir dir;
    const uint64_t size = 24 * MiB;
    const std::string image = random_bytes(size, 41);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = c.bad;
    options.nonseekable = c.nonseekable;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {mount.file(), dir.file("target.bin"), "-Write", "-PB"});

    EXPECT_EQ(r.status, 2) << r.err;
    const std::string target = read_file(dir.file("target.bin"));
    std::vector<std::string> addr = lines_starting(r.err, " addr ");
    if (c.nonseekable) {
        ASSERT_FALSE(addr.empty()) << r.err;
        EXPECT_EQ(addr.front(), addr_line(c.cut_at, MiB, 1));
        EXPECT_NE(r.err.find("h_file->read(pp_DATA[ip])\n   ^ERROR: 5, "), std::string::npos) << r.err;
        EXPECT_EQ(target.size(), c.cut_at);
        EXPECT_TRUE(target == image.substr(0, target.size())) << "the target is no prefix of the source";
        return;
    }
    const std::vector<ByteRange> buffers = touched_units(c.bad, MiB, size);
    const std::string expected = filled(image, buffers);
    std::vector<std::string> expected_lines;
    for (const ByteRange& b : buffers) expected_lines.push_back(addr_line(b.start, MiB, expected_lines.size() + 1));
    EXPECT_EQ(addr, expected_lines) << r.err;
    EXPECT_EQ(target.size(), size);
    EXPECT_TRUE(target == expected) << "the target is not the source with its unreadable buffers as 0xAD";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultUnreadableCopy,
    ::testing::Values(CopyCase{"OneRegion", {{5 * MiB + 64 * KiB, 4 * KiB}}, false, 0},
                      CopyCase{"RunOfThreeBuffers", {{3 * MiB + 10, 2 * MiB + 10}}, false, 0},
                      CopyCase{"FirstBuffer", {{100, 100}}, false, 0},
                      CopyCase{"NonSeekableOneRegion", {{5 * MiB + 64 * KiB, 4 * KiB}}, true, 5 * MiB},
                      CopyCase{"NonSeekableRunOfThreeBuffers", {{3 * MiB + 10, 2 * MiB + 10}}, true, 3 * MiB}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A read that fails with another error than EIO (here ENODATA, 61) cannot be
// stepped over: the run ends there with the read error and exit 2. Nothing
// it prints may pass for a result of the whole source: no digest line, no
// verdict of equality; a copy holds exactly the buffers before the failure.

enum class Mode { Hash, Compare, Copy };

const char* mode_name(Mode mode) {
    switch (mode) {
    case Mode::Hash: return "Hash";
    case Mode::Compare: return "Compare";
    case Mode::Copy: return "Copy";
    }
    return "";
}

void PrintTo(Mode mode, std::ostream* os) { *os << mode_name(mode); }

class FaultReadFailsForGood : public ::testing::TestWithParam<Mode> {};

TEST_P(FaultReadFailsForGood, EndsWithTheErrorAndNoResultOfTheWhole) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string image = random_bytes(8 * MiB, 47);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{3 * MiB + 64 * KiB, 4 * KiB}};
    options.error = 61;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r;
    switch (GetParam()) {
    case Mode::Hash: r = run_tarn_in(dir, {mount.file(), "-PB"}); break;
    case Mode::Compare: r = run_tarn_in(dir, {mount.file(), dir.file("image.bin"), "-PB"}); break;
    case Mode::Copy: r = run_tarn_in(dir, {mount.file(), dir.file("copy.bin"), "-Write", "-PB"}); break;
    }

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("h_file->read(pp_DATA[ip])\n   ^ERROR: 61, "), std::string::npos) << r.err;
    EXPECT_TRUE(lines_starting(r.err, " addr ").empty()) << r.err;
    EXPECT_EQ(r.out.find(mount.file()), std::string::npos) << "a digest line was printed: " << r.out;
    EXPECT_EQ(r.err.find("++ no differences encountered."), std::string::npos) << r.err;
    if (GetParam() == Mode::Compare) {
        EXPECT_NE(r.err.find("!! comparison incomplete. "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("file is smaller"), std::string::npos) << r.err;
    }
    if (GetParam() == Mode::Copy) {
        EXPECT_TRUE(read_file(dir.file("copy.bin")) == image.substr(0, 3 * MiB))
            << "the copy does not hold exactly the buffers before the failed read";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultReadFailsForGood,
                         ::testing::Values(Mode::Hash, Mode::Compare, Mode::Copy),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(mode_name(info.param));
                         });

// ---------------------------------------------------------------------------
// A source that refuses a read over its end: the last read of a file asks
// for a whole buffer and fails; the retry for exactly the bytes left
// succeeds, so hash, compare and copy are exact and the run is clean.

TEST(FaultShortLastRead, RetryForTheBytesLeftMakesEveryModeExact) {
    SKIP_WITHOUT_FUSE();
    // A tail far below half a buffer and one above it.
    for (const uint64_t tail : {uint64_t(10000), uint64_t(700000)}) {
        SCOPED_TRACE("tail " + std::to_string(tail));
        TempDir dir;
        const std::string image = random_bytes(3 * MiB + tail, 53);
        write_file(dir.file("image.bin"), image);
        EioOptions options;
        options.strict_eof = true;
        options.log = dir.file("reads.log");
        EioMount mount(dir.file("image.bin"), options);
        ASSERT_TRUE(mount.ok()) << mount.error();

        RunResult hash = run_tarn_in(dir, {mount.file(), "-PB"});
        EXPECT_EQ(hash.status, 0) << hash.err;
        EXPECT_EQ(first_field(hash.out), tool_digest("sha1sum", dir.file("image.bin"))) << hash.err;
        EXPECT_TRUE(lines_starting(hash.err, " addr ").empty()) << hash.err;
        // The fixture saw the refused whole-buffer read, then the exact retry.
        const std::string log = read_file(dir.file("reads.log"));
        const std::string t = std::to_string(tail);
        EXPECT_NE(log.find(std::to_string(3 * MiB) + " 1048576 -5\n" + std::to_string(3 * MiB) +
                           " " + t + " " + t + "\n"),
                  std::string::npos)
            << log;

        RunResult cmp = run_tarn_in(dir, {mount.file(), dir.file("image.bin"), "-PB"});
        EXPECT_EQ(cmp.status, 0) << cmp.err;
        EXPECT_NE(cmp.err.find("++ no differences encountered. "), std::string::npos) << cmp.err;
        EXPECT_EQ(cmp.err.find("file is smaller"), std::string::npos) << cmp.err;

        RunResult copy = run_tarn_in(dir, {mount.file(), dir.file("copy.bin"), "-Write", "-PB"});
        EXPECT_EQ(copy.status, 0) << copy.err;
        EXPECT_EQ(run_command({"cmp", dir.file("image.bin"), dir.file("copy.bin")}).status, 0);
    }
}

// ---------------------------------------------------------------------------
// A source of known size that cannot be positioned may hand over less than a
// buffer per read (here at most 300000 bytes a request): each buffer is
// topped up, so that a compare pairs the same bytes of both sources and a
// digest and a copy see the whole source.

TEST(FaultNonSeekableSource, EveryBufferIsFilledSoThatACompareFindsNoFalseDifference) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string image = random_bytes(9 * MiB + 300, 61);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.nonseekable = true;
    options.read_max = 300000;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::string good = dir.file("image.bin");

    for (const char* plan : {"-?0", "-?1"}) {
        SCOPED_TRACE(plan);
        for (const bool fuse_first : {true, false}) {
            RunResult r = fuse_first ? run_tarn_in(dir, {mount.file(), good, plan})
                                     : run_tarn_in(dir, {good, mount.file(), plan});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("++ no differences encountered. "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("file is smaller"), std::string::npos) << r.err;
        }
        RunResult hash = run_tarn_in(dir, {mount.file(), plan});
        EXPECT_EQ(hash.status, 0) << hash.err;
        EXPECT_EQ(first_field(hash.out), tool_digest("sha1sum", good)) << hash.err;
        RunResult copy = run_tarn_in(dir, {mount.file(), dir.file("copy.bin"), "-Write", plan});
        EXPECT_EQ(copy.status, 0) << copy.err;
        EXPECT_EQ(run_command({"cmp", good, dir.file("copy.bin")}).status, 0);
    }
}

}  // namespace
