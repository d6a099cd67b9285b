// TARN: the write benchmark (-b, -B).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/run/tarn.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

int64_t now_ms() {
    RK_TIME t;
    return t.get_tick_count();
}

}  // namespace

// The write benchmark on hFileLog: one block of the plan's size of 0x00 (-b)
// or 0xFF (-B), written until a write fails. The target filling up (ENOSPC)
// is its normal end; any other write error is recorded as a failure.
// Always returns -1, which ends the run.
int TARN::runBenchmark() {
    plan = make_plan(planRequest(PlanPurpose::write_bench));
    mem.allocate_ram(plan.units);
    p_buffer = mem.address;
    if (!p_buffer) return recordFailure(-1);
    // The memory is zero-filled only when it could be locked.
    memset(p_buffer, opt.bBenchFF ? 0xFF : 0x00, plan.block);

    print_err(L"OK\n\n[    MB][  average] benchmark write [%ls]. Type CTRL+C to exit!\n",
              wide_text(opt.file_name[0]).c_str());

    time_start = now_ms();
    blocks_written = 0;
    for (;;) {
        wbLog = hFileLog.write(p_buffer, plan.block);
        if (wbLog == -1) {
            print_format_stderr(static_cast<int>(hFileLog.write_error), L"\thFileLog.write()");
            if (hFileLog.write_error != ENOSPC) recordFailure(static_cast<int>(hFileLog.write_error));
            break;
        }
        time_now = now_ms();
        time_elapsed = time_now - time_start;
        if (time_elapsed != 0 && time_now - time_print >= 100) {
            time_print = time_now;
            unsigned long long mb = (plan.block / 512 * blocks_written) / 2048;
            unsigned long long rate = mb * 1000 / static_cast<uint64_t>(time_elapsed);
            print_err(L"\r[%6llu][%4llu MB/s] ", mb, rate);
            print_time_short(static_cast<uint64_t>(now_ms() - time_start));
        }
        ++blocks_written;
        // An interrupt ends the benchmark like a full target: final line.
        if (rk_signal_caught() != 0) {
            bInterrupted = true;
            break;
        }
    }

    time_now = now_ms();
    time_elapsed = time_now - time_start;
    unsigned long long mb = (plan.block / 512 * blocks_written) / 2048;
    unsigned long long rate =
        time_elapsed > 0 ? mb * 1000 / static_cast<uint64_t>(time_elapsed) : 0;
    print_err(L"\r[%6llu][%4llu MB/s] ", mb, rate);
    print_time_short(static_cast<uint64_t>(now_ms() - time_start));

    if (opt.bLock) hFileLog.volume_unlock();
    if (opt.bOffline && !opt.bKeepOffline) hFileLog.disk_offline(false);
    hFileLog.close();
    p_buffer = nullptr;
    mem.free_ram();
    print_err(L"\n");
    return -1;
}
