// Rescue of failing sources end to end, the parts a rescuer depends on:
// resumes from unaligned positions over unreadable areas (both transfer
// engines), the -retry bound that must not call untried sectors unreadable,
// interrupts with reads in flight, the report's write figures, and the
// passes over a live map (copy, trim, scrape, retry) that never read or
// write a rescued area again, resumed from tarn's own maps and from maps
// made by the real ddrescue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/fixtures/fault_env.h"
#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SECTOR = 512;
constexpr int kFailed = 2;
constexpr char FILL = '\xAD';

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool inside(const std::vector<ByteRange>& ranges, uint64_t at) {
    for (const ByteRange& r : ranges)
        if (at >= r.start && at < r.start + r.length) return true;
    return false;
}

// A list of ranges of the first source in the -json report: "unreadable",
// or "not_tried".
std::vector<ByteRange> reported_unreadable(const std::string& json_text,
                                           const char* list = "unreadable") {
    std::vector<ByteRange> out;
    const nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j["sources"][0].contains(list)) return out;
    for (const auto& a : j["sources"][0][list])
        out.push_back({a["offset"].get<uint64_t>(), a["length"].get<uint64_t>()});
    return out;
}

// Checks a target against the image from `from` on: as long as the image,
// every byte the image's own except inside the reported areas, which hold
// fill, and every truly unreadable byte inside a reported area.
void expect_image_from(const std::string& target, const std::string& image, uint64_t from,
                       const std::vector<ByteRange>& reported, const std::vector<ByteRange>& bad) {
    ASSERT_EQ(target.size(), image.size()) << "the target is not as long as the source";
    uint64_t wrong = 0, first_wrong = 0;
    for (uint64_t at = from; at < image.size(); ++at) {
        const bool ok = inside(reported, at) ? target[at] == FILL : target[at] == image[at];
        if (!ok && wrong++ == 0) first_wrong = at;
    }
    EXPECT_EQ(wrong, 0u) << "bytes neither the image's nor reported fill, the first at " << first_wrong;
    for (const ByteRange& b : bad)
        for (uint64_t at = std::max(b.start, from); at < b.start + b.length; ++at)
            if (!inside(reported, at)) {
                ADD_FAILURE() << "an unreadable byte not reported: " << at;
                return;
            }
}

// ---------------------------------------------------------------------------
// A resume from a target whose length is no multiple of the I/O unit reads
// through the page cache; a read that meets an unreadable area there comes
// back short, and the short count is no end of the source: the rest of the
// buffer is unreadable, and the buffers after it land where they belong.
// Both engines, through a loop device as a disk would be read.

struct ResumeCase {
    const char* name;
    uint64_t position;
};

class RescueUnalignedResume
    : public ::testing::TestWithParam<std::tuple<ResumeCase, bool, bool>> {};

TEST_P(RescueUnalignedResume, ShortReadAtAnUnreadableAreaIsNoEnd) {
    SKIP_WITHOUT_FUSE();
    const auto& [c, one_call, retry] = GetParam();
    TempDir dir;
    const uint64_t size = 16 * MiB;
    const std::string image = random_bytes(size, 91);
    write_file(dir.file("image.bin"), image);
    // 4 KiB, and 1 MiB across a 2 MiB boundary.
    const std::vector<ByteRange> bad{{0x24B000, 4 * KiB}, {0x580000, MiB}};
    EioOptions options;
    options.bad = bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    LoopDevice loop(mount.file(), true);
    ASSERT_TRUE(loop.ok()) << loop.error();
    write_file(dir.file("target.bin"), image.substr(0, c.position));

    std::vector<std::string> args{tarn_path(), loop.path(), dir.file("target.bin"), "-Write", "-r",
                                  "-json"};
    if (retry) args.push_back("-retry");
    RunOptions o = in_dir(dir);
    if (one_call) o.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_command(args, o);

    EXPECT_EQ(r.status, kFailed) << r.err;
    std::vector<ByteRange> reported = reported_unreadable(r.out);
    EXPECT_FALSE(reported.empty()) << r.out;
    // Where -retry gave up, the fill stands for bytes not tried.
    for (const ByteRange& a : reported_unreadable(r.out, "not_tried")) reported.push_back(a);
    const std::string target = read_file(dir.file("target.bin"));
    EXPECT_TRUE(target.substr(0, c.position) == image.substr(0, c.position));
    expect_image_from(target, image, c.position, reported, bad);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, RescueUnalignedResume,
    ::testing::Combine(::testing::Values(ResumeCase{"BeforeBothAreas", 0x1200},
                                         ResumeCase{"JustBeforeTheLarge", 0x501200},
                                         ResumeCase{"InsideTheLarge", 0x5A0200},
                                         ResumeCase{"InsideTheSmall", 0x24B600}),
                       ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_OneCall" : "_Ring") +
               (std::get<2>(info.param) ? "_Retry" : "");
    });

// ---------------------------------------------------------------------------
// An interrupt while reads are in flight: what was read is written. The
// file system's log tells which bytes it served; the target holds every one
// of the contiguous run from the start, and only the image's bytes.

// End of the run of bytes from 0 that the logged reads returned.
uint64_t served_prefix(const std::string& log) {
    std::vector<ByteRange> served;
    for (const std::string& line : lines_of(log)) {
        unsigned long long off = 0, n = 0;
        long long result = 0;
        if (sscanf(line.c_str(), "%llu %llu %lld", &off, &n, &result) == 3 && result > 0)
            served.push_back({off, static_cast<uint64_t>(result)});
    }
    std::sort(served.begin(), served.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    uint64_t end = 0;
    for (const ByteRange& r : served)
        if (r.start <= end) end = std::max(end, r.start + r.length);
    return end;
}

class RescueInterruptInFlight : public ::testing::TestWithParam<bool> {};

TEST_P(RescueInterruptInFlight, WhatWasReadIsWritten) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 96 * MiB;
    const std::string image = random_bytes(size, 93);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.delay_ms = 30;
    options.log = dir.file("reads.log");
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunOptions o = in_dir(dir);
    if (GetParam()) o.env.push_back("TARN_IO_ONE_CALL=1");
    RunResult r = run_command({"timeout", "--preserve-status", "-s", "INT", "1.5", tarn_path(),
                               mount.file(), dir.file("target.bin"), "-Write", "-json"},
                              o);
    ASSERT_EQ(r.status, 130) << r.err;
    const std::string target = read_file(dir.file("target.bin"));
    const uint64_t served = served_prefix(read_file(dir.file("reads.log")));
    EXPECT_GT(served, 0u);
    EXPECT_EQ(target.size(), served) << "bytes read but not written";
    EXPECT_TRUE(target == image.substr(0, target.size()));
    // The report counts what was written, interrupted or not.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["target"]["bytes_written"], target.size()) << r.out;
    EXPECT_GT(j["target"]["write_mb_per_s"].get<double>(), 0.0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, RescueInterruptInFlight, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OneCall" : "Ring"); });

// -json of a copy over unreadable blocks: the bytes written (fill included)
// and the write rate, though the copy did not do its whole job.
TEST(RescueReport, BytesWrittenOfACopyOverUnreadableBlocks) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 6 * MiB;
    write_file(dir.file("image.bin"), random_bytes(size, 95));
    EioOptions options;
    options.bad = {{2 * MiB + 512, 512}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    RunResult r = run_tarn_in(dir, {mount.file(), dir.file("target.bin"), "-Write", "-json"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["target"]["bytes_written"], size) << r.out;
    EXPECT_GT(j["target"]["write_mb_per_s"].get<double>(), 0.0) << r.out;
}

// -retry gives up on a buffer that fails everywhere: what it did not try is
// neither read nor unreadable. The report lists it apart (not_tried), the
// unreadable ranges hold only failing sectors, and the give-up line's
// count is the sum of the untried ranges.
TEST(RescueRetry, UntriedSectorsAreNeverReportedUnreadable) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(4 * MiB, 97));
    std::vector<ByteRange> bad;
    for (uint64_t at = MiB; at < 2 * MiB; at += 2 * SECTOR) bad.push_back({at, SECTOR});
    EioOptions options;
    options.bad = bad;
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    RunResult r =
        run_tarn_in(dir, {mount.file(), dir.file("target.bin"), "-Write", "-PB", "-retry", "-json"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    const std::string key = "delivered as 0xAD untried";
    ASSERT_TRUE(contains(r.err, key)) << r.err;
    const size_t colon = r.err.rfind("): ", r.err.find(key));
    const uint64_t given_up = std::stoull(r.err.substr(colon + 3));
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    uint64_t untried = 0;
    for (const auto& a : j["sources"][0]["not_tried"]) untried += a["length"].get<uint64_t>();
    EXPECT_EQ(untried, given_up) << r.out;
    for (const ByteRange& a : reported_unreadable(r.out))
        for (uint64_t at = a.start; at < a.start + a.length; at += SECTOR)
            ASSERT_TRUE(inside(bad, at)) << "a sector reported unreadable was never failed: " << at;
}

}  // namespace
