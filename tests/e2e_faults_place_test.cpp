// A read or write failure of the pipeline is followed by one line that
// names the file and the byte where the transfer stopped: a read that fails
// for good on the EIO file system, and a copy onto a file system that fills
// up, whose target is then exactly as long as that byte says.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {
constexpr uint64_t MiB = 1024 * 1024;
}  // namespace

TEST(FailurePlace, ReadFailureNamesTheFileAndTheByte) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(4 * MiB, 71));
    EioOptions options;
    options.bad = {{2 * MiB + 5, 100}};
    options.error = 61;  // ENODATA: a read that fails for good
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    for (const char* mode : {"hash", "copy"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{mount.file(), "-PB"};
        if (std::string(mode) == "copy") args = {mount.file(), "out.bin", "-Write", "-PB"};
        RunResult r = run_tarn_in(dir, args);
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string report = "h_file->read(pp_DATA[ip])\n   ^ERROR: 61, ";
        const size_t at = r.err.find(report);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string place = ":: the read of [" + mount.file() + "] failed at byte " +
                                  std::to_string(2 * MiB) + "\n";
        EXPECT_NE(r.err.find("\n\n" + place, at), std::string::npos) << r.err;
    }
}

TEST(FailurePlace, WriteFailureNamesTheTargetAndWhereItStopped) {
    SKIP_WITHOUT_ROOT();
    TempDir dir;
    SmallFs fs(SmallFs::TMPFS, 8 * MiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    write_file(dir.file("source.bin"), random_bytes(20 * MiB, 72));
    const std::string target = fs.dir() + "/target.bin";

    RunResult r = run_tarn_in(dir, {"source.bin", target, "-Write"});
    EXPECT_EQ(r.status, 2) << r.err;
    const uint64_t length = read_file(target).size();
    EXPECT_GT(length, 0u);
    EXPECT_NE(r.err.find("h_file->write()\n   ^ERROR: 28, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(":: the write to [" + target + "] failed at byte " + std::to_string(length) + "\n"),
              std::string::npos)
        << r.err;
}
