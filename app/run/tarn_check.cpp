// The check runner: a checksum file (-check). The file is read whole; each line
// in one of the forms that sha*sum, b2sum, xxhsum and cksum write names a
// file and its digest; every listed file is digested through the pipeline
// (all the algorithms that lines of its name ask for in one pass) and judged
// "OK", "FAILED" or "FAILED open or read", in the words and on the streams
// that coreutils uses for the same job.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/run/tarn.h"
#include "app/run/tarn_check.h"
#include "app/cli/tarn_digest.h"
#include "app/report/tarn_names.h"
#include "app/pipeline/tds_worker.h"
#include "app/report/tarn_json.h"
#include "app/run/tarn_pool.h"
#include "app/run/tarn_tree.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"
#include "platform/rk_tree.h"

// Verdicts of a check so far.
struct CheckCounts {
    size_t mismatched = 0;
    size_t unread = 0;
    size_t fresh = 0;  // audit: files of the tree that no line names
    uint64_t bytes = 0;
};

namespace {

constexpr uint64_t LIST_READ = 65536;  // bytes per read of the checksum file
// A longer list is refused as too large: the list is held in memory whole,
// and an endless stream (a device of zeros, a pipe from yes) would
// otherwise take memory until the process is killed.
constexpr uint64_t LIST_MAX = uint64_t{1} << 30;

bool is_white(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The algorithm that a plain line of `hex_length` digits means when no
// digest option was given; null when no algorithm has that length. 32
// digits are MD5 (give -xxh128, -md4 or -md2 for the others of that length),
// 64 SHA-256 and 128 SHA-512, as the sha*sum tools write them.
const DigestKind* kind_of_length(size_t hex_length) {
    const char* option = nullptr;
    switch (hex_length) {
        case 32: option = "-md5"; break;
        case 40: option = "-sha1"; break;
        case 56: option = "-sha224"; break;
        case 64: option = "-sha256"; break;
        case 96: option = "-sha384"; break;
        case 128: option = "-sha512"; break;
        default: return nullptr;
    }
    return digestKindOfOption(option);
}

// Undoes the escapes of a name on a line that starts with a backslash:
// "\\" is a backslash, "\n" a line end, "\r" a carriage return; any other
// backslash makes the line invalid (false).
bool unescape(std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (i + 1 == name.size()) return false;
        const char next = name[++i];
        if (next == '\\')
            out += '\\';
        else if (next == 'n')
            out += '\n';
        else if (next == 'r')
            out += '\r';
        else
            return false;
    }
    name = out;
    return true;
}

// The tag at the start of text (up to a blank or an opening parenthesis),
// as a kind; "BLAKE2b-512" and "BLAKE2s-256" name the full-length forms.
const DigestKind* tag_at(const std::string& s, size_t at, size_t& end) {
    end = at;
    while (end < s.size() && s[end] != ' ' && s[end] != '(') ++end;
    const std::string tag = s.substr(at, end - at);
    if (tag == "BLAKE2b-512") return digestKindOfTag("BLAKE2b", 7);
    if (tag == "BLAKE2s-256") return digestKindOfTag("BLAKE2s", 7);
    return digestKindOfTag(tag.data(), tag.size());
}

}  // namespace

// Parses one line (its line end and a carriage return before it already
// removed). `option` is the algorithm of plain lines when a digest option
// was given, else null. `reversed` is the checksum file's form of plain
// lines, as the first such line decides: -1 unknown, 0 "hex  name" or
// "hex *name", 1 "hex name". False for a line in no known form.
bool parse_line(const std::string& s, const DigestKind* option, int& reversed, CheckLine& out) {
    size_t i = 0;
    while (i < s.size() && is_white(s[i])) ++i;
    bool escaped = false;
    if (i < s.size() && s[i] == '\\') {
        escaped = true;
        ++i;
    }

    // Tagged: TAG (name) = hex, the name ending at the last parenthesis.
    size_t end = 0;
    if (const DigestKind* kind = tag_at(s, i, end)) {
        i = end;
        if (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size() || s[i] != '(') return false;
        ++i;
        const size_t close = s.rfind(')');
        if (close == std::string::npos || close < i) return false;
        out.name = s.substr(i, close - i);
        if (escaped && !unescape(out.name)) return false;
        size_t k = close + 1;
        while (k < s.size() && is_white(s[k])) ++k;
        if (k >= s.size() || s[k] != '=') return false;
        ++k;
        while (k < s.size() && is_white(s[k])) ++k;
        out.hex = s.substr(k);
        if (out.hex.size() != 2 * RK_CRYPT::length_of(kind->algorithm) || out.hex.empty())
            return false;
        for (char c : out.hex)
            if (!is_hex(c)) return false;
        out.kind = kind;
        return true;
    }

    // Plain: hex, a blank, the type mark (blank or '*'), the name; or the
    // reversed form with a single blank.
    size_t n = 0;
    while (i + n < s.size() && is_hex(s[i + n])) ++n;
    const DigestKind* kind = option ? option : kind_of_length(n);
    if (!kind || n == 0 || n != 2 * RK_CRYPT::length_of(kind->algorithm)) return false;
    out.hex = s.substr(i, n);
    i += n;
    if (i >= s.size() || !is_white(s[i])) return false;
    ++i;
    // The form is decided by the first line that has a name (whose escapes
    // are then checked): a line without one leaves it open.
    int form = reversed;
    if (s.size() - i == 1 || (i < s.size() && s[i] != ' ' && s[i] != '*')) {
        // The reversed form may not follow lines of the other form, so that
        // a name with a leading blank or star is never read two ways.
        if (form == 0) return false;
        form = 1;
    } else if (form != 1) {
        form = 0;
        ++i;  // the type mark: text or binary read the same here
    }
    out.name = i < s.size() ? s.substr(i) : std::string();
    if (out.name.empty()) return false;
    reversed = form;
    if (escaped && !unescape(out.name)) return false;
    out.kind = kind;
    return true;
}

namespace {

// A name as coreutils writes it in a result line: as it is, unless it holds
// a line end; then with a leading backslash and its backslashes, line ends
// and carriage returns escaped.
std::string result_name_text(const std::string& name) {
    if (name.find('\n') == std::string::npos) return name;
    // Appended, not "\\" + ...: GCC 12 warns falsely (-Wrestrict) at -O3.
    std::string text(1, '\\');
    text += escape_name(name);
    return text;
}

std::wstring quoted_name(const std::string& name) { return wide_text(quoted_name_text(name).c_str()); }

bool same_hex(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// One job for each name of the lines, with every algorithm that lines of it
// ask for, so that a file is read once however many digests of it are
// listed; order holds the jobs for the pool, in the order of the list.
void check_jobs(const std::vector<CheckLine>& lines, const std::string& root,
                std::vector<PoolJob>& jobs, std::map<std::string, size_t>& job_of,
                std::vector<size_t>& order) {
    for (const CheckLine& line : lines) {
        auto [at, fresh] = job_of.emplace(line.name, jobs.size());
        if (fresh) {
            jobs.emplace_back();
            PoolJob& job = jobs.back();
            // "-" is standard input, as coreutils reads it; any other name
            // is a path, "con" too.
            job.path = root.empty() ? line.name : root + "/" + line.name;
            if (line.name == "-") {
                job.not_regular = true;
                job.done = true;
            } else {
                order.push_back(jobs.size() - 1);
            }
        }
        std::vector<unsigned>& wanted = jobs[at->second].algorithms;
        if (std::find(wanted.begin(), wanted.end(), line.kind->algorithm) == wanted.end())
            wanted.push_back(line.kind->algorithm);
    }
}

// A relative name as the walk gives it: no "./" parts, no repeated '/'.
std::string walk_name(const std::string& name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        size_t end = name.find('/', i);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(i, end - i);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        i = end + 1;
    }
    return out;
}

// Adds the digests that lines use to `used` for the report, each once, in
// the order they first appear.
void note_algorithms(const std::vector<CheckLine>& lines, std::vector<std::string>& used) {
    for (const CheckLine& line : lines)
        if (std::find(used.begin(), used.end(), line.kind->tag) == used.end())
            used.push_back(line.kind->tag);
}

}  // namespace


namespace {

// The check of one list: its lines read and parsed, the files digested by
// the pool (the names that are no regular files through read_one), each
// line judged, a tree audited; its counts handed back.
class CheckRun {
public:
    CheckRun(const Options& o, const CheckReader& reader, TarnReportList* list)
        : opt(o), read_one(reader), p_report(list) {}
    ListResult run(const Plan& pool_plan);

private:
    int readList(std::string& text);
    size_t parseList(const std::string& text, std::vector<CheckLine>& lines);
    bool takeResult(const std::string& name, const PoolJob& job, CheckResult& result);
    void auditNew(const std::string& root, const std::map<std::string, size_t>& listed,
                  const std::vector<PoolJob>& jobs, CheckCounts& counts);
    void judgeLine(const CheckLine& line, const CheckResult& result, CheckCounts& counts);

    const Options& opt;
    const CheckReader& read_one;
    TarnReportList* p_report;  // the report's list record; null without -json
    ListResult r;
};

}  // namespace

namespace {

// Appends a piece of the list; ENOMEM when there is no memory for it.
int appendListText(std::string& text, const char* piece, size_t length) {
    try {
        text.append(piece, length);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace

// Reads the checksum file (or standard input for "-") into text. 0, or the
// error number (reported as coreutils does; EFBIG for a list longer than
// LIST_MAX, ENOMEM when there is no memory for it); EINTR when an interrupt
// ended a wait on a list that is a stream, the check then ended as
// interrupted.
int CheckRun::readList(std::string& text) {
    rk_file list;
    list.silent = true;
    if (list.open(opt.file_name[1], O_RDONLY, 0, 0, RK_MODE_DEFAULT) != 0) {
        const int error = static_cast<int>(list.error);
        print_err(L"%ls: %ls: %s\n", wide_text(opt.program_name).c_str(),
                  quoted_name(opt.file_name[1]).c_str(), strerror(error));
        return error;
    }
    std::vector<char> chunk(LIST_READ);
    for (;;) {
        const int64_t got = list.read(chunk.data(), chunk.size());
        if (got < 0 && list.error == EINTR && rk_stop_requested()) {
            list.close();
            r.interrupted = true;
            r.judged = true;
            if (p_report) {
                p_report->used = true;
                p_report->mode = "check";
            }
            return EINTR;
        }
        if (got < 0) {
            const int error = static_cast<int>(list.error);
            print_err(L"%ls: %ls: %s\n", wide_text(opt.program_name).c_str(),
                      quoted_name(opt.file_name[1]).c_str(), strerror(error));
            list.close();
            return error;
        }
        if (got == 0) break;
        const int error = text.size() + static_cast<uint64_t>(got) > LIST_MAX ? EFBIG
                          : appendListText(text, chunk.data(), static_cast<size_t>(got));
        if (error != 0) {
            print_err(L"%ls: %ls: %s\n", wide_text(opt.program_name).c_str(),
                      quoted_name(opt.file_name[1]).c_str(), strerror(error));
            list.close();
            return error;
        }
    }
    list.close();
    return 0;
}

// One listed file through the pipeline: opened for reading (direct I/O
// unless the buffer plan is buffered), one worker on the run's buffer
// memory, a digest of every kind asked for. A file that cannot be opened or
// read to its end is reported on standard error and marked unreadable.
void TARN::checkOneFile(const std::string& name, const std::vector<const DigestKind*>& kinds,
                        CheckResult& result) {
    if (!p_buffer && allocateBuffers(PlanPurpose::check) != 0) {
        result.unreadable = true;
        return;
    }
    delete p_worker[0];  // a worker per file, made below
    p_worker[0] = nullptr;
    const std::wstring program = wide_text(opt.program_name);
    auto unreadable = [&](int error) {
        if (error != 0)
            print_err(L"%ls: %ls: %s\n", program.c_str(), quoted_name(name).c_str(),
                      strerror(error));
        result.unreadable = true;
        result.error = error;
    };
    hFileIn1.close();
    hFileIn1.silent = true;
    const uint32_t direct = plan_direct(opt.bBuffered) ? FILE_FLAG_NO_BUFFERING : 0;
    // "-" is standard input, as coreutils reads it; any other name is a
    // path, "con" too.
    const std::string path = name != "-" && rk_file::is_stdio(name.c_str()) ? "./" + name : name;
    if (hFileIn1.open(path.c_str(), O_RDONLY, 0, direct, RK_MODE_DEFAULT) != 0)
        return unreadable(static_cast<int>(hFileIn1.error));
    if (hFileIn1.is_directory()) {
        hFileIn1.close();
        return unreadable(EISDIR);
    }

    // One engine per kind, all fed from the one ring in the same pass.
    digest_count = 0;
    for (const DigestKind* kind : kinds) {
        if (!RK_CRYPT::available(kind->algorithm)) {
            print_err(L"!! %s digest not available\n", kind->tag);
            result.unreadable = true;
        } else if (digest_count < TARN_DIGESTS_MAX) {
            digest_algorithms[digest_count++] = kind->algorithm;
        }
    }
    if (digest_count == 0 || !startDigests(1)) {
        digest_count = 0;
        hFileIn1.close();
        result.unreadable = true;
        return;
    }
    p_worker[0] = new tds_worker({.quiet = true, .pin_threads = opt.bThreads}, &crypt,
                                 /*hash_index=*/0, &hFileIn1, /*h_file_unaligned=*/nullptr,
                                 &hFileLog, p_buffer, plan.block, plan.ring_log2);
    p_worker[0]->in_flight_depth = plan.reads_in_flight;
    // The rescue record carries an interrupt: the reader stops at once.
    rescue[0].areas.clear();
    p_worker[0]->reader.rescue = &rescue[0];
    const bool ran = addDigestStages(p_worker[0]) && p_worker[0]->th_main();
    result.interrupted = rescue[0].interrupted.load(std::memory_order_acquire);
    result.size = p_worker[0]->reader.bytes_read;
    const bool failed = !ran || p_worker[0]->failed.load(std::memory_order_acquire) ||
                        p_worker[0]->reader.read_failed.load(std::memory_order_acquire) ||
                        !p_worker[0]->digests_complete();
    delete p_worker[0];
    p_worker[0] = nullptr;
    for (size_t i = 0; i < digest_count; ++i) {
        RK_CRYPT& e = engine(i);
        if (result.interrupted)
            result.unreadable = true;
        else if (failed || e.update_txt_hashes() != 0)
            result.unreadable = true;  // the reader or the engine has said why
        else if (const DigestKind* kind = digestKindOfAlgorithm(digest_algorithms[i]))
            result.hex[kind] = to_hex(e.txt_hashes[0], e.digest_length);
        e.free_context();
    }
    digest_count = 0;
    hFileIn1.close();
}

// The lines of a known form in text, and how many were in none.
size_t CheckRun::parseList(const std::string& text, std::vector<CheckLine>& lines) {
    const DigestKind* option =
        opt.bDigestGiven ? digestKindOfAlgorithm(opt.hash_algorithm) : nullptr;
    size_t improper = 0;
    int reversed = -1;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '#') continue;  // a comment
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        CheckLine parsed;
        if (line.find('\0') == std::string::npos && parse_line(line, option, reversed, parsed))
            lines.push_back(parsed);
        else
            ++improper;
    }
    return improper;
}

// The check run, with the exit statuses of sha256sum -c: 0 when every
// listed file matched, 1 when a digest did not match, a listed file could
// not be read or the list held no line in a known form; 2 when the list
// itself could not be read. An interrupt stops it before the next verdict.
ListResult CheckRun::run(const Plan& pool_plan) {
    const std::wstring program = wide_text(opt.program_name);
    RK_TIME clock;
    const int64_t started = clock.get_tick_count();
    std::string text;
    if (readList(text) != 0) {
        r.event = TARN_EXIT_FAILURE;
        return r;
    }
    std::vector<CheckLine> lines;
    r.improper = parseList(text, lines);
    if (p_report) {
        p_report->used = true;
        p_report->mode = "check";
        p_report->improper = r.improper;
    }
    // A tree's manifest may be empty (an empty tree); a list to check alone
    // may not.
    if (lines.empty() && !opt.check_tree) {
        print_err(L"%ls: %ls: no properly formatted checksum lines found\n", program.c_str(),
                  quoted_name(opt.file_name[1]).c_str());
        r.event = TARN_EXIT_DIFFERENT;
        return r;
    }

    // The pipeline's buffer plan of a one-source digest run (settleCheck),
    // for the names that are no regular files (standard input, devices); its
    // memory is allocated when the first of them comes.
    // Without a -# form, the plan (PlanPurpose::check) gives them the ring
    // of a large source (16 buffers, several reads in flight): a device in a
    // list is read as in a digest run.

    const std::string root = opt.check_tree ? opt.check_tree : "";
    std::vector<PoolJob> jobs;
    std::map<std::string, size_t> job_of;
    std::vector<size_t> order;
    check_jobs(lines, root, jobs, job_of, order);
    if (p_report) note_algorithms(lines, p_report->algorithms);

    TreeProgress progress;
    progress.files_total = order.size();
    progress.bytes_known = false;
    progress.shown_on = !opt.bQuiet && console_is_terminal(CONSOLE_ERR);
    DigestPool pool(jobs, order, pool_workers(order.size()), pool_plan.direct,
                    pool_plan.in_flight);
    if (!order.empty() && !pool.started()) {
        print_err(L"!! -check: no worker thread could be started\n");
        r.event = TARN_EXIT_FAILURE;
        return r;
    }
    std::map<std::string, CheckResult> results;
    CheckCounts counts;
    for (const CheckLine& line : lines) {
        auto found = results.find(line.name);
        if (found == results.end()) {
            const size_t index = job_of[line.name];
            wait_job(pool, index, progress);
            found = results.emplace(line.name, CheckResult()).first;
            if (!takeResult(line.name, jobs[index], found->second)) {
                r.interrupted = true;
                break;
            }
        }
        if (found->second.interrupted || rk_stop_requested()) {
            r.interrupted = true;
            break;
        }
        progress.clear();
        judgeLine(line, found->second, counts);
    }
    pool.join();
    progress.clear();
    if (!root.empty() && !r.interrupted) auditNew(root, job_of, jobs, counts);
    r.judged = true;
    r.unread = counts.unread;
    r.mismatched = counts.mismatched;
    r.fresh = counts.fresh;
    r.bytes = counts.bytes;
    r.elapsed_ms = clock.get_tick_count() - started;
    return r;
}

// The result of a name's job: taken from the pool, or, for a name that is
// no regular file, read through the pipeline here. False when an interrupt
// stopped it.
bool CheckRun::takeResult(const std::string& name, const PoolJob& job, CheckResult& result) {
    if (job.interrupted || rk_signal_caught() != 0) return false;
    std::vector<const DigestKind*> kinds;
    for (unsigned a : job.algorithms) kinds.push_back(digestKindOfAlgorithm(a));
    if (job.not_regular) {
        read_one(name == "-" ? name : job.path, kinds, result);
        return !result.interrupted;
    }
    result.size = job.size;
    if (job.error != 0) {
        print_err(L"%ls: %ls: %s\n", wide_text(opt.program_name).c_str(), quoted_name(name).c_str(),
                  strerror(job.error));
        result.unreadable = true;
        result.error = job.error;
        return true;
    }
    for (size_t i = 0; i < kinds.size() && i < job.hex.size(); ++i) result.hex[kinds[i]] = job.hex[i];
    return true;
}

// The audit of a tree against its manifest: every regular file of the tree
// that no line names (the manifest itself aside) is new: one line
// "name: NEW" for each, in name order, counted for the warning and status.
void CheckRun::auditNew(const std::string& root, const std::map<std::string, size_t>& listed,
                        const std::vector<PoolJob>& jobs, CheckCounts& counts) {
    (void)jobs;
    std::vector<rk_tree_entry> files;
    TreeCounts walked;
    if (!walk_tree(opt, root, files, walked, false)) {
        r.event = TARN_EXIT_FAILURE;
        return;
    }
    uint64_t list_device = 0, list_inode = 0;
    const bool list_known = rk_identity(opt.file_name[1], list_device, list_inode);
    // A listed name counts as the walk's name of the same path: "./a" and
    // "a//b" (as find . and other tools write them) name "a" and "a/b".
    std::set<std::string> names;
    for (const auto& entry : listed) names.insert(walk_name(entry.first));
    for (const rk_tree_entry& e : files) {
        // An interrupt ends the lines, also while standard output stalls.
        if (rk_stop_requested()) {
            r.interrupted = true;
            return;
        }
        if (names.count(e.path)) continue;
        if (list_known && e.device == list_device && e.inode == list_inode) continue;
        ++counts.fresh;
        const std::string line = result_name_text(e.path) + ": NEW\n";
        print_bytes(CONSOLE_OUT, line.data(), line.size());
        if (p_report) {
            TarnReportListed f;
            f.name = e.path;
            f.size = e.size;
            f.verdict = "new";
            p_report->files.push_back(f);
        }
    }
}

// The verdict of one line: printed as coreutils prints it (only failures
// with -q), counted, and noted for the report.
void CheckRun::judgeLine(const CheckLine& line, const CheckResult& result, CheckCounts& counts) {
    auto digest = result.hex.find(line.kind);
    const wchar_t* verdict;
    const char* noted;
    if (result.unreadable || digest == result.hex.end()) {
        verdict = L"FAILED open or read";
        noted = result.error == ENOENT ? "missing" : "unreadable";
        ++counts.unread;
    } else if (!same_hex(line.hex, digest->second)) {
        verdict = L"FAILED";
        noted = "FAILED";
        ++counts.mismatched;
    } else {
        verdict = L"OK";
        noted = "OK";
    }
    counts.bytes += result.size;
    if (!opt.bQuiet || verdict[0] != L'O') {
        // The name's bytes as they are, as coreutils writes them.
        std::string text = result_name_text(line.name) + ": ";
        for (const wchar_t* w = verdict; *w; ++w) text += static_cast<char>(*w);
        text += '\n';
        print_bytes(CONSOLE_OUT, text.data(), text.size());
    }
    if (!p_report) return;
    TarnReportListed f;
    f.name = line.name;
    f.algorithm = line.kind->tag;
    f.digest = digest == result.hex.end() ? std::string() : digest->second;
    f.verdict = noted;
    f.size = result.size;
    p_report->files.push_back(f);
}

ListResult run_check(const Options& o, const Plan& pool_plan, const CheckReader& read_one,
                     TarnReportList* list) {
    CheckRun check(o, read_one, list);
    return check.run(pool_plan);
}
