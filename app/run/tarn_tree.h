// TARN's manifests of trees: the counts of a walk and the progress line of
// a pool run (app/run/tarn_tree.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli/tarn_options.h"
#include "app/plan/tarn_plan.h"
#include "app/report/tarn_outcome.h"

class DigestPool;
struct rk_tree_entry;
struct TarnReportList;

struct TreeCounts {
    uint64_t skipped = 0;     // links, devices, FIFOs, sockets: reported, not listed
    uint64_t unreadable = 0;  // entries that could not be read (also loops followed)
    std::vector<std::string> unreadable_names;  // their names, in name order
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

// The walk of the tree root: its regular files (sorted by name) into files,
// the others counted and, with report, reported. False when the root
// cannot be read (reported).
bool walk_tree(const Options& o, const std::string& root, std::vector<rk_tree_entry>& files,
               TreeCounts& counts, bool report);

// The manifest run: tarn DIR -tree [digest options]. The tree named first
// walked once, its regular files digested by the pool of pool_plan with
// algorithms, their lines on standard output in the byte order of the
// names; links, devices, FIFOs and sockets reported and skipped. Hands
// back its counts; list (null without -json) takes the files' records.
ListResult run_tree(const Options& o, const Plan& pool_plan, const std::vector<unsigned>& algorithms,
                    TarnReportList* list);
