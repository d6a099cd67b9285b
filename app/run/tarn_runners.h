// The runners: one unit per mode. TARN, the thin run, reads the options,
// picks the runner (runner_for), opens what the runner needs and asks the
// plan for its buffers; the runner takes the options, the plan and what it
// works on (its files, workers, memory), runs, and hands back a result
// record, which TARN renders (the outcome, the report, the exit status
// through its one writer).
//
//   digest        app/run/run_digest.cpp    one source, or two side by side, -peak
//   compare       app/run/run_compare.cpp   two sources word by word (-prefix, -bytes=)
//   copy          app/run/run_copy.cpp      a copy (-a, -r)
//   verify        app/run/tarn_verify.cpp   the read-back of a copy, on the copy's plan
//   (the read benchmark is the digest runner of one source or the compare
//   runner of two, whose readers pass the data by without digests)
//   rescue        app/run/tarn_passes.cpp   a copy with -map over a live map
//   check, tree   app/run/tarn_check.cpp (run_check), app/run/tarn_tree.cpp (run_tree)
//   write_bench   app/run/tarn_bench.cpp
//   normalize     app/audio/normalize.cpp
//   partitions    app/run/run_partitions.cpp (before any run: -mbr, -gpt)
// The stages that digest, compare and copy share: app/run/run_stages.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/audio/normalize.h"
#include "app/cli/tarn_options.h"
#include "app/plan/tarn_plan.h"
#include "app/report/tarn_outcome.h"

class RK_CRYPT;
class RK_MEM;
class rk_file;
class tds_map;
class tds_rescue;
class tds_worker;

enum class Runner { tree, check, write_bench, normalize, copy, compare, digest };

// The runner of a run, from its options alone. (A copy turns into the
// rescue passes once its source is open and has a size: TARN asks.)
Runner runner_for(const Options& options);

// What a pipeline runner works on besides its options and its plan, lent
// by the run for one call: the open files, the plan's workers and their
// memory, the readers' rescue records, the digest engines, and where a
// resumed copy goes on.
struct RunContext {
    rk_file& source;  // the first source
    rk_file& second;  // the second source; for -verify the target read back
    rk_file& target;  // the target of a copy
    tds_worker* (&workers)[2];  // [0] the first reader; [1] the second reader or the writer
    RK_MEM& mem;                // the workers' buffer memory ...
    uint8_t*& buffer;           // ... and its address
    tds_rescue (&rescue)[2];    // the readers' records
    RK_CRYPT& digest;           // the engine of the first digest
    std::vector<RK_CRYPT*> more_digests;  // the engines of the digests after the first
    bool digests = false;                 // the run computes digests
    uint64_t resume_position = 0;         // -r: where the copy goes on
    // Unreadable blocks that an earlier run's map marks before resume_position.
    uint64_t earlier_unreadable = 0;
    // The copy's step before its stages: -r drops a stream's prefix and
    // digests the prefix the target keeps (0, or failed: reported and
    // recorded).
    std::function<int()> resume;
    // -r -sparse from a stream: the prefix's units of zeros, which the
    // read-back of -verify does not compare (offset, length; ascending).
    std::vector<std::pair<uint64_t, uint64_t>> resume_zeros = {};
};

// The pipeline runners, on the workers the run's plan made. Each returns
// the stages' results once every stage thread was joined, or nothing when
// the stages did not run (reported; the run records the failure).
std::optional<RunResults> run_digest(const Options& o, RunContext& c);
std::optional<RunResults> run_compare(const Options& o, RunContext& c);
std::optional<RunResults> run_copy(const Options& o, RunContext& c);

// The rescue passes of a copy with -map from a source of known size
// (app/run/tarn_passes.cpp): over the map of an earlier run (map_loaded,
// read back for -r) or a fresh one over the whole source, on the context's
// source, target and buffer; the map is written as they go. After passes
// that tried every area, without an interrupt, the target is read back for
// its digest on the context's engines (when the run computes digests).
PassesResult run_passes(const Options& o, const Plan& plan, RunContext& c, tds_map& map,
                        bool map_loaded);

// What the read-back of -verify found, for the run to render: the report's
// verdict and bytes, the status it adds, and where an interrupt stopped it.
struct VerifyResult {
    const char* verdict = nullptr;  // "equal", "different", "interrupted", "failed"; null: none
    uint64_t bytes = 0;             // bytes read back (equal, different, interrupted)
    int event = TARN_EXIT_OK;       // TARN_EXIT_DIFFERENT or TARN_EXIT_FAILURE
    bool interrupted = false;
    int64_t stopped_at = -1;  // bytes of the target read back before an interrupt
};

// -verify, after a copy that did its whole job on the plan `copy`: flushes
// the target, reads the copied range back with direct I/O and compares it
// with the source (read again), or a digest of it with the digest of the
// source taken while copying (a source that cannot be read twice); prints
// its verdict. The read-back's workers take the place of the copy's in the
// context. whole_target: the read-back covers the target from its start (a
// resumed copy, the rescue passes), not only what this run wrote.
// (app/run/tarn_verify.cpp)
VerifyResult run_verify(const Options& o, const Plan& copy, RunContext& c, bool whole_target);

// What the write benchmark handed back: how far it got and why it ended.
struct BenchResult {
    bool ran = false;         // its memory was obtained (else nothing was written)
    uint64_t blocks = 0;      // blocks of the plan's size written
    int64_t elapsed_ms = 0;
    int error = 0;            // the write error that ended it (ENOSPC: the target is full)
    bool interrupted = false;
};

// The write benchmark (app/run/tarn_bench.cpp): one block of the plan's
// size of 0x00 (-b) or 0xFF (-B) in memory from mem, written onto target
// until a write fails or an interrupt comes; the figures line shown as it
// goes. The target filling up (ENOSPC) is its normal end.
BenchResult run_write_bench(const Options& o, const Plan& plan, rk_file& target, RK_MEM& mem);
// Its line: megabytes written, their rate, the time taken.
void print_bench_figures(uint64_t block, uint64_t blocks, int64_t elapsed_ms);

// The part of those runners they share (app/run/run_stages.cpp): the
// workers' digest stages, progress figures, names and rescue records
// (false when a stage got no memory), the limit of -bytes= on the first
// source (false after a refusal), and the stages run and joined.
bool prepare_stages(const Options& o, RunContext& c);
bool limit_first_source(const Options& o, RunContext& c);
std::optional<RunResults> run_stages(const Options& o, RunContext& c);
// The second reader of a digest or comparison, or null.
tds_worker* second_reader(const RunContext& c);
// One digest stage on worker for each engine (false after a message: a
// stage got no memory).
bool add_digest_stages(tds_worker* worker, const std::vector<RK_CRYPT*>& engines);

// The partition table dumps: whether the command line asks for one, and
// the dump (its exit status).
bool partition_dump_asked(int argc, char** argv);
int run_partitions(int argc, char** argv);
