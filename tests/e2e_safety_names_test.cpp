// Write safety by what names reach: a target named /dev/stdout (or
// /proc/self/fd/1, /dev/fd/1, a link to them) is standard output as the run
// found it, with no text in the data and the -json report in its file; a
// -verify target that cannot be read back is refused, never judged by
// another file; the report file as a source; a partition and its whole
// disk as source and target; -bytes=N -r onto a target holding N bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr int kTrouble = 2;

// A bash command line with tarn; a pipeline's status is its first failure.
RunResult run_line(const std::string& line, const RunOptions& opts) {
    return run_command({"bash", "-o", "pipefail", "-c", with_tarn(line)}, opts);
}

}  // namespace

// The data reaches the standard output that the shell gave, a file or a
// pipe, also after -json pointed descriptor 1 at standard error; console
// texts stay out of it, and the report goes to tarn-report.json.
TEST(StdoutByName, DataReachesTheShellsStandardOutput) {
    TempDir dir;
    const std::string data = random_bytes(3000000, 41);
    write_file(dir.file("src"), data);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("link").c_str()), 0);
    for (const char* target : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "link"}) {
        for (const char* json : {"", " -json"}) {
            for (const char* shape : {"> out 2> err", "2> err | cat > out"}) {
                const std::string line =
                    std::string("tarn src ") + target + " -Write" + json + " " + shape;
                SCOPED_TRACE(line);
                unlink(dir.file("tarn-report.json").c_str());
                RunResult r = run_line(line, in_dir(dir));
                EXPECT_EQ(r.status, 0) << read_file(dir.file("err"));
                const std::string out = read_file(dir.file("out"));
                EXPECT_TRUE(out == data) << "standard output holds " << out.size() << " bytes";
                EXPECT_LT(read_file(dir.file("err")).size(), 100000u) << "data on standard error";
                if (*json) {
                    const std::string report = read_file(dir.file("tarn-report.json"));
                    EXPECT_TRUE(contains(report, "\"exit_status\": 0")) << report;
                    EXPECT_TRUE(contains(report, "\"mode\": \"copy\"")) << report;
                }
            }
        }
    }
}

// Standard error carries tarn's texts: a copy or a normalisation onto it by
// any name is refused before anything is opened, and no data reaches it.
TEST(StderrByName, CopyOntoStandardErrorIsRefused) {
    TempDir dir;
    write_file(dir.file("src"), random_bytes(300000, 49));
    ASSERT_EQ(symlink("/dev/stderr", dir.file("link").c_str()), 0);
    const std::string refusal =
        "!! refused: the target is standard error, where tarn writes its messages; copy onto a "
        "file, a device or standard output (-)\n";
    for (const char* target : {"/dev/stderr", "/proc/self/fd/2", "/dev/fd/2", "link"}) {
        for (const char* mode : {"-Write", "-Write -q", "-Write -json", "-n"}) {
            const std::string line = std::string("tarn src ") + target + " " + mode + " > out 2> err";
            SCOPED_TRACE(line);
            RunResult r = run_line(line, in_dir(dir));
            EXPECT_EQ(r.status, kTrouble);
            const std::string err = read_file(dir.file("err"));
            EXPECT_TRUE(err == refusal) << err.size() << " bytes: " << err.substr(0, 200);
        }
    }
}

// Standard output that the shell opened to append keeps its bytes when it
// is named, as it does as "-".
TEST(StdoutByName, AppendKeepsTheOldBytes) {
    TempDir dir;
    const std::string data = random_bytes(3000000 + 77, 48);
    write_file(dir.file("b"), data);
    for (const char* line : {"tarn b /dev/stdout -Write -q >> c", "tarn b /dev/fd/1 -Write >> c",
                             "tarn b /dev/stdout -Write -json >> c"}) {
        SCOPED_TRACE(line);
        write_file(dir.file("c"), "OLD-");
        RunResult r = run_line(line, in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("c")) == "OLD-" + data) << read_file(dir.file("c")).size();
    }
}

// -json keeps standard output for the report and moves texts to standard
// error before the files are opened: a source named /dev/stdout is still
// the file on descriptor 1 (here opened read-write, which the report then
// starts to overwrite), not standard error's file.
TEST(StdoutByName, SourceNamedStdoutAfterTheReportTookIt) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 47);
    write_file(dir.file("a"), data);
    for (const char* source : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(source);
        write_file(dir.file("b"), data);
        RunResult r = run_line(std::string("tarn a ") + source + " -json 1<>b", in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string b = read_file(dir.file("b"));
        EXPECT_TRUE(contains(b.substr(0, 2000), "\"verdict\": \"equal\"")) << b.substr(0, 2000);
    }
}

// -verify reads the target back: standard output by any name is refused
// before anything is opened; a pipe or another character device is
// refused before anything is written.
TEST(VerifyTarget, TargetThatCannotBeReadBackIsRefused) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 42);
    write_file(dir.file("src"), data);
    const std::string refused =
        "!! refused: -verify cannot read back standard output; copy onto a file or device\n";
    for (const char* line : {"tarn src /dev/stdout -Write -verify > out < src",
                             "tarn src /proc/self/fd/1 -Write -verify < src | cat > out",
                             "tarn src - -Write -verify > out < src"}) {
        SCOPED_TRACE(line);
        RunResult r = run_line(line, in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, refused)) << r.err;
        EXPECT_EQ(read_file(dir.file("out")), "");
    }
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The shell holds the pipe open for reading and writing (which does not
    // wait for a partner), so that an open for writing finds a reader and
    // nothing is left waiting when tarn never opens the pipe.
    for (const char* line : {"tarn src /dev/null -Write -verify",
                             "exec 3<>fifo; tarn src fifo -Write -verify 3<&-"}) {
        SCOPED_TRACE(line);
        RunResult r = run_line(line, in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, "!! verify: the target cannot be read back [")) << r.err;
        EXPECT_TRUE(contains(r.err, "]: it is no file or block device; nothing was written\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "verified")) << r.err;
    }
}

// A target replaced under its name while the copy ran: the read-back
// would read the other file. It is refused, not verified.
TEST(VerifyTarget, NameReachingAnotherFileIsNotVerified) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 43);
    write_file(dir.file("a"), data);
    // The stream stays open while the target is renamed away and a file of
    // the same bytes takes its name.
    RunResult r = run_line("(cat a; sleep 2; mv t t.old; cp a t) | tarn - t -Write -verify", in_dir(dir));
    EXPECT_EQ(r.status, kTrouble) << r.err;
    EXPECT_TRUE(contains(r.err, "!! verify: the target cannot be read back [t]: the name reaches "
                                "another file now\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "verified")) << r.err;
    EXPECT_TRUE(read_file(dir.file("t.old")) == data);
}

// tarn-report.json is written at the end of a -json run whose data goes to
// standard output: a run that reads it is refused, and no report takes its
// place.
TEST(ReportFile, ReportFileAsASourceIsRefused) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 44);
    for (const char* line : {"tarn tarn-report.json - -Write -json > out",
                             "tarn - - -Write -json < tarn-report.json > out",
                             "tarn tarn-report.json /dev/stdout -Write -json > out"}) {
        SCOPED_TRACE(line);
        write_file(dir.file("tarn-report.json"), data);
        RunResult r = run_line(line, in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, "!! the report file [tarn-report.json] is a source of this run ["))
            << r.err;
        EXPECT_TRUE(read_file(dir.file("tarn-report.json")) == data) << "the report file was replaced";
    }
    // With the report on standard output, the file is an ordinary source.
    write_file(dir.file("tarn-report.json"), data);
    RunResult r = run_line("tarn tarn-report.json copy -Write -json > report", in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("copy")) == data);
}

// A resumed copy whose target holds the N bytes of -bytes=N already is
// complete, as a resumed copy that holds the whole source: exit 0, the
// target unchanged; a digest covers the N bytes. One more byte asked for
// copies that byte; fewer than the target holds is refused as before.
TEST(BytesResume, TargetHoldingTheLimitIsComplete) {
    TempDir dir;
    const size_t n = 1000000;
    const std::string data = random_bytes(3000000, 45);
    write_file(dir.file("src"), data);
    write_file(dir.file("prefix"), data.substr(0, n));
    const std::string digest = tool_digest("sha1sum", dir.file("prefix"));
    for (const char* line : {"tarn src part -Write -r", "tarn - part -Write -r < src",
                             "tarn src part -Write -r -sha1", "tarn - part -Write -r -sha1 < src",
                             "tarn src part -Write -r -verify"}) {
        SCOPED_TRACE(line);
        write_file(dir.file("part"), data.substr(0, n));
        RunResult r = run_line(std::string(line) + " -bytes=1000000", in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "not resumed")) << r.err;
        EXPECT_TRUE(read_file(dir.file("part")) == data.substr(0, n)) << "the target changed";
        if (contains(line, "-sha1")) {
            EXPECT_TRUE(contains(r.err, digest)) << r.err;
        }
    }
    // The same target resumed without a limit of its own is complete too.
    write_file(dir.file("part"), data);
    RunResult r = run_tarn_in(dir, {"src", "part", "-Write", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;

    write_file(dir.file("part"), data.substr(0, n));
    r = run_tarn_in(dir, {"src", "part", "-Write", "-r", "-bytes=1000001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("part")) == data.substr(0, n + 1));
    r = run_tarn_in(dir, {"src", "part", "-Write", "-r", "-bytes=999999"});
    EXPECT_EQ(r.status, kTrouble) << r.err;
    EXPECT_TRUE(contains(r.err, "!! the target holds 1000001 bytes, -bytes= asks for 999999: not "
                                "resumed\n"))
        << r.err;
}

namespace {

// A loop device over an image with two partitions, whose partition devices
// the kernel made (partx -a); removed again (partx -d, losetup -d).
class PartitionedLoop {
public:
    explicit PartitionedLoop(const std::string& image) {
        RunResult r = run_command({"truncate", "-s", "8M", image});
        RunOptions table;
        table.stdin_data = "label: dos\n,2M\n,2M\n";
        if (r.status == 0) r = run_command({"sfdisk", "-q", image}, table);
        if (r.status != 0) {
            error_ = "sfdisk failed: " + r.err;
            return;
        }
        loop_ = std::make_unique<LoopDevice>(image);
        if (!loop_->ok()) {
            error_ = loop_->error();
            return;
        }
        r = run_command({"partx", "-a", loop_->path()});
        struct stat st;
        if (r.status != 0 || stat(partition(1).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
            access(("/sys/class/block/" + loop_->path().substr(5) + "p1/partition").c_str(),
                   F_OK) != 0) {
            error_ = "the kernel made no partition devices (partx -a): " + r.err;
            return;
        }
        scanned_ = true;
    }
    ~PartitionedLoop() {
        if (scanned_) run_command({"partx", "-d", loop_->path()});
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string disk() const { return loop_->path(); }
    std::string partition(int n) const { return loop_->path() + "p" + std::to_string(n); }

private:
    std::unique_ptr<LoopDevice> loop_;
    std::string error_;
    bool scanned_ = false;
};

}  // namespace

// A partition is part of its disk: copying one onto the other writes the
// source over itself. Both directions are refused, also through a loop
// device's backing file; two partitions of one disk do not overlap.
TEST(SameDisk, PartitionAndItsDiskOverlap) {
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    PartitionedLoop disk(dir.file("disk.img"));
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    const std::string d = disk.disk();
    const std::string p1 = disk.partition(1);
    const std::string image = read_file(dir.file("disk.img"));
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"tarn " + d + " " + p1 + " -Write",
         "!! source and target overlap [" + p1 + "]: it is a partition of [" + d + "]\n"},
        {"tarn " + p1 + " " + d + " -Write",
         "!! source and target overlap [" + d + "]: [" + p1 + "] is a partition of it\n"},
        {"tarn " + d + " - -Write 1<>" + p1,
         "!! source and target overlap [-]: it is a partition of [" + d + "]\n"},
        {"tarn - " + d + " -Write < " + p1,
         "!! source and target overlap [" + d + "]: [-] is a partition of it\n"},
        {"tarn disk.img " + p1 + " -Write",
         "!! source and target are the same file [" + p1 + "]: it is a loop device over [disk.img]\n"},
        {"tarn " + p1 + " disk.img -Write",
         "!! source and target are the same file [disk.img]: [" + p1 + "] is a loop device over it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = run_line(c.line, in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(read_file(dir.file("disk.img")) == image) << "the disk was written";
    }
    write_file(dir.file("other"), random_bytes(1 << 20, 46));
    RunResult r = run_tarn_in(dir, {"other", p1, "-Write"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tarn_in(dir, {p1, disk.partition(2), "-Write", "-bytes=1048576"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(dir.file("disk.img"));
    // The first partition starts at 1 MiB (sfdisk's alignment), the second
    // 2 MiB after it.
    EXPECT_TRUE(after.substr(3 << 20, 1 << 20) == read_file(dir.file("other")));
}
