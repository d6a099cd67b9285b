// End-to-end: copies of sparse data. Holes of a regular-file source are not
// read; a file target gets holes where the source has holes or whole zero
// blocks (its allocation checked with st_blocks, its bytes with cmp); a pipe
// has no holes, but its zero blocks still become holes; a device target
// reads back equal to the source by default, and with -sparse keeps its old
// contents where the source has zeros, -verify then reading back only what
// was written. The final line and -json give the bytes read, written,
// zeroed and skipped. Run with both transfer engines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

struct Extent {
    uint64_t offset;
    uint64_t length;
};

// The image: size bytes, data (random, with one zero block of 64 KiB in the
// largest extent) at extents that start and end on and off the unit and
// the buffer, a hole everywhere else.
constexpr uint64_t kSize = 64 * MiB + 777;
const std::vector<Extent> kData = {{MiB + 123, 300 * KiB},
                                   {10 * MiB, 2 * MiB},
                                   {33 * MiB - 5000, 8 * KiB},
                                   {40 * MiB, 8 * MiB},
                                   {kSize - 100, 100}};
constexpr uint64_t kZeroBlock = 44 * MiB;  // inside the extent at 40 MiB

// The image's bytes, and the image written as a sparse file at path.
std::string make_sparse(const std::string& path) {
    std::string bytes(kSize, '\0');
    const std::string random = random_bytes(16 * MiB, 91);
    for (const Extent& e : kData) bytes.replace(e.offset, e.length, random.substr(e.offset % MiB, e.length));
    bytes.replace(kZeroBlock, 64 * KiB, std::string(64 * KiB, '\0'));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {};
    for (const Extent& e : kData) {
        if (pwrite(fd, bytes.data() + e.offset, e.length, static_cast<off_t>(e.offset)) !=
            static_cast<ssize_t>(e.length))
            bytes.clear();
    }
    if (ftruncate(fd, static_cast<off_t>(kSize)) != 0) bytes.clear();
    close(fd);
    return bytes;
}

uint64_t allocated(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool same_file(const std::string& a, const std::string& b) {
    return run_command({"cmp", a, b}).status == 0;
}

struct Figures {
    bool found = false;
    unsigned long long copied = 0, read = 0, written = 0, zeroed = 0, skipped = 0;
};

// The final line of a copy: ":: copied N bytes: R read, W written, Z zeroed, S skipped".
Figures final_figures(const std::string& err) {
    Figures f;
    const size_t at = err.find(":: copied ");
    if (at == std::string::npos) return f;
    f.found = sscanf(err.c_str() + at,
                     ":: copied %llu bytes: %llu read, %llu written, %llu zeroed, %llu skipped",
                     &f.copied, &f.read, &f.written, &f.zeroed, &f.skipped) == 5;
    return f;
}

uint64_t data_bytes() {
    uint64_t n = 0;
    for (const Extent& e : kData) n += e.length;
    return n;
}

std::string root_reason() { return is_root() ? "" : "loop devices need root"; }

}  // namespace

// A sparse file copied to a file: equal, allocated about as the source,
// holes not read (the read figure is the buffers that hold data), and every
// consumer sees zeros in the holes (the digest taken while copying).
TEST(SparseCopy, FileSourceToFileKeepsHolesAndReadsOnlyData) {
    TempDir dir;
    const std::string image = make_sparse(dir.file("src.img"));
    ASSERT_EQ(image.size(), kSize);
    ASSERT_LT(allocated(dir.file("src.img")), 20 * MiB) << "the file system keeps no holes";

    for (const std::string plan : {"", "-PB -2", "-P0"}) {
        SCOPED_TRACE("plan '" + plan + "'");
        RunResult r = run_tarn_in(dir, {"src.img", "copy.img", "-Write", "-v", "-sha1"}, plan);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_file(dir.file("src.img"), dir.file("copy.img")));
        EXPECT_LE(allocated(dir.file("copy.img")), allocated(dir.file("src.img")) * 12 / 10 + 256 * KiB);
        EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("src.img")) + "  src.img"),
                  std::string::npos)
            << r.err;
        const Figures f = final_figures(r.err);
        ASSERT_TRUE(f.found) << r.err;
        EXPECT_EQ(f.copied, kSize);
        EXPECT_LT(f.read, 20 * MiB);  // the buffers with data, not the holes
        EXPECT_GE(f.read, data_bytes());
        EXPECT_EQ(f.written + f.zeroed + f.skipped, kSize);
        EXPECT_LT(f.written, 20 * MiB);
        EXPECT_EQ(f.skipped, 0u);
    }
    // A digest and a compare read holes as zeros.
    write_file(dir.file("dense.img"), image);
    RunResult digest = run_tarn_in(dir, {"src.img", "-sha256"});
    EXPECT_EQ(digest.out, tool_digest("sha256sum", dir.file("dense.img")) + "  src.img\n");
    RunResult compare = run_tarn_in(dir, {"src.img", "dense.img", "-q"});
    EXPECT_EQ(compare.status, 0) << compare.err;
}

// A pipe has no holes: the zero blocks it carries still become holes of a
// file target, whose length is exact even where it ends in zeros.
TEST(SparseCopy, PipeSourceZeroBlocksBecomeHoles) {
    TempDir dir;
    const std::string image = make_sparse(dir.file("src.img"));
    ASSERT_EQ(image.size(), kSize);
    for (const std::string tail : {"", "zeros"}) {
        SCOPED_TRACE("tail '" + tail + "'");
        std::string source = dir.file("src.img");
        if (!tail.empty()) {
            // Ends in 3 MiB + 5 bytes of zeros.
            write_file(dir.file("zeros.img"), image + std::string(3 * MiB + 5, '\0'));
            source = dir.file("zeros.img");
        }
        RunResult r = run_shell("cat '" + source + "' | '" + tarn_path() + "' - '" +
                                    dir.file("copy.img") + "' -Write -q",
                                in_dir(dir));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_file(source, dir.file("copy.img")));
        EXPECT_LE(allocated(dir.file("copy.img")), data_bytes() * 12 / 10 + 1 * MiB);
    }
}

// -json carries the figures of the final line.
TEST(SparseCopy, JsonCarriesReadWrittenZeroedSkipped) {
    TempDir dir;
    ASSERT_EQ(make_sparse(dir.file("src.img")).size(), kSize);
    RunResult r = run_tarn_in(dir, {"src.img", "copy.img", "-Write", "-json", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Figures f = final_figures(r.err);
    ASSERT_TRUE(f.found) << r.err;
    for (const auto& [key, value] : std::vector<std::pair<std::string, unsigned long long>>{
             {"data_read", f.read}, {"data_written", f.written}, {"zeroed", f.zeroed}, {"skipped", f.skipped}})
        EXPECT_NE(r.out.find("\"" + key + "\": " + std::to_string(value)), std::string::npos)
            << key << "\n" << r.out;
}

// Onto a loop device full of random bytes: by default the device reads back
// equal to the image everywhere (holes zeroed); with -sparse the data is
// written and the holes keep the old bytes, -verify passes, and the final
// line says what was skipped. Imaged back into a file, the device gives a
// file allocated about as its data.
TEST(SparseCopy, OntoADeviceZeroedOrSkipped) {
    if (!root_reason().empty()) GTEST_SKIP() << root_reason();
    TempDir dir;
    const std::string image = make_sparse(dir.file("src.img"));
    ASSERT_EQ(image.size(), kSize);
    const uint64_t device_size = 66 * MiB;
    const std::string old = random_bytes(device_size, 5);

    for (const std::string plan : {"", "-PB -2"}) {
        SCOPED_TRACE("plan '" + plan + "'");
        write_file(dir.file("device.img"), old);
        {
            LoopDevice loop(dir.file("device.img"));
            ASSERT_TRUE(loop.ok()) << loop.error();
            RunResult r = run_tarn_in(dir, {"src.img", loop.path(), "-Write", "-v"}, plan);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string now = read_file(loop.path());
            EXPECT_TRUE(now.substr(0, kSize) == image) << "the device differs from the image";
            EXPECT_TRUE(now.substr(kSize) == old.substr(kSize)) << "bytes past the copy changed";
            const Figures f = final_figures(r.err);
            EXPECT_GT(f.zeroed, 40 * MiB) << r.err;
            EXPECT_EQ(f.skipped, 0u);

            // The image of the device: its zeros become holes.
            r = run_tarn_in(dir, {loop.path(), "back.img", "-Write", "-q"}, plan);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_file(loop.path(), dir.file("back.img")));
            EXPECT_LE(allocated(dir.file("back.img")),
                      data_bytes() * 12 / 10 + (device_size - kSize) + MiB);
        }

        write_file(dir.file("device.img"), old);
        LoopDevice loop(dir.file("device.img"));
        ASSERT_TRUE(loop.ok()) << loop.error();
        RunResult r = run_tarn_in(dir, {"src.img", loop.path(), "-Write", "-sparse", "-verify"}, plan);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("verified: " + std::to_string(kSize) + " bytes equal"), std::string::npos)
            << r.err;
        const Figures f = final_figures(r.err);
        ASSERT_TRUE(f.found) << r.err;
        EXPECT_GT(f.skipped, 40 * MiB);
        EXPECT_EQ(f.zeroed, 0u);
        EXPECT_EQ(f.written + f.skipped, kSize);
        const std::string now = read_file(loop.path());
        for (const Extent& e : kData)
            EXPECT_TRUE(now.substr(e.offset, e.length) == image.substr(e.offset, e.length))
                << "data at " << e.offset << " not written";
        // A hole far from any data kept the old bytes.
        EXPECT_TRUE(now.substr(20 * MiB, 4 * MiB) == old.substr(20 * MiB, 4 * MiB));
        EXPECT_TRUE(now.substr(kSize) == old.substr(kSize));
    }
}
