// tds_line: one progress line on the console, redrawn in place. It draws the
// figures it is given; on a terminal it also shows the share done and the
// time left, and cuts the line to the terminal's width.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

// The figures of one redraw.
struct tds_line_figures {
    bool two = false;         // two streams: "[mb:mb][rate] [ahead/count] "
    uint64_t mb[2] = {0, 0};  // MiB passed by each stream
    int mb_digits = 6;        // the width of each MiB figure (tds_mb_digits)
    uint64_t rate = 0;        // the average MiB/s since the line's start
    uint64_t ahead = 0;       // buffers between the two streams (two only)
    uint64_t count = 0;       // buffers in the ring (two only)
    uint64_t elapsed = 0;     // ms since the line's start
    // The share done: bytes passed by the slower stream out of total; no
    // share when total is 0 (the size is unknown, or standard error is not
    // a terminal).
    uint64_t total = 0;
    uint64_t bytes = 0;
};

// The width of the MiB figures of a run of at most `bytes` (0: not known):
// 6, or as many digits as the largest figure needs (a disk of 1 TB and more
// needs 7), so that the header's columns are as wide as the figures.
int tds_mb_digits(uint64_t bytes);
// The header above the progress line, with its line end:
// "[    MB][  average] time", or for two streams
// "[    MB:    MB][  average] [ buffers] time".
std::wstring tds_line_header(bool two, int mb_digits);

// The time left is taken from the rate over the last WINDOW_MS (over all
// of the run before that much has passed), so that it follows a rate that
// changes: the rate of a disk falls towards its inner tracks and that of a
// copy onto a stick when the stick's cache is full.
constexpr uint64_t TDS_LEFT_WINDOW_MS = 10000;

class tds_line {
public:
    // Draws one redraw on standard error, the time figure on standard
    // output, as "\r[mb][rate] time [share%] h:mm:ss left ". On a terminal
    // the line is kept within its columns, asked anew on every redraw:
    // whole fields are left out, the ring's fill first, then from the end,
    // and blanks wipe what a longer line before left. dump_shown (may be
    // null) is the flag that a record was printed after the line: it is
    // cleared with the start of the line, and the share is not printed when
    // a record came between the start of the line and its end. One thread
    // at a time.
    void draw(const tds_line_figures& f, std::atomic<bool>* dump_shown);

    // Milliseconds left for total - bytes at the rate of the recent window
    // after adding the sample (elapsed, bytes); -1 when there is no rate.
    int64_t time_left(uint64_t elapsed, uint64_t bytes, uint64_t total);

private:
    std::deque<std::pair<uint64_t, uint64_t>> window_{{0, 0}};  // (ms, bytes), oldest first
    size_t drawn_ = 0;  // columns the last redraw took on the terminal
};

// The progress line of work that the main thread does before the stages of
// a run start (the read-back of a resume's prefix): one stream of total
// bytes, its header first, redrawn at most every 100 ms, and a final line.
class tds_step_line {
public:
    // shown: the run shows progress lines; share: the share done and the
    // time left are shown (standard error is a terminal).
    tds_step_line(bool shown, uint64_t total, bool share);
    void update(uint64_t bytes);
    void finish(uint64_t bytes);

private:
    void draw(uint64_t bytes, uint64_t now);
    bool shown_;
    uint64_t total_;
    bool share_;
    uint64_t start_ = 0;  // ms time stamps
    uint64_t drawn_at_ = 0;
    tds_line line_;
};
