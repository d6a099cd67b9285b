// tds_worker::th_read: the reader stage, producer of a reader worker's ring.
//
// A source of known size (a file or a device) is read by position: buffer s
// always holds the bytes from base + s * page_size, however its reads
// return, and up to a queue's depth of reads are in flight at once where the
// kernel offers a submission ring. A stream is read one call at a time, each
// buffer topped up until it is full.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "app/pipeline/tds_engine.h"
#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_sparse.h"

namespace {

// The result of a buffer in a hole of the source: completed without a read.
constexpr int32_t TDS_HOLE = INT32_MIN + 1;

// Source position of the first byte the reader delivers: where the source
// stood when reading began, or, for a stream that keeps no position, the
// bytes of it that a resumed copy dropped before (none otherwise).
int64_t source_origin(const tds_worker& w) {
    if (w.start_position >= 0) return w.start_position;
    return w.reader.rescue ? static_cast<int64_t>(w.reader.rescue->start) : 0;
}

}  // namespace

// Fills the ring from h_file until the stream ends, a stop code is set or
// the partner's stream has ended (see the ring protocol in the header).
// Returns status: 0, the error number of a read that failed for good, or the
// code another stage set.
int tds_worker::th_read() {
    read_state st{};
    read_setup(st);
    if (st.error == 0) {
        const uint64_t depth = ring.count < in_flight_depth ? ring.count : in_flight_depth;
        const std::unique_ptr<tds_engine> engine = tds_make_engine(*h_file, depth, st.positioned);
        st.engine = engine.get();
        st.span = engine->max_span(span);
        read_loop(st, *engine);
        st.engine = nullptr;
    }
    end_stream(st);
    return status.load(std::memory_order_acquire);
}

// Sizes, start position and the consumers of the stream.
void tds_worker::read_setup(read_state& st) {
    int64_t size = h_file->get_size_file();
    st.clamp = false;
    if (size == -1) {
        size = h_file->get_size();
        st.clamp = size > 0;
    }
    size_total = size > 0 ? static_cast<uint64_t>(size) : 0;
    start_position = h_file->get_file_pointer();
    reader.size_left = size_total;
    if (size_total != 0 && start_position > 0) {
        // A resumed copy reads from where the target ends.
        const uint64_t at = static_cast<uint64_t>(start_position);
        reader.size_left = at < size_total ? size_total - at : 0;
    }
    // Consumers are fixed for the whole stream, except that the compare stage
    // and the writer may leave early.
    st.digest = do_hash || do_peak;
    st.reads_alone = plan.bench && !st.digest && !do_compare.load() && !feeds_writer.load();
    // Whether this stream ends with its partner's: a copy ends when its
    // writer has; a comparison needs at most one buffer past the shorter
    // stream. A stream that is digested is read to its end in any case, so
    // that its digest and peak cover all of it.
    st.follows_partner = partner && (partner->plan.writer || !st.digest);
    // A limited stream ends after read_limit bytes: its last read asks for
    // whole units (direct I/O), and only the bytes within the limit count.
    st.limited = reader.read_limit != 0 && size_total != 0 && reader.size_left > reader.read_limit;
    if (st.limited) {
        reader.size_left = reader.read_limit;
        st.clamp = true;
    }
    st.positioned = size_total != 0 && start_position >= 0;
    // A stream read without positions may hand over less than it has, a
    // pipe or a file that cannot be positioned alike: the one-call engine
    // tops each buffer up, so that every buffer but the last is full and a
    // compare pairs the same bytes of both sources.
    st.base = start_position;
    st.left = reader.size_left;
    st.seek_holes = st.positioned && h_file->kind() == rk_kind::file;

    // A file that is (almost) all in the page cache is read from there, with
    // readahead, at the speed of memory; partly cached files and devices stay
    // direct, so that a large image does not evict the cache. A read-back
    // of the medium stays direct.
    if (!reader.medium_only && h_file->kind() == rk_kind::file && h_file->direct_io() &&
        h_file->mostly_cached()) {
        if (h_file->leave_direct_io() == 0) h_file->advise_sequential();
    }
    // Direct I/O needs an aligned file position; a source positioned
    // elsewhere (a resume onto a target whose length is no multiple of the
    // unit) is read through the page cache instead.
    if (start_position > 0 && start_position % RK_IO_UNIT != 0 && h_file->leave_direct_io() != 0) {
        const int32_t error = static_cast<int32_t>(h_file->error);
        print_format_stderr(error, L"\nh_file->leave_direct_io()");
        stop_for_good(st, error);
    }
}

// Nobody reads the ring any longer: the compare stage and the writer have
// left and there is neither a digest nor a read benchmark.
bool tds_worker::nobody_reads(const read_state& st) {
    return !st.reads_alone && !st.digest && !do_compare.load(std::memory_order_acquire) &&
           !feeds_writer.load(std::memory_order_acquire);
}

// Waits until the slot of buffer s is free. false when the run is to stop
// instead: the partner's stream that this one follows has ended and needs
// nothing more of it (a writer that has ended; a compared stream that ended
// before buffer s: the buffer at its end marker is still read, so that the
// comparison sees which stream is the longer one), or another stage set a
// stop code (the slot may still be held, so nothing more is read into it).
bool tds_worker::wait_for_room(const read_state& st, uint64_t s) {
    while (!slot_free(s)) {
        if (st.follows_partner && partner->done.load(std::memory_order_acquire) &&
            (partner->plan.writer || partner->ring.completed() < s))
            return false;
        if (stopped()) return false;
        h_event_read.wait();
    }
    return true;
}

// The partner's stream has ended: this one reads at most one buffer past it.
bool tds_worker::partner_ended(const read_state& st, uint64_t s) {
    return st.follows_partner && partner->done.load(std::memory_order_acquire) &&
           partner->buffers_done() < s;
}

// Bytes of a source of known size from the start of buffer s to its end.
uint64_t tds_worker::left_at(const read_state& st, uint64_t s) {
    if (!st.positioned) return reader.size_left;
    const uint64_t at = s * ring.page_size;
    return at < st.left ? st.left - at : 0;
}

// Bytes to ask for buffer s; 0 when the stream of known size has no byte
// left for it (the end marker follows without a read). A device is never
// asked for bytes past its end.
uint64_t tds_worker::buffer_length(const read_state& st, uint64_t s) {
    if (reader.read_nothing) return 0;
    if (size_total == 0 && reader.read_limit != 0) {
        // A stream of unknown size with a limit: no read past it.
        const uint64_t read = reader.bytes_read;
        const uint64_t rest = read < reader.read_limit ? reader.read_limit - read : 0;
        return rest < ring.page_size ? rest : ring.page_size;
    }
    const uint64_t left = left_at(st, s);
    if (size_total != 0 && left == 0) return 0;
    if (!st.clamp || left >= ring.page_size) return ring.page_size;
    const uint64_t units = (left + RK_IO_UNIT - 1) / RK_IO_UNIT * RK_IO_UNIT;
    return st.limited && units <= ring.page_size ? units : left;
}

// Reads up to len bytes of a stream by the engine (the one-call engine,
// which tops up short reads) and waits for them.
tds_worker::read_result tds_worker::read_stream_buffer(const read_state& st, uint8_t* buffer,
                                                       uint64_t len) {
    tds_completion done{};
    if (!st.engine->submit_read(buffer, static_cast<uint32_t>(len), -1, 0)) return {0, EIO, -1};
    int error = st.engine->start();
    if (error == 0) error = st.engine->complete(done);
    if (error != 0) return {0, error, -1};
    return {done.bytes, done.error, -1};
}

// Buffer s of a positioned source holds got bytes of the len asked for: the
// rest up to the end of the source is read again, so that the next buffer
// starts where it should. The rest is asked for from the last whole unit
// read, so that direct I/O keeps its alignment. A failure of the rest is
// the failure of the rest only: got counts the bytes before it. A rest that
// comes back no longer than before is no end of the source, whose size says
// the bytes exist, but a read that fails there (an unreadable area met
// through the page cache returns the bytes before it again and again).
tds_worker::read_result tds_worker::read_rest(const read_state& st, uint64_t s, uint8_t* buffer,
                                              uint64_t len, int64_t got) {
    const uint64_t left = left_at(st, s);
    const uint64_t want = len < left ? len : left;
    const int64_t origin = st.base + static_cast<int64_t>(s * ring.page_size);
    uint64_t filled = static_cast<uint64_t>(got);
    while (filled < want) {
        const uint64_t from = filled & ~(RK_IO_UNIT - 1);
        int64_t more = h_file->read_at(buffer + from, len - from,
                                       origin + static_cast<int64_t>(from));
        if (more < 0) more = -static_cast<int64_t>(h_file->error);
        more = accepted_count(st, s, from, len, more);
        if (more < 0)
            return {static_cast<int64_t>(filled), static_cast<int32_t>(-more),
                    origin + static_cast<int64_t>(filled)};
        if (from + static_cast<uint64_t>(more) <= filled)
            return {static_cast<int64_t>(filled), EIO, origin + static_cast<int64_t>(filled)};
        filled = from + static_cast<uint64_t>(more);
    }
    return {static_cast<int64_t>(filled), 0, -1};
}

// The count a read into buffer s of a positioned source returned for the
// bytes from `from` up to len, or the negated error. A count larger than
// asked or than what is left of the source is no count a read can give: the
// request is read again by one call, of which only the bytes within the
// source count (still more than asked fails with EIO).
int64_t tds_worker::accepted_count(const read_state& st, uint64_t s, uint64_t from, uint64_t len,
                                   int64_t count) {
    const uint64_t at = static_cast<uint64_t>(st.base) + s * ring.page_size + from;
    const uint64_t left = at < size_total ? size_total - at : 0;
    const uint64_t asked = len - from;
    const uint64_t got = static_cast<uint64_t>(count);
    if (count < 0 || (got <= asked && got <= left)) return count;
    const int64_t again =
        h_file->read_at(ring.buffer(s) + from, asked, static_cast<int64_t>(at));
    if (again < 0) return -static_cast<int64_t>(h_file->error);
    if (static_cast<uint64_t>(again) > asked) return -EIO;
    return static_cast<uint64_t>(again) < left ? again : static_cast<int64_t>(left);
}

// Decides what buffer s delivers after its read: the bytes read, or the
// bytes read followed by 0xAD for an unreadable block that can be stepped
// over; -1 when the read failed for good or an interrupt ended a wait on a
// stream (the run stops; the bytes read before are delivered first).
int64_t tds_worker::finish_read(read_state& st, uint64_t s, read_result r) {
    if (r.error == EINTR && rk_stop_requested()) {
        // A stream that would have waited past an interrupt: the bytes it
        // gave are delivered, and the run stops there as interrupted.
        if (reader.rescue) reader.rescue->stop_requested();
        if (r.got > 0) complete_buffer(s, r.got);
        return -1;
    }
    const uint64_t len = buffer_length(st, s);
    const uint64_t left = left_at(st, s);
    if (st.limited && r.got > static_cast<int64_t>(left)) r.got = static_cast<int64_t>(left);
    if (r.error != 0 && r.got == 0 && left > 0 && left < len) {
        // A short last read refused by the source: ask for exactly the
        // bytes left.
        r = st.positioned ? read_rest(st, s, ring.buffer(s), left, 0)
                          : read_stream_buffer(st, ring.buffer(s), left);
    }
    if (r.got > 0 || r.error == 0) st.bad_start = 0;
    if (r.error == 0) return r.got;
    if (r.error == EIO) r.error = step_over_unreadable(st, s, len, r);
    if (r.error == 0) return r.got;
    if (r.got > 0) complete_buffer(s, r.got);
    stop_for_good(st, r.error);
    return -1;
}

// An unreadable block at r.fail_at (a positioned source) or at the stream's
// position: reported and, where it can be stepped over, delivered as 0xAD
// bytes up to the end of the buffer (not past the end of a source of known
// size); with -retry narrowed to the sectors that fail (tds_step_over).
// 0 when stepped over, else the error that ends the stream.
int tds_worker::step_over_unreadable(read_state& st, uint64_t s, uint64_t len, read_result& r) {
    // A stream of known size is not made longer than it is.
    const uint64_t left = left_at(st, s);
    const uint64_t end = size_total != 0 && left < len ? left : len;
    const uint64_t from = static_cast<uint64_t>(r.got);
    const uint64_t step = end > from ? end - from : 0;
    // A positioned source says where its read failed; a stream is where
    // its reads have brought it, which one that keeps no position tells by
    // the bytes it has delivered and those of this buffer before the failure.
    int64_t position = st.positioned ? r.fail_at : h_file->get_file_pointer();
    const bool rereadable = position >= 0;
    if (!rereadable)
        position = source_origin(*this) + static_cast<int64_t>(reader.bytes_read + from);
    tds_worker* const screen = primary || !partner ? this : partner;
    const int error = tds_step_over(reader.rescue, h_file, screen, ring.buffer(s) + from,
                                    position, rereadable, step, ring.page_size - from,
                                    st.positioned, ring.page_size, st.crc_count, st.bad_start);
    if (error != 0) return error;
    r.got = static_cast<int64_t>(from + step);
    return 0;
}

// The read failed for good: no end marker follows; the consumers end through
// done and status. A copy's target is cut at the start of the unreadable
// run, and its writer stops.
void tds_worker::stop_for_good(read_state& st, int32_t error) {
    st.error = error;
    stop_run(error);
    print_format_stderr(error, L"\nh_file->read(pp_DATA[ip])");
    // The bytes delivered, those of a partly read last buffer included, end
    // where the read failed.
    const int64_t origin = source_origin(*this);
    print_failure_place(false, origin + static_cast<int64_t>(reader.bytes_read));
    reader.read_failed.store(true, std::memory_order_release);
    if (partner && feeds_writer.load(std::memory_order_acquire)) {
        if (error == EIO) {
            const int64_t offset = static_cast<int64_t>(st.bad_start) - origin;
            partner->request_cut(offset > 0 ? offset : 0);
        }
        partner->stop_run(-1, false);
    }
}

// Buffers from s that one request may cover, at most `limit` - s: s and
// the full buffers after it whose slots are free, up to the span and the
// end of the ring's memory, so that the request lands in one piece of it.
// 1 when only s can be asked for (a partial buffer among them).
// *held tells whether the span stopped short only because a slot is still
// held (or the limit was reached), not at a hole, a partial buffer or the
// end of the ring's memory.
uint64_t tds_worker::span_length(read_state& st, uint64_t s, uint64_t limit, bool* held) {
    if (held) *held = false;
    if (st.span <= 1 || !st.positioned || buffer_length(st, s) != ring.page_size) return 1;
    uint64_t n = 1;
    const uint64_t first = s & ring.index_mask;
    while (n < st.span && first + n < ring.count && buffer_length(st, s + n) == ring.page_size &&
           !hole_at(st, s + n)) {
        if (s + n >= limit || !slot_free(s + n) || partner_ended(st, s + n)) {
            if (held) *held = true;
            break;
        }
        ++n;
    }
    return n;
}

// Whether buffer s lies wholly in one of zero_ranges or in a hole of a
// regular file (SEEK_DATA): it is then delivered as zeros without a read.
// Buffers are asked about in ascending order (or the same one again).
bool tds_worker::hole_at(read_state& st, uint64_t s) {
    if (!st.positioned) return false;
    const uint64_t len = buffer_length(st, s);
    const uint64_t left = left_at(st, s);
    const uint64_t want = len < left ? len : left;
    if (want == 0) return false;
    const uint64_t off = s * ring.page_size;
    size_t& z = st.zero_index;
    const auto& zeros = reader.zero_ranges;
    while (z < zeros.size() && zeros[z].first + zeros[z].second <= off) ++z;
    if (z < zeros.size() && zeros[z].first <= off && off + want <= zeros[z].first + zeros[z].second)
        return true;
    if (!st.seek_holes) return false;
    const int64_t at = st.base + static_cast<int64_t>(off);
    const int64_t end = at + static_cast<int64_t>(want);
    if (at < st.data_end) return false;
    if (end <= st.hole_end) return true;
    const int64_t data = rk_next_data(*h_file, at);
    if (data >= end) {
        st.hole_end = data;
        return true;
    }
    const int64_t hole_from = data < 0 ? -1 : rk_next_hole(*h_file, data);
    if (hole_from < 0) {
        st.seek_holes = false;  // the file system cannot tell: every buffer is read
        return false;
    }
    st.data_end = hole_from;
    return false;
}

// Completes buffer s, which lies in a hole, as zeros without a read. The
// ring's bytes are cleared only for consumers that read them (a writer
// writes no bytes of a hole), and under a partial last unit, which a writer
// writes from the ring.
void tds_worker::deliver_hole(read_state& st, uint64_t s) {
    const uint64_t len = buffer_length(st, s);
    const uint64_t left = left_at(st, s);
    const uint64_t got = len < left ? len : left;
    const bool clear =
        st.digest || do_compare.load(std::memory_order_acquire) || got % RK_IO_UNIT != 0;
    if (clear) memset(ring.buffer(s), 0, got);
    reader.bytes_in_holes += got;
    st.bad_start = 0;
    complete_buffer(s, static_cast<int64_t>(got), /*in_hole=*/clear ? 2 : 1);
}

// The bytes of buffer s (got of them read) that lie in zero_ranges are
// cleared, so that a read-back sees zeros there whatever the medium holds.
void tds_worker::mask_zero_ranges(uint64_t s, int64_t got) {
    if (reader.zero_ranges.empty() || got <= 0) return;
    const uint64_t from = s * ring.page_size;
    const uint64_t to = from + static_cast<uint64_t>(got);
    for (const auto& [start, length] : reader.zero_ranges) {
        const uint64_t end = start + length;
        if (end <= from) continue;
        if (start >= to) break;
        const uint64_t a = start > from ? start : from;
        const uint64_t b = end < to ? end : to;
        memset(ring.buffer(s) + (a - from), 0, b - a);
    }
}

// The read loop of every source, on the engine of its plan: up to the
// engine's depth of reads in flight, one per free slot ahead of the next
// buffer to complete (depth 1: one read at a time, each carried out by one
// call); buffers are completed strictly in order, each after its own read
// has landed. Every read in flight has landed before this returns, so that
// no transfer reaches the ring after the stage ends.
void tds_worker::read_loop(read_state& st, tds_engine& engine) {
    tds_landings flight(ring.count, ring.page_size, /*reads=*/true);
    uint64_t next = 0;  // the next buffer to ask for
    int32_t queue_error = 0;
    auto land_one = [&]() { return flight.land_one(engine, ring.index_mask); };
    // Buffers asked for ahead of the next to complete: the engine's depth
    // of requests, each of up to a span of buffers.
    const uint64_t ahead = engine.depth() * st.span;

    bool stopping = false;  // an interrupt came: what is in flight is completed, nothing more asked
    for (;;) {
        if (nobody_reads(st) || stopped()) break;
        // An interrupt stops the run: no further buffer is asked for, and
        // those already read or in flight are completed, so that what was
        // read is written.
        if (!stopping && reader.rescue && reader.rescue->stop_requested()) stopping = true;
        const uint64_t s = ring.n_read.load(std::memory_order_relaxed);
        if (stopping && next == s) break;

        // Ask for every buffer ahead whose slot is free.
        const bool asked = !stopping && ask_reads(st, flight, engine, s, next, ahead);
        if (asked && (queue_error = engine.start()) != 0) break;

        if (next == s) {
            // Nothing is in flight for buffer s: the end, or no room yet.
            if (!wait_for_room(st, s) || partner_ended(st, s)) break;
            if (buffer_length(st, s) == 0) {
                complete_buffer(s, 0);
                break;
            }
            continue;
        }

        const uint64_t ip = s & ring.index_mask;
        while (!flight.landed[ip] && queue_error == 0) queue_error = land_one();
        if (queue_error != 0) break;
        if (flight.result[ip] == TDS_SPLIT &&
            (queue_error = read_alone(st, flight, engine, s)) != 0)
            break;
        if (partner_ended(st, s)) break;
        if (flight.result[ip] == TDS_HOLE) {
            deliver_hole(st, s);
            if (stopped()) break;
            continue;
        }
        const int64_t got = finish_read(st, s, landed_read(st, flight, engine, s));
        if (got < 0) break;
        mask_zero_ranges(s, got);
        complete_buffer(s, got);
        if (got == 0 || stopped()) break;
    }

    // No transfer may land in the ring after the stage has ended.
    while (engine.in_flight() != 0 && land_one() == 0) {
    }
    if (queue_error != 0 && st.error == 0) {
        print_format_stderr(queue_error, L"\nio_uring");
        stop_for_good(st, queue_error);
    }
}

// What the read of buffer s that landed delivers before finish_read: a
// stream's bytes and the failure after them; a positioned source's count
// as accepted_count takes it, its rest read by read_rest. A request that
// failed as a whole (the queue's) is read again by one call, which returns
// the bytes before the failure where the request returned none, so that a
// source delivers the same bytes whatever the engine; a narrowing (-retry)
// reads the buffer again in pieces in any case.
tds_worker::read_result tds_worker::landed_read(read_state& st, const tds_landings& flight,
                                                const tds_engine& engine, uint64_t s) {
    const uint64_t ip = s & ring.index_mask;
    const int32_t result = flight.result[ip];
    if (!st.positioned)
        return {result < 0 ? 0 : result, result < 0 ? -result : flight.error[ip], -1};
    const uint64_t len = buffer_length(st, s);
    const int64_t at = st.base + static_cast<int64_t>(s * ring.page_size);
    int64_t res = accepted_count(st, s, 0, len, result);
    if (res < 0 && engine.fails_whole() && !(reader.rescue && reader.rescue->retry)) {
        const int64_t again = h_file->read_at(ring.pp_DATA[ip], len, at);
        res = again < 0 ? -static_cast<int64_t>(h_file->error) : again;
    }
    return res < 0 ? read_result{0, static_cast<int32_t>(-res), at}
                   : read_rest(st, s, ring.pp_DATA[ip], len, res);
}

// Queues reads of the buffers from next on whose slots are free, up to the
// engine's depth of requests and `ahead` buffers past s: each of up to a
// span of full buffers; a buffer in a hole is marked landed without a
// read. true when a request was queued (to be handed over by start).
bool tds_worker::ask_reads(read_state& st, tds_landings& flight, tds_engine& engine, uint64_t s,
                           uint64_t& next, uint64_t ahead) {
    uint64_t queued = 0;
    while (next - s < ahead && engine.in_flight() + queued < engine.depth() && slot_free(next) &&
           !partner_ended(st, next)) {
        const uint64_t len = buffer_length(st, next);
        if (len == 0) break;
        const uint64_t ip = next & ring.index_mask;
        if (hole_at(st, next)) {
            // Completed in order without a read.
            flight.landed[ip] = 1;
            flight.result[ip] = TDS_HOLE;
            flight.span[ip] = 1;
            ++next;
            continue;
        }
        bool held = false;
        const uint64_t n = span_length(st, next, s + ahead, &held);
        // A span cut short by slots still held waits for them while other
        // reads are in flight, so that requests stay large.
        if (held && engine.in_flight() + queued != 0) break;
        for (uint64_t j = 0; j < n; ++j) flight.landed[ip + j] = 0;
        flight.span[ip] = static_cast<uint32_t>(n);
        const int64_t at =
            st.positioned ? st.base + static_cast<int64_t>(next * ring.page_size) : -1;
        if (!engine.submit_read(ring.pp_DATA[ip], static_cast<uint32_t>(n * len), at, next)) {
            flight.span[ip] = 1;
            break;
        }
        next += n;
        ++queued;
    }
    return queued != 0;
}

// A request over several buffers did not land whole: buffer s is asked for
// again alone, as a request of one buffer, and waited for (by one call
// where the engine takes no further request). 0, or the errno of the queue.
int tds_worker::read_alone(read_state& st, tds_landings& flight, tds_engine& engine, uint64_t s) {
    const uint64_t ip = s & ring.index_mask;
    const uint64_t len = buffer_length(st, s);
    const int64_t at = st.base + static_cast<int64_t>(s * ring.page_size);
    flight.landed[ip] = 0;
    flight.error[ip] = 0;
    if (!engine.submit_read(ring.pp_DATA[ip], static_cast<uint32_t>(len), at, s)) {
        const int64_t again = h_file->read_at(ring.pp_DATA[ip], len, at);
        flight.result[ip] =
            again < 0 ? -static_cast<int32_t>(h_file->error) : static_cast<int32_t>(again);
        flight.landed[ip] = 1;
        return 0;
    }
    int error = engine.start();
    while (!flight.landed[ip] && error == 0) error = flight.land_one(engine, ring.index_mask);
    return error;
}

// End of the stream: tell every consumer, and close the events they wait on.
void tds_worker::end_stream(const read_state& st) {
    tds_worker* const P = partner;
    if (st.crc_count != 0) failed.store(true, std::memory_order_release);  // data is not the source's
    done.store(true);  // sequentially consistent: of two readers ending at once, one sees both done
    if (P && feeds_writer.load(std::memory_order_acquire)) {
        P->h_event_read.signal();
        P->h_event_read.close();
    }
    if (do_compare.load(std::memory_order_acquire)) {
        compare.event.signal();
        if (P) {
            P->compare.event.signal();
            if (P->done.load()) {
                compare.event.close();
                P->compare.event.close();
            }
        }
    }
    if (st.digest) close_digest_stages();
    // The progress line of a copy goes on while the writer works; the
    // writer ends it.
    if (!(P && P->plan.writer)) {
        progress.event.signal();
        progress.event.close();
    }
}
