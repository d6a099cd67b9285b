// tds_worker::th_hash: the digest stages, which feed a reader's buffers into
// their digest contexts (one stage per algorithm when several digests are
// computed in one pass) and track the peak of the stream read as 16-bit
// samples (the first stage).
#include <cstdio>
#include <cwchar>
#include <new>

#include "app/audio/normalize.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"

// Consumes the ring in order until the end marker, a stop code, or the end
// of a reader that left nothing more. Returns status: 0, -1 when the digest
// engine refused data, or the full-scale peak of a peak-only run.
int tds_worker::th_hash() { return th_hash_stage(digest.first, do_peak); }

// One digest stage: feeds every completed buffer into its engine (context
// digest.index) when do_hash is set, tracks the peak when `peak` is set,
// and releases each buffer by advancing its own counter of the ring; the
// reader signals its event. Several stages on one ring each see every
// buffer; the reader refills a slot once all of them have released it.
int tds_worker::th_hash_stage(tds_digest_stage& stage, bool peak) {
    std::atomic<uint64_t>& released = *stage.released;
    int32_t& peak_value = digest.peak_value;
    for (;;) {
        const uint64_t s = released.load(std::memory_order_relaxed);
        bool end = false;
        while (ring.completed() == s) {
            if (status.load(std::memory_order_acquire) != 0 ||
                (done.load(std::memory_order_acquire) && ring.completed() == s)) {
                end = true;
                break;
            }
            h_event_read.signal();  // the reader may be waiting for room
            stage.event.wait();
        }
        if (end || status.load(std::memory_order_acquire) != 0) break;

        const int64_t got = ring.length(s);
        if (tds_ring::end_marker(got)) {  // the whole stream went through
            stage.complete.store(true, std::memory_order_release);
            break;
        }
        const uint8_t* const buffer = ring.buffer(s);
        const uint64_t length = static_cast<uint64_t>(got);

        if (do_hash) {
            // The whole buffer in one call, which measured faster than a feed
            // of prefetched pieces (see RK_CRYPT::hash_data).
            const bool refused = stage.engine->hash_data(digest.index, buffer, length) != 0;
            if (refused) {
                stop_run(-1);
                print_err(L"p_HASH->hash_data failed\n");
                break;
            }
        }
        if (peak && peak_value <= 32766) {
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

        release_buffer(released, s + 1);
    }
    h_event_read.signal();
    return status.load(std::memory_order_acquire);
}

int tds_worker::add_digest_stage(RK_CRYPT* engine) {
    tds_digest_stage* stage = new (std::nothrow) tds_digest_stage;
    if (!stage) return -1;
    stage->worker = this;
    stage->engine = engine;
    stage->released = &ring.add_digest_counter();
    stage->event.init(false, false);
    digest.more.emplace_back(stage);
    return 0;
}

bool tds_worker::digests_complete() const {
    if (!digest.first.complete.load(std::memory_order_acquire)) return false;
    if (!do_hash) return true;
    for (const auto& stage : digest.more)
        if (!stage->complete.load(std::memory_order_acquire)) return false;
    return true;
}

uint64_t tds_worker::hash_released() const {
    return ring.released_by_digests(do_hash ? 1 + digest.more.size() : 1);
}

void tds_worker::signal_digest_stages() {
    digest.each([](tds_digest_stage& stage) { stage.event.signal(); });
}

void tds_worker::close_digest_stages() {
    signal_digest_stages();
    digest.each([](tds_digest_stage& stage) { stage.event.close(); });
}

void* th_hash_more_bootstrap(void* stage_pointer) {
    tds_digest_stage* stage = static_cast<tds_digest_stage*>(stage_pointer);
    stage->worker->th_hash_stage(*stage, /*peak=*/false);
    return nullptr;
}
