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

// tarn with args in dir (and env, "NAME=value" each), sent SIGINT alone (not
// its process group: a second interrupt ends tarn at once) as soon as the
// fault fixture's log shows a read served: a read is in flight then, however
// slowly the machine started tarn. The exit status, 128 + the signal when
// killed; `killed` tells whether the signal's default action ended it.
struct Stopped {
    int status = -1;
    bool killed = false;
    bool reading = false;  // the signal came after a read was served
    std::string out, err;
};

Stopped interrupt_once_reading(const std::string& dir, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& log) {
    Stopped s;
    const std::string out = dir + "/tarn.out", err = dir + "/tarn.err", program = tarn_path();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        const int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        signal(SIGINT, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    bool ended = false;
    for (int waited = 0; waited < 60000 && !s.reading; waited += 5) {
        if ((ended = waitpid(pid, &st, WNOHANG) == pid)) break;
        s.reading = served_prefix(read_file(log)) > 0;
        if (!s.reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        kill(pid, SIGINT);
        waitpid(pid, &st, 0);
    }
    s.killed = WIFSIGNALED(st);
    s.status = s.killed ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    s.out = read_file(out);
    s.err = read_file(err);
    return s;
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

    std::vector<std::string> env;
    if (GetParam()) env.push_back("TARN_IO_ONE_CALL=1");
    Stopped r = interrupt_once_reading(dir.path(), {mount.file(), dir.file("target.bin"), "-Write", "-json"},
                                       env, options.log);
    ASSERT_TRUE(r.reading) << "tarn ended before a read was served: " << r.status << " " << r.err;
    ASSERT_FALSE(r.killed) << "the interrupt killed tarn instead of stopping the run: " << r.err;
    ASSERT_EQ(r.status, 130) << r.err;
    const std::string target = read_file(dir.file("target.bin"));
    const uint64_t served = served_prefix(read_file(dir.file("reads.log")));
    EXPECT_GT(served, 0u);
    EXPECT_EQ(target.size(), served) << "bytes read but not written: " << r.err;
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

// ---------------------------------------------------------------------------
// The passes over a live map. A source with a small area, a larger one
// across a buffer boundary and scattered sectors; failing reads take a few
// milliseconds, as a dying disk's take longer than good ones.

struct MapArea {
    uint64_t position, size;
    char status;
    bool operator==(const MapArea& o) const {
        return position == o.position && size == o.size && status == o.status;
    }
};

// The areas of a mapfile (empty when a line does not parse), and its
// current status and pass.
std::vector<MapArea> map_areas(const std::string& text, std::string* current = nullptr) {
    std::vector<MapArea> out;
    bool current_seen = false;
    for (const std::string& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        if (!current_seen) {
            current_seen = true;
            if (current) *current = words_of(line).size() == 3 ? words_of(line)[1] + " " + words_of(line)[2] : "";
            continue;
        }
        unsigned long long pos = 0, size = 0;
        char status = 0;
        if (sscanf(line.c_str(), "0x%llx 0x%llx %c", &pos, &size, &status) != 3) return {};
        out.push_back({pos, size, status});
    }
    return out;
}

// The map of a rescue that tried everything: the failing sectors bad, the
// rest rescued.
std::vector<MapArea> truth_map(const std::vector<ByteRange>& bad, uint64_t size) {
    std::vector<MapArea> out;
    uint64_t at = 0;
    for (const ByteRange& h : unreadable_areas(bad, SECTOR, size)) {
        if (h.start > at) out.push_back({at, h.start - at, '+'});
        out.push_back({h.start, h.length, '-'});
        at = h.start + h.length;
    }
    if (at < size) out.push_back({at, size - at, '+'});
    return out;
}

std::string areas_text(const std::vector<MapArea>& areas) {
    std::string out;
    char line[80];
    for (const MapArea& a : areas) {
        snprintf(line, sizeof line, "%llx %llx %c\n", static_cast<unsigned long long>(a.position),
                 static_cast<unsigned long long>(a.size), a.status);
        out += line;
    }
    return out;
}

// The read requests of the file system's log: offset, size, result.
struct LoggedRead {
    uint64_t offset, size;
    long long result;
};
std::vector<LoggedRead> logged_reads(const std::string& log) {
    std::vector<LoggedRead> out;
    for (const std::string& line : lines_of(log)) {
        unsigned long long off = 0, n = 0;
        long long result = 0;
        if (line.rfind("w ", 0) != 0 && sscanf(line.c_str(), "%llu %llu %lld", &off, &n, &result) == 3)
            out.push_back({off, n, result});
    }
    return out;
}

bool overlaps_status(const std::vector<MapArea>& areas, char status, uint64_t off, uint64_t n) {
    for (const MapArea& a : areas)
        if (a.status == status && off < a.position + a.size && a.position < off + n) return true;
    return false;
}

const std::vector<ByteRange>& scattered_bad() {
    static const std::vector<ByteRange> bad = [] {
        std::vector<ByteRange> b{{0x24B000, 4 * KiB}, {0x5E0000, 256 * KiB}};
        for (uint64_t i = 0; i < 16; ++i) b.push_back({0x1000000 + i * 0x10200, SECTOR});
        return b;
    }();
    return bad;
}

struct RescueSource {
    TempDir dir;
    uint64_t size = 24 * MiB;
    std::string image;
    std::unique_ptr<EioMount> mount;
    explicit RescueSource(int bad_delay_ms = 2) {
        image = random_bytes(size, 99);
        write_file(dir.file("image.bin"), image);
        EioOptions options;
        options.bad = scattered_bad();
        options.bad_delay_ms = bad_delay_ms;
        options.log = dir.file("reads.log");
        mount = std::make_unique<EioMount>(dir.file("image.bin"), options);
    }
    std::vector<LoggedRead> reads() { return logged_reads(read_file(dir.file("reads.log"))); }
    void forget_reads() { write_file(dir.file("reads.log"), ""); }
};

// A rescue that tries everything: its map is the truth, the target the image
// with fill exactly over the failing sectors; the final line and -json give
// the map's figures. Later runs with -r -map do only the passes still to
// do: the retry passes read the bad sectors alone, each once a pass, and a
// finished rescue asked for no more passes reads nothing.
TEST(RescuePasses, MapIsTheTruthAndLaterPassesReadOnlyBadSectors) {
    SKIP_WITHOUT_FUSE();
    RescueSource src;
    ASSERT_TRUE(src.mount->ok()) << src.mount->error();
    const TempDir& dir = src.dir;
    const std::string target = dir.file("target.bin");
    const std::vector<MapArea> truth = truth_map(scattered_bad(), src.size);
    uint64_t bad_bytes = 0, bad_areas = 0;
    for (const MapArea& a : truth)
        if (a.status == '-') bad_bytes += a.size, ++bad_areas;

    RunResult r = run_tarn_in(dir, {src.mount->file(), target, "-Write", "-map", "-json"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    std::string current;
    EXPECT_EQ(areas_text(map_areas(read_file(dir.file("tarn-map.txt")), &current)), areas_text(truth));
    EXPECT_EQ(current, "+ 1");
    EXPECT_TRUE(read_file(target) == filled(src.image, unreadable_areas(scattered_bad(), SECTOR, src.size)));
    const std::string figures = "rescued " + std::to_string(src.size - bad_bytes) +
                                " bytes, non-tried 0 bytes, non-trimmed 0 bytes, non-scraped 0 bytes, bad " +
                                std::to_string(bad_bytes) + " bytes in " + std::to_string(bad_areas) + " areas";
    EXPECT_TRUE(contains(r.err, ":: " + figures)) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["rescue"]["rescued"], src.size - bad_bytes);
    EXPECT_EQ(j["rescue"]["bad"], bad_bytes);
    EXPECT_EQ(j["rescue"]["bad_areas"], bad_areas);
    EXPECT_EQ(j["rescue"]["non_tried"], 0u);
    EXPECT_EQ(j["sources"][0]["unreadable"].size(), bad_areas);
    EXPECT_EQ(lines_starting(r.err, " addr ").size(), bad_areas);

    struct Step {
        const char* retry;
        uint64_t reads_per_bad_sector;
        const char* current;
    };
    for (const Step& step : {Step{"-retry=2", 2, "+ 3"}, Step{"-retry=2", 0, "+ 3"},
                             Step{"-retry", 1, "+ 4"}}) {
        SCOPED_TRACE(std::string(step.retry) + " after " + current);
        src.forget_reads();
        r = run_tarn_in(dir, {src.mount->file(), target, "-Write", "-r", "-map", step.retry});
        EXPECT_EQ(r.status, kFailed) << r.err;
        uint64_t reads = 0;
        for (const LoggedRead& read : src.reads()) {
            EXPECT_FALSE(overlaps_status(truth, '+', read.offset, read.size))
                << "a rescued area read again: " << read.offset << " " << read.size;
            ++reads;
        }
        EXPECT_EQ(reads, step.reads_per_bad_sector * (bad_bytes / SECTOR));
        EXPECT_EQ(areas_text(map_areas(read_file(dir.file("tarn-map.txt")), &current)), areas_text(truth));
        EXPECT_EQ(current, step.current);
    }
    EXPECT_TRUE(read_file(target) == filled(src.image, unreadable_areas(scattered_bad(), SECTOR, src.size)));
}

// Resumes from maps that ddrescue made at several stages (part of the copy
// done; copied without trimming; trimmed, not scraped; finished) onto a
// device that holds what ddrescue rescued: no rescued sector is read or
// written again (the rescued areas were given a marker, which stays), and
// the rescue ends with the truth.
class RescueFromDdrescue : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RescueFromDdrescue, ChangesNoRescuedSector) {
    SKIP_WITHOUT_FUSE();
    if (run_shell("command -v ddrescue >/dev/null").status != 0)
        GTEST_SKIP() << "ddrescue is missing (Debian package gddrescue; scripts/setup.sh installs it)";
    RescueSource src(1);
    ASSERT_TRUE(src.mount->ok()) << src.mount->error();
    const TempDir& dir = src.dir;
    std::vector<std::string> dd{"ddrescue", "-d", "-q"};
    for (const std::string& a : GetParam()) dd.push_back(a);
    dd.insert(dd.end(), {src.mount->file(), dir.file("disk.bin"), dir.file("tarn-map.txt")});
    RunResult made = run_command(dd, in_dir(dir));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<MapArea> start = map_areas(read_file(dir.file("tarn-map.txt")));
    ASSERT_FALSE(start.empty());
    // The rescued areas get a marker that only a write could change.
    std::string disk = read_file(dir.file("disk.bin"));
    disk.resize(src.size, '\0');
    for (const MapArea& a : start)
        if (a.status == '+') disk.replace(a.position, a.size, a.size, 'M');
    write_file(dir.file("disk.bin"), disk);
    LoopDevice device(dir.file("disk.bin"));
    ASSERT_TRUE(device.ok()) << device.error();

    src.forget_reads();
    RunResult r = run_tarn_in(dir, {src.mount->file(), device.path(), "-Write", "-r", "-map"});
    EXPECT_EQ(r.status, kFailed) << r.err;
    for (const LoggedRead& read : src.reads())
        EXPECT_FALSE(overlaps_status(start, '+', read.offset, read.size))
            << "a rescued area read again: " << read.offset << " " << read.size;
    EXPECT_EQ(areas_text(map_areas(read_file(dir.file("tarn-map.txt")))),
              areas_text(truth_map(scattered_bad(), src.size)));
    const std::string held = read_file(device.path());
    ASSERT_EQ(held.size(), src.size);
    std::string expected = filled(src.image, unreadable_areas(scattered_bad(), SECTOR, src.size));
    for (const MapArea& a : start)
        if (a.status == '+') expected.replace(a.position, a.size, a.size, 'M');
    EXPECT_TRUE(held == expected) << "a rescued sector was overwritten, or a good one not rescued";
}

INSTANTIATE_TEST_SUITE_P(
    Stages, RescueFromDdrescue,
    ::testing::Values(std::vector<std::string>{"-s", "10MiB"}, std::vector<std::string>{"-N", "-n"},
                      std::vector<std::string>{"-n"}, std::vector<std::string>{}),
    [](const auto& info) {
        const std::vector<std::string>& a = info.param;
        if (a.empty()) return std::string("Finished");
        if (a[0] == "-s") return std::string("PartCopied");
        return std::string(a.size() == 2 ? "NotTrimmed" : "NotScraped");
    });

// Interrupts at random moments (SIGINT and SIGTERM in turn), each followed
// by the same command with -r, to the end: the image and the map are those
// of one run without interrupts.
TEST(RescuePasses, RandomInterruptsGiveTheImageAndMapOfOneRun) {
    SKIP_WITHOUT_FUSE();
    RescueSource src(4);
    ASSERT_TRUE(src.mount->ok()) << src.mount->error();
    TempDir once, parts;
    const std::vector<std::string> args{src.mount->file(), "target.bin", "-Write", "-map", "-retry=1"};
    RunResult whole = run_tarn_in(once, args);
    ASSERT_EQ(whole.status, kFailed) << whole.err;

    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    const unsigned seed = random();
    random.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> delay(150, 1500);
    int interrupts = 0;
    int status = -1;
    for (int round = 0; round < 80; ++round) {
        const int signal_number = round % 2 == 0 ? SIGINT : SIGTERM;
        std::vector<std::string> command{"timeout", "--foreground", "--preserve-status",
                                         "-s", signal_number == SIGINT ? "INT" : "TERM",
                                         std::to_string(delay(random) / 1000.0), tarn_path()};
        command.insert(command.end(), args.begin(), args.end());
        if (round > 0) command.push_back("-r");
        RunResult r = run_command(command, in_dir(parts));
        status = r.status;
        if (status != 128 + signal_number) break;
        ++interrupts;
        EXPECT_TRUE(contains(r.err, "run the same command again with -r")) << r.err;
    }
    EXPECT_EQ(status, kFailed);
    EXPECT_GT(interrupts, 0) << "no run was interrupted";
    EXPECT_TRUE(read_file(parts.file("target.bin")) == read_file(once.file("target.bin")));
    std::string current_once, current_parts;
    EXPECT_EQ(areas_text(map_areas(read_file(parts.file("tarn-map.txt")), &current_parts)),
              areas_text(map_areas(read_file(once.file("tarn-map.txt")), &current_once)));
    EXPECT_EQ(current_parts, current_once);
}

// A rescue onto a regular file leaves the source's units of zeros as holes,
// so that the image of a mostly empty disk is small, and exact: as long as
// the source (which ends in zeros) and equal to it. Resumed over a target
// that holds other bytes there, the holes are punched out of it and read as
// zeros.
TEST(RescuePasses, UnitsOfZerosBecomeHolesOfAFileTarget) {
    TempDir dir;
    std::string image(8 * MiB, '\0');
    const uint64_t data_from[] = {0, 5 * MiB + SECTOR};
    const uint64_t data_bytes = MiB + 1000;  // each of the two runs of data
    for (uint64_t i = 0; i < 2; ++i)
        image.replace(data_from[i], data_bytes, random_bytes(data_bytes, 40 + i));
    write_file(dir.file("src.bin"), image);
    const std::string target = dir.file("target.bin");
    for (const bool over_other_bytes : {false, true}) {
        SCOPED_TRACE(over_other_bytes ? "resumed over other bytes" : "a new target");
        unlink(target.c_str());
        std::vector<std::string> args = {dir.file("src.bin"), target, "-Write", "-map", "-q"};
        if (over_other_bytes) {
            write_file(target, random_bytes(image.size(), 7));
            write_file(dir.file("tarn-map.txt"),
                       "# current_pos  current_status  current_pass\n0x00000000     ?               1\n"
                       "#      pos        size  status\n0x00000000  0x00800000  ?\n");
            args.push_back("-r");
        } else {
            unlink(dir.file("tarn-map.txt").c_str());
        }
        RunResult r = run_tarn_in(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(target) == image) << "the image differs from the source";
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * data_bytes + 64 * KiB)
            << "units of zeros were written";
    }
}

// Maps that are no map of this copy are refused before anything is read or
// written, with what is wrong: exit status 2, the target as it was.
TEST(RescueMapCheck, BadMapsAreRefused) {
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(MiB, 103));
    const std::string head = "# current_pos  current_status  current_pass\n0x0 ? 1\n";
    struct Case {
        const char* name;
        std::string areas;
        const char* message;
    };
    const std::vector<Case> cases{
        {"overlap", "0x0 0x80000 +\n0x40000 0xC0000 ?\n", "overlaps or comes before"},
        {"unordered", "0x80000 0x80000 ?\n0x0 0x80000 +\n", "the first area does not start at 0"},
        {"gap", "0x0 0x40000 +\n0x80000 0x80000 ?\n", "a gap after the area above it"},
        {"past 2^64", "0x0 0xFFFFFFFFFFFFF000 +\n0xFFFFFFFFFFFFF000 0x2000 -\n", "past 2^64"},
        {"too large a number", "0x0 0x1FFFFFFFFFFFFFFFFF +\n", "no area"},
        {"smaller than the source", "0x0 0x80000 +\n", "covers 524288 bytes, but the source has 1048576"},
        {"larger than the source", "0x0 0x200000 ?\n", "covers 2097152 bytes, but the source has 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("tarn-map.txt"), head + c.areas);
        write_file(dir.file("target.bin"), "kept");
        RunResult r = run_tarn_in(dir, {"image.bin", "target.bin", "-Write", "-r", "-map"});
        EXPECT_EQ(r.status, kFailed) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(dir.file("target.bin")), "kept");
        EXPECT_EQ(read_file(dir.file("tarn-map.txt")), head + c.areas) << "the map was rewritten";
    }
}

// A name with a line end: the map's header keeps it on one line, escaped,
// and the map reads back for a resume.
TEST(RescueMapCheck, NameWithALineEndInTheHeader) {
    TempDir dir;
    const std::string name = "disk\nimage.bin";
    write_file(dir.file(name), random_bytes(3 * MiB, 105));
    RunResult r = run_tarn_in(dir, {name, "target.bin", "-Write", "-map"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string map = read_file(dir.file("tarn-map.txt"));
    EXPECT_TRUE(contains(map, "# Command line: ")) << map;
    EXPECT_TRUE(contains(map, "disk\\nimage.bin")) << map;
    for (const std::string& line : lines_of(map)) EXPECT_NE(line.rfind("image.bin", 0), 0u) << map;
    r = run_tarn_in(dir, {name, "target.bin", "-Write", "-r", "-map"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_command({"cmp", dir.file(name), dir.file("target.bin")}).status, 0);
}

// On a terminal a status line shows the rescuer's figures while the passes
// run, and the last one agrees with the final line.
TEST(RescuePasses, StatusLineOnATerminal) {
    SKIP_WITHOUT_FUSE();
    if (run_shell("command -v script >/dev/null").status != 0) GTEST_SKIP() << "script is missing";
    RescueSource src(12);
    ASSERT_TRUE(src.mount->ok()) << src.mount->error();
    const std::string command = "'" + tarn_path() + "' '" + src.mount->file() + "' target.bin -Write -map";
    RunResult r = run_command({"script", "-qfec", command, "/dev/null"}, in_dir(src.dir));
    EXPECT_EQ(r.status, kFailed) << r.out;
    for (const char* part : {"\rrescued ", "non-tried ", "non-trimmed ", "non-scraped ", "areas; pass ",
                             "MB/s; last good read "})
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "pass scrape;")) << r.out;
    EXPECT_TRUE(contains(r.out, "pass finished;")) << r.out;
    EXPECT_TRUE(contains(r.out, ":: rescued ")) << r.out;
}

}  // namespace
