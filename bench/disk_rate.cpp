// disk_rate: the direct-I/O bandwidth of the disk, the bound of the reading
// and writing runs.
//
//   disk_rate [-b BYTES] [-m MIB] [-r BLOCKS] [-d DEPTH] [-w TARGET] FILE [FILE...]
//
// One thread per FILE reads it with O_DIRECT in requests of BYTES (default
// 2 MiB), from the start to its end (or MIB mebibytes). Without -d each
// stream has one read outstanding at a time (read(2)), into one block, or
// with -r into BLOCKS blocks in turn, as a ring of buffers does. With -d
// each stream keeps DEPTH requests in flight through an io_uring, each into
// a block of its own, at consecutive offsets, as an iodepth sweep measures a
// disk. With -w one more thread writes as many bytes as the first FILE holds
// to TARGET with O_DIRECT (with -d: DEPTH writes in flight) and ends with
// fsync: a read plus a write at once is the bound of a copy. All streams
// start together; the total rate is the bytes of all streams over the time
// until the last one ended.
// Output: "stream I KIND MBPS" per stream and "total STREAMS MBPS", MB being
// 10^6 bytes. Exit status 0, or 1 when a call failed (also when -d is given
// and no io_uring can be set up: the figure would not be what was asked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef DISK_RATE_URING
#include <liburing.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct stream {
    std::string path;
    bool write = false;
    uint64_t limit = 0;  // bytes to move
    uint64_t moved = 0;  // bytes moved, set by the stream's thread before it ends
    double start = 0;
    double end = 0;
    bool failed = false;
};

struct plan {
    size_t block_size;
    size_t blocks;  // blocks used in turn by the one-request path
    unsigned depth; // requests in flight; 0 for the one-request path
};

// Bytes of the request at `offset`: a whole block, or the rest of the
// stream rounded up to whole sectors, as direct I/O needs.
uint64_t request_bytes(const stream& s, uint64_t offset, size_t block_size) {
    uint64_t want = s.limit - offset < block_size ? s.limit - offset : block_size;
    return (want + 4095) & ~uint64_t{4095};
}

void move_one_at_a_time(stream& s, int fd, uint8_t* buffer, const plan& p) {
    for (size_t turn = 0; s.moved < s.limit; turn = (turn + 1) % p.blocks) {
        uint8_t* block = buffer + turn * p.block_size;
        uint64_t want = request_bytes(s, s.moved, p.block_size);
        ssize_t got = s.write ? ::write(fd, block, want) : read(fd, block, want);
        if (got < 0) {
            perror(s.write ? "write" : "read");
            s.failed = true;
            return;
        }
        if (got == 0) return;
        s.moved += static_cast<uint64_t>(got);
    }
}

#ifdef DISK_RATE_URING
// Keeps p.depth requests in flight, one per block; each completion is
// counted and its block reused for the next offset not yet asked for.
void move_in_flight(stream& s, int fd, uint8_t* buffer, const plan& p, io_uring& ring) {
    uint64_t next = 0;  // offset of the next request to submit
    unsigned in_flight = 0;
    auto submit = [&](unsigned slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        uint64_t want = request_bytes(s, next, p.block_size);
        uint8_t* block = buffer + static_cast<size_t>(slot) * p.block_size;
        if (s.write)
            io_uring_prep_write(sqe, fd, block, static_cast<unsigned>(want), next);
        else
            io_uring_prep_read(sqe, fd, block, static_cast<unsigned>(want), next);
        io_uring_sqe_set_data64(sqe, slot);
        next += want;
        ++in_flight;
    };
    for (unsigned slot = 0; slot < p.depth && next < s.limit; ++slot) submit(slot);
    while (in_flight > 0) {
        if (io_uring_submit(&ring) < 0) {
            perror("io_uring_submit");
            s.failed = true;
            return;
        }
        io_uring_cqe* cqe = nullptr;
        int rc = io_uring_wait_cqe(&ring, &cqe);
        if (rc < 0) {
            errno = -rc;
            perror("io_uring_wait_cqe");
            s.failed = true;
            return;
        }
        // Take every completion that is there before submitting again.
        do {
            int res = cqe->res;
            unsigned slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
            io_uring_cqe_seen(&ring, cqe);
            --in_flight;
            if (res < 0) {
                errno = -res;
                perror(s.write ? "write" : "read");
                s.failed = true;
                // Let the others finish before the ring is torn down.
                while (in_flight > 0 && io_uring_wait_cqe(&ring, &cqe) == 0) {
                    io_uring_cqe_seen(&ring, cqe);
                    --in_flight;
                }
                return;
            }
            s.moved += static_cast<uint64_t>(res);
            if (next < s.limit && res > 0) submit(slot);
        } while (io_uring_peek_cqe(&ring, &cqe) == 0);
    }
    if (s.moved > s.limit) s.moved = s.limit;  // the rounded-up tail of a write
}
#endif

void run_stream(stream& s, const plan& p, std::atomic<int>& ready, int streams) {
    int fd = s.write ? open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644)
                     : open(s.path.c_str(), O_RDONLY | O_DIRECT);
    const size_t blocks = p.depth > 0 ? p.depth : p.blocks;
    void* raw = nullptr;
    bool ok = fd >= 0 && posix_memalign(&raw, 1 << 21, p.block_size * blocks) == 0;
    if (!ok) perror(s.path.c_str());
#ifdef DISK_RATE_URING
    io_uring ring;
    bool have_ring = false;
    if (ok && p.depth > 0) {
        int rc = io_uring_queue_init(p.depth, &ring, 0);
        have_ring = rc == 0;
        if (!have_ring) {
            fprintf(stderr, "disk_rate: io_uring_queue_init: %s\n", strerror(-rc));
            ok = false;
        }
    }
#else
    if (ok && p.depth > 0) {
        fprintf(stderr, "disk_rate: built without liburing: -d is not available\n");
        ok = false;
    }
#endif
    if (!ok) {
        s.failed = true;
        if (fd >= 0) close(fd);
        free(raw);
        ready.fetch_add(1);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(raw);
    // Touched before the clock starts, so that no first-touch fault is timed.
    memset(buffer, 0xa5, p.block_size * blocks);
    // Start together, so that concurrent streams share the disk for their whole run.
    ready.fetch_add(1);
    while (ready.load() < streams) std::this_thread::yield();
    s.start = now_seconds();
#ifdef DISK_RATE_URING
    if (have_ring)
        move_in_flight(s, fd, buffer, p, ring);
    else
#endif
        move_one_at_a_time(s, fd, buffer, p);
    if (s.write && !s.failed && fsync(fd) != 0) {
        perror("fsync");
        s.failed = true;
    }
    s.end = now_seconds();
#ifdef DISK_RATE_URING
    if (have_ring) io_uring_queue_exit(&ring);
#endif
    close(fd);
    free(raw);
}

int usage() {
    fprintf(stderr,
            "usage: disk_rate [-b BYTES] [-m MIB] [-r BLOCKS] [-d DEPTH] [-w TARGET] FILE [FILE...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    plan p{2u << 20, 1, 0};
    uint64_t mib = 0;
    const char* target = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "b:m:r:d:w:")) != -1) {
        switch (opt) {
        case 'b': p.block_size = strtoull(optarg, nullptr, 10); break;
        case 'm': mib = strtoull(optarg, nullptr, 10); break;
        case 'r': p.blocks = strtoull(optarg, nullptr, 10); break;
        case 'd': p.depth = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
        case 'w': target = optarg; break;
        default: return usage();
        }
    }
    if (optind >= argc || p.block_size == 0 || p.block_size % 4096 != 0 || p.blocks == 0 ||
        p.depth > 4096 || p.block_size > (1u << 30))
        return usage();

    std::vector<stream> streams;
    for (int i = optind; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        stream s;
        s.path = argv[i];
        s.limit = static_cast<uint64_t>(st.st_size);
        if (mib != 0 && s.limit > (mib << 20)) s.limit = mib << 20;
        streams.push_back(s);
    }
    if (target) {
        stream s;
        s.path = target;
        s.write = true;
        s.limit = streams[0].limit;
        streams.push_back(s);
    }

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (stream& s : streams)
        threads.emplace_back(run_stream, std::ref(s), std::cref(p), std::ref(ready),
                             static_cast<int>(streams.size()));
    for (std::thread& t : threads) t.join();

    int status = 0;
    double first = 0, last = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const stream& s = streams[i];
        if (s.failed) {
            status = 1;
            continue;
        }
        double span = s.end - s.start;
        printf("stream %zu %s %.0f\n", i, s.write ? "write" : "read",
               span > 0 ? static_cast<double>(s.moved) / span / 1e6 : 0.0);
        if (first == 0 || s.start < first) first = s.start;
        if (s.end > last) last = s.end;
        total += s.moved;
    }
    if (status == 0)
        printf("total %zu %.0f\n", streams.size(),
               last > first ? static_cast<double>(total) / (last - first) / 1e6 : 0.0);
    return status;
}
