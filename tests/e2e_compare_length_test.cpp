// End-to-end: the compare lengths. -bytes=N takes each source as its first
// N bytes (checked against cmp -n, head -c and the coreutils digests, from
// files, pipes and loop devices); -prefix compares over the first source's
// length, so that an image compares equal with the larger disk it was
// restored to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

class CompareLength : public ::testing::Test {
protected:
    TempDir dir;
    std::string a;  // 3 MiB and some bytes
    std::string b;  // a with three bytes changed: at 100, 2 MiB + 7 and the last
    void SetUp() override {
        a = random_bytes(3 * MiB + 1234, 51);
        b = a;
        for (uint64_t at : {uint64_t{100}, 2 * MiB + 7, uint64_t{a.size() - 1}}) b[at] ^= 0x20;
        write_file(dir.file("a"), a);
        write_file(dir.file("b"), b);
        write_file(dir.file("short"), a.substr(0, MiB));
    }
    RunResult sh(const std::string& script) { return run_shell(script, in_dir(dir)); }
    std::string tarn() const { return "'" + tarn_path() + "'"; }
};

// The limits of the cases below: inside the first buffer, at and around the
// differences, at the end, past it, and with the size suffixes.
struct Limit {
    const char* word;  // after -bytes=
    uint64_t bytes;
};
const Limit kLimits[] = {
    {"1", 1},           {"100", 100},       {"101", 101},           {"4096", 4096},
    {"2097159", 2 * MiB + 7}, {"2097160", 2 * MiB + 8}, {"3146961", 3 * MiB + 1233},
    {"3146962", 3 * MiB + 1234}, {"3146963", 3 * MiB + 1235}, {"1K", 1024},
    {"2m", 2 * MiB},    {"1G", 1024 * MiB},
};

// The exit status of a comparison limited to N bytes is cmp -n's, from a
// file and from a pipe, with the default blocks and with small ones; a
// source shorter than N is reported as such.
TEST_F(CompareLength, ComparisonStatusIsCmpN) {
    for (const char* second : {"b", "short"}) {
        for (const Limit& l : kLimits) {
            const std::string n = std::to_string(l.bytes);
            const int expected = sh("cmp -s -n " + n + " a " + second).status;
            ASSERT_TRUE(expected == 0 || expected == 1);
            for (const std::string& run : {tarn() + " a " + second, "cat a | " + tarn() + " - " + second,
                                           tarn() + " a " + second + " -P3 -3"}) {
                SCOPED_TRACE(run + " -bytes=" + l.word);
                RunResult r = sh(run + " -bytes=" + l.word);
                EXPECT_EQ(r.status, expected) << r.err;
                const bool smaller = r.err.find("!! file is smaller [short]") != std::string::npos;
                EXPECT_EQ(smaller, std::string(second) == "short" && l.bytes > MiB) << r.err;
            }
        }
    }
}

// A digest and a copy of the first N bytes are those of head -c N, from a
// file and from a pipe; a copy read back with -verify reads N bytes.
TEST_F(CompareLength, DigestAndCopyOfTheFirstBytes) {
    for (const Limit& l : kLimits) {
        const std::string n = std::to_string(l.bytes);
        SCOPED_TRACE(l.word);
        const std::string head = a.substr(0, l.bytes);
        write_file(dir.file("head"), head);
        const std::string sha256 = tool_digest("sha256sum", dir.file("head"));
        RunResult r = sh(tarn() + " a -sha256 -bytes=" + l.word);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, sha256 + "  a\n");
        r = sh("cat a | " + tarn() + " - -sha256 -bytes=" + l.word);
        EXPECT_EQ(r.out, sha256 + "  -\n");

        r = sh(tarn() + " a c -Write -verify -q -bytes=" + l.word);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("c")) == head) << "copy of a file";
        EXPECT_NE(r.err.find("verified: " + std::to_string(head.size()) + " bytes equal"),
                  std::string::npos) << r.err;
        r = sh("cat a | " + tarn() + " - d -Write -q -bytes=" + l.word);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("d")) == head) << "copy of a pipe";
    }
}

// A resumed copy goes on up to byte N, from a file and from a stream; a
// target that holds N bytes or more is not resumed.
TEST_F(CompareLength, ResumeStopsAtTheLimit) {
    for (const std::string& source : {std::string("a"), std::string("- <a")}) {
        SCOPED_TRACE(source);
        write_file(dir.file("c"), a.substr(0, 5000));
        RunResult r = sh(tarn() + " " + source + " c -Write -r -q -bytes=2M");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("c")) == a.substr(0, 2 * MiB));
        r = sh(tarn() + " " + source + " c -Write -r -q -bytes=4096");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("!! the target holds 2097152 bytes, -bytes= asks for 4096: not resumed"),
                  std::string::npos) << r.err;
        EXPECT_TRUE(read_file(dir.file("c")) == a.substr(0, 2 * MiB));
    }
}

// Forms that are no size, and the compare lengths where they mean nothing,
// are refused before anything is opened.
TEST_F(CompareLength, RefusedForms) {
    const std::string size = "!! refused: -bytes=N takes a size: N bytes, or NK, NM, NG, NT for KiB, MiB, GiB, TiB\n";
    const std::string where = "!! refused: -bytes=N limits a digest, a comparison or a copy\n";
    const std::string prefix = "!! refused: -prefix compares two sources: tarn IMAGE DISK -prefix\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"a", "-bytes=0"}, size},          {{"a", "-bytes="}, size},
        {{"a", "-bytes=1X"}, size},         {{"a", "-bytes=1KB"}, size},
        {{"a", "-bytes=-1"}, size},         {{"a", "-bytes=99999999999999999999"}, size},
        {{"a", "-bytes=17179869184G"}, size},
        {{"a", "out", "-n", "-bytes=1K"}, where}, {{"a", "-check", "-bytes=1K"}, where},
        {{"-b", "-l", "-bytes=1K"}, where}, {{"a", "-prefix"}, prefix},
        {{"a", "out", "-Write", "-prefix"}, prefix},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        RunResult r = run_tarn(c.args, in_dir(dir));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(sh("ls").out, "a\nb\nshort\n");
    }
}

// -prefix: equal when the second source begins with the first, different
// when a byte of it differs or when it is shorter; from a file and from a
// pipe.
TEST_F(CompareLength, PrefixOfALargerFile) {
    write_file(dir.file("larger"), a + random_bytes(MiB + 77, 52));
    struct Case {
        std::string first, second;
        int status;
        const char* line;  // on standard error
    } cases[] = {
        {"a", "larger", 0, "++ no differences encountered."},
        {"b", "larger", 1, "!! files are different."},
        {"larger", "a", 1, "!! file is smaller [a]"},
        {"short", "a", 0, "++ no differences encountered."},
    };
    for (const Case& c : cases) {
        for (const std::string& run : {tarn() + " " + c.first + " " + c.second,
                                       "cat " + c.first + " | " + tarn() + " - " + c.second}) {
            SCOPED_TRACE(run);
            RunResult r = sh(run + " -prefix");
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        }
    }
    // Without -prefix the larger file makes the image the smaller one.
    EXPECT_EQ(sh(tarn() + " a larger").status, 1);
    // With a digest, the second digest covers the part compared.
    RunResult r = sh(tarn() + " a larger -prefix -sha1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(tool_digest("sha1sum", dir.file("a")) + "  a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("a")) + "  larger\n"), std::string::npos)
        << r.err;
}

// An image restored onto a loop device larger than it: the check of the
// restored disk passes with -prefix (from the image and from a pipe) and
// fails after one byte of the device changed; a device smaller than the
// image fails as "file is smaller". The device is read with direct I/O.
TEST_F(CompareLength, PrefixOfALargerDevice) {
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    write_file(dir.file("disk.img"), a + random_bytes(5 * MiB, 53));
    LoopDevice disk(dir.file("disk.img"));
    ASSERT_TRUE(disk.ok()) << disk.error();
    write_file(dir.file("small.img"), a.substr(0, 2 * MiB));
    LoopDevice small(dir.file("small.img"));
    ASSERT_TRUE(small.ok()) << small.error();

    for (const std::string& from : {std::string("a"), std::string("- <a")}) {
        SCOPED_TRACE(from);
        EXPECT_EQ(sh(tarn() + " " + from + " " + disk.path()).status, 1);  // the image is smaller
        RunResult r = sh(tarn() + " " + from + " " + disk.path() + " -prefix");
        EXPECT_EQ(r.status, 0) << r.err;
        r = sh(tarn() + " " + from + " " + small.path() + " -prefix");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("!! file is smaller [" + small.path() + "]"), std::string::npos) << r.err;
        // The first 2 MiB of the image are all the small device has.
        r = sh(tarn() + " " + from + " " + small.path() + " -bytes=2M");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    char octal[8];
    snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(a[3000000] ^ 1));
    RunResult r = sh(std::string("printf '") + octal + "' | dd of=" + disk.path() +
                     " bs=1 seek=3000000 conv=notrunc,fsync 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(sh("cmp -s -n " + std::to_string(a.size()) + " a " + disk.path()).status, 1);
    r = sh(tarn() + " a " + disk.path() + " -prefix");
    EXPECT_EQ(r.status, 1) << r.err;
    r = sh("cat a | " + tarn() + " - " + disk.path() + " -prefix -q");
    EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
