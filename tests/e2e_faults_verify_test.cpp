// -verify: a copy onto a file or a block device is read back and compared
// with its source. The target that lies is the EIO file system in its
// writable mode with lost ranges: it acknowledges every write but keeps its
// old bytes there, as a dead card does; a loop device over it lies the same
// way as a block device. The read-back must then print the differences that
// cmp finds between the source and the medium, and exit 1; a read-back that
// fails exits 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string verified(uint64_t bytes) { return "verified: " + std::to_string(bytes) + " bytes equal\n"; }

}  // namespace

// Copies that arrive whole are verified: onto a new file, a file resumed
// with -r (the whole target is read back), and from standard input (by the
// digest taken while copying: SHA-256 unless another digest is given).
TEST(Verify, CopiesOntoFilesAreReadBackEqual) {
    TempDir dir;
    const std::string source = random_bytes(5 * MiB + 4097, 41);
    write_file(dir.file("src.bin"), source);

    RunResult r = run_tarn_in(dir, {"src.bin", "dst.bin", "-Write", "-verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(":: verifying [dst.bin]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n" + verified(source.size())), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("dst.bin")), source);

    // -q: the verdict alone; -VERIFY in capitals.
    write_file(dir.file("part.bin"), source.substr(0, 2 * MiB + 100));
    r = run_tarn_in(dir, {"src.bin", "part.bin", "-Write", "-r", "-VERIFY", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, verified(source.size()));
    EXPECT_EQ(read_file(dir.file("part.bin")), source);

    for (const char* digest : {"", "-md5"}) {
        SCOPED_TRACE(digest);
        RunOptions o = in_dir(dir);
        o.stdin_path = dir.file("src.bin");
        std::vector<std::string> args{"-", "in.bin", "-Write", "-verify", "-q"};
        if (*digest) args.push_back(digest);
        r = run_tarn(args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string tool = *digest ? "md5sum" : "sha256sum";
        EXPECT_EQ(r.err, tool_digest(tool, dir.file("src.bin")) + "  -\n" + verified(source.size()));
        EXPECT_EQ(read_file(dir.file("in.bin")), source);
    }
}

// A loop device larger than the source: only the copied range is read back,
// and the rest of the device keeps its bytes.
TEST(Verify, CopyOntoALoopDeviceIsReadBackEqual) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    const std::string old = random_bytes(8 * MiB, 42);
    const std::string source = random_bytes(3 * MiB + 5000, 43);
    write_file(dir.file("device.img"), old);
    write_file(dir.file("src.bin"), source);
    LoopDevice dev(dir.file("device.img"));
    ASSERT_TRUE(dev.ok()) << dev.error();

    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "from standard input" : "from a file");
        RunOptions o = in_dir(dir);
        if (from_stdin) o.stdin_path = dir.file("src.bin");
        RunResult r = run_tarn({from_stdin ? "-" : "src.bin", dev.path(), "-Write", "-verify", "-q"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.size() >= verified(source.size()).size() &&
                    r.err.compare(r.err.size() - verified(source.size()).size(), std::string::npos,
                                  verified(source.size())) == 0)
            << r.err;
        std::string expected = old;
        expected.replace(0, source.size(), source);
        EXPECT_TRUE(read_file(dev.path()) == expected);
    }
}

// A medium that loses bytes without an error: the read-back prints the
// records of the words that differ (those cmp finds between the source and
// what the medium holds), the verdict, and exits 1; from standard input the
// digests differ. The same through a loop device over that medium.
TEST(Verify, LostBytesOnTheTargetAreDifferences) {
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    const std::string source = random_bytes(4 * MiB + 3000, 44);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions options;
    options.writable = true;
    options.lost = {{MiB + 100, 37}, {3 * MiB + 8, 8}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-verify", "-PB"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The medium kept nothing in the lost ranges: they read as zeros.
    const std::string held = read_file(dir.file("image.bin"));
    ASSERT_EQ(held.size(), source.size());
    std::string expected_held = source;
    expected_held.replace(MiB + 100, 37, std::string(37, '\0'));
    expected_held.replace(3 * MiB + 8, 8, std::string(8, '\0'));
    ASSERT_TRUE(held == expected_held);
    const std::string records =
        expected_records(dir.file("src.bin"), dir.file("image.bin"), source, held);
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3 * 7);  // 7 words, 3 lines each
    EXPECT_EQ(printed_records(r.err), records);
    EXPECT_NE(r.err.find("!! verify failed: the target differs from the source [" + mount.file() + "]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("verified:"), std::string::npos);

    RunOptions o = in_dir(dir);
    o.stdin_path = dir.file("src.bin");
    r = run_tarn({"-", mount.file(), "-Write", "-verify", "-q"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("!! verify failed: " + std::to_string(source.size()) + " of " +
                         std::to_string(source.size()) + " bytes read back, SHA256 "),
              std::string::npos)
        << r.err;

    // A device larger than the source: the medium first filled with zeros.
    write_file(dir.file("zeros.bin"), std::string(5 * MiB, '\0'));
    r = run_tarn_in(dir, {"zeros.bin", mount.file(), "-Write", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    LoopDevice dev(mount.file());
    ASSERT_TRUE(dev.ok()) << dev.error();
    r = run_tarn_in(dir, {"src.bin", dev.path(), "-Write", "-verify", "-PB"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(printed_records(r.err), records);
}

// The read-back lays its rings in the copy's memory where they fit there
// (the copy's ring of 64 or 16 buffers, small blocks whose ring fills one
// unit) and in memory of its own where not (a copy's ring of 2 or 4
// buffers, beside the source read again): whichever, it reads the medium,
// not what the copy left in the buffers, and finds the lost bytes.
TEST(Verify, LostBytesAreFoundWhateverTheCopysRing) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string source = random_bytes(4 * MiB + 3000, 47);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions options;
    options.writable = true;
    options.lost = {{MiB + 100, 37}, {3 * MiB + 8, 8}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    const std::string differs =
        "!! verify failed: the target differs from the source [" + mount.file() + "]\n";
    const std::vector<std::vector<std::string>> rings = {
        {"-PB"}, {"-P3"}, {"-4"}, {"-2"}, {"-PB", "-1"}};
    for (const std::vector<std::string>& ring : rings) {
        SCOPED_TRACE(ring.back());
        std::vector<std::string> args{"src.bin", mount.file(), "-Write", "-verify", "-q"};
        args.insert(args.end(), ring.begin(), ring.end());
        RunResult r = run_tarn_in(dir, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(differs), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
    }
    // Into a digest (a source on standard input): one ring of the copy's size.
    for (const char* ring : {"-1", "-P3"}) {
        SCOPED_TRACE(ring);
        RunOptions o = in_dir(dir);
        o.stdin_path = dir.file("src.bin");
        RunResult r = run_tarn({"-", mount.file(), "-Write", "-verify", "-q", ring}, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("!! verify failed: " + std::to_string(source.size()) + " of " +
                             std::to_string(source.size()) + " bytes read back, SHA256 "),
                  std::string::npos)
            << r.err;
    }
}

// The page cache holds what was written, the medium lost some of it (the
// EIO file system served through the page cache, with a lost range, written
// by an ordinary buffered write): the read-back reads the medium, with
// direct I/O, and finds the difference, however much of the target the
// cache holds. (-r onto the whole target copies nothing and reads all of it
// back.)
TEST(Verify, ThePageCacheDoesNotAnswerForTheMedium) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string source = random_bytes(3 * MiB, 46);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions options;
    options.writable = true;
    options.cached = true;
    options.lost = {{MiB + 100, 37}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    write_file(mount.file(), source);
    ASSERT_FALSE(read_file(dir.file("image.bin")) == source) << "the medium lost nothing";
    // The system may drop its page cache at any time (a benchmark running
    // beside does): the fault cannot be shown then.
    if (read_file(mount.file()) != source) GTEST_SKIP() << "the page cache did not keep the target";

    RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-r", "-verify", "-q"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("!! verify failed: the target differs from the source [" + mount.file() + "]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
}

// The same with -P0, -P1 and -P2, which leave direct I/O off for the copy:
// the read-back still reads the medium.
TEST(Verify, ThePageCacheDoesNotAnswerForTheMediumWithoutDirectCopies) {
    SKIP_WITHOUT_FUSE();
    for (const char* page : {"-P0", "-P1", "-P2"}) {
        SCOPED_TRACE(page);
        TempDir dir;
        const std::string source = random_bytes(3 * MiB, 48);
        write_file(dir.file("src.bin"), source);
        write_file(dir.file("image.bin"), "");
        EioOptions options;
        options.writable = true;
        options.cached = true;
        options.lost = {{MiB + 100, 37}};
        EioMount mount(dir.file("image.bin"), options);
        ASSERT_TRUE(mount.ok()) << mount.error();
        write_file(mount.file(), source);
        ASSERT_FALSE(read_file(dir.file("image.bin")) == source) << "the medium lost nothing";
        if (read_file(mount.file()) != source) GTEST_SKIP() << "the page cache did not keep the target";

        RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-r", "-verify", "-q", page});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("!! verify failed: the target differs from the source [" + mount.file() + "]\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
    }
}

// -a onto a target whose length is no whole unit: the copy writes through
// the page cache from there, and the read-back starts at that unaligned
// position; it still reads the medium, which lost a range of the appended
// bytes.
TEST(Verify, AnAppendFromAnUnalignedEndIsReadBackFromTheMedium) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string head = random_bytes(5000, 49);
    const std::string source = random_bytes(3 * MiB, 50);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), head);
    EioOptions options;
    options.writable = true;
    options.cached = true;
    options.lost = {{head.size() + MiB + 100, 37}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-a", "-verify", "-q"});
    ASSERT_FALSE(read_file(dir.file("image.bin")) == head + source) << "the medium lost nothing";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("!! verify failed: the target differs from the source [" + mount.file() + "]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
}

// A medium with less room than it claims keeps only its first 3 MiB and
// acknowledges every write: the copy ends as if whole, and the read-back,
// shorter than the source, is a difference (1), from a file source by the
// length verdict, from standard input by the count and digest read back.
TEST(Verify, ATargetShorterThanTheSourceIsADifference) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string source = random_bytes(4 * MiB + 3000, 47);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions options;
    options.writable = true;
    options.size_max = 3 * MiB;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-verify", "-q"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(dir.file("image.bin")).size(), 3 * MiB);
    EXPECT_EQ(r.err, "!! file is smaller [" + mount.file() +
                         "]\n!! verify failed: the target differs from the source [" +
                         mount.file() + "]\n");

    RunOptions o = in_dir(dir);
    o.stdin_path = dir.file("src.bin");
    r = run_tarn({"-", mount.file(), "-Write", "-verify", "-q"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("!! verify failed: " + std::to_string(3 * MiB) + " of " +
                         std::to_string(source.size()) + " bytes read back, SHA256 "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
}

// A target that cannot be read back: trouble (2), no verdict of equality.
// Where the read-back cannot apply, the run is refused before anything is
// opened.
TEST(Verify, FailedReadBackAndRefusals) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string source = random_bytes(3 * MiB, 45);
    write_file(dir.file("src.bin"), source);
    write_file(dir.file("image.bin"), "");
    EioOptions options;
    options.writable = true;
    options.bad = {{2 * MiB + 4096, 512}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {"src.bin", mount.file(), "-Write", "-verify", "-PB"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("!! verify: the read-back could not be completed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("verified:"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("image.bin")), source);  // the copy itself arrived

    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"src.bin", "-", "-Write", "-verify"},
         "!! refused: -verify cannot read back standard output; copy onto a file or device\n"},
        {{"src.bin", "other.bin", "-verify"},
         "!! refused: -verify checks a copy: tarn SOURCE TARGET -Write -verify\n"},
        {{"src.bin", "other.bin", "-n", "-verify"},
         "!! refused: -verify checks a copy: tarn SOURCE TARGET -Write -verify\n"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        r = run_tarn_in(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(std::ifstream(dir.file("other.bin")).good());
    }
}
