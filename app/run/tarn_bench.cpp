// The write benchmark runner (-b, -B): blocks written onto the log's file
// until a write fails or an interrupt comes; TARN renders what it hands
// back (its last figures, its status) and releases the file.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/run/tarn_runners.h"
#include "platform/rk_file_io.h"
#include "platform/rk_mem.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

int64_t now_ms() {
    RK_TIME t;
    return t.get_tick_count();
}

}  // namespace

void print_bench_figures(uint64_t block, uint64_t blocks, int64_t elapsed_ms) {
    const unsigned long long mb = (block / 512 * blocks) / 2048;
    const unsigned long long rate =
        elapsed_ms > 0 ? mb * 1000 / static_cast<uint64_t>(elapsed_ms) : 0;
    print_err(L"\r[%6llu][%4llu MB/s] ", mb, rate);
    print_time_short(static_cast<uint64_t>(elapsed_ms));
}

BenchResult run_write_bench(const Options& o, const Plan& plan, rk_file& target, RK_MEM& mem) {
    BenchResult result;
    mem.allocate_ram(plan.units);
    uint8_t* const block = mem.address;
    if (!block) return result;
    result.ran = true;
    // The memory is zero-filled only when it could be locked.
    memset(block, o.bBenchFF ? 0xFF : 0x00, plan.block);

    print_err(L"OK\n\n[    MB][  average] benchmark write [%ls]. Type CTRL+C to exit!\n",
              wide_text(o.file_name[0]).c_str());

    const int64_t start = now_ms();
    int64_t printed = 0;
    for (;;) {
        if (target.write(block, plan.block) == -1) {
            result.error = static_cast<int>(target.write_error);
            print_format_stderr(result.error, L"\thFileLog.write()");
            break;
        }
        const int64_t now = now_ms();
        if (now != start && now - printed >= 100) {
            printed = now;
            print_bench_figures(plan.block, result.blocks, now - start);
        }
        ++result.blocks;
        // An interrupt ends the benchmark like a full target: final line.
        if (rk_signal_caught() != 0) {
            result.interrupted = true;
            break;
        }
    }
    result.elapsed_ms = now_ms() - start;
    return result;
}
