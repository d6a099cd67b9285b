// tds_passes: copy, trim, scrape and retry passes over a live rescue map.
#include "app/pipeline/tds_passes.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>

#include "app/pipeline/tds_engine.h"
#include "app/pipeline/tds_zero.h"
#include "platform/rk_file_io.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_sparse.h"
#include "platform/rk_timer.h"

namespace {

constexpr uint8_t FILL = 0xAD;             // the bytes that stand for what was not rescued
constexpr int64_t SAVE_EVERY_MS = 5000;    // a changed map is written this often while a pass runs
constexpr int64_t SAVE_ANYWAY_MS = 30000;  // and an unchanged one (its position) this often
constexpr int64_t STATUS_EVERY_MS = 250;   // and the status line shown this often
constexpr uint64_t SCRAPE_PATIENCE = 2;    // failing sectors in a row before an area waits
constexpr uint64_t HOLE_UNIT = 4096;       // units of zeros of a file target, from its start, become holes

uint64_t round_down(uint64_t n, uint64_t unit) { return n / unit * unit; }

int64_t now_ns() {
    RK_TIME clock;
    clock.update();
    return clock.nanoseconds;
}

// A byte count for the status line: bytes below 10 kB, then kB, MB, GB.
std::wstring amount(uint64_t bytes) {
    wchar_t text[32];
    if (bytes < 10000)
        swprintf(text, 32, L"%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 10000000)
        swprintf(text, 32, L"%llu kB", static_cast<unsigned long long>(bytes / 1000));
    else if (bytes < 10000000000ULL)
        swprintf(text, 32, L"%llu MB", static_cast<unsigned long long>(bytes / 1000000));
    else
        swprintf(text, 32, L"%llu GB", static_cast<unsigned long long>(bytes / 1000000000));
    return text;
}

}  // namespace

int64_t tds_passes::now_ms() const {
    RK_TIME clock;
    return clock.get_tick_count();
}

// An interrupt ends the run after the read at hand.
bool tds_passes::stop() {
    if (error_ != 0) return true;
    if (rk_signal_caught() != 0) interrupted = true;
    return interrupted;
}

void tds_passes::set_pass(char status, uint64_t pass) {
    map->current_status = status;
    map->current_pass = pass;
}

// Between reads: the map every few seconds, the status line on a terminal.
void tds_passes::tick() {
    const int64_t now = now_ms();
    // A retry pass over sectors that stay bad changes nothing but the
    // position: its map is not flushed every few seconds for that.
    if (now - last_save_ms_ >= (changed_ ? SAVE_EVERY_MS : SAVE_ANYWAY_MS)) save_map();
    if (show_status && now - last_status_ms_ >= STATUS_EVERY_MS) {
        last_status_ms_ = now;
        print_lock();
        print_err(L"\r%ls ", status_text().c_str());
        print_unlock();
        status_shown_ = true;
    }
}

// The target is flushed first: the map never claims bytes that a power cut
// could take from the target. After a failed write of the target the map is
// still written (it claims only the writes that succeeded), so that a resume
// keeps what was rescued; after a failed flush or map, nothing more is.
void tds_passes::save_map() {
    last_save_ms_ = now_ms();
    changed_ = false;
    if (map_failed_) return;
    const bool quiet = error_ != 0;  // the run failed already and said why
    if (target->file_flush() != 0 && target->write_error != EINVAL && target->write_error != EROFS) {
        map_failed_ = true;
        if (quiet) return;
        error_ = static_cast<int>(target->write_error);
        print_format_stderr(error_, L"\n!! the target could not be flushed");
        return;
    }
    const int error = map->save(map_path.c_str(), command_line);
    if (error != 0) {
        map_failed_ = true;
        if (quiet) return;
        error_ = error;
        print_format_stderr(error, (L"\n!! map [" + wide_text(map_path.c_str()) + L"]").c_str());
    }
}

// The bytes at position onto the target. Onto a regular file every whole
// unit of zeros (counted from the file's start) becomes a hole instead of
// being written: a punched hole reads as zeros whatever the file held there
// (the fill of an earlier run, say).
bool tds_passes::write_at(uint64_t position, const uint8_t* data, uint64_t length) {
    if (error_ != 0) return false;
    if (!holes_) return write_piece(position, data, length);
    uint64_t from = 0;  // the first byte not yet written
    for (uint64_t u = (HOLE_UNIT - position % HOLE_UNIT) % HOLE_UNIT; u + HOLE_UNIT <= length;) {
        if (!all_zero(data + u, HOLE_UNIT)) {
            u += HOLE_UNIT;
            continue;
        }
        uint64_t end = u + HOLE_UNIT;
        while (end + HOLE_UNIT <= length && all_zero(data + end, HOLE_UNIT)) end += HOLE_UNIT;
        if (u > from && !write_piece(position + from, data + from, u - from)) return false;
        if (!zeros_at(position + u, data + u, end - u)) return false;
        from = u = end;
    }
    return from == length || write_piece(position + from, data + from, length - from);
}

bool tds_passes::write_piece(uint64_t position, const uint8_t* data, uint64_t length) {
    if (target->seek(static_cast<int64_t>(position), FILE_BEGIN) != 0 ||
        target->write(data, length) != static_cast<int64_t>(length)) {
        error_ = static_cast<int>(target->write_error != 0 ? target->write_error : target->error);
        if (error_ == 0) error_ = EIO;
        print_format_stderr(error_, L"\n!! the target could not be written");
        return false;
    }
    return true;
}

// length bytes of zeros at position of a regular file target: the file is
// extended over them where it ends before their end, and what it held of
// them is punched out. A file system without holes gets them written.
bool tds_passes::zeros_at(uint64_t position, const uint8_t* zeros, uint64_t length) {
    const int64_t size = target->get_size_file();
    const uint64_t end = position + length;
    if (size >= 0 && static_cast<uint64_t>(size) < end &&
        (target->seek(static_cast<int64_t>(end), FILE_BEGIN) != 0 || target->set_eof() != 0)) {
        error_ = static_cast<int>(target->write_error != 0 ? target->write_error : target->error);
        if (error_ == 0) error_ = EIO;
        print_format_stderr(error_, L"\n!! the target could not be extended");
        return false;
    }
    uint64_t held = length;  // the bytes of the range that the file held before
    if (size >= 0) {
        const uint64_t had = static_cast<uint64_t>(size);
        held = had <= position ? 0 : (had < end ? had : end) - position;
    }
    if (held == 0 || rk_punch_hole(*target, static_cast<int64_t>(position), held) == 0) return true;
    holes_ = false;
    return write_piece(position, zeros, length);
}

// One read of the source; a position or length that direct I/O refuses is
// read through the page cache instead.
int64_t tds_passes::read_at(uint8_t* into, uint64_t length, uint64_t position) {
    const int64_t got = source->read_at(into, length, static_cast<int64_t>(position));
    if (got < 0 && source->error == EINVAL && source->direct_io()) return read_cached(into, length, position);
    return got < 0 ? -static_cast<int64_t>(source->error != 0 ? source->error : EIO) : got;
}

// One read through the page cache, and direct I/O on again for the reads
// after it: through the cache a read fails when any sector of its pages
// does, so that good sectors beside a bad one would be taken for bad.
int64_t tds_passes::read_cached(uint8_t* into, uint64_t length, uint64_t position) {
    if (source->leave_direct_io() != 0) return -EINVAL;
    const int64_t got = source->read_at(into, length, static_cast<int64_t>(position));
    const uint32_t error = source->error;
    source->enter_direct_io();  // where it cannot, the reads stay cached
    return got < 0 ? -static_cast<int64_t>(error != 0 ? error : EIO) : got;
}

// The outcome of a copy-pass read: the sectors it returned are rescued, the
// rest of it is non-trimmed. A failure makes the next reads skip ahead.
void tds_passes::land(const request& r, int64_t result, const uint8_t* data, bool skips) {
    uint64_t good = result > 0 ? static_cast<uint64_t>(result) : 0;
    if (good > r.length) good = r.length;
    if (good < r.length) good = round_down(good, sector);
    changed_ = true;
    if (good > 0 && write_at(r.position, data, good)) {
        map->set(r.position, good, '+');
        bytes_read += good;
        last_good_ms_ = now_ms();
    }
    if (good == r.length) {
        skip_ = skip_ / 2 < sector ? 0 : round_down(skip_ / 2, sector);
        return;
    }
    map->set(r.position + good, r.length - good, '*');
    if (!skips) return;
    const uint64_t most = size / 16 > block ? round_down(size / 16, sector) : block;
    skip_ = skip_ == 0 ? block : (skip_ * 2 > most ? most : skip_ * 2);
    const uint64_t from = r.position + r.length;
    if (from + skip_ > skip_to_) skip_to_ = from + skip_;
}

// The next read of a forward pass over `areas`: up to the next multiple of
// the block, past the point the skips have reached.
bool tds_passes::next_forward(const std::vector<tds_map_area>& areas, size_t& index, uint64_t& at,
                              request& r) {
    while (index < areas.size()) {
        const uint64_t end = areas[index].position + areas[index].size;
        if (at < areas[index].position) at = areas[index].position;
        if (at < skip_to_) at = skip_to_ < end ? skip_to_ : end;
        if (at >= end) {
            ++index;
            continue;
        }
        const uint64_t stop = round_down(at, block) + block;
        r = {at, (stop < end ? stop : end) - at};
        at += r.length;
        return true;
    }
    return false;
}

// The next read of a reverse pass: from the end of the last area down.
bool tds_passes::next_reverse(const std::vector<tds_map_area>& areas, size_t& index, uint64_t& at,
                              request& r) {
    while (index < areas.size()) {
        const tds_map_area& a = areas[areas.size() - 1 - index];
        if (at > a.position + a.size || at == 0) at = a.position + a.size;
        if (at <= a.position) {
            ++index;
            at = 0;
            continue;
        }
        uint64_t from = round_down(at - 1, block);
        if (from < a.position) from = a.position;
        r = {from, at - from};
        at = from;
        if (at == a.position) {
            ++index;
            at = 0;
        }
        return true;
    }
    return false;
}

void tds_passes::copy_pass(bool forward) {
    const std::vector<tds_map_area> areas = map->with_status('?');
    if (areas.empty() || stop()) return;
    set_pass('?', forward ? 1 : 2);
    skip_ = skip_to_ = 0;
    const std::unique_ptr<tds_engine> engine = tds_make_engine(*source, depth, true);
    copy_in_flight(*engine, areas, forward);
    save_map();
}

// The copy pass with up to the engine's depth of reads in flight, one per
// block of the buffer. An interrupt asks for nothing more; what is in flight
// lands and is written. One call at a time, the pass stands past each read
// once it has landed (at its start in reverse), and a read that direct I/O
// refuses is read again through the page cache; with several in flight it
// stands at the last read asked for, and forward at its cursor at the end
// (a failed read of the queue is left to the trim pass).
void tds_passes::copy_in_flight(tds_engine& engine, const std::vector<tds_map_area>& areas,
                                bool forward) {
    const unsigned slots = engine.depth();
    const bool one_call = slots == 1;
    std::vector<request> asked(slots);
    std::vector<int64_t> asked_at(slots);  // when each slot's read was asked for
    std::vector<unsigned> free_slots;
    for (unsigned i = 0; i < slots; ++i) free_slots.push_back(slots - 1 - i);
    size_t index = 0;
    uint64_t at = 0;
    bool more = true;
    for (;;) {
        while (more && !stop() && !free_slots.empty()) {
            request r{};
            more = forward ? next_forward(areas, index, at, r) : next_reverse(areas, index, at, r);
            if (!more) break;
            const unsigned slot = free_slots.back();
            if (!engine.submit_read(buffer + slot * block, static_cast<uint32_t>(r.length),
                                    static_cast<int64_t>(r.position), slot))
                break;
            free_slots.pop_back();
            asked[slot] = r;
            asked_at[slot] = now_ns();
            map->current_pos = r.position;
        }
        if (engine.start() != 0 || engine.in_flight() == 0) break;
        tds_completion done{};
        if (engine.complete(done) != 0) break;
        const unsigned slot = static_cast<unsigned>(done.tag);
        const request r = asked[slot];
        uint8_t* const data = buffer + slot * block;
        int64_t result = done.bytes == 0 && done.error != 0 ? -int64_t{done.error} : done.bytes;
        if (one_call && result == -EINVAL && source->direct_io())
            result = read_cached(data, r.length, r.position);
        // A failed request is not read again: the trim pass reads its edges.
        // Its time is the first measure of what a failing read costs.
        if (result < 0 && failing_read_ms_ == 0)
            failing_read_ms_ = static_cast<double>(now_ns() - asked_at[slot]) / 1e6;
        land(r, result, data, forward);
        if (one_call) map->current_pos = forward ? r.position + r.length : r.position;
        free_slots.push_back(slot);
        tick();
    }
    // Forward, every read asked for has landed: the pass stands at its cursor.
    if (forward && at != 0 && !one_call) map->current_pos = at;
    // No read may land in the buffer after the pass.
    engine.drain();
}

// Reads the sectors [position, position + length) in one request (the last
// sector of the source may be shorter); a good run is written and rescued.
// A failing run of one sector is bad; a longer one is left as it was (which
// of its sectors fail is not known). The time of the read goes into the
// average of good or of failing reads. false when the run is to stop (a
// write failed).
bool tds_passes::read_run(uint64_t position, uint64_t length, bool& good) {
    map->current_pos = position;
    const uint64_t ask = (length + sector - 1) / sector * sector;
    const int64_t before = now_ns();
    const int64_t got = read_at(buffer, ask, position);
    const double ms = static_cast<double>(now_ns() - before) / 1e6;
    good = got >= static_cast<int64_t>(length);
    double& average = good ? good_read_ms_ : failing_read_ms_;
    average = average == 0 ? ms : average * 0.8 + ms * 0.2;
    if (good) {
        if (!write_at(position, buffer, length)) return false;
        map->set(position, length, '+');
        bytes_read += length;
        last_good_ms_ = now_ms();
        changed_ = true;
    } else if (length <= sector && map->current_status != '-') {
        map->set(position, length, '-');  // (a retry leaves a bad sector as it was)
        changed_ = true;
    }
    tick();
    return error_ == 0;
}

// Where the sector read from position ends: at the next sector boundary, or
// before at the end of its area (`end`) or of the source. An area of a map
// whose bounds are no sector boundaries (another tool's map, or an edited
// one) is read no further than its end, so that a read of it neither marks
// nor writes the area after it.
uint64_t tds_passes::sector_end(uint64_t position, uint64_t end) const {
    uint64_t stop = round_down(position, sector) + sector;
    if (stop > end) stop = end;
    return stop < size ? stop : size;
}

bool tds_passes::read_sector(uint64_t position, uint64_t end, bool& good) {
    return read_run(position, sector_end(position, end) - position, good);
}

// Sectors a trim reads in one request: as many as one failing read costs in
// good ones, so that a request that meets the failing sector wastes no more
// than reading its sectors one by one would have taken (1 until both costs
// are known; at most a block).
uint64_t tds_passes::trim_run() const {
    if (good_read_ms_ <= 0 || failing_read_ms_ <= 0) return 1;
    const double ratio = failing_read_ms_ / good_read_ms_;
    const uint64_t most = block / sector;
    return ratio < 1 ? 1 : (ratio > static_cast<double>(most) ? most : static_cast<uint64_t>(ratio));
}

// Trims one edge of [left, right): from the left (forward) or from the
// right, in runs of trim_run() sectors; a run that fails is read again
// sector by sector up to its first failing sector, which is bad and ends
// the edge. The runs lie on the source's sector boundaries (an edge that
// is none, as the end of a source whose size is no multiple of the sector,
// makes a shorter run), so that a failing sector marks no bytes of its
// neighbour bad. false when the run is to stop.
bool tds_passes::trim_edge(uint64_t& left, uint64_t& right, bool forward) {
    for (;;) {
        if (left >= right || stop()) return !stop();
        const uint64_t want = trim_run() * sector;
        uint64_t from = left, n = 0;
        if (forward) {
            const uint64_t until = round_down(left, sector) + want;
            n = (until < right ? until : right) - left;
        } else {
            const uint64_t top = round_down(right - 1, sector) + sector;  // the end of right's sector
            from = top - left > want ? top - want : left;
            n = right - from;
        }
        bool good = false;
        if (!read_run(from, n, good)) return false;
        if (good) {
            (forward ? left : right) = forward ? left + n : from;
            continue;
        }
        if (round_down(from, sector) == round_down(from + n - 1, sector)) {  // the failing sector, bad now
            (forward ? left : right) = forward ? left + n : from;
            return true;
        }
        // One sector at a time through the run that failed, from the edge.
        for (uint64_t done = 0; done < n;) {
            const uint64_t at = forward ? from + done : round_down(from + n - done - 1, sector);
            const uint64_t at_start = at < from ? from : at;
            const uint64_t len = forward ? sector_end(at, from + n) - at : from + n - done - at_start;
            if (!read_run(at_start, len, good) || stop()) return !stop() && error_ == 0;
            done += len;
            (forward ? left : right) = forward ? at_start + len : at_start;
            if (!good) return true;
        }
    }
}

void tds_passes::trim_pass() {
    const std::vector<tds_map_area> areas = map->with_status('*');
    if (areas.empty() || stop()) return;
    set_pass('*', 1);
    for (const tds_map_area& a : areas) {
        uint64_t left = a.position, right = a.position + a.size;
        if (!trim_edge(left, right, true) || !trim_edge(left, right, false)) return;
        if (left < right) map->set(left, right - left, '/');
    }
    save_map();
}

void tds_passes::scrape_pass() {
    const std::vector<tds_map_area> areas = map->with_status('/');
    if (areas.empty() || stop()) return;
    set_pass('/', 1);
    std::deque<request> waiting;
    for (const tds_map_area& a : areas) waiting.push_back({a.position, a.size});
    while (!waiting.empty()) {
        request r = waiting.front();
        waiting.pop_front();
        uint64_t failed_in_a_row = 0;
        while (r.length > 0) {
            if (stop()) return;
            bool good = false;
            const uint64_t step = sector_end(r.position, r.position + r.length) - r.position;
            if (!read_sector(r.position, r.position + r.length, good)) return;
            r.position += step;
            r.length -= step;
            failed_in_a_row = good ? 0 : failed_in_a_row + 1;
            if (failed_in_a_row >= SCRAPE_PATIENCE && r.length > 0 && !waiting.empty()) {
                waiting.push_back(r);  // the other areas first
                break;
            }
        }
    }
    save_map();
}

// A retry pass from `from` on: an interrupted pass goes on where it stood.
void tds_passes::retry_pass(uint64_t from) {
    const std::vector<tds_map_area> areas = map->with_status('-');
    for (const tds_map_area& a : areas) {
        if (a.position + a.size <= from) continue;
        const uint64_t end = a.position + a.size;
        const uint64_t first = round_down(from, sector) > a.position ? round_down(from, sector) : a.position;
        for (uint64_t at = first; at < end; at = sector_end(at, end)) {
            if (stop()) return;
            bool good = false;
            if (!read_sector(at, end, good)) return;
        }
    }
}

// Every area tried without being rescued holds the fill byte; rescued bytes
// and areas not tried yet are left as they are.
void tds_passes::fill_unrescued() {
    const uint64_t room = static_cast<uint64_t>(depth) * block;
    memset(buffer, FILL, room);
    for (const tds_map_area& a : map->areas) {
        if (a.status != '-' && a.status != '*' && a.status != '/') continue;
        for (uint64_t done = 0; done < a.size && error_ == 0;) {
            const uint64_t n = a.size - done < room ? a.size - done : room;
            if (write_at(a.position + done, buffer, n)) bytes_filled += n;
            done += n;
        }
    }
}

int tds_passes::run() {
    started_ms_ = last_good_ms_ = last_save_ms_ = now_ms();
    last_status_ms_ = 0;
    if (target->direct_io()) target->leave_direct_io();  // sectors are written one by one
    holes_ = target->kind() == rk_kind::file && rk_can_keep_holes(*target);
    // The map exists before the first write, so that a run that fails early
    // leaves no map of another run, nor none at all (which a resume would
    // take for a copy that wrote the target from its start).
    save_map();
    // Retry passes done before: those of a finished map, or those before
    // the one an interrupt stopped.
    uint64_t retried = 0;
    uint64_t retry_from = 0;  // where the first retry pass begins
    if (map->current_status == '-' && map->current_pass > 0) {
        retried = map->current_pass - 1;
        retry_from = map->current_pos;
    }
    if (map->current_status == '+' && map->made_by_tarn && map->current_pass > 0)
        retried = map->current_pass - 1;
    copy_pass(true);
    copy_pass(false);
    trim_pass();
    scrape_pass();
    for (; retried < retries && !map->with_status('-').empty() && !stop(); ++retried) {
        set_pass('-', retried + 1);
        retry_pass(retry_from);
        retry_from = 0;
        if (!stop()) save_map();
    }
    if (!stop()) {
        set_pass('+', retried + 1);
        map->current_pos = size;
    }
    fill_unrescued();
    save_map();
    if (status_shown_) print_err(L"\r%ls \n", status_text().c_str());
    elapsed_ms = static_cast<uint64_t>(now_ms() - started_ms_);
    return error_;
}

tds_rescue_figures tds_passes::figures() const {
    tds_rescue_figures f{};
    for (const tds_map_area& a : map->areas) {
        switch (a.status) {
        case '+': f.rescued += a.size; break;
        case '?': f.non_tried += a.size; break;
        case '*': f.non_trimmed += a.size; break;
        case '/': f.non_scraped += a.size; break;
        case '-':
            f.bad += a.size;
            ++f.bad_areas;
            break;
        default: break;
        }
    }
    return f;
}

const wchar_t* tds_passes::pass_name() const {
    switch (map->current_status) {
    case '?': return map->current_pass == 2 ? L"copy (reverse)" : L"copy";
    case '*': return L"trim";
    case '/': return L"scrape";
    case '-': return L"retry";
    case '+': return L"finished";
    default: return L"?";
    }
}

std::wstring tds_passes::status_text(bool exact) const {
    const tds_rescue_figures f = figures();
    const int64_t now = now_ms();
    const double seconds = static_cast<double>(now - started_ms_) / 1000.0;
    const double rate = seconds > 0 ? static_cast<double>(bytes_read) / 1e6 / seconds : 0.0;
    auto shown = [exact](uint64_t bytes) {
        return exact ? std::to_wstring(bytes) + L" bytes" : amount(bytes);
    };
    wchar_t pass[40];
    if (map->current_status == '-')
        swprintf(pass, 40, L"retry %llu", static_cast<unsigned long long>(map->current_pass));
    else
        swprintf(pass, 40, L"%ls", pass_name());
    wchar_t text[480];
    swprintf(text, 480,
             L"rescued %ls, non-tried %ls, non-trimmed %ls, non-scraped %ls, bad %ls in %llu "
             L"areas; pass %ls; %.1f MB/s; last good read %.1f s ago",
             shown(f.rescued).c_str(), shown(f.non_tried).c_str(), shown(f.non_trimmed).c_str(),
             shown(f.non_scraped).c_str(), shown(f.bad).c_str(),
             static_cast<unsigned long long>(f.bad_areas), pass, rate,
             static_cast<double>(now - last_good_ms_) / 1000.0);
    return text;
}
