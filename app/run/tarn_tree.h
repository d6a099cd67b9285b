// TARN's manifests of trees: the counts of a walk and the progress line of
// a pool run (app/run/tarn_tree.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class DigestPool;

struct TreeCounts {
    uint64_t skipped = 0;     // links, devices, FIFOs, sockets: reported, not listed
    uint64_t unreadable = 0;  // entries that could not be read (also loops followed)
};

// "\r:: F of N files, B of M MiB" (a check: "B MiB") on standard error
// every 200 ms while the pool works, when standard error is a terminal and
// the run is not quiet.
struct TreeProgress {
    bool shown_on = false;
    uint64_t files_total = 0;
    uint64_t bytes_total = 0;
    bool bytes_known = true;  // a check knows the files, not their sizes
    int64_t last = 0;
    bool drawn = false;  // a line is on the terminal, not ended
    void show(const DigestPool& pool, bool final);
    // Wipes a line drawn, before other text goes to the terminal.
    void clear();
};

void wait_job(DigestPool& pool, size_t index, TreeProgress& progress);
std::string manifest_lines(const std::string& name, const std::vector<std::string>& hex,
                           const std::vector<unsigned>& algorithms, bool tagged);
