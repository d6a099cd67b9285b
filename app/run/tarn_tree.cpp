// The tree runner: manifests of directory trees (-tree) and the audit of a tree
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
bool walk_tree(const Options& o, const std::string& root, std::vector<rk_tree_entry>& files,
               TreeCounts& counts, bool report) {
    std::vector<rk_tree_entry> entries;
    const int error = rk_walk_tree(root, o.bFollow, entries);
    const std::wstring program = wide_text(o.program_name);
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
        if (bad) {
            ++counts.unreadable;
            counts.unreadable_names.push_back(e.path);
        } else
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

namespace {

// The list record of the report: the run's mode and its algorithms.
void start_list_report(TarnReportList* list, const std::vector<unsigned>& algorithms) {
    if (!list) return;
    list->used = true;
    list->mode = "tree";
    for (unsigned a : algorithms)
        if (const DigestKind* k = digestKindOfAlgorithm(a)) list->algorithms.push_back(k->tag);
}

// One job's file, once the pool digested it: its lines onto batch, or its
// error reported and counted; noted for the report.
void take_tree_job(const Options& o, const PoolJob& job, const std::string& name,
                   const std::vector<unsigned>& algorithms, TreeProgress& progress,
                   std::string& batch, ListResult& r, TarnReportList* list) {
    TarnReportListed noted;
    noted.name = name;
    noted.size = job.size;
    if (job.error != 0 || job.not_regular) {
        // Changed into something else since the walk, or unreadable.
        progress.clear();
        print_err(L"%ls: %ls: %s\n", wide_text(o.program_name).c_str(),
                  wide(quoted_name_text(job.path)).c_str(),
                  job.not_regular ? "not a regular file any more, not read" : strerror(job.error));
        ++r.unread;
        noted.verdict = job.error == ENOENT ? "missing" : "unreadable";
    } else {
        batch += manifest_lines(name, job.hex, algorithms, o.bTag || algorithms.size() > 1);
        r.bytes += job.size;
        noted.verdict = "OK";
        noted.digest = job.hex[0];
        if (!noted.digest.empty() && list) noted.algorithm = list->algorithms[0];
    }
    if (list) list->files.push_back(noted);
}

}  // namespace

ListResult run_tree(const Options& o, const Plan& pool_plan, const std::vector<unsigned>& algorithms,
                    TarnReportList* list) {
    RK_TIME clock;
    const int64_t started = clock.get_tick_count();
    const std::string root = o.file_name[1];
    ListResult r;
    r.tree = true;
    std::vector<rk_tree_entry> files;
    TreeCounts counts;
    if (!walk_tree(o, root, files, counts, true)) {
        r.event = TARN_EXIT_FAILURE;
        return r;
    }
    std::vector<PoolJob> jobs;
    std::vector<std::string> names;
    std::vector<size_t> order;
    TreeProgress progress;
    tree_jobs(root, files, algorithms, jobs, names, order, progress.bytes_total);
    progress.files_total = jobs.size();
    progress.shown_on = !o.bQuiet && console_is_terminal(CONSOLE_ERR);
    start_list_report(list, algorithms);

    DigestPool pool(jobs, order, pool_workers(jobs.size()), pool_plan.direct, pool_plan.in_flight);
    if (!jobs.empty() && !pool.started()) {
        print_err(L"!! -tree: no worker thread could be started\n");
        r.event = TARN_EXIT_FAILURE;
        return r;
    }
    r.skipped = counts.skipped;
    r.unread = counts.unreadable;
    if (list) list->unreadable_entries = counts.unreadable_names;
    std::string batch;
    for (size_t i = 0; i < jobs.size(); ++i) {
        wait_job(pool, i, progress);
        // An interrupt also stops the lines of files read already (standard
        // output may be a reader that stalled).
        if (jobs[i].interrupted || rk_stop_requested()) {
            r.interrupted = true;
            break;
        }
        take_tree_job(o, jobs[i], names[i], algorithms, progress, batch, r, list);
        if (batch.size() >= OUTPUT_BATCH) {
            print_bytes(CONSOLE_OUT, batch.data(), batch.size());
            batch.clear();
        }
    }
    if (!batch.empty()) print_bytes(CONSOLE_OUT, batch.data(), batch.size());
    pool.join();
    if (progress.shown_on) progress.show(pool, true);
    r.judged = true;
    r.elapsed_ms = clock.get_tick_count() - started;
    return r;
}
