// disk_rate: the direct-I/O bandwidth of the disk, the bound of the reading
// and writing runs.
//
//   disk_rate [-b BYTES] [-m MIB] [-r BLOCKS] [-w TARGET] FILE [FILE...]
//
// One thread per FILE reads it with O_DIRECT in blocks of BYTES (default
// 2 MiB), one read outstanding per stream, from the start to its end (or
// MIB mebibytes). Each stream reads into one block, or with -r into BLOCKS
// blocks in turn, as a ring of buffers does. With -w one more thread writes as many bytes as the first
// FILE holds to TARGET with O_DIRECT and ends with fsync: a read plus a write
// at once is the bound of a copy. All streams start together; the total rate
// is the bytes of all streams over the time until the last one ended.
// Output: "stream I KIND MBPS" per stream and "total STREAMS MBPS", MB being
// 10^6 bytes. Exit status 0, or 1 when a call failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

void run_stream(stream& s, size_t block_size, size_t blocks, std::atomic<int>& ready, int streams) {
    int fd = s.write ? open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644)
                     : open(s.path.c_str(), O_RDONLY | O_DIRECT);
    void* raw = nullptr;
    if (fd < 0 || posix_memalign(&raw, 1 << 21, block_size * blocks) != 0) {
        perror(s.path.c_str());
        s.failed = true;
        if (fd >= 0) close(fd);
        ready.fetch_add(1);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(raw);
    memset(buffer, 0xa5, block_size * blocks);
    // Start together, so that concurrent streams share the disk for their whole run.
    ready.fetch_add(1);
    while (ready.load() < streams) std::this_thread::yield();
    s.start = now_seconds();
    for (size_t turn = 0; s.moved < s.limit; turn = (turn + 1) % blocks) {
        uint8_t* block = buffer + turn * block_size;
        uint64_t want = s.limit - s.moved < block_size ? s.limit - s.moved : block_size;
        want = (want + 4095) & ~uint64_t{4095};  // direct I/O moves whole sectors
        ssize_t got = s.write ? ::write(fd, block, want) : read(fd, block, want);
        if (got < 0) {
            perror(s.write ? "write" : "read");
            s.failed = true;
            break;
        }
        if (got == 0) break;
        s.moved += static_cast<uint64_t>(got);
    }
    if (s.write && fsync(fd) != 0) {
        perror("fsync");
        s.failed = true;
    }
    s.end = now_seconds();
    close(fd);
    free(raw);
}

int usage() {
    fprintf(stderr, "usage: disk_rate [-b BYTES] [-m MIB] [-r BLOCKS] [-w TARGET] FILE [FILE...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t block_size = 2u << 20;
    uint64_t mib = 0;
    size_t blocks = 1;
    const char* target = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "b:m:r:w:")) != -1) {
        switch (opt) {
        case 'b': block_size = strtoull(optarg, nullptr, 10); break;
        case 'm': mib = strtoull(optarg, nullptr, 10); break;
        case 'r': blocks = strtoull(optarg, nullptr, 10); break;
        case 'w': target = optarg; break;
        default: return usage();
        }
    }
    if (optind >= argc || block_size == 0 || block_size % 4096 != 0 || blocks == 0) return usage();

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
        threads.emplace_back(run_stream, std::ref(s), block_size, blocks, std::ref(ready),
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
