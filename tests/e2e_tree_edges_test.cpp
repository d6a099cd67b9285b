// End-to-end: manifests of trees at their edges: paths longer than the
// kernel takes whole (a deep tree), checked against sha256sum's digest of
// the same bytes and audited back; links followed into directories, out of
// the tree, nowhere and round in circles, against find -L's files (and
// the -json names of the unreadable ones); files
// of /proc, which state a size of 0 whatever they hold, against sha256sum;
// a tree deeper than the descriptors a process may hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

// A tree of 30 nested directories of 200-byte names (past PATH_MAX) with one
// file at the bottom; its path relative to the tree.
std::string make_deep_tree(const std::string& root, const std::string& content) {
    std::string rel, script = "set -e; cd '" + root + "'";
    for (int i = 0; i < 30; ++i) {
        const std::string name = std::string(197, 'd') + std::to_string(100 + i);
        script += "; mkdir " + name + "; cd -P " + name;
        rel += name + "/";
    }
    script += "; printf '" + content + "' > leaf";
    RunResult r = run_shell(script);
    EXPECT_EQ(r.status, 0) << r.err;
    return rel + "leaf";
}

TEST(TreeEdges, PathsPastPathMaxAreListedAndAudited) {
    TempDir dir;
    const std::string tree = dir.file("tree");
    RunResult mk = run_shell("mkdir '" + tree + "'");
    ASSERT_EQ(mk.status, 0);
    const std::string rel = make_deep_tree(tree, "deep bytes");
    ASSERT_GT(rel.size(), 4096u);
    RunResult oracle = run_shell("printf 'deep bytes' | sha256sum");
    ASSERT_EQ(oracle.status, 0);
    const std::string hex = oracle.out.substr(0, 64);

    RunResult m = run_tarn_in(dir, {"tree", "-tree", "-sha256"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, hex + "  " + rel + "\n");

    write_file(dir.file("manifest"), m.out);
    RunResult a = run_tarn_in(dir, {"manifest", "tree", "-check"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, rel + ": OK\n");
}

// A link that leads nowhere and links in a circle are reported each once;
// the directory that holds them is read whole and is not reported itself.
TEST(TreeEdges, FollowedLinksReportOnlyTheBrokenOnes) {
    TempDir dir;
    RunResult mk = run_shell(
        "set -e; mkdir -p tree/real outside; echo 1 > tree/real/one; echo 2 > outside/two; "
        "ln -s real tree/to_dir; ln -s ../outside tree/out; ln -s real/one tree/to_file; "
        "ln -s . tree/self; ln -s ring_b tree/ring_a; ln -s ring_a tree/ring_b; "
        "ln -s nowhere tree/dangling",
        in_dir(dir));
    ASSERT_EQ(mk.status, 0) << mk.err;
    RunResult oracle = run_shell(
        "cd tree && find -L . -type f -printf '%P\\0' 2>/dev/null | LC_ALL=C sort -z | "
        "xargs -0 sha256sum",
        in_dir(dir));
    ASSERT_EQ(lines_of(oracle.out).size(), 4u) << oracle.out;

    RunResult m = run_tarn_in(dir, {"tree", "-tree", "-sha256", "-follow"});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, oracle.out);
    EXPECT_EQ(m.err,
              "tarn: tree/dangling: No such file or directory\n"
              "tarn: tree/ring_a: symbolic link loop, not followed\n"
              "tarn: tree/ring_b: symbolic link loop, not followed\n"
              "tarn: tree/self: symbolic link loop, not followed\n"
              "tarn: WARNING: 4 entries could not be read\n");

    // -json names the same entries unreadable; they are no listed files.
    RunResult j = run_tarn_in(dir, {"tree", "-tree", "-sha256", "-follow", "-json"});
    EXPECT_EQ(j.status, 1);
    const nlohmann::json report = nlohmann::json::parse(j.out);
    EXPECT_EQ(report["unreadable"], nlohmann::json({"dangling", "ring_a", "ring_b", "self"}));
    EXPECT_EQ(report["files"], 4);
    EXPECT_EQ(report["ok"], 4);
}

// Reached through links, files of /proc are read to their end, in a
// manifest and in a check of sha256sum's list of them.
TEST(TreeEdges, FilesStatingNoSizeAreReadToTheirEnd) {
    const std::vector<std::string> sources = {"/proc/sys/kernel/ostype", "/proc/sys/kernel/osrelease"};
    for (const std::string& p : sources)
        if (read_file(p).empty()) GTEST_SKIP() << p << " cannot be read here";
    TempDir dir;
    RunResult mk = run_shell("set -e; mkdir tree; ln -s " + sources[0] + " tree/ostype; ln -s " +
                                 sources[1] + " tree/osrelease",
                             in_dir(dir));
    ASSERT_EQ(mk.status, 0) << mk.err;
    RunResult oracle = run_shell("cd tree && sha256sum osrelease ostype", in_dir(dir));
    ASSERT_EQ(oracle.status, 0) << oracle.err;

    RunResult m = run_tarn_in(dir, {"tree", "-tree", "-sha256", "-follow"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, oracle.out);

    write_file(dir.file("tree.sha256"), oracle.out);
    RunResult checked = run_shell(with_tarn("cd tree && tarn ../tree.sha256 -check"), in_dir(dir));
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "osrelease: OK\nostype: OK\n");
}

// 300 levels of directories, with files and a second branch on the way,
// walked with 128 descriptors at most: every file is listed.
TEST(TreeEdges, TreeDeeperThanTheDescriptorLimit) {
    TempDir dir;
    RunResult mk = run_shell(
        "set -e; mkdir tree; cd tree; i=0; while [ $i -lt 300 ]; do i=$((i+1)); mkdir a; "
        "if [ $((i % 100)) -eq 50 ]; then mkdir b; echo side $i > b/f; fi; cd -P a; "
        "if [ $((i % 100)) -eq 0 ]; then echo level $i > f; fi; done",
        in_dir(dir));
    ASSERT_EQ(mk.status, 0) << mk.err;
    RunResult oracle = run_shell(
        "cd tree && find . -type f -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 sha256sum", in_dir(dir));
    ASSERT_EQ(lines_of(oracle.out).size(), 6u) << oracle.out;

    RunResult m = run_shell(with_tarn("ulimit -n 128 && tarn tree -tree -sha256"), in_dir(dir));
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, oracle.out);
}

}  // namespace
