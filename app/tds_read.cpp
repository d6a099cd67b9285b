// tds_worker::th_read: the reader stage, producer of a reader worker's ring.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/tds_rescue.h"
#include "app/tds_worker.h"
#include "platform/rk_print.h"

namespace {

constexpr int EIO_ERROR = 5;           // an unreadable block
constexpr uint64_t IO_UNIT = 4096;     // the alignment direct I/O asks for

// Reads up to len bytes into buffer. A stream of unknown size (a pipe) may
// hand over less than it has; it is read again until the buffer is full or a
// read returns 0, so that every buffer but the last of such a stream is full.
// The count, or -1 with h_file->error set.
int64_t read_buffer(rk_file* h_file, uint8_t* buffer, uint64_t len, bool top_up) {
    int64_t got = h_file->read(buffer, len);
    if (got <= 0 || !top_up) return got;
    uint64_t filled = static_cast<uint64_t>(got);
    while (filled < len) {
        got = h_file->read(buffer + filled, len - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(filled);
}


}  // namespace

// Fills the ring from h_file until the stream ends, a stop code is set or
// the partner's stream has ended (see the ring protocol in the header).
// Returns status: 0, the error number of a read that failed for good, or the
// code another stage set.
int tds_worker::th_read() {
    tds_worker* const P = partner;
    int64_t size = h_file->get_size_file();
    bool clamp = false;
    if (size == -1) {
        size = h_file->get_size();
        clamp = size > 0;
    }
    size_total = size > 0 ? static_cast<uint64_t>(size) : 0;
    start_position = h_file->get_file_pointer();
    size_left = size_total;
    if (size_total != 0 && start_position > 0) {
        // A resumed copy reads from where the target ends.
        const uint64_t at = static_cast<uint64_t>(start_position);
        size_left = at < size_total ? size_total - at : 0;
    }
    // Direct I/O needs an aligned file position; a source positioned
    // elsewhere (a resume onto a target whose length is no multiple of the
    // unit) is read through the page cache instead.
    if (start_position > 0 && start_position % IO_UNIT != 0) leave_direct_io(h_file);
    // A limited stream ends after read_limit bytes: its last read asks for
    // whole units (direct I/O), and only the bytes within the limit count.
    const bool limited = read_limit != 0 && size_total != 0 && size_left > read_limit;
    if (limited) {
        size_left = read_limit;
        clamp = true;
    }

    // Consumers are fixed for the whole stream, except that the compare stage
    // and the writer may leave early.
    const bool digest = do_hash || do_peak;
    const bool reads_alone = bench && !digest && !do_compare.load() && !feeds_writer.load();
    const bool top_up = size_total == 0;
    // Whether this stream ends with its partner's: a copy ends when its
    // writer has; a comparison needs at most one buffer past the shorter
    // stream. A stream that is digested is read to its end in any case, so
    // that its digest and peak cover all of it.
    const bool follows_partner = P && (P->is_writer || !digest);
    uint64_t len = page_size;
    uint64_t crc_count = 0;
    uint64_t bad_start = 0;
    uint64_t ip = 0;
    p_read_count[0].store(1, std::memory_order_relaxed);
    int64_t last = 1;

    while (last > 0) {
        const bool comp = do_compare.load(std::memory_order_acquire);
        const bool writer = feeds_writer.load(std::memory_order_acquire);
        if (!reads_alone && !digest && !comp && !writer) break;  // nobody reads the ring
        // An interrupt stops the run: no further buffer is read.
        if (rescue && rescue->stop_requested()) break;

        const uint64_t nr = n_read.load(std::memory_order_relaxed);
        ip = nr & index_mask;

        // Wait for room: the slot is free once every active consumer has
        // released the buffer that lies count buffers back.
        bool stop = false;
        for (;;) {
            bool full = false;
            if (digest && nr - hash_released() >= count) full = true;
            if (!full && (do_compare.load(std::memory_order_acquire) ||
                          feeds_writer.load(std::memory_order_acquire)) &&
                nr - n_comp.load(std::memory_order_acquire) >= count)
                full = true;
            if (!full) break;
            if (follows_partner && P->done.load(std::memory_order_acquire)) {
                stop = true;
                break;
            }
            // Another stage stopped the run: the slot may still be held, so
            // nothing more is read into it.
            if (status.load(std::memory_order_acquire) != 0) {
                stop = true;
                break;
            }
            h_event_read.wait();
        }
        if (stop) break;
        // The partner's stream has ended: read at most one buffer past it.
        if (follows_partner && P->done.load(std::memory_order_acquire) &&
            P->n_read.load(std::memory_order_acquire) < nr)
            break;

        if (clamp && size_left < page_size) {
            len = size_left;
            const uint64_t units = (size_left + IO_UNIT - 1) / IO_UNIT * IO_UNIT;
            if (limited && units <= page_size) len = units;
        }

        int64_t got;
        uint8_t* const buffer = pp_DATA[ip];
        if (size_total != 0 && size_left == 0) {
            got = 0;  // the end marker, without a read
        } else {
            // The error of this buffer's read; it becomes the worker's status
            // only when the read failed for good, so that no other stage sees
            // a stop code for a block that is stepped over.
            int32_t error = 0;
            got = read_buffer(h_file, buffer, len, top_up);
            if (limited && got > static_cast<int64_t>(size_left)) got = static_cast<int64_t>(size_left);
            if (got >= 0) bad_start = 0;
            if (got < 0) {
                got = 0;
                error = static_cast<int32_t>(h_file->error);
                if (size_left > 0 && size_left < page_size) {
                    // A short last read refused by the source: ask for exactly
                    // the bytes left.
                    error = 0;
                    got = h_file->read(buffer, size_left);
                    if (got < 0) {
                        got = 0;
                        error = static_cast<int32_t>(h_file->error);
                    }
                }
            }
            if (error == EIO_ERROR) {
                // An unreadable block: reported, stepped over and delivered
                // as 0xAD (narrowed to its sectors with -retry), in every
                // mode. A stream of known size is not made longer than it is.
                const uint64_t step = size_total != 0 && size_left < len ? size_left : len;
                tds_worker* const screen = primary || !P ? this : P;
                error = tds_step_over(rescue, h_file, screen, buffer, step, page_size, crc_count,
                                      bad_start);
                if (error == 0) got = static_cast<int64_t>(step);
            }
            if (error != 0) {
                // The read failed for good: no end marker for this buffer; the
                // consumers end through done and status.
                status.store(error, std::memory_order_release);
                print_format_stderr(error, L"\nh_file->read(pp_DATA[ip])");
                failed.store(true, std::memory_order_release);
                read_failed.store(true, std::memory_order_release);
                if (writer && P) {
                    if (error == EIO_ERROR) {
                        const int64_t from = start_position > 0 ? start_position : 0;
                        const int64_t offset = static_cast<int64_t>(bad_start) - from;
                        P->cut_position.store(offset > 0 ? offset : 0, std::memory_order_release);
                    }
                    P->status.store(-1, std::memory_order_release);
                }
                break;
            }
        }

        // Complete the buffer: its count first, then the counter.
        p_read_count[ip].store(got, std::memory_order_release);
        n_read.store(nr + 1, std::memory_order_release);
        bytes_read += static_cast<uint64_t>(got);
        if (got != 0) n_shown.store(nr + 1, std::memory_order_release);
        if (size_total != 0) {
            const uint64_t taken = static_cast<uint64_t>(got);
            size_left = taken < size_left ? size_left - taken : 0;
        }
        last = got;
        if (rescue) rescue->delivered += static_cast<uint64_t>(got);

        if (P && feeds_writer.load(std::memory_order_acquire)) P->h_event_read.signal();
        if (digest) signal_digest_stages();
        if (do_compare.load(std::memory_order_acquire)) (primary || !P ? this : P)->h_event_comp.signal();

        if (status.load(std::memory_order_acquire) != 0) break;
    }

    // End of the stream: tell every consumer, and close the events they wait on.
    if (crc_count != 0) failed.store(true, std::memory_order_release);  // data is not the source's
    done.store(true);  // sequentially consistent: of two readers ending at once, one sees both done
    if (P && feeds_writer.load(std::memory_order_acquire)) {
        P->h_event_read.signal();
        P->h_event_read.close();
    }
    if (do_compare.load(std::memory_order_acquire)) {
        h_event_comp.signal();
        if (P) {
            P->h_event_comp.signal();
            if (P->done.load()) {
                h_event_comp.close();
                P->h_event_comp.close();
            }
        }
    }
    if (digest) {
        close_digest_stages();
    }
    h_event_text.signal();
    h_event_text.close();
    return status.load(std::memory_order_acquire);
}
