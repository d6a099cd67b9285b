// tds_worker::th_comp: the compare stage, which pairs buffer s of both
// readers' rings and dumps every differing 8-byte word.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "app/report/hex_text.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"

namespace {

// Records of one buffer are handed to the console together, in pieces of
// about this many bytes.
constexpr size_t GROUP_BYTES = size_t{1} << 18;
// Room kept at the front of a group for the blank lines that take the
// console off the progress line.
constexpr size_t GROUP_LEAD = 2;

// One difference record: the offset and the bytes of the first source's
// word, the same for the second source, and an empty line. A word is 8
// bytes in four groups of two ("%08llx:[0011 2233 4455 6677]"); the partial
// word at the end of a stream has only the bytes that exist, grouped the same
// way, so that 3 bytes read "[0011 22]".
void format_record(std::string& out, uint64_t offset, const uint8_t* a, const uint8_t* b,
                   unsigned bytes) {
    for (const uint8_t* side : {a, b}) {
        append_hex_number(out, offset, 8);
        out += ":[";
        for (unsigned i = 0; i < bytes; ++i) {
            if (i % 2 == 0 && i != 0) out += ' ';
            append_hex_number(out, side[i], 2);
        }
        out += "]\n";
    }
    out += '\n';
}

}  // namespace

// The compare scan: memcmp over blocks of 4 KiB finds the block, a word loop
// the word inside it.
uint64_t first_difference(const uint64_t* a, const uint64_t* b, uint64_t words, uint64_t start) {
    constexpr uint64_t WORDS_PER_CALL = 512;  // words per memcmp call
    uint64_t i = start;
    while (i < words) {
        const uint64_t n = words - i < WORDS_PER_CALL ? words - i : WORDS_PER_CALL;
        if (memcmp(a + i, b + i, n * sizeof(uint64_t)) != 0) {
            while (a[i] == b[i]) ++i;
            return i;
        }
        i += n;
    }
    return words;
}

// Hands the records collected so far in group (after GROUP_LEAD bytes of
// room) to the console and the log, and empties it.
void tds_worker::flush_compare_group(std::string& group) {
    if (group.size() == GROUP_LEAD) return;
    // The test of dump_shown and the print are one step on the console,
    // so that no progress line comes between them and the records
    // always start on a line of their own.
    print_lock();
    const bool lead = !dump_shown.load(std::memory_order_acquire) && !(plan.quiet && !plan.verbose);
    const size_t from = lead ? 0 : GROUP_LEAD;
    print_bytes(CONSOLE_ERR, group.data() + from, group.size() - from);
    dump_shown.store(true, std::memory_order_release);
    print_unlock();
    if (log_given && h_file_log->is_open) {
        // The log holds the records as wide characters.
        const std::wstring wide(group.begin() + GROUP_LEAD, group.end());
        h_file_log->write(wide.data(), wide.size() * sizeof(wchar_t));  // result not checked
    }
    group.resize(GROUP_LEAD);
}

// Waits until buffer s of both readers is complete (valid), or a stream has
// ended without it (valid false). False when the primary's status stops the
// run.
bool tds_worker::wait_compare_pair(uint64_t s, bool& valid) {
    tds_worker* const P = partner;
    auto pair_valid = [&] { return ring.completed() > s && P->ring.completed() > s; };

    valid = pair_valid();
    while (!valid) {
        if (status.load(std::memory_order_acquire) != 0) return false;
        // A stream that has ended without buffer s: no pair follows.
        // (done is set after the last buffer, so the counts read after
        // it are final.)
        if ((done.load() && ring.n_read.load() <= s) ||
            (P->done.load() && P->ring.n_read.load() <= s)) {
            valid = pair_valid();
            break;
        }
        h_event_read.signal();  // a reader may be waiting for room
        P->h_event_read.signal();
        compare.event.wait();
        valid = pair_valid();
    }
    return true;
}

// Compares the first length bytes of buffer s (slot ip) of both readers and
// records every differing word in group; a quiet run stops the comparison at
// the first.
void tds_worker::compare_pair(uint64_t s, uint64_t ip, uint64_t length, std::string& group) {
    tds_worker* const P = partner;
    const uint64_t words = length / 8;
    const uint8_t* const a = ring.pp_DATA[ip];
    const uint8_t* const b = P->ring.pp_DATA[ip];
    const uint64_t* const wa = reinterpret_cast<const uint64_t*>(a);
    const uint64_t* const wb = reinterpret_cast<const uint64_t*>(b);

    auto report = [&](uint64_t at, unsigned bytes) {
        format_record(group, s * ring.page_size + at, a + at, b + at, bytes);
        ++compare.differing_words;
        compare.differs.store(true, std::memory_order_release);
        if (plan.quiet) {
            // The run only needs to know that the sources differ.
            flush_compare_group(group);
            do_compare.store(false, std::memory_order_release);
            P->do_compare.store(false, std::memory_order_release);
            return false;
        }
        if (group.size() >= GROUP_BYTES) flush_compare_group(group);
        return true;
    };

    bool go_on = true;
    uint64_t i = first_difference(wa, wb, words, 0);
    while (i < words) {
        go_on = report(i * 8, 8);
        if (!go_on) break;  // the slot may be refilled from here on
        i = first_difference(wa, wb, words, i + 1);
    }
    // The bytes after the last whole word of a stream.
    const uint64_t rest = length - words * 8;
    if (go_on && rest != 0 && memcmp(a + words * 8, b + words * 8, rest) != 0)
        report(words * 8, static_cast<unsigned>(rest));
    flush_compare_group(group);
}

// Runs on the primary. Compares the pairs of buffers of both readers until
// either stream ends, a quiet run meets its first difference, or the
// primary's status stops the run. Fills in `compare`. Returns status.
int tds_worker::th_comp() {
    tds_worker* const P = partner;
    if (!do_compare.load() || !P) {
        h_event_read.signal();
        if (P) P->h_event_read.signal();
        return status.load(std::memory_order_acquire);
    }

    // The records of the buffer being compared, after GROUP_LEAD bytes of
    // room.
    std::string group(GROUP_LEAD, '\n');
    while (do_compare.load(std::memory_order_acquire)) {
        const uint64_t s = ring.released_by_compare.load(std::memory_order_relaxed);
        const uint64_t ip = s & ring.index_mask;
        bool valid = false;
        if (!wait_compare_pair(s, valid)) break;

        int64_t count_w = 0;
        int64_t count_p = 0;
        if (valid) {
            count_w = ring.length(s);
            count_p = P->ring.length(s);
            if (count_w != count_p) compare.smaller = count_w < count_p ? 1 : 2;
        }
        if (status.load(std::memory_order_acquire) != 0) break;
        if (!valid) {
            // A stream has ended: every pair there was has been compared.
            compare.complete.store(true, std::memory_order_release);
            break;
        }

        compare_pair(s, ip, static_cast<uint64_t>(count_w < count_p ? count_w : count_p), group);

        const uint64_t next = s + 1;
        release_buffer(ring.released_by_compare, next);
        P->release_buffer(P->ring.released_by_compare, next);
    }

    // The comparison is over: no reader waits for it any longer (a stream
    // that is digested goes on to its end).
    do_compare.store(false, std::memory_order_release);
    P->do_compare.store(false, std::memory_order_release);
    h_event_read.signal();
    P->h_event_read.signal();
    return status.load(std::memory_order_acquire);
}
