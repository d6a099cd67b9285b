// Edges of the rescue passes over a live map: maps whose areas do not lie on
// sector boundaries (ddrescue's of another sector size, or edited ones), a
// disk whose size is no multiple of its sector, and a target that runs out
// of room in the middle of a pass or cannot take the fill.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SECTOR = 512;
constexpr int kFailed = 2;

struct Area {
    uint64_t position, size;
    char status;
};

std::string map_text(char status, const std::vector<Area>& areas) {
    std::string out = "# current_pos  current_status  current_pass\n0x0 ";
    out += status;
    out += " 1\n#      pos        size  status\n";
    char line[80];
    for (const Area& a : areas) {
        snprintf(line, sizeof line, "0x%llx 0x%llx %c\n", static_cast<unsigned long long>(a.position),
                 static_cast<unsigned long long>(a.size), a.status);
        out += line;
    }
    return out;
}

// The areas of a mapfile, as "pos size status" lines in hexadecimal.
std::string areas_of(const std::string& map) {
    std::string out;
    bool current_seen = false;
    for (const std::string& line : lines_of(map)) {
        if (line.empty() || line[0] == '#') continue;
        if (!current_seen) {
            current_seen = true;
            continue;
        }
        unsigned long long pos = 0, size = 0;
        char status = 0;
        if (sscanf(line.c_str(), "0x%llx 0x%llx %c", &pos, &size, &status) != 3) return "unparsed: " + line;
        char text[80];
        snprintf(text, sizeof text, "%llx %llx %c\n", pos, size, status);
        out += text;
    }
    return out;
}

// A loop device of 4096-byte sectors over `file`, `bytes` long (losetup -b
// 4096 --sizelimit), as a disk whose size is no multiple of its sector.
class SectorLoop {
public:
    SectorLoop(const std::string& file, uint64_t bytes) {
        for (int attempt = 0; attempt < 20 && path_.empty(); ++attempt) {  // parallel tests race
            RunResult r = run_command({"losetup", "-f", "--show", "-b", "4096", "--sizelimit",
                                       std::to_string(bytes), file});
            if (r.status == 0 && r.out.rfind("/dev/loop", 0) == 0)
                path_ = r.out.substr(0, r.out.find('\n'));
            else
                error_ = "losetup failed: " + r.err;
            if (path_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~SectorLoop() {
        if (!path_.empty()) run_command({"losetup", "-d", path_});
    }
    SectorLoop(const SectorLoop&) = delete;
    SectorLoop& operator=(const SectorLoop&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    std::string path_, error_;
};

std::vector<Area> areas_list(const std::string& map) {
    std::vector<Area> out;
    for (const std::string& line : lines_of(areas_of(map))) {
        unsigned long long pos = 0, size = 0;
        char status = 0;
        if (sscanf(line.c_str(), "%llx %llx %c", &pos, &size, &status) == 3) out.push_back({pos, size, status});
    }
    return out;
}

std::string expected_areas(const std::vector<Area>& areas) {
    std::string out;
    char text[80];
    for (const Area& a : areas) {
        snprintf(text, sizeof text, "%llx %llx %c\n", static_cast<unsigned long long>(a.position),
                 static_cast<unsigned long long>(a.size), a.status);
        out += text;
    }
    return out;
}

// Maps whose unfinished areas are no whole numbers of sectors, over a disk
// of 512-byte sectors and a target whose rescued bytes carry a marker: the
// scrape and retry passes read and write those areas only, to their last
// byte, so that the marker stays on every byte outside them; the failing
// sector's bytes outside them stay rescued, a readable sector's bytes
// outside them are not written again, and a read that direct I/O refuses
// (at a position inside a sector) leaves the reads after it direct, so
// that a good sector in the page of a failing one is rescued.
TEST(RescueEdges, AreasOffSectorBoundariesAreReadToTheirEndOnly) {
    SKIP_WITHOUT_ROOT();
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = MiB;
    const uint64_t bad = 0x40000;  // one failing sector
    const std::string image = random_bytes(size, 61);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{bad, SECTOR}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    LoopDevice disk(mount.file(), /*read_only=*/true);
    ASSERT_TRUE(disk.ok()) << disk.error();
    struct Case {
        const char* name;
        char current;
        std::vector<Area> unfinished;  // the rest of the map rescued
        std::vector<Area> result;      // the map afterwards
    };
    const std::vector<Case> cases{
        {"the start of a failing sector, not scraped", '/', {{bad, 0x64, '/'}},
         {{0, bad, '+'}, {bad, 0x64, '-'}, {bad + 0x64, size - bad - 0x64, '+'}}},
        {"across the end of a failing sector, not scraped", '/', {{bad + 0x64, SECTOR, '/'}},
         {{0, bad + 0x64, '+'}, {bad + 0x64, SECTOR - 0x64, '-'}, {bad + SECTOR, size - bad - SECTOR, '+'}}},
        {"part of a readable sector, bad", '+', {{0x80010, 0x64, '-'}}, {{0, size, '+'}}},
        {"the end of a failing sector, then the next one", '/',
         {{bad, 0x64, '-'}, {bad + 0x64, SECTOR - 0x64, '/'}, {bad + SECTOR, SECTOR, '/'}},
         {{0, bad, '+'}, {bad, SECTOR, '-'}, {bad + SECTOR, size - bad - SECTOR, '+'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Area> map;
        uint64_t at = 0;
        for (const Area& a : c.unfinished) {
            if (a.position > at) map.push_back({at, a.position - at, '+'});
            map.push_back(a);
            at = a.position + a.size;
        }
        map.push_back({at, size - at, '+'});
        write_file(dir.file("tarn-map.txt"), map_text(c.current, map));
        write_file(dir.file("target.bin"), std::string(size, 'M'));
        RunResult r = run_tarn_in(dir, {disk.path(), "target.bin", "-Write", "-r", "-map", "-retry", "-q"});
        EXPECT_EQ(r.status, c.result.size() == 1 ? 0 : kFailed) << r.err;
        EXPECT_EQ(areas_of(read_file(dir.file("tarn-map.txt"))), expected_areas(c.result));
        std::string expected(size, 'M');
        for (const Area& a : c.unfinished)
            for (const Area& after : c.result) {  // within the area: the image, or fill where bad
                const uint64_t from = std::max(after.position, a.position);
                const uint64_t to = std::min(after.position + after.size, a.position + a.size);
                if (from < to)
                    expected.replace(from, to - from, after.status == '-' ? std::string(to - from, '\xAD')
                                                                          : image.substr(from, to - from));
            }
        EXPECT_TRUE(read_file(dir.file("target.bin")) == expected)
            << "bytes outside the areas were written, or the areas' were not";
    }
}

// A disk of 4096-byte sectors whose size ends 512 bytes into its last
// sector, which fails, resumed over a map whose area to trim begins with a
// failing sector too: the trim from the end reads whole sectors of the disk
// (the first, partial one alone), so that the map marks the partial sector
// bad and rescues the good sector before it, not 4096 bytes back from the
// end.
TEST(RescueEdges, DiskWhoseSizeEndsInsideAFailingSector) {
    SKIP_WITHOUT_ROOT();
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = 2 * MiB - 0xE00, last = 2 * MiB - 0x1000, first = last - 0x2000;
    const std::string image = random_bytes(2 * MiB, 63);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{first, 16}, {last, 16}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    SectorLoop disk(mount.file(), size);
    ASSERT_TRUE(disk.ok()) << disk.error();
    write_file(dir.file("tarn-map.txt"), map_text('*', {{0, first, '+'}, {first, size - first, '*'}}));
    write_file(dir.file("target.bin"), std::string(size, 'M'));
    RunResult r = run_tarn_in(dir, {disk.path(), "target.bin", "-Write", "-r", "-map", "-q"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_EQ(areas_of(read_file(dir.file("tarn-map.txt"))),
              expected_areas({{0, first, '+'}, {first, 0x1000, '-'}, {first + 0x1000, 0x1000, '+'},
                              {last, 0x200, '-'}}));
    const std::string expected = std::string(first, 'M') + std::string(0x1000, '\xAD') +
                                 image.substr(first + 0x1000, 0x1000) + std::string(0x200, '\xAD');
    EXPECT_TRUE(read_file(dir.file("target.bin")) == expected) << "the image differs";
}

// The target's file system fills up in the copy pass of a source whose
// first block fails: the run fails, the map it leaves (over a map of
// another run that was in the directory) claims only bytes the target
// holds, the report's figures are the map's and say the passes did not
// read to the end, and a resume onto a copy of the target with room to spare
// ends with the image and fill over the failing sector.
TEST(RescueEdges, TargetOutOfRoomLeavesAMapOfWhatItHolds) {
    SKIP_WITHOUT_FUSE();
    SmallFs fs(SmallFs::TMPFS, 3 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    TempDir dir;
    const uint64_t size = 8 * MiB;
    const uint64_t bad = 0x10000;
    const std::string image = random_bytes(size, 62);
    write_file(dir.file("image.bin"), image);
    EioOptions options;
    options.bad = {{bad, SECTOR}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();
    write_file(dir.file("tarn-map.txt"), map_text('+', {{0, size, '+'}}));
    const std::string full = fs.dir() + "/target.bin";

    RunResult r = run_tarn_in(dir, {mount.file(), full, "-Write", "-map", "-q", "-json"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
    const std::string held = read_file(full);
    const std::vector<Area> areas = areas_list(read_file(dir.file("tarn-map.txt")));
    ASSERT_FALSE(areas.empty());
    // The report's figures are the map's, and the passes did not read to the end.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["sources"][0]["read_to_end"], false) << r.out;
    uint64_t rescued = 0, non_tried = 0;
    for (const Area& a : areas) {
        if (a.status == '+') rescued += a.size;
        if (a.status == '?') non_tried += a.size;
    }
    EXPECT_EQ(j["rescue"]["rescued"], rescued) << r.out;
    EXPECT_EQ(j["rescue"]["non_tried"], non_tried) << r.out;
    EXPECT_EQ(j["sources"][0]["bytes_read"], rescued) << r.out;
    for (const Area& a : areas) {
        if (a.status != '+') continue;
        EXPECT_FALSE(a.position <= bad && bad < a.position + a.size) << "the failing sector rescued";
        ASSERT_LE(a.position + a.size, held.size()) << "rescued bytes past the target's end";
        EXPECT_TRUE(held.compare(a.position, a.size, image, a.position, a.size) == 0)
            << "the map claims bytes the target does not hold, at " << a.position;
    }

    write_file(dir.file("target.bin"), held);
    r = run_tarn_in(dir, {mount.file(), "target.bin", "-Write", "-r", "-map", "-q"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    std::string expected = image;
    expected.replace(bad, SECTOR, SECTOR, '\xAD');
    EXPECT_TRUE(read_file(dir.file("target.bin")) == expected) << "the resumed image differs";
    EXPECT_EQ(areas_of(read_file(dir.file("tarn-map.txt"))),
              expected_areas({{0, bad, '+'}, {bad, SECTOR, '-'}, {bad + SECTOR, size - bad - SECTOR, '+'}}));
}

// The fill of the failing sector cannot be written to the target: the run
// fails without a digest (the target does not hold the fill the digest line
// would speak of); resumed once the target takes writes again, the fill is
// written and the digest is the target's, as sha1sum reads it. The report's
// bytes written count the fill that reached the target.
TEST(RescueEdges, TargetThatCannotTakeTheFillGetsNoDigest) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const uint64_t size = MiB, bad = 0x40000;
    const std::string image = random_bytes(size, 64);
    write_file(dir.file("image.bin"), image);
    write_file(dir.file("disk.bin"), random_bytes(size, 65));
    EioOptions source_options;
    source_options.bad = {{bad, SECTOR}};
    EioMount source(dir.file("image.bin"), source_options);
    ASSERT_TRUE(source.ok()) << source.error();
    std::string expected = image;
    expected.replace(bad, SECTOR, SECTOR, '\xAD');
    for (const bool takes_the_fill : {false, true}) {
        SCOPED_TRACE(takes_the_fill ? "resumed" : "the fill fails");
        EioOptions target_options;
        target_options.writable = true;
        if (!takes_the_fill) target_options.write_bad = {{bad, SECTOR}};
        EioMount target(dir.file("disk.bin"), target_options);
        ASSERT_TRUE(target.ok()) << target.error();
        std::vector<std::string> args{source.file(), target.file(), "-Write", "-map", "-sha1", "-json"};
        if (takes_the_fill) args.push_back("-r");
        RunResult r = run_tarn_in(dir, args);
        EXPECT_EQ(r.status, kFailed) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(contains(r.err, "the digest covers"), takes_the_fill) << r.err;
        EXPECT_EQ(j["sources"][0]["digest"].is_string(), takes_the_fill) << r.out;
        // What reached the target: the rescued bytes of this run and the fill.
        EXPECT_EQ(j["target"]["bytes_written"], takes_the_fill ? SECTOR : size - SECTOR) << r.out;
        if (takes_the_fill) {
            const std::string digest = sha1_of(expected, dir.path());
            EXPECT_EQ(j["sources"][0]["digest"], digest) << r.out;
            EXPECT_TRUE(contains(r.err, digest)) << r.err;
            EXPECT_TRUE(read_file(target.file()) == expected);
        }
    }
}

}  // namespace
