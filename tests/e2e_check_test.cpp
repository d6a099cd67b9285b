// End-to-end: checking a checksum file (-check). Lists written by the
// digest tools themselves, with one file changed, one missing and names
// holding a space, a backslash, a quote or a line end; the result lines,
// the warnings and the exit statuses against what the tools' own checkers
// print for the same list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The oracle's standard error with its program name replaced by tarn's, so
// that the two can be compared line for line.
std::string as_tarn(const std::string& err, const std::string& tool) {
    std::string out;
    for (const std::string& line : lines_of(err))
        out += (line.rfind(tool + ": ", 0) == 0 ? "tarn" + line.substr(tool.size()) : line) + "\n";
    return out;
}

// The words of a shell command line that name `names`, each quoted.
std::string quoted(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (n.find('\n') != std::string::npos)
            out += " \"$(printf 'new\\nline')\"";
        else {
            std::string q;
            for (char c : n) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            out += " '" + q + "'";
        }
    }
    return out;
}

struct Writer {
    const char* label;
    const char* command;  // writes the list of the names that follow
    const char* option;   // the digest option tarn needs for plain lines
    const char* checker;  // the tool's own checker; null: none that compares
    bool line_end_names;  // the tool escapes names with a line end
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.label; }

const Writer kWriters[] = {
    {"sha256sum", "sha256sum", "", "sha256sum", true},
    {"sha256sum_tag", "sha256sum --tag", "", "sha256sum", true},
    {"b2sum", "b2sum", "-blake2b", "b2sum", true},
    {"b2sum_tag", "b2sum --tag", "", "b2sum", true},
    {"cksum_untagged", "cksum -a sha256 --untagged", "", "sha256sum", true},
    {"cksum_sha512", "cksum -a sha512", "", "cksum", true},
    {"xxhsum", "xxhsum -H2", "-xxh128", nullptr, false},
    {"xxhsum_tag", "xxhsum -H2 --tag", "", nullptr, false},
};

}  // namespace

class CheckWriters : public ::testing::TestWithParam<Writer> {};

// A list over files of several buffers and none, with one file changed
// after the list was written and one removed: the same result lines and
// warnings as the tool's checker, and its exit status 1; with -q only the
// failures.
TEST_P(CheckWriters, ChangedAndMissingFiles) {
    const Writer& w = GetParam();
    TempDir dir;
    std::vector<std::string> names = {"a", "b c", "back\\slash", "it's gone", "big.bin", "empty"};
    if (w.line_end_names) names.push_back("new\nline");
    for (size_t i = 0; i < names.size(); ++i)
        write_file(dir.file(names[i]),
                   names[i] == "big.bin" ? random_bytes(5 * MiB + 777, 1)
                   : names[i] == "empty" ? std::string()
                                         : random_bytes(100 + i, static_cast<unsigned>(i)));
    RunResult list = run_shell(std::string(w.command) + quoted(names) + " > SUMS", in_dir(dir));
    ASSERT_EQ(list.status, 0) << list.err;
    write_file(dir.file("a"), random_bytes(100, 99));  // same length, other bytes
    ASSERT_EQ(std::remove(dir.file("it's gone").c_str()), 0);

    std::vector<std::string> args = {"SUMS", "-check"};
    if (*w.option) args.push_back(w.option);
    RunResult r = run_tarn_in(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;

    std::string expected;
    for (const std::string& n : names) {
        const std::string shown = n.find('\n') != std::string::npos ? "\\new\\nline" : n;
        expected += shown + (n == "a" ? ": FAILED\n" : n == "it's gone" ? ": FAILED open or read\n" : ": OK\n");
    }
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(r.err, "tarn: \"it's gone\": No such file or directory\n"
                     "tarn: WARNING: 1 listed file could not be read\n"
                     "tarn: WARNING: 1 computed checksum did NOT match\n");
    if (w.checker) {
        RunResult oracle = run_command({w.checker, "-c", "SUMS"}, in_dir(dir));
        EXPECT_EQ(oracle.status, 1);
        EXPECT_EQ(r.out, oracle.out);
        EXPECT_EQ(r.err, as_tarn(oracle.err, w.checker));
    }

    args.push_back("-q");
    RunResult quiet = run_tarn_in(dir, args);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "a: FAILED\nit's gone: FAILED open or read\n");
}

INSTANTIATE_TEST_SUITE_P(Lists, CheckWriters, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return std::string(info.param.label);
                         });

// The exit status: 0 when every file matches (nothing on standard error),
// 1 when one differs or cannot be read, as sha256sum -c has it.
TEST(Check, ExitStatuses) {
    TempDir dir;
    for (const char* n : {"one", "two"}) write_file(dir.file(n), n);
    ASSERT_EQ(run_shell("sha256sum one two > SUMS", in_dir(dir)).status, 0);
    RunResult ok = run_tarn_in(dir, {"SUMS", "-check"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "one: OK\ntwo: OK\n");
    EXPECT_EQ(ok.err, "");

    write_file(dir.file("two"), "TWO");
    RunResult differs = run_tarn_in(dir, {"SUMS", "-CHECK"});
    EXPECT_EQ(differs.status, 1);
    EXPECT_EQ(differs.out, "one: OK\ntwo: FAILED\n");

    mkdir(dir.file("dir").c_str(), 0755);
    write_file(dir.file("SUMS"), read_file(dir.file("SUMS")) + std::string(64, '0') + "  dir\n");
    RunResult unreadable = run_tarn_in(dir, {"SUMS", "-check"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "one: OK\ntwo: FAILED\ndir: FAILED open or read\n");
    EXPECT_NE(unreadable.err.find("tarn: dir: Is a directory\n"), std::string::npos) << unreadable.err;
}

// Lines of every form and the ones that are in none, each list against
// sha256sum -c: the same result lines and warnings, and success exactly
// when it succeeds.
TEST(Check, LineFormsAsCoreutilsReadsThem) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = h;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    const std::string lists[] = {
        h + "  f\n",
        h + " *f\n",
        " \t" + h + "  f\n",
        upper + "  f\n",
        h + " f\n",                        // the reversed form
        h + "  f\n" + h + " f\n",          // the reversed form after the other: refused
        h + " \n" + h + " f\n",            // a line without a name decides no form
        h + "  \n" + h + " f\n",
        "\\" + h + "  f\\q\n" + h + " f\n",   // one with a bad escape does
        "\\" + h + " f\\q\n" + h + "  f\n",
        "#comment\n\n" + h + "  f\r\n",    // comments, blank lines, a carriage return
        h + "  f",                         // no line end at the end
        "SHA256 (f) = " + h + "\n",
        "SHA256(f)= " + h + "\n",
        "SHA256 (f) = " + h + "0\n",       // one digit too many
        h + "0  f\n",
        "\\" + h + "  f\\q\n",             // an unknown escape
        h.substr(2) + "  f\n" + h + "  f\n",
        "no digest here\n",
        h + "  missing\n",
        std::string(64, '0') + "  f\n",
    };
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        write_file(dir.file("SUMS"), list);
        RunResult r = run_tarn_in(dir, {"SUMS", "-check"});
        RunResult oracle = run_command({"sha256sum", "-c", "SUMS"}, in_dir(dir));
        EXPECT_EQ(r.out, oracle.out);
        EXPECT_EQ(r.err, as_tarn(oracle.err, "sha256sum"));
        EXPECT_EQ(r.status, oracle.status);
    }
}

// Plain lines take their algorithm from the digest option or, without one,
// from their length; a tagged line from its tag, whatever the option.
TEST(Check, AlgorithmOfALine) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const std::string xxh = "06b05ab6733a618578af5f94892f3950";
    const struct {
        std::string list;
        std::string option;
        int status;
    } cases[] = {
        {md5 + "  f\n", "", 0},
        {xxh + "  f\n", "", 1},  // 32 digits without an option are MD5
        {xxh + "  f\n", "-xxh128", 0},
        {md5 + "  f\n", "-xxh128", 1},
        {"MD5 (f) = " + md5 + "\n", "-xxh128", 0},
        {"XXH128 (f) = " + xxh + "\n", "", 0},
        {"a9993e364706816aba3e25717850c26c9cd0d89d  f\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list + " " + c.option);
        write_file(dir.file("SUMS"), c.list);
        std::vector<std::string> args = {"SUMS", "-check"};
        if (!c.option.empty()) args.push_back(c.option);
        RunResult r = run_tarn_in(dir, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.status == 0 ? "f: OK\n" : "f: FAILED\n");
    }
}

// Files that are not lists: a missing one is trouble (2, where sha256sum -c
// says 1); one with no line of a known form is a failed check (1), as
// sha256sum -c has it.
TEST(Check, UnusableLists) {
    TempDir dir;
    RunResult missing = run_tarn_in(dir, {"nosuch", "-check"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "tarn: nosuch: No such file or directory\n");

    write_file(dir.file("junk"), "hello\n");
    RunResult junk = run_tarn_in(dir, {"junk", "-check"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(run_command({"sha256sum", "-c", "junk"}, in_dir(dir)).status, 1);
    EXPECT_EQ(junk.err, "tarn: junk: no properly formatted checksum lines found\n");

    // An endless list is refused as too large, not read until memory runs
    // out (the limit keeps a fault from taking the machine's memory; the
    // sanitizer runtimes need more address space than that).
#if defined(TARN_SANITIZED_BUILD)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 4000000 && ";
#endif
    RunResult endless = run_shell(limit + tarn_path() + " /dev/zero -check", in_dir(dir));
    EXPECT_EQ(endless.status, 2);
    EXPECT_EQ(endless.out, "");
    EXPECT_EQ(endless.err, tarn_path() + ": /dev/zero: File too large\n");

    RunResult three = run_tarn_in(dir, {"junk", "other", "third", "-check"});
    EXPECT_EQ(three.status, 2);
    EXPECT_EQ(three.err, "!! -check takes one or two names: the checksum file, and the tree it lists\n");
}

// The list from standard input, and files read through several buffer
// plans: the digests cover every byte.
TEST(Check, ListFromStandardInputAndBufferPlans) {
    TempDir dir;
    write_file(dir.file("big.bin"), random_bytes(6 * MiB + 1, 5));
    write_file(dir.file("small.bin"), random_bytes(511, 6));
    RunResult list = run_shell("sha256sum big.bin small.bin", in_dir(dir));
    ASSERT_EQ(list.status, 0);
    for (const std::string plan : {"", "-0", "-P0", "-PB -3"}) {
        SCOPED_TRACE(plan);
        RunOptions opts = in_dir(dir);
        opts.stdin_data = list.out;
        std::vector<std::string> args = {"-", "-check"};
        for (const std::string& w : words_of(plan)) args.push_back(w);
        RunResult r = run_tarn(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "big.bin: OK\nsmall.bin: OK\n");
    }
}

// Several algorithms for one name are computed in one pass: the file is
// standard input, which can be read only once, and every line is judged.
TEST(Check, SeveralAlgorithmsOfOneFileInOnePass) {
    TempDir dir;
    write_file(dir.file("data.bin"), random_bytes(5 * MiB + 3, 8));
    RunResult tags = run_tarn_in(dir, {"data.bin", "-tag", "-md5", "-sha256", "-xxh128", "-blake2b"});
    ASSERT_EQ(tags.status, 0) << tags.err;
    std::string list;
    for (const std::string& line : lines_of(tags.out)) {
        const size_t open = line.find(" (data.bin)");
        ASSERT_NE(open, std::string::npos) << line;
        list += line.substr(0, open) + " (-)" + line.substr(open + 11) + "\n";
    }
    write_file(dir.file("SUMS"), list + "SHA1 (-) = " + std::string(40, '0') + "\n");
    for (const std::string plan : {"", "-P0"}) {
        SCOPED_TRACE(plan);
        RunOptions opts = in_dir(dir);
        opts.stdin_path = dir.file("data.bin");
        std::vector<std::string> args = {"SUMS", "-check"};
        for (const std::string& w : words_of(plan)) args.push_back(w);
        RunResult r = run_tarn(args, opts);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "-: OK\n-: OK\n-: OK\n-: OK\n-: FAILED\n");
        EXPECT_EQ(r.err, "tarn: WARNING: 1 computed checksum did NOT match\n");
    }
}

// The exit status of every kind of list against sha256sum -c on the same
// list: a file unreadable to its user (as nobody), a directory, a missing
// file; a list that cannot be read.
TEST(Check, StatusesAsSha256sum) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    write_file(dir.file("locked"), "abc");
    chmod(dir.file("locked").c_str(), 0);
    mkdir(dir.file("d").c_str(), 0755);
    chmod(dir.path().c_str(), 0755);
    const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string zero(64, '0');
    const std::string lists[] = {
        h + "  f\n",
        zero + "  f\n",
        h + "  gone\n",
        h + "  d\n",
        h + "  locked\n",
        h + "  f\n" + zero + "  f\n" + h + "  gone\n",
        "junk\n",
    };
    const std::string as = is_root() ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        write_file(dir.file("SUMS"), list);
        chmod(dir.file("SUMS").c_str(), 0644);
        RunResult r = run_shell(as + tarn_path() + " SUMS -check", in_dir(dir));
        RunResult oracle = run_shell(as + "sha256sum -c SUMS", in_dir(dir));
        EXPECT_EQ(r.status, oracle.status) << r.err << oracle.err;
        EXPECT_EQ(r.out, oracle.out);
    }
    // A list that cannot be read is trouble (2; sha256sum -c says 1).
    chmod(dir.file("SUMS").c_str(), 0);
    if (!as.empty() || !is_root()) {
        RunResult r = run_shell(as + tarn_path() + " SUMS -check", in_dir(dir));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(": SUMS: Permission denied\n"), std::string::npos) << r.err;
    }
    chmod(dir.file("locked").c_str(), 0644);
}

// Names as sha256sum writes and reads them: a carriage return (escaped in
// the list, printed as coreutils prints it in a result line), a line end
// with a carriage return and a backslash, and "con", which is a file like
// any other and not standard input.
TEST(Check, SpecialNamesAsSha256sum) {
    TempDir dir;
    const std::vector<std::string> names = {"a\rb", "n\nl\rq\\", "con", "CON", "t\tb"};
    for (size_t i = 0; i < names.size(); ++i) write_file(dir.file(names[i]), random_bytes(50 + i, 3));
    std::string script = "sha256sum";
    for (size_t i = 0; i < names.size(); ++i) script += " \"$(printf '%s' \"$N" + std::to_string(i) + "\")\"";
    RunOptions opts = in_dir(dir);
    for (size_t i = 0; i < names.size(); ++i) opts.env.push_back("N" + std::to_string(i) + "=" + names[i]);
    RunResult list = run_shell(script + " > SUMS", opts);
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_NE(read_file(dir.file("SUMS")).find("a\\rb"), std::string::npos);
    opts.stdin_data = "not the file";
    RunResult r = run_tarn({"SUMS", "-check"}, opts);
    RunResult oracle = run_command({"sha256sum", "-c", "SUMS"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, oracle.out);
    EXPECT_EQ(r.err, "");
}

// -json of a SHA-256 list: the algorithm of its lines, every file checked
// with its digest and verdict, the lists of changed and missing files.
TEST(Check, JsonReport) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    write_file(dir.file("g"), "x");
    ASSERT_EQ(run_shell("sha256sum f g > SUMS && echo x > f && rm g", in_dir(dir)).status, 0);
    write_file(dir.file("SUMS"), read_file(dir.file("SUMS")) + "MD5 (SUMS) = " + std::string(32, '0') + "\n");
    RunResult r = run_tarn_in(dir, {"SUMS", "-check", "-json"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* part : {"\"mode\": \"check\"", "\"algorithms\": [\n    \"SHA256\",\n    \"MD5\"\n  ]",
                             "\"name\": \"f\"", "\"name\": \"g\"", "\"verdict\": \"missing\"",
                             "\"changed\": [\n    \"f\",\n    \"SUMS\"\n  ]",
                             "\"missing\": [\n    \"g\"\n  ]", "\"exit_status\": 1",
                             "\"digest\": \"" /* f's digest as computed */})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_NE(r.out.find(tool_digest("sha256sum", dir.file("f"))), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SHA1"), std::string::npos) << r.out;
}

// One SIGINT, SIGTERM or SIGHUP stops a check: a list line naming
// /dev/zero, which never ends, and a large file read while the signal comes.
// No OK line for the interrupted file, the status of the signal.
TEST(Check, InterruptsStopTheCheck) {
    TempDir dir;
    const std::string zero(64, '0');
    ASSERT_EQ(run_shell("truncate -s 64G big && printf x > small", in_dir(dir)).status, 0);
    write_file(dir.file("ZERO"), zero + "  small\n" + zero + "  /dev/zero\n" + zero + "  small\n");
    write_file(dir.file("BIG"), zero + "  big\n");
    const struct {
        const char* list;
        const char* signal;
        int number;
    } cases[] = {{"ZERO", "INT", 2}, {"ZERO", "TERM", 15}, {"ZERO", "HUP", 1}, {"BIG", "INT", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.signal);
        // The signal goes once the file that never ends is open (the
        // handler is in place by then, whatever the load of the machine).
        const std::string target = std::string(c.list) == "BIG" ? "big" : "/dev/zero";
        RunResult r = run_shell(tarn_path() + " " + c.list + " -check & p=$!; i=0; while [ $i -lt 300 ] && "
                                    "! ls -l /proc/$p/fd 2>/dev/null | grep -q '" + target + "$'; do "
                                    "sleep 0.1; i=$((i+1)); done; sleep 0.2; kill -" +
                                    c.signal + " $p; wait $p; echo status=$?",
                                in_dir(dir, 90));
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.out.find("status=" + std::to_string(128 + c.number)), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("big: OK"), std::string::npos);
        EXPECT_EQ(r.out.find("/dev/zero:"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(":: interrupted"), std::string::npos) << r.err;
    }
}
