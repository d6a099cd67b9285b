// The transfer engine against the real kernel: the submission ring's
// positioned reads landing out of order, its refusal when the environment
// asks for the one-call path, and the switch away from direct I/O when no
// descriptor is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/rk_file_io.h"
#include "platform/rk_uring.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

namespace {

TEST(IoEngine, ReadsInFlightLandWithTheirTagsAndBytes) {
    if (!rk_uring_usable()) GTEST_SKIP() << "no submission ring can be set up here";
    TempDir dir;
    constexpr uint32_t block = 65536;
    const std::string data = random_bytes(8 * block + 100, 5);
    write_file(dir.file("data.bin"), data);
    rk_file file;
    ASSERT_EQ(file.open(dir.file("data.bin").c_str(), 0, 0, FILE_FLAG_NO_BUFFERING, 0xffff), 0);

    rk_uring queue;
    ASSERT_EQ(queue.init(16), 0);
    // Whole blocks in reverse order, the partial last one, one past the end
    // and one on a descriptor that is not open.
    alignas(4096) static uint8_t buffers[11][block];
    for (int i = 7; i >= 0; --i)
        ASSERT_TRUE(queue.queue_read(file.fd, buffers[i], block, uint64_t{block} * i, 100 + i));
    ASSERT_TRUE(queue.queue_read(file.fd, buffers[8], block, 8 * block, 108));
    ASSERT_TRUE(queue.queue_read(file.fd, buffers[9], block, 9 * block, 109));
    ASSERT_TRUE(queue.queue_read(-1, buffers[10], block, 0, 110));
    ASSERT_EQ(queue.submit(), 0);

    std::vector<int32_t> results(11, -99999);
    for (int n = 0; n < 11; ++n) {
        uint64_t tag = 0;
        int32_t result = 0;
        ASSERT_EQ(queue.wait(&tag, &result), 0);
        ASSERT_GE(tag, 100u);
        ASSERT_LT(tag, 111u);
        results[tag - 100] = result;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i], static_cast<int32_t>(block)) << i;
        EXPECT_EQ(memcmp(buffers[i], data.data() + uint64_t{block} * i, block), 0) << i;
    }
    EXPECT_EQ(results[8], 100);
    EXPECT_EQ(memcmp(buffers[8], data.data() + 8 * block, 100), 0);
    EXPECT_EQ(results[9], 0);
    EXPECT_EQ(results[10], -EBADF);
}

TEST(IoEngine, TheEnvironmentSwitchForcesTheOneCallPath) {
    EXPECT_EQ(in_child([] {
                  setenv("TARN_IO_ONE_CALL", "1", 1);
                  rk_uring queue;
                  if (queue.init(4) != ENOSYS || queue.ready()) return 1;
                  if (rk_uring_usable()) return 2;
                  return std::string(rk_uring_engine()) == "one call at a time" ? 0 : 3;
              }),
              0);
}

// With every descriptor in use, direct I/O is still switched off, and a read
// at a position direct I/O cannot serve then succeeds.
TEST(IoEngine, LeavingDirectIoNeedsNoFreeDescriptor) {
    TempDir dir;
    const std::string data = random_bytes(3 * 4096, 9);
    write_file(dir.file("data.bin"), data);
    const std::string path = dir.file("data.bin");
    EXPECT_EQ(in_child([&] {
                  rk_file file;
                  if (file.open(path.c_str(), 0, 0, FILE_FLAG_NO_BUFFERING, 0xffff) != 0) return 1;
                  if (!file.direct_io()) return 2;
                  struct rlimit limit = {static_cast<rlim_t>(file.fd + 1),
                                         static_cast<rlim_t>(file.fd + 1)};
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
                  while (dup(0) >= 0) {
                  }
                  if (errno != EMFILE) return 4;
                  if (file.leave_direct_io() != 0) return 5;
                  if (file.direct_io()) return 6;
                  char buffer[100];
                  if (file.read_at(buffer, sizeof buffer, 4097) != 100) return 7;
                  return memcmp(buffer, data.data() + 4097, 100) == 0 ? 0 : 8;
              }),
              0);
}

// The page-cache test that decides whether a file is read through the cache:
// all pages cached, none (dropped), half, and things that are not regular
// files or have no pages.
TEST(IoEngine, MostlyCachedOnlyWhenAlmostEveryPageIsInTheCache) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    write_file(path, random_bytes(8 << 20, 12));
    rk_file file;
    ASSERT_EQ(file.open(path.c_str(), 0, 0, 0, 0xffff), 0);
    ASSERT_EQ(fsync(file.fd), 0);
    char buffer[65536];
    auto read_range = [&](off_t from, off_t to) {
        for (off_t at = from; at < to; at += sizeof buffer)
            ASSERT_GT(pread(file.fd, buffer, sizeof buffer, at), 0);
    };
    read_range(0, 8 << 20);
    EXPECT_TRUE(file.mostly_cached());

    ASSERT_EQ(posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_FALSE(file.mostly_cached());
    // No readahead past what is read.
    ASSERT_EQ(posix_fadvise(file.fd, 0, 0, POSIX_FADV_RANDOM), 0);
    read_range(0, 4 << 20);
    EXPECT_FALSE(file.mostly_cached()) << "half the pages";
    read_range(4 << 20, 8 << 20);
    EXPECT_TRUE(file.mostly_cached());

    write_file(dir.file("empty.bin"), "");
    rk_file empty;
    ASSERT_EQ(empty.open(dir.file("empty.bin").c_str(), 0, 0, 0, 0xffff), 0);
    EXPECT_FALSE(empty.mostly_cached());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rk_file pipe_end;
    pipe_end.fd = fds[0];
    pipe_end.is_open = true;
    EXPECT_FALSE(pipe_end.mostly_cached());
    EXPECT_EQ(pipe_end.kind(), rk_kind::stream);
    EXPECT_EQ(file.kind(), rk_kind::file);
    close(fds[1]);
}

}  // namespace
