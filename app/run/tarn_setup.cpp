// TARN: what the run asks of the plan (its options and what its sources
// are), the plan's lines under -v, and the memory and workers the plan
// lays out.
#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "app/pipeline/tds_engine.h"
#include "app/pipeline/tds_worker.h"
#include "app/plan/tarn_plan.h"
#include "app/run/tarn.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_print.h"

namespace {

// The buffer plan exceeds what 64 bits can count: reported like any other
// allocation that got no memory.
void report_no_memory() {
    print_format_stderr(ENOMEM, L"!! _aligned_malloc() failed to allocate RAM!");
}

}  // namespace

// What the run asks of the plan: its options, and what its sources are.
PlanRequest TARN::planRequest(PlanPurpose purpose) {
    PlanRequest q;
    q.purpose = purpose;
    q.block = opt.block;
    q.count_log2 = opt.count_asked_log2;
    q.count_given = opt.bCountGiven;
    q.buffered = opt.bBuffered;
    q.normalize = opt.bNormalize;
    q.write = opt.bWrite;
    q.compare = opt.bCompare;
    q.hash = digests_on;
    q.peak = opt.bPeak;
    q.bench = opt.bBench;
    q.write_bench = opt.bBench && opt.bLog;
    q.single = opt.bSingle;
    q.retry = opt.bRetry;
    q.unit = mem.alignment;
    q.uring = tds_queue_usable();
    if (!plan_reads_sources(q)) return q;
    rk_file* files[2] = {&hFileIn1, &hFileIn2};
    for (int i = 0; i < 2; ++i) {
        PlanFile& f = q.source[i];
        f.open = files[i]->is_open;
        if (!f.open) continue;
        f.kind = files[i]->kind();
        if (f.kind == rk_kind::stream) continue;
        f.size = files[i]->get_size();
        f.mostly_cached = f.kind == rk_kind::file && f.size >= static_cast<int64_t>(PLAN_LARGE_SOURCE) &&
                          files[i]->mostly_cached();
    }
    return q;
}

// -v: the plan's block size and ring, and the engine with what it holds in
// flight.
void TARN::printPlan() {
    if (mem.verbose) {
        const unsigned long long count = plan.buffers();
        if (plan.block >= 1048576)
            print_err(L":: using %4llu MB blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(plan.block / 1048576), count);
        else if (plan.block <= 1023)
            print_err(L":: using %4llu B blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(plan.block), count);
        else
            print_err(L":: using %4llu KB blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(plan.block / 1024), count);
    }
    if (!opt.bVerbose || opt.bQuiet || opt.bNormalize) return;
    const unsigned long long reads = plan.reads_in_flight;
    const unsigned long long writes = plan.writes_in_flight;
    if (plan.in_flight && opt.bWrite)
        print_err(L":: io_uring: up to %llu reads and %llu writes in flight per file or device\n",
                  reads, writes);
    else if (plan.in_flight)
        print_err(L":: io_uring: up to %llu reads in flight per file or device\n", reads);
    else if (opt.bWrite)
        print_err(L":: one read and one write at a time\n");
    else
        print_err(L":: one read at a time\n");
}

// Sizes and allocates the buffer memory and builds the workers (none for
// the normalisation). 0, or -1 when no memory was obtained.
int TARN::allocateBuffers(PlanPurpose purpose) {
    mem.verbose = !opt.bQuiet && (opt.bVerbose || opt.bCompare || opt.bWrite);
    PlanRequest request = planRequest(purpose);
    if (opt.bNormalize)
        request.normalize_bytes = normalize_buffer_size(opt.block, hFileIn1.get_size());
    plan = make_plan(request);
    if (!plan.fits) {
        report_no_memory();
        return recordFailure(-1);
    }
    const uint64_t units = plan.units;
    const uint64_t block = plan.block;
    const uint64_t ring_log2 = plan.ring_log2;
    printPlan();

    mem.allocate_ram(units);
    p_buffer = mem.address;
    if (!p_buffer) return recordFailure(-1);

    if (opt.bNormalize) return 0;

    const tds_worker_plan reader{.compare = opt.bCompare, .peak = opt.bPeak,
                                 .bench = opt.bBench, .verbose = opt.bVerbose,
                                 .quiet = opt.bQuiet, .pin_threads = opt.bThreads};
    p_worker[0] = new tds_worker(reader, &crypt, /*hash_index=*/0, &hFileIn1,
                                 /*h_file_unaligned=*/nullptr, &hFileLog, p_buffer, block,
                                 ring_log2);
    if (opt.bSingle) {
        p_worker[0]->in_flight_depth = plan.reads_in_flight;
        return 0;
    }

    if (opt.bWrite) {
        const tds_worker_plan writer{.bench = opt.bBench, .verbose = opt.bVerbose,
                                     .quiet = opt.bQuiet, .pin_threads = opt.bThreads,
                                     .writer = true};
        p_worker[1] = new tds_worker(writer, &crypt, /*hash_index=*/1, &hFileOut,
                                     &hFileOutUnaligned, &hFileLog, p_buffer, block, ring_log2);
    } else {
        p_worker[1] = new tds_worker(reader, &crypt, /*hash_index=*/1, &hFileIn2,
                                     /*h_file_unaligned=*/nullptr, &hFileLog,
                                     p_buffer + (block << ring_log2), block, ring_log2);
    }
    p_worker[0]->in_flight_depth = plan.reads_in_flight;
    p_worker[1]->in_flight_depth = opt.bWrite ? plan.writes_in_flight : plan.reads_in_flight;
    p_worker[0]->partner = p_worker[1];
    p_worker[1]->partner = p_worker[0];
    if (opt.bWrite) p_worker[1]->writer.sparse = opt.bSparse;
    // A copy's requests span several buffers (the plan's span).
    p_worker[0]->span = plan.span;
    p_worker[1]->span = plan.span;
    return 0;
}
