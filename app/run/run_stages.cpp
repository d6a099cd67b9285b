// The stages that the digest, compare and copy runners share: the workers
// made ready (their further digest stages, progress figures, names, rescue
// records), the limit of -bytes= on the first source, and the pipeline run
// whose joined stages hand back their results.
#include <cerrno>
#include <cstdint>

#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_worker.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_file_io.h"
#include "platform/rk_print.h"

namespace {

// Bytes from the position of an open source to its end, 0 when unknown (a
// pipe, or nothing left).
uint64_t bytes_ahead(rk_file& h) {
    const int64_t size = h.size();
    const int64_t at = h.get_file_pointer();
    if (size <= 0) return 0;
    if (at > 0) return at < size ? static_cast<uint64_t>(size - at) : 0;
    return static_cast<uint64_t>(size);
}

// The bytes the pipeline run will pass, for the share done on the progress
// line: the source's rest for one source or a copy, the shorter of two
// compared sources; 0 when unknown.
uint64_t progress_total(const Options& o, RunContext& c) {
    if (o.bBench && o.bWrite) return 0;
    const uint64_t first = bytes_ahead(c.source);
    if (o.bSingle || o.bWrite) return first;
    // A comparison ends with the shorter stream; two digests with the longer.
    const uint64_t second = bytes_ahead(c.second);
    if (first == 0 || second == 0) return 0;
    if (o.bCompare) return first < second ? first : second;
    return first > second ? first : second;
}

// Bytes of the larger source from its position, 0 when unknown.
uint64_t largest_source(const Options& o, RunContext& c) {
    const uint64_t first = bytes_ahead(c.source);
    const uint64_t second = o.bSingle || o.bWrite ? 0 : bytes_ahead(c.second);
    return first > second ? first : second;
}

// What one worker handed back, with the unreadable blocks its rescue record
// counted.
void take_stage(const Options& o, const RunContext& c, int i, StageResult& s) {
    s.interrupted = c.rescue[i].interrupted.load(std::memory_order_acquire);
    const tds_worker* w = c.workers[i];
    if (!w) return;
    s.present = true;
    s.is_writer = w->plan.writer;
    s.size = w->size_total;
    // An empty regular file has a size too, though no byte to read.
    s.size_known = w->size_total != 0 || (w->h_file && w->h_file->kind() == rk_kind::file);
    s.bytes = w->reader.bytes_read;
    s.read_failed = w->reader.read_failed.load(std::memory_order_acquire);
    s.failed = w->failed.load(std::memory_order_acquire);
    const int32_t code = w->status.load(std::memory_order_acquire);
    s.error = !o.bPeak && code > 0 ? code : 0;
    s.digest_complete = w->digests_complete();
    // Unreadable blocks a digest covers as 0xAD, with those of the part of a
    // resumed copy that an earlier run made, as far as its map tells.
    s.unreadable_blocks = c.rescue[i].events;
    if (i == 0) s.unreadable_blocks += c.earlier_unreadable;
    s.peak = w->digest.peak_value;
}

// The stages' results, read from the workers after every stage thread was
// joined.
RunResults stage_results(const Options& o, const RunContext& c) {
    RunResults results;
    RunMode& m = results.mode;
    m.bench = o.bBench;
    m.verbose = o.bVerbose;
    m.quiet = o.bQuiet;
    m.compare = o.bCompare;
    m.hash = c.digests;
    m.peak = o.bPeak;
    m.single = o.bSingle;
    m.write = o.bWrite;
    m.prefix = o.bPrefix;
    const tds_worker* first = c.workers[0];
    results.stages_failed = first && first->stages_failed;
    for (int i = 0; i < 2; ++i) take_stage(o, c, i, results.stage[i]);
    if (c.workers[1]) {
        results.differs = first->compare.differs.load(std::memory_order_acquire);
        results.smaller = first->compare.smaller;
    }
    results.differing_words = first ? first->compare.differing_words : 0;
    results.compare_complete = first && first->compare.complete.load(std::memory_order_acquire);
    return results;
}

}  // namespace

bool add_digest_stages(tds_worker* worker, const std::vector<RK_CRYPT*>& engines) {
    for (RK_CRYPT* engine : engines) {
        if (worker->add_digest_stage(engine) == 0) continue;
        print_format_stderr(ENOMEM, L"worker->add_digest_stage(&engine(i))");
        return false;
    }
    return true;
}

bool prepare_stages(const Options& o, RunContext& c) {
    bool stages = true;
    if (c.digests)
        for (tds_worker* worker : c.workers)
            if (worker && !worker->plan.writer)
                stages = add_digest_stages(worker, c.more_digests) && stages;
    if (!stages) return false;

    tds_worker* const first = c.workers[0];
    if (console_is_terminal(CONSOLE_ERR)) first->progress.total = progress_total(o, c);
    first->progress.mb_digits = tds_mb_digits(largest_source(o, c));
    for (int i = 0; i < 2; ++i)
        if (c.workers[i]) c.workers[i]->file_name = o.file_name[i + 1];
    for (int i = 0; i < 2; ++i) {
        if (!c.workers[i] || c.workers[i]->plan.writer) continue;
        c.rescue[i].retry = o.bRetry;
        c.workers[i]->reader.rescue = &c.rescue[i];
    }
    c.rescue[0].start = c.resume_position;
    return true;
}

// -bytes=N takes each source as its first N bytes: a source read from its
// start gets N bytes, a resumed copy the rest up to byte N.
bool limit_first_source(const Options& o, RunContext& c) {
    tds_worker* const first = c.workers[0];
    const uint64_t limit = o.byte_limit;
    if (limit == 0 || !first) return true;
    const uint64_t start = o.bResume ? c.resume_position : 0;
    // A target that holds the N bytes already is complete, as a resumed
    // copy that holds the whole source: nothing is left to copy.
    if (start == limit) {
        first->reader.read_nothing = true;
        first->progress.total = 0;
        return true;
    }
    if (start > limit) {
        print_err(L"\n!! the target holds %llu bytes, -bytes= asks for %llu: not resumed\n",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(limit));
        return false;
    }
    first->reader.read_limit = limit - start;
    if (first->progress.total > first->reader.read_limit)
        first->progress.total = first->reader.read_limit;
    return true;
}

tds_worker* second_reader(const RunContext& c) {
    tds_worker* const second = c.workers[1];
    return second && !second->plan.writer ? second : nullptr;
}

std::optional<RunResults> run_stages(const Options& o, RunContext& c) {
    if (!c.workers[0]->th_main()) return std::nullopt;
    // Every stage thread of both workers has been joined here.
    return stage_results(o, c);
}
