// One block of memory in whole 2 MiB units, aligned to 2 MiB, locked into
// physical memory when the system allows it, zeroed (a fresh mapping of the
// system's: no fill costs time at start). It is the
// backing store of every transfer buffer, so every buffer cut from it at a
// multiple of the buffer size is aligned for direct I/O.
// Used by the main thread only, while no stage thread runs.
#pragma once
#include <cstdint>

class RK_MEM {
public:
    bool locked;         // mlock succeeded for the current block
    bool verbose;        // print the allocation line (set by the owner)
    uint64_t units;      // 2 MiB units of the current block
    uint64_t alignment;  // 0x200000: the unit and the alignment
    uint64_t size;       // units * alignment
    uint8_t* address;    // the block; null while nothing is held

    RK_MEM();
    ~RK_MEM();

    // Allocates units * 2 MiB. 0 on success; -1 (after printing
    // "!! _aligned_malloc() failed to allocate RAM!" and the error line) when
    // no memory was obtained, also when the byte count does not fit 64 bits.
    int allocate_ram(uint64_t units);
    // Unlocks the block and returns it to the system. 0, or -1 if nothing held.
    int free_ram();
};
