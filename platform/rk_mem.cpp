// The one 2 MiB-aligned, page-locked block behind all transfer buffers.
#include "platform/rk_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/mman.h>

#include "platform/rk_print.h"

namespace {
constexpr uint64_t kUnit = 0x200000;  // 2 MiB
constexpr unsigned kUnitShift = 21;
}  // namespace

RK_MEM::RK_MEM() : locked(false), verbose(false), units(0), alignment(kUnit), size(0), address(nullptr) {}

RK_MEM::~RK_MEM() {
    free_ram();
}

int RK_MEM::allocate_ram(uint64_t count) {
    units = count;
    alignment = kUnit;
    locked = false;
    address = nullptr;
    // A count whose byte size does not fit 64 bits would wrap to a small
    // block that the caller then overruns: treat it as no memory.
    const bool too_large = count > (UINT64_MAX >> kUnitShift);
    size = too_large ? 0 : count << kUnitShift;
    if (verbose) print_err(L":: page size %3u MB  ", 2u);

    int error = ENOMEM;
    if (!too_large) {
        address = static_cast<uint8_t*>(aligned_alloc(alignment, size));
        if (!address) error = errno;
    }
    // A refused lock is not an error: the process's locked-memory limit may
    // be below the block, which is then used unlocked.
    if (address) locked = mlock(address, size) == 0;

    if (verbose)
        print_err(L":: align %4u MB RAM at: 0x%016llx %s\n", static_cast<unsigned>(size >> 20),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)),
                  locked ? "[LOCKED]" : "");
    if (locked) memset(address, 0, size);

    if (!address) {
        print_format_stderr(error, L"!! _aligned_malloc() failed to allocate RAM!");
        return -1;
    }
    return 0;
}

int RK_MEM::free_ram() {
    if (!address) return -1;
    size = alignment * units;
    if (locked) {
        // explicit_bzero: a plain memset right before free may be dropped
        // by the compiler as a dead store.
        explicit_bzero(address, size);
        munlock(address, size);
    }
    free(address);
    address = nullptr;
    return 0;
}
