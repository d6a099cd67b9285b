// gcrypt_rate: the single-core rate of libgcrypt's digests on 2 MiB blocks,
// the bound of a one-source digest run.
//
//   gcrypt_rate [-f FILE] [-m MIB] [-a ALG[,ALG...]] [-b BYTES] [-p PIECE]
//
// Modes, each over MIB mebibytes per algorithm (default 512):
//   hot            one block digested again and again: it stays in the core's caches
//   cold           each block freshly read from FILE with O_DIRECT (the core has none of
//                  its lines), fed in one call, as the digest stage of the tool does
//   cold-prefetch  the same blocks fed in pieces of PIECE bytes (default 64 KiB), the
//                  next piece's cache lines prefetched before each call: what a finer
//                  feed reaches
// Only the digest calls are timed; reads are outside the clock. Without -f only
// the hot mode runs. Output: one line "rate ALG MODE MBPS" per algorithm and
// mode, MB being 10^6 bytes. Exit status 0, or 1 when a call failed.
#include <fcntl.h>
#include <gcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct algorithm {
    const char* name;
    int id;
};

constexpr algorithm k_algorithms[] = {
    {"md4", GCRY_MD_MD4},       {"md5", GCRY_MD_MD5},       {"sha1", GCRY_MD_SHA1},
    {"sha256", GCRY_MD_SHA256}, {"sha384", GCRY_MD_SHA384}, {"sha512", GCRY_MD_SHA512},
};

constexpr size_t k_line = 64;      // cache line

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One aligned block for direct I/O, touched once so that no first-touch
// fault lands inside a timed call.
struct block {
    uint8_t* data = nullptr;
    size_t size = 0;
    explicit block(size_t bytes) : size(bytes) {
        if (posix_memalign(reinterpret_cast<void**>(&data), 1 << 21, bytes) != 0) data = nullptr;
        if (data) memset(data, 0x5a, bytes);
    }
    ~block() { free(data); }
    block(const block&) = delete;
    block& operator=(const block&) = delete;
};

// Reads the next block of fd into b with one read call per block, starting
// over at the beginning of the file at its end. False on a read failure or
// an empty file.
bool read_next(int fd, block& b) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t got = read(fd, b.data, b.size);
        if (got > 0) {
            b.size = static_cast<size_t>(got);
            return true;
        }
        if (got < 0) {
            perror("read");
            return false;
        }
        if (lseek(fd, 0, SEEK_SET) != 0) return false;
    }
    fprintf(stderr, "gcrypt_rate: the file is empty\n");
    return false;
}

size_t g_piece = 65536;  // feed size of the cold-prefetch mode (-p)

// Feeds `length` bytes in pieces of g_piece, prefetching the lines of the
// next piece before each call.
void write_prefetched(gcry_md_hd_t h, const uint8_t* data, size_t length) {
    for (size_t at = 0; at < length; at += g_piece) {
        size_t piece = length - at < g_piece ? length - at : g_piece;
        size_t next = at + piece;
        size_t next_end = next + g_piece < length ? next + g_piece : length;
        for (size_t line = next; line < next_end; line += k_line) __builtin_prefetch(data + line);
        gcry_md_write(h, data + at, piece);
    }
}

// MB/s of one algorithm in one mode, or a negative value on failure.
double measure(const algorithm& alg, const std::string& mode, const char* file, uint64_t bytes,
               size_t block_size) {
    gcry_md_hd_t h;
    if (gcry_md_open(&h, alg.id, 0) != 0) {
        fprintf(stderr, "gcrypt_rate: gcry_md_open(%s) failed\n", alg.name);
        return -1;
    }
    double timed = 0;
    uint64_t done = 0;
    if (mode == "hot") {
        block b(block_size);
        if (!b.data) {
            gcry_md_close(h);
            return -1;
        }
        gcry_md_write(h, b.data, b.size);  // the block is now in the caches
        double t0 = now_seconds();
        for (; done < bytes; done += b.size) gcry_md_write(h, b.data, b.size);
        timed = now_seconds() - t0;
    } else {
        int fd = open(file, O_RDONLY | O_DIRECT);
        if (fd < 0) {
            perror(file);
            gcry_md_close(h);
            return -1;
        }
        // Two blocks in turn, as the tool's two-buffer ring.
        block ring[2] = {block(block_size), block(block_size)};
        if (!ring[0].data || !ring[1].data) {
            close(fd);
            gcry_md_close(h);
            return -1;
        }
        bool prefetch = mode == "cold-prefetch";
        for (unsigned i = 0; done < bytes; ++i) {
            block& b = ring[i & 1];
            b.size = block_size;
            if (!read_next(fd, b)) {
                close(fd);
                gcry_md_close(h);
                return -1;
            }
            double t0 = now_seconds();
            if (prefetch)
                write_prefetched(h, b.data, b.size);
            else
                gcry_md_write(h, b.data, b.size);
            timed += now_seconds() - t0;
            done += b.size;
        }
        close(fd);
    }
    // Finalise, so that any work libgcrypt defers is inside the figure's run.
    gcry_md_final(h);
    volatile unsigned char sink = gcry_md_read(h, alg.id)[0];
    (void)sink;
    gcry_md_close(h);
    return timed > 0 ? static_cast<double>(done) / timed / 1e6 : -1;
}

int usage() {
    fprintf(stderr, "usage: gcrypt_rate [-f FILE] [-m MIB] [-a ALG[,ALG...]] [-b BYTES] [-p PIECE]\n"
                    "  ALG: md4 md5 sha1 sha256 sha384 sha512 (default: all)\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    uint64_t mib = 512;
    size_t block_size = 2u << 20;
    std::string wanted;
    int opt;
    while ((opt = getopt(argc, argv, "f:m:a:b:p:")) != -1) {
        switch (opt) {
        case 'f': file = optarg; break;
        case 'm': mib = strtoull(optarg, nullptr, 10); break;
        case 'a': wanted = optarg; break;
        case 'b': block_size = strtoull(optarg, nullptr, 10); break;
        case 'p': g_piece = strtoull(optarg, nullptr, 10); break;
        default: return usage();
        }
    }
    if (mib == 0 || block_size == 0 || block_size % 4096 != 0 || g_piece == 0 || g_piece % 64 != 0)
        return usage();
    if (!gcry_check_version(nullptr)) {
        fprintf(stderr, "gcrypt_rate: libgcrypt did not start\n");
        return 1;
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    std::vector<const algorithm*> algs;
    for (const algorithm& a : k_algorithms) {
        bool take = wanted.empty();
        for (size_t at = 0; !take && at <= wanted.size();) {
            size_t comma = wanted.find(',', at);
            if (comma == std::string::npos) comma = wanted.size();
            take = wanted.compare(at, comma - at, a.name) == 0;
            at = comma + 1;
        }
        if (take) algs.push_back(&a);
    }
    if (algs.empty()) return usage();

    std::vector<std::string> modes = {"hot"};
    if (file) {
        modes.push_back("cold");
        modes.push_back("cold-prefetch");
    }
    int status = 0;
    for (const algorithm* a : algs) {
        for (const std::string& mode : modes) {
            double rate = measure(*a, mode, file, mib << 20, block_size);
            if (rate < 0) {
                status = 1;
                continue;
            }
            printf("rate %s %s %.0f\n", a->name, mode.c_str(), rate);
            fflush(stdout);
        }
    }
    return status;
}
