// TARN: manifests of directory trees (-tree) and the audit of a tree
// against a manifest (-check with a directory). The tree is walked once
// (links not followed unless -follow), its regular files are digested by
// the pool, and the lines go out in the byte order of the names, in the
// forms that -check and the coreutils checkers read.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/run/tarn.h"
#include "app/cli/tarn_digest.h"
#include "app/report/tarn_json.h"
#include "app/report/tarn_names.h"
#include "app/run/tarn_pool.h"
#include "app/run/tarn_tree.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"
#include "platform/rk_tree.h"

namespace {

constexpr size_t OUTPUT_BATCH = 65536;  // bytes of lines per write
constexpr unsigned PROGRESS_MS = 200;   // between two progress lines

std::wstring wide(const std::string& s) { return wide_text(s.c_str()); }

// Why an entry that is no regular file is not listed.
const char* skip_reason(const rk_tree_entry& e) {
    switch (e.kind) {
        case rk_entry_kind::symlink: return "symbolic link, not followed (-follow follows links)";
        case rk_entry_kind::device: return "device, not read";
        case rk_entry_kind::fifo: return "FIFO, not read";
        case rk_entry_kind::socket: return "socket, not read";
        case rk_entry_kind::loop: return "symbolic link loop, not followed";
        default: return "not a regular file, not read";
    }
}

// The path of a name below root, as opened.
std::string joined(const std::string& root, const std::string& name) {
    if (root.empty() || root == ".") return name;
    return root.back() == '/' ? root + name : root + "/" + name;
}

// The jobs of the walked files (sorted by name), their names, and the order
// in which the pool takes them: the largest first, so that no worker is
// left with a large one at the end (the lines come out in name order all
// the same). The file that standard output writes to, when it lies in the
// tree, is left out: its digest would be that of a manifest half written.
void tree_jobs(const std::string& root, const std::vector<rk_tree_entry>& files,
               const std::vector<unsigned>& algorithms, std::vector<PoolJob>& jobs,
               std::vector<std::string>& names, std::vector<size_t>& order, uint64_t& bytes) {
    uint64_t out_device = 0, out_inode = 0;
    const bool out_known = rk_fd_identity(CONSOLE_OUT, out_device, out_inode);
    std::vector<uint64_t> sizes;
    jobs.reserve(files.size());
    for (const rk_tree_entry& e : files) {
        if (out_known && e.device == out_device && e.inode == out_inode) continue;
        jobs.emplace_back();
        jobs.back().path = joined(root, e.path);
        jobs.back().algorithms = algorithms;
        names.push_back(e.path);
        sizes.push_back(e.size);
        bytes += e.size;
    }
    order.resize(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
}

}  // namespace

void TreeProgress::show(const DigestPool& pool, bool final) {
    if (!shown_on) return;
    RK_TIME clock;
    const int64_t now = clock.get_tick_count();
    if (!final && now - last < PROGRESS_MS) return;
    last = now;
    const uint64_t files = pool.files_done.load(std::memory_order_relaxed);
    const uint64_t bytes = pool.bytes_done.load(std::memory_order_relaxed);
    if (bytes_known)
        print_err(L"\r:: %llu of %llu files, %llu of %llu MiB", static_cast<unsigned long long>(files),
                  static_cast<unsigned long long>(files_total),
                  static_cast<unsigned long long>(bytes >> 20),
                  static_cast<unsigned long long>(bytes_total >> 20));
    else
        print_err(L"\r:: %llu of %llu files, %llu MiB", static_cast<unsigned long long>(files),
                  static_cast<unsigned long long>(files_total),
                  static_cast<unsigned long long>(bytes >> 20));
    drawn = !final;
    if (final) print_err(L"\n");
}

void TreeProgress::clear() {
    if (drawn) print_err(L"\r\x1b[K");
    drawn = false;
}

// Waits for job index, showing the progress meanwhile.
void wait_job(DigestPool& pool, size_t index, TreeProgress& progress) {
    while (!pool.wait_for(index, PROGRESS_MS)) progress.show(pool, false);
    progress.show(pool, false);
}

// The lines of one file: plain "hex  name", or tagged "TAG (name) = hex"
// for each digest; a name with a backslash, line end or carriage return
// escaped after a leading backslash.
std::string manifest_lines(const std::string& name, const std::vector<std::string>& hex,
                           const std::vector<unsigned>& algorithms, bool tagged) {
    const bool escape = name_needs_escape(name);
    const std::string shown = escape ? escape_name(name) : name;
    const std::string lead = escape ? "\\" : "";
    std::string out;
    if (!tagged) return lead + hex[0] + "  " + shown + "\n";
    for (size_t i = 0; i < algorithms.size(); ++i) {
        const DigestKind* kind = digestKindOfAlgorithm(algorithms[i]);
        out += lead + (kind ? kind->tag : "?") + " (" + shown + ") = " + hex[i] + "\n";
    }
    return out;
}

// The walk of the tree named first: regular files (sorted by name) into
// files, the others reported and counted. False when the root cannot be
// read (reported).
bool TARN::walkTree(const std::string& root, std::vector<rk_tree_entry>& files, TreeCounts& counts,
                    bool report) {
    std::vector<rk_tree_entry> entries;
    const int error = rk_walk_tree(root, opt.bFollow, entries);
    const std::wstring program = wide_text(opt.program_name);
    if (error != 0) {
        print_err(L"%ls: %ls: %s\n", program.c_str(), wide(quoted_name_text(root)).c_str(),
                  strerror(error));
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const rk_tree_entry& a, const rk_tree_entry& b) { return a.path < b.path; });
    for (rk_tree_entry& e : entries) {
        if (e.kind == rk_entry_kind::file) {
            files.push_back(std::move(e));
            continue;
        }
        const bool bad = e.kind == rk_entry_kind::unreadable || (e.kind == rk_entry_kind::loop);
        if (bad)
            ++counts.unreadable;
        else
            ++counts.skipped;
        if (!report) continue;
        const std::wstring shown = wide(quoted_name_text(joined(root, e.path)));
        if (e.kind == rk_entry_kind::unreadable)
            print_err(L"%ls: %ls: %s\n", program.c_str(), shown.c_str(), strerror(e.error));
        else
            print_err(L"%ls: %ls: %s\n", program.c_str(), shown.c_str(), skip_reason(e));
    }
    return true;
}

// The manifest run: tarn DIR -tree [digest options]. Exit status 0 when
// every regular file is listed (links, devices, FIFOs and sockets are
// reported and skipped), 1 when an entry could not be read, 2 when the
// directory itself could not be read; an interrupt stops it with 128 + the
// signal's number.
void TARN::runTree() {
    RK_TIME clock;
    const int64_t started = clock.get_tick_count();
    const std::wstring program = wide_text(opt.program_name);
    const std::string root = opt.file_name[1];
    chooseDigests();
    if (!digestsAvailable()) return;
    std::vector<unsigned> algorithms(digest_algorithms, digest_algorithms + digest_count);
    const bool tagged = opt.bTag || digest_count > 1;

    std::vector<rk_tree_entry> files;
    TreeCounts counts;
    if (!walkTree(root, files, counts, true)) {
        recordFailure(-1);
        return;
    }
    std::vector<PoolJob> jobs;
    std::vector<std::string> names;
    std::vector<size_t> order;
    TreeProgress progress;
    tree_jobs(root, files, algorithms, jobs, names, order, progress.bytes_total);
    progress.files_total = jobs.size();
    progress.shown_on = !opt.bQuiet && console_is_terminal(CONSOLE_ERR);
    if (p_report) {
        p_report->list.used = true;
        p_report->list.mode = "tree";
        for (unsigned a : algorithms)
            if (const DigestKind* k = digestKindOfAlgorithm(a)) p_report->list.algorithms.push_back(k->tag);
    }

    const Plan pool_plan = make_plan(planRequest(PlanPurpose::check));
    DigestPool pool(jobs, order, pool_workers(jobs.size()), pool_plan.direct, pool_plan.in_flight);
    if (!jobs.empty() && !pool.started()) {
        print_err(L"!! -tree: no worker thread could be started\n");
        recordFailure(-1);
        return;
    }

    std::string batch;
    uint64_t bytes = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        wait_job(pool, i, progress);
        PoolJob& job = jobs[i];
        if (job.interrupted) {
            bInterrupted = true;
            break;
        }
        TarnReportListed noted;
        noted.name = names[i];
        noted.size = job.size;
        if (job.error != 0 || job.not_regular) {
            // Changed into something else since the walk, or unreadable.
            progress.clear();
            print_err(L"%ls: %ls: %s\n", program.c_str(), wide(quoted_name_text(job.path)).c_str(),
                      job.not_regular ? "not a regular file any more, not read" : strerror(job.error));
            ++counts.unreadable;
            noted.verdict = job.error == ENOENT ? "missing" : "unreadable";
        } else {
            batch += manifest_lines(names[i], job.hex, algorithms, tagged);
            bytes += job.size;
            noted.verdict = "OK";
            noted.digest = job.hex[0];
            if (!noted.digest.empty() && p_report) noted.algorithm = p_report->list.algorithms[0];
        }
        if (p_report) p_report->list.files.push_back(noted);
        if (batch.size() >= OUTPUT_BATCH) {
            print_bytes(CONSOLE_OUT, batch.data(), batch.size());
            batch.clear();
        }
    }
    if (!batch.empty()) print_bytes(CONSOLE_OUT, batch.data(), batch.size());
    pool.join();
    if (progress.shown_on) progress.show(pool, true);
    finishTree(counts, bytes, clock.get_tick_count() - started);
}

// The warnings and the exit status of a manifest run.
void TARN::finishTree(const TreeCounts& counts, uint64_t bytes, int64_t elapsed_ms) {
    const std::wstring program = wide_text(opt.program_name);
    if (p_report) {
        p_report->list.bytes = bytes;
        p_report->list.skipped = counts.skipped;
        p_report->list.interrupted = bInterrupted;
        p_report->list.elapsed_ms = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 0;
    }
    if (bInterrupted) {
        print_err(L"\n:: interrupted: the manifest stopped before its end; it lists only the "
                  L"files before the interruption\n");
        recordFailure(-1);
        return;
    }
    if (counts.skipped != 0)
        print_err(L"%ls: WARNING: %llu %ls\n", program.c_str(),
                  static_cast<unsigned long long>(counts.skipped),
                  counts.skipped == 1 ? L"entry is no regular file and is not listed"
                                      : L"entries are no regular files and are not listed");
    if (counts.unreadable != 0) {
        print_err(L"%ls: WARNING: %llu %ls\n", program.c_str(),
                  static_cast<unsigned long long>(counts.unreadable),
                  counts.unreadable == 1 ? L"entry could not be read" : L"entries could not be read");
        recordDifference();
    }
}
