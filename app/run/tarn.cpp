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

// Name of the log file and default benchmark target, in the working directory.
char str_logFile[13] = "tarn-log.txt";

TARN::TARN(int argc, char** argv)
    : program_name(nullptr),
      file_name{nullptr, nullptr, nullptr},
      p_buffer(nullptr),
      p_worker{nullptr, nullptr},
      p_report(nullptr),
      p_samples(nullptr),
      exit_status(TARN_EXIT_OK) {
    // The -json report is written last, whichever way the run ends below.
    struct ReportAtEnd {
        TARN* run;
        ~ReportAtEnd() { run->writeReport(); }
    } report_at_end{this};
    initMainVars();
    const int config = buildConfig(argc, argv);
    digests_on = bHash;  // until the digest engines are started below
    if (config != 0) return;  // usage shown, or -check refused
    if (bTree && file_name[1]) {
        runTree();
        return;
    }
    if (bCheck && file_name[1]) {  // (a benchmark run names no file)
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

    if (bNormalize) {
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
    if (bVerify && exit_status == TARN_EXIT_OK) verifyCopy(/*whole_target=*/bResume);
    if (bMap) saveMap();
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
        if (p_worker[i]) p_worker[i]->file_name = file_name[i + 1];
    for (int i = 0; i < 2; ++i) {
        if (!p_worker[i] || p_worker[i]->is_writer) continue;
        rescue[i].retry = bRetry;
        p_worker[i]->rescue = &rescue[i];
    }
    rescue[0].start = resume_position;
    return true;
}

TARN::~TARN() {
    // The closing marks belong to runs that print neither digests, peaks, the
    // usage text nor a normalisation line, and are not quiet.
    bool marks = !digests_on && !bPeak && !bHelpShown && !bRefused && !bQuiet && !bNormalize &&
                 !bCheck && !bTree;
    if (digests_on)
        for (size_t i = 0; i < digest_count; ++i) engine(i).free_context();
    else if (marks)
        print_err(L"cleanup:");

    rk_file* volumes[3] = {&hFileIn1, &hFileIn2, &hFileOut};
    if (bLock)
        for (rk_file* h : volumes)
            if (h->is_open) h->volume_unlock();
    if (bOffline && !bKeepOffline)
        for (rk_file* h : volumes)
            if (h->is_open) h->disk_offline(false);

    hFileIn1.close();
    hFileIn2.close();
    hFileOut.close();
    hFileOutUnaligned.close();
    hFileClaim.close();
    if (bLog) hFileLog.close();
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

int TARN::initMainVars() {
    program_name = nullptr;
    file_name[0] = str_logFile;
    file_name[1] = nullptr;
    file_name[2] = nullptr;
    bBench = bBenchFF = bQuiet = bVerbose = bLog = false;
    bSingle = bHelpShown = bRefused = bBuffered = false;
    bCheck = bDigestGiven = bTag = bTree = bFollow = false;
    check_tree = nullptr;
    digest_mask = 0;
    digest_count = 0;
    p_buffer = nullptr;
    last_error = 0;
    page_size = mem.alignment;
    count_asked_log2 = 1;
    bCountGiven = false;
    p_worker[0] = p_worker[1] = nullptr;
    wbLog = 0;
    rbLength = 0;
    rbIn1 = 0;
    wbOut = 0;
    blocks_written = 0;
    time_start = time_print = time_now = time_elapsed = 0;
    hash_algorithm = 2;  // SHA-1
    bCompare = bHash = digests_on = bPeak = bNormalize = bThreads = false;
    bLock = bOffline = bKeepOffline = bAppend = bResume = bWrite = false;
    bTruncateTarget = false;
    bVerify = bJson = json_to_file = false;
    bSparse = false;
    byte_limit = 0;
    bPrefix = false;
    peak_value[0] = peak_value[1] = 0;
    p_samples = nullptr;
    bRetry = bMap = map_loaded = bInterrupted = false;
    retry_passes = 0;
    verify_stopped_at = -1;
    command_line.clear();
    resume_position = resume_discard = 0;
    return 0;
}

// The run's digests: with -tag every digest option given, in the order of
// DIGEST_KINDS (SHA-1 when none was given); otherwise the last one given.
void TARN::chooseDigests() {
    digest_count = 0;
    if (bTag) {
        for (size_t i = 0; i < DIGEST_KIND_COUNT && digest_count < TARN_DIGESTS_MAX; ++i)
            if (digest_mask & (uint32_t{1} << i))
                digest_algorithms[digest_count++] = DIGEST_KINDS[i].algorithm;
    }
    if (digest_count == 0) digest_algorithms[digest_count++] = hash_algorithm;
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
    if (bBench && bWrite) return 0;
    const uint64_t first = bytes_ahead(hFileIn1);
    if (bSingle || bWrite) return first;
    // A comparison ends with the shorter stream; two digests with the longer.
    const uint64_t second = bytes_ahead(hFileIn2);
    if (first == 0 || second == 0) return 0;
    if (bCompare) return first < second ? first : second;
    return first > second ? first : second;
}

uint64_t TARN::largestSource() {
    const uint64_t first = bytes_ahead(hFileIn1);
    const uint64_t second = bSingle || bWrite ? 0 : bytes_ahead(hFileIn2);
    return first > second ? first : second;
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
