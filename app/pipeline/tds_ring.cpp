// tds_ring: the tables of the ring and its operations (see the protocol in
// the header).
#include "app/pipeline/tds_ring.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rk_print.h"

// The members are initialised in the order the header declares them, so count is set before calloc
// uses it. With count_log2 = 4 there are 16 slots and the mask is 15, so buffer 18 lives in slot
// 2.
tds_ring::tds_ring(uint8_t* memory, uint64_t page_size, uint64_t count_log2)
    : page_size(page_size),
      count(uint64_t{1} << count_log2),
      index_mask((uint64_t{1} << count_log2) - 1),
      pp_DATA(static_cast<uint8_t**>(calloc(count, sizeof(*pp_DATA)))),
      p_read_count(nullptr) {
    if (!pp_DATA) {
        print_err(L"pp_DATA = (uint8_t **)malloc(count * sizeof(*pp_DATA));  failed to allocate "
                  L"memory\n");
        exit(12);
    }
    p_read_count = new (std::nothrow) std::atomic<int64_t>[count]();
    if (!p_read_count) {
        print_err(L"p_read_count = (ssize_t *)malloc(count * sizeof(*p_read_count));  failed to "
                  L"allocate memory\n");
        exit(12);
    }
    for (uint64_t i = 0; i < count; ++i) pp_DATA[i] = memory + i * page_size;
    hole.assign(count, 0);
    // The first counter must exist once construction ends: tds_worker's constructor stores its
    // address.
    released_by_digest.emplace_back(0);
}

tds_ring::~tds_ring() {
    memset(pp_DATA, 0, count * sizeof(*pp_DATA));
    free(pp_DATA);
    pp_DATA = nullptr;
    for (uint64_t i = 0; i < count; ++i) p_read_count[i].store(0, std::memory_order_relaxed);
    delete[] p_read_count;
    p_read_count = nullptr;
}

// n_read goes last because its release store publishes the hole mark and the count; a consumer
// that saw it earlier could use the slot's previous values.
void tds_ring::complete(uint64_t s, int64_t got, uint8_t in_hole) {
    hole[s & index_mask] = in_hole;
    p_read_count[s & index_mask].store(got, std::memory_order_release);
    n_read.store(s + 1, std::memory_order_release);
}

uint64_t tds_ring::released_by_digests(size_t digests) const {
    if (digests == 0) return completed();
    uint64_t least = released_by_digest[0].load(std::memory_order_acquire);
    for (size_t i = 1; i < digests && i < released_by_digest.size(); ++i) {
        const uint64_t n = released_by_digest[i].load(std::memory_order_acquire);
        if (n < least) least = n;
    }
    return least;
}

// With 16 slots, buffer 16 reuses slot 0: at a released count of 0 the difference is 16 and the
// slot is taken, at 1 it is 15 and free. The subtraction is unsigned, so a counter must not pass
// s.
bool tds_ring::slot_free(uint64_t s, const tds_ring_readers& readers) const {
    if (readers.digests != 0 && s - released_by_digests(readers.digests) >= count) return false;
    if (readers.compare && s - released_by_compare.load(std::memory_order_acquire) >= count)
        return false;
    if (readers.writer && s - released_by_writer.load(std::memory_order_acquire) >= count)
        return false;
    return true;
}

std::atomic<uint64_t>& tds_ring::add_digest_counter() {
    return released_by_digest.emplace_back(0);
}

void tds_ring::restart() {
    // The 1 is a placeholder, not a byte count: a 0 here would satisfy end_marker.
    p_read_count[0].store(1);
    n_read.store(0);
    released_by_compare.store(0);
    released_by_writer.store(0);
    for (std::atomic<uint64_t>& counter : released_by_digest) counter.store(0);
}
