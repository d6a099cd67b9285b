// The outcome of a pipeline run, decided from the stages' results alone,
// that of a check or a manifest run from its counts, and that of the rescue
// passes from what they handed back.
#include "app/report/tarn_outcome.h"

#include <utility>

namespace {

// A source not read to its end: a read failed for good, or an interrupt
// stopped its reader.
bool unread(const StageResult& s) {
    return (s.present && s.read_failed) || s.interrupted;
}

// What a run found out, before the lines are laid out.
struct Findings {
    bool never_ran;      // not every stage started: no verdict, no digest
    bool incomplete;     // a source not read to its end, or nothing ran
    bool shorter_known;  // which source is the shorter is a verdict
    bool compared_all;   // finding no difference is a verdict
};

Findings find(const RunResults& r, uint64_t smaller) {
    Findings f;
    f.never_ran = r.stage[0].present && r.stages_failed;
    f.incomplete = unread(r.stage[0]) || unread(r.stage[1]) || f.never_ran;
    f.shorter_known = (smaller == 1 || smaller == 2) && !f.incomplete;
    f.compared_all = !f.incomplete && r.stage[0].present && r.compare_complete;
    return f;
}

// The report's verdict of a comparison of two sources: a difference first,
// then a source that could not be read to its end (a read failed for good,
// or an interrupt stopped its reader), then a shorter source.
Verdict report_verdict(const RunResults& r, uint64_t smaller, int& shorter) {
    const RunMode& m = r.mode;
    if (!m.compare || m.single || m.bench || m.write || !r.stage[1].present) return Verdict::none;
    const bool incomplete = unread(r.stage[0]) || unread(r.stage[1]);
    const bool known = smaller == 1 || smaller == 2;
    if (!incomplete && known) shorter = static_cast<int>(smaller);
    if (r.differs) return Verdict::different;
    if (incomplete) return Verdict::incomplete;
    return known ? Verdict::shorter : Verdict::equal;
}

// The lines and status of a run with digests: the shorter source, the digest
// lines of the sources the digests cover whole, then their unreadable notes.
void lay_out_digests(const RunResults& r, const Findings& f, int smaller, Outcome& o) {
    const RunMode& m = r.mode;
    if (m.compare && f.shorter_known) {
        if (!m.quiet) o.lines.push_back({OutcomeItem::newline});
        o.lines.push_back({OutcomeItem::smaller, smaller});
        if (!m.quiet) o.lines.push_back({OutcomeItem::newline});
    }
    // A copy that did not write the whole source (target full or smaller, a
    // failed write) has no digest of what it wrote.
    const bool short_copy = m.write && r.stage[1].present && r.stage[1].failed;
    for (int i = 0; i < 2; ++i) {
        const StageResult& s = r.stage[i];
        o.digest_whole[i] = s.present && !f.never_ran && !unread(s) && s.digest_complete;
    }
    o.digest_whole[0] = o.digest_whole[0] && !short_copy;
    // A digest that does not cover its source is not printed, and the run
    // has failed.
    const int sources = m.single || m.write ? 1 : 2;
    for (int i = 0; i < sources; ++i)
        if (!o.digest_whole[i]) o.status = outcome_merge(o.status, TARN_EXIT_FAILURE);
    o.lines.push_back({OutcomeItem::digests});
    for (int i = 0; i < sources; ++i)
        if (o.digest_whole[i] && r.stage[i].unreadable_blocks != 0)
            o.lines.push_back({OutcomeItem::unreadable, i});
}

// The lines and status of a comparison without digests: the shorter source,
// then the verdict, which is a verdict only when the comparison covered the
// sources.
void lay_out_comparison(const RunResults& r, const Findings& f, int smaller, Outcome& o) {
    const RunMode& m = r.mode;
    if (f.shorter_known) {
        if (!m.quiet) o.lines.push_back({OutcomeItem::newline});
        o.lines.push_back({OutcomeItem::smaller, smaller});
    } else if (!m.quiet) {
        o.lines.push_back({OutcomeItem::newline});
    }
    const bool verdict = !f.never_ran && (r.differs || f.compared_all);
    o.verdict = !verdict ? Verdict::incomplete : r.differs ? Verdict::different : Verdict::equal;
    if (!verdict) o.status = outcome_merge(o.status, TARN_EXIT_FAILURE);
    if (!m.quiet) {
        o.lines.push_back({!verdict    ? OutcomeItem::incomplete
                           : r.differs ? OutcomeItem::different
                                       : OutcomeItem::no_difference});
    }
    if (m.peak) o.lines.push_back({OutcomeItem::newline});
}

// The peak levels: none for a source that could not be read to its end,
// which would be the level of a part of it only.
void lay_out_peaks(const RunResults& r, Outcome& o) {
    const RunMode& m = r.mode;
    if (!m.single) o.lines.push_back({OutcomeItem::newline});
    if (!unread(r.stage[0])) o.lines.push_back({OutcomeItem::peak, 0});
    if (!m.single && !unread(r.stage[1])) o.lines.push_back({OutcomeItem::peak, 1});
}

}  // namespace

Outcome decide_outcome(const RunResults& r) {
    const RunMode& m = r.mode;
    Outcome o;
    // The second source goes on past the first: with -prefix that is no
    // shorter source.
    uint64_t smaller = r.stage[1].present ? r.smaller : 0;
    if (m.prefix && smaller == 1) smaller = 0;
    const bool failed = r.stage[0].failed || r.stage[1].failed;
    if (failed) o.status = outcome_merge(o.status, TARN_EXIT_FAILURE);
    o.interrupted = r.stage[0].interrupted || r.stage[1].interrupted;
    if (o.interrupted) o.status = outcome_merge(o.status, TARN_EXIT_FAILURE);
    o.report_verdict = report_verdict(r, smaller, o.shorter);
    // An interrupt stops every reader, but only the one that saw it says so:
    // once the run was interrupted, a source counts as read to its end only
    // when all of its known size was read.
    for (int i = 0; i < 2; ++i) {
        const StageResult& s = r.stage[i];
        const bool size_read = s.size != 0 && s.bytes >= s.size;
        o.read_to_end[i] = s.present && !unread(s) && (!o.interrupted || size_read);
    }

    if (m.bench || m.verbose || (!m.quiet && (m.compare || m.write)))
        o.lines.push_back({OutcomeItem::separator});
    if (m.bench) return o;  // a read benchmark digested and compared nothing

    const Findings f = find(r, smaller);
    // The verdict of a comparison of two sources is its exit status too.
    if (m.compare && !m.single && !m.write && !f.never_ran && (r.differs || f.shorter_known))
        o.status = outcome_merge(o.status, TARN_EXIT_DIFFERENT);
    const int shown = static_cast<int>(smaller);
    if (m.hash)
        lay_out_digests(r, f, shown, o);
    else if (m.compare)
        lay_out_comparison(r, f, shown, o);
    if (m.peak) lay_out_peaks(r, o);
    return o;
}

int outcome_merge(int status, int event) {
    if (event == TARN_EXIT_FAILURE) return TARN_EXIT_FAILURE;
    if (event == TARN_EXIT_DIFFERENT && status != TARN_EXIT_FAILURE) return TARN_EXIT_DIFFERENT;
    if (event == TARN_EXIT_NEW_FILES && status == TARN_EXIT_OK) return TARN_EXIT_NEW_FILES;
    return status;
}

int outcome_final_status(int status, bool interrupted, int interrupt_status) {
    return interrupted ? interrupt_status : status;
}

ListOutcome decide_list_outcome(const ListResult& r) {
    ListOutcome o;
    o.status = outcome_merge(TARN_EXIT_OK, r.event);
    if (!r.judged) return o;
    if (r.interrupted) {
        o.lines.push_back(ListLine::interrupted);
        o.status = outcome_merge(o.status, TARN_EXIT_FAILURE);
        return o;
    }
    const std::pair<uint64_t, ListLine> counted[] = {
        {r.tree ? r.skipped : 0, ListLine::skipped},
        {r.tree ? 0 : r.improper, ListLine::improper},
        {r.unread, ListLine::unread},
        {r.tree ? 0 : r.mismatched, ListLine::mismatched},
        {r.tree ? 0 : r.fresh, ListLine::fresh},
    };
    for (const auto& [count, line] : counted)
        if (count != 0) o.lines.push_back(line);
    if (r.unread != 0 || (!r.tree && r.mismatched != 0))
        o.status = outcome_merge(o.status, TARN_EXIT_DIFFERENT);
    else if (!r.tree && r.fresh != 0)
        o.status = outcome_merge(o.status, TARN_EXIT_NEW_FILES);
    return o;
}

PassesOutcome decide_passes_outcome(const PassesResult& r, bool quiet, bool verify) {
    using L = PassesLine;
    PassesOutcome o;
    o.copied = r.rescued == r.size && !r.interrupted;
    if (r.failed || !o.copied) o.status = TARN_EXIT_FAILURE;
    if (!r.unreadable.empty()) o.lines.push_back(L::areas);
    if (!quiet) o.lines.push_back(L::figures);
    if (r.digest_taken) {
        o.lines.push_back(L::digests);
        if (r.bad_areas != 0) o.lines.push_back(L::unreadable);
    }
    o.lines.push_back(L::report);
    const bool read_back = verify && o.status == TARN_EXIT_OK;
    if (read_back) o.lines.push_back(L::verify);
    // The read-back may be interrupted too: its interrupt ends with the
    // same line.
    if (r.interrupted || read_back) o.lines.push_back(L::interrupted);
    return o;
}
