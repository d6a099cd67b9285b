// TARN: opening the log file, the sources and the targets of a run, the
// volume options, the positions for -a and -r, and the write benchmark.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/tarn.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

// Platform open values.
constexpr uint32_t ACCESS_READ = 0;
constexpr uint32_t ACCESS_WRITE = 1;
constexpr uint32_t ACCESS_READ_WRITE = 2;
constexpr uint32_t CREATE = 0x40;
constexpr uint32_t CREATE_TRUNCATE = 0x240;
constexpr uint16_t DEFAULT_MODE = 0xFFFF;

int64_t now_ms() {
    RK_TIME t;
    return t.get_tick_count();
}

}  // namespace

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
    fwprintf(stderr, L"!! source and target are the same file [%ls]\n",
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
        fwprintf(stderr, L"!! -map keeps the positions of the source: it goes with -r, not with -a\n");
        return recordFailure(-1);
    }

    const uint32_t direct = bBuffered ? 0 : FILE_FLAG_NO_BUFFERING;
    if (!bQuiet && !bNormalize && (bVerbose || bCompare || bWrite))
        fwprintf(stderr, L":: opening files:");

    if (bLog) {
        uint32_t access = ACCESS_WRITE;
        if (bLock && !rk_file::is_stdio(file_name[0])) access = ACCESS_READ_WRITE;
        hFileLog.open(file_name[0], access, bAppend ? CREATE : CREATE_TRUNCATE,
                      bBench ? direct : 0, DEFAULT_MODE);
        if (!hFileLog.is_open) return recordFailure(static_cast<int>(hFileLog.error));
        if (bLock) hFileLog.volume_dismount();
        if (bOffline) hFileLog.disk_offline(true);
        if (bBench) return runBenchmark();
    }

    const bool has_target = bNormalize || bWrite;
    // The normalisation always writes a fresh output from its start; -a and
    // -r apply to copies.
    const bool append = bAppend && !bNormalize;
    auto open_target = [&]() -> int {
        hFileOut.open(file_name[2], bWrite ? ACCESS_READ_WRITE : ACCESS_WRITE,
                      append ? CREATE : CREATE_TRUNCATE, direct, DEFAULT_MODE);
        if (!hFileOut.is_open) return recordFailure(static_cast<int>(hFileOut.error));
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

    hFileIn1.open(file_name[1], ACCESS_READ, 0, direct, DEFAULT_MODE);
    if (!hFileIn1.is_open) return recordFailure(static_cast<int>(hFileIn1.error));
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
        hFileIn2.open(file_name[2], bOffline ? ACCESS_READ_WRITE : ACCESS_READ, 0, direct,
                      DEFAULT_MODE);
        if (!hFileIn2.is_open) return recordFailure(static_cast<int>(hFileIn2.error));
        apply_volume_options(hFileIn2, bLock, bOffline);
    }

    if (!bQuiet && (bVerbose || (!bNormalize && (bCompare || bWrite))))
        fwprintf(stderr, L"OK  ");
    return 0;
}

// The write benchmark on hFileLog: one block of page_size bytes of 0x00 (-b)
// or 0xFF (-B), written until a write fails. The target filling up (ENOSPC)
// is its normal end; any other write error is recorded as a failure.
// Always returns -1, which ends the run.
int TARN::runBenchmark() {
    const uint64_t unit = mem.alignment;
    uint64_t units = page_size / unit + (page_size % unit ? 1 : 0);
    if (units == 0) units = 1;
    mem.allocate_ram(units);
    p_buffer = mem.address;
    if (!p_buffer) return recordFailure(-1);
    // The memory is zero-filled only when it could be locked.
    memset(p_buffer, bBenchFF ? 0xFF : 0x00, page_size);

    fwprintf(stderr, L"OK\n\n[    MB][ average] benchmark write [%ls]. Type CTRL+C to exit!\n",
             wide_text(file_name[0]).c_str());

    time_start = now_ms();
    blocks_written = 0;
    for (;;) {
        wbLog = hFileLog.write(p_buffer, page_size);
        if (wbLog == -1) {
            print_format_stderr(static_cast<int>(hFileLog.write_error), L"\thFileLog.write()");
            if (hFileLog.write_error != ENOSPC) recordFailure(static_cast<int>(hFileLog.write_error));
            break;
        }
        time_now = now_ms();
        time_elapsed = time_now - time_start;
        if (time_elapsed != 0 && time_now - time_print >= 100) {
            time_print = time_now;
            unsigned long long mb = (page_size / 512 * blocks_written) / 2048;
            unsigned long long rate = mb * 1000 / static_cast<uint64_t>(time_elapsed);
            fwprintf(stderr, L"\r[%6llu][%3llu MB/s] ", mb, rate);
            print_time_short(static_cast<uint64_t>(now_ms() - time_start));
            fflush(stdout);
        }
        ++blocks_written;
        // An interrupt ends the benchmark like a full target: final line.
        if (rk_signal_caught() != 0) break;
    }

    time_now = now_ms();
    time_elapsed = time_now - time_start;
    unsigned long long mb = (page_size / 512 * blocks_written) / 2048;
    unsigned long long rate =
        time_elapsed > 0 ? mb * 1000 / static_cast<uint64_t>(time_elapsed) : 0;
    fwprintf(stderr, L"\r[%6llu][%3llu MB/s] ", mb, rate);
    print_time_short(static_cast<uint64_t>(now_ms() - time_start));
    fflush(stdout);

    if (bLock) hFileLog.volume_unlock();
    if (bOffline && !bKeepOffline) hFileLog.disk_offline(false);
    hFileLog.close();
    p_buffer = nullptr;
    mem.free_ram();
    fwprintf(stderr, L"\n");
    return -1;
}
