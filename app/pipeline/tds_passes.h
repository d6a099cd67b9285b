// tds_passes: the rescue of a failing source over a live map. The map says
// what each area of the source is (see tds_map.h), and every pass works only
// on the areas it names unfinished, so that no rescued area is read or
// written again, whoever made the map:
//
//   copy     the non-tried areas, forward, in large reads with several in
//            flight; a read that fails marks its area non-trimmed and the
//            next reads skip ahead of it (further after each failure in a
//            row, less after each success); then the non-tried areas left
//            by the skips, in reverse;
//   trim     each non-trimmed area read sector by sector from its two edges
//            up to the first failing sector of each (bad); the middle
//            becomes non-scraped;
//   scrape   every sector of the non-scraped areas read once: good sectors
//            are rescued, failing ones bad. An area whose sectors keep
//            failing waits behind the others, so that the readable sectors
//            come first;
//   retry    passes over the bad sectors only.
//
// Each good read is written to the target at its own position at once; the
// map is written (a new file renamed over the old, after the target has been
// flushed) every few seconds while it changes, every 30 s while only its
// position does, and at the end of each pass, so that a crash leaves a map
// that claims nothing the target does not hold. At the end the
// areas that hold nothing rescued and were tried get the fill byte 0xAD.
// A regular file target keeps the source's units of zeros as holes, so that
// the image of a mostly empty disk stays small.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/pipeline/tds_map.h"

class rk_file;
class tds_engine;

// The figures a rescuer watches, all from the map.
struct tds_rescue_figures {
    uint64_t rescued, non_tried, non_trimmed, non_scraped, bad, bad_areas;
};

class tds_passes {
public:
    // Set by the caller before run().
    rk_file* source = nullptr;
    rk_file* target = nullptr;
    tds_map* map = nullptr;        // loaded, or all non-tried over the source's size
    uint64_t size = 0;             // the source's bytes (the map's end)
    uint64_t sector = 512;         // the source's logical block size
    uint64_t block = 0;            // bytes of one read of the copy passes
    uint8_t* buffer = nullptr;     // `depth` blocks, aligned for direct I/O
    unsigned depth = 1;            // reads in flight in the copy passes
    uint64_t retries = 0;          // retry passes the run is to have done in all
    std::string map_path;
    std::string command_line;      // for the map's header
    bool show_status = false;      // a status line on the terminal

    // Results.
    bool interrupted = false;      // an interrupt stopped the run
    uint64_t bytes_read = 0;       // bytes this run read well
    uint64_t bytes_filled = 0;     // bytes of the fill this run wrote
    uint64_t elapsed_ms = 0;

    // Runs the passes still to do. 0, or the error number of a failed write
    // of the target or of the map (reported; the run stops there).
    int run();
    tds_rescue_figures figures() const;
    // The figures as one line (without a line end): amounts rounded for the
    // status line, or exact byte counts.
    std::wstring status_text(bool exact = false) const;
    // The name of the pass the map is in.
    const wchar_t* pass_name() const;

private:
    struct request {
        uint64_t position, length;
    };
    int64_t started_ms_ = 0, last_good_ms_ = 0, last_save_ms_ = 0, last_status_ms_ = 0;
    uint64_t skip_ = 0, skip_to_ = 0;  // the copy pass's skip after failures
    int error_ = 0;
    double good_read_ms_ = 0, failing_read_ms_ = 0;  // averages of sector reads
    bool status_shown_ = false;
    bool changed_ = false;  // the map's areas changed since it was written
    bool map_failed_ = false;  // the target's flush or the map's write failed: no more maps
    bool holes_ = false;    // a regular file target: its units of zeros become holes

    int64_t now_ms() const;
    bool stop();
    void tick();
    void save_map();
    void set_pass(char status, uint64_t pass);
    bool write_at(uint64_t position, const uint8_t* data, uint64_t length);
    bool write_piece(uint64_t position, const uint8_t* data, uint64_t length);
    bool zeros_at(uint64_t position, const uint8_t* zeros, uint64_t length);
    int64_t read_at(uint8_t* into, uint64_t length, uint64_t position);
    int64_t read_cached(uint8_t* into, uint64_t length, uint64_t position);
    void land(const request& r, int64_t result, const uint8_t* data, bool skips);
    bool next_forward(const std::vector<tds_map_area>& areas, size_t& index, uint64_t& at,
                      request& r);
    bool next_reverse(const std::vector<tds_map_area>& areas, size_t& index, uint64_t& at,
                      request& r);
    void copy_pass(bool forward);
    void copy_in_flight(tds_engine& engine, const std::vector<tds_map_area>& areas, bool forward);
    bool read_run(uint64_t position, uint64_t length, bool& good);
    uint64_t sector_end(uint64_t position, uint64_t end) const;
    bool read_sector(uint64_t position, uint64_t end, bool& good);
    uint64_t trim_run() const;
    bool trim_edge(uint64_t& left, uint64_t& right, bool forward);
    void trim_pass();
    void scrape_pass();
    void retry_pass(uint64_t from);
    void fill_unrescued();
};
