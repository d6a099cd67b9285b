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
constexpr uint64_t UNIT = 0x200000;  // 2 MiB
constexpr unsigned UNIT_SHIFT = 21;
}  // namespace

RK_MEM::RK_MEM() : locked(false), verbose(false), units(0), alignment(UNIT), size(0), address(nullptr) {}

RK_MEM::~RK_MEM() {
    free_ram();
}

int RK_MEM::allocate_ram(uint64_t count) {
    units = count;
    alignment = UNIT;
    locked = false;
    address = nullptr;
    // A count whose byte size does not fit 64 bits would wrap to a small
    // block that the caller then overruns: treat it as no memory.
    const bool too_large = count > (UINT64_MAX >> UNIT_SHIFT);
    size = too_large ? 0 : count << UNIT_SHIFT;
    if (verbose) print_err(L":: page size %3u MB  ", 2u);

    int error = ENOMEM;
    if (!too_large && size <= UINT64_MAX - alignment) {
        // A fresh anonymous mapping, which the kernel hands out zeroed, cut
        // to the alignment: no fill is needed, however large the block.
        void* raw = mmap(nullptr, size + alignment, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            error = errno;
        } else {
            const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
            const uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
            if (aligned > start) munmap(raw, aligned - start);
            const uintptr_t end = start + size + alignment;
            if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
            address = reinterpret_cast<uint8_t*>(aligned);
        }
    }
    // A refused lock is not an error: the process's locked-memory limit may
    // be below the block, which is then used unlocked.
    if (address) {
        // Huge pages where the kernel has them (the block is aligned to
        // them): the lock faults in a page per 2 MiB instead of 512, and a
        // direct transfer pins one page per buffer. Advice refused is no
        // error.
        madvise(address, size, MADV_HUGEPAGE);
        locked = mlock(address, size) == 0;
    }

    if (verbose)
        print_err(L":: align %4u MB RAM at: 0x%016llx %s\n", static_cast<unsigned>(size >> 20),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)),
                  locked ? "[LOCKED]" : "");

    if (!address) {
        print_format_stderr(error, L"!! _aligned_malloc() failed to allocate RAM!");
        return -1;
    }
    return 0;
}

int RK_MEM::free_ram() {
    if (!address) return -1;
    size = alignment * units;
    // The pages go back to the system, which hands them to no one before
    // it has zeroed them.
    if (locked) munlock(address, size);
    munmap(address, size);
    address = nullptr;
    return 0;
}
