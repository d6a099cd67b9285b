// Fuzz target: the partition table dumps (the MBR with its extended chain,
// the GPT with both headers and entry arrays) over an image in memory, read
// as a file and, on request, as a stream through a pipe. The first byte
// holds requests: bit 0 the GPT dump after the MBR, bit 1 the stream, bits 2
// and 3 new CRCs over the primary and the backup header and entry array
// (so that a mutated header passes its checks and its fields are used),
// bit 4 4096-byte sectors for those CRCs. The dump must end (no loop, no
// read of gigabytes) with one of its statuses.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "app/disk/gpt.h"
#include "app/disk/mbr.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr size_t MAX_IMAGE = 60 * 1024;  // fits a pipe's buffer whole

uint32_t get32(const std::string& s, size_t at) { return le32(reinterpret_cast<const uint8_t*>(s.data() + at)); }
uint64_t get64(const std::string& s, size_t at) { return le64(reinterpret_cast<const uint8_t*>(s.data() + at)); }
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, size_t at, uint64_t v) {
    put32(s, at, static_cast<uint32_t>(v));
    put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t crc(const std::string& s, size_t at, size_t length) {
    return crc32(reinterpret_cast<const uint8_t*>(s.data() + at), length);
}

// New CRCs for the header at byte `at` and its entry array, where the
// image holds them.
void fix_crcs(std::string& image, size_t at, uint32_t ss) {
    if (at + 92 > image.size()) return;
    const uint64_t entries = get64(image, at + 72);
    const uint64_t count = get32(image, at + 80), bytes = get32(image, at + 84);
    if (entries < image.size() / ss && count * bytes <= image.size() - entries * ss)
        put32(image, at + 88, crc(image, entries * ss, count * bytes));
    uint32_t header = get32(image, at + 12);
    if (header < 92 || header > ss || at + header > image.size()) header = 92;
    put32(image, at + 16, 0);
    put32(image, at + 16, crc(image, at, header));
}

int dump_file(const std::string& image, bool gpt) {
    const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int status = dumpPartitionTable(name.c_str(), gpt);
    close(fd);
    return status;
}

int dump_stream(const std::string& image, bool gpt) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) abort();
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    if (write(ends[1], image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    close(ends[1]);
    const int saved = dup(0);
    dup2(ends[0], 0);
    close(ends[0]);
    const int status = dumpPartitionTable("-", gpt);
    dup2(saved, 0);
    close(saved);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const bool quiet = [] {
        // The dumps print to standard output: it goes nowhere here.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 1);
        return true;
    }();
    (void)quiet;
    const uint8_t flags = data[0];
    std::string image(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, MAX_IMAGE));
    const uint32_t ss = flags & 16 ? 4096 : 512;
    if (flags & 4) fix_crcs(image, ss, ss);
    if ((flags & 8) && image.size() >= 2 * ss) fix_crcs(image, (image.size() / ss - 1) * ss, ss);
    const bool gpt = flags & 1;
    const int status = flags & 2 ? dump_stream(image, gpt) : dump_file(image, gpt);
    if (status < -1 || status > DUMP_DAMAGED) fuzz_fail("a status outside the dump's");
    return 0;
}

namespace {

// An image of `sectors` sectors of ss bytes: a protective MBR, both GPT
// headers, entry arrays of four 128-byte entries with two partitions.
std::string gpt_image(uint32_t ss, uint64_t sectors) {
    std::string image(sectors * ss, '\0');
    image[446 + 4] = '\xEE';
    put32(image, 446 + 8, 1);
    put32(image, 446 + 12, static_cast<uint32_t>(sectors - 1));
    image[510] = '\x55';
    image[511] = '\xAA';
    std::string array(4 * 128, '\0');
    for (int e = 0; e < 2; ++e) {
        memset(&array[e * 128], 0x11 * (e + 1), 32);
        put64(array, e * 128 + 32, 3 + e);
        put64(array, e * 128 + 40, 3 + e);
        array[e * 128 + 56] = 'p';
    }
    const uint64_t last = sectors - 1;
    for (const uint64_t lba : {uint64_t{1}, last}) {
        const uint64_t entries = lba == 1 ? 2 : last - 1;
        std::string& h = image;
        const size_t at = lba * ss;
        memcpy(&h[at], "EFI PART", 8);
        put32(h, at + 8, 0x00010000);
        put32(h, at + 12, 92);
        put64(h, at + 24, lba);
        put64(h, at + 32, lba == 1 ? last : 1);
        put64(h, at + 40, 3);
        put64(h, at + 48, last - 2);
        put64(h, at + 72, entries);
        put32(h, at + 80, 4);
        put32(h, at + 84, 128);
        image.replace(entries * ss, array.size(), array);
        fix_crcs(image, at, ss);
    }
    return image;
}

// An MBR with an extended partition whose chain holds two logical ones.
std::string mbr_image() {
    std::string image(64 * 512, '\0');
    auto entry = [&](size_t sector, int slot, uint8_t type, uint32_t first, uint32_t count) {
        const size_t at = sector * 512 + 446 + 16 * slot;
        image[at + 4] = static_cast<char>(type);
        put32(image, at + 8, first);
        put32(image, at + 12, count);
        image[sector * 512 + 510] = '\x55';
        image[sector * 512 + 511] = '\xAA';
    };
    entry(0, 0, 0x83, 2, 8);
    entry(0, 1, 0x05, 16, 40);
    entry(16, 0, 0x83, 1, 8);
    entry(16, 1, 0x05, 16, 16);
    entry(32, 0, 0x07, 1, 8);
    return image;
}

}  // namespace

FuzzTarget fuzz_target() {
    FuzzTarget t;
    t.seeds = {std::string(1, '\x01') + gpt_image(512, 8), std::string(1, '\x03') + gpt_image(512, 8),
               std::string(1, '\x1D') + gpt_image(4096, 8), std::string(1, '\x00') + mbr_image(),
               std::string(1, '\x02') + mbr_image()};
    t.tokens = {"EFI PART", std::string("\x55\xAA", 2), std::string("\xEE", 1), std::string("\x05", 1)};
    t.max_bytes = MAX_IMAGE + 1;
    return t;
}
