// TARN: the run sequence (constructor), the release in reverse with the
// closing marks (destructor), the defaults and the exit status.
#include "app/run/tarn.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "app/cli/tarn_digest.h"
#include "app/report/tarn_json.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"

TARN::TARN(int argc, char** argv)
    : opt(parse_options(argc, argv, mem.alignment)),
      p_buffer(nullptr),
      last_error(0),
      p_worker{nullptr, nullptr},
      wbLog(0),
      rbLength(0),
      rbIn1(0),
      wbOut(0),
      blocks_written(0),
      time_start(0),
      time_print(0),
      time_now(0),
      time_elapsed(0),
      digest_count(0),
      digests_on(opt.bHash),  // until the digest engines are started below
      bTruncateTarget(false),
      json_to_file(false),
      p_report(nullptr),
      peak_value{0, 0},
      p_samples(nullptr),
      map_loaded(false),
      resume_position(0),
      resume_discard(0),
      bInterrupted(false),
      verify_stopped_at(-1),
      exit_status(TARN_EXIT_OK) {
    // The -json report is written last, whichever way the run ends below.
    struct ReportAtEnd {
        TARN* run;
        ~ReportAtEnd() { run->writeReport(); }
    } report_at_end{this};
    if (!settleStart()) return;  // usage shown, or the command line refused
    if (opt.bTree && opt.file_name[1]) {
        runTree();
        return;
    }
    if (opt.bCheck && opt.file_name[1]) {  // (a benchmark run names no file)
        runCheck();
        return;
    }

    chooseDigests();
    if (digests_on && !digestsAvailable()) return;
    if (digests_on) {
        // A failed start has printed its own report; the run goes on without
        // digests, but the digest that was asked for is missing.
        digests_on = startDigests(2);
        if (!digests_on) recordFailure(-1);
    }

    // Failures below are reported and recorded where they happen; the
    // benchmark always ends the run here.
    if (probeFixedFiles() != 0) return;
    if (openFiles() != 0) return;
    if (allocateBuffers() != 0) return;
    if (truncateTarget() != 0) return;

    if (opt.bNormalize) {
        int result = NormalizeFile();
        if (result != 0) recordFailure(result);
        return;
    }

    if (rescueOverMap()) {
        runPasses();
        return;
    }

    if (!prepareWorkers()) return;  // a stage without memory
    if (applyLimits() != 0) return;
    if (prepareResume() != 0) {
        if (bInterrupted) reportInterrupt();
        return;
    }

    if (!p_worker[0]->th_main()) {
        recordFailure(-1);
        return;
    }
    // Every stage thread of both workers has been joined here.
    collectResults();
    printResults();
    captureReport();
    if (opt.bVerify && exit_status == TARN_EXIT_OK) verifyCopy(/*whole_target=*/opt.bResume);
    if (opt.bMap) saveMap();
    if (bInterrupted) reportInterrupt();
}

// Gives the workers their further digest stages, progress figures, names
// and rescue records. False when a digest stage got no memory.
bool TARN::prepareWorkers() {
    bool stages = true;
    if (digests_on)
        for (tds_worker* worker : p_worker)
            if (worker && !worker->is_writer) stages = addDigestStages(worker) && stages;
    if (!stages) return false;

    if (console_is_terminal(CONSOLE_ERR)) p_worker[0]->progress_total = progressTotal();
    p_worker[0]->mb_digits = tds_mb_digits(largestSource());
    for (int i = 0; i < 2; ++i)
        if (p_worker[i]) p_worker[i]->file_name = opt.file_name[i + 1];
    for (int i = 0; i < 2; ++i) {
        if (!p_worker[i] || p_worker[i]->is_writer) continue;
        rescue[i].retry = opt.bRetry;
        p_worker[i]->rescue = &rescue[i];
    }
    rescue[0].start = resume_position;
    return true;
}

TARN::~TARN() {
    // The closing marks belong to runs that print neither digests, peaks, the
    // usage text nor a normalisation line, and are not quiet.
    bool marks = !digests_on && !opt.bPeak && !opt.bHelpShown && !opt.bRefused && !opt.bQuiet &&
                 !opt.bNormalize && !opt.bCheck && !opt.bTree;
    if (digests_on)
        for (size_t i = 0; i < digest_count; ++i) engine(i).free_context();
    else if (marks)
        print_err(L"cleanup:");

    rk_file* volumes[3] = {&hFileIn1, &hFileIn2, &hFileOut};
    if (opt.bLock)
        for (rk_file* h : volumes)
            if (h->is_open) h->volume_unlock();
    if (opt.bOffline && !opt.bKeepOffline)
        for (rk_file* h : volumes)
            if (h->is_open) h->disk_offline(false);

    hFileIn1.close();
    hFileIn2.close();
    hFileOut.close();
    hFileOutUnaligned.close();
    hFileClaim.close();
    if (opt.bLog) hFileLog.close();
    rk_file_discard_replacing(log_temp);  // a run that did not go ahead

    for (tds_worker*& worker : p_worker) {
        delete worker;
        worker = nullptr;
    }

    p_samples = nullptr;
    p_buffer = nullptr;
    mem.free_ram();
    delete p_report;
    p_report = nullptr;

    if (marks) print_err(L"OK\n");
}

// Where the command line leaves the run: its refusal recorded, the
// report's destination taken, the banner and the texts of the end printed.
// True when the run goes on.
bool TARN::settleStart() {
    if (opt.end == ParseEnd::refused) {
        recordFailure(-1);
        return false;
    }
    if (opt.end == ParseEnd::shown) return false;
    if (opt.report_wanted) openReport();
    announce_options(opt);
    if (opt.end == ParseEnd::check_names || opt.end == ParseEnd::tree_names) recordFailure(-1);
    return opt.end == ParseEnd::run;
}

// The run's digests: with -tag every digest option given, in the order of
// DIGEST_KINDS (SHA-1 when none was given); otherwise the last one given.
void TARN::chooseDigests() {
    digest_count = 0;
    if (opt.bTag) {
        for (size_t i = 0; i < DIGEST_KIND_COUNT && digest_count < TARN_DIGESTS_MAX; ++i)
            if (opt.digest_mask & (uint32_t{1} << i))
                digest_algorithms[digest_count++] = DIGEST_KINDS[i].algorithm;
    }
    if (digest_count == 0) digest_algorithms[digest_count++] = opt.hash_algorithm;
}

// Refuses, before anything is opened, a digest that this system cannot
// compute (libgcrypt without it, a build without libxxhash): one line on
// standard error for each, and the run fails.
bool TARN::digestsAvailable() {
    bool all = true;
    for (size_t i = 0; i < digest_count; ++i) {
        const uint32_t algorithm = digest_algorithms[i];
        if (RK_CRYPT::available(algorithm)) continue;
        const DigestKind* kind = digestKindOfAlgorithm(algorithm);
        const wchar_t* library = algorithm == RK_MD_XXH128 ? L"this build has no libxxhash"
                                 : rk_crypt_start() > 0    ? L"the digest library did not start"
                                                           : L"this system's libgcrypt lacks it";
        print_err(L"!! %s digest not available: %ls\n", kind ? kind->tag : "this", library);
        all = false;
    }
    if (!all) recordFailure(-1);
    return all;
}

// Starts one engine per digest of the run, each with `contexts` contexts.
// False (every engine released again) when one could not start; it has
// reported why.
bool TARN::startDigests(size_t contexts) {
    for (size_t i = 0; i < digest_count; ++i) {
        engine(i).init(contexts, 0, digest_algorithms[i]);
        if (engine(i).initialized) continue;
        for (size_t k = 0; k < i; ++k) engine(k).free_context();
        return false;
    }
    return true;
}

// Gives a reader worker one digest stage for every digest after the first
// (the worker's own stage digests into crypt).
// False (reported, the run failed) when a stage got no memory.
bool TARN::addDigestStages(tds_worker* worker) {
    for (size_t i = 1; i < digest_count; ++i) {
        if (worker->add_digest_stage(&engine(i)) == 0) continue;
        print_format_stderr(ENOMEM, L"worker->add_digest_stage(&engine(i))");
        recordFailure(-1);
        return false;
    }
    return true;
}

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

}  // namespace

uint64_t TARN::progressTotal() {
    if (opt.bBench && opt.bWrite) return 0;
    const uint64_t first = bytes_ahead(hFileIn1);
    if (opt.bSingle || opt.bWrite) return first;
    // A comparison ends with the shorter stream; two digests with the longer.
    const uint64_t second = bytes_ahead(hFileIn2);
    if (first == 0 || second == 0) return 0;
    if (opt.bCompare) return first < second ? first : second;
    return first > second ? first : second;
}

uint64_t TARN::largestSource() {
    const uint64_t first = bytes_ahead(hFileIn1);
    const uint64_t second = opt.bSingle || opt.bWrite ? 0 : bytes_ahead(hFileIn2);
    return first > second ? first : second;
}

// -bytes=N takes each source as its first N bytes: a source read from its
// start gets N bytes, a resumed copy the rest up to byte N. -prefix reads
// the second source of a comparison as far as the first is long, when that
// length is known; from a stream the comparison ends with the stream.
int TARN::applyLimits() {
    tds_worker* const first = p_worker[0];
    tds_worker* const second = p_worker[1] && !p_worker[1]->is_writer ? p_worker[1] : nullptr;
    if (opt.byte_limit != 0 && first) {
        const uint64_t start = opt.bResume ? resume_position : 0;
        // A target that holds the N bytes already is complete, as a resumed
        // copy that holds the whole source: nothing is left to copy.
        if (start == opt.byte_limit) {
            first->read_nothing = true;
            first->progress_total = 0;
            return 0;
        }
        if (start > opt.byte_limit) {
            print_err(L"\n!! the target holds %llu bytes, -bytes= asks for %llu: not resumed\n",
                      static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(opt.byte_limit));
            return recordFailure(-1);
        }
        first->read_limit = opt.byte_limit - start;
        if (first->progress_total > first->read_limit) first->progress_total = first->read_limit;
    }
    if (!second) return 0;
    second->read_limit = opt.byte_limit;
    if (opt.bPrefix) {
        const int64_t size = hFileIn1.size();
        const uint64_t known = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (known != 0 && (opt.byte_limit == 0 || known < opt.byte_limit))
            second->read_limit = known;
    }
    return 0;
}

void TARN::noteStatus(int event) {
    exit_status = outcome_merge(exit_status, event);
}

int TARN::recordFailure(int error) {
    noteStatus(TARN_EXIT_FAILURE);
    return error;
}

void TARN::recordDifference() {
    noteStatus(TARN_EXIT_DIFFERENT);
}

int TARN::finalStatus() const {
    return outcome_final_status(exit_status, bInterrupted, rk_interrupt_status());
}
