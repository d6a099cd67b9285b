// The progress line: tds_line draws one redraw of it; tds_worker::th_text
// redraws it about ten times a second on the primary with the figures of
// the slowest stage of each stream.
#include "app/pipeline/tds_text.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_timer.h"

namespace {

// One field of the line: its text, whether it goes to standard output (the
// time figure) and when it is left out on a narrow terminal: the field of
// the highest rank goes first; rank 0 is never left out, only cut.
struct line_field {
    std::wstring text;
    bool out;
    int rank;
};

std::wstring format(const wchar_t* pattern, ...) {
    wchar_t text[128];
    va_list args;
    va_start(args, pattern);
    const int n = vswprintf(text, sizeof text / sizeof *text, pattern, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(text, static_cast<size_t>(n));
}

// The fields of a redraw in the order of the line. A narrow terminal keeps
// the megabytes, the rate, the share and the time left longest; the ring's
// fill and the elapsed time go first. left_ms: the time left,
// or -1 when it is not known yet.
std::vector<line_field> fields_of(const tds_line_figures& f, int64_t left_ms) {
    using ull = unsigned long long;
    std::vector<line_field> fields;
    if (f.two) {
        fields.push_back({format(L"[%*llu:%*llu]", f.mb_digits, ull(f.mb[0]), f.mb_digits, ull(f.mb[1])),
                          false, 0});
        fields.push_back({format(L"[%4llu MB/s] ", ull(f.rate)), false, 1});
        fields.push_back({format(L"[%4llu/%3llu] ", ull(f.ahead), ull(f.count)), false, 5});
    } else {
        fields.push_back({format(L"[%*llu]", f.mb_digits, ull(f.mb[0])), false, 0});
        fields.push_back({format(L"[%4llu MB/s] ", ull(f.rate)), false, 1});
    }
    fields.push_back({time_short_text(f.elapsed), true, 4});
    if (f.total == 0) return fields;
    const uint64_t bytes = f.bytes < f.total ? f.bytes : f.total;
    // Tenths cut, never rounded: 100.0% only when all is done.
    const uint64_t permille = static_cast<uint64_t>(static_cast<double>(bytes) * 1000.0 /
                                                    static_cast<double>(f.total));
    fields.push_back({format(L"[%3llu.%llu%%] ", ull(permille / 10), ull(permille % 10)), false, 2});
    if (left_ms < 0) {
        fields.push_back({L"-:--:-- left ", false, 3});
    } else {
        const uint64_t s = (static_cast<uint64_t>(left_ms) + 500) / 1000;
        fields.push_back({format(L"%llu:%02llu:%02llu left ", ull(s / 3600), ull(s / 60 % 60), ull(s % 60)),
                          false, 3});
    }
    return fields;
}

// Columns the fields take on the terminal of standard error.
size_t width_of(const std::vector<line_field>& fields, bool out_shown) {
    size_t width = 0;
    for (const line_field& x : fields)
        if (!x.out || out_shown) width += x.text.size();
    return width;
}

// Leaves out fields, and at last cuts the first, until the line takes at
// most limit columns.
void fit(std::vector<line_field>& fields, bool out_shown, size_t limit) {
    for (;;) {
        if (width_of(fields, out_shown) <= limit) return;
        size_t drop = fields.size();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].rank > 0 && (!fields[i].out || out_shown) &&
                (drop == fields.size() || fields[i].rank > fields[drop].rank))
                drop = i;
        if (drop == fields.size()) break;
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (!fields.empty() && fields[0].text.size() > limit) fields[0].text.resize(limit);
}

}  // namespace

int tds_mb_digits(uint64_t bytes) {
    // Every counted buffer counts as full: one MiB more leaves room for it.
    uint64_t mb = (bytes >> 20) + 1;
    int digits = 1;
    while (mb >= 10) {
        mb /= 10;
        ++digits;
    }
    return digits > 6 ? digits : 6;
}

std::wstring tds_line_header(bool two, int mb_digits) {
    const std::wstring mb = L"[" + std::wstring(static_cast<size_t>(mb_digits - 2), L' ') + L"MB";
    if (two) return mb + L":" + mb.substr(1) + L"][  average] [ buffers] time\n";
    return mb + L"][  average] time\n";
}

int64_t tds_line::time_left(uint64_t elapsed, uint64_t bytes, uint64_t total) {
    if (bytes > total) bytes = total;
    if (elapsed > window_.back().first)
        window_.emplace_back(elapsed, bytes);
    else
        window_.back().second = bytes;
    while (window_.size() > 1 && window_[1].first + TDS_LEFT_WINDOW_MS <= elapsed) window_.pop_front();
    if (bytes >= total) return 0;
    const uint64_t t0 = window_.front().first, b0 = window_.front().second;
    if (elapsed <= t0 || bytes <= b0) return -1;
    const double ms = static_cast<double>(total - bytes) * static_cast<double>(elapsed - t0) /
                      static_cast<double>(bytes - b0);
    return ms < 1e15 ? static_cast<int64_t>(ms) : -1;
}

void tds_line::draw(const tds_line_figures& f, std::atomic<bool>* dump_shown) {
    const int64_t left = f.total != 0 ? time_left(f.elapsed, f.bytes, f.total) : -1;
    std::vector<line_field> fields = fields_of(f, left);
    // One column is kept free: a terminal may move to the next line once its
    // last column is written.
    const int columns = console_columns(CONSOLE_ERR);
    const bool on_terminal = columns > 0;
    const bool out_shown = on_terminal && console_out_shares_err_terminal();
    const size_t limit = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    if (on_terminal) fit(fields, out_shown, limit);
    const size_t width = width_of(fields, out_shown);

    std::wstring head = L"\r", time, tail;
    bool after_time = false;
    for (const line_field& x : fields) {
        if (x.out) {
            time = x.text;
            after_time = true;
        } else {
            (after_time ? tail : head) += x.text;
        }
    }

    // The start of the line and the clearing of dump_shown are one step on
    // the stream (see the compare stage). The time goes to standard output
    // after that, so that a stalled standard output never holds up a
    // difference record.
    print_lock();
    if (dump_shown && dump_shown->load(std::memory_order_acquire)) drawn_ = 0;  // on a fresh line
    print_err(L"%ls", head.c_str());
    if (dump_shown) dump_shown->store(false, std::memory_order_release);
    print_unlock();
    if (!time.empty()) print_time_text(time);

    const size_t wipe_to = drawn_ < limit ? drawn_ : limit;
    if (on_terminal && wipe_to > width) tail.append(wipe_to - width, L' ');
    if (tail.empty()) {
        drawn_ = width;
        return;
    }
    print_lock();
    if (!dump_shown || !dump_shown->load(std::memory_order_acquire)) {
        print_err(L"%ls", tail.c_str());
        drawn_ = width;
    } else {
        drawn_ = 0;  // a record came after the start of the line
    }
    print_unlock();
}

// Buffers of the stream that every stage working on it has passed: read (or
// written, on a writer) and digested. A digest slower than its reader then
// shows its own progress, not the reader's, which is up to a ring ahead.
uint64_t tds_worker::passed_buffers() const {
    uint64_t n = progress.n_shown.load(std::memory_order_acquire);
    if (!plan.writer && !plan.bench && (do_hash || do_peak)) {
        const uint64_t digested = hash_released();
        if (digested < n) n = digested;
    }
    return n;
}

// Buffers between the two streams of the run, never negative: in a copy
// those read and not yet written (the writer's count is read first, so that
// the reader's, read after it, is never below it); in a comparison or a read
// benchmark the distance between the two readers, either of which may lead.
// Held within the ring: two readers that wait for nobody drift apart.
uint64_t tds_worker::buffers_between() const {
    const tds_worker* const P = partner;
    uint64_t between;
    if (P->plan.writer) {
        const uint64_t wrote = P->buffers_done();
        const uint64_t read = ring.completed();
        between = read > wrote ? read - wrote : 0;
    } else {
        const uint64_t first = ring.completed();
        const uint64_t second = P->ring.completed();
        between = first > second ? first - second : second - first;
    }
    return between < ring.count ? between : ring.count;
}

// Waits up to 100 ms for the next pass; the reader's end (or the writer's,
// in a copy) ends the wait at once. After that the passes go on, paced by
// progress.event_over, until th_main has joined every other stage.
void tds_worker::text_pace() {
    if (progress.event.wait_time(100) == RK_CLOSED) progress.event_over.wait_time(100);
}

// Redraws the progress line until every other stage of the run has ended,
// so that a digest or a writer that finishes after its reader is shown to
// its end; called once more by th_main after the joins, when it prints the
// final line at once. Returns status.
int tds_worker::th_text() {
    tds_worker* const P = partner;
    const uint64_t units = ring.page_size >> 9;  // the buffer size in 512-byte units
    for (;;) {
        // The reader marks each non-empty buffer itself; catch up on one it
        // has not marked yet, else sleep until a stream ends or 100 ms pass.
        const uint64_t nr = ring.completed();
        bool fresh = false;
        if (progress.n_shown.load(std::memory_order_acquire) != nr && nr != 0 &&
            ring.length(nr - 1) != 0) {
            progress.n_shown.store(nr, std::memory_order_release);
            fresh = true;
        }
        if (!fresh) text_pace();

        const bool over = progress.stages_over.load(std::memory_order_acquire);
        RK_TIME now;
        uint64_t elapsed = static_cast<uint64_t>(now.get_tick_count()) - progress.line_start;
        // A run over within its first millisecond (a small cached source)
        // still gets its last line, its rate taken over one millisecond.
        if (elapsed == 0 && over) elapsed = 1;
        if (elapsed != 0) {
            tds_line_figures f;
            f.elapsed = elapsed;
            f.mb_digits = progress.mb_digits;
            uint64_t slower = passed_buffers();
            f.mb[0] = (slower * units) >> 11;
            if (P) {
                const uint64_t second = P->passed_buffers();
                f.two = true;
                f.mb[1] = (second * units) >> 11;
                if (second < slower) slower = second;
                f.ahead = buffers_between();
                f.count = ring.count;
            }
            f.rate = ((slower * units) >> 11) * 1000 / elapsed;
            f.total = progress.total;
            f.bytes = slower * ring.page_size;
            progress.line.draw(f, &dump_shown);
        }
        if (over) return status.load(std::memory_order_acquire);
    }
}

namespace {

uint64_t now_ms() {
    RK_TIME now;
    return static_cast<uint64_t>(now.get_tick_count());
}

}  // namespace

tds_step_line::tds_step_line(bool shown, uint64_t total, bool share)
    : shown_(shown), total_(total), share_(share) {
    start_ = drawn_at_ = now_ms();
    if (shown_) print_err(L"%ls", tds_line_header(false, tds_mb_digits(total_)).c_str());
}

void tds_step_line::update(uint64_t bytes) {
    if (!shown_) return;
    const uint64_t now = now_ms();
    if (now - drawn_at_ >= 100) draw(bytes, now);
}

void tds_step_line::finish(uint64_t bytes) {
    if (shown_) draw(bytes, now_ms());
}

void tds_step_line::draw(uint64_t bytes, uint64_t now) {
    drawn_at_ = now;
    tds_line_figures f;
    f.elapsed = now > start_ ? now - start_ : 1;
    f.mb[0] = bytes >> 20;
    f.mb_digits = tds_mb_digits(total_);
    f.rate = f.mb[0] * 1000 / f.elapsed;
    f.total = share_ ? total_ : 0;
    f.bytes = bytes;
    line_.draw(f, nullptr);
}
