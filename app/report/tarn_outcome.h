// The outcome of a run: what each stage handed back when it was joined, and
// the one pure function that turns it into the verdicts, the lines to print
// and the exit status. No I/O and no globals here: the results are plain
// records, the lines are items that the report (app/report/tarn_report.cpp) renders
// with their names, and -json renders the same record.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Process exit statuses of a TARN run, as comparison tools have them.
constexpr int TARN_EXIT_OK = 0;         // done, usage shown, or a comparison found the sources equal
constexpr int TARN_EXIT_DIFFERENT = 1;  // a comparison found a difference or a shorter source
constexpr int TARN_EXIT_FAILURE = 2;    // the run ended on a failure (reported where it happened)
constexpr int TARN_EXIT_NEW_FILES = 3;  // an audit: every listed file matched, the tree holds others

// What one worker of the pipeline handed back: a reader of a source, or the
// writer of a copy.
struct StageResult {
    bool present = false;
    bool is_writer = false;
    uint64_t size = 0;               // the source's size, 0 when unknown
    bool size_known = false;         // size is the source's (also 0 of an empty file)
    uint64_t bytes = 0;              // bytes read
    bool read_failed = false;        // a read failed for good: the source was not read to its end
    bool interrupted = false;        // an interrupt stopped its reader
    bool failed = false;             // its part did not do its whole job
    int32_t error = 0;               // errno of the failure that stopped it, 0 when none
    bool digest_complete = false;    // every digest stage took the end marker
    uint64_t unreadable_blocks = 0;  // blocks a digest covers as 0xAD (with an earlier run's)
    int32_t peak = 0;                // full-scale peak of -peak
};

// What the run was asked to do, as far as the outcome depends on it.
struct RunMode {
    bool bench = false;
    bool verbose = false;
    bool quiet = false;
    bool compare = false;
    bool hash = false;
    bool peak = false;
    bool single = false;  // one source
    bool write = false;   // a copy: stage[1] is the writer
    bool prefix = false;  // -prefix: the second source may go on past the first
};

// The results of a pipeline run, filled after every stage was joined.
struct RunResults {
    RunMode mode;
    bool stages_failed = false;     // not every stage started: nothing ran
    bool differs = false;           // the compare stage found a difference
    uint64_t differing_words = 0;
    uint64_t smaller = 0;           // the compare stage: 1 or 2 ended first, 0 neither
    bool compare_complete = false;  // the compare stage reached the end of a stream
    StageResult stage[2];           // [0] the first source; [1] the second source or the writer
};

enum class Verdict { none, equal, different, shorter, incomplete };

// One item of what the report prints on standard error, in order.
enum class OutcomeItem {
    separator,      // the blank lines before the results
    newline,
    smaller,        // "!! file is smaller [name]" of the source `shorter`
    digests,        // the digest lines of the sources in digest_whole (they may fail to be read or written)
    unreadable,     // the note of the unreadable blocks of `source`, once its digest lines were written
    incomplete,     // "!! comparison incomplete. "
    different,      // "!! files are different. "
    no_difference,  // "++ no differences encountered. "
    peak,           // the peak level of `source`
};
struct OutcomeLine {
    OutcomeItem item;
    int source = 0;
};

struct Outcome {
    int status = TARN_EXIT_OK;             // from these results alone
    bool interrupted = false;              // an interrupt stopped a reader
    Verdict verdict = Verdict::none;       // the printed verdict of a comparison without digests
    Verdict report_verdict = Verdict::none;  // the report's verdict of a comparison
    int shorter = 0;                       // 1 or 2: the source known to be shorter
    bool digest_whole[2] = {false, false};  // the digest covers the source whole
    bool read_to_end[2] = {false, false};   // the source was read to its end: no read failed
                                            // for good, no interrupt stopped its reader
    std::vector<OutcomeLine> lines;
};

// The verdicts, the lines and the exit status of a pipeline run.
Outcome decide_outcome(const RunResults& results);

// The status after an event (TARN_EXIT_FAILURE, TARN_EXIT_DIFFERENT or
// TARN_EXIT_NEW_FILES) on a run of `status`: trouble outranks a difference,
// a difference outranks files an audit found new.
int outcome_merge(int status, int event);

// The process status: a run that an interrupt stopped ends like one a shell
// saw killed (interrupt_status, 128 + the signal); otherwise its own.
int outcome_final_status(int status, bool interrupted, int interrupt_status);

// What a check of a checksum list, an audit of a tree against its manifest
// or a manifest run (-check, -tree) handed back once its last file was
// judged, or where it ended before.
struct ListResult {
    bool tree = false;         // a manifest run; else a check or an audit
    bool judged = false;       // it reached its files' verdicts (else it ended before: reported)
    int event = TARN_EXIT_OK;  // the status of a failure on the way, or of an early end
    bool interrupted = false;  // an interrupt stopped it before its end
    uint64_t improper = 0;     // a check: lines of the list in no known form
    uint64_t unread = 0;       // listed files, or a tree's entries, that could not be read
    uint64_t mismatched = 0;   // a check: digests that did not match
    uint64_t fresh = 0;        // an audit: files of the tree that no line names
    uint64_t skipped = 0;      // a manifest: entries that are no regular files
    uint64_t bytes = 0;        // bytes digested
    int64_t elapsed_ms = 0;
};

// The closing lines of such a run, in the order printed: the line of an
// interrupt, or the warnings of what was counted.
enum class ListLine { interrupted, skipped, improper, unread, mismatched, fresh };
struct ListOutcome {
    int status = TARN_EXIT_OK;
    std::vector<ListLine> lines;
};

// Its closing lines and exit status: 1 when a file could not be read or a
// digest did not match, 3 when an audit found only files not listed, 2
// after an interrupt or a failure on the way.
ListOutcome decide_list_outcome(const ListResult& result);

// What the rescue passes of a copy over a live map (-map) handed back once
// they ended: the map's figures and areas, what the run read, and the
// digest of the target read back after them.
struct PassesResult {
    bool failed = false;       // a write of the target or of the map failed (reported)
    bool interrupted = false;  // an interrupt stopped the passes
    uint64_t size = 0;         // the source's bytes
    uint64_t bytes_read = 0;   // bytes this run read well
    uint64_t bytes_filled = 0; // bytes of 0xAD this run wrote over areas tried and not rescued
    uint64_t elapsed_ms = 0;
    // The map's figures at the end.
    uint64_t rescued = 0, non_tried = 0, non_trimmed = 0, non_scraped = 0, bad = 0, bad_areas = 0;
    // The map's bad and non-tried areas (position, size), ascending.
    std::vector<std::pair<uint64_t, uint64_t>> unreadable, not_tried;
    uint64_t stopped_at = 0;    // the map's position
    std::wstring figures_text;  // the figures as one line, exact byte counts
    const wchar_t* pass = L"";  // the name of the pass the map is in
    std::string map_path;
    // Every area was tried, no interrupt came and digests were asked: the
    // target was read back for its digest; digest_whole: it was read whole.
    bool digest_taken = false;
    bool digest_whole = false;
};

// What the run prints and does after the passes, in order: one
// unreadable-block line per bad area, the figures and the map's summary
// (not with -quiet), the digest lines of the target and the note of the
// unreadable blocks they cover (once the lines were written), the -json
// figures, the read-back of -verify (while the run's status is still 0)
// and the line of where an interrupt of the passes or of the read-back
// stopped them.
enum class PassesLine { areas, figures, digests, unreadable, report, verify, interrupted };
struct PassesOutcome {
    int status = TARN_EXIT_OK;
    bool copied = false;  // every byte was rescued and no interrupt came
    std::vector<PassesLine> lines;
};

// Their lines and exit status: 2 when a write failed, a byte is not
// rescued or an interrupt came. verify: -verify, with the read-back's
// workers made.
PassesOutcome decide_passes_outcome(const PassesResult& result, bool quiet, bool verify);
