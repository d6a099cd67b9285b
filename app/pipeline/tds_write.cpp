// tds_worker::th_write: the writer stage of a copy, consumer of its partner
// reader's ring.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "app/pipeline/tds_engine.h"
#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_zero.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_sparse.h"

namespace {

// Zeros for the writes of a hole onto a stream.
alignas(RK_IO_UNIT) const uint8_t zero_page[1 << 16] = {};

}  // namespace

// Writes the buffers that the partner reader completes, in order, to h_file:
// the part of each buffer that is a multiple of the direct I/O unit directly
// from the ring, the unaligned tail of the last buffer either as a read-back
// page (a device, which has a fixed size) or through the page cache (a file
// or a stream, whose room is unlimited). One loop (write_loop) serves both
// engines: a file or device written directly has several whole buffers'
// writes in flight at once where the plan allows and the kernel offers a
// submission ring; everything else (a stream, the tail, whatever follows a
// write that did not land whole) is written one call at a time.
// Returns status: 0, or the error number of the failed write, read-back or
// positioning.
int tds_worker::th_write() {
    tds_worker* const P = partner;
    if (!P) {
        done.store(true);
        return status.load();
    }
    write_state st{};
    failure_reported = false;
    // A writer that could not start stops at once; otherwise the completed
    // buffers are written even after the reader has stopped the copy.
    if (write_setup(st)) write_loop(st);
    finish_target(st);
    flush_target();
    const int32_t code = status.load(std::memory_order_acquire);
    if (st.space_reported || code == ENOSPC || code == EDQUOT) report_room_used(st.space_reported);
    end_writer();
    return status.load(std::memory_order_acquire);
}

// The aligned part of buffer ip by one call: the zeros of a whole zero
// buffer as put_zeros places them, anything else written (and its zero
// blocks punched out of a file). false after a failure (reported).
bool tds_worker::write_buffer_one_call(write_state& st, uint64_t ip, uint64_t aligned) {
    // Whole units; through the page cache onto a file, any length.
    const uint64_t zeros = st.whole && st.holes ? aligned : aligned & ~(RK_IO_UNIT - 1);
    if (zeros != 0 && zeros == aligned && zero_block(st, ip, zeros)) {
        const int64_t at = st.position;
        if (!put_zeros(st, at, zeros)) return false;
        if (st.holes || st.limited) {
            advance(st, zeros, 0);
            if (h_file->seek(st.position, FILE_BEGIN) != 0) {
                write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
                return false;
            }
        }
        return true;
    }
    const int64_t at = st.position;
    // A hole whose bytes are written after all (a device's room cut it to
    // a part of a unit): its slot holds zeros only when cleared.
    if (source().hole[ip] == 1) memset(source().pp_DATA[ip], 0, aligned);
    if (!write_aligned(st, source().pp_DATA[ip], aligned)) return false;
    if (st.punch) punch_zero_units(st, source().pp_DATA[ip], zeros & ~(RK_IO_UNIT - 1), at);
    return true;
}

// Whether the aligned part of buffer ip (aligned bytes) is zeros that need
// no write: a hole of the source, or zeros found in a buffer bound for a
// file or a device.
bool tds_worker::zero_block(write_state& st, uint64_t ip, uint64_t aligned) {
    if (aligned == 0) return false;
    if (source().hole[ip]) return true;
    return st.detect && all_zero(source().pp_DATA[ip], aligned);
}

// length bytes of zeros at position at: a hole of a file target (nothing to
// do: the target ends before them, finish_target sets its length), a range
// of a device to zero (by zero_pending, while writes run or at the end; the
// ranges are disjoint from every write), or with -sparse a range
// of a device left as it is; onto a stream (or a file written at its end)
// they are written. false after a failure (reported).
bool tds_worker::put_zeros(write_state& st, int64_t at, uint64_t length) {
    if (st.holes) {
        writer.bytes_zeroed += length;
        return true;
    }
    if (st.limited) {
        const uint64_t from = static_cast<uint64_t>(at);
        auto& ranges = writer.sparse ? writer.skipped : st.to_zero;
        const uint64_t origin =
            writer.sparse ? static_cast<uint64_t>(start_position > 0 ? start_position : 0) : 0;
        const uint64_t key = from - origin;
        if (!ranges.empty() && ranges.back().first + ranges.back().second == key)
            ranges.back().second += length;
        else
            ranges.emplace_back(key, length);
        (writer.sparse ? writer.bytes_skipped : writer.bytes_zeroed) += length;
        return true;
    }
    for (uint64_t left = length; left != 0;) {
        const uint64_t chunk = left < sizeof(zero_page) ? left : sizeof(zero_page);
        if (h_file->write(zero_page, chunk) != static_cast<int64_t>(chunk)) {
            write_failed(static_cast<int>(h_file->write_error), L"h_file->write()");
            return false;
        }
        advance(st, chunk, chunk);
        left -= chunk;
    }
    return true;
}

// Zero blocks of length bytes just written at `at` onto a file: every run of
// whole zero units is given back to the file system as a hole. A file
// system without holes keeps them written.
void tds_worker::punch_zero_units(write_state& st, const uint8_t* data, uint64_t length,
                                  int64_t at) {
    uint64_t run = 0;  // zero bytes before unit u
    for (uint64_t u = 0; u <= length; u += RK_IO_UNIT) {
        const bool zero = u < length && reinterpret_cast<const uint64_t*>(data + u)[0] == 0 &&
                          all_zero(data + u, RK_IO_UNIT);
        if (zero) {
            run += RK_IO_UNIT;
            continue;
        }
        if (run != 0) {
            if (rk_punch_hole(*h_file, at + static_cast<int64_t>(u - run), run) != 0) {
                st.punch = false;
                return;
            }
            writer.bytes_zeroed += run;
            writer.bytes_written -= run;
        }
        run = 0;
    }
}

// The device's ranges of zeros, zeroed by its zeroing operation or, where it
// has none, written as zeros. false after a failure (reported).
bool tds_worker::zero_pending(write_state& st) {
    for (const auto& [from, length] : st.to_zero) {
        if (rk_zero_out(*h_file, from, length) == 0) continue;
        const int error = rk_write_zeros(*h_file, static_cast<int64_t>(from), length);
        if (error != 0) {
            write_failed(error, L"h_file->write(zeros)");
            return false;
        }
    }
    st.to_zero.clear();
    return true;
}

// The end of the writes: a device's pending zeros are zeroed; a file that
// ends in a hole gets its length, and stands at its end. (A file that ends
// in bytes written keeps its position: after a short write it stands past
// the bytes that landed.)
bool tds_worker::finish_target(write_state& st) {
    if (!zero_pending(st)) return false;
    // After a failure of its own the writer has set the length already.
    if (failure_reported) return true;
    if (!st.holes || st.position <= 0 || h_file->get_size_file() >= st.position) return true;
    if (h_file->seek(st.position, FILE_BEGIN) != 0) {
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
        return false;
    }
    if (h_file->set_eof() != 0) {
        write_failed(static_cast<int>(h_file->write_error), L"h_file->set_eof()");
        return false;
    }
    return true;
}

// The bytes written to a file or a device reach the medium: a write that
// the system took into its cache and then failed to write back is only
// reported here, and the copy has then failed. (Targets that cannot be
// flushed, EINVAL and EROFS, have nothing to report.)
void tds_worker::flush_target() {
    if (failure_reported || h_file->kind() == rk_kind::stream) return;
    if (h_file->file_flush() == 0) return;
    const int error = static_cast<int>(h_file->write_error);
    if (error == EINVAL || error == EROFS) return;
    failure_reported = true;
    print_format_stderr(error, L"\n!! the target could not be flushed");
    stop_run(error);
    partner->stop_run(error, false);
}

// Room, start position and the mode of the writes. false when the target
// cannot be written (reported).
bool tds_worker::write_setup(write_state& st) {
    // Only a device has a fixed size; a regular file or a stream takes
    // whatever is written to it.
    const int64_t size = h_file->get_size();
    size_total = size > 0 ? static_cast<uint64_t>(size) : 0;
    st.limited = size_total != 0 && h_file->kind() == rk_kind::device;
    start_position = h_file->get_file_pointer();
    st.position = start_position;
    writer.room = 0;
    if (st.limited) {
        const uint64_t at = start_position > 0 ? static_cast<uint64_t>(start_position) : 0;
        writer.room = at < size_total ? size_total - at : 0;
    }
    // Whole buffers go through h_file once direct I/O is off: when the
    // target starts at a position that direct I/O cannot write to, or after
    // the tail has gone through the page cache.
    st.whole = source().page_size <= RK_IO_UNIT - 1;
    // A regular file keeps the source's zeros as holes; a device finds them
    // to zero them (or with -sparse to leave them); a stream is written.
    st.holes = h_file->kind() == rk_kind::file && start_position >= 0 && rk_can_keep_holes(*h_file);
    st.punch = st.holes;
    st.detect = st.holes || st.limited;
    if (start_position > 0 && start_position % RK_IO_UNIT != 0) {
        if (h_file->leave_direct_io() != 0) {
            write_failed(static_cast<int>(h_file->error), L"h_file->leave_direct_io()");
            return false;
        }
        st.whole = true;
    }
    return true;
}

// Writes in flight need a plan that allows more than one, a target with
// positions that is written directly: a file or a device, before direct I/O
// has been left, and a ring with room for more than one of them.
bool tds_worker::writes_in_flight_allowed(const write_state& st) {
    return !st.whole && st.position >= 0 && in_flight_depth > 1 && source().count > 1 &&
           h_file->kind() != rk_kind::stream &&
           h_file->direct_io();
}

// What the writer keeps of its writes in flight: the landings, which
// buffers were zeros placed without a write, the next buffer to hand over,
// where it goes (-1 onto a stream), a device's room after it, how far ahead
// of the next to release buffers are handed over, and how many buffers one
// request may span.
struct tds_worker::write_flight {
    write_flight(uint64_t slots, uint64_t piece) : landings(slots, piece, /*reads=*/false), zeros(slots, 0) {}
    tds_landings landings;
    std::vector<uint8_t> zeros;
    uint64_t next = 0;
    int64_t next_at = -1;
    uint64_t room = 0;
    uint64_t ahead = 1;
    uint64_t span = 1;
    // The engine from buffer `next` on, where it goes, and its room.
    void restart(tds_engine& engine, uint64_t from, int64_t at, uint64_t left, uint64_t span_asked) {
        span = engine.max_span(span_asked);
        ahead = engine.depth() * span;
        next = from;
        next_at = at;
        room = left;
    }
};

// The write loop of every target, on the engine of its plan: up to the
// engine's depth of completed buffers written at once, each whole at its
// own position (depth 1: one at a time, each by one call), and released
// strictly in order as their writes land. Only buffers of whole units that
// fit the room entirely are handed over; the first buffer that is not (the
// tail, the end marker, a buffer past the room, a hole to write as zeros)
// is written by the one-call steps once every write before it has landed,
// and so is the rest of a write that did not land whole. From there on the
// engine is the one-call engine, so that a failure is met and reported as
// one call meets it. Every write in flight has landed when this returns.
void tds_worker::write_loop(write_state& st) {
    const uint64_t depth = source().count < in_flight_depth ? source().count : in_flight_depth;
    std::unique_ptr<tds_engine> engine =
        tds_make_engine(*h_file, depth, writes_in_flight_allowed(st));
    write_flight f(source().count, source().page_size);
    f.restart(*engine, writer.written.load(std::memory_order_relaxed), st.position, writer.room,
              span);
    const bool ended = write_buffers(st, f, engine);
    while (engine->in_flight() != 0 && engine->drain() == 0) {
    }
    // The target stands where its bytes end, as the one-call steps leave it.
    if (ended && st.position >= 0 && h_file->get_file_pointer() != st.position &&
        h_file->seek(st.position, FILE_BEGIN) != 0)
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
}

// write_loop's steps until the end marker, a failure (reported) or the end
// of the reader's buffers. false after a failure.
bool tds_worker::write_buffers(write_state& st, write_flight& f, std::unique_ptr<tds_engine>& engine) {
    for (;;) {
        const uint64_t s = writer.written.load(std::memory_order_relaxed);
        uint64_t asked_buffers = 0;  // buffers the new requests span
        const uint64_t asked = hand_over_writes(st, f, *engine, s, asked_buffers);
        if (asked != 0 && engine->start() != 0) {
            // The ring took none of them: they are written by one call.
            f.next -= asked_buffers;
            if (!settle_by_one_call(st, f, engine)) return false;
            continue;
        }
        if (engine->depth() > 1 && !zero_while_writing(st, f)) return false;

        if (f.next == s) {
            // Nothing in flight: buffer s is written by one call, or is yet
            // to come, or no buffer follows.
            if (source().completed() > s) {
                if (!settle_by_one_call(st, f, engine)) return false;
                const int step = write_step_by_one_call(st, s);
                if (step <= 0) return step == 0;
                f.restart(*engine, s + 1, st.position, writer.room, span);
                continue;
            }
            if (!wait_for_buffer(s)) return true;
            continue;
        }

        const uint64_t ip = s & source().index_mask;
        while (!f.landings.landed[ip]) {
            if (const int error = f.landings.land_one(*engine, source().index_mask)) {
                write_failed(error, L"io_uring");
                return false;
            }
        }
        const int64_t got = source().p_read_count[ip].load(std::memory_order_acquire);
        if (f.landings.result[ip] == got)
            release_landed(st, f, s, got);
        else if (!settle_by_one_call(st, f, engine))
            return false;
    }
}

// A device's zeros are zeroed while the writes just handed over run, so
// that the zeroing overlaps the copy: each run of them once it has ended
// (or grown to 256 MiB), in as few requests as may be. false after a
// failure (reported).
bool tds_worker::zero_while_writing(write_state& st, const write_flight& f) {
    const bool zero_now =
        !st.to_zero.empty() &&
        (st.to_zero.size() > 1 || st.to_zero.back().second >= (256ull << 20) ||
         static_cast<int64_t>(st.to_zero.back().first + st.to_zero.back().second) != f.next_at);
    return !zero_now || zero_pending(st);
}

// The one-call steps take over from the next buffer to write: every write
// in flight lands, the buffers that landed whole ahead of the first that did
// not are released in order, and the rest of that one is written by one
// call; the engine is the one-call engine from there, and h_file stands at
// st.position. false after a failure (reported).
bool tds_worker::settle_by_one_call(write_state& st, write_flight& f,
                                    std::unique_ptr<tds_engine>& engine) {
    if (const int error = engine->drain()) {
        write_failed(error, L"io_uring");
        return false;
    }
    uint64_t s = writer.written.load(std::memory_order_relaxed);
    while (s != f.next) {
        const uint64_t ip = s & source().index_mask;
        const int64_t got = source().p_read_count[ip].load(std::memory_order_acquire);
        if (!f.landings.landed[ip] || f.landings.result[ip] != got) break;
        release_landed(st, f, s, got);
        ++s;
    }
    if (s != f.next) {
        if (!write_rest_by_one_call(st, f, *engine, s)) return false;
        ++s;
    }
    if (engine->depth() > 1) engine = tds_make_one_call_engine(*h_file);
    f.restart(*engine, s, st.position, writer.room, span);
    if (st.position >= 0 && h_file->get_file_pointer() != st.position &&
        h_file->seek(st.position, FILE_BEGIN) != 0) {
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
        return false;
    }
    return true;
}

// The write of buffer s landed fewer bytes than it holds (everything in
// flight has landed). A request of the queue that did not land whole is
// written on by one call from where its bytes end; a one-call write that
// failed went as far as one call goes, and its failure is met as
// write_aligned meets it. true when buffer s is written (and released).
bool tds_worker::write_rest_by_one_call(write_state& st, write_flight& f, const tds_engine& engine,
                                        uint64_t s) {
    const uint64_t ip = s & source().index_mask;
    const int32_t res = f.landings.landed[ip] ? f.landings.result[ip] : 0;
    const int error = res < 0 ? -res : f.landings.landed[ip] ? f.landings.error[ip] : 0;
    if (engine.fails_whole() || error == 0)
        return write_on_by_one_call(st, s, res > 0 ? static_cast<uint64_t>(res) : 0);
    const int64_t got = source().p_read_count[ip].load(std::memory_order_acquire);
    if (!write_call_failed(st, error, source().pp_DATA[ip], static_cast<uint64_t>(got)))
        return false;
    release_landed(st, f, s, got);
    return true;
}

// Buffer s is written by one call (see write_loop): the target full, the
// aligned part, the tail. 1 when the next buffer follows; 0 when nothing
// more is written (the end marker, the target full, a cut to the room);
// -1 after a failure (reported).
int tds_worker::write_step_by_one_call(write_state& st, uint64_t s) {
    const uint64_t ip = s & source().index_mask;
    const int64_t got = source().p_read_count[ip].load(std::memory_order_acquire);
    if (st.limited && writer.room == 0 && got != 0) {
        no_space(st, 0, static_cast<uint64_t>(got));  // the target is full, the source is not
        return 0;
    }
    uint64_t aligned = static_cast<uint64_t>(got);
    uint64_t tail = 0;
    if (!st.whole) {
        tail = aligned & (RK_IO_UNIT - 1);
        aligned -= tail;
    }
    bool cut = false;
    if (st.limited && aligned > writer.room) {
        no_space(st, writer.room, aligned);
        aligned = writer.room;
        tail = 0;
        cut = true;
    }
    const uint8_t* const buffer = source().pp_DATA[ip];
    if (!write_buffer_one_call(st, ip, aligned)) return -1;
    uint64_t written = aligned;
    if (tail != 0) {
        const uint8_t* const rest = buffer + written;
        const bool ok = st.limited                        ? write_device_tail(st, rest, tail, written)
                        : st.holes && all_zero(rest, tail) ? skip_zero_tail(st, tail)
                                                           : write_stream_tail(st, rest, tail);
        if (!ok) return -1;
    }
    release_written(s + 1, written != 0);
    return got != 0 && !cut ? 1 : 0;
}

// Queues the writes of the completed buffers from f.next on, while the
// engine and the room ahead of buffer s allow: each whole buffer, with the
// full buffers that follow it up to the span in the same request; a buffer
// of zeros is placed at once without a request (put_zeros cannot fail
// here) and counts as landed. Returns the requests queued (not yet handed
// over); asked_buffers counts the buffers they span.
uint64_t tds_worker::hand_over_writes(write_state& st, write_flight& f, tds_engine& engine,
                                      uint64_t s, uint64_t& asked_buffers) {
    tds_landings& flight = f.landings;
    auto completed = [&](uint64_t b) { return source().completed() > b; };
    uint64_t asked = 0;
    while (f.next - s < f.ahead && engine.in_flight() + asked < engine.depth() && completed(f.next)) {
        const uint64_t ip = f.next & source().index_mask;
        const int64_t got = source().p_read_count[ip].load(std::memory_order_acquire);
        // A request writes whole units, no more than the room.
        if (got <= 0 || got > (int64_t{1} << 30) || got % static_cast<int64_t>(RK_IO_UNIT) != 0 ||
            (st.limited && static_cast<uint64_t>(got) > f.room))
            break;
        // A hole onto a file written at its end: its zeros are written by
        // one call.
        if (source().hole[ip] && !st.holes && !st.limited) break;
        f.zeros[ip] = zero_block(st, ip, static_cast<uint64_t>(got)) ? 1 : 0;
        uint64_t n = 1;
        uint64_t bytes = static_cast<uint64_t>(got);
        if (f.zeros[ip]) {
            put_zeros(st, f.next_at, bytes);
            flight.landed[ip] = 1;
            flight.result[ip] = static_cast<int32_t>(got);
            flight.span[ip] = 1;
        } else {
            n = write_span(st, f, engine.in_flight() + asked, s);
            if (n == 0) break;
            bytes = n * static_cast<uint64_t>(got);
            for (uint64_t j = 0; j < n; ++j) {
                flight.landed[ip + j] = 0;
                f.zeros[ip + j] = 0;
            }
            flight.span[ip] = static_cast<uint32_t>(n);
            if (!engine.submit_write(source().pp_DATA[ip], static_cast<uint32_t>(bytes), f.next_at,
                                     f.next)) {
                flight.span[ip] = 1;
                break;
            }
            ++asked;
        }
        f.next += n;
        asked_buffers += n;
        if (f.next_at >= 0) f.next_at += static_cast<int64_t>(bytes);
        if (st.limited) f.room -= bytes;
    }
    return asked;
}

// Buffers the write request from full buffer f.next spans: it and the full
// buffers after it up to the span, within the ring's memory, `ahead` and
// the room. 0 when the request is to wait (others are in flight) because
// the reader has not completed the buffers that would make it longer, so
// that requests stay large.
uint64_t tds_worker::write_span(write_state& st, const write_flight& f, uint64_t in_flight,
                                uint64_t s) {
    tds_worker* const P = partner;
    const tds_ring& src = source();
    const uint64_t ip = f.next & src.index_mask;
    const int64_t page = static_cast<int64_t>(src.page_size);
    auto completed = [&](uint64_t b) { return src.completed() > b; };
    auto full = [&](uint64_t b) {
        return completed(b) && src.length(b) == page &&
               !zero_block(st, b & src.index_mask, src.page_size);
    };
    const bool spans = f.span > 1 && src.length(f.next) == page;
    uint64_t n = 1;
    uint64_t bytes = src.page_size;
    while (spans && n < f.span && ip + n < src.count && f.next + n - s < f.ahead &&
           full(f.next + n) && (!st.limited || bytes + src.page_size <= f.room)) {
        ++n;
        bytes += src.page_size;
    }
    if (spans && n < f.span && ip + n < src.count && in_flight != 0 && !completed(f.next + n) &&
        !P->done.load(std::memory_order_acquire) && !P->stopped())
        return 0;
    return n;
}

// Buffer s landed whole at st.position: counted (its zero blocks punched
// out of a file) and released in order.
void tds_worker::release_landed(write_state& st, write_flight& f, uint64_t s, int64_t got) {
    const uint64_t ip = s & source().index_mask;
    const uint64_t length = static_cast<uint64_t>(got);
    if (!f.zeros[ip] && st.punch) punch_zero_units(st, source().pp_DATA[ip], length, st.position);
    advance(st, length, f.zeros[ip] ? 0 : length);
    release_written(s + 1, true);
}

// The write of buffer s landed `landed` bytes and no more (every write in
// flight has landed): the rest of it is written by one call from there,
// which goes on after a short count, retries an interrupted call and meets
// a failure as the one-call path does. Writes of later buffers that landed
// are dropped from a file first, so that the room they took is given back
// and the target never holds bytes past the place where the copy stops; a
// device keeps them. true when buffer s is written (and released); false
// after a failure (reported).
bool tds_worker::write_on_by_one_call(write_state& st, uint64_t s, uint64_t landed) {
    const int64_t at = st.position + static_cast<int64_t>(landed);
    if (h_file->seek(at, FILE_BEGIN) != 0) {
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
        return false;
    }
    if (h_file->kind() == rk_kind::file && h_file->get_size_file() > at && h_file->set_eof() != 0) {
        write_failed(static_cast<int>(h_file->write_error), L"h_file->set_eof()");
        return false;
    }
    advance(st, landed, landed);
    const uint64_t got = static_cast<uint64_t>(source().length(s));
    if (!write_aligned(st, source().buffer(s) + landed, got - landed)) return false;
    release_written(s + 1, true);
    return true;
}

// Waits until the reader has completed buffer s. A reader that stopped the
// copy still has its completed buffers written, so that the target holds
// exactly the source's bytes up to where reading ended. false when no
// buffer s follows.
bool tds_worker::wait_for_buffer(uint64_t s) {
    tds_worker* const P = partner;
    for (;;) {
        if (source().completed() > s) return true;
        if (stopped() || P->done.load(std::memory_order_acquire))
            return source().completed() > s;
        P->h_event_read.signal();
        h_event_read.wait();
    }
}

void tds_worker::no_space(write_state& st, uint64_t room, uint64_t wanted) {
    if (!st.space_reported)
        print_err(L"\n{%llu < %llu} Not enough space left on disk, partition or volume!",
                 static_cast<unsigned long long>(room), static_cast<unsigned long long>(wanted));
    st.space_reported = true;
    failed.store(true, std::memory_order_release);
}

// The target ran out of room: how many bytes this run wrote onto it (from
// where it started), as a line of its own after the failure's report or
// the space line (which has no line end).
void tds_worker::report_room_used(bool after_space_line) {
    const int64_t now = h_file->get_file_pointer();
    if (start_position < 0 || now < start_position) return;  // a stream: no position
    print_err(L"%ls:: %lld bytes written to [%ls]; no room for the rest\n",
              after_space_line ? L"\n" : L"", static_cast<long long>(now - start_position),
              wide_text(file_name ? file_name : "").c_str());
}

// A write, read-back or positioning failed: the copy stops, reader too. A
// write onto a stream that an interrupt ended (it would have waited for a
// reader that takes nothing) is no failure: the bytes it handed over count,
// and the copy stops as interrupted (recorded on the reader's side, which
// keeps it; the stop code is negative).
void tds_worker::write_failed(int error, const wchar_t* text) {
    if (error == EINTR && h_file->write_error == EINTR && rk_stop_requested()) {
        writer.bytes_written += h_file->write_landed;
        tds_rescue* const keeper = partner->reader.rescue;
        if (keeper) keeper->stop_requested();
        stop_run(-EINTR, false);
        partner->stop_run(-EINTR, false);
        partner->h_event_read.signal();
        return;
    }
    if (error == 0) error = -1;
    if (!failure_reported) extend_to_failure();
    failure_reported = true;
    print_format_stderr(error, text);
    print_failure_place(true, -1);
    stop_run(error);
    partner->stop_run(error, false);
}

// A file target that keeps holes stands, at a failure, past holes it has
// not been given a length for: it is extended to where the transfer
// stopped, or, where the file size limit refuses that length, to the limit
// (as far as a write of data would have gone), and stands there, so that
// it holds every byte before the place reported and the place is where it
// ends. Where neither length can be set, it stands where it ends.
void tds_worker::extend_to_failure() {
    if (h_file->kind() != rk_kind::file) return;
    const int64_t at = h_file->get_file_pointer();
    const int64_t size = h_file->get_size_file();
    if (at <= 0 || size < 0 || size >= at || h_file->set_eof() == 0) return;
    const int64_t limit = rk_file_size_limit();
    const bool to_limit = h_file->write_error == EFBIG && limit > size && limit < at;
    if (to_limit && h_file->seek(limit, FILE_BEGIN) == 0 && h_file->set_eof() == 0) return;
    h_file->seek(size, FILE_BEGIN);
}

// A write of chunk bytes at data from st.position by one call failed with
// `error`. Where direct I/O refused a write the kernel had shortened (a
// file size limit, say) to a length it cannot write directly, the rest goes
// through the page cache, which takes what fits and then reports why the
// rest does not. true when the rest landed after all; false after the
// failure (reported).
bool tds_worker::write_call_failed(write_state& st, int error, const uint8_t* data, uint64_t chunk) {
    if (error == EINVAL && !st.whole && st.position >= 0) {
        const int64_t now = h_file->get_file_pointer();
        if (now >= st.position && now - st.position < static_cast<int64_t>(chunk)) {
            const uint64_t landed = static_cast<uint64_t>(now - st.position);
            if (h_file->leave_direct_io() != 0) {
                write_failed(static_cast<int>(h_file->error), L"h_file->leave_direct_io()");
                return false;
            }
            st.whole = true;
            if (h_file->write(data + landed, chunk - landed) == static_cast<int64_t>(chunk - landed))
                return true;
            error = static_cast<int>(h_file->write_error);
        }
    }
    write_failed(error, L"h_file->write()");
    return false;
}

// Writes the aligned part of a buffer in pieces of at most write_chunk.
// false after a failure (reported).
bool tds_worker::write_aligned(write_state& st, const uint8_t* buffer, uint64_t aligned) {
    uint64_t written = 0;
    while (aligned != 0) {
        const uint64_t chunk = aligned < writer.write_chunk ? aligned : writer.write_chunk;
        if (h_file->write(buffer + written, chunk) != static_cast<int64_t>(chunk) &&
            !write_call_failed(st, static_cast<int>(h_file->write_error), buffer + written, chunk))
            return false;
        advance(st, chunk, chunk);
        written += chunk;
        aligned -= chunk;
    }
    return true;
}

// The unaligned tail of the last buffer onto a device: written as one whole
// page that keeps the device's bytes after the tail. false after a failure.
bool tds_worker::write_device_tail(write_state& st, const uint8_t* tail_data, uint64_t tail,
                                   uint64_t& written) {
    if (tail > writer.room) {
        no_space(st, writer.room, tail);
        return true;
    }
    alignas(RK_IO_UNIT) uint8_t page[RK_IO_UNIT];
    memset(page, 0, RK_IO_UNIT);
    const int64_t back = h_file->read(page, RK_IO_UNIT);
    if (back < 0) {
        write_failed(static_cast<int>(h_file->error), L"h_file->read(read_tmp)");
        return false;
    }
    if (back > 0 && h_file->seek(-back, FILE_CURRENT) != 0) {
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
        return false;
    }
    memcpy(page, tail_data, tail);
    // The page, or as much of it as the device still has.
    const uint64_t length = writer.room < RK_IO_UNIT ? writer.room : RK_IO_UNIT;
    if (h_file->write(page, length) != static_cast<int64_t>(length)) {
        write_failed(static_cast<int>(h_file->write_error), L"h_file->write(write_unaligned)");
        return false;
    }
    advance(st, length, tail);  // the copy's bytes; the rest of the page is the device's own
    written += length;
    return true;
}

// The unaligned tail of the last buffer onto a file or a stream: direct I/O
// is switched off and the tail written through the page cache. Where that
// write fails, the page (the tail and zeros) is tried instead, and the
// target then differs from the source. false after a failure.
bool tds_worker::write_stream_tail(write_state& st, const uint8_t* tail_data, uint64_t tail) {
    alignas(RK_IO_UNIT) uint8_t page[RK_IO_UNIT];
    memset(page, 0, RK_IO_UNIT);
    memcpy(page, tail_data, tail);
    st.whole = true;  // direct I/O is off from here on
    if (!writer.h_file_unaligned) {
        // Direct I/O is off already.
        if (h_file->write(page, tail) != static_cast<int64_t>(tail)) {
            write_failed(static_cast<int>(h_file->write_error), L"h_file->write(write_unaligned)");
            return false;
        }
        advance(st, tail, tail);
        return true;
    }
    writer.h_file_unaligned = nullptr;
    if (h_file->leave_direct_io() != 0) {
        write_failed(static_cast<int>(h_file->error), L"h_file->reopen(0*FILE_FLAG_NO_BUFFERING)");
        return false;
    }
    uint64_t length = tail;
    if (h_file->write(page, tail) != static_cast<int64_t>(tail)) {
        failed.store(true, std::memory_order_release);
        length = RK_IO_UNIT;
        if (h_file->write(page, RK_IO_UNIT) != static_cast<int64_t>(RK_IO_UNIT)) {
            write_failed(static_cast<int>(h_file->write_error), L"h_file->write(write_unaligned)");
            return false;
        }
    }
    advance(st, length, length);
    return true;
}

// The unaligned tail of the last buffer onto a file that keeps holes, all
// zeros: left a hole as whole zero units are (finish_target sets the length
// over it), and the target stands past it, its direct I/O off as after a
// tail written. false after a failure (reported).
bool tds_worker::skip_zero_tail(write_state& st, uint64_t tail) {
    st.whole = true;
    writer.h_file_unaligned = nullptr;
    if (h_file->leave_direct_io() != 0) {
        write_failed(static_cast<int>(h_file->error), L"h_file->reopen(0*FILE_FLAG_NO_BUFFERING)");
        return false;
    }
    writer.bytes_zeroed += tail;
    advance(st, tail, 0);
    if (h_file->seek(st.position, FILE_BEGIN) != 0) {
        write_failed(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
        return false;
    }
    return true;
}

// length bytes of the target passed at st.position: the position (of a
// target that has one) and a device's room move on, and `counted` of them
// are the copy's bytes written.
void tds_worker::advance(write_state& st, uint64_t length, uint64_t counted) {
    if (st.position >= 0) st.position += static_cast<int64_t>(length);
    if (st.limited) writer.room -= length;
    writer.bytes_written += counted;
}

// Releases buffer next - 1 to the reader and counts it written.
void tds_worker::release_written(uint64_t next, bool wrote) {
    writer.written.store(next, std::memory_order_release);
    if (wrote) progress.n_shown.store(next, std::memory_order_release);
    partner->release_buffer(partner->ring.released_by_writer, next);
}

void tds_worker::end_writer() {
    done.store(true, std::memory_order_release);
    partner->feeds_writer.store(false, std::memory_order_release);
    h_file->volume_flush();
    partner->h_event_read.signal();
    partner->h_event_read.close();
    partner->progress.event.signal();
    partner->progress.event.close();
}
