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

// The benchmark's line: megabytes written, their rate, the time taken.
void print_figures(uint64_t block, uint64_t blocks, int64_t elapsed_ms) {
    const unsigned long long mb = (block / 512 * blocks) / 2048;
    const unsigned long long rate =
        elapsed_ms > 0 ? mb * 1000 / static_cast<uint64_t>(elapsed_ms) : 0;
    print_err(L"\r[%6llu][%4llu MB/s] ", mb, rate);
    print_time_short(static_cast<uint64_t>(elapsed_ms));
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

    const int64_t start = now_ms();
    int64_t printed = 0;
    uint64_t blocks = 0;
    for (;;) {
        if (hFileLog.write(p_buffer, plan.block) == -1) {
            print_format_stderr(static_cast<int>(hFileLog.write_error), L"\thFileLog.write()");
            if (hFileLog.write_error != ENOSPC) recordFailure(static_cast<int>(hFileLog.write_error));
            break;
        }
        const int64_t now = now_ms();
        if (now != start && now - printed >= 100) {
            printed = now;
            print_figures(plan.block, blocks, now - start);
        }
        ++blocks;
        // An interrupt ends the benchmark like a full target: final line.
        if (rk_signal_caught() != 0) {
            bInterrupted = true;
            break;
        }
    }
    print_figures(plan.block, blocks, now_ms() - start);

    if (opt.bLock) hFileLog.volume_unlock();
    if (opt.bOffline && !opt.bKeepOffline) hFileLog.disk_offline(false);
    hFileLog.close();
    p_buffer = nullptr;
    mem.free_ram();
    print_err(L"\n");
    return -1;
}
