// tds_ring: the ring of buffers between a reader and the stages that
// consume what it reads (the digest stages, the compare stage, the writer
// of a copy).
//
// Ring protocol: buffer number s lives in slot s & index_mask. The reader
// completes a buffer by storing its byte count in p_read_count[slot] and then
// advancing n_read (release); a consumer reads n_read (acquire) before it
// touches the slot, and releases the buffer by advancing its own counter
// (release), which the reader reads (acquire) before refilling the slot. A
// completed count of 0 is the end marker. Every counter has one writing
// thread; there is no mutex. Threads wake each other with auto-reset events
// inside loops that re-read the counters; closing an event ends a stream.
// The named operations below are the only code that moves the counters and
// the counts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The consumers that hold slots of a ring at a moment; the room of its
// reader is the minimum over their release counters, so that a further
// consumer only adds a term to it.
struct tds_ring_readers {
    size_t digests = 0;    // digest stages reading: the first ones of released_by_digest
    bool compare = false;  // the compare stage
    bool writer = false;   // the writer of a copy
};

class tds_ring {
public:
    // 2^count_log2 buffers of page_size bytes each, one after the other from
    // memory (which the ring does not own), and one digest counter. Exits
    // with status 12 when the tables get no memory.
    tds_ring(uint8_t* memory, uint64_t page_size, uint64_t count_log2);
    ~tds_ring();
    tds_ring(const tds_ring&) = delete;
    tds_ring& operator=(const tds_ring&) = delete;

    const uint64_t page_size;
    const uint64_t count;       // buffers in the ring
    const uint64_t index_mask;  // count - 1
    uint8_t** pp_DATA;          // start of buffer i
    // Byte count of buffer i. Written by the reader before it advances n_read
    // (release); read by consumers after they load n_read (acquire).
    std::atomic<int64_t>* p_read_count;
    // hole[i] is set when buffer i was delivered as zeros without a read
    // (written before its count is released, like the count): 2 when its
    // bytes were cleared (a digest or a compare reads the ring, or it ends in
    // part of a unit), else 1. A writer writes no bytes of it.
    std::vector<uint8_t> hole;

    // The reader's counter: buffers completed.
    std::atomic<uint64_t> n_read{0};
    // Each consumer's counter: buffers it has released.
    std::atomic<uint64_t> released_by_compare{0};
    std::atomic<uint64_t> released_by_writer{0};
    // One per digest stage, the first stage's first; further ones are added
    // by add_digest_counter before the stages start (a deque keeps the
    // counters in place as it grows).
    std::deque<std::atomic<uint64_t>> released_by_digest;

    uint8_t* buffer(uint64_t s) const { return pp_DATA[s & index_mask]; }
    // Consumer: the buffers completed so far (acquire).
    uint64_t completed() const { return n_read.load(std::memory_order_acquire); }
    // Consumer: the byte count of a completed buffer s (acquire).
    int64_t length(uint64_t s) const {
        return p_read_count[s & index_mask].load(std::memory_order_acquire);
    }
    // A completed count that ends the stream.
    static bool end_marker(int64_t length) { return length <= 0; }

    // Reader: completes buffer s with `got` bytes (0: the end marker): the
    // hole mark and the count first, then n_read.
    void complete(uint64_t s, int64_t got, uint8_t in_hole = 0);
    // Consumer: releases every buffer before `next` by advancing its own
    // counter of this ring.
    static void release(std::atomic<uint64_t>& counter, uint64_t next) {
        counter.store(next, std::memory_order_release);
    }
    // The least count released over the first `digests` digest stages
    // (acquire loads); all of n_read when there are none.
    uint64_t released_by_digests(size_t digests) const;
    // Whether the slot of buffer s is free: every consumer in `readers` has
    // released the buffer count places before s. A ring that nobody reads
    // (a read benchmark) is always free.
    bool slot_free(uint64_t s, const tds_ring_readers& readers) const;
    // A further digest stage's counter. Main thread, before the stages start.
    std::atomic<uint64_t>& add_digest_counter();
    // The start of a run: every counter at 0, and no end marker in slot 0
    // before the reader completes buffer 0. Main thread.
    void restart();
};
