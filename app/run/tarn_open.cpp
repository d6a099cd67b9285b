// TARN: opening the log file, the sources and the targets of a run, the
// volume options and the positions for -a and -r.
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/run/tarn.h"
#include "app/report/tarn_json.h"
#include "platform/rk_block.h"
#include "platform/rk_print.h"

namespace {

// A name that stands for a standard stream in this run.
bool is_stream_name(const char* name) { return !rk_file::disallow_stdio && rk_file::is_stdio(name); }

// The refusal of a run whose target is its source, by whatever name or
// device; after_text: the line ":: opening files:" is open on the console.
void report_overlap(rk_overlap how, const char* source, const char* target, bool after_text) {
    const std::wstring s = wide_text(source);
    const std::wstring t = wide_text(target);
    const wchar_t* lead = after_text ? L"\n" : L"";
    if (how == rk_overlap::target_over_source)
        print_err(L"%ls!! source and target are the same file [%ls]: it is a loop device over [%ls]\n",
                  lead, t.c_str(), s.c_str());
    else if (how == rk_overlap::source_over_target)
        print_err(L"%ls!! source and target are the same file [%ls]: [%ls] is a loop device over it\n",
                  lead, t.c_str(), s.c_str());
    else if (how == rk_overlap::target_in_source)
        print_err(L"%ls!! source and target overlap [%ls]: it is a partition of [%ls]\n", lead,
                  t.c_str(), s.c_str());
    else if (how == rk_overlap::source_in_target)
        print_err(L"%ls!! source and target overlap [%ls]: [%ls] is a partition of it\n", lead,
                  t.c_str(), s.c_str());
    else
        print_err(L"%ls!! source and target are the same file [%ls]\n", lead, t.c_str());
}

// Whether the run has begun the line ":: opening files:", so that a
// message must start on a line of its own.
bool opening_line_shown(const TARN& run) {
    return !run.opt.bQuiet && !run.opt.bNormalize &&
           (run.opt.bVerbose || run.opt.bCompare || run.opt.bWrite);
}

// The refusal of a block-device target in use, with its holders where
// they were found.
void report_busy(const char* name, const std::string& holders, bool after_text) {
    const wchar_t* lead = after_text ? L"\n" : L"";
    const std::wstring dev = wide_text(name);
    if (holders.empty())
        print_err(L"%ls!! the target [%ls] is in use: another program holds it exclusively; "
                  L"nothing was written\n",
                  lead, dev.c_str());
    else
        print_err(L"%ls!! the target [%ls] is in use (%ls): nothing was written\n", lead,
                  dev.c_str(), wide_text(holders.c_str()).c_str());
}

}  // namespace

// A source that is a directory is refused at its open, reported like a
// failed open: it has no bytes to read, and a resumed copy would otherwise
// find nothing left to read and end as if done. True after the report.
static bool refuse_directory(rk_file& h, const char* name) {
    if (!h.is_directory()) return false;
    const std::wstring text = L"open(" + wide_text(name) + L")";
    print_format_inline(EISDIR, text.c_str());
    h.close();
    return true;
}

// The volume options after each open of a source or target.
static void apply_volume_options(rk_file& h, bool lock, bool offline) {
    if (lock)
        h.volume_dismount();
    else
        h.volume_extended_access();
    if (offline) h.disk_offline(true);
}

// True (after a message on standard error) when the target of -Write or -n
// is the source itself, by what the names reach before anything is opened:
// the same file by another path or link, a standard stream on that file
// ("-", "con"), or a loop device over the other. Opening the target would
// empty the source. Names that do not exist yet are never the same file.
bool TARN::refuseSameFile() {
    if (refuseFixedNameSource()) return true;
    if (!opt.bWrite && !opt.bNormalize) return false;
    const char* source = opt.file_name[1];
    const char* target = opt.file_name[2];
    if (!source || !target) return false;
    const rk_overlap how =
        rk_storage_overlap(rk_storage_of_name(source, false), rk_storage_of_name(target, true));
    if (how == rk_overlap::none) return false;
    report_overlap(how, source, target, false);
    return true;
}

// True (after a message) when a file of a fixed name that the run writes
// is one of its sources: the log of -l, opened for writing before the
// sources (and emptied unless -a), the map of -map, or the report of -json
// when standard output carries the data, both written over at the end.
bool TARN::refuseFixedNameSource() {
    const std::string map_path = tds_map_path(opt.file_name[0]);
    const struct {
        const wchar_t* what;
        const char* name;
        bool written;
    } files[] = {{L"log", opt.file_name[0], opt.bLog && !opt.bBench},
                 {L"map", map_path.c_str(), opt.bMap},
                 {L"report", TARN_REPORT_FILE, opt.bJson && json_to_file}};
    const bool compared = !opt.bWrite && !opt.bNormalize && !opt.bSingle;
    for (const auto& f : files) {
        if (!f.written) continue;
        const rk_storage mine = rk_storage_of_name(f.name, true);
        for (const char* source : {opt.file_name[1], compared ? opt.file_name[2] : nullptr}) {
            if (!source ||
                rk_storage_overlap(rk_storage_of_name(source, false), mine) == rk_overlap::none)
                continue;
            print_err(L"!! the %ls file [%ls] is a source of this run [%ls]\n", f.what,
                      wide_text(f.name).c_str(), wide_text(source).c_str());
            // No report is written then: it would take the source's place.
            if (f.name == TARN_REPORT_FILE) {
                delete p_report;
                p_report = nullptr;
            }
            return true;
        }
    }
    return false;
}

// The same test on the open source and target, before anything is written
// or emptied: what the descriptors are on, whatever the names reached when
// they were tested.
bool TARN::refuseSameOpenFile() {
    const rk_overlap how =
        rk_storage_overlap(rk_storage_of(hFileIn1, is_stream_name(opt.file_name[1])),
                           rk_storage_of(hFileOut, is_stream_name(opt.file_name[2])));
    if (how == rk_overlap::none) return false;
    report_overlap(how, opt.file_name[1], opt.file_name[2], opening_line_shown(*this));
    return true;
}

// Opens h on name like rk_file::open; a block device is opened exclusively
// (O_EXCL), which the kernel refuses with EBUSY while the device or one of
// its partitions is mounted, held by another device or opened exclusively:
// a disk in use is never written. That refusal names the holders found.
// 0, or the error (reported).
int TARN::openWritable(rk_file& h, const char* name, uint32_t access, uint32_t creation,
                       uint32_t flags) {
    const bool device = rk_is_block_device(name);
    const bool silent = h.silent;
    if (device) h.silent = true;
    h.open(name, access, device ? O_EXCL : creation, flags, RK_MODE_DEFAULT);
    h.silent = silent;
    if (h.is_open) return 0;
    const int error = static_cast<int>(h.error);
    if (device && error == EBUSY) {
        report_busy(name, rk_block_holders(name), opening_line_shown(*this));
    } else if (device && !silent) {
        rk_file::report_open_failure(name, error);
    }
    return recordFailure(error);
}

// Opens the target of a copy or normalisation, without truncation: a fresh
// target is emptied only once the buffers exist (truncateTarget), so that a
// run that cannot start leaves it as it was. A block device is held
// exclusively (openWritable, rk_block_claim). A regular file on standard
// output that was opened to append (a shell's >>) is appended to as with
// -a. 0, or the error (reported).
int TARN::openTarget(bool append, uint32_t direct) {
    if (int err = openWritable(hFileOut, opt.file_name[2], opt.bWrite ? O_RDWR : O_WRONLY, O_CREAT,
                               direct))
        return err;
    // A block device on standard output was opened by the shell: it is
    // claimed exclusively by a second open for the rest of the run.
    if (is_stream_name(opt.file_name[2]) && rk_block_claim(hFileClaim, hFileOut) == EBUSY) {
        report_busy(opt.file_name[2], rk_block_holders(hFileOut), opening_line_shown(*this));
        return recordFailure(EBUSY);
    }
    // -verify reads the target back by its name: a pipe, a terminal or
    // another character device gives back nothing of what was written.
    if (opt.bVerify && !rk_storage_of(hFileOut, /*stream=*/true).known) {
        print_err(
            L"%ls!! verify: the target cannot be read back [%ls]: it is no file or block "
            L"device; nothing was written\n",
            opening_line_shown(*this) ? L"\n" : L"", wide_text(opt.file_name[2]).c_str());
        return recordFailure(-1);
    }
    const bool to_end = append || (hFileOut.kind() == rk_kind::file && hFileOut.appends());
    bTruncateTarget = !to_end;
    apply_volume_options(hFileOut, opt.bLock, opt.bOffline);
    if (to_end) hFileOut.seek(0, FILE_END);
    return 0;
}

// 0 when every handle the run needs is open (for the write benchmark: its
// log); the error of the first handle that did not open; -1 when the target
// is the source itself.
int TARN::openFiles() {
    if (refuseSameFile()) return recordFailure(-1);
    if (opt.bMap && opt.bWrite && opt.bAppend && !opt.bResume) {
        // The map holds source positions; appending moves the copy elsewhere.
        print_err(L"!! -map keeps the positions of the source: it goes with -r, not with -a\n");
        return recordFailure(-1);
    }

    const uint32_t direct = plan_direct(opt.bBuffered) ? FILE_FLAG_NO_BUFFERING : 0;
    if (opening_line_shown(*this)) print_err(L":: opening files:");

    if (opt.bLog) {
        if (int err = openLog()) return err;
        if (opt.bLock) hFileLog.volume_dismount();
        if (opt.bOffline) hFileLog.disk_offline(true);
        if (opt.bBench) return commitLog();  // the write benchmark needs the log alone
    }

    const bool has_target = opt.bNormalize || opt.bWrite;
    // The normalisation always writes a fresh output from its start; -a and
    // -r apply to copies.
    const bool append = opt.bAppend && !opt.bNormalize;
    // A target on standard output ("-", or a name such as /dev/stdout) is
    // opened before the source: from then on descriptor 1 is standard error,
    // so that no report (a failed open of the source, say) can enter the
    // data stream.
    const bool target_first = has_target && rk_names_stdout(opt.file_name[2]);
    if (target_first) {
        if (int err = openTarget(append, direct)) return err;
    }

    hFileIn1.open(opt.file_name[1], O_RDONLY, 0, direct, RK_MODE_DEFAULT);
    if (!hFileIn1.is_open) return recordFailure(static_cast<int>(hFileIn1.error));
    if (!opt.bNormalize && refuse_directory(hFileIn1, opt.file_name[1]))
        return recordFailure(EISDIR);
    apply_volume_options(hFileIn1, opt.bLock, opt.bOffline);

    if (has_target) {
        if (!target_first) {
            if (int err = openTarget(append, direct)) return err;
        }
        if (refuseSameOpenFile()) return recordFailure(-1);
        // -r goes on where the target ends, or refuses when that position
        // cannot be established.
        if (opt.bResume && !opt.bNormalize) {
            if (int err = positionResume()) return err;
        }
    } else if (!opt.bSingle) {
        // -O re-reads the partition table of a device, which needs it open
        // for writing; any other second source is only read (a FIFO opened
        // for writing would be its own writer and never end).
        const bool rescan = opt.bOffline && rk_is_block_device(opt.file_name[2]);
        hFileIn2.open(opt.file_name[2], rescan ? O_RDWR : O_RDONLY, 0, direct, RK_MODE_DEFAULT);
        if (!hFileIn2.is_open) return recordFailure(static_cast<int>(hFileIn2.error));
        if (refuse_directory(hFileIn2, opt.file_name[2])) return recordFailure(EISDIR);
        apply_volume_options(hFileIn2, opt.bLock, opt.bOffline);
    }

    // Every file is open: the run goes ahead, and its new log takes the
    // place of the old one.
    if (int err = commitLog()) return err;
    if (!opt.bQuiet && (opt.bVerbose || (!opt.bNormalize && (opt.bCompare || opt.bWrite))))
        print_err(L"OK  ");
    return 0;
}

// Empties a fresh copy or normalisation target that is a regular file, now
// that the run has its buffers. 0, or the error of the truncation (reported).
int TARN::truncateTarget() {
    if (!bTruncateTarget) return 0;
    bTruncateTarget = false;
    if (!hFileOut.is_open || hFileOut.kind() != rk_kind::file) return 0;
    if (hFileOut.seek(0, FILE_BEGIN) != 0 || hFileOut.set_eof() != 0) {
        const int error = static_cast<int>(hFileOut.write_error ? hFileOut.write_error : hFileOut.error);
        print_format_stderr(error, L"hFileOut.set_eof()");
        return recordFailure(error);
    }
    return 0;
}
