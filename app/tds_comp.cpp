// tds_worker::th_comp: the compare stage, which pairs buffer s of both
// readers' rings and dumps every differing 8-byte word.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/tds_worker.h"

namespace {

constexpr size_t RECORD_CHARS = 512;  // wide characters of one formatted record

// One difference record: the offset and the bytes of the first source's
// word, the same for the second source, and an empty line. A word is 8
// bytes in four groups of two ("%08llx:[0011 2233 4455 6677]"); the partial
// word at the end of a stream has only the bytes that exist, grouped the same
// way, so that 3 bytes read "[0011 22]".
void format_record(wchar_t* text, uint64_t offset, const uint8_t* a, const uint8_t* b,
                   unsigned bytes) {
    const unsigned long long at = static_cast<unsigned long long>(offset);
    if (bytes == 8) {
        swprintf(text, RECORD_CHARS,
                 L"%08llx:[%02x%02x %02x%02x %02x%02x %02x%02x]\n"
                 L"%08llx:[%02x%02x %02x%02x %02x%02x %02x%02x]\n\n",
                 at, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], at, b[0], b[1], b[2], b[3],
                 b[4], b[5], b[6], b[7]);
        return;
    }
    size_t used = 0;
    for (const uint8_t* side : {a, b}) {
        used += static_cast<size_t>(swprintf(text + used, RECORD_CHARS - used, L"%08llx:[", at));
        for (unsigned i = 0; i < bytes; ++i) {
            const wchar_t* form = (i % 2 == 0 && i != 0) ? L" %02x" : L"%02x";
            used += static_cast<size_t>(swprintf(text + used, RECORD_CHARS - used, form, side[i]));
        }
        used += static_cast<size_t>(swprintf(text + used, RECORD_CHARS - used, L"]\n"));
    }
    swprintf(text + used, RECORD_CHARS - used, L"\n");
}

}  // namespace

// The compare scan: memcmp over blocks of 4 KiB finds the block, a word loop
// the word inside it.
uint64_t first_difference(const uint64_t* a, const uint64_t* b, uint64_t words, uint64_t start) {
    constexpr uint64_t block = 512;  // words per memcmp call
    uint64_t i = start;
    while (i < words) {
        const uint64_t n = words - i < block ? words - i : block;
        if (memcmp(a + i, b + i, n * sizeof(uint64_t)) != 0) {
            while (a[i] == b[i]) ++i;
            return i;
        }
        i += n;
    }
    return words;
}

// Runs on the primary. Compares the pairs of buffers of both readers until
// either stream ends, a quiet run meets its first difference, or the
// primary's status stops the run. Sets differs and smaller. Returns status.
int tds_worker::th_comp() {
    tds_worker* const P = partner;
    if (!do_compare.load() || !P) {
        h_event_read.signal();
        if (P) P->h_event_read.signal();
        return status.load(std::memory_order_acquire);
    }

    wchar_t text[RECORD_CHARS];
    while (do_compare.load(std::memory_order_acquire)) {
        const uint64_t s = n_comp.load(std::memory_order_relaxed);
        const uint64_t ip = s & index_mask;
        auto pair_valid = [&] {
            return n_read.load(std::memory_order_acquire) > s &&
                   P->n_read.load(std::memory_order_acquire) > s;
        };

        bool valid = pair_valid();
        bool stop = false;
        while (!valid) {
            if (status.load(std::memory_order_acquire) != 0) {
                stop = true;
                break;
            }
            // A stream that has ended without buffer s: no pair follows.
            // (done is set after the last buffer, so the counts read after
            // it are final.)
            if ((done.load() && n_read.load() <= s) || (P->done.load() && P->n_read.load() <= s)) {
                valid = pair_valid();
                break;
            }
            h_event_read.signal();  // a reader may be waiting for room
            P->h_event_read.signal();
            h_event_comp.wait();
            valid = pair_valid();
        }
        if (stop) break;

        int64_t count_w = 0;
        int64_t count_p = 0;
        if (valid) {
            count_w = p_read_count[ip].load(std::memory_order_acquire);
            count_p = P->p_read_count[ip].load(std::memory_order_acquire);
            if (count_w != count_p) smaller = count_w < count_p ? 1 : 2;
        }
        if (status.load(std::memory_order_acquire) != 0 || !valid) break;

        const uint64_t length = static_cast<uint64_t>(count_w < count_p ? count_w : count_p);
        const uint64_t words = length / 8;
        const uint8_t* const a = pp_DATA[ip];
        const uint8_t* const b = P->pp_DATA[ip];
        const uint64_t* const wa = reinterpret_cast<const uint64_t*>(a);
        const uint64_t* const wb = reinterpret_cast<const uint64_t*>(b);

        auto report = [&](uint64_t at, unsigned bytes) {
            format_record(text, s * page_size + at, a + at, b + at, bytes);
            // The test of dump_shown and the print are one step on the
            // stream, so that no progress line comes between them and the
            // record always starts on a line of its own.
            flockfile(stderr);
            if (!dump_shown.load(std::memory_order_acquire) && !(quiet && !verbose))
                fwprintf(stderr, L"\n\n%ls", text);
            else
                fwprintf(stderr, L"%ls", text);
            dump_shown.store(true, std::memory_order_release);
            funlockfile(stderr);
            differs.store(true, std::memory_order_release);
            if (log_given && h_file_log->is_open)
                h_file_log->write(text, wcslen(text) * sizeof(wchar_t));  // result not checked
            if (quiet) {
                // The run only needs to know that the sources differ.
                do_compare.store(false, std::memory_order_release);
                P->do_compare.store(false, std::memory_order_release);
                return false;
            }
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

        const uint64_t next = s + 1;
        release_buffer(n_comp, next);
        P->release_buffer(P->n_comp, next);
    }

    // The comparison is over: no reader waits for it any longer (a stream
    // that is digested goes on to its end).
    do_compare.store(false, std::memory_order_release);
    P->do_compare.store(false, std::memory_order_release);
    h_event_read.signal();
    P->h_event_read.signal();
    return status.load(std::memory_order_acquire);
}
