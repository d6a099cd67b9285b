// Streams longer than 4 GiB: positions, difference offsets, unreadable-block
// positions and MiB counts need 64 bits. The sources are sparse files, so
// they cost little disk; each run still reads every byte, checked against
// sha1sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
// Each run reads more than 4 GiB.
constexpr int kBigRunTimeoutSeconds = 400;

// Writes `data` at `offset` of `path`, leaving the rest as it is.
void put(const std::string& path, uint64_t offset, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
    close(fd);
}

// A sparse file of `size` bytes with random data at its start, across the
// 4 GiB line and at its end.
void make_sparse(const std::string& path, uint64_t size) {
    put(path, 0, random_bytes(65536, 91));
    put(path, 4 * GiB - 30000, random_bytes(70000, 93));
    put(path, size - 5000, random_bytes(5000, 95));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

std::string sha1_of_shell(const std::string& producer, const TempDir& dir) {
    RunResult r = run_shell(producer + " | sha1sum", in_dir(dir, kBigRunTimeoutSeconds));
    return r.out.substr(0, r.out.find(' '));
}

TEST(FaultBigStream, HashAndCompareBeyondFourGiB) {
    TempDir dir;
    // Past the 4 GiB line by more than the default ring (64 buffers of 2 MiB),
    // so that every buffer of the ring holds a position beyond it, with a
    // partial last buffer. A position kept in 32 bits wraps to the start of
    // the file, whose bytes differ from those beyond the line.
    const uint64_t size = 4 * GiB + 160 * MiB + 4097;
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    make_sparse(a, size);
    ASSERT_EQ(run_command({"cp", "--sparse=always", a, b}).status, 0);
    // One byte beyond 4 GiB differs in b.
    const uint64_t changed = 4 * GiB + 0x234566;
    put(b, changed, std::string(1, '\x5a'));

    RunResult hash = run_tarn({a}, in_dir(dir, kBigRunTimeoutSeconds));
    EXPECT_EQ(hash.status, 0) << hash.err;
    EXPECT_EQ(hash.out, tool_digest("sha1sum", a) + "  " + a + "\n");

    RunResult cmp = run_tarn({a, b, "-v"}, in_dir(dir, kBigRunTimeoutSeconds));
    EXPECT_EQ(cmp.status, 1) << cmp.err;
    EXPECT_NE(cmp.err.find("!! files are different. "), std::string::npos);
    // The one record, at the 64-bit offset of the changed word: zeros in a,
    // the byte 5a at its place in b.
    const uint64_t word = changed / 8 * 8;
    char record[128];
    snprintf(record, sizeof record, "%08" PRIx64 ":[0000 0000 0000 0000]\n%08" PRIx64 ":[0000 0000 0000 5a00]\n",
             word, word);
    ASSERT_EQ(changed - word, 6u);
    EXPECT_NE(cmp.err.find(record), std::string::npos) << cmp.err.substr(0, 3000);
    EXPECT_EQ(cmp.err.find(":[", cmp.err.find(record) + strlen(record)), std::string::npos)
        << "more than one record";
    // The final progress line counts every buffer of both streams, each as 2 MiB.
    const uint64_t mib = (size + 2 * MiB - 1) / (2 * MiB) * 2;
    char counts[64];
    snprintf(counts, sizeof counts, "\r[%6" PRIu64 ":%6" PRIu64 "]", mib, mib);
    EXPECT_NE(cmp.err.rfind(counts), std::string::npos) << cmp.err.substr(cmp.err.size() > 400 ? cmp.err.size() - 400 : 0);
}

// An unreadable block beyond 4 GiB, read through the EIO file system with
// 1 MiB buffers: its line shows the 64-bit position and buffer number.
TEST(FaultBigStream, UnreadableBlockBeyondFourGiB) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 4 * GiB + 3 * MiB;
    const std::string image = dir.file("image.bin");
    make_sparse(image, size);
    const uint64_t bad_buffer = 4 * GiB + MiB;
    EioOptions options;
    options.bad = {{bad_buffer + 77, 512}};
    EioMount mount(image, options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn({mount.file(), "-PB"}, in_dir(dir, kBigRunTimeoutSeconds));

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(" addr 100100000  page 1001  CRC 1\n"), std::string::npos) << r.err;
    const std::string expected = sha1_of_shell(
        "{ head -c " + std::to_string(bad_buffer) + " image.bin; head -c " + std::to_string(MiB) +
            " /dev/zero | tr '\\000' '\\255'; tail -c +" + std::to_string(bad_buffer + MiB + 1) +
            " image.bin; }",
        dir);
    EXPECT_EQ(r.out, expected + "  " + mount.file() + "\n");
}

}  // namespace
