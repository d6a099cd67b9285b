// tds_rescue: the rescue record of a reader, the narrowing of an unreadable
// buffer to its failing sectors, and the unreadable-block line.
#include "app/pipeline/tds_rescue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/pipeline/tds_worker.h"
#include "platform/rk_block.h"
#include "platform/rk_file_io.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

constexpr uint8_t UNREADABLE = 0xAD;  // the bytes that stand for unreadable ones
constexpr uint64_t CRC_COUNT_MAX = 4294967294ULL;  // events a stream may step over

uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Appends [position, position + length) to areas, merged with the last area
// when they touch.
void add_area(std::vector<tds_bad_area>& areas, uint64_t position, uint64_t length) {
    if (length == 0) return;
    if (!areas.empty() && areas.back().position + areas.back().length == position) {
        areas.back().length += length;
        return;
    }
    areas.push_back({position, length});
}

struct PieceRead {
    uint64_t good;  // bytes read before the failure (all of the piece when error is 0)
    int error;      // 0, or the error number of the read or seek that failed
    bool seek_failed;
};

// Reads the piece [offset, offset + n) of the buffer from the source at
// base + offset, going on after short counts. Each read asks for whole
// sectors as far as the buffer's room allows, as direct I/O wants. The end
// of the source inside the piece counts as unreadable: the size said the
// bytes exist.
PieceRead read_piece(rk_file* h_file, uint8_t* buffer, uint64_t base, uint64_t offset, uint64_t n,
                     uint64_t capacity, uint64_t sector) {
    if (h_file->seek(static_cast<int64_t>(base + offset), FILE_BEGIN) != 0)
        return {0, h_file->error != 0 ? static_cast<int>(h_file->error) : -1, true};
    uint64_t filled = 0;
    while (filled < n) {
        const uint64_t at = offset + filled;
        uint64_t want = round_up(n - filled, sector);
        if (want > capacity - at) want = capacity - at;
        if (want < n - filled) want = n - filled;
        const int64_t got = h_file->read(buffer + at, want);
        if (got < 0) return {filled, static_cast<int>(h_file->error), false};
        if (got == 0) return {filled, EIO, false};
        const uint64_t used = static_cast<uint64_t>(got);
        filled += used < n - filled ? used : n - filled;
    }
    return {n, 0, false};
}

}  // namespace

bool tds_rescue::stop_requested() {
    if (rk_signal_caught() == 0) return false;
    interrupted.store(true, std::memory_order_release);
    return true;
}

void tds_rescue::record(uint64_t position, uint64_t length) { add_area(areas, position, length); }

uint64_t tds_rescue::bad_bytes() const {
    uint64_t total = 0;
    for (const tds_bad_area& a : areas) total += a.length;
    return total;
}

int tds_narrow(rk_file* h_file, uint8_t* buffer, uint64_t position, uint64_t len,
               uint64_t capacity, uint64_t sector, std::vector<tds_bad_area>& bad,
               std::vector<tds_bad_area>& untried) {
    untried.clear();
    if (sector == 0) sector = 512;
    RK_TIME clock;
    const int64_t started = clock.get_tick_count();

    // Pieces still to read, the leftmost last, so that they are taken in
    // order and the failing runs come out sorted. The whole buffer is known
    // to fail: it starts as its two halves.
    struct Piece {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Piece> pending;
    uint64_t failed_reads = 1;
    auto split = [&pending, sector](uint64_t offset, uint64_t length) {
        if (length <= sector) {
            pending.push_back({offset, length});
            return;
        }
        const uint64_t half = round_up(length / 2, sector);
        pending.push_back({offset + half, length - half});
        pending.push_back({offset, half});
    };
    if (len <= sector) {
        memset(buffer, UNREADABLE, len);
        add_area(bad, position, len);
    } else {
        split(0, len);
    }

    while (!pending.empty()) {
        const Piece piece = pending.back();
        pending.pop_back();
        if (failed_reads >= RETRY_FAILED_READS_MAX ||
            clock.get_tick_count() - started >= RETRY_TIME_MAX_MS) {
            memset(buffer + piece.offset, UNREADABLE, piece.length);
            add_area(untried, position + piece.offset, piece.length);
            continue;
        }
        const PieceRead r =
            read_piece(h_file, buffer, position, piece.offset, piece.length, capacity, sector);
        if (r.error == 0) continue;
        if (r.seek_failed || r.error != EIO) return r.error;
        ++failed_reads;
        const uint64_t rest = piece.offset + r.good;
        const uint64_t rest_length = piece.length - r.good;
        if (rest_length <= sector) {
            memset(buffer + rest, UNREADABLE, rest_length);
            add_area(bad, position + rest, rest_length);
        } else {
            split(rest, rest_length);
        }
    }
    if (h_file->seek(static_cast<int64_t>(position + len), FILE_BEGIN) != 0)
        return h_file->error != 0 ? static_cast<int>(h_file->error) : -1;
    return 0;
}

void print_unreadable(tds_worker* screen, uint64_t position, uint64_t page_size, uint64_t crc,
                      uint64_t length) {
    wchar_t tail[40] = L"";
    if (length != 0)
        swprintf(tail, sizeof tail / sizeof tail[0], L"  length %llx",
                 static_cast<unsigned long long>(length));
    print_lock();
    if (screen->show_progress && !screen->dump_shown.load(std::memory_order_acquire))
        print_err(L"\n");
    print_err(L" addr %llx  page %llx  CRC %llu%ls\n", static_cast<unsigned long long>(position),
              static_cast<unsigned long long>(position / page_size),
              static_cast<unsigned long long>(crc), tail);
    screen->dump_shown.store(true, std::memory_order_release);
    print_unlock();
}

int tds_step_over(tds_rescue* rescue, rk_file* h_file, tds_worker* screen, uint8_t* buffer,
                  int64_t position, bool rereadable, uint64_t step, uint64_t capacity,
                  bool positioned, uint64_t page_size, uint64_t& crc_count, uint64_t& bad_start) {
    if (rescue && rescue->retry && rereadable && crc_count < CRC_COUNT_MAX) {
        const uint64_t at = static_cast<uint64_t>(position);
        std::vector<tds_bad_area> runs;
        std::vector<tds_bad_area> untried;
        const int error = tds_narrow(h_file, buffer, at, step, capacity,
                                     rk_logical_block_size(*h_file), runs, untried);
        if (error != 0) {
            // The source is positioned somewhere inside the buffer now; the
            // stream ends here in any case.
            return error;
        }
        for (const tds_bad_area& run : runs) {
            if (crc_count >= CRC_COUNT_MAX) break;
            ++crc_count;
            print_unreadable(screen, run.position, page_size, crc_count, run.length);
            rescue->record(run.position, run.length);
            if (bad_start == 0) bad_start = run.position;
        }
        rescue->events = crc_count;
        uint64_t untried_bytes = 0;
        for (const tds_bad_area& part : untried) {
            untried_bytes += part.length;
            add_area(rescue->untried, part.position, part.length);
        }
        if (untried_bytes != 0)
            print_err(L":: -retry gave up on the buffer at %llx (at most %llu failing reads or "
                      L"%llu s a buffer): %llu bytes of it delivered as 0xAD untried\n",
                      static_cast<unsigned long long>(at),
                      static_cast<unsigned long long>(RETRY_FAILED_READS_MAX),
                      static_cast<unsigned long long>(RETRY_TIME_MAX_MS / 1000),
                      static_cast<unsigned long long>(untried_bytes));
        return 0;
    }

    ++crc_count;
    print_unreadable(screen, static_cast<uint64_t>(position), page_size, crc_count, 0);
    if (bad_start == 0) bad_start = static_cast<uint64_t>(position);
    if (crc_count > CRC_COUNT_MAX) return EIO;
    // A source read at the position it keeps is moved past the block.
    if (!positioned && h_file->seek(static_cast<int64_t>(step), FILE_CURRENT) != 0) return EIO;
    memset(buffer, UNREADABLE, step);
    if (rescue) {
        rescue->record(static_cast<uint64_t>(position), step);
        rescue->events = crc_count;
    }
    return 0;
}
