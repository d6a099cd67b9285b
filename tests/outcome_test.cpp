// The outcome of a run as a table: the stages' results in, the exit status,
// the verdicts and the lines out, without running the binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/report/tarn_outcome.h"

namespace {

// A reader that read its source of 4096 bytes to the end.
StageResult reader_done() {
    StageResult s;
    s.present = true;
    s.size = s.bytes = 4096;
    s.digest_complete = true;
    return s;
}

RunResults compare_run() {
    RunResults r;
    r.mode.compare = true;
    r.compare_complete = true;
    r.stage[0] = r.stage[1] = reader_done();
    return r;
}

RunResults digest_run() {
    RunResults r;
    r.mode.hash = true;
    r.mode.single = true;
    r.stage[0] = reader_done();
    return r;
}

RunResults copy_run() {
    RunResults r;
    r.mode.hash = true;
    r.mode.write = true;
    r.stage[0] = reader_done();
    r.stage[1].present = r.stage[1].is_writer = true;
    return r;
}

// The lines as letters, one per item: S separator, n newline, <1 / <2 the
// shorter source, D digests, U0 unreadable note, I incomplete, X different,
// E no difference, P0 / P1 peaks.
std::string lines_of(const Outcome& o) {
    std::string text;
    for (const OutcomeLine& line : o.lines) {
        switch (line.item) {
        case OutcomeItem::separator: text += "S"; break;
        case OutcomeItem::newline: text += "n"; break;
        case OutcomeItem::smaller: text += "<" + std::to_string(line.source); break;
        case OutcomeItem::digests: text += "D"; break;
        case OutcomeItem::unreadable: text += "U" + std::to_string(line.source); break;
        case OutcomeItem::incomplete: text += "I"; break;
        case OutcomeItem::different: text += "X"; break;
        case OutcomeItem::no_difference: text += "E"; break;
        case OutcomeItem::peak: text += "P" + std::to_string(line.source); break;
        }
    }
    return text;
}

struct Case {
    const char* name;
    RunResults results;
    int status;
    Verdict verdict;         // printed
    Verdict report_verdict;  // -json
    int shorter;
    std::string lines;
    bool whole0;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    RunResults r = compare_run();
    c.push_back({"equal", r, TARN_EXIT_OK, Verdict::equal, Verdict::equal, 0, "SnE", false});

    r = compare_run();
    r.differs = true;
    c.push_back({"differ", r, TARN_EXIT_DIFFERENT, Verdict::different, Verdict::different, 0,
                 "SnX", false});

    r = compare_run();
    r.smaller = 1;
    c.push_back({"shorter first", r, TARN_EXIT_DIFFERENT, Verdict::equal, Verdict::shorter, 1,
                 "Sn<1E", false});

    r = compare_run();
    r.smaller = 2;
    r.mode.quiet = true;
    c.push_back({"shorter second, quiet", r, TARN_EXIT_DIFFERENT, Verdict::equal,
                 Verdict::shorter, 2, "<2", false});

    r = compare_run();
    r.smaller = 1;
    r.mode.prefix = true;
    c.push_back({"-prefix: the second goes on", r, TARN_EXIT_OK, Verdict::equal, Verdict::equal,
                 0, "SnE", false});

    r = compare_run();
    r.smaller = 2;
    r.mode.prefix = true;
    c.push_back({"-prefix: the second is shorter", r, TARN_EXIT_DIFFERENT, Verdict::equal,
                 Verdict::shorter, 2, "Sn<2E", false});

    r = compare_run();
    r.stage[1].read_failed = r.stage[1].failed = true;
    r.stage[1].error = 5;
    r.compare_complete = false;
    r.smaller = 2;
    c.push_back({"failed read", r, TARN_EXIT_FAILURE, Verdict::incomplete, Verdict::incomplete,
                 0, "SnI", false});

    r = compare_run();
    r.stage[0].interrupted = true;
    r.compare_complete = false;
    c.push_back({"interrupted", r, TARN_EXIT_FAILURE, Verdict::incomplete, Verdict::incomplete,
                 0, "SnI", false});

    // The interrupt came before the difference of lengths was known: no
    // shorter source is named.
    r = compare_run();
    r.stage[1].interrupted = true;
    r.compare_complete = false;
    r.smaller = 1;
    c.push_back({"interrupted, first source ended", r, TARN_EXIT_FAILURE, Verdict::incomplete,
                 Verdict::incomplete, 0, "SnI", false});

    r = compare_run();
    r.differs = true;
    r.stage[1].read_failed = r.stage[1].failed = true;
    c.push_back({"trouble outranks difference", r, TARN_EXIT_FAILURE, Verdict::different,
                 Verdict::different, 0, "SnX", false});

    r = compare_run();
    r.stages_failed = true;
    r.differs = true;
    c.push_back({"stages never ran", r, TARN_EXIT_FAILURE, Verdict::incomplete,
                 Verdict::different, 0, "SnI", false});

    r = digest_run();
    c.push_back({"digest only", r, TARN_EXIT_OK, Verdict::none, Verdict::none, 0, "D", true});

    r = digest_run();
    r.stage[0].digest_complete = false;
    c.push_back({"digest without the end", r, TARN_EXIT_FAILURE, Verdict::none, Verdict::none, 0,
                 "D", false});

    r = copy_run();
    r.stage[0].unreadable_blocks = 3;
    r.stage[0].failed = true;  // blocks stepped over
    c.push_back({"copy with unreadable blocks", r, TARN_EXIT_FAILURE, Verdict::none,
                 Verdict::none, 0, "SDU0", true});

    r = copy_run();
    r.stage[1].failed = true;
    r.stage[1].error = 28;
    c.push_back({"copy onto a full target", r, TARN_EXIT_FAILURE, Verdict::none, Verdict::none, 0,
                 "SD", false});

    r = compare_run();
    r.mode.hash = true;
    r.smaller = 2;
    c.push_back({"two digests of a shorter second", r, TARN_EXIT_DIFFERENT, Verdict::none,
                 Verdict::shorter, 2, "Sn<2nD", true});

    r = compare_run();
    r.mode.compare = false;
    r.mode.peak = true;
    r.stage[1].read_failed = true;
    c.push_back({"peaks of a source not read whole", r, TARN_EXIT_OK, Verdict::none,
                 Verdict::none, 0, "nP0", false});

    r = compare_run();
    r.mode.bench = true;
    c.push_back({"read benchmark", r, TARN_EXIT_OK, Verdict::none, Verdict::none, 0, "S", false});
    return c;
}

TEST(Outcome, TableFromResultsToStatusAndVerdict) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = decide_outcome(c.results);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.verdict, c.verdict);
        EXPECT_EQ(o.report_verdict, c.report_verdict);
        EXPECT_EQ(o.shorter, c.shorter);
        EXPECT_EQ(lines_of(o), c.lines);
        EXPECT_EQ(o.digest_whole[0], c.whole0);
        EXPECT_EQ(o.interrupted,
                  c.results.stage[0].interrupted || c.results.stage[1].interrupted);
    }
}

// A source is read to its end unless a read failed for good or an
// interrupt stopped its reader; a reader of a known size that ended before
// the interrupt did read its source whole.
TEST(Outcome, ReadToEndOfEachSource) {
    RunResults r = compare_run();
    r.stage[1].interrupted = true;
    r.compare_complete = false;
    Outcome o = decide_outcome(r);
    EXPECT_TRUE(o.read_to_end[0]);
    EXPECT_FALSE(o.read_to_end[1]);

    // A stream of unknown size that the interrupt stopped through its
    // partner: not known to be read to its end.
    r.stage[0].size = 0;
    o = decide_outcome(r);
    EXPECT_FALSE(o.read_to_end[0]);
    EXPECT_FALSE(o.read_to_end[1]);

    r = compare_run();
    r.stage[0].read_failed = r.stage[0].failed = true;
    o = decide_outcome(r);
    EXPECT_FALSE(o.read_to_end[0]);
    EXPECT_TRUE(o.read_to_end[1]);

    r = digest_run();
    o = decide_outcome(r);
    EXPECT_TRUE(o.read_to_end[0]);
    EXPECT_FALSE(o.read_to_end[1]) << "no second source";
}

// The status of a run is merged from its events: trouble outranks a
// difference, whichever came first; an interrupt decides the process status.
TEST(Outcome, StatusMergeAndInterrupt) {
    EXPECT_EQ(outcome_merge(TARN_EXIT_OK, TARN_EXIT_DIFFERENT), TARN_EXIT_DIFFERENT);
    EXPECT_EQ(outcome_merge(TARN_EXIT_DIFFERENT, TARN_EXIT_FAILURE), TARN_EXIT_FAILURE);
    EXPECT_EQ(outcome_merge(TARN_EXIT_FAILURE, TARN_EXIT_DIFFERENT), TARN_EXIT_FAILURE);
    EXPECT_EQ(outcome_merge(TARN_EXIT_OK, TARN_EXIT_OK), TARN_EXIT_OK);
    EXPECT_EQ(outcome_merge(TARN_EXIT_OK, TARN_EXIT_NEW_FILES), TARN_EXIT_NEW_FILES);
    EXPECT_EQ(outcome_merge(TARN_EXIT_DIFFERENT, TARN_EXIT_NEW_FILES), TARN_EXIT_DIFFERENT);
    EXPECT_EQ(outcome_merge(TARN_EXIT_NEW_FILES, TARN_EXIT_DIFFERENT), TARN_EXIT_DIFFERENT);
    EXPECT_EQ(outcome_final_status(TARN_EXIT_OK, true, 130), 130);
    EXPECT_EQ(outcome_final_status(TARN_EXIT_DIFFERENT, false, 130), TARN_EXIT_DIFFERENT);
}

// A check's, an audit's or a manifest run's counts to its closing lines
// and status: what was not read or did not match is a difference, files an
// audit found new only when all else matched, an interrupt or a failure on
// the way trouble; a run that ended before its verdicts prints nothing here.
TEST(Outcome, ListRunsFromCountsToLinesAndStatus) {
    using L = ListLine;
    struct Case {
        const char* name;
        ListResult r;
        int status;
        std::vector<ListLine> lines;
    };
    auto check = [](auto fill) {
        ListResult r;
        r.judged = true;
        fill(r);
        return r;
    };
    auto tree = [&](auto fill) {
        return check([&](ListResult& r) {
            r.tree = true;
            fill(r);
        });
    };
    const Case cases[] = {
        {"all matched", check([](ListResult&) {}), TARN_EXIT_OK, {}},
        {"improper lines alone", check([](ListResult& r) { r.improper = 2; }), TARN_EXIT_OK,
         {L::improper}},
        {"every count, in order",
         check([](ListResult& r) { r.improper = r.unread = r.mismatched = r.fresh = 1; }),
         TARN_EXIT_DIFFERENT, {L::improper, L::unread, L::mismatched, L::fresh}},
        {"new files alone", check([](ListResult& r) { r.fresh = 3; }), TARN_EXIT_NEW_FILES, {L::fresh}},
        {"new files beside a failed audit walk",
         check([](ListResult& r) { r.fresh = 1; r.event = TARN_EXIT_FAILURE; }), TARN_EXIT_FAILURE,
         {L::fresh}},
        {"interrupted", check([](ListResult& r) { r.interrupted = true; r.unread = 1; }),
         TARN_EXIT_FAILURE, {L::interrupted}},
        {"no lines in a known form", [] { ListResult r; r.event = TARN_EXIT_DIFFERENT; return r; }(),
         TARN_EXIT_DIFFERENT, {}},
        {"tree: skipped entries", tree([](ListResult& r) { r.skipped = 4; }), TARN_EXIT_OK, {L::skipped}},
        {"tree: skipped and unreadable", tree([](ListResult& r) { r.skipped = 1; r.unread = 2; }),
         TARN_EXIT_DIFFERENT, {L::skipped, L::unread}},
        {"tree: interrupted", tree([](ListResult& r) { r.interrupted = true; }), TARN_EXIT_FAILURE,
         {L::interrupted}},
    };
    for (const Case& c : cases) {
        const ListOutcome o = decide_list_outcome(c.r);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.lines, c.lines) << c.name;
    }
}

// What the rescue passes handed back to their lines and status: a byte not
// rescued, an interrupt or a failed write fail the run; the target's digest
// lines (and the note of the unreadable blocks they cover) only when it was
// read back; the read-back of -verify only on a run still at status 0, and
// the interrupt line after it, as after interrupted passes.
TEST(Outcome, RescuePassesFromResultsToLinesAndStatus) {
    using L = PassesLine;
    struct Case {
        const char* name;
        PassesResult r;
        bool quiet, verify;
        int status;
        bool copied;
        std::vector<PassesLine> lines;
    };
    auto rescue = [](auto fill) {
        PassesResult r;
        r.size = r.rescued = 1000;
        fill(r);
        return r;
    };
    const Case cases[] = {
        {"all rescued", rescue([](PassesResult&) {}), false, false, TARN_EXIT_OK, true,
         {L::figures, L::report}},
        {"quiet", rescue([](PassesResult&) {}), true, false, TARN_EXIT_OK, true, {L::report}},
        {"bad areas, digest taken",
         rescue([](PassesResult& r) {
             r.rescued = 488;
             r.bad = 512;
             r.bad_areas = 1;
             r.unreadable = {{0, 512}};
             r.digest_taken = r.digest_whole = true;
         }),
         false, false, TARN_EXIT_FAILURE, false,
         {L::areas, L::figures, L::digests, L::unreadable, L::report}},
        {"digest of a whole target", rescue([](PassesResult& r) { r.digest_taken = true; }), true,
         false, TARN_EXIT_OK, true, {L::digests, L::report}},
        {"verify after a whole rescue", rescue([](PassesResult&) {}), true, true, TARN_EXIT_OK, true,
         {L::report, L::verify, L::interrupted}},
        {"no verify after a failed write", rescue([](PassesResult& r) { r.failed = true; }), true,
         true, TARN_EXIT_FAILURE, true, {L::report}},
        {"interrupted",
         rescue([](PassesResult& r) {
             r.interrupted = true;
             r.rescued = 200;
             r.not_tried = {{200, 800}};
         }),
         false, true, TARN_EXIT_FAILURE, false, {L::figures, L::report, L::interrupted}},
        {"interrupted after the last byte", rescue([](PassesResult& r) { r.interrupted = true; }),
         true, false, TARN_EXIT_FAILURE, false, {L::report, L::interrupted}},
    };
    for (const Case& c : cases) {
        const PassesOutcome o = decide_passes_outcome(c.r, c.quiet, c.verify);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.copied, c.copied) << c.name;
        EXPECT_EQ(o.lines, c.lines) << c.name;
    }
}

}  // namespace
