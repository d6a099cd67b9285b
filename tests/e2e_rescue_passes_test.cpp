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

bool inside(const std::vector<ByteRange>& ranges, uint64_t at) {
    for (const ByteRange& r : ranges)
        if (at >= r.start && at < r.start + r.length) return true;
    return false;
}

// The -json report's "unreadable" list of the first source.
std::vector<ByteRange> reported_unreadable(const std::string& json_text) {
    std::vector<ByteRange> out;
    const nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded()) return out;
    for (const auto& a : j["sources"][0]["unreadable"])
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
    const std::vector<ByteRange> reported = reported_unreadable(r.out);
    EXPECT_FALSE(reported.empty()) << r.out;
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

}  // namespace
