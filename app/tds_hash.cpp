// tds_worker::th_hash: the digest stage, which feeds a reader's buffers into
// its digest context and tracks the peak of the stream read as 16-bit samples.
#include <cstdio>
#include <cwchar>

#include "app/normalize.h"
#include "app/tds_worker.h"
#include "platform/rk_print.h"

namespace {

// The digest engine gets each buffer in pieces of this size, the next piece
// being prefetched into the cache while the engine works on the current one.
// Data just read by direct I/O is not in the cache, and the engine runs
// markedly faster on pieces that are.
constexpr uint64_t PIECE = 32768;

void prefetch(const uint8_t* data, uint64_t length) {
    for (uint64_t i = 0; i < length; i += 64) __builtin_prefetch(data + i);
}

}  // namespace

// Consumes the ring in order until the end marker, a stop code, or the end
// of a reader that left nothing more. Returns status: 0, -1 when the digest
// engine refused data, or the full-scale peak of a peak-only run.
int tds_worker::th_hash() {
    for (;;) {
        const uint64_t s = n_hash.load(std::memory_order_relaxed);
        bool end = false;
        while (n_read.load(std::memory_order_acquire) == s) {
            if (status.load(std::memory_order_acquire) != 0 ||
                (done.load(std::memory_order_acquire) &&
                 n_read.load(std::memory_order_acquire) == s)) {
                end = true;
                break;
            }
            h_event_read.signal();  // the reader may be waiting for room
            h_event_hash.wait();
        }
        if (end || status.load(std::memory_order_acquire) != 0) break;

        const uint64_t ip = s & index_mask;
        const int64_t got = p_read_count[ip].load(std::memory_order_acquire);
        if (got <= 0) {  // the end marker: the whole stream went through
            digest_complete.store(true, std::memory_order_release);
            break;
        }
        const uint8_t* const buffer = pp_DATA[ip];
        const uint64_t length = static_cast<uint64_t>(got);

        if (do_hash) {
            bool refused = false;
            prefetch(buffer, length < PIECE ? length : PIECE);
            for (uint64_t at = 0; at < length && !refused; at += PIECE) {
                const uint64_t piece = length - at < PIECE ? length - at : PIECE;
                if (at + piece < length) {
                    const uint64_t ahead = length - at - piece;
                    prefetch(buffer + at + piece, ahead < PIECE ? ahead : PIECE);
                }
                refused = p_HASH->hash_data(hash_index, buffer + at, piece) != 0;
            }
            if (refused) {
                stop_run(-1);
                print_err(L"p_HASH->hash_data failed\n");
                break;
            }
        }
        if (do_peak && peak_value <= 32766) {
            peak_value = peakDetector(reinterpret_cast<const int16_t*>(buffer), length >> 1,
                                      peak_value);
            // Full scale: nothing more can be learned from this stream. Only
            // a stream that nothing else consumes stops here; a digest, a
            // comparison or a copy needs every buffer.
            if (peak_value > 32766 && !do_hash && !do_compare.load(std::memory_order_acquire) &&
                !feeds_writer.load(std::memory_order_acquire)) {
                stop_run(peak_value, false);
                break;
            }
        }

        release_buffer(n_hash, s + 1);
    }
    h_event_read.signal();
    return status.load(std::memory_order_acquire);
}
