// End-to-end: manifests of trees at their edges: paths longer than the
// kernel takes whole (a deep tree), checked against sha256sum's digest of
// the same bytes and audited back.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
