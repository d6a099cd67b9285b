// TARN: the buffer plan (sizes of the buffers and of the rings, the memory
// for them) and the workers that use it.
#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "app/tarn.h"
#include "app/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_uring.h"

namespace {

unsigned log2_of(uint64_t power_of_two) {
    unsigned n = 0;
    while (power_of_two > 1) {
        power_of_two >>= 1;
        ++n;
    }
    return n;
}

// The buffer plan exceeds what 64 bits can count: reported like any other
// allocation that got no memory.
void report_no_memory() {
    print_format_stderr(ENOMEM, L"!! _aligned_malloc() failed to allocate RAM!");
}

// A digest or read benchmark of a file or device of at least this size gets
// a ring that holds several reads in flight; smaller inputs keep the small
// ring, which costs less to set up than the time they take to read.
constexpr uint64_t LARGE_SOURCE = 64ull << 20;
constexpr uint64_t LARGE_RING_LOG2 = 4;  // 16 buffers at least
// Past that, the ring grows with the source, to about an eighth of it and at
// most 64 buffers: 32 reads of 2 MiB in flight on a ring of 64 gave a 1 GiB
// digest 0.8-0.9 x the time of 16 on a ring of 16, two sources at once
// 0.6-0.8 x; 64 in flight gained nothing more.
constexpr uint64_t MAX_RING_LOG2 = 6;
constexpr uint64_t RING_SHARE_LOG2 = 3;

// The ring (log2 of its buffers) that a digest of file wants, or 0 when it
// is a stream or too small for a large ring. A file that is (almost) all in
// the page cache is read from there without reads in flight: it keeps the
// smallest large ring, which costs less to set up.
uint64_t large_ring_log2(rk_file& file, uint64_t page_size) {
    if (!file.is_open || file.kind() == rk_kind::stream) return 0;
    const int64_t size = file.get_size();
    if (size < static_cast<int64_t>(LARGE_SOURCE)) return 0;
    if (file.kind() == rk_kind::file && file.mostly_cached()) return LARGE_RING_LOG2;
    const uint64_t share = static_cast<uint64_t>(size) >> RING_SHARE_LOG2;
    uint64_t log2 = LARGE_RING_LOG2;
    while (log2 < MAX_RING_LOG2 && (page_size << (log2 + 1)) <= share) ++log2;
    return log2;
}

}  // namespace

// Sizes and allocates the buffer memory and builds the workers (none for
// the normalisation). 0, or -1 when no memory was obtained.
int TARN::allocateBuffers() {
    mem.verbose = !bQuiet && (bVerbose || bCompare || bWrite);
    // A two-buffer ring holds one read in flight at most: a digest or read
    // benchmark of a large source, without a -# form, gets a larger one.
    if (!bCountGiven && !bNormalize && !bWrite && !bCompare && (bHash || bPeak || bBench)) {
        const uint64_t large1 = large_ring_log2(hFileIn1, page_size);
        const uint64_t large2 = large_ring_log2(hFileIn2, page_size);
        const uint64_t large = large1 > large2 ? large1 : large2;
        if (count_log2 < large) count_log2 = large;
    }
    const bool two_readers = !bSingle && !bWrite;
    const uint64_t shift = bNormalize ? 6 : count_log2 + (two_readers ? 1 : 0);
    const uint64_t unit = mem.alignment;

    if (shift >= 64 || page_size > (UINT64_MAX >> shift)) {
        report_no_memory();
        return recordFailure(-1);
    }
    const uint64_t total = page_size << shift;
    uint64_t units;
    if (total < unit) {
        // Small buffers: the rings grow until they fill one unit.
        count_log2 += log2_of(unit / total);
        units = 1;
    } else {
        units = total / unit;
    }
    if (bNormalize) {
        // The normalisation holds its whole input in memory.
        const uint64_t bytes = normalizeBufferSize();
        if (bytes > UINT64_MAX - (unit - 1)) {
            report_no_memory();
            return recordFailure(-1);
        }
        units = (bytes + unit - 1) / unit;
        if (units == 0) units = 1;
    }

    if (mem.verbose) {
        const unsigned long long count = 1ULL << count_log2;
        if (page_size >= 1048576)
            print_err(L":: using %4llu MB blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(page_size / 1048576), count);
        else if (page_size <= 1023)
            print_err(L":: using %4llu B blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(page_size), count);
        else
            print_err(L":: using %4llu KB blocks for file IO, count %llu\n",
                      static_cast<unsigned long long>(page_size / 1024), count);
    }

    if (bVerbose && !bQuiet && !bNormalize) {
        const unsigned long long count = 1ull << count_log2;
        const unsigned long long reads = TDS_MAX_IN_FLIGHT < count ? TDS_MAX_IN_FLIGHT : count;
        const unsigned long long writes =
            TDS_MAX_WRITES_IN_FLIGHT < count ? TDS_MAX_WRITES_IN_FLIGHT : count;
        if (rk_uring_usable() && bWrite)
            print_err(L":: io_uring: up to %llu reads and %llu writes in flight per file or device\n",
                      reads, writes);
        else if (rk_uring_usable())
            print_err(L":: io_uring: up to %llu reads in flight per file or device\n", reads);
        else if (bWrite)
            print_err(L":: one read and one write at a time\n");
        else
            print_err(L":: one read at a time\n");
    }

    mem.allocate_ram(units);
    p_buffer = mem.address;
    if (!p_buffer) return recordFailure(-1);

    if (bNormalize) {
        p_samples = reinterpret_cast<int16_t*>(p_buffer);
        return 0;
    }

    p_worker[0] = new tds_worker(&crypt, /*hash_index=*/0, &hFileIn1, /*h_file_unaligned=*/nullptr,
                                 &hFileLog, p_buffer, page_size, count_log2, bCompare, bPeak, bBench,
                                 bVerbose, bQuiet, bThreads, /*is_writer=*/false);
    if (bSingle) return 0;

    if (bWrite)
        p_worker[1] = new tds_worker(&crypt, /*hash_index=*/1, &hFileOut, &hFileOutUnaligned,
                                     &hFileLog, p_buffer, page_size, count_log2,
                                     /*do_compare=*/false, /*do_peak=*/false, bBench, bVerbose,
                                     bQuiet, bThreads, /*is_writer=*/true);
    else
        p_worker[1] = new tds_worker(&crypt, /*hash_index=*/1, &hFileIn2,
                                     /*h_file_unaligned=*/nullptr, &hFileLog,
                                     p_buffer + (page_size << count_log2), page_size, count_log2,
                                     bCompare, bPeak, bBench, bVerbose, bQuiet, bThreads,
                                     /*is_writer=*/false);
    p_worker[0]->partner = p_worker[1];
    p_worker[1]->partner = p_worker[0];
    if (bWrite) p_worker[1]->sparse = bSparse;
    if (bWrite && !bRetry) {
        // A copy reads and writes requests of several buffers, but never
        // more than a quarter of the ring, so that reads and writes overlap.
        // Not with -retry: on a failing disk a request that fails costs a
        // failing read of the medium more than a read of one buffer, and
        // each of them can take seconds there.
        uint64_t span = page_size < TDS_SPAN_BYTES ? TDS_SPAN_BYTES / page_size : 1;
        const uint64_t quarter = (uint64_t{1} << count_log2) / 4;
        if (span > quarter) span = quarter > 0 ? quarter : 1;
        p_worker[0]->span = span;
        p_worker[1]->span = span;
    }
    return 0;
}
