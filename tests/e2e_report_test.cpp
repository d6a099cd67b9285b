// End-to-end: the results report of a pipeline run: digest lines checked
// against coreutils, the verdict of a compare, names printed whole, the read
// benchmark without digest or verdict, and the exit status of failed runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

const std::string kBanner = ":: file compare and hash utility  2025-12-25  tarn developers\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Report : public ::testing::Test {
protected:
    TempDir dir;
    RunResult run(const std::vector<std::string>& args) { return run_tarn_in(dir, args); }
};

}  // namespace

// One file: exactly one line on standard output, the digest as coreutils
// computes it, two blanks and the name as given; nothing on standard error.
TEST_F(Report, DigestOfOneFileMatchesCoreutils) {
    write_file(dir.file("data.bin"), random_bytes((3 << 20) + 123, 11));
    write_file(dir.file("empty"), "");
    struct Case {
        const char* option;
        const char* tool;
    } algorithms[] = {
        {nullptr, "sha1sum"}, {"-sha1", "sha1sum"},     {"-md5", "md5sum"},
        {"-sha256", "sha256sum"}, {"-sha384", "sha384sum"}, {"-SHA512", "sha512sum"},
    };
    for (const char* name : {"data.bin", "empty", "./data.bin"}) {
        for (const Case& c : algorithms) {
            for (bool quiet : {false, true}) {
                SCOPED_TRACE(std::string(name) + " " + (c.option ? c.option : "") +
                             (quiet ? " -q" : ""));
                std::vector<std::string> args{name};
                if (c.option) args.push_back(c.option);
                if (quiet) args.push_back("-q");
                RunResult r = run(args);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, tool_digest(c.tool, dir.file(name)) + "  " + name + "\n");
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

// Names that are not plain ASCII print whole, and a byte that does not
// decode is shown escaped instead of cutting the line short.
TEST_F(Report, NamesPrintWhole) {
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"файл.img", "файл.img"},
        {"a\xff" "b", "a\\xffb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        write_file(dir.file(c.name), random_bytes(100000, 12));
        RunResult r = run({c.name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file(c.name)) + "  " + c.shown + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// A plain compare: the verdict on standard error, completed by the closing
// marks; the exit status is 0 only for equal files, 1 for a difference or
// a shorter file (with or without the verdict printed).
TEST_F(Report, CompareVerdicts) {
    const std::string data = random_bytes((5 << 20) + 300, 13);
    std::string changed = data;
    changed[4 << 20] ^= 0x10;
    struct Case {
        const char* what;
        std::string second;
        std::string tail;
        int status;
    } cases[] = {
        {"equal", data, "\n\n\n++ no differences encountered. cleanup:OK\n", 0},
        {"different", changed, "\n\n\n!! files are different. cleanup:OK\n", 1},
        {"shorter prefix", data.substr(0, 3 << 20),
         "\n\n\n!! file is smaller [b]\n++ no differences encountered. cleanup:OK\n", 1},
    };
    write_file(dir.file("a"), data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("b"), c.second);
        RunResult r = run({"a", "b"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(run({"a", "b", "-q"}).status, c.status) << "quiet";
        const std::string head =
            kBanner + ":: opening files:OK  :: using    2 MB blocks for file IO, count 16\n";
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        EXPECT_TRUE(ends_with(r.err, c.tail)) << r.err;
        EXPECT_EQ(r.out.find("  a\n"), std::string::npos);
    }
}

// A compare that also digests prints both digests and no verdict.
TEST_F(Report, CompareWithDigests) {
    write_file(dir.file("a"), random_bytes(3 << 20, 14));
    write_file(dir.file("b"), random_bytes(3 << 20, 14));
    RunResult r = run({"a", "b", "-sha256", "-c"});
    EXPECT_EQ(r.status, 0);
    // Standard output also carries the progress line's time figures.
    EXPECT_TRUE(ends_with(r.out, " " + tool_digest("sha256sum", dir.file("a")) + "  a\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_TRUE(ends_with(r.err, "\n\n" + tool_digest("sha256sum", dir.file("b")) + "  b\n"))
        << r.err;
    EXPECT_EQ(r.err.find("differences encountered"), std::string::npos);
}

// A read benchmark digests and compares nothing, so it prints neither a
// digest nor a verdict: the separator ends its report.
TEST_F(Report, ReadBenchmarkPrintsNoDigestOrVerdict) {
    write_file(dir.file("a"), random_bytes(3 << 20, 15));
    write_file(dir.file("b"), random_bytes(3 << 20, 16));

    RunResult r = run({"a", "-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("  a"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.err, "\n\n")) << r.err;

    r = run({"a", "b", "-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("differences"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("different"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(r.err, "\n\ncleanup:OK\n")) << r.err;
}

// Runs that did not do their whole job end with exit 2: a source that
// cannot be read (also in the normalisation), buffers that cannot be had.
TEST_F(Report, FailedRunsExitTwo) {
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    write_file(dir.file("a"), random_bytes(65536, 17));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // expected on standard error
    } cases[] = {
        {{"d"}, ""},
        {{"d", "a"}, ""},
        {{"d", "out", "-n"}, "hFileIn1.read()"},
        {{"a", "-?9", "-?9", "-?9", "-?9", "-?9"}, "!! _aligned_malloc() failed to allocate RAM!"},
        {{"a", "a2", "-Write", "-?9", "-?9", "-?9", "-?9"},
         "!! _aligned_malloc() failed to allocate RAM!"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1",
                 "TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1"};
        RunResult r = run_tarn(c.args, o);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
