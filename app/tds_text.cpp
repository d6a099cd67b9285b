// tds_worker::th_text: the progress line of a run, redrawn about ten times a
// second on the primary.
#include <cstdio>
#include <cwchar>

#include "app/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_timer.h"

// The end of the progress line on a terminal: the share of progress_total
// done, by the slower stream (every counted buffer as full), and the time
// left at the average rate so far: "[ 42.0%] 0:01:23 left". Not printed when
// a difference record came after the line, which is then no longer the
// last line.
void tds_worker::print_share_done(uint64_t elapsed) {
    uint64_t shown = n_shown.load(std::memory_order_acquire);
    if (partner) {
        const uint64_t other = partner->n_shown.load(std::memory_order_acquire);
        if (other < shown) shown = other;
    }
    uint64_t bytes = shown * page_size;
    if (bytes > progress_total) bytes = progress_total;
    const double share = static_cast<double>(bytes) / static_cast<double>(progress_total);
    uint64_t left_s = 0;
    if (bytes != 0)
        left_s = static_cast<uint64_t>(static_cast<double>(elapsed) * (1.0 - share) / share / 1000.0 + 0.5);
    print_lock();
    if (!dump_shown.load(std::memory_order_acquire)) {
        if (bytes == 0)
            print_err(L"[%5.1f%%] -:--:-- left ", share * 100.0);
        else
            print_err(L"[%5.1f%%] %llu:%02llu:%02llu left ", share * 100.0,
                      static_cast<unsigned long long>(left_s / 3600),
                      static_cast<unsigned long long>(left_s / 60 % 60),
                      static_cast<unsigned long long>(left_s % 60));
    }
    print_unlock();
}

// Redraws the progress line until either worker's slot 0 has ended (the
// writer's, in a copy); called
// once more by th_main after the joins, when it prints the final line at
// once. Returns status.
int tds_worker::th_text() {
    tds_worker* const P = partner;
    const uint64_t units = page_size >> 9;  // the buffer size in 512-byte units
    for (;;) {
        // The reader marks each non-empty buffer itself; catch up on one it
        // has not marked yet, else sleep until the reader ends or 100 ms pass.
        const uint64_t nr = n_read.load(std::memory_order_acquire);
        bool fresh = false;
        if (n_shown.load(std::memory_order_acquire) != nr && nr != 0 &&
            p_read_count[(nr - 1) & index_mask].load(std::memory_order_acquire) != 0) {
            n_shown.store(nr, std::memory_order_release);
            fresh = true;
        }
        if (!fresh) h_event_text.wait_time(100);

        // A copy goes on until its writer has written what was read.
        const bool over = P && P->is_writer ? P->done.load(std::memory_order_acquire)
                                            : done.load(std::memory_order_acquire) ||
                                                  (P && P->done.load(std::memory_order_acquire));
        RK_TIME now;
        uint64_t elapsed = static_cast<uint64_t>(now.get_tick_count()) - time_start;
        // A run over within its first millisecond (a small cached source)
        // still gets its last line, its rate taken over one millisecond.
        if (elapsed == 0 && over) elapsed = 1;
        if (elapsed != 0) {
            // The line and the clearing of dump_shown are one step on the
            // stream (see the compare stage). The time goes to standard
            // output after that, so that a stalled standard output never
            // holds up a difference record.
            print_lock();
            const uint64_t shown_w = n_shown.load(std::memory_order_acquire);
            const uint64_t mb_w = (shown_w * units) >> 11;
            if (P) {
                const uint64_t shown_p = P->n_shown.load(std::memory_order_acquire);
                const uint64_t mb_p = (shown_p * units) >> 11;
                const uint64_t slower = shown_w < shown_p ? shown_w : shown_p;
                int64_t ahead = static_cast<int64_t>(n_read.load(std::memory_order_acquire) -
                                                     P->n_read.load(std::memory_order_acquire));
                // Two readers that wait for nobody (a read benchmark of two
                // sources) drift apart without bound; the figure is a count
                // of buffers in the ring, so it stays within the ring.
                const int64_t ring = static_cast<int64_t>(count);
                if (ahead > ring) ahead = ring;
                if (ahead < -ring) ahead = -ring;
                print_err(L"\r[%6llu:%6llu][%3llu MB/s] [%4lli/%3llu] ",
                          static_cast<unsigned long long>(mb_w), static_cast<unsigned long long>(mb_p),
                          static_cast<unsigned long long>(((slower * units) >> 11) * 1000 / elapsed),
                          static_cast<long long>(ahead), static_cast<unsigned long long>(count));
            } else {
                print_err(L"\r[%6llu][%3llu MB/s] ", static_cast<unsigned long long>(mb_w),
                          static_cast<unsigned long long>(mb_w * 1000 / elapsed));
            }
            dump_shown.store(false, std::memory_order_release);
            print_unlock();
            print_time_short(elapsed);
            if (progress_total != 0) print_share_done(elapsed);
        }
        if (over) return status.load(std::memory_order_acquire);
    }
}
