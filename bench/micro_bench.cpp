// Micro-benchmarks of the pipeline's inner loops, each next to the plain
// library call it competes with:
//   - the compare scan first_difference against memcmp on two equal 2 MiB
//     buffers (the whole buffer is scanned, as for equal disks);
//   - the ring hand-over: buffers per second through a real reader and digest
//     stage of a tds_worker, for rings of 1 to 64 buffers. The source is a
//     small file in the page cache read in 4 KiB buffers and the consumer is
//     the peak scan (no digest), so that the figure is dominated by the
//     counters and events that pass each buffer on, not by I/O or digesting;
//   - the digest feed RK_CRYPT::hash_data against gcry_md_write on the same
//     hot 2 MiB buffer.
// Every benchmark first checks that the code under test gives the right
// answer, and reports an error instead of a figure when it does not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/tds_worker.h"
#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"

namespace {

constexpr size_t k_block = 2u << 20;  // the default buffer of the tool

struct aligned_deleter {
    void operator()(uint8_t* p) const { free(p); }
};
using aligned_bytes = std::unique_ptr<uint8_t[], aligned_deleter>;

aligned_bytes make_block(size_t bytes, uint8_t seed) {
    void* raw = nullptr;
    if (posix_memalign(&raw, 1 << 21, bytes) != 0) return aligned_bytes(nullptr);
    auto* p = static_cast<uint8_t*>(raw);
    uint32_t x = 2463534242u + seed;
    for (size_t i = 0; i < bytes; ++i) {  // xorshift: cheap bytes that do not compress
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x);
    }
    return aligned_bytes(p);
}

// --- compare scan -----------------------------------------------------------

void BM_first_difference(benchmark::State& state) {
    aligned_bytes a = make_block(k_block, 1);
    aligned_bytes b = make_block(k_block, 1);
    const uint64_t words = k_block / 8;
    auto* wa = reinterpret_cast<const uint64_t*>(a.get());
    auto* wb = reinterpret_cast<uint64_t*>(b.get());
    // The scan must find nothing in equal buffers, the last word when only it
    // differs, and resume correctly from a start inside the buffer.
    wb[words - 1] ^= 1;
    bool right = first_difference(wa, wb, words, 0) == words - 1 &&
                 first_difference(wa, wb, words, words - 1) == words - 1;
    wb[words - 1] ^= 1;
    right = right && first_difference(wa, wb, words, 0) == words;
    if (!right) {
        state.SkipWithError("first_difference gives a wrong index");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(first_difference(wa, wb, words, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_block));
}
BENCHMARK(BM_first_difference);

void BM_memcmp(benchmark::State& state) {
    aligned_bytes a = make_block(k_block, 1);
    aligned_bytes b = make_block(k_block, 1);
    if (memcmp(a.get(), b.get(), k_block) != 0) {
        state.SkipWithError("the two blocks differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(memcmp(a.get(), b.get(), k_block));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_block));
}
BENCHMARK(BM_memcmp);

// --- ring hand-over ----------------------------------------------------------

constexpr uint64_t k_ring_page = 4096;              // bytes per buffer
constexpr uint64_t k_ring_file = 4u << 20;          // the source: 1024 buffers
constexpr uint64_t k_ring_buffers = k_ring_file / k_ring_page;

// The source file of zeros, written once and then read from the page cache; removed
// by main after the run.
std::string g_ring_path;

std::string ring_source() {
    std::string& path = g_ring_path;
    if (path.empty()) {
        char name[] = "/tmp/tarn-micro-ring-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return path;
        // Silence: the peak scan never reaches full scale, so it never stops the run early.
        std::vector<uint8_t> zeros(k_ring_file, 0);
        bool ok = write(fd, zeros.data(), k_ring_file) == static_cast<ssize_t>(k_ring_file);
        close(fd);
        if (ok) path = name;
    }
    return path;
}

void BM_ring_handover(benchmark::State& state) {
    const uint64_t count_log2 = static_cast<uint64_t>(state.range(0));
    const std::string path = ring_source();
    aligned_bytes ring = make_block(k_ring_page << count_log2, 3);
    if (path.empty() || !ring) {
        state.SkipWithError("no source file or ring memory");
        return;
    }
    rk_file source;
    if (source.open(path.c_str(), O_RDONLY, 0, 0, 0xffff) != 0) {
        state.SkipWithError("cannot open the source file");
        return;
    }
    RK_CRYPT no_digest;  // not initialised: the peak scan is the only consumer
    uint64_t handed = 0;
    for (auto _ : state) {
        source.seek(0, FILE_BEGIN);
        tds_worker worker({.peak = true, .quiet = true}, &no_digest, /*hash_index=*/0, &source,
                          /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr, ring.get(),
                          k_ring_page, count_log2);
        worker.th_main();
        // The run must have handed every buffer and the end marker to the
        // digest stage and stopped on nothing else.
        if (worker.ring.released_by_digest[0].load() != k_ring_buffers || worker.ring.n_read.load() != k_ring_buffers + 1 ||
            worker.status.load() != 0) {
            static char why[160];
            snprintf(why, sizeof why,
                     "the ring did not hand over every buffer: %llu handed, %llu read, status %d",
                     static_cast<unsigned long long>(worker.ring.released_by_digest[0].load()),
                     static_cast<unsigned long long>(worker.ring.n_read.load()), worker.status.load());
            state.SkipWithError(why);
            return;
        }
        handed += worker.ring.released_by_digest[0].load();
    }
    state.SetItemsProcessed(static_cast<int64_t>(handed));
    state.counters["ring"] = static_cast<double>(uint64_t{1} << count_log2);
}
BENCHMARK(BM_ring_handover)->DenseRange(0, 6)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- digest feed -------------------------------------------------------------

void BM_hash_data(benchmark::State& state) {
    const unsigned alg = static_cast<unsigned>(state.range(0));
    aligned_bytes data = make_block(k_block, 5);
    RK_CRYPT crypt;
    if (crypt.init(1, 0, alg) != 0) {
        state.SkipWithError("RK_CRYPT::init failed");
        return;
    }
    // The engine's digest must equal libgcrypt's own of the same bytes.
    crypt.hash_data(0, data.get(), k_block);
    crypt.update_txt_hashes();
    unsigned char expected[64];
    gcry_md_hash_buffer(static_cast<int>(alg), expected, data.get(), k_block);
    if (memcmp(crypt.txt_hashes[0], expected, crypt.digest_length) != 0) {
        state.SkipWithError("RK_CRYPT digest differs from libgcrypt's");
        return;
    }
    crypt.reset();
    for (auto _ : state) {
        if (crypt.hash_data(0, data.get(), k_block) != 0) {
            state.SkipWithError("hash_data refused the data");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_block));
}
BENCHMARK(BM_hash_data)->Arg(GCRY_MD_SHA1)->Arg(GCRY_MD_SHA256)->Arg(GCRY_MD_MD5);

void BM_gcry_md_write(benchmark::State& state) {
    const int alg = static_cast<int>(state.range(0));
    aligned_bytes data = make_block(k_block, 5);
    gcry_md_hd_t h;
    if (gcry_md_open(&h, alg, 0) != 0) {
        state.SkipWithError("gcry_md_open failed");
        return;
    }
    for (auto _ : state) gcry_md_write(h, data.get(), k_block);
    gcry_md_close(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_block));
}
BENCHMARK(BM_gcry_md_write)->Arg(GCRY_MD_SHA1)->Arg(GCRY_MD_SHA256)->Arg(GCRY_MD_MD5);

}  // namespace

int main(int argc, char** argv) {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_ring_path.empty()) unlink(g_ring_path.c_str());
    return 0;
}
