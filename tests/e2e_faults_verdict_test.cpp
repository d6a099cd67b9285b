// The verdicts of two-source runs and of peak runs for each way a run can
// end: complete, stopped by a read that fails for good (ENODATA, which
// cannot be stepped over) in the first or the second source, with 1 MiB
// buffers (a failing read fails whole) and with the default 2 MiB buffers
// (the read returns the bytes before the failing part first, then fails),
// or interrupted (SIGINT) while a slow source is read. (Runs whose stages
// could not start: tests/e2e_faults_streams_test.cpp.)
// Whatever a run prints must be true of the whole sources: an equality or
// length verdict only when both were read to their ends, a digest or peak
// line only for a source read to its end, and then the oracle's value
// (sha1sum, a level computed here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// 16-bit samples: quiet (level 100) up to `loud_at`, then 30000 (91.553 %),
// so that a level taken before the failure point is visibly wrong.
std::string samples(uint64_t bytes, uint64_t loud_at) {
    std::string data(bytes, '\0');
    for (uint64_t i = 0; i + 1 < bytes; i += 2) {
        const int16_t v = i < loud_at ? 100 : 30000;
        data[i] = static_cast<char>(v & 0xff);
        data[i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    return data;
}

// The start of a peak line, before the name: " 91.553% ".
std::string peak_line(double percent) {
    char text[64];
    snprintf(text, sizeof text, "%7.3f%% ", percent);
    return text;
}

// tarn with args in dir, sent SIGINT once the file system has logged two
// more reads (the run is then under way), then waited for (at most 60 s).
RunResult run_interrupted(const TempDir& dir, std::vector<std::string> args,
                          const std::string& plan, const std::string& log) {
    for (const std::string& word : words_of(plan)) args.push_back(word);
    RunResult r;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(dir.file("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(dir.file("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>("tarn")};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execv(tarn_path().c_str(), argv.data());
        _exit(127);
    }
    const size_t before = lines_of(read_file(log)).size();
    for (int i = 0; i < 6000 && lines_of(read_file(log)).size() < before + 2; ++i) usleep(10000);
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        r.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(dir.file("run.out"));
    r.err = read_file(dir.file("run.err"));
    return r;
}

enum class Failing { None, First, Second, Interrupted };

struct VerdictCase {
    const char* name;
    Failing failing;
    const char* plan;
};
// Test names in listings show the case name only.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class FaultVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(FaultVerdicts, OnlyTrueVerdictsForEveryEnding) {
    SKIP_WITHOUT_FUSE();
    const VerdictCase& c = GetParam();
    TempDir dir;
    // The two sources hold the same bytes; the one served by the fixture
    // fails at 3 MiB + 64 KiB (when it fails at all).
    const uint64_t size = 8 * MiB;
    const std::string data = samples(size, 5 * MiB);
    write_file(dir.file("image.bin"), data);
    write_file(dir.file("good.bin"), data);
    EioOptions options;
    options.name = "bad.bin";
    if (c.failing == Failing::First || c.failing == Failing::Second)
        options.bad = {{3 * MiB + 64 * KiB, 4 * KiB}};
    options.error = 61;
    if (c.failing == Failing::Interrupted) {
        options.delay_ms = 100;  // 8 MiB take more than a second
        options.log = dir.file("reads.log");
    }
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::string served = mount.file();
    const std::string good = dir.file("good.bin");
    const std::vector<std::string> names =
        c.failing == Failing::Second ? std::vector<std::string>{good, served}
                                     : std::vector<std::string>{served, good};
    const bool complete = c.failing == Failing::None;
    const std::string digest = tool_digest("sha1sum", good);
    const std::string level = peak_line(30000 / 327.68);

    struct Run {
        const char* what;
        std::vector<std::string> options;
    };
    const Run runs[] = {{"compare", {}}, {"compare with digests", {"-sha1"}}, {"peak levels", {"-p"}}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        std::vector<std::string> args = names;
        args.insert(args.end(), run.options.begin(), run.options.end());
        const bool interrupted = c.failing == Failing::Interrupted;
        RunResult r = interrupted ? run_interrupted(dir, args, c.plan, dir.file("reads.log"))
                                  : run_tarn_in(dir, args, c.plan);

        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, complete ? 0 : interrupted ? 128 + SIGINT : 2) << r.err;
        EXPECT_EQ(r.err.find("h_file->read(pp_DATA[ip])\n   ^ERROR: 61, ") != std::string::npos,
                  !complete && !interrupted)
            << r.err;
        // Never a length verdict: the sources are equally long.
        EXPECT_EQ(r.err.find("file is smaller"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("!! files are different."), std::string::npos) << r.err;
        const bool compared = run.options.empty();
        EXPECT_EQ(r.err.find("++ no differences encountered.") != std::string::npos,
                  compared && complete)
            << r.err;
        EXPECT_EQ(r.err.find("!! comparison incomplete.") != std::string::npos, compared && !complete)
            << r.err;

        // Digest and peak lines: for each source read to its end, and right.
        const bool digests = run.options == std::vector<std::string>{"-sha1"};
        const bool peaks = run.options == std::vector<std::string>{"-p"};
        const std::string all = r.out + r.err;
        for (const std::string& name : names) {
            const bool whole = name == good || complete;
            const bool digest_shown = all.find("  " + name + "\n") != std::string::npos;
            const bool peak_shown = r.err.find("% " + name + "\n") != std::string::npos;
            if (interrupted && name == good) {
                // It may or may not have been read to its end when the
                // interrupt came; a line for it must be right (below).
                EXPECT_TRUE(!digest_shown || digests) << all;
                EXPECT_TRUE(!peak_shown || peaks) << r.err;
                continue;
            }
            EXPECT_EQ(digest_shown, whole && digests) << name << ": " << all;
            EXPECT_EQ(peak_shown, whole && peaks) << name << ": " << r.err;
            if (digest_shown) {
                EXPECT_NE(all.find(digest + "  " + name + "\n"), std::string::npos) << all;
            }
            if (peak_shown) {
                EXPECT_NE(r.err.find(level + name + "\n"), std::string::npos) << r.err;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FaultVerdicts,
    ::testing::Values(VerdictCase{"Complete", Failing::None, ""},
                      VerdictCase{"FirstFailsWholeBuffers", Failing::First, "-PB"},
                      VerdictCase{"SecondFailsWholeBuffers", Failing::Second, "-PB"},
                      VerdictCase{"FirstFailsAfterAShortRead", Failing::First, ""},
                      VerdictCase{"SecondFailsAfterAShortRead", Failing::Second, ""},
                      VerdictCase{"Interrupted", Failing::Interrupted, "-PB"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace
