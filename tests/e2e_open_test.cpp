// End-to-end: how a run opens its sources, targets and log file (flags seen
// by the kernel, through strace), the -a / -r positions, the opening marks,
// the report of a failed open, and the refusal to write onto the source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

const std::string kBanner = ":: file compare and hash utility  2025-12-25  tarn developers\n";

bool have_strace() { return run_shell("command -v strace >/dev/null").status == 0; }

// Flags of the first openat of `path` in an strace log ("O_RDONLY|O_DIRECT"
// as a set); empty when the path was not opened. A path ending in ".*"
// stands for every name that begins with what comes before the '*'.
std::set<std::string> first_open_flags(const std::string& log, const std::string& path) {
    const bool prefix = path.size() > 1 && path.compare(path.size() - 2, 2, ".*") == 0;
    const std::string key =
        "openat(AT_FDCWD, \"" + (prefix ? path.substr(0, path.size() - 1) : path + "\", ");
    size_t at = log.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (prefix) {
        at = log.find("\", ", at);
        if (at == std::string::npos) return {};
        at += 3;
    }
    size_t end = log.find_first_of(",)", at);
    std::set<std::string> flags;
    std::stringstream s(log.substr(at, end - at));
    for (std::string f; std::getline(s, f, '|');) flags.insert(f);
    return flags;
}

std::set<std::string> flags_of(const std::string& text) {
    std::set<std::string> flags;
    std::stringstream s(text);
    for (std::string f; std::getline(s, f, '|');) flags.insert(f);
    return flags;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Open : public ::testing::Test {
protected:
    TempDir dir;
    RunResult run(const std::vector<std::string>& args) { return run_tarn_in(dir, args); }
    // Runs tarn under strace; returns the trace of its openat calls.
    std::string traced(const std::vector<std::string>& args, RunResult* result = nullptr) {
        std::string log = dir.file("strace.log");
        std::vector<std::string> argv{"strace", "-f", "-e", "trace=openat", "-o", log,
                                      tarn_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"};  // no leak check under ptrace
        RunResult r = run_command(argv, o);
        if (result) *result = r;
        return read_file(log);
    }
};

}  // namespace

// Access, creation and direct-I/O flags of every handle a run opens.
TEST_F(Open, FlagsOfEachHandle) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    const std::string a = dir.file("a"), b = dir.file("b"), t = dir.file("t");
    const std::string log = "tarn-log.txt";  // opened by its name in the working directory
    write_file(a, random_bytes(1 << 20, 1));
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string flags;  // "" = not opened
    } cases[] = {
        {{a}, a, "O_RDONLY|O_DIRECT"},
        {{a, b}, a, "O_RDONLY|O_DIRECT"},
        {{a, b}, b, "O_RDONLY|O_DIRECT"},
        {{a, b, "-O"}, b, "O_RDONLY|O_DIRECT"},  // a file: -O re-scans devices only
        {{a, t, "-Write"}, a, "O_RDONLY|O_DIRECT"},
        {{a, t, "-Write"}, t, "O_RDWR|O_CREAT|O_DIRECT"},  // emptied once the buffers exist
        {{a, t, "-Write", "-a"}, t, "O_RDWR|O_CREAT|O_DIRECT"},
        {{a, t, "-Write", "-r"}, t, "O_RDWR|O_CREAT|O_DIRECT"},
        {{a, t, "-n"}, t, "O_WRONLY|O_CREAT|O_DIRECT"},
        {{a, t, "-n", "-a"}, t, "O_WRONLY|O_CREAT|O_DIRECT"},  // always a fresh file, emptied later
        {{a}, log, ""},
        {{a}, log + ".*", ""},
        // A new log beside the old one, renamed over it once the run goes
        // ahead; the log that -a keeps is opened in place, never through a
        // link.
        {{a, "-l"}, log, ""},
        {{a, "-l"}, log + ".*", "O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC"},
        {{a, "-l", "-a"}, log, "O_WRONLY|O_CREAT|O_NOFOLLOW"},
        {{a, "-l", "-L"}, log + ".*", "O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC"},
        {{a, "-P2"}, a, "O_RDONLY"},
        {{a, "-P3"}, a, "O_RDONLY|O_DIRECT"},
        {{a, t, "-Write", "-P1"}, t, "O_RDWR|O_CREAT"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what + " -> " + c.path);
        write_file(b, random_bytes(1 << 20, 1));
        unlink(t.c_str());
        unlink(dir.file(log).c_str());
        RunResult r;
        std::string trace = traced(c.args, &r);
        EXPECT_EQ(first_open_flags(trace, c.path), flags_of(c.flags)) << trace;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// -a appends the copy to the target; -r also starts the source at the
// target's length; -l empties an existing log unless -a is given.
TEST_F(Open, AppendResumeAndLogPositions) {
    const std::string src = random_bytes(3 << 20, 7);
    const std::string old = random_bytes(1 << 20, 8);
    write_file(dir.file("src"), src);

    write_file(dir.file("t"), old);
    RunResult r = run({"src", "t", "-Write", "-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("t")) == old + src) << "-a: old contents then the source";

    write_file(dir.file("t"), src.substr(0, 1 << 20));
    r = run({"src", "t", "-Write", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("t")) == src) << "-r: the copy continues where the target ends";

    write_file(dir.file("t"), old);
    r = run({"src", "t", "-Write"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("t")) == src) << "without -a the target is emptied first";

    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "-l -a" : "-l");
        write_file(dir.file("tarn-log.txt"), "old log");
        std::vector<std::string> args{"src", "-l"};
        if (append) args.push_back("-a");
        r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.file("tarn-log.txt")), append ? "old log" : "");
    }
}

// The ":: opening files:" and "OK  " marks belong to verbose, compare and
// copy runs that are not quiet; the normalisation shows only "OK  " with -v.
TEST_F(Open, OpeningMarks) {
    write_file(dir.file("a"), random_bytes(4096, 2));
    write_file(dir.file("b"), random_bytes(4096, 2));
    struct Case {
        std::vector<std::string> args;
        bool opening;
        bool ok;
    } cases[] = {
        {{"a"}, false, false},
        {{"a", "-v"}, true, true},
        {{"a", "b"}, true, true},
        {{"a", "b", "-q"}, false, false},
        {{"a", "b", "-md5"}, false, false},
        {{"a", "t", "-Write"}, true, true},
        {{"a", "t", "-Write", "-q"}, false, false},
        {{"a", "t", "-n"}, false, false},
        {{"a", "t", "-n", "-v"}, false, true},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(":: opening files:") != std::string::npos, c.opening) << r.err;
        EXPECT_EQ(r.err.find("OK  ") != std::string::npos, c.ok) << r.err;
        if (c.opening && c.ok) {
            EXPECT_NE(r.err.find(":: opening files:OK  "), std::string::npos);
        }
    }
}

// A copy onto standard output keeps every report off the data stream, also
// the report of a source that does not open: the target is opened first.
TEST_F(Open, MissingSourceOfACopyToStandardOutput) {
    for (const char* target : {"-", "con", "CON"}) {
        SCOPED_TRACE(target);
        RunResult r = run({"missing", target, "-Write"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(open_failure("missing", ENOENT)), std::string::npos) << r.err;
    }
}

// A second name that does not exist: the open report on standard output,
// nothing compared, the closing marks, exit 2.
TEST_F(Open, MissingSecondFile) {
    write_file(dir.file("a"), random_bytes(8192, 3));
    RunResult r = run({"a", "missing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, open_failure("missing", ENOENT));
    EXPECT_EQ(r.err, kBanner + ":: opening files:cleanup:OK\n");

    r = run({"missing", "a"});  // the first: the second is not opened at all
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, open_failure("missing", ENOENT));
    EXPECT_EQ(r.err, kBanner + ":: opening files:cleanup:OK\n");
}

// -Write or -n onto the source itself, by the same path or through a link,
// is refused before anything is opened for writing: the source keeps its
// bytes, no log file is made, exit 2.
TEST_F(Open, RefusesToWriteOntoTheSource) {
    const std::string data = random_bytes((2 << 20) + 77, 4);
    const std::string src = dir.file("src");
    write_file(src, data);
    ASSERT_EQ(link(src.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), dir.file("soft").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);

    struct Case {
        std::string source;
        std::string target;
    } names[] = {
        {"src", "src"},
        {"src", dir.file("src")},
        {"src", "sub/../src"},
        {"src", "hard"},
        {"src", "soft"},
        {"soft", "hard"},
    };
    for (const Case& c : names) {
        for (const char* mode : {"-Write", "-n"}) {
            SCOPED_TRACE(c.source + " " + c.target + " " + mode);
            RunResult r = run({c.source, c.target, mode, "-l"});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("!! source and target are the same file [" + c.target + "]\n"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(read_file(src) == data) << "the source was changed";
            EXPECT_FALSE(exists(dir.file("tarn-log.txt")));
        }
    }

    // A distinct target, also one that exists already, is no refusal.
    write_file(dir.file("other"), "x");
    for (const char* target : {"other", "fresh"}) {
        SCOPED_TRACE(target);
        RunResult r = run({"src", target, "-Write"});
        EXPECT_EQ(r.err.find("same file"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file(target)) == data);
    }
}
