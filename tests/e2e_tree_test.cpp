// End-to-end: manifests of trees (-tree) and the audit of a tree against
// its manifest (-check with a directory). The manifest against sha256sum's
// lines of every file, names of every kind, entries that are no regular
// files and unreadable ones (as user nobody), an empty tree, a tree changed
// between making and checking, interrupts and the progress line.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// A tree of names with a blank, a line end, a backslash, a carriage return
// and a byte that is no UTF-8, nested directories, an empty file and files
// of several requests.
void make_tree(const std::string& root) {
    const std::vector<std::pair<std::string, size_t>> files = {
        {"plain", 100},
        {"with space", 4097},
        {"new\nline", 10},
        {"back\\slash", 1},
        {"carriage\rreturn", 2},
        {std::string("bad\xff\xfe utf8"), 3},
        {"empty", 0},
        {"sub/deeper/big.bin", 3 * MiB + 333},
        {"sub/a", 65536},
        {"sub.txt", 5},
        {"sub-dash", 6},
    };
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/sub/deeper").c_str(), 0755);
    mkdir((root + "/emptydir").c_str(), 0755);
    unsigned seed = 1;
    for (const auto& f : files) write_file(root + "/" + f.first, random_bytes(f.second, seed++));
}

// sha256sum's lines of every regular file below root, in the byte order of
// the names, the names relative to root.
std::string sha256sum_lines(const std::string& root, const std::string& tool = "sha256sum") {
    RunResult r = run_shell("find . -type f -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 -r " + tool,
                            in_dir(root));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Runs "/bin/sh -c script" in dir with a pseudo-terminal as its standard
// streams; returns what the terminal received.
std::string run_on_terminal(const std::string& script, const std::string& dir, int timeout_s) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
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
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return screen;
}

}  // namespace

// The manifest holds exactly sha256sum's lines of every file, sorted, with
// the same escapes; sha256sum -c and tarn -check accept it, from inside the
// tree and through the audit. The same through the page cache (-P0) and
// with one read call at a time.
TEST(Tree, ManifestEqualsSha256sumLines) {
    TempDir dir;
    const std::string root = dir.file("t");
    mkdir(root.c_str(), 0755);
    make_tree(root);
    const std::string expected = sha256sum_lines(root);
    ASSERT_NE(expected.find("  new\\nline\n"), std::string::npos) << expected;
    const struct {
        const char* plan;
        const char* env;
    } runs[] = {{"", ""}, {"-P0", ""}, {"", "TARN_IO_ONE_CALL=1"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.plan) + " " + run.env);
        RunOptions opts = in_dir(dir);
        if (*run.env) opts.env.push_back(run.env);
        std::vector<std::string> args = {"t", "-tree", "-sha256"};
        if (*run.plan) args.push_back(run.plan);
        RunResult r = run_tarn(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
    RunResult made = run_tarn_in(dir, {"t", "-tree", "-sha256"});
    write_file(dir.file("MANIFEST"), made.out);
    RunResult oracle = run_command({"sha256sum", "-c", "../MANIFEST"}, in_dir(root));
    EXPECT_EQ(oracle.status, 0) << oracle.out << oracle.err;
    RunResult check = run_tarn({"../MANIFEST", "-check"}, in_dir(root));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, oracle.out);
    RunResult audit = run_tarn_in(dir, {"MANIFEST", "t", "-check"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    EXPECT_EQ(audit.out, oracle.out);
}

// Several digests with -tag: for each file its tagged lines in the fixed
// order (MD5, then SHA256), each as md5sum --tag and sha256sum --tag write
// it; the manifest checks clean.
TEST(Tree, TaggedLinesOfSeveralDigests) {
    TempDir dir;
    const std::string root = dir.file("t");
    mkdir(root.c_str(), 0755);
    make_tree(root);
    RunResult r = run_tarn_in(dir, {"t", "-tree", "-sha256", "-md5", "-tag"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> md5 = lines_of(sha256sum_lines(root, "md5sum --tag"));
    const std::vector<std::string> sha = lines_of(sha256sum_lines(root, "sha256sum --tag"));
    ASSERT_EQ(md5.size(), sha.size());
    std::string expected;
    for (size_t i = 0; i < md5.size(); ++i) expected += md5[i] + "\n" + sha[i] + "\n";
    EXPECT_EQ(r.out, expected);
    write_file(dir.file("MANIFEST"), r.out);
    RunResult audit = run_tarn_in(dir, {"MANIFEST", "t", "-check", "-q"});
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
    EXPECT_EQ(audit.out, "");
}

// An empty directory: an empty manifest, status 0, and its audit is clean.
TEST(Tree, EmptyDirectory) {
    TempDir dir;
    mkdir(dir.file("e").c_str(), 0755);
    RunResult r = run_tarn_in(dir, {"e", "-tree", "-sha256"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    write_file(dir.file("MANIFEST"), "");
    RunResult audit = run_tarn_in(dir, {"MANIFEST", "e", "-check"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    EXPECT_EQ(audit.out, "");
    RunResult missing = run_tarn_in(dir, {"nosuch", "-tree"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find(": nosuch: No such file or directory"), std::string::npos) << missing.err;
}

// A tree with a symbolic-link loop, a link to a directory above, a link
// that leads nowhere, a link to a file, a FIFO, a socket-free device node,
// an unreadable file and an unreadable directory, made as user nobody
// (root reads everything): each reported on standard error, none opened,
// no hang; status 1 for what could not be read. With -follow the link to
// a file is listed under its own name, the loops are reported as loops.
TEST(Tree, LinksFifosAndUnreadableEntries) {
    TempDir dir;
    const std::string root = dir.file("t");
    mkdir(root.c_str(), 0755);
    chmod(dir.path().c_str(), 0755);
    write_file(root + "/file", "data");
    mkdir((root + "/sub").c_str(), 0755);
    write_file(root + "/sub/inner", "inner");
    write_file(root + "/locked", "secret");
    chmod((root + "/locked").c_str(), 0);
    mkdir((root + "/closed").c_str(), 0);
    ASSERT_EQ(run_shell("ln -s self self && ln -s .. sub/up && ln -s nowhere dangling && "
                        "ln -s file link && mkfifo fifo",
                        in_dir(root)).status, 0);
    const std::string as = is_root() ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    RunResult r = run_shell(as + tarn_path() + " t -tree -sha256", in_dir(dir, 60));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, tool_digest("sha256sum", root + "/file") + "  file\n" +
                         tool_digest("sha256sum", root + "/sub/inner") + "  sub/inner\n");
    for (const char* line : {": t/closed: Permission denied\n",
                             ": t/dangling: symbolic link, not followed (-follow follows links)\n",
                             ": t/fifo: FIFO, not read\n",
                             ": t/link: symbolic link, not followed (-follow follows links)\n",
                             ": t/locked: Permission denied\n",
                             ": t/self: symbolic link, not followed (-follow follows links)\n",
                             ": t/sub/up: symbolic link, not followed (-follow follows links)\n",
                             ": WARNING: 5 entries are no regular files and are not listed\n",
                             ": WARNING: 2 entries could not be read\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;

    RunResult followed = run_shell(as + tarn_path() + " t -tree -sha256 -follow", in_dir(dir, 60));
    EXPECT_FALSE(followed.timed_out);
    EXPECT_EQ(followed.status, 1) << followed.err;
    EXPECT_NE(followed.out.find("  link\n"), std::string::npos) << followed.out;
    for (const char* line : {": t/self: symbolic link loop, not followed\n",
                             ": t/sub/up: symbolic link loop, not followed\n",
                             ": t/dangling: No such file or directory\n", ": t/fifo: FIFO, not read\n"})
        EXPECT_NE(followed.err.find(line), std::string::npos) << line << "\n" << followed.err;
    chmod((root + "/locked").c_str(), 0644);
    chmod((root + "/closed").c_str(), 0755);
}

// A file changed, one removed and one added between making the manifest
// and checking it: sha256sum -c's lines for the listed files, "NEW" for
// the added one, status 1; with only an addition status 3; the manifest
// written into the tree itself is neither listed nor new. -json lists the
// changed, missing and new files.
TEST(Tree, AuditOfAChangedTree) {
    TempDir dir;
    const std::string root = dir.file("t");
    mkdir(root.c_str(), 0755);
    for (const char* n : {"a", "b", "c", "d"}) write_file(root + "/" + n, n);
    RunResult made = run_shell(tarn_path() + " t -tree -sha256 > t/MANIFEST", in_dir(dir));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(read_file(root + "/MANIFEST").find("MANIFEST"), std::string::npos);
    EXPECT_EQ(run_tarn_in(dir, {"t/MANIFEST", "t", "-check"}).status, 0);

    write_file(root + "/added", "new");
    RunResult added = run_tarn_in(dir, {"t/MANIFEST", "t", "-check"});
    EXPECT_EQ(added.status, 3) << added.err;
    EXPECT_EQ(added.out, "a: OK\nb: OK\nc: OK\nd: OK\nadded: NEW\n");
    EXPECT_NE(added.err.find(": WARNING: 1 file in the tree is not listed\n"), std::string::npos) << added.err;

    write_file(root + "/b", "B");
    ASSERT_EQ(std::remove((root + "/c").c_str()), 0);
    RunResult changed = run_tarn_in(dir, {"t/MANIFEST", "t", "-check"});
    EXPECT_EQ(changed.status, 1) << changed.err;
    EXPECT_EQ(changed.out, "a: OK\nb: FAILED\nc: FAILED open or read\nd: OK\nadded: NEW\n");
    RunResult oracle = run_command({"sha256sum", "-c", "MANIFEST"}, in_dir(root));
    EXPECT_EQ(oracle.status, 1);
    EXPECT_EQ(changed.out.substr(0, oracle.out.size()), oracle.out);

    // A list that find . and sha256sum wrote ("./a") names the same files.
    ASSERT_EQ(run_shell("find . -type f -print0 | sort -z | xargs -0 sha256sum > ../FOUND",
                        in_dir(root)).status, 0);
    RunResult found = run_tarn_in(dir, {"FOUND", "t", "-check"});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_EQ(found.out.find("NEW"), std::string::npos) << found.out;

    RunResult json = run_tarn_in(dir, {"t/MANIFEST", "t", "-check", "-json"});
    EXPECT_EQ(json.status, 1);
    for (const char* part : {"\"mode\": \"audit\"", "\"algorithm\": \"SHA256\"", "\"files\": 5",
                             "\"changed\": [\n    \"b\"\n  ]", "\"missing\": [\n    \"c\"\n  ]",
                             "\"new\": [\n    \"added\"\n  ]", "\"exit_status\": 1"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
}

// One SIGINT or SIGTERM stops a manifest run while a large file is read:
// no line for it, the status of the signal, the closing line.
TEST(Tree, InterruptStopsTheManifest) {
    TempDir dir;
    mkdir(dir.file("t").c_str(), 0755);
    ASSERT_EQ(run_shell("truncate -s 64G t/huge && printf x > t/small", in_dir(dir)).status, 0);
    for (const auto& [name, number] : {std::pair<const char*, int>{"INT", 2}, {"TERM", 15}}) {
        SCOPED_TRACE(name);
        // The signal goes once the large file is open, whatever the load.
        RunResult r = run_shell(tarn_path() + " t -tree & p=$!; i=0; while [ $i -lt 300 ] && "
                                    "! ls -l /proc/$p/fd 2>/dev/null | grep -q 'huge$'; do "
                                    "sleep 0.1; i=$((i+1)); done; sleep 0.2; kill -" + name +
                                    " $p; wait $p; echo status=$?",
                                in_dir(dir, 90));
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.out.find("status=" + std::to_string(128 + number)), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("huge"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(":: interrupted"), std::string::npos) << r.err;
    }
}

// On a terminal the progress counts the files and bytes of the whole tree;
// its last figures are the totals. In a pipe there is none.
TEST(Tree, ProgressOnATerminal) {
    TempDir dir;
    mkdir(dir.file("t").c_str(), 0755);
    write_file(dir.file("t/one"), random_bytes(3 * MiB, 1));
    write_file(dir.file("t/two"), random_bytes(MiB, 2));
    const std::string screen =
        run_on_terminal("'" + tarn_path() + "' t -tree > /dev/null", dir.path(), 60);
    EXPECT_NE(screen.find(":: 2 of 2 files, 4 of 4 MiB"), std::string::npos) << screen;
    RunResult piped = run_tarn_in(dir, {"t", "-tree"});
    EXPECT_EQ(piped.err, "");
}
