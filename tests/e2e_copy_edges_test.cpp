// End-to-end: edges of copies that the other copy tests leave out: sources
// whose holes reach the place where the target stops taking bytes, writes
// that the system takes into its cache and then fails to write back, and a
// resume from standard input on a regular file that stood past its start.
// A copy that fails must say so and exit 2; where it names a byte, the
// target ends there with an exact prefix of the source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// size bytes: `data` random bytes at the start, a hole after them. Written
// at path as a sparse file; returns its bytes (empty on failure).
std::string make_holed(const std::string& path, uint64_t size, uint64_t data) {
    std::string bytes(size, '\0');
    bytes.replace(0, data, random_bytes(data, 29));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {};
    bool ok = pwrite(fd, bytes.data(), data, 0) == static_cast<ssize_t>(data);
    ok = ftruncate(fd, static_cast<off_t>(size)) == 0 && ok;
    close(fd);
    return ok ? bytes : std::string{};
}

uint64_t allocated(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A file size limit that falls inside a hole of the source: the kernel
// refuses the length the holes ask for as it refuses the bytes of data
// past the limit. The target is given the length the limit allows, holds
// the source's bytes up to it, and the failure is reported once, at the
// limit, as for a source of data (it used to end where the data ended,
// with the failure reported twice at the place of the hole's end).
TEST(CopyEdges, FileSizeLimitInsideAHoleEndsTheTargetAtTheLimit) {
    TempDir dir;
    struct Source {
        const char* name;
        uint64_t size;
        uint64_t data;
    };
    const std::vector<Source> sources = {{"all hole", 5 * MiB + 2880, 0},
                                         {"data then hole", 6 * MiB + 100, MiB + 1000}};
    const uint64_t limit = 3 * MiB + 100;
    for (const Source& s : sources) {
        const std::string bytes = make_holed(dir.file("source.bin"), s.size, s.data);
        ASSERT_EQ(bytes.size(), s.size);
        for (const char* plan : {"", "-P0", "-P3"}) {
            for (const bool one_call : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + " " + plan + (one_call ? " one call" : ""));
                unlink(dir.file("target.bin").c_str());
                RunOptions opts = in_dir(dir);
                if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
                RunResult r = run_shell("trap '' XFSZ; exec prlimit --fsize=" +
                                            std::to_string(limit) + " '" + tarn_path() +
                                            "' source.bin target.bin -Write -q " + plan,
                                        opts);

                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_EQ(count_of(r.err, "   ^ERROR: 27, "), 1u) << r.err;
                EXPECT_EQ(count_of(r.err, ":: the write to [target.bin] failed at byte " +
                                              std::to_string(limit) + "\n"),
                          1u)
                    << r.err;
                const std::string written = read_file(dir.file("target.bin"));
                EXPECT_EQ(written.size(), limit);
                EXPECT_EQ(written, bytes.substr(0, written.size()));
            }
        }
    }
}

// A source whose hole runs to its end inside a unit of 4096 bytes: the
// target keeps that last part unit a hole too, allocated no more than the
// source (it used to get the part unit written as zeros).
TEST(CopyEdges, AHoleToTheEndInsideAUnitStaysAHole) {
    TempDir dir;
    struct Source {
        const char* name;
        uint64_t size;
        uint64_t data;
    };
    // Small extents only: a file of many extents may be given a block of
    // its extent tree, which st_blocks counts too.
    const std::vector<Source> sources = {{"all hole", 5 * MiB + 2880, 0},
                                         {"one byte, then a hole", 4097, 1}};
    for (const Source& s : sources) {
        const std::string bytes = make_holed(dir.file("source.bin"), s.size, s.data);
        ASSERT_EQ(bytes.size(), s.size);
        if (s.data == 0 && allocated(dir.file("source.bin")) != 0)
            GTEST_SKIP() << "the file system of the temporary directory keeps no holes";
        for (const char* plan : {"", "-P0", "-P3"}) {
            for (const bool one_call : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + " " + plan + (one_call ? " one call" : ""));
                RunOptions opts = in_dir(dir);
                if (one_call) opts.env.push_back("TARN_IO_ONE_CALL=1");
                RunResult r = run_shell("exec '" + tarn_path() +
                                            "' source.bin target.bin -Write -q " + plan,
                                        opts);

                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(read_file(dir.file("target.bin")) == bytes) << "the target differs";
                EXPECT_LE(allocated(dir.file("target.bin")), allocated(dir.file("source.bin")));
            }
        }
    }
}

// Writes through the page cache (buffers of -P0 and -P2 are not written
// directly) onto a loop device whose backing file lies on a tmpfs too small
// for it: every write is taken, and writing them back fails, which only the
// flush at the end of the copy reports. The copy fails with that error
// (it used to end with status 0 and no word of it).
TEST(CopyEdges, AWriteBackThatFailsFailsTheCopy) {
    if (!is_root()) GTEST_SKIP() << "needs root for a tmpfs mount and a loop device";
    SmallFs fs(SmallFs::TMPFS, 4 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string backing = fs.dir() + "/backing.img";
    const int fd = open(backing.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(16 * MiB)), 0);
    close(fd);
    LoopDevice device(backing);
    ASSERT_TRUE(device.ok()) << device.error();
    TempDir dir;
    write_file(dir.file("source.bin"), random_bytes(12 * MiB, 31));
    for (const char* plan : {"-P0", "-P2"}) {
        SCOPED_TRACE(plan);
        RunResult r = run_tarn_in(dir, {"source.bin", device.path(), "-Write", "-q", "-sha1"}, plan);

        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "!! the target could not be flushed\n   ^ERROR: 5, ")) << r.err;
        EXPECT_EQ(r.out.find("source.bin"), std::string::npos) << "a digest of a failed copy: " << r.out;
    }
}

// Standard input on a regular file that stood past its start when the copy
// began (the shell, or a reader before, positioned it) is copied from
// there, so a resume goes on from there plus what the target holds. It used
// to go on from the target's length counted from the file's start: the
// target got bytes of the wrong place, with status 0 and a digest of them.
TEST(CopyEdges, ResumeFromStandardInputThatStoodPastItsStart) {
    TempDir dir;
    const std::string source = random_bytes(3 * MiB + 333, 41);
    write_file(dir.file("source.bin"), source);
    for (const uint64_t skip : {uint64_t{1000}, 2 * MiB + 4096}) {
        for (const char* plan : {"", "-P0"}) {
            SCOPED_TRACE(std::to_string(skip) + " " + plan);
            const std::string stream = source.substr(skip);
            write_file(dir.file("target.bin"), stream.substr(0, 5000));
            write_file(dir.file("stream.bin"), stream);
            RunResult r = run_shell("exec 0<source.bin; dd of=/dev/null bs=" + std::to_string(skip) +
                                        " count=1 status=none; exec '" + tarn_path() +
                                        "' - target.bin -Write -r -q -sha1 " + plan,
                                    in_dir(dir));

            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(dir.file("target.bin")) == stream) << "the target is not the stream";
            EXPECT_TRUE(contains(r.err, tool_digest("sha1sum", dir.file("stream.bin")) + "  -\n"))
                << r.err;
        }
    }
}

}  // namespace
