// The transfer engine against the real kernel: the submission ring's
// positioned reads landing out of order, its refusal when the environment
// asks for the one-call path, the one-call engine's reads (a stream topped
// up) and writes (where a failure leaves the handle), the landings of
// requests that span several buffers, the reads of an engine that names a
// descriptor with each request, and the switch away from direct I/O
// when no descriptor is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/tds_engine.h"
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

// One request carried out and completed: false when the engine refused it.
bool run_one(tds_engine& engine, tds_completion& done) {
    if (engine.start() != 0 || engine.in_flight() != 1) return false;
    return engine.complete(done) == 0 && engine.in_flight() == 0;
}

TEST(TransferEngine, OneCallReadsByPositionAndTopsUpAStream) {
    TempDir dir;
    const std::string data = random_bytes(3 * 4096 + 10, 21);
    write_file(dir.file("data.bin"), data);
    rk_file file;
    ASSERT_EQ(file.open(dir.file("data.bin").c_str(), 0, 0, 0, 0xffff), 0);
    auto engine = tds_make_one_call_engine(file);
    EXPECT_EQ(engine->depth(), 1u);
    EXPECT_EQ(engine->max_span(4), 1u);
    EXPECT_FALSE(engine->fails_whole());
    std::vector<uint8_t> buffer(8192);
    ASSERT_TRUE(engine->submit_read(buffer.data(), 8192, 8192, 7));
    EXPECT_FALSE(engine->submit_read(buffer.data(), 8192, 0, 8)) << "depth 1";
    tds_completion done{};
    ASSERT_TRUE(run_one(*engine, done));
    EXPECT_EQ(done.tag, 7u);
    EXPECT_EQ(done.bytes, 4096 + 10);
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(memcmp(buffer.data(), data.data() + 8192, 4106), 0);
    ASSERT_TRUE(engine->submit_read(buffer.data(), 100, 20000, 9));
    ASSERT_TRUE(run_one(*engine, done));
    EXPECT_EQ(done.bytes, 0) << "past the end";

    // A pipe that hands its bytes over in pieces: the stream's buffer is
    // topped up until it is full, and the last one until the stream ends.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string piece = random_bytes(1000, 22);
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), 1000);
            usleep(20000);
        }
        close(fds[1]);
    });
    rk_file stream;
    stream.fd = fds[0];
    stream.is_open = true;
    auto reader = tds_make_engine(stream, 8, /*positioned=*/false);
    EXPECT_EQ(reader->depth(), 1u) << "a stream is read one call at a time";
    for (int want : {2500, 4000}) {
        ASSERT_TRUE(reader->submit_read(buffer.data(), static_cast<uint32_t>(want), -1, 1));
        ASSERT_TRUE(run_one(*reader, done));
        EXPECT_EQ(done.bytes, 2500) << want;
        EXPECT_EQ(done.error, 0);
        for (int b = 0; b < done.bytes; ++b)
            ASSERT_EQ(buffer[b], static_cast<uint8_t>(piece[(b + (want == 2500 ? 0 : 2500)) % 1000]));
    }
    writer.join();
}

TEST(TransferEngine, OneCallWritesAtTheirPositionAndLeaveTheHandlePastWhatLanded) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    const std::string data = random_bytes(8192, 23);
    EXPECT_EQ(in_child([&] {
                  rk_file file;
                  file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  if (file.fd < 0) return 1;
                  file.is_open = true;
                  auto engine = tds_make_one_call_engine(file);
                  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
                  tds_completion done{};
                  // At 4096, then on from where the handle stands.
                  if (!engine->submit_write(bytes, 4096, 4096, 1) || !run_one(*engine, done)) return 2;
                  if (done.bytes != 4096 || done.error != 0 || file.get_file_pointer() != 8192) return 3;
                  if (!engine->submit_write(bytes + 4096, 4096, 8192, 2) || !run_one(*engine, done))
                      return 4;
                  if (done.tag != 2 || done.bytes != 4096) return 5;
                  // A file size limit: the bytes below it land, the write
                  // fails after them and the handle stands past them.
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit limit = {15000, 15000};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
                  if (!engine->submit_write(bytes, 8192, 12288, 3) || !run_one(*engine, done)) return 7;
                  if (done.bytes != 15000 - 12288 || done.error != EFBIG) return 8;
                  return file.get_file_pointer() == 15000 ? 0 : 9;
              }),
              0);
    const std::string written = read_file(path);
    ASSERT_EQ(written.size(), 15000u);
    EXPECT_EQ(written.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(written.substr(4096, 4096), data.substr(0, 4096));
    EXPECT_EQ(written.substr(8192, 4096), data.substr(4096, 4096));
    EXPECT_EQ(written.substr(12288), data.substr(0, 15000 - 12288));
}

TEST(TransferEngine, TheQueueIsChosenOnlyForPositionedTransfersOfDepthAboveOne) {
    if (!rk_uring_usable()) GTEST_SKIP() << "no submission ring can be set up here";
    TempDir dir;
    const std::string data = random_bytes(4 * 65536, 24);
    write_file(dir.file("data.bin"), data);
    rk_file file;
    ASSERT_EQ(file.open(dir.file("data.bin").c_str(), 0, 0, FILE_FLAG_NO_BUFFERING, 0xffff), 0);
    EXPECT_EQ(tds_make_engine(file, 1, true)->depth(), 1u);
    EXPECT_EQ(tds_make_engine(file, 8, false)->depth(), 1u);
    auto queue = tds_make_engine(file, 8, true);
    ASSERT_EQ(queue->depth(), 8u);
    EXPECT_TRUE(queue->fails_whole());
    EXPECT_EQ(queue->max_span(4), 4u);
    alignas(4096) static uint8_t buffers[5][65536];
    for (int i = 3; i >= 0; --i)
        ASSERT_TRUE(queue->submit_read(buffers[i], 65536, 65536 * i, 40 + i));
    ASSERT_TRUE(queue->submit_read(buffers[4], 65536, 4 * 65536, 44));
    EXPECT_EQ(queue->in_flight(), 0u) << "queued, not handed over";
    ASSERT_EQ(queue->start(), 0);
    EXPECT_EQ(queue->in_flight(), 5u);
    std::vector<int> bytes(5, -1);
    for (int n = 0; n < 5; ++n) {
        tds_completion done{};
        ASSERT_EQ(queue->complete(done), 0);
        ASSERT_GE(done.tag, 40u);
        ASSERT_LT(done.tag, 45u);
        EXPECT_EQ(done.error, 0);
        bytes[done.tag - 40] = done.bytes;
    }
    EXPECT_EQ(queue->in_flight(), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bytes[i], 65536) << i;
        EXPECT_EQ(memcmp(buffers[i], data.data() + 65536 * i, 65536), 0) << i;
    }
    EXPECT_EQ(bytes[4], 0);
}

// An engine made for no file reads the files its requests name by
// descriptor, one call at a time or several in flight: each completion
// carries its tag and what its own file holds there, a read past a file's
// end gets 0 bytes and one of no descriptor EBADF; the engine has no
// file of its own to read or write by position.
TEST(TransferEngine, AnEngineForNoFileReadsTheDescriptorsItsRequestsName) {
    TempDir dir;
    const std::string data[2] = {random_bytes(3 * 4096, 31), random_bytes(2 * 4096 + 7, 32)};
    rk_file files[2];
    for (int f = 0; f < 2; ++f) {
        write_file(dir.file("f" + std::to_string(f)), data[f]);
        ASSERT_EQ(files[f].open(dir.file("f" + std::to_string(f)).c_str(), 0, 0, 0, 0xffff), 0);
    }
    struct read_case {
        int file;  // -1: no descriptor
        uint64_t at;
        int bytes, error;
    } const cases[] = {{0, 8192, 4096, 0}, {1, 4096, 4096 + 7, 0}, {0, 0, 8192, 0},
                       {1, 0, 8192, 0},    {1, 12288, 0, 0},        {-1, 0, 0, EBADF}};
    constexpr size_t n = sizeof cases / sizeof cases[0];
    for (uint64_t depth : {uint64_t{1}, uint64_t{8}}) {
        if (depth > 1 && !tds_queue_usable()) continue;
        auto engine = tds_make_engine(depth);
        ASSERT_EQ(engine->depth(), depth);
        std::vector<uint8_t> memory(n * 8192);
        EXPECT_FALSE(engine->submit_read(memory.data(), 4096, 0, 0)) << "no file of its own";
        EXPECT_FALSE(engine->submit_write(memory.data(), 4096, 0, 0)) << "no file of its own";
        std::vector<tds_completion> landed(n, tds_completion{0, -99, -99});
        size_t next = 0, got = 0;
        while (got < n) {
            while (next < n) {
                const read_case& c = cases[next];
                if (!engine->submit_read_fd(c.file < 0 ? -1 : files[c.file].fd,
                                            memory.data() + next * 8192, 8192, c.at, 70 + next))
                    break;
                ++next;
            }
            ASSERT_GT(next, got) << "the engine took no request at depth " << depth;
            ASSERT_EQ(engine->start(), 0);
            for (; engine->in_flight() != 0; ++got) {
                tds_completion done{};
                ASSERT_EQ(engine->complete(done), 0);
                ASSERT_GE(done.tag, 70u);
                ASSERT_LT(done.tag, 70u + n);
                landed[done.tag - 70] = done;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const read_case& c = cases[i];
            EXPECT_EQ(landed[i].bytes, c.bytes) << "depth " << depth << ", case " << i;
            EXPECT_EQ(landed[i].error, c.error) << "depth " << depth << ", case " << i;
            if (c.bytes > 0) {
                EXPECT_EQ(memcmp(memory.data() + i * 8192, data[c.file].data() + c.at, c.bytes), 0)
                    << "depth " << depth << ", case " << i;
            }
        }
    }
}

// An engine that completes what a test scripts, for the landings.
class scripted_engine final : public tds_engine {
public:
    std::vector<tds_completion> script;
    unsigned depth() const override { return 8; }
    uint64_t max_span(uint64_t span) const override { return span; }
    bool fails_whole() const override { return true; }
    bool submit_read(uint8_t*, uint32_t, int64_t, uint64_t) override { return false; }
    bool submit_write(const uint8_t*, uint32_t, int64_t, uint64_t) override { return false; }
    int start() override {
        in_flight_ = script.size();
        return 0;
    }
    int complete(tds_completion& done) override {
        if (script.empty()) return EINVAL;
        done = script.front();
        script.erase(script.begin());
        --in_flight_;
        return 0;
    }
};

// A request over four buffers of 100 bytes from slot 2 (buffer 10 of a ring
// of 8): what each buffer gets of what landed.
TEST(TransferEngine, LandingsShareASpanOutOverItsBuffers) {
    const struct {
        bool reads;
        int32_t bytes;
        int32_t error;
        std::vector<int32_t> expected;
    } cases[] = {
        {true, 400, 0, {100, 100, 100, 100}},
        {true, 150, 0, {100, 50, TDS_SPLIT, TDS_SPLIT}},
        {true, 0, EIO, {TDS_SPLIT, TDS_SPLIT, TDS_SPLIT, TDS_SPLIT}},
        {false, 400, 0, {100, 100, 100, 100}},
        {false, 250, 0, {100, 100, 50, 0}},
        {false, 0, ENOSPC, {-ENOSPC, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        tds_landings flight(8, 100, c.reads);
        flight.span[2] = 4;
        scripted_engine engine;
        engine.script = {{10, c.bytes, c.error}, {13 + 8, 30, EFBIG}};
        engine.start();
        ASSERT_EQ(flight.land_one(engine, 7), 0);
        for (int j = 0; j < 4; ++j) {
            EXPECT_TRUE(flight.landed[2 + j]);
            EXPECT_EQ(flight.result[2 + j], c.expected[j]) << c.reads << " " << c.bytes << " " << j;
        }
        EXPECT_EQ(flight.span[2], 1u);
        // A request of one buffer that failed after some bytes keeps both.
        ASSERT_EQ(flight.land_one(engine, 7), 0);
        EXPECT_EQ(flight.result[5], 30);
        EXPECT_EQ(flight.error[5], EFBIG);
        EXPECT_EQ(engine.in_flight(), 0u);
        EXPECT_NE(flight.land_one(engine, 7), 0) << "nothing left to land";
    }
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
