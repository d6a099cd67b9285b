// tds_rescue: what a reader records while it reads a failing source, and the
// narrowing of an unreadable buffer to the sectors that really fail (-retry).
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

class rk_file;
class tds_worker;

// An unreadable run of bytes, as positions of the source.
struct tds_bad_area {
    uint64_t position;
    uint64_t length;
};

// Give-up bounds of the narrowing of one buffer: the failing reads it may
// spend, and the milliseconds. A failing sector of a real disk can take
// seconds to fail, so the whole buffer is bounded, not each read.
constexpr uint64_t RETRY_FAILED_READS_MAX = 64;
constexpr int64_t RETRY_TIME_MAX_MS = 10000;

// The rescue record of one reader's stream. Written by that reader's thread
// only (areas, events, delivered, interrupted); read by the main thread after
// every stage has been joined, or before the stages start (retry).
class tds_rescue {
public:
    bool retry = false;           // narrow unreadable buffers to sectors (-retry)
    uint64_t start = 0;           // source position of the first byte read
    uint64_t delivered = 0;       // bytes completed into the ring, fill included
    uint64_t events = 0;          // unreadable-block lines printed
    std::vector<tds_bad_area> areas;  // delivered as 0xAD, in order, merged when adjacent
    // Delivered as 0xAD without having been read (-retry gave up on their
    // buffer): neither read nor known to be unreadable.
    std::vector<tds_bad_area> untried;
    // The reader stopped on an interrupt (release store; acquire loads).
    std::atomic<bool> interrupted{false};

    // True when an interrupt asks the run to stop; the reader then completes
    // no further buffer (the one in flight has been completed already).
    bool stop_requested();
    // Adds [position, position + length) to the areas.
    void record(uint64_t position, uint64_t length);
    // Bytes of the areas.
    uint64_t bad_bytes() const;
};

// Reads [position, position + len) of h_file into buffer again after the
// whole read failed with EIO: pieces are halved down to `sector` bytes, good
// pieces are delivered as read and failing sectors as 0xAD, and each run of
// failing sectors is added to `bad` (positions of the source). `capacity` is
// the room of the buffer (a final piece may be read rounded up to a sector
// within it). The narrowing of one buffer gives up after
// RETRY_FAILED_READS_MAX failing reads or RETRY_TIME_MAX_MS; what it has not
// read by then is delivered as 0xAD and added to `untried`, not to `bad`:
// nothing says those bytes cannot be read.
// Return: 0 with h_file positioned at position + len; or the error number
// of a read that failed otherwise than with EIO or of a seek, and then the
// buffer cannot be stepped over.
int tds_narrow(rk_file* h_file, uint8_t* buffer, uint64_t position, uint64_t len,
               uint64_t capacity, uint64_t sector, std::vector<tds_bad_area>& bad,
               std::vector<tds_bad_area>& untried);

// Steps over the unreadable part of a buffer: `step` bytes at `buffer`,
// which stand for the source's bytes from `position` on. `rereadable`: the
// source can be read again at a position; a stream that keeps no position
// (a pipe) has its position counted by the reader from the bytes it has
// read. It prints the unreadable-block line, counts it in crc_count, sets
// bad_start to the position when a run of unreadable blocks begins there,
// and delivers the bytes as 0xAD; with rescue->retry (and a rereadable
// source) the part is narrowed first (tds_narrow, within `capacity` bytes of
// buffer) and only the failing sectors are delivered as 0xAD, one line per
// run of them. `positioned`: the reader reads at explicit positions;
// otherwise the source's own position is moved past the part (a source that
// cannot be moved cannot be stepped over). `rescue` may be null (no retry,
// nothing recorded). Returns 0 when the part is delivered; otherwise the
// error number that ends the stream: 5 when it cannot be stepped over, or
// the error of a narrowing read.
int tds_step_over(tds_rescue* rescue, rk_file* h_file, tds_worker* screen, uint8_t* buffer,
                  int64_t position, bool rereadable, uint64_t step, uint64_t capacity,
                  bool positioned, uint64_t page_size, uint64_t& crc_count, uint64_t& bad_start);

// The unreadable-block line " addr %llx  page %llx  CRC %llu", with
// "  length %llx" after it when length is not 0 (a narrowed run). It starts
// on a line of its own when the progress line of `screen` is showing.
void print_unreadable(tds_worker* screen, uint64_t position, uint64_t page_size, uint64_t crc,
                      uint64_t length);
