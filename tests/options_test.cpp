// The command line read into the Options record, without running the
// binary: the switches that words imply, the defaults that the number of
// names sets, the block and ring asked for, and where a command line leaves
// the run (the texts it prints are checked by the e2e_cli tests).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/cli/tarn_digest.h"
#include "app/cli/tarn_options.h"
#include "app/run/tarn_runners.h"

namespace {

constexpr uint64_t UNIT = 2 << 20;  // the default block: the memory's unit

// The record points into the command line's words (the names, -check's
// tree), as it points into argv in a run: they are kept for the whole test.
Options parse(const std::vector<std::string>& words) {
    static std::deque<std::string> kept;
    std::vector<char*> argv;
    kept.emplace_back("tarn");
    argv.push_back(kept.back().data());
    for (const std::string& w : words) {
        kept.push_back(w);
        argv.push_back(kept.back().data());
    }
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(argv.size() - 1), argv.data(), UNIT);
}

TEST(Options, ModeFromWordsAndNames) {
    Options o = parse({"a.img"});
    EXPECT_TRUE(o.bSingle && o.bHash && !o.bCompare);
    o = parse({"a.img", "b.img"});
    EXPECT_TRUE(o.bCompare && !o.bSingle && !o.bHash);
    o = parse({"a.img", "b.img", "-md5"});
    EXPECT_TRUE(o.bHash && !o.bCompare);
    EXPECT_EQ(o.hash_algorithm, digestKindOfOption("-md5")->algorithm);
    o = parse({"a.img", "b.img", "-Write"});
    EXPECT_TRUE(o.bWrite && !o.bCompare);
    EXPECT_STREQ(o.report_mode, "copy");
    o = parse({"a.img", "b.img", "-r"});
    EXPECT_TRUE(o.bAppend && o.bResume);
    o = parse({"a.img", "b.img", "-OO"});
    EXPECT_TRUE(o.bKeepOffline && o.bOffline && o.bLock);
    o = parse({"a.img", "b.img", "-prefix"});
    EXPECT_TRUE(o.bPrefix && o.bCompare);
    o = parse({"-b", "a.img"});
    EXPECT_TRUE(o.bBench && o.bVerbose);
    o = parse({"a.img", "b.img", "-n"});
    EXPECT_TRUE(o.bNormalize && o.bPeak);
    // A stream copied with -verify is verified by its digest: SHA-256.
    o = parse({"-", "b.img", "-Write", "-verify"});
    EXPECT_TRUE(o.bHash);
    EXPECT_EQ(o.hash_algorithm, digestKindOfOption("-sha256")->algorithm);
    // A check reads its list as one-source digests; its report keeps the
    // mode the words asked for.
    o = parse({"sums.txt", "tree", "-check", "-Write"});
    EXPECT_TRUE(o.bSingle && !o.bWrite && !o.bCompare);
    EXPECT_STREQ(o.check_tree, "tree");
    EXPECT_STREQ(o.report_mode, "copy");
    EXPECT_TRUE(o.report_copy);
}

TEST(Options, BlockRingAndLimits) {
    struct Case {
        std::vector<std::string> words;
        uint64_t block;
        uint64_t count_log2;
        bool count_given;
        bool buffered;
    };
    const Case cases[] = {
        {{"a.img"}, UNIT, 1, false, false},
        {{"a.img", "-P0"}, 512, 1, false, true},
        {{"a.img", "-P2"}, 2048, 1, false, true},
        {{"a.img", "-P3"}, 4096, 1, false, false},  // whole pages: direct I/O
        {{"a.img", "-PA"}, 512u << 10, 1, false, false},
        {{"a.img", "-45"}, UNIT << 5, 4, true, false},
        {{"a.img", "-?2"}, UNIT << 2, 1, false, false},
        {{"a.img", "-P2", "-61"}, 4096, 6, true, true},  // in order: -P sets, -#e shifts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        const Options o = parse(c.words);
        EXPECT_EQ(o.end, ParseEnd::run);
        EXPECT_EQ(o.block, c.block);
        EXPECT_EQ(o.count_asked_log2, c.count_log2);
        EXPECT_EQ(o.bCountGiven, c.count_given);
        EXPECT_EQ(o.bBuffered, c.buffered);
    }
    Options o = parse({"a.img", "b.img", "-bytes=3K", "-retry=7"});
    EXPECT_EQ(o.byte_limit, 3u << 10);
    EXPECT_TRUE(o.bRetry);
    EXPECT_EQ(o.retry_passes, 7u);
    o = parse({"a.img", "b.img", "-retry"});
    EXPECT_EQ(o.retry_passes, RETRY_PASSES_DEFAULT);
}

TEST(Options, WhereTheCommandLineLeavesTheRun) {
    struct Case {
        std::vector<std::string> words;
        ParseEnd end;
    };
    const Case cases[] = {
        {{}, ParseEnd::usage},
        {{"-md5"}, ParseEnd::usage},
        {{"--version"}, ParseEnd::shown},
        {{"a.img", "b.img", "-write"}, ParseEnd::refused},      // another case of -Write
        {{"a.img", "-Write", "b.img"}, ParseEnd::refused},      // an option in a name's place
        {{"a.img", "b.img", "-bytes=0"}, ParseEnd::refused},    // no size
        {{"a.img", "-verify"}, ParseEnd::refused},              // no copy to read back
        {{"a", "b", "c", "-check"}, ParseEnd::check_names},
        {{"a", "b", "-tree"}, ParseEnd::tree_names},
        {{"a", "-b", "-l"}, ParseEnd::run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.back());
        const Options o = parse(c.words);
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(o.bRefused, c.end == ParseEnd::refused);
        EXPECT_EQ(o.bHelpShown, c.end == ParseEnd::usage || c.end == ParseEnd::shown);
    }
}

TEST(Options, RunnerOfTheMode) {
    struct Case {
        std::vector<std::string> words;
        Runner runner;
    };
    const Case cases[] = {
        {{"a.img"}, Runner::digest},
        {{"a.img", "-p"}, Runner::digest},
        {{"a.img", "b.img", "-md5"}, Runner::digest},  // two digests side by side
        {{"a.img", "b.img"}, Runner::compare},
        {{"a.img", "b.img", "-b"}, Runner::compare},  // the read benchmark of two sources
        {{"a.img", "b.img", "-Write", "-verify"}, Runner::copy},
        {{"a.img", "b.img", "-n"}, Runner::normalize},
        {{"-b", "-l"}, Runner::write_bench},
        {{"-b", "-l", "-check"}, Runner::write_bench},  // a benchmark names no list
        {{"sums.txt", "dir", "-check", "-Write"}, Runner::check},
        {{"dir", "-tree"}, Runner::tree},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        const Options o = parse(c.words);
        EXPECT_EQ(o.end, ParseEnd::run);
        EXPECT_EQ(runner_for(o), c.runner);
    }
}

}  // namespace
