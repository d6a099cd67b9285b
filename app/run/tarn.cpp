// TARN: the thin run. The constructor reads the options, picks the runner
// and gives it what it needs (digest engines, open files, the plan's
// buffers), then renders what the runner's stages handed back; the
// destructor releases everything in reverse with the closing marks. The
// exit status and its one writer.
#include "app/run/tarn.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <utility>
#include <vector>

#include "app/cli/tarn_digest.h"
#include "app/report/tarn_json.h"
#include "app/run/tarn_check.h"
#include "app/run/tarn_runners.h"
#include "app/run/tarn_tree.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"

TARN::TARN(int argc, char** argv)
    : opt(parse_options(argc, argv, mem.alignment)),
      p_buffer(nullptr),
      p_worker{nullptr, nullptr},
      digest_count(0),
      digests_on(opt.bHash),  // until the digest engines are started below
      bTruncateTarget(false),
      json_to_file(false),
      p_report(nullptr),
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
    if (settleStart()) run(runner_for(opt));
}

void TARN::run(Runner runner) {
    if (runner == Runner::tree) {
        chooseDigests();
        if (!digestsAvailable()) return;
        const std::vector<unsigned> algorithms(digest_algorithms, digest_algorithms + digest_count);
        return renderList(run_tree(opt, make_plan(planRequest(PlanPurpose::check)), algorithms,
                                   p_report ? &p_report->list : nullptr));
    }
    if (runner == Runner::check) {
        const CheckReader read_one = [this](const std::string& name,
                                            const std::vector<const DigestKind*>& kinds,
                                            CheckResult& result) { checkOneFile(name, kinds, result); };
        return renderList(run_check(opt, make_plan(planRequest(PlanPurpose::check)), read_one,
                                    p_report ? &p_report->list : nullptr));
    }
    // Failures below are reported and recorded where they happen.
    if (!startRunDigests() || probeFixedFiles() != 0 || openFiles() != 0) return;
    if (runner == Runner::write_bench) {
        plan = make_plan(planRequest(PlanPurpose::write_bench));
        return renderBenchmark(run_write_bench(opt, plan, hFileLog, mem));
    }
    if (allocateBuffers() != 0 || truncateTarget() != 0) return;
    if (runner == Runner::normalize) {
        NormalizeFiles files{hFileIn1, hFileOut, hFileOutUnaligned, p_buffer, mem.size};
        return renderNormalize(run_normalize(opt, plan, files));
    }
    RunContext context = runContext();
    if (runner == Runner::copy && rescueOverMap())
        return renderPasses(run_passes(opt, plan, context, map, map_loaded));

    const std::optional<RunResults> stages = runner == Runner::copy ? run_copy(opt, context)
                                             : runner == Runner::compare
                                                 ? run_compare(opt, context)
                                                 : run_digest(opt, context);
    if (!stages) {
        recordFailure(-1);
        if (bInterrupted) reportInterrupt();  // the resume of a copy stopped
        return;
    }
    renderResults(*stages);
    // The read-back of a copy that did its whole job, on the copy's plan.
    if (runner == Runner::copy && opt.bVerify && exit_status == TARN_EXIT_OK)
        verifyCopy(/*whole_target=*/opt.bResume);
    if (opt.bMap) saveMap();
    if (bInterrupted) reportInterrupt();
}

// The benchmark's last figures and status; its file and memory released.
void TARN::renderBenchmark(const BenchResult& bench) {
    if (!bench.ran) {
        recordFailure(-1);
        return;
    }
    if (bench.error != 0 && bench.error != ENOSPC) recordFailure(bench.error);
    if (bench.interrupted) bInterrupted = true;
    print_bench_figures(plan.block, bench.blocks, bench.elapsed_ms);
    if (opt.bLock) hFileLog.volume_unlock();
    if (opt.bOffline && !opt.bKeepOffline) hFileLog.disk_offline(false);
    hFileLog.close();
    mem.free_ram();
    print_err(L"\n");
}

void TARN::renderNormalize(const NormalizeResult& result) {
    if (result.interrupted) bInterrupted = true;
    if (result.error != 0) recordFailure(result.error);
}

RunContext TARN::runContext() {
    std::vector<RK_CRYPT*> more;
    for (size_t i = 1; i < digest_count; ++i) more.push_back(&engine(i));
    const uint64_t earlier = map_loaded ? map.count('-', resume_position) : 0;
    return RunContext{hFileIn1, hFileIn2, hFileOut, p_worker, mem, p_buffer, rescue, crypt,
                      std::move(more), digests_on, resume_position, earlier,
                      [this] { return prepareResume(); }, resume_zeros};
}

void TARN::verifyCopy(bool whole_target) {
    RunContext context = runContext();
    const VerifyResult back = run_verify(opt, plan, context, whole_target);
    if (back.verdict) noteVerify(back.verdict, back.bytes);
    if (back.interrupted) {
        bInterrupted = true;
        verify_stopped_at = back.stopped_at;
    }
    if (back.event != TARN_EXIT_OK) noteStatus(back.event);
}

// The run's digests chosen and their engines started. False when one is
// not available on this system (reported, the run failed); an engine that
// did not start has printed its own report, and the run goes on without
// digests, failed, since the digest that was asked for is missing.
bool TARN::startRunDigests() {
    chooseDigests();
    if (!digests_on) return true;
    if (!digestsAvailable()) return false;
    digests_on = startDigests(2);
    if (!digests_on) recordFailure(-1);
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
    std::vector<RK_CRYPT*> engines;
    for (size_t i = 1; i < digest_count; ++i) engines.push_back(&engine(i));
    if (add_digest_stages(worker, engines)) return true;
    recordFailure(-1);
    return false;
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
