// The runners: one unit per mode. TARN, the thin run, reads the options,
// picks the runner (runner_for), opens what the runner needs and asks the
// plan for its buffers; the runner runs its stages and hands back their
// results, which TARN renders (the outcome, the report). The runners that
// render their own outcome (a list, a manifest, the benchmark, the rescue
// passes, the normalisation, the read-back) record it in the run's status.
//
//   digest        app/run/run_digest.cpp    one source, or two side by side, -peak
//   compare       app/run/run_compare.cpp   two sources word by word (-prefix, -bytes=)
//   copy          app/run/run_copy.cpp      a copy (-a, -r)
//   verify        app/run/tarn_verify.cpp   the read-back of a copy, on the copy's plan
//   (the read benchmark is the digest runner of one source or the compare
//   runner of two, whose readers pass the data by without digests)
//   rescue        app/run/tarn_passes.cpp   a copy with -map over a live map
//   check, tree   app/run/tarn_check.cpp, app/run/tarn_tree.cpp
//   write_bench   app/run/tarn_bench.cpp
//   normalize     app/audio/normalize.cpp
//   partitions    app/run/run_partitions.cpp (before any run: -mbr, -gpt)
// The stages that digest, compare and copy share: app/run/run_stages.cpp.
#pragma once
#include <optional>

#include "app/cli/tarn_options.h"
#include "app/plan/tarn_plan.h"
#include "app/report/tarn_outcome.h"

class TARN;
class tds_worker;

enum class Runner { tree, check, write_bench, normalize, copy, compare, digest };

// The runner of a run, from its options alone. (A copy turns into the
// rescue passes once its source is open and has a size: TARN asks.)
Runner runner_for(const Options& options);

// The pipeline runners, on the run's open files and its plan's workers.
// Each returns the stages' results once every stage thread was joined, or
// nothing when the stages did not run (reported, and recorded).
std::optional<RunResults> run_digest(TARN& run);
std::optional<RunResults> run_compare(TARN& run);
std::optional<RunResults> run_copy(TARN& run);

// -verify, after a copy that did its whole job on the plan `copy`: flushes
// the target, reads the copied range back with direct I/O and compares it
// with the source (read again), or a digest of it with the digest of the
// source taken while copying (a source that cannot be read twice). Prints
// the verdict and records it in the run's status. whole_target: the
// read-back covers the target from its start (a resumed copy, the rescue
// passes), not only what this run wrote. (app/run/tarn_verify.cpp)
void run_verify(TARN& run, const Plan& copy, bool whole_target);

// The part of those runners they share (app/run/run_stages.cpp): the
// workers' digest stages, progress figures, names and rescue records
// (false when a stage got no memory), the limit of -bytes= on the first
// source (false after a refusal), and the stages run and joined.
bool prepare_stages(TARN& run);
bool limit_first_source(TARN& run);
std::optional<RunResults> run_stages(TARN& run);
// The second reader of a digest or comparison, or null.
tds_worker* second_reader(TARN& run);

// The partition table dumps: whether the command line asks for one, and
// the dump (its exit status).
bool partition_dump_asked(int argc, char** argv);
int run_partitions(int argc, char** argv);
