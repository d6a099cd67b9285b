// Test support: run the built tarn binary (or any command) as a subprocess
// and capture its standard output, standard error and exit status; small
// file and directory helpers shared by the tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RunOptions {
    std::string cwd;           // working directory; empty = the test's own
    std::string stdin_data;    // bytes fed to standard input (closed after)
    std::string stdin_path;    // if set, standard input is this file instead
    std::string argv0 = "tarn";  // the program name the tool sees
    int timeout_s = 300;       // the child is killed (SIGKILL) after this
    std::vector<std::string> env;  // extra "NAME=value" entries
};

struct RunResult {
    int status = -1;          // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;          // everything written to standard output
    std::string err;          // everything written to standard error
};

// Path of the tarn binary under test.
std::string tarn_path();
// Runs tarn with the given arguments (after the program name).
RunResult run_tarn(const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs an arbitrary program (argv[0] looked up in PATH).
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs "/bin/sh -c script".
RunResult run_shell(const std::string& script, const RunOptions& opts = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);
// First field of "<tool> <path>" output, e.g. the sha1sum of a file.
std::string tool_digest(const std::string& tool, const std::string& path);

bool is_root();
// Why this process cannot lock `bytes` of memory into RAM (it lacks
// CAP_IPC_LOCK and RLIMIT_MEMLOCK is lower), or empty when it can.
std::string memlock_skip_reason(uint64_t bytes);

// The blank-separated words of text, e.g. the options of a buffer plan.
std::vector<std::string> words_of(const std::string& text);
// The lines of text, without their line ends ("a\n\nb\n" gives "a", "", "b").
std::vector<std::string> lines_of(const std::string& text);
// The lines of text that start with prefix, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

// A buffer plan (options such as "-P0 -3", empty for the defaults) as a name
// for a parameterised test: "default", or the plan's words without their
// dashes, joined by '_' ("-PB -3" gives "PB_3"); '?' is spelled "Q".
std::string plan_name(const std::string& plan);

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Seconds after which a run in a test directory is killed: long enough for
// the slowest build on a small machine, short enough that a hang fails fast.
constexpr int kRunTimeoutSeconds = 180;

// Run options with `dir` as the working directory; the child is killed after
// timeout_s seconds.
RunOptions in_dir(const std::string& dir, int timeout_s = kRunTimeoutSeconds);
RunOptions in_dir(const TempDir& dir, int timeout_s = kRunTimeoutSeconds);
// tarn run in `dir` with `args` followed by the words of `plan` (a buffer
// plan such as "-P0 -3"; empty for the defaults).
RunResult run_tarn_in(const std::string& dir, std::vector<std::string> args,
                      const std::string& plan = "");
RunResult run_tarn_in(const TempDir& dir, std::vector<std::string> args,
                      const std::string& plan = "");

// Whether `text` holds `part`.
bool contains(const std::string& text, const std::string& part);
// A shell command line with each "tarn " replaced by the binary under test.
std::string with_tarn(const std::string& line);
