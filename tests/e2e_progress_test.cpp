// The share done and the time left at the end of the progress line: shown
// when standard error is a terminal and the size of the run is known, never
// on a pipe or in a file, where the line stays as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// How a run on a pseudo-terminal goes: the terminal's columns (0: the
// terminal gives no size) and what the test does while the run goes on:
// act(screen, master) after each read, with what the terminal received so
// far and the terminal's master side (to resize it or type on it).
struct TerminalRun {
    unsigned short columns = 0;
    std::function<void(const std::string&, int)> act;
};

// Runs "/bin/sh -c script" in dir with a pseudo-terminal as its standard
// streams; returns what the terminal received (the child is killed after
// timeout_s seconds).
std::string run_on_terminal(const std::string& script, const std::string& dir, int timeout_s,
                            const TerminalRun& how = {}) {
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = how.columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, how.columns != 0 ? &size : nullptr);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    if (pid < 0) return screen;
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout_s)) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child side is closed
        screen.append(buf, static_cast<size_t>(n));
        if (how.act) how.act(screen, master);
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return screen;
}

// The redraws of progress lines in what a terminal received: every text
// after a carriage return that starts with '[', up to the next carriage
// return or line feed (the terminal turns each line feed into "\r\n").
std::vector<std::string> redraws_of(const std::string& screen, size_t from = 0) {
    std::vector<std::string> lines;
    for (size_t at = screen.find('\r', from); at != std::string::npos; at = screen.find('\r', at + 1)) {
        if (at + 1 >= screen.size() || screen[at + 1] != '[') continue;
        const size_t end = screen.find_first_of("\r\n", at + 1);
        lines.push_back(screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    return lines;
}

// The figures of a redraw, read at any width: the megabytes of each stream,
// the rate, the elapsed time in ms (-1: not shown) and the share done (-1:
// not shown).
struct Redraw {
    std::vector<long long> mb;
    long long rate = -1;
    long long elapsed_ms = -1;
    double share = -1;
};

bool parse_redraw(const std::string& line, Redraw& r) {
    static const std::regex head(R"(^\[ *([0-9]+)(?:: *([0-9]+))?\]\[ *([0-9]+) MB/s\] (?:\[ *[0-9]+/ *[0-9]+\] )?)");
    static const std::regex time(R"(^ *(?:([0-9]+):)?(?:([0-9]+):)?([0-9]+)\.([0-9]) )");
    static const std::regex share(R"(\[ *([0-9]+\.[0-9])%\])");
    std::smatch m;
    if (!std::regex_search(line, m, head)) return false;
    r.mb = {std::stoll(m[1].str())};
    if (m[2].matched) r.mb.push_back(std::stoll(m[2].str()));
    r.rate = std::stoll(m[3].str());
    const std::string rest = m.suffix().str();
    std::smatch t;
    if (std::regex_search(rest, t, time)) {
        // h:mm:ss.t, m:ss.t or s.t
        long long parts[3] = {0, 0, 0};
        int n = 0;
        for (int i = 1; i <= 2; ++i)
            if (t[i].matched) parts[n++] = std::stoll(t[i].str());
        const long long secs = std::stoll(t[3].str());
        const long long h = n == 2 ? parts[0] : 0, m_ = n == 2 ? parts[1] : (n == 1 ? parts[0] : 0);
        r.elapsed_ms = ((h * 60 + m_) * 60 + secs) * 1000 + std::stoll(t[4].str()) * 100;
    }
    std::smatch s;
    if (std::regex_search(line, s, share)) r.share = std::stod(s[1].str());
    return true;
}

// The parsed redraws of screen after byte `from`; fails the test on a
// redraw that does not parse.
std::vector<Redraw> parsed_redraws(const std::string& screen, size_t from = 0) {
    std::vector<Redraw> out;
    for (const std::string& line : redraws_of(screen, from)) {
        Redraw r;
        EXPECT_TRUE(parse_redraw(line, r)) << "[" << line << "]";
        out.push_back(r);
    }
    return out;
}

}  // namespace

// A copy onto a pipe that is drained slowly for about 2.5 s (a ring of 8
// buffers of 1 MiB, so that the reader waits for the writer; long enough for
// several redraws on a loaded machine): the line ends with a share that
// grows to 100.0% and a time left that reaches 0:00:00; the same copy with
// standard error on a pipe shows the line without them.
TEST(Progress, ShareDoneAndTimeLeftOnATerminalOnly) {
    TempDir dir;
    write_file(dir.file("src.bin"), random_bytes(40 * MiB, 51));
    const std::string drain =
        " | { i=0; while [ $i -lt 80 ]; do head -c 524288 >/dev/null; sleep 0.03; i=$((i+1)); done; "
        "cat >/dev/null; }";
    const std::string copy = "'" + tarn_path() + "' src.bin - -Write -PB -3";

    const std::string screen = run_on_terminal(copy + drain, dir.path(), 60);
    const std::regex tail(R"(\[([ 0-9]{3}\.[0-9])%\] ([0-9]+:[0-9]{2}:[0-9]{2}|-:--:--) left )");
    std::vector<double> shares;
    std::string last_left;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), tail); it != std::sregex_iterator();
         ++it) {
        shares.push_back(std::stod((*it)[1].str()));
        last_left = (*it)[2].str();
    }
    ASSERT_GE(shares.size(), 3u) << screen;
    for (size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i], shares[i - 1]) << screen;
    size_t between = 0;
    for (double s : shares) between += s > 0.0 && s < 100.0;
    EXPECT_GE(between, 2u) << "no share on the way: " << screen;
    EXPECT_EQ(shares.back(), 100.0);
    EXPECT_EQ(last_left, "0:00:00");
    // Each share follows the figures of its line on the same line.
    EXPECT_NE(screen.find("MB/s] [   "), std::string::npos) << screen;

    RunResult piped = run_shell(copy + " 2>err.txt" + drain + "; cat err.txt", in_dir(dir));
    EXPECT_EQ(piped.out.find("left"), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("%]"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("MB/s] ["), std::string::npos) << piped.out;
}

// A run whose size is not known (standard input from a pipe) shows no share,
// also on a terminal.
TEST(Progress, NoShareWhenTheSizeIsUnknown) {
    TempDir dir;
    write_file(dir.file("src.bin"), random_bytes(8 * MiB, 52));
    const std::string screen =
        run_on_terminal("cat src.bin | '" + tarn_path() + "' - src.bin -PB", dir.path(), 60);
    EXPECT_NE(screen.find("no differences encountered"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("left"), std::string::npos) << screen;
}

// On a terminal of a given width every redraw stays on one line, within the
// terminal's columns less one (the last column may move a terminal to the
// next line): whole fields are left out, the first field is cut at last.
// Runs with one and two streams, on 50, 30 and 10 columns.
TEST(Progress, EveryRedrawFitsTheTerminal) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(12 * MiB, 53));
    write_file(dir.file("b.bin"), read_file(dir.file("a.bin")));
    const std::string tarn = "'" + tarn_path() + "'";
    const std::string drain =
        " | { i=0; while [ $i -lt 40 ]; do head -c 524288 >/dev/null; sleep 0.03; i=$((i+1)); done; "
        "cat >/dev/null; }";
    struct Case {
        const char* what;
        std::string script;
        unsigned short columns;
    };
    const Case cases[] = {
        {"a copy onto a slow pipe", tarn + " a.bin - -Write -PB -3" + drain, 50},
        {"a slow digest", tarn + " a.bin -md2 -v -PB -3", 50},
        {"a comparison with slow digests", tarn + " a.bin b.bin -md2 -v -PB -3", 30},
        {"a slow digest", tarn + " a.bin -md2 -v -PB -3", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(c.columns) + " columns");
        const std::string screen = run_on_terminal(c.script, dir.path(), 120, {c.columns, nullptr});
        const std::vector<std::string> lines = redraws_of(screen);
        ASSERT_GE(lines.size(), 3u) << screen;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), c.columns) << "[" << line << "]";
            Redraw r;
            if (c.columns >= 30) {
                EXPECT_TRUE(parse_redraw(line, r)) << "[" << line << "]";
            }
        }
        // The share is kept on 50 columns, where the whole line would not fit.
        if (c.columns == 50) {
            EXPECT_NE(screen.find("%] "), std::string::npos) << screen;
        }
    }
}

// A terminal made narrower during the run: the redraws after the change fit
// the new width (each redraw asks for it), the first ones used the old.
// Redraws already on their way when the size changed may still have the
// old width; from the first narrow one on, all are narrow.
TEST(Progress, FollowsAResizedTerminal) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(24 * MiB, 54));
    bool resized = false;
    size_t resized_at = 0;
    TerminalRun how{120, [&](const std::string& screen, int master) {
                        if (resized || redraws_of(screen).size() < 4) return;
                        winsize size{};
                        size.ws_row = 24;
                        size.ws_col = 40;
                        ioctl(master, TIOCSWINSZ, &size);
                        resized = true;
                        resized_at = screen.size();
                    }};
    const std::string screen =
        run_on_terminal("'" + tarn_path() + "' a.bin -md2 -v -PB -3", dir.path(), 120, how);
    ASSERT_TRUE(resized) << screen;
    const std::vector<std::string> before = redraws_of(screen.substr(0, resized_at));
    ASSERT_FALSE(before.empty());
    EXPECT_GE(before.front().size(), 40u) << before.front();
    const std::vector<std::string> after = redraws_of(screen, resized_at);
    size_t first_narrow = 0;
    while (first_narrow < after.size() && after[first_narrow].size() >= 40) ++first_narrow;
    ASSERT_LT(first_narrow, after.size()) << screen;
    for (size_t i = first_narrow; i < after.size(); ++i) EXPECT_LT(after[i].size(), 40u) << after[i];
}

// A digest slower than its reader (MD2, about 7 MB/s, behind a ring of
// 16 MiB that the reader fills at once) shows its own progress up to its
// end, at the end of the source and after an interrupt (Ctrl+C typed on
// the terminal) alike: the figures grow, and the final figure appears only
// when the digest is done, not a ring's worth of digest time (8 MiB at the
// run's own rate) before the final line.
TEST(Progress, SlowDigestShownToItsEnd) {
    TempDir dir;
    write_file(dir.file("short.bin"), random_bytes(24 * MiB, 55));
    write_file(dir.file("long.bin"), random_bytes(96 * MiB, 56));
    const std::string tarn = "exec '" + tarn_path() + "' ";
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "to the end");
        bool typed = false;
        TerminalRun how{120, [&](const std::string& screen, int master) {
                            if (!interrupt || typed || redraws_of(screen).size() < 5) return;
                            // No echo of the ^C, and no flush of the output
                            // on its way, which would cut a redraw short.
                            termios mode{};
                            tcgetattr(master, &mode);
                            mode.c_lflag = (mode.c_lflag & ~tcflag_t(ECHO)) | NOFLSH;
                            tcsetattr(master, TCSANOW, &mode);
                            typed = write(master, "\x03", 1) == 1;
                        }};
        const std::string screen = run_on_terminal(
            tarn + (interrupt ? "long.bin" : "short.bin") + " -md2 -v -PB -4", dir.path(), 180, how);
        if (interrupt) {
            ASSERT_TRUE(typed);
            EXPECT_NE(screen.find(":: interrupted at byte"), std::string::npos) << screen;
        }
        const std::vector<Redraw> lines = parsed_redraws(screen);
        ASSERT_GE(lines.size(), 5u) << screen;
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GE(lines[i].mb[0], lines[i - 1].mb[0]) << screen;
            EXPECT_GE(lines[i].share, lines[i - 1].share) << screen;
        }
        const Redraw& last = lines.back();
        if (!interrupt) {
            EXPECT_EQ(last.mb[0], 24);
        }
        ASSERT_GT(last.mb[0], 0) << screen;
        ASSERT_GT(last.elapsed_ms, 0) << screen;
        size_t first_final = 0;
        while (lines[first_final].mb[0] != last.mb[0]) ++first_final;
        // The digest time of a ring at the run's own rate.
        const long long ring_ms = 16 * last.elapsed_ms / last.mb[0];
        EXPECT_LT(last.elapsed_ms - lines[first_final].elapsed_ms, ring_ms / 2)
            << "the final figure stood for a ring's worth of digest time: " << screen;
    }
}

// The read of a resume's prefix (with a digest, the target's first part is
// digested again; from a stream, the stream's first part is dropped) has
// its own line, and the copy's line counts its time (and so its average
// rate) from the prefix's end.
TEST(Progress, ResumePrefixReadHasItsOwnLine) {
    TempDir dir;
    const std::string data = random_bytes(16 * MiB, 57);
    write_file(dir.file("src.bin"), data);
    const std::string tarn = "'" + tarn_path() + "'";
    struct Case {
        const char* what;
        std::string script;
        std::string announce;
        bool slow;  // the prefix read takes long enough for several redraws
    };
    const Case cases[] = {
        {"a digest of the target's prefix", tarn + " src.bin dst.bin -Write -r -md2 -PB -3 -json",
         ":: digesting the first 8388608 bytes of [dst.bin], which the resume keeps", true},
        {"a stream's prefix dropped", "cat src.bin | " + tarn + " - dst.bin -Write -r -PB -3",
         ":: dropping the first 8388608 bytes of [-], which [dst.bin] holds already", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("dst.bin"), data.substr(0, 8 * MiB));
        const std::string screen = run_on_terminal(c.script, dir.path(), 180, {120, nullptr});
        EXPECT_EQ(read_file(dir.file("dst.bin")), data);
        const size_t announced = screen.find(c.announce);
        ASSERT_NE(announced, std::string::npos) << screen;
        const size_t copy_header = screen.find("[    MB:    MB][  average] [ buffers] time", announced);
        ASSERT_NE(copy_header, std::string::npos) << screen;
        const std::vector<Redraw> prefix =
            parsed_redraws(screen.substr(0, copy_header), announced);
        const std::vector<Redraw> copy = parsed_redraws(screen, copy_header);
        ASSERT_FALSE(prefix.empty()) << screen;
        ASSERT_FALSE(copy.empty()) << screen;
        EXPECT_EQ(prefix.back().mb.size(), 1u);
        EXPECT_EQ(prefix.back().mb[0], 8);
        EXPECT_EQ(prefix.back().share, 100.0);
        EXPECT_EQ(copy.back().mb, (std::vector<long long>{8, 8}));
        if (!c.slow) continue;
        EXPECT_GE(prefix.size(), 2u) << screen;
        // The copy's time starts after the prefix's: the two together are
        // within the run's time (the report's, from the start of the run),
        // and the prefix's time is not in the copy's a second time.
        std::smatch run;
        ASSERT_TRUE(std::regex_search(screen, run, std::regex(R"("elapsed_ms": ([0-9]+))"))) << screen;
        ASSERT_GE(prefix.back().elapsed_ms, 100) << screen;
        EXPECT_LE(copy.back().elapsed_ms + prefix.back().elapsed_ms, std::stoll(run[1].str())) << screen;
    }
}

// The count of buffers between the two streams is never negative: not in a
// comparison whose second source (a file) runs a ring ahead of the first (a
// pipe that pauses), nor in a copy onto a slow pipe, where the writer's
// count was read after the reader's and could pass it.
TEST(Progress, BuffersBetweenTheStreamsNeverNegative) {
    TempDir dir;
    write_file(dir.file("big.bin"), random_bytes(24 * MiB, 58));
    const std::string tarn = "'" + tarn_path() + "'";
    struct Case {
        const char* what;
        std::string script;
        bool second_leads;
    };
    const Case cases[] = {
        {"a comparison with a pausing first source",
         "{ head -c 3000000 big.bin; sleep 2; tail -c +3000001 big.bin; } | " + tarn +
             " - big.bin -PB -3 2>err.txt; cat err.txt",
         true},
        {"a copy onto a slow pipe",
         tarn + " big.bin - -Write -PB -3 2>err.txt | { i=0; while [ $i -lt 40 ]; do head -c 524288 "
                ">/dev/null; sleep 0.02; i=$((i+1)); done; cat >/dev/null; }; cat err.txt",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_shell(c.script, in_dir(dir));
        static const std::regex between(R"(MB/s\] \[ *(-?[0-9]+)/ *([0-9]+)\])");
        long long most = -1;
        size_t seen = 0;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), between);
             it != std::sregex_iterator(); ++it) {
            const long long n = std::stoll((*it)[1].str());
            EXPECT_GE(n, 0) << r.out;
            EXPECT_LE(n, std::stoll((*it)[2].str())) << r.out;
            if (n > most) most = n;
            ++seen;
        }
        EXPECT_GE(seen, 1u) << r.out;
        if (c.second_leads) {
            EXPECT_NE(r.out.find("no differences encountered"), std::string::npos) << r.out;
            EXPECT_GT(most, 0) << "the file's reader never led: " << r.out;
        }
    }
}

// The header's columns are as wide as the figures below them: the rate's
// column holds four digits, and a source of 1 TiB (a sparse file, read
// for a moment and stopped with SIGTERM) widens the MiB columns to seven
// digits in the header as in the line.
TEST(Progress, HeaderColumnsAsWideAsTheFigures) {
    TempDir dir;
    for (const char* name : {"a.bin", "b.bin"}) {
        write_file(dir.file(name), "");
        if (truncate(dir.file(name).c_str(), 1ll << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
    }
    const std::string tarn = "'" + tarn_path() + "'";
    struct Case {
        const char* what;
        std::string args;
        size_t columns;  // bracketed columns before the time
    };
    const Case cases[] = {
        {"a digest", " a.bin -v -md5", 2},
        {"a comparison", " a.bin b.bin -v", 3},
    };
    // The widths of the first n "[...]" groups of a text.
    auto widths = [](const std::string& text, size_t n) {
        std::vector<size_t> out;
        for (size_t at = text.find('['); at != std::string::npos && out.size() < n;
             at = text.find('[', at + 1)) {
            const size_t end = text.find(']', at);
            if (end == std::string::npos) break;
            out.push_back(end - at + 1);
            at = end;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r =
            run_shell(tarn + c.args + " & p=$!; sleep 1; kill -TERM $p; wait $p", in_dir(dir));
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        const size_t header = r.err.find("MB]");
        ASSERT_NE(header, std::string::npos) << r.err;
        const size_t header_start = r.err.rfind('\n', header) + 1;
        const std::string head = r.err.substr(header_start, r.err.find('\n', header) - header_start);
        EXPECT_EQ(head.find("[     MB"), 0u) << head;
        const std::vector<std::string> lines = redraws_of(r.err);
        ASSERT_FALSE(lines.empty()) << r.err;
        // The rate column holds four digits; holes of a sparse source are not
        // read and can pass 9999 MB/s, which widens that column alone.
        static const std::regex rate(R"(\]\[ *([0-9]+) MB/s\])");
        for (const std::string& line : lines) {
            std::vector<size_t> want = widths(head, c.columns), got = widths(line, c.columns);
            std::smatch m;
            if (std::regex_search(line, m, rate) && m[1].length() > 4 && want.size() > 1 &&
                got.size() > 1) {
                EXPECT_EQ(got[1], want[1] + static_cast<size_t>(m[1].length() - 4)) << line;
                want.erase(want.begin() + 1);
                got.erase(got.begin() + 1);
            }
            EXPECT_EQ(got, want) << head << "\n" << line;
        }
    }
}
