// Unit tests of the transfer pipeline built directly over rk_file handles on
// temporary files: the compare scan against a plain word loop, the ring's
// room and completion, a run in which a stage thread cannot be started (it
// must end, report the slot and count as failed), and the cut of a copy
// target applied after the joins.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/pipeline/tds_worker.h"
#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

uint64_t naive_first_difference(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                uint64_t words, uint64_t start) {
    for (uint64_t i = start; i < words; ++i)
        if (a[i] != b[i]) return i;
    return words;
}

}  // namespace

// Every difference of a pair of word arrays is found, in order, from every
// start, wherever it lies relative to the scan's blocks.
TEST(FirstDifference, AgreesWithAWordLoop) {
    std::mt19937_64 gen(1);
    struct Case {
        uint64_t words;
        std::vector<uint64_t> differ;
    } cases[] = {
        {0, {}},
        {1, {0}},
        {7, {}},
        {511, {510}},
        {512, {511}},
        {513, {512}},
        {4096, {0, 1, 511, 512, 513, 1023, 1024, 4095}},
        {262144, {100000, 262143}},
        {262144, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> a(c.words), b;
        for (uint64_t& w : a) w = gen();
        b = a;
        // Differences in one byte only, so that a word compare is needed.
        for (uint64_t i : c.differ) b[i] ^= uint64_t{0x80} << (8 * (i % 8));
        std::vector<uint64_t> found;
        for (uint64_t i = first_difference(a.data(), b.data(), c.words, 0); i < c.words;
             i = first_difference(a.data(), b.data(), c.words, i + 1))
            found.push_back(i);
        EXPECT_EQ(found, c.differ) << c.words << " words";
        for (uint64_t start : {uint64_t{0}, c.words / 3, c.words / 2 + 1, c.words})
            EXPECT_EQ(first_difference(a.data(), b.data(), c.words, start),
                      naive_first_difference(a, b, c.words, start))
                << c.words << " words from " << start;
    }
}

// The reader's room on a ring is the minimum over the consumers that read
// it: a slot is free once every one of them (and only those) has released
// the buffer a ring's length before, each by its own counter.
TEST(Ring, RoomIsTheLeastOverItsReaders) {
    constexpr uint64_t page = 4096;
    std::vector<uint8_t> memory(4 * page);
    tds_ring ring(memory.data(), page, /*count_log2=*/2);
    ASSERT_EQ(ring.count, 4u);
    std::atomic<uint64_t>& second_digest = ring.add_digest_counter();
    struct Case {
        const char* name;
        tds_ring_readers readers;
        bool free_at_count;  // whether buffer `count` may be read into at once
    } cases[] = {
        {"nobody reads", {}, true},
        {"one digest", {.digests = 1}, false},
        {"compare", {.compare = true}, false},
        {"writer", {.writer = true}, false},
    };
    for (const Case& c : cases) {
        ring.restart();
        EXPECT_TRUE(ring.slot_free(3, c.readers)) << c.name;
        EXPECT_EQ(ring.slot_free(4, c.readers), c.free_at_count) << c.name;
    }
    // Each consumer frees slots for itself only; the room follows the
    // slowest of those that read.
    ring.restart();
    const tds_ring_readers all{.digests = 2, .compare = true, .writer = true};
    tds_ring::release(ring.released_by_digest[0], 2);
    tds_ring::release(ring.released_by_compare, 2);
    tds_ring::release(ring.released_by_writer, 2);
    EXPECT_FALSE(ring.slot_free(4, all)) << "the second digest holds buffer 0";
    EXPECT_TRUE(ring.slot_free(4, {.digests = 1, .compare = true, .writer = true}));
    tds_ring::release(second_digest, 1);
    EXPECT_TRUE(ring.slot_free(4, all));
    EXPECT_FALSE(ring.slot_free(5, all));
    EXPECT_EQ(ring.released_by_digests(2), 1u);
    tds_ring::release(ring.released_by_writer, 1);
    EXPECT_FALSE(ring.slot_free(5, {.writer = true}));
    EXPECT_TRUE(ring.slot_free(5, {.compare = true}));
}

// A completed buffer carries its count and hole mark in its slot, and
// counts as completed; a count of 0 is the end marker.
TEST(Ring, CompleteAndEndMarker) {
    constexpr uint64_t page = 4096;
    std::vector<uint8_t> memory(2 * page);
    tds_ring ring(memory.data(), page, /*count_log2=*/1);
    ring.complete(0, 4096, /*in_hole=*/1);
    ring.complete(1, 100, /*in_hole=*/2);
    ring.complete(2, 0);
    EXPECT_EQ(ring.completed(), 3u);
    EXPECT_EQ(ring.buffer(3), memory.data() + page);
    EXPECT_EQ(ring.length(1), 100);
    EXPECT_EQ(ring.hole[1], 2);
    EXPECT_EQ(ring.hole[0], 0) << "buffer 2 reuses slot 0 and is no hole";
    EXPECT_EQ(ring.length(0), 0) << "buffer 2's count replaced buffer 0's";
    EXPECT_TRUE(tds_ring::end_marker(ring.length(2)));
    EXPECT_FALSE(tds_ring::end_marker(ring.length(1)));
    ring.restart();
    EXPECT_EQ(ring.completed(), 0u);
    EXPECT_FALSE(tds_ring::end_marker(ring.length(0))) << "a new run starts without an end marker";
}

namespace {

// The objects a run of the application would own: digest engine, handles,
// buffer memory, and up to two workers.
class RunSetup {
public:
    explicit RunSetup(const TempDir& dir) : dir_(dir) {
        memory_ = static_cast<uint8_t*>(aligned_alloc(2 * MiB, 8 * MiB));
        crypt_.init(2, 0, 2);
    }
    ~RunSetup() {
        workers_.clear();
        free(memory_);
    }

    rk_file& source(const std::string& name, const std::string& data) {
        write_file(dir_.file(name), data);
        files_.push_back(std::make_unique<rk_file>());
        files_.back()->open(dir_.file(name).c_str(), 0, 0, FILE_FLAG_NO_BUFFERING, 0xffff);
        return *files_.back();
    }
    rk_file& target(const std::string& name) {
        files_.push_back(std::make_unique<rk_file>());
        files_.back()->open(dir_.file(name).c_str(), 2, 0x240, FILE_FLAG_NO_BUFFERING, 0xffff);
        return *files_.back();
    }
    rk_file& unopened() {
        files_.push_back(std::make_unique<rk_file>());
        return *files_.back();
    }
    // A worker over part `half` (0 or 1) of the memory: 2 MiB buffers, 2 of them.
    tds_worker& worker(rk_file& file, rk_file* second, int half, bool compare, bool verbose,
                       bool writer) {
        const tds_worker_plan plan{.compare = compare, .verbose = verbose, .writer = writer};
        workers_.push_back(std::make_unique<tds_worker>(
            plan, &crypt_, /*hash_index=*/half, &file, /*h_file_unaligned=*/second, &log_,
            memory_ + half * 4 * MiB, /*page_size=*/2 * MiB, /*count_log2=*/1));
        return *workers_.back();
    }
    static void link(tds_worker& a, tds_worker& b) {
        a.partner = &b;
        b.partner = &a;
    }

private:
    const TempDir& dir_;
    uint8_t* memory_;
    RK_CRYPT crypt_;
    rk_file log_;
    std::vector<std::unique_ptr<rk_file>> files_;
    std::vector<std::unique_ptr<tds_worker>> workers_;
};

// Thread attributes with a stack no system can map, so that pthread_create
// fails with EAGAIN for the slot that borrows them.
struct Unstartable {
    pthread_attr_t attr;
    Unstartable() {
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t{1} << 46);
    }
    ~Unstartable() { pthread_attr_destroy(&attr); }
};

enum class Shape { One, Compare, CompareWithDigests, Copy };
enum class Slot { Read, Hash, Comp, Text };

struct StartCase {
    const char* name;
    Shape shape;
    bool secondary;  // the slot of the second worker fails, else of the first
    Slot slot;
    const char* report;
};
// Test output shows the case name only.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class StageStart : public ::testing::TestWithParam<StartCase> {};

// A stage that cannot be started: the run reports the slot, stops the
// stages that did start (which would otherwise wait for it for ever), joins
// them, counts as failed, and th_main still returns true on the primary.
TEST_P(StageStart, TheRunEndsAndFails) {
    const StartCase& c = GetParam();
    TempDir dir;
    RunSetup run(dir);
    const std::string data = random_bytes(9 * MiB + 7, 3);
    rk_file& first = run.source("a.bin", data);
    tds_worker* primary = nullptr;
    tds_worker* secondary = nullptr;
    switch (c.shape) {
    case Shape::One:
        primary = &run.worker(first, nullptr, 0, false, true, false);
        break;
    case Shape::Compare:
    case Shape::CompareWithDigests: {
        rk_file& second = run.source("b.bin", data);
        primary = &run.worker(first, nullptr, 0, true, true, false);
        secondary = &run.worker(second, nullptr, 1, true, true, false);
        if (c.shape == Shape::Compare) primary->do_hash = secondary->do_hash = false;
        break;
    }
    case Shape::Copy: {
        rk_file& out = run.target("copy.bin");
        primary = &run.worker(first, nullptr, 0, false, true, false);
        secondary = &run.worker(out, &run.unopened(), 0, false, true, true);
        break;
    }
    }
    ASSERT_TRUE(primary->do_hash || c.shape == Shape::Compare) << "the digest engine did not start";
    if (secondary) RunSetup::link(*primary, *secondary);

    tds_worker* owner = c.secondary ? secondary : primary;
    rk_thread* slots[] = {&owner->h_thread_read, &owner->digest.first.thread,
                          &owner->compare.thread, &owner->progress.thread};
    Unstartable never;
    slots[static_cast<int>(c.slot)]->conf_flags(&never.attr, 0);

    testing::internal::CaptureStderr();
    const bool drove = primary->th_main();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(drove);
    EXPECT_TRUE(primary->failed.load());
    EXPECT_NE(err.find(std::string(c.report) + "\n   ^ERROR: 11, "), std::string::npos) << err;
    for (tds_worker* w : {primary, secondary}) {
        if (!w) continue;
        for (rk_thread* t : {&w->h_thread_read, &w->digest.first.thread, &w->compare.thread,
                             &w->progress.thread})
            EXPECT_FALSE(t->created) << "a slot was left holding a thread";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, StageStart,
    ::testing::Values(
        StartCase{"DigestOfOne", Shape::One, false, Slot::Hash,
                  "h_thread_hash = CreateThread(th_hash_bootstrap)"},
        StartCase{"ProgressOfOne", Shape::One, false, Slot::Text,
                  "h_thread_text = CreateThread(th_text_bootstrap)"},
        StartCase{"ReaderOfOne", Shape::One, false, Slot::Read,
                  "h_thread_read = CreateThread(th_read_bootstrap)"},
        StartCase{"CompareStage", Shape::Compare, false, Slot::Comp,
                  "h_thread_comp = CreateThread(th_comp_bootstrap)"},
        StartCase{"SecondReader", Shape::Compare, true, Slot::Read,
                  "h_thread_read = CreateThread(th_read_bootstrap)"},
        StartCase{"FirstReaderOfACompare", Shape::Compare, false, Slot::Read,
                  "h_thread_read = CreateThread(th_read_bootstrap)"},
        StartCase{"SecondDigest", Shape::CompareWithDigests, true, Slot::Hash,
                  "h_thread_hash = CreateThread(th_hash_bootstrap)"},
        StartCase{"Writer", Shape::Copy, true, Slot::Read,
                  "h_thread_read = CreateThread(th_read_bootstrap)"},
        StartCase{"ReaderOfACopy", Shape::Copy, false, Slot::Read,
                  "h_thread_read = CreateThread(th_read_bootstrap)"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The cut of a copy target that a reader asked for is made by th_main after
// every stage has been joined: the target ends there; a cut beyond what was
// written does not extend the target.
TEST(CopyCut, AppliedAfterTheJoins) {
    const std::string data = random_bytes(5 * MiB + 5, 4);
    for (int64_t cut : {int64_t{0}, int64_t{5000}, int64_t{4 * MiB}, int64_t{64 * MiB}}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        RunSetup run(dir);
        rk_file& in = run.source("a.bin", data);
        rk_file& out = run.target("copy.bin");
        tds_worker& reader = run.worker(in, nullptr, 0, false, false, false);
        tds_worker& writer = run.worker(out, &run.unopened(), 0, false, false, true);
        RunSetup::link(reader, writer);
        writer.request_cut(cut);

        testing::internal::CaptureStderr();
        EXPECT_TRUE(reader.th_main());
        testing::internal::GetCapturedStderr();

        const std::string copy = read_file(dir.file("copy.bin"));
        const uint64_t expected = std::min<uint64_t>(static_cast<uint64_t>(cut), data.size());
        EXPECT_EQ(copy.size(), expected);
        EXPECT_TRUE(copy == data.substr(0, copy.size()));
    }
}
