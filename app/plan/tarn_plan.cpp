// The buffer plan: sizes of the buffers and of the rings, the memory for
// them, the requests in flight and the span of a copy's requests, direct or
// cached I/O, the engine.
#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "app/plan/tarn_plan.h"
#include "app/pipeline/tds_engine.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"

namespace {

unsigned log2_of(uint64_t power_of_two) {
    unsigned n = 0;
    while (power_of_two > 1) {
        power_of_two >>= 1;
        ++n;
    }
    return n;
}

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
uint64_t large_ring_log2(const PlanFile& file, uint64_t page_size) {
    if (!file.open || file.kind == rk_kind::stream) return 0;
    const int64_t size = file.size;
    if (size < static_cast<int64_t>(PLAN_LARGE_SOURCE)) return 0;
    if (file.kind == rk_kind::file && file.mostly_cached) return LARGE_RING_LOG2;
    const uint64_t share = static_cast<uint64_t>(size) >> RING_SHARE_LOG2;
    uint64_t log2 = LARGE_RING_LOG2;
    while (log2 < MAX_RING_LOG2 && (page_size << (log2 + 1)) <= share) ++log2;
    return log2;
}

// The ring a run asks for before the memory is laid out: the -# form's, or
// by the mode: a copy 64 buffers, a comparison 16, a check 16 at least; a
// digest or read benchmark of a large source a larger one (a two-buffer
// ring holds one read in flight at most).
uint64_t asked_ring_log2(const PlanRequest& q) {
    uint64_t ring = q.count_log2;
    if (q.count_given) return ring;
    if (!q.single && q.write) ring = 6;
    else if (!q.single && q.compare) ring = 4;
    if (q.purpose == PlanPurpose::check && ring < 4) ring = 4;
    if (plan_reads_sources(q)) {
        const uint64_t large1 = large_ring_log2(q.source[0], q.block);
        const uint64_t large2 = large_ring_log2(q.source[1], q.block);
        const uint64_t large = large1 > large2 ? large1 : large2;
        if (ring < large) ring = large;
    }
    return ring;
}

// The memory of a pipeline run or a normalisation: the rings of both
// readers (one ring for one source or a copy, whose writer shares it),
// grown until they fill one unit; the normalisation's whole input.
void lay_out_memory(const PlanRequest& q, Plan& p) {
    const bool two_readers = !q.single && !q.write;
    p.rings = two_readers ? 2 : 1;
    const uint64_t shift = q.normalize ? 6 : p.ring_log2 + (two_readers ? 1 : 0);
    const uint64_t unit = q.unit;
    if (shift >= 64 || p.block > (UINT64_MAX >> shift)) {
        p.fits = false;
        return;
    }
    const uint64_t total = p.block << shift;
    if (total < unit) {
        p.ring_log2 += log2_of(unit / total);  // small buffers: the rings fill one unit
        p.units = 1;
    } else {
        p.units = total / unit;
    }
    if (q.normalize) {
        // The normalisation holds its whole input in memory.
        if (q.normalize_bytes > UINT64_MAX - (unit - 1)) {
            p.fits = false;
            return;
        }
        p.units = (q.normalize_bytes + unit - 1) / unit;
        if (p.units == 0) p.units = 1;
    }
}

// Buffers that one read or write request of a copy spans: TDS_SPAN_BYTES,
// but never more than a quarter of the ring, so that reads and writes
// overlap. One buffer with -retry: on a failing disk a request that fails
// costs a failing read of the medium more than a read of one buffer, and
// each of them can take seconds there.
uint64_t copy_span(const PlanRequest& q, const Plan& p) {
    if (q.purpose != PlanPurpose::run || !q.write || q.retry || q.normalize) return 1;
    uint64_t span = p.block < TDS_SPAN_BYTES ? TDS_SPAN_BYTES / p.block : 1;
    const uint64_t quarter = p.buffers() / 4;
    if (span > quarter) span = quarter > 0 ? quarter : 1;
    return span;
}

}  // namespace

bool plan_direct(bool buffered) { return !buffered; }

bool plan_reads_sources(const PlanRequest& q) {
    return !q.count_given && !q.normalize && !q.write && !q.compare &&
           (q.hash || q.peak || q.bench);
}

Plan make_plan(const PlanRequest& q) {
    Plan p;
    p.block = q.block;
    p.direct = plan_direct(q.buffered);
    p.in_flight = q.uring;
    const uint64_t unit = q.unit;
    switch (q.purpose) {
    case PlanPurpose::write_bench:
        p.ring_log2 = 0;
        p.units = q.block / unit + (q.block % unit ? 1 : 0);
        if (p.units == 0) p.units = 1;
        return p;
    case PlanPurpose::verify_compare:
    case PlanPurpose::verify_digest: {
        // The read-back's rings of at most 16 buffers: the target, and the
        // source read again unless the digest stands for it.
        p.ring_log2 = q.count_log2 > 4 ? 4 : q.count_log2;
        p.rings = q.purpose == PlanPurpose::verify_digest ? 1 : 2;
        const uint64_t bytes = (q.block << p.ring_log2) * p.rings;
        p.units = (bytes + unit - 1) / unit;
        break;
    }
    case PlanPurpose::run:
    case PlanPurpose::check:
        p.ring_log2 = asked_ring_log2(q);
        lay_out_memory(q, p);
        break;
    }
    p.reads_in_flight = TDS_MAX_IN_FLIGHT < p.buffers() ? TDS_MAX_IN_FLIGHT : p.buffers();
    p.writes_in_flight =
        TDS_MAX_WRITES_IN_FLIGHT < p.buffers() ? TDS_MAX_WRITES_IN_FLIGHT : p.buffers();
    if (!p.in_flight) p.reads_in_flight = p.writes_in_flight = 1;
    p.span = copy_span(q, p);
    return p;
}

Plan plan_read_back(const Plan& copy, bool by_digest, uint64_t unit) {
    PlanRequest q;
    q.purpose = by_digest ? PlanPurpose::verify_digest : PlanPurpose::verify_compare;
    q.block = copy.block;
    q.count_log2 = copy.ring_log2;
    q.buffered = !copy.direct;
    q.unit = unit;
    q.uring = copy.in_flight;
    return make_plan(q);
}

bool plan_fits_memory(const Plan& plan, uint64_t held) { return plan.fits && plan.units <= held; }
