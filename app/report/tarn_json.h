// The machine-readable report of a run (-json): the figures a pipeline run
// leaves in its workers, kept by TARN after the joins, and written as one
// JSON object at the end of the run.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The report's file when standard output carries a copy's data, in the
// working directory.
extern const char* const TARN_REPORT_FILE;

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

// One listed file of a -check or -tree run: its name, the algorithm of its
// line, the digest computed (empty when none) and the verdict ("OK",
// "FAILED", "missing", "unreadable", "new").
struct TarnReportListed {
    std::string name;
    std::string algorithm;
    std::string digest;
    std::string verdict;
    uint64_t size = 0;
};

// The figures of a -check or -tree run, in place of those of a pipeline run.
struct TarnReportList {
    bool used = false;
    std::string mode;                     // "check", "audit" or "tree"
    std::vector<std::string> algorithms;  // every algorithm used, in order of first use
    std::vector<TarnReportListed> files;  // in the order of the list or the manifest
    uint64_t bytes = 0;                   // bytes digested
    uint64_t improper = 0;                // lines in no known form
    uint64_t skipped = 0;                 // -tree: links, devices, FIFOs, sockets not listed
    // -tree: entries of the walk that could not be read (directories, links
    // that lead nowhere, loops): no files of the list, but unreadable all the same.
    std::vector<std::string> unreadable_entries;
    uint64_t elapsed_ms = 0;
    bool interrupted = false;
};

// The JSON object of a -check or -tree run (app/report/tarn_list_report.cpp).
std::string list_report_text(const TarnReportList& list, int exit_status);

struct TarnReport {
    const char* mode = "hash";  // hash, compare, copy, read benchmark, ... (as parsed)
    bool copy = false;          // the run is a copy: the report has a target
    bool ran = false;  // a pipeline run took place (else only mode and status)
    std::vector<TarnReportSource> sources;
    std::string target;          // a copy's target name
    bool copied = false;
    uint64_t bytes_written = 0;  // bytes of a copy that reached the target
    // A copy: bytes read from the source (holes are not read), written,
    // zeroed and skipped.
    uint64_t data_read = 0, data_written = 0, zeroed = 0, skipped = 0;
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
    TarnReportList list;  // -check and -tree
};

// A name as JSON text: the bytes themselves when they are valid UTF-8, else
// with every byte that is not part of a valid UTF-8 sequence written as the
// four characters "\xHH" (as the console shows it). valid tells which.
std::string report_name_text(const std::string& name, bool& valid);

// The report of a run (not a check or a manifest) as JSON text; algorithm
// is the digest's tag, or null when no digest ran; verify: the copy was
// read back; status: the exit status of the process.
std::string run_report_text(const TarnReport& r, const char* algorithm, bool verify, int status);
