// End-to-end: a reader that closes standard output early (head -1, true).
// Text output then ends quietly, with the run's own exit status, whichever
// write of the run meets the closed pipe; the data of a copy onto a closed
// pipe is a failed write, reported as such. Each pipeline runs many times,
// so that the race between the reader's exit and the writes shows.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_tarn.h"

namespace {

constexpr int kRuns = 20;

class PipeClose : public ::testing::Test {
protected:
    TempDir dir;
    // Runs `pipeline` (tarn as $T) in bash and returns its output followed
    // by tarn's own exit status on a line of its own.
    RunResult pipeline(const std::string& script) {
        RunOptions o = in_dir(dir);
        o.env = {"T=" + tarn_path()};
        return run_command({"bash", "-c", script + "; echo \"status ${PIPESTATUS[0]}\""}, o);
    }
};

// Texts on standard output cut by the reader: no message, the run's status.
TEST_F(PipeClose, TextOutputEndsQuietly) {
    write_file(dir.file("big"), random_bytes(8 << 20, 81));
    write_file(dir.file("small"), "abc");
    struct Case {
        const char* script;
        const char* out;  // what the reader passes on, before the status line
        int status;       // tarn's
    } cases[] = {
        {"\"$T\" --version | head -1 >/dev/null", "", 0},
        {"\"$T\" -q | head -1", "::usage::\n", 0},
        {"\"$T\" big -tag -md5 -sha1 -sha256 -sha512 | head -c1", "M", 0},
        {"\"$T\" big -sha256 | true", "", 0},
        {"\"$T\" -mbr small | true", "", 255},  // an image shorter than a sector
        {"\"$T\" small big -sha1 -c | true", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        for (int i = 0; i < kRuns; ++i) {
            RunResult r = pipeline(c.script);
            ASSERT_EQ(r.out, c.out + std::string("status ") + std::to_string(c.status) + "\n")
                << "run " << i << ": " << r.err;
            const bool banner = std::string(c.script).find(" -c ") != std::string::npos;
            if (!banner) {
                ASSERT_EQ(r.err, "") << "run " << i;
            }
            ASSERT_EQ(r.err.find("ERROR"), std::string::npos) << "run " << i << ": " << r.err;
        }
    }
}

// The data of a copy onto standard output whose reader has gone: the write
// fails with EPIPE, reported, exit status 2.
TEST_F(PipeClose, CopyOntoAClosedPipeFails) {
    write_file(dir.file("big"), random_bytes(8 << 20, 82));
    for (int i = 0; i < kRuns; ++i) {
        RunResult r = pipeline("\"$T\" big - -Write -q | true");
        ASSERT_EQ(r.out, "status 2\n") << "run " << i << ": " << r.err;
        ASSERT_NE(r.err.find("   ^ERROR: 32, "), std::string::npos) << "run " << i << ": " << r.err;
        ASSERT_NE(r.err.find(":: the write to [-] failed"), std::string::npos) << r.err;
    }
}

}  // namespace
