// The buffer plan of a run: one function takes the options and what the
// sources are, and decides the block size, the ring (log2 of its buffers
// per worker), the reads and writes in flight, direct or cached I/O and the
// engine. The run, the check, the read-back of -verify and the write
// benchmark ask it; nothing else decides these.
#pragma once
#include <cstdint>

#include "platform/rk_file_io.h"

// A digest or read benchmark of a file or device of at least this size gets
// a ring that holds several reads in flight; smaller inputs keep the small
// ring, which costs less to set up than the time they take to read. (Below
// it, the run does not ask how much of the source the page cache holds.)
constexpr uint64_t PLAN_LARGE_SOURCE = 64ull << 20;

// What the plan needs to know of one source: its kind and size, whether it
// is (almost) all in the page cache.
struct PlanFile {
    bool open = false;
    rk_kind kind = rk_kind::file;
    int64_t size = 0;
    bool mostly_cached = false;
};

// Whom the plan is for.
enum class PlanPurpose {
    run,             // the pipeline run (digest, comparison, copy, read benchmark) or the normalisation
    check,           // -check: one ring for every listed file
    verify_compare,  // -verify: the target read back beside the source read again
    verify_digest,   // -verify: the target read back into a digest
    write_bench,     // the write benchmark: one block written again and again
};

struct PlanRequest {
    PlanPurpose purpose = PlanPurpose::run;
    uint64_t block = 0;          // -P# / -#e: the block (buffer) size
    uint64_t count_log2 = 1;     // -d#: the ring asked for; for -verify the copy's ring
    bool count_given = false;    // a -# form gave the count
    bool buffered = false;       // a block too small for direct I/O was asked for
    bool normalize = false;
    bool write = false;
    bool compare = false;
    bool hash = false;
    bool peak = false;
    bool bench = false;
    bool write_bench = false;    // -l benchmark: no pipeline
    bool single = false;         // one source
    bool retry = false;          // -retry: a copy's requests of one buffer each
    uint64_t unit = 4096;        // the unit of buffer memory
    uint64_t normalize_bytes = 0;  // the normalisation's whole input (rounded by the caller)
    bool uring = false;          // transfers in flight through the kernel's rings are usable
    PlanFile source[2];
};

struct Plan {
    bool fits = true;         // false: the sizes exceed what 64 bits count
    uint64_t block = 0;       // bytes of one buffer
    uint64_t ring_log2 = 0;   // log2 of the buffers of each worker's ring
    uint64_t rings = 1;       // rings in the buffer memory
    uint64_t units = 1;       // units of buffer memory to allocate
    uint64_t reads_in_flight = 1;   // per file or device
    uint64_t writes_in_flight = 1;
    uint64_t span = 1;        // buffers one read or write request of a copy spans
    bool in_flight = false;   // the engine: requests in flight, or one call at a time
    bool direct = true;       // files opened for direct I/O (false: through the page cache)
    uint64_t buffers() const { return uint64_t{1} << ring_log2; }
};

// Direct or cached I/O for the files of a run: cached only for a block too
// small for direct I/O. Asked before the files are opened.
bool plan_direct(bool buffered);

// Whether the plan looks at the sources (their kinds, sizes and cached
// shares): for a digest or read benchmark without a -# form.
bool plan_reads_sources(const PlanRequest& request);

// The plan for `request`.
Plan make_plan(const PlanRequest& request);

// The plan of the read-back of -verify after a copy that ran on `copy`: its
// block and engine, its ring (at most 16 buffers), one ring for the target
// read into a digest (by_digest) or two, the source read again beside it.
Plan plan_read_back(const Plan& copy, bool by_digest, uint64_t unit);

// Whether memory of `held` units holds what `plan` needs, so that a later
// stage of the same run (the read-back) lays its rings in it again.
bool plan_fits_memory(const Plan& plan, uint64_t held);
