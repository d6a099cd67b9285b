/*
 * Runs a program as a child process and collects its output and exit status. The run functions all
 * end in run_exec, which forks, connects three pipes and serves them from a single poll loop until
 * the output ends or the deadline passes. run_tarn_in prepares such a run by splitting the plan
 * with words_of and taking its options from in_dir. The other helpers read and write files, split
 * text, and check what the test process may do.
 */
#include "run_tarn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef TARN_BINARY
#error "TARN_BINARY must name the tarn executable"
#endif

std::string tarn_path() { return TARN_BINARY; }

namespace {

// file is what gets executed, while argv[0] is only the name the program sees. Failing pipes or a
// failing fork throw. Once forked, a failure to start shows as an exit status instead: 126 when
// the input file or the working directory cannot be opened, 127 when the exec fails.
RunResult run_exec(const std::string& file, const std::vector<std::string>& argv,
                   const RunOptions& opts) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of programs started by other forks, where a write end
    // left open would hold back the end of file. dup2 clears the flag on its copies, so 0, 1 and 2
    // survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!opts.stdin_path.empty()) {
            // Opened before the chdir below, so a relative stdin_path is resolved against the
            // test's own directory and not against opts.cwd.
            int fd = ::open(opts.stdin_path.c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Descriptors the test runner inherited stay out of the child, so a
        // run under a descriptor limit sees only 0, 1 and 2.
        close_range(3, ~0U, 0);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        for (const auto& e : opts.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE from its
        // first run on, so the child has to restore the default.
        signal(SIGPIPE, SIG_DFL);
        execvp(file.c_str(), args.data());
        _exit(127);
    }
    // The parent drops its copies of the child's ends. With a write end still open here, the
    // output pipes would never report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // When the child exits without reading its input, the write below then fails with EPIPE and
    // in_fd is closed, where the signal would have ended the test process. The setting lasts
    // beyond this call.
    signal(SIGPIPE, SIG_IGN);

    RunResult r;
    size_t in_off = 0;
    int in_fd = in_pipe[1];
    // Without data for the pipe, closing the write end at once gives a child that reads it an
    // immediate end of file.
    if (!opts.stdin_path.empty() || opts.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of more than the pipe holds could wait for a child that is itself
        // waiting for its output to be read. Non-blocking, it takes what fits and poll tells when
        // to go on.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_s);
    char buf[65536];
    // The loop ends when both output pipes are at end of file, not when the child exits. A
    // background process that inherited one of them keeps it going up to the deadline.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; i_out = n++; }
        if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; i_err = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; i_in = n++; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // The child is reaped below as usual. If this signal is what ended it, the status is
            // 128 + 9 = 137, and the output read so far is kept.
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        int rc = poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        auto drain = [&](int idx, int& fd, std::string& sink) {
            // An index of -1 means the descriptor was not polled in this round. A hangup without
            // data still needs the read: it returns 0, and that closes the descriptor and lets the
            // loop end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<size_t>(got));
            else { close(fd); fd = -1; }
        };
        drain(i_out, out_fd, r.out);
        drain(i_err, err_fd, r.err);
        if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in_fd, opts.stdin_data.data() + in_off,
                                opts.stdin_data.size() - in_off);
            if (put > 0) in_off += static_cast<size_t>(put);
            if (put < 0 || in_off == opts.stdin_data.size()) { close(in_fd); in_fd = -1; }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
}

}  // namespace

RunResult run_tarn(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{opts.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_exec(tarn_path(), argv, opts);
}

RunOptions in_dir(const std::string& dir, int timeout_s) {
    RunOptions o;
    o.cwd = dir;
    o.timeout_s = timeout_s;
    return o;
}

RunOptions in_dir(const TempDir& dir, int timeout_s) { return in_dir(dir.path(), timeout_s); }

RunResult run_tarn_in(const std::string& dir, std::vector<std::string> args,
                      const std::string& plan) {
    for (const std::string& w : words_of(plan)) args.push_back(w);
    return run_tarn(args, in_dir(dir));
}

RunResult run_tarn_in(const TempDir& dir, std::vector<std::string> args, const std::string& plan) {
    return run_tarn_in(dir.path(), std::move(args), plan);
}

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& opts) {
    // at(0) throws std::out_of_range for an empty argv.
    return run_exec(argv.at(0), argv, opts);
}

RunResult run_shell(const std::string& script, const RunOptions& opts) {
    return run_exec("/bin/sh", {"/bin/sh", "-c", script}, opts);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = gen();
        // One generator value serves 8 bytes, and the last copy is cut to what remains: n = 20
        // takes three values and 4 bytes of the third. With the same seed, a shorter string is
        // therefore a prefix of a longer one.
        std::memcpy(&s[i], &v, n - i < 8 ? n - i : 8);
    }
    return s;
}

std::string tool_digest(const std::string& tool, const std::string& path) {
    RunResult r = run_command({tool, path});
    return r.out.substr(0, r.out.find(' '));
}

bool is_root() { return geteuid() == 0; }

std::string memlock_skip_reason(uint64_t bytes) {
    // CAP_IPC_LOCK (capability 14) in the effective set lifts the limit.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // CapEff is a hexadecimal mask, read from behind the 7 characters of its label. The shift
        // brings bit 14 to the lowest place: 0x4000 >> 14 is 1.
        if ((std::stoull(line.substr(7), nullptr, 16) >> 14) & 1) return "";
        break;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return "RLIMIT_MEMLOCK cannot be read";
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes) return "";
    return "locking " + std::to_string(bytes >> 20) + " MiB needs CAP_IPC_LOCK or RLIMIT_MEMLOCK of "
           "at least that (the limit here is " + std::to_string(limit.rlim_cur >> 10) + " KiB)";
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

std::string plan_name(const std::string& plan) {
    std::string name;
    for (const std::string& word : words_of(plan)) {
        // Joins only once name has text, so a leading word made of dashes alone adds no '_'. "-P?
        // -3" becomes "PQ_3".
        if (!name.empty()) name += '_';
        for (char c : word) {
            if (isalnum(static_cast<unsigned char>(c))) name += c;
            else if (c == '?') name += 'Q';
            else if (c != '-') name += '_';
        }
    }
    return name.empty() ? "default" : name;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tarn-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir_ = d;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string with_tarn(const std::string& line) {
    std::string out = line;
    const std::string word = "tarn ";
    for (size_t at = out.find(word); at != std::string::npos; at = out.find(word, at)) {
        out.replace(at, word.size(), tarn_path() + " ");
        // Steps over the inserted path and its blank. That text can itself contain "tarn ", and
        // searching it again would replace without end.
        at += tarn_path().size() + 1;
    }
    return out;
}
