// TARN: the application object. Its constructor performs one whole run
// (options, digest engine, opening, buffer plan, the runner of its mode and
// the rendering of its result record, report); its destructor releases everything in reverse and prints the
// closing marks. All methods run on the main thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_mem.h"
#include "app/cli/tarn_options.h"
#include "app/run/tarn_runners.h"
#include "app/report/tarn_outcome.h"
#include "app/plan/tarn_plan.h"
#include "app/pipeline/tds_map.h"
#include "app/pipeline/tds_rescue.h"

class tds_worker;
struct TarnReport;

// Digests of one run at most: one per digest option.
constexpr size_t TARN_DIGESTS_MAX = 16;
struct DigestKind;
struct CheckResult;

class TARN {
public:
    // The buffer memory's owner comes first: its unit is the default block
    // of the options.
    RK_MEM mem;
    // What the command line says; read once, before anything else.
    const Options opt;
    uint8_t* p_buffer;
    Plan plan;  // the buffer plan of the run (allocateBuffers)
    tds_worker* p_worker[2];
    RK_CRYPT crypt;  // the run's first digest
    // The run's digests in the order they are printed (one, hash_algorithm,
    // unless -tag), and the engines of all but the first.
    uint32_t digest_algorithms[TARN_DIGESTS_MAX];
    size_t digest_count;
    RK_CRYPT crypt_more[TARN_DIGESTS_MAX - 1];
    RK_CRYPT& engine(size_t i) { return i == 0 ? crypt : crypt_more[i - 1]; }
    bool digests_on;       // the run computes digests: bHash, unless their engines did not start
    bool bTruncateTarget;  // the target is to be emptied before the run starts
    bool json_to_file;     // the report goes to tarn-report.json (stdout carries data)
    rk_file hJson;         // the original standard output, kept for the report
    TarnReport* p_report;  // the report's figures; null without -json
    rk_file hFileLog;
    // The log created under a name of its own until the run goes ahead,
    // when it is renamed over "tarn-log.txt" (app/run/tarn_files.cpp).
    std::string log_temp;
    rk_file hFileIn1;
    rk_file hFileIn2;
    rk_file hFileOut;
    rk_file hFileOutUnaligned;
    rk_file hFileClaim;  // an exclusive hold on a block device on standard output

    // Imaging failing disks: -retry narrows unreadable buffers to sectors,
    // -map keeps the rescue map next to the log (main thread only).
    tds_rescue rescue[2];      // the readers' records, one per source
    tds_map map;               // a map read back for -r, then this run's map
    bool map_loaded;           // map holds the map of an earlier run
    // -r: where the copy goes on (source and target position), and how many
    // bytes of a stream source are read and dropped to get there.
    uint64_t resume_position;
    uint64_t resume_discard;
    // Where the source stood when it was handed over (standard input that
    // the shell or an earlier reader positioned): the copy's byte 0.
    int64_t resume_base = 0;
    // -r -sparse from a stream onto a device: the whole units of zeros of
    // the dropped prefix (offset, length), where the earlier run may have
    // left the device's old bytes; the read-back of -verify skips them.
    std::vector<std::pair<uint64_t, uint64_t>> resume_zeros;
    // An interrupt stopped the run (a reader, the resume or the benchmark);
    // the process then exits with 128 + the signal's number.
    bool bInterrupted;
    // Where an interrupt stopped the -verify read-back (bytes of the target
    // read back), or -1 when it did not.
    int64_t verify_stopped_at;

    // The run's status so far (TARN_EXIT_*), written by noteStatus alone;
    // main returns finalStatus(). Main thread only.
    int exit_status;
    // The pipeline run's results after the joins, and their outcome.
    RunResults results;
    Outcome outcome;

    // The whole run: the options read, the runner picked and run, its
    // outcome rendered (app/run/tarn_runners.h).
    TARN(int argc, char** argv);
    ~TARN();

    // Where the command line leaves the run: true when it goes ahead.
    bool settleStart();
    // The runner given what it needs, run, and its stages' results rendered.
    void run(Runner runner);
    // The run's digests chosen and their engines started; false when one is
    // not available (the run failed).
    bool startRunDigests();
    int openFiles();
    // Asks the plan (make_plan) for the run or the check, and allocates its
    // memory and workers.
    int allocateBuffers(PlanPurpose purpose = PlanPurpose::run);
    PlanRequest planRequest(PlanPurpose purpose);
    void printPlan();  // -v: the plan's lines
    // Empties the target opened by openFiles, unless the run appends to it;
    // called once the buffers exist.
    int truncateTarget();
    // The normalisation's outcome: its status, the interrupt that stopped it.
    void renderNormalize(const NormalizeResult& result);
    // After the joins: the stages' results kept (results), their outcome
    // decided (outcome, its status recorded), its lines printed and its
    // figures kept for the report.
    void renderResults(const RunResults& stages);
    // A check's or a manifest run's closing lines, status and report totals.
    void renderList(const ListResult& result);
    void printResults();
    // -json: takes the report's destination (after the command line was
    // read), keeps the figures of the pipeline run (after the report), notes
    // the verdict of the read-back, and writes the object (at the end).
    void openReport();
    void captureReport();
    void noteVerify(const char* verdict, uint64_t bytes);
    void writeReport();

    // Marks the run as failed (exit status 2). Returns its argument, so that a
    // caller can record and pass on an error code in one step.
    int recordFailure(int error);
    // Marks that a comparison found a difference or a shorter source (exit
    // status 1), unless the run has already failed: trouble outranks a
    // difference.
    void recordDifference();
    // The exit status of the process: the run's, or that of the interrupt
    // that stopped it.
    int finalStatus() const;

    // What the pipeline runners work on (app/run/tarn_runners.h), lent for
    // one call.
    RunContext runContext();
    // -verify after a copy on the run's plan: the read-back run and its
    // verdict noted, its status recorded.
    void verifyCopy(bool whole_target);
    int prepareResume();  // -r: drops a stream's prefix, digests the target's
    void reportInterrupt();  // where an interrupted run stopped, how to go on
    bool addDigestStages(tds_worker* worker);

private:
    // The one writer of exit_status: merges an event (TARN_EXIT_FAILURE or
    // TARN_EXIT_DIFFERENT) into it.
    void noteStatus(int event);
    void printOutcomeLine(const OutcomeLine& line, bool printed[2]);
    void renderBenchmark(const BenchResult& bench);
    int positionResume();   // -r: establishes the position, or refuses the resume
    uint64_t copiedTo();    // the source position the run's data reached
    void saveMap();         // -map: writes the map of this run
    // A copy with -map from a source of known size, read by position: the
    // rescue passes over the live map (app/run/tarn_passes.cpp) do it.
    bool rescueOverMap();
    int resumeOverMap();    // -r of such a copy: the map read back and checked
    // Their outcome rendered: the lines, the status, the -json figures and
    // the read-back of -verify, in the order decide_passes_outcome gives.
    void renderPasses(const PassesResult& result);
    void printPassesLine(PassesLine line, const PassesResult& result, const PassesOutcome& outcome,
                         bool printed[2]);
    void capturePassesReport(const PassesResult& passes, const PassesOutcome& outcome,
                             bool digest_printed);
    void chooseDigests();
    bool digestsAvailable();
    bool startDigests(size_t contexts);
    // The digest lines of the sources marked whole; printed[i] tells which
    // were written.
    void printDigests(const bool whole[2], bool printed[2]);
    // A listed name of a check that is no regular file read through the
    // pipeline, on the check's plan (app/run/tarn_check.cpp).
    void checkOneFile(const std::string& name, const std::vector<const DigestKind*>& kinds,
                      CheckResult& result);
    bool refuseSameFile();         // -Write / -n onto the source itself, by the names
    bool refuseSameOpenFile();     // ... by the open source and target
    bool refuseFixedNameSource();  // -l or -map onto a source
    int openWritable(rk_file& h, const char* name, uint32_t access, uint32_t creation,
                     uint32_t flags);
    int openTarget(bool append, uint32_t direct);
    // The fixed-name files (app/run/tarn_files.cpp): the log's open and its
    // rename into place, and the check before the run that the map and the
    // report can be created. Each 0, or the error (reported, recorded).
    int openLog();
    int commitLog();
    int probeFixedFiles();
};
