// TARN: opening the log file, the sources and the targets of a run, the
// volume options and the positions for -a and -r.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/tarn.h"
#include "platform/rk_print.h"

namespace {

// A name that is a block device (the only kind of second source that -O
// opens for writing, for the partition re-scan).
bool is_block_device(const char* name) {
    struct stat st;
    return name && !rk_file::is_stdio(name) && stat(name, &st) == 0 && S_ISBLK(st.st_mode);
}

bool is_regular_file(const rk_file& h) {
    struct stat st;
    return h.is_open && fstat(h.fd, &st) == 0 && S_ISREG(st.st_mode);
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
// is the source file itself, reached by the same or another path: opening
// the target would empty the source. Standard streams and names that do not
// exist yet are never the same file.
bool TARN::refuseSameFile() {
    if (!bWrite && !bNormalize) return false;
    const char* source = file_name[1];
    const char* target = file_name[2];
    if (!source || !target) return false;
    if (rk_file::is_stdio(source) || rk_file::is_stdio(target)) return false;
    struct stat s, t;
    if (stat(source, &s) != 0 || stat(target, &t) != 0) return false;
    if (s.st_dev != t.st_dev || s.st_ino != t.st_ino) return false;
    print_err(L"!! source and target are the same file [%ls]\n",
              wide_text(target).c_str());
    return true;
}

// 0 when every handle the run needs is open; the error of the first handle
// that did not open; -1 after a benchmark, when it got no memory, or when the
// target is the source itself.
int TARN::openFiles() {
    if (refuseSameFile()) return recordFailure(-1);
    if (bMap && bWrite && bAppend && !bResume) {
        // The map holds source positions; appending moves the copy elsewhere.
        print_err(L"!! -map keeps the positions of the source: it goes with -r, not with -a\n");
        return recordFailure(-1);
    }

    const uint32_t direct = bBuffered ? 0 : FILE_FLAG_NO_BUFFERING;
    if (!bQuiet && !bNormalize && (bVerbose || bCompare || bWrite))
        print_err(L":: opening files:");

    if (bLog) {
        if (int err = openLog()) return err;
        if (bLock) hFileLog.volume_dismount();
        if (bOffline) hFileLog.disk_offline(true);
        if (bBench) {
            if (int err = commitLog()) return err;
            return runBenchmark();
        }
    }

    const bool has_target = bNormalize || bWrite;
    // The normalisation always writes a fresh output from its start; -a and
    // -r apply to copies.
    const bool append = bAppend && !bNormalize;
    auto open_target = [&]() -> int {
        // Opened without truncation: a fresh target is emptied only once the
        // buffers exist (truncateTarget), so that a run that cannot start
        // leaves it as it was.
        hFileOut.open(file_name[2], bWrite ? O_RDWR : O_WRONLY, O_CREAT, direct,
                      RK_MODE_DEFAULT);
        if (!hFileOut.is_open) return recordFailure(static_cast<int>(hFileOut.error));
        bTruncateTarget = !append;
        apply_volume_options(hFileOut, bLock, bOffline);
        if (append) hFileOut.seek(0, FILE_END);
        return 0;
    };
    // A target on standard output is opened before the source: from then on
    // descriptor 1 is standard error, so that no report (a failed open of the
    // source, say) can enter the data stream.
    const bool target_first = has_target && rk_file::is_stdio(file_name[2]);
    if (target_first) {
        if (int err = open_target()) return err;
    }

    hFileIn1.open(file_name[1], O_RDONLY, 0, direct, RK_MODE_DEFAULT);
    if (!hFileIn1.is_open) return recordFailure(static_cast<int>(hFileIn1.error));
    if (!bNormalize && refuse_directory(hFileIn1, file_name[1])) return recordFailure(EISDIR);
    apply_volume_options(hFileIn1, bLock, bOffline);

    if (has_target) {
        if (!target_first) {
            if (int err = open_target()) return err;
        }
        // -r goes on where the target ends, or refuses when that position
        // cannot be established.
        if (bResume && !bNormalize) {
            if (int err = positionResume()) return err;
        }
    } else if (!bSingle) {
        // -O re-reads the partition table of a device, which needs it open
        // for writing; any other second source is only read (a FIFO opened
        // for writing would be its own writer and never end).
        const bool rescan = bOffline && is_block_device(file_name[2]);
        hFileIn2.open(file_name[2], rescan ? O_RDWR : O_RDONLY, 0, direct,
                      RK_MODE_DEFAULT);
        if (!hFileIn2.is_open) return recordFailure(static_cast<int>(hFileIn2.error));
        if (refuse_directory(hFileIn2, file_name[2])) return recordFailure(EISDIR);
        apply_volume_options(hFileIn2, bLock, bOffline);
    }

    // Every file is open: the run goes ahead, and its new log takes the
    // place of the old one.
    if (int err = commitLog()) return err;
    if (!bQuiet && (bVerbose || (!bNormalize && (bCompare || bWrite))))
        print_err(L"OK  ");
    return 0;
}

// Empties a fresh copy or normalisation target that is a regular file, now
// that the run has its buffers. 0, or the error of the truncation (reported).
int TARN::truncateTarget() {
    if (!bTruncateTarget) return 0;
    bTruncateTarget = false;
    if (!is_regular_file(hFileOut)) return 0;
    if (hFileOut.seek(0, FILE_BEGIN) != 0 || hFileOut.set_eof() != 0) {
        const int error = static_cast<int>(hFileOut.write_error ? hFileOut.write_error : hFileOut.error);
        print_format_stderr(error, L"hFileOut.set_eof()");
        return recordFailure(error);
    }
    return 0;
}
