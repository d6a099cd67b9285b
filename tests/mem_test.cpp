// The buffer memory: 2 MiB units at 2 MiB alignment, locked and zero-filled
// when the system allows it, the allocation line, and sizes that do not fit.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/rk_mem.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

// Allocations that cannot be served are part of these tests: the sanitizers'
// allocators must return null for them, as the system's does, instead of
// ending the process.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

constexpr uint64_t kUnit = 2 << 20;


// stderr without the address sanitizer's own warnings (it reports an
// allocation it cannot serve before returning null).
std::string without_sanitizer_lines(const std::string& text) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (!(line.rfind("==", 0) == 0 && line.find("Sanitizer") != std::string::npos)) kept += line;
        start = end;
    }
    return kept;
}

bool all_zero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Makes page locking fail in this process: drops the capability that
// bypasses the locked-memory limit, then sets the limit to 0.
bool forbid_locking() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        const unsigned word = CAP_IPC_LOCK / 32, bit = 1u << (CAP_IPC_LOCK % 32);
        data[word].effective &= ~bit;
        data[word].permitted &= ~bit;
        syscall(SYS_capset, &header, data);
    }
    const rlimit none{0, 0};
    return setrlimit(RLIMIT_MEMLOCK, &none) == 0;
}

const std::string kFailure = std::string("!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, ") +
                             strerror(ENOMEM) + "\n\n";

}  // namespace

TEST(BufferMemory, WholeUnitsAlignedLockedAndZeroed) {
    RK_MEM mem;
    EXPECT_EQ(mem.alignment, kUnit);
    EXPECT_EQ(mem.address, nullptr);
    for (uint64_t units : {1, 3}) {
        SCOPED_TRACE(units);
        ASSERT_EQ(mem.allocate_ram(units), 0);
        ASSERT_NE(mem.address, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.address) % kUnit, 0u);
        EXPECT_EQ(mem.units, units);
        EXPECT_EQ(mem.size, units * kUnit);
        if (is_root()) {
            EXPECT_TRUE(mem.locked) << "root may lock any amount";
        }
        if (mem.locked) {
            EXPECT_TRUE(all_zero(mem.address, mem.size));
        }
        memset(mem.address, 0x5a, mem.size);  // the whole block is usable
        EXPECT_EQ(mem.free_ram(), 0);
        EXPECT_EQ(mem.address, nullptr);
        EXPECT_EQ(mem.free_ram(), -1);  // nothing held any more
    }
}

// Freed heap memory of the block's size, left dirty with byte; the next
// allocation of that size usually gets these pages back.
uint8_t* dirty_block(uint64_t size, uint8_t byte) {
    auto* p = static_cast<uint8_t*>(aligned_alloc(kUnit, size));
    if (!p) return nullptr;
    memset(p, byte, size);
    asm volatile("" : : "r"(p) : "memory");  // the fill must not be dropped before free
    free(p);
    return p;
}

TEST(BufferMemory, BlockIsZeroedWhenAllocatedAndGoneWhenReleased) {
    // Keep freed heap blocks on the heap, so that an allocator that served
    // the block from there would hand out these dirty pages again.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    const uint64_t size = 2 * kUnit;
    const uint8_t* dirty = dirty_block(size, 0xab);
    ASSERT_NE(dirty, nullptr);
    RK_MEM mem;
    ASSERT_EQ(mem.allocate_ram(2), 0);
    EXPECT_TRUE(all_zero(mem.address, mem.size)) << (mem.address == dirty ? "on reused pages" : "on other pages");

    // Released, the pages are no longer mapped in the process: no data of
    // the run outlives it in memory that the process could hand out again.
    memset(mem.address, 0xcd, mem.size);
    uint8_t* released = mem.address;
    ASSERT_EQ(mem.free_ram(), 0);
    unsigned char resident[size / 4096];
    errno = 0;
    EXPECT_EQ(mincore(released, size, resident), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(BufferMemory, VerboseAllocationLine) {
    const std::string why = memlock_skip_reason(64 * kUnit);
    if (!why.empty()) GTEST_SKIP() << why;
    const Captured c = capture_child([] {
        RK_MEM mem;
        mem.verbose = true;
        if (mem.allocate_ram(64) != 0) return 1;
        return mem.locked ? 0 : 2;
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "");
    const std::string head = ":: page size   2 MB  :: align  128 MB RAM at: 0x", tail = " [LOCKED]\n";
    // The address in full: 16 hexadecimal digits.
    ASSERT_EQ(c.err.size(), head.size() + 16 + tail.size()) << c.err;
    EXPECT_EQ(c.err.substr(0, head.size()), head);
    EXPECT_EQ(c.err.substr(head.size() + 16), tail);
    const std::string hex = c.err.substr(head.size(), 16);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(std::stoull(hex, nullptr, 16) % kUnit, 0u);  // a 2 MiB-aligned address
}

TEST(BufferMemory, RefusedLockStillAllocates) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers turn page locking into a no-op that always succeeds";
#endif
    const Captured c = capture_child([] {
        if (!forbid_locking()) return 10;
        RK_MEM mem;
        mem.verbose = true;
        if (mem.allocate_ram(2) != 0 || !mem.address) return 1;
        if (mem.locked) return 2;
        if (reinterpret_cast<uintptr_t>(mem.address) % kUnit != 0) return 3;
        memset(mem.address, 1, mem.size);
        printf("%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mem.address)));
        return mem.free_ram() == 0 ? 0 : 4;
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, ":: page size   2 MB  :: align    4 MB RAM at: 0x" + c.out + " \n");
}

TEST(BufferMemory, SizesThatCannotBeHadFailWithTheReport) {
    struct Case {
        uint64_t units;
        bool verbose;
        std::string err;
    };
    const Case cases[] = {
        {uint64_t{1} << 43, false, kFailure},        // 2^64 bytes: would wrap to 0
        {(uint64_t{1} << 43) + 1, false, kFailure},  // would wrap to one unit
        {UINT64_MAX, false, kFailure},
        {uint64_t{1} << 42, false, kFailure},        // 2^63 bytes fit the count but not the machine
        {(uint64_t{1} << 43) + 1, true, ":: page size   2 MB  :: align    0 MB RAM at: 0x0000000000000000 \n" + kFailure},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.units);
        const Captured c = capture_child([&] {
            RK_MEM mem;
            mem.verbose = k.verbose;
            if (mem.allocate_ram(k.units) != -1) return 1;
            if (mem.address != nullptr || mem.locked) return 2;
            return mem.free_ram() == -1 ? 0 : 3;
        });
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(without_sanitizer_lines(c.err), k.err);
        EXPECT_EQ(c.out, "");
    }
}
