// Bad command lines and inputs: sources and targets that cannot be used,
// sources that cannot be read by the user, buffer plans larger than memory,
// and a copy or normalisation onto its own source. Each run must end with a
// clear message and exit 2 (or do its job exactly), never crash or hang, and
// never harm the source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

// Sanitizer builds: a refused huge allocation must come back as null, as
// without sanitizers, instead of ending the process.
RunOptions allowing_null_alloc(const TempDir& dir) {
    RunOptions opts = in_dir(dir);
    opts.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1",
                "TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1"};
    return opts;
}

const char* const kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// ---------------------------------------------------------------------------

struct InputCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in standard output or standard error
};
// Test names in listings show the case name only.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class FaultBadInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(FaultBadInput, EndsWithItsMessageAndStatus) {
    const InputCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("data.bin"), random_bytes(100000, 101));
    write_file(dir.file("empty.bin"), "");
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);

    RunResult r = run_tarn(c.args, in_dir(dir));

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    if (c.status == 0) {
        EXPECT_EQ((r.out + r.err).find("^ERROR"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultBadInput,
    ::testing::Values(
        InputCase{"DirectoryAsSource", {"subdir"}, 2, "   ^ERROR: 21, "},
        InputCase{"DirectoryAsCopyTarget", {"data.bin", "subdir", "-Write"}, 2,
                  "open(subdir)\n   ^ERROR: 21, "},
        InputCase{"MissingSource", {"missing.bin"}, 2, "open(missing.bin)\n   ^ERROR: 2, "},
        InputCase{"MissingSecondSource", {"data.bin", "missing.bin"}, 2,
                  "open(missing.bin)\n   ^ERROR: 2, "},
        InputCase{"TargetInAMissingDirectory", {"data.bin", "no/such/dir/out.bin", "-Write"}, 2,
                  "open(no/such/dir/out.bin)\n   ^ERROR: 2, "},
        InputCase{"DevNullHashesAsEmpty", {"/dev/null"}, 0, std::string(kEmptySha1) + "  /dev/null\n"},
        InputCase{"DevNullEqualsAnEmptyFile", {"/dev/null", "empty.bin"}, 0,
                  "++ no differences encountered. "},
        InputCase{"DevNullIsShorterThanData", {"/dev/null", "data.bin"}, 1,
                  "!! file is smaller [/dev/null]"},
        InputCase{"CopyOntoDevNull", {"data.bin", "/dev/null", "-Write", "-sha1"}, 0,
                  "  data.bin\n"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

// A source the user may not read: the open fails with EACCES. The same run
// on a readable file of that user succeeds, so the refusal is the file's.
TEST(FaultPermission, UnreadableSourceOfAnotherUser) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(dir.file("secret.bin"), random_bytes(5000, 103));
    write_file(dir.file("open.bin"), random_bytes(5000, 107));
    ASSERT_EQ(chmod(dir.file("secret.bin").c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.file("open.bin").c_str(), 0644), 0);
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", tarn_path()};

    std::vector<std::string> argv = as_nobody;
    argv.push_back("secret.bin");
    RunResult denied = run_command(argv, in_dir(dir));
    EXPECT_EQ(denied.status, 2) << denied.out << denied.err;
    EXPECT_NE((denied.out + denied.err).find("open(secret.bin)\n   ^ERROR: 13, "), std::string::npos)
        << denied.out << denied.err;
    EXPECT_EQ(denied.out.find(kEmptySha1), std::string::npos) << "a digest of nothing was printed";

    argv.back() = "open.bin";
    RunResult allowed = run_command(argv, in_dir(dir));
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, tool_digest("sha1sum", dir.file("open.bin")) + "  open.bin\n");
}

// Buffer plans far beyond memory: the allocation fails, the run says so and
// ends with exit 2.
class FaultHugePlan : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FaultHugePlan, EndsWithTheMemoryMessage) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(70000, 109));
    write_file(dir.file("b.bin"), random_bytes(70000, 109));

    RunResult r = run_tarn(GetParam(), allowing_null_alloc(dir));

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("a.bin"), std::string::npos) << "a digest was printed: " << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FaultHugePlan,
    ::testing::Values(std::vector<std::string>{"a.bin", "-99", "-99"},
                      std::vector<std::string>{"a.bin", "b.bin", "-99", "-99"},
                      std::vector<std::string>{"a.bin", "copy.bin", "-Write", "-99", "-99"},
                      std::vector<std::string>{"a.bin", "b.bin", "-PK", "-9"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        // The mode and the plan, e.g. "Compare_PK_9".
        const std::vector<std::string>& args = info.param;
        const bool copy = std::find(args.begin(), args.end(), "-Write") != args.end();
        std::string plan;
        for (const std::string& a : args)
            if (a[0] == '-' && a != "-Write") plan += (plan.empty() ? "" : " ") + a;
        return std::string(copy ? "Copy" : args[1] == "b.bin" ? "Compare" : "Hash") + "_" +
               plan_name(plan);
    });

// A buffer size shifted past 64 bits: the run must not crash or divide by
// zero; it either hashes exactly or refuses with exit 2.
TEST(FaultHugePlanShift, BufferSizeShiftedPastSixtyFourBits) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(70000, 113));

    RunResult r = run_tarn({"a.bin", "-?9", "-?9", "-?9", "-?9", "-?9"}, allowing_null_alloc(dir));

    ASSERT_FALSE(r.timed_out);
    ASSERT_LT(r.status, 128) << "ended by a signal: " << r.err;
    if (r.status == 0) {
        EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file("a.bin")) + "  a.bin\n");
    } else {
        EXPECT_EQ(r.status, 2) << r.err;
    }
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// A copy or normalisation onto its own source, named the same way or
// another: refused before anything is opened for writing (the log file
// included), the source untouched.

enum class SameKind { SamePath, DotPath, ParentPath, HardLink, Symlink, Device, IdenticalCopy };

struct SameCase {
    const char* name;
    SameKind kind;
    const char* mode;  // "-Write" or "-n"
};
// Test names in listings show the case name only.
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class FaultSameFile : public ::testing::TestWithParam<SameCase> {};

TEST_P(FaultSameFile, IsRefusedAndTheSourceIsUnchanged) {
    const SameCase& c = GetParam();
    TempDir dir;
    const std::string original = random_bytes(300000, 127);
    std::string source = "src.bin";
    write_file(dir.file("src.bin"), original);
    write_file(dir.file("tarn-log.txt"), "old log");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    std::unique_ptr<LoopDevice> dev;
    std::string target;
    switch (c.kind) {
    case SameKind::SamePath: target = "src.bin"; break;
    case SameKind::DotPath: target = "./src.bin"; break;
    case SameKind::ParentPath: target = dir.file("sub/../src.bin"); break;
    case SameKind::HardLink:
        ASSERT_EQ(link(dir.file("src.bin").c_str(), dir.file("link.bin").c_str()), 0);
        target = "link.bin";
        break;
    case SameKind::Symlink:
        ASSERT_EQ(symlink("src.bin", dir.file("sym.bin").c_str()), 0);
        target = "sym.bin";
        break;
    case SameKind::Device:
        SKIP_WITHOUT_ROOT();
        dev = std::make_unique<LoopDevice>(dir.file("src.bin"), false);
        ASSERT_TRUE(dev->ok()) << dev->error();
        source = target = dev->path();
        break;
    case SameKind::IdenticalCopy:
        write_file(dir.file("twin.bin"), original);
        target = "twin.bin";
        break;
    }

    RunResult r = run_tarn({source, target, c.mode, "-l"}, in_dir(dir));

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(read_file(dir.file("src.bin")) == original) << "the source was changed";
    if (c.kind == SameKind::IdenticalCopy) {
        // Another file with the same bytes is a target like any other.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("same file"), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("!! source and target are the same file ["), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("tarn-log.txt")), "old log") << "the log was opened for writing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSameFile,
    ::testing::Values(SameCase{"WriteSamePath", SameKind::SamePath, "-Write"},
                      SameCase{"WriteDotPath", SameKind::DotPath, "-Write"},
                      SameCase{"WriteParentPath", SameKind::ParentPath, "-Write"},
                      SameCase{"WriteHardLink", SameKind::HardLink, "-Write"},
                      SameCase{"WriteSymlink", SameKind::Symlink, "-Write"},
                      SameCase{"WriteSameDevice", SameKind::Device, "-Write"},
                      SameCase{"WriteIdenticalCopy", SameKind::IdenticalCopy, "-Write"},
                      SameCase{"NormalizeSamePath", SameKind::SamePath, "-n"},
                      SameCase{"NormalizeHardLink", SameKind::HardLink, "-n"},
                      SameCase{"NormalizeSymlink", SameKind::Symlink, "-n"}),
    [](const ::testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

}  // namespace
