// Runs on failing standard streams and with stages that cannot start: every
// mode with standard input, output or error closed, on /dev/full and on a
// full file system, and under process and address-space limits. In every
// cell: no signal, no file that was not asked for, no digest or verdict that
// is false, and the documented status. Sanitizer reports go to files of
// their own (standard error may be the stream that fails) and fail the cell.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr int kOk = 0;
constexpr int kDifferent = 1;
constexpr int kTrouble = 2;

enum Kind { HASH, EQUAL, DIFFER, COPY_FILE, COPY_OUT, COPY_IN, USAGE };

struct Mode {
    const char* name;
    Kind kind;
    std::vector<std::string> args;
    int status;  // with working streams
};

const Mode kModes[] = {
    {"hash", HASH, {"a"}, kOk},
    {"compare_equal", EQUAL, {"a", "c"}, kOk},
    {"compare_different", DIFFER, {"a", "b"}, kDifferent},
    {"copy_to_file", COPY_FILE, {"a", "out", "-Write", "-sha1"}, kOk},
    {"copy_to_stdout", COPY_OUT, {"a", "-", "-Write"}, kOk},
    {"copy_from_stdin", COPY_IN, {"-", "out", "-Write", "-sha1"}, kOk},
    {"usage", USAGE, {}, kOk},
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// Which stream a condition breaks, and how.
enum Stream { NONE, IN, OUT, ERR };
enum Breakage { CLOSED, DEV_FULL, FULL_FS };

struct Condition {
    const char* name;
    Stream stream;
    Breakage how;
};

const Condition kConditions[] = {
    {"stdin_closed", IN, CLOSED},       {"stdout_closed", OUT, CLOSED},
    {"stderr_closed", ERR, CLOSED},     {"stdout_dev_full", OUT, DEV_FULL},
    {"stderr_dev_full", ERR, DEV_FULL}, {"stdout_full_fs", OUT, FULL_FS},
    {"stderr_full_fs", ERR, FULL_FS},
};

// The documented status of a mode under a broken stream: a run fails when
// what it was asked for cannot be delivered (its source on a closed standard
// input, a digest, the usage text or copied data on a failing standard
// output, a digest on a failing standard error); a comparison keeps its
// verdict as its status, whatever happened to the texts that show it.
int expected_status(const Mode& m, Stream s) {
    if (s == IN && m.kind == COPY_IN) return kTrouble;
    if (s == OUT && (m.kind == HASH || m.kind == COPY_OUT || m.kind == USAGE)) return kTrouble;
    if (s == ERR && (m.kind == COPY_FILE || m.kind == COPY_IN)) return kTrouble;  // the digest
    return m.status;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Inputs of every run: a and c equal, b differs from a in one byte of every 64 KiB.
struct Inputs {
    TempDir dir;
    std::string data = random_bytes(5 << 19, 1212);  // more than one buffer
    std::string sha1;
    Inputs() {
        chmod(dir.path().c_str(), 0777);  // runs as an ordinary user write here too
        std::string other = data;
        for (size_t at = 1000; at < other.size(); at += 65536) other[at] = static_cast<char>(~other[at]);
        write_file(dir.file("a"), data);
        write_file(dir.file("b"), other);
        write_file(dir.file("c"), data);
        for (const char* f : {"a", "b", "c"}) chmod(dir.file(f).c_str(), 0644);
        sha1 = tool_digest("sha1sum", dir.file("a"));
    }
};

// What one run left: its texts (the captured streams and a file a stream
// was sent to), its status and the files it made.
struct Outcome {
    RunResult r;
    std::string texts;
    std::string sanitizer;  // reports written to the sanitizer log files
};

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

Outcome run_cell(const Inputs& in, const std::vector<std::string>& prefix, const Mode& m,
                 const std::string& redirect, const std::string& redirected_file,
                 const std::string& binary = tarn_path()) {
    TempDir logs;
    chmod(logs.path().c_str(), 0777);
    std::string command = "exec";
    for (const std::string& p : prefix) command += " " + shell_quote(p);
    command += " " + shell_quote(binary);
    for (const std::string& a : m.args) command += " " + shell_quote(a);
    if (m.kind == COPY_IN && redirect.find("<&-") == std::string::npos) command += " <a";
    command += " " + redirect;
    RunOptions o = in_dir(in.dir.path(), 60);
    const std::string log = logs.file("san");
    // The leak checker needs a thread of its own at exit, which a process
    // limit refuses: off under limits.
    const std::string leaks = prefix.empty() ? "1" : "0";
    o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=" + leaks + ":log_path=" + log,
             "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=" + log,
             "TSAN_OPTIONS=halt_on_error=1:log_path=" + log};
    Outcome out;
    out.r = run_shell(command, o);
    // The copied data on standard output is no text.
    out.texts = (m.kind == COPY_OUT ? "" : out.r.out) + out.r.err;
    if (!redirected_file.empty() && m.kind != COPY_OUT) out.texts += read_file(redirected_file);
    for (const std::string& f : names_in(logs.path())) out.sanitizer += read_file(logs.file(f));
    return out;
}

// The checks every cell shares. allowed: files the run may make.
void check_cell(const Inputs& in, const Mode& m, const Outcome& o,
                const std::set<std::string>& allowed) {
    ASSERT_FALSE(o.r.timed_out);
    EXPECT_LT(o.r.status, 128) << "ended by a signal\n" << o.texts;
    EXPECT_EQ(o.sanitizer, "");
    // No file that was not asked for ("-", a log, ...).
    for (const std::string& f : names_in(in.dir.path())) {
        if (f == "a" || f == "b" || f == "c") continue;
        EXPECT_TRUE(allowed.count(f)) << "stray file " << f;
    }
    // Every digest line is the source's true digest.
    static const std::regex digest_line(R"(([0-9a-f]{40})  (\S+)\n)");
    for (auto it = std::sregex_iterator(o.texts.begin(), o.texts.end(), digest_line);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), in.sha1) << "false digest for " << (*it)[2].str();
        EXPECT_TRUE(m.kind == HASH || m.kind == COPY_FILE || m.kind == COPY_IN) << o.texts;
    }
    // A verdict only where it is true.
    if (o.texts.find("++ no differences encountered.") != std::string::npos) {
        EXPECT_EQ(m.kind, EQUAL) << o.texts;
    }
    if (o.texts.find("!! files are different.") != std::string::npos) {
        EXPECT_EQ(m.kind, DIFFER) << o.texts;
    }
    if (m.kind == EQUAL || m.kind == DIFFER) {
        if (o.r.status == kOk) { EXPECT_EQ(m.kind, EQUAL); }
        if (o.r.status == kDifferent) { EXPECT_EQ(m.kind, DIFFER); }
    }
    // A copy that succeeded holds the source.
    if ((m.kind == COPY_FILE || m.kind == COPY_IN) && o.r.status == kOk) {
        EXPECT_EQ(read_file(in.dir.file("out")) == in.data, true);
    }
}

std::set<std::string> outputs_of(const Mode& m) {
    if (m.kind == COPY_FILE || m.kind == COPY_IN) return {"out"};
    return {};
}

}  // namespace

// Each mode with each standard stream closed, on /dev/full and on a full
// file system.
class FaultStreamsMode : public ::testing::TestWithParam<Mode> {};

TEST_P(FaultStreamsMode, OnBrokenStandardStreams) {
    SKIP_WITHOUT_ROOT();
    const Mode& m = GetParam();
    Inputs in;
    SmallFs fs(SmallFs::TMPFS, 1 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    // Fill the file system to the last block.
    const RunResult fill = run_shell("cat /dev/zero > " + shell_quote(fs.dir() + "/fill") + " 2>/dev/null; true");
    ASSERT_EQ(fill.status, 0);
    const std::string full = fs.dir() + "/stream.txt";

    {
        // With working streams first: the documented status and the true result.
        {
            SCOPED_TRACE(std::string(m.name) + " / working streams");
            unlink(in.dir.file("out").c_str());
            const Outcome o = run_cell(in, {}, m, "", "");
            EXPECT_EQ(o.r.status, m.status) << o.texts;
            check_cell(in, m, o, outputs_of(m));
            if (m.kind == COPY_OUT) { EXPECT_TRUE(o.r.out == in.data); }
            if (m.kind == HASH) { EXPECT_EQ(o.r.out, in.sha1 + "  a\n"); }
        }
        for (const Condition& c : kConditions) {
            SCOPED_TRACE(std::string(m.name) + " / " + c.name);
            unlink(in.dir.file("out").c_str());
            unlink(full.c_str());
            const char* fd = c.stream == IN ? "0" : c.stream == OUT ? "1" : "2";
            std::string redirect;
            std::string redirected;
            if (c.how == CLOSED) redirect = std::string(fd) + (c.stream == IN ? "<&-" : ">&-");
            if (c.how == DEV_FULL) redirect = std::string(fd) + ">/dev/full";
            if (c.how == FULL_FS) {
                redirect = std::string(fd) + ">" + shell_quote(full);
                redirected = full;
            }
            if (c.stream == IN && c.how != CLOSED) continue;  // input cannot be full
            const Outcome o = run_cell(in, {}, m, c.stream == IN ? "0<&-" : redirect, redirected);
            EXPECT_EQ(o.r.status, expected_status(m, c.stream)) << o.texts;
            check_cell(in, m, o, outputs_of(m));
            // A lost result on standard output is reported where that is
            // possible; a closed standard stream is never opened as a file.
            if (c.stream == OUT && expected_status(m, OUT) == kTrouble && m.kind != COPY_OUT) {
                EXPECT_NE(o.r.err.find("!! standard output could not be written\n   ^ERROR: "),
                          std::string::npos) << o.r.err;
            }
            if (c.stream == IN && m.kind == COPY_IN) {
                EXPECT_NE(o.texts.find("open(-) standard input was closed when the run started\n"),
                          std::string::npos) << o.texts;
            }
            if (c.stream == OUT && c.how == CLOSED && m.kind == COPY_OUT) {
                EXPECT_NE(o.texts.find("open(-) standard output was closed when the run started\n"),
                          std::string::npos) << o.texts;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultStreamsMode, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

// Stage threads that cannot start (a process limit for an ordinary user) or
// memory that cannot be mapped (an address-space limit): whatever part of a
// run starts, it prints no digest or verdict it has not established, and a
// run that could not do its job fails.
class FaultStagesMode : public ::testing::TestWithParam<Mode> {};

TEST_P(FaultStagesMode, StagesThatCannotStartGiveNoFalseResult) {
    SKIP_WITHOUT_ROOT();
    const Mode& m = GetParam();
    Inputs in;
    struct Limit {
        std::string option;
        bool as_nobody;
    };
    std::vector<Limit> limits;
    for (int n = 1; n <= 6; ++n) limits.push_back({"--nproc=" + std::to_string(n), true});
#if !defined(TARN_SANITIZED_BUILD)
    // The sanitizers reserve terabytes of address space: these limits mean
    // nothing for a binary built with them.
    for (const char* as : {"40000000", "120000000", "200000000", "300000000", "600000000"})
        limits.push_back({std::string("--as=") + as, false});
#endif
    // The build tree may lie in a directory that the ordinary user cannot
    // enter (a private temporary directory): that user runs a copy of the
    // binary in a directory of its own that it can reach.
    TempDir bin;
    chmod(bin.path().c_str(), 0755);
    const std::string binary = bin.file("tarn");
    ASSERT_EQ(run_command({"cp", tarn_path(), binary}).status, 0);
    chmod(binary.c_str(), 0755);
    size_t refused = 0;
    {
        for (const Limit& l : limits) {
            SCOPED_TRACE(std::string(m.name) + " / " + l.option);
            unlink(in.dir.file("out").c_str());
            std::vector<std::string> prefix;
            if (l.as_nobody)
                prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            prefix.push_back("prlimit");
            prefix.push_back(l.option + ":" + l.option.substr(l.option.find('=') + 1));
            const Outcome o = run_cell(in, prefix, m, "", "", binary);
            check_cell(in, m, o, outputs_of(m));
            EXPECT_TRUE(o.r.status == m.status || o.r.status == kTrouble) << o.texts;
            if (o.r.status != m.status) {
                ++refused;
                // Nothing of the outcome is claimed.
                EXPECT_EQ(o.texts.find(in.sha1), std::string::npos) << o.texts;
                EXPECT_EQ(o.texts.find("++ no differences encountered."), std::string::npos);
                EXPECT_EQ(o.texts.find("!! files are different."), std::string::npos);
                EXPECT_NE(o.texts.find("^ERROR: "), std::string::npos) << "a failure without a report";
            } else if (m.kind == HASH) {
                EXPECT_EQ(o.r.out, in.sha1 + "  a\n");
            }
        }
    }
    // The limits did make stages fail (else the test shows nothing).
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultStagesMode,
                         ::testing::Values(kModes[0], kModes[1], kModes[2], kModes[3], kModes[5]),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

// Smaller failure paths: a target kept when the run cannot get its buffers,
// a resumed copy from a directory, -O on a FIFO, "-" with its stream closed
// when a file of that name exists, and a log that never becomes standard
// output.
TEST(FaultStreams, SmallerFailurePaths) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 77);
    write_file(dir.file("a"), data);
    const std::string kept = random_bytes(5000, 78);

    {
        SCOPED_TRACE("copy target kept when the buffers cannot be had");
        write_file(dir.file("keep"), kept);
        const RunResult r = run_tarn_in(dir.path(), {"a", "keep", "-Write", "-99"});
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(read_file(dir.file("keep")) == kept) << "the target was emptied";
        // The same target is emptied and rewritten by a run that starts.
        const RunResult ok = run_tarn_in(dir.path(), {"a", "keep", "-Write"});
        EXPECT_EQ(ok.status, kOk) << ok.err;
        EXPECT_TRUE(read_file(dir.file("keep")) == data);
    }
    {
        SCOPED_TRACE("a directory source of a resumed copy");
        ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
        write_file(dir.file("resumed"), kept);
        const RunResult r = run_tarn_in(dir.path(), {"d", "resumed", "-Write", "-r"});
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_NE((r.out + r.err).find("open(d)\n   ^ERROR: 21, "), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("resumed")) == kept);
    }
    {
        SCOPED_TRACE("-O with a FIFO as second source");
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
        const RunResult r = run_shell("cat a > fifo & exec " + tarn_path() + " a fifo -O", in_dir(dir, 30));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, kOk) << r.err;
        EXPECT_NE(r.err.find("++ no differences encountered."), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("- with standard input closed and a file named -");
        write_file(dir.file("-"), "not the stream\n");
        const RunResult r = run_shell("exec " + tarn_path() + " - <&-", in_dir(dir, 30));
        EXPECT_EQ(r.status, kTrouble);
        EXPECT_EQ(r.out.find(tool_digest("sha1sum", dir.file("-"))), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("open(-) standard input was closed when the run started\n   ^ERROR: 9, "),
                  std::string::npos) << r.err;
        unlink(dir.file("-").c_str());
    }
    {
        SCOPED_TRACE("a log with standard output closed");
        write_file(dir.file("c"), data);
        const RunResult r = run_shell("exec " + tarn_path() + " a c -l >&-", in_dir(dir, 30));
        EXPECT_EQ(r.status, kOk) << r.err;
        EXPECT_EQ(read_file(dir.file("tarn-log.txt")), "") << "the log took standard output's place";
    }
}

// A FIFO source is opened once, without direct I/O: a FIFO refuses direct
// I/O only after its open has met the writer, and a second open would wait
// for a writer that has already written and gone.
TEST(FaultStreams, FifoSourceIsOpenedOnceWithoutDirectIo) {
    if (run_shell("command -v strace").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string fifo = dir.file("fifo"), trace = dir.file("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_bytes(100000, 79);
    write_file(dir.file("copy"), data);
    // The writer writes everything as soon as a reader is there, then goes.
    RunOptions o = in_dir(dir, 30);
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker does not work under ptrace
    const RunResult r = run_shell("cat copy > fifo & exec strace -f -e trace=openat -o trace " +
                                  tarn_path() + " fifo", o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file("copy")) + "  fifo\n");
    std::vector<std::string> opens;
    for (const std::string& line : lines_of(read_file(trace)))
        if (line.find("\"fifo\"") != std::string::npos) opens.push_back(line);
    ASSERT_EQ(opens.size(), 1u) << read_file(trace);
    EXPECT_EQ(opens[0].find("O_DIRECT"), std::string::npos) << opens[0];
}
