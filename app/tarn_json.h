// The machine-readable report of a run (-json): the figures a pipeline run
// leaves in its workers, kept by TARN after the joins, and written as one
// JSON object at the end of the run.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TarnReportSource {
    std::string name;
    bool size_known = false;
    uint64_t size = 0;
    uint64_t bytes_read = 0;
    bool read_to_end = true;
    std::string digest;  // lower-case hexadecimal; empty when none
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;  // offset, length
    // Delivered as fill without having been read (offset, length).
    std::vector<std::pair<uint64_t, uint64_t>> not_tried;
};

struct TarnReport {
    bool ran = false;  // a pipeline run took place (else only mode and status)
    std::vector<TarnReportSource> sources;
    std::string target;          // a copy's target name
    bool copied = false;
    uint64_t bytes_written = 0;  // bytes of a copy that reached the target
    std::string verdict;         // a comparison's: equal, different, shorter, incomplete
    int shorter = 0;             // 1 or 2: the shorter source of a comparison
    uint64_t differing_words = 0;
    uint64_t elapsed_ms = 0;
    // A rescue over a map: the figures of the map at the end, and its pass.
    bool rescue = false;
    uint64_t rescued = 0, non_tried = 0, non_trimmed = 0, non_scraped = 0, bad = 0, bad_areas = 0;
    std::string pass;
    std::string verify;          // -verify: equal, different, failed; empty when not run
    uint64_t verified_bytes = 0;
};

// A name as JSON text: the bytes themselves when they are valid UTF-8, else
// with every byte that is not part of a valid UTF-8 sequence written as the
// four characters "\xHH" (as the console shows it). valid tells which.
std::string report_name_text(const std::string& name, bool& valid);
