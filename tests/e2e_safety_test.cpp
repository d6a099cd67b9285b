// Write safety: a copy or normalisation never writes over its own source,
// whatever names reach it (standard streams, /dev/stdin, /proc/self/fd, a
// loop device over the file); standard output opened to append is appended
// to; a block device in use is not written; a resume from a stream that is
// not the stream of the copy is refused. Every refusal exits 2 and leaves
// the files as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr int kTrouble = 2;
const std::string kSameFile = "!! source and target are the same file [";

#define SKIP_UNLESS_ROOT() \
    if (!is_root()) GTEST_SKIP() << "loop devices and mounts need root"

}  // namespace

// Standard-stream names, /dev/stdin and /proc/self/fd/0 reach the file the
// shell opened on them: each run below is the source written onto itself
// and is refused before the file is touched.
TEST(SameFile, StandardStreamNamesReachTheSource) {
    TempDir dir;
    const std::string data = random_bytes(3000000, 26);
    for (const char* line : {
             "tarn - /dev/stdin -Write < a",
             "tarn - /proc/self/fd/0 -Write < a",
             "tarn - /dev/stdin -n < a",
             "tarn - a -Write < a",
             "tarn a - -Write >> a",
             "tarn a con -Write >> a",
             "tarn - - -Write < a 1<>a",
             "tarn - - -Write -r < a 1<>a",
         }) {
        SCOPED_TRACE(line);
        write_file(dir.file("a"), data);
        RunResult r = run_shell(with_tarn(line), in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, kSameFile)) << r.err;
        EXPECT_TRUE(read_file(dir.file("a")) == data) << "the source was changed";
    }

    // Different files on the streams, and pipes, are copied as ever.
    write_file(dir.file("a"), data);
    for (const char* line : {"tarn - b -Write < a", "tarn - - -Write < a > b",
                             "cat a | tarn - - -Write | cat > b"}) {
        SCOPED_TRACE(line);
        RunResult r = run_shell(with_tarn(line), in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("b")) == data);
    }
}

// One socket on both standard streams (as a service started by a socket
// listener has it) is a stream, not a file: the copy echoes what it reads.
TEST(SameFile, OneSocketOnBothStreamsIsNoFile) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        close(pair[0]);
        close(pair[1]);
        execl(tarn_path().c_str(), "tarn", "-", "-", "-Write", "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    const std::string data = random_bytes(60000, 33);  // fits the socket's buffers
    ASSERT_EQ(write(pair[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    shutdown(pair[0], SHUT_WR);
    std::string echoed;
    char buffer[65536];
    for (ssize_t got; (got = read(pair[0], buffer, sizeof buffer)) > 0;)
        echoed.append(buffer, static_cast<size_t>(got));
    close(pair[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(echoed == data) << echoed.size();
}

// The log file of -l is opened for writing before the sources, the map of
// -map is written over at the end: a run that reads one of them, by name or
// on standard input, is refused and the file keeps its bytes.
TEST(SameFile, FixedNameFileAsASource) {
    TempDir dir;
    const std::string data = random_bytes(1 << 20, 32);
    write_file(dir.file("a"), data);
    struct Case {
        const char* line;
        const char* file;
    } cases[] = {
        {"tarn tarn-log.txt out -Write -l", "tarn-log.txt"},
        {"tarn a tarn-log.txt -l", "tarn-log.txt"},
        {"tarn tarn-log.txt -l", "tarn-log.txt"},
        {"tarn tarn-log.txt a -l -a", "tarn-log.txt"},
        {"tarn - out -Write -l < tarn-log.txt", "tarn-log.txt"},
        {"tarn tarn-map.txt out -Write -map", "tarn-map.txt"},
        {"tarn - out -Write -map < tarn-map.txt", "tarn-map.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file(dir.file(c.file), data);
        RunResult r = run_shell(with_tarn(c.line), in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        const std::string what = std::string(c.file) == "tarn-log.txt" ? "log" : "map";
        EXPECT_TRUE(contains(r.err, "!! the " + what + " file [" + c.file + "] is a source of this run ["))
            << r.err;
        EXPECT_TRUE(read_file(dir.file(c.file)) == data) << "the file was written";
        unlink(dir.file(c.file).c_str());
    }
}

// A loop device is the file it is over: copying the device onto its backing
// file would empty the file under the device, copying the file onto the
// device writes it over itself. Both directions, and through the streams.
TEST(SameFile, LoopDeviceOverTheOtherSide) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    const std::string data = random_bytes(4 << 20, 27);
    write_file(dir.file("back.img"), data);
    LoopDevice loop(dir.file("back.img"));
    ASSERT_TRUE(loop.ok()) << loop.error();
    const std::string dev = loop.path();
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"tarn " + dev + " back.img -Write", kSameFile + "back.img]: [" + dev + "] is a loop device over it\n"},
        {"tarn back.img " + dev + " -Write", kSameFile + dev + "]: it is a loop device over [back.img]\n"},
        {"tarn " + dev + " back.img -n", kSameFile + "back.img]: [" + dev + "] is a loop device over it\n"},
        {"tarn - " + dev + " -Write < back.img", kSameFile + dev + "]: it is a loop device over [-]\n"},
        {"tarn " + dev + " - -Write 1<>back.img", kSameFile + "-]: [" + dev + "] is a loop device over it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = run_shell(with_tarn(c.line), in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(read_file(dir.file("back.img")) == data) << "the backing file was changed";
    }

    // Another file is copied onto the device and from it as ever.
    write_file(dir.file("other.img"), random_bytes(4 << 20, 28));
    RunResult r = run_tarn_in(dir, {"other.img", dev, "-Write"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tarn_in(dir, {dev, "copy.img", "-Write"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("copy.img")) == read_file(dir.file("other.img")));
}

// Loop devices over loop devices, and two loop devices over one file: each
// is the file at the bottom, whichever way it is reached.
TEST(SameFile, LoopDevicesAtAnyLevel) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    const std::string data = random_bytes(4 << 20, 31);
    write_file(dir.file("back.img"), data);
    LoopDevice first(dir.file("back.img"));
    ASSERT_TRUE(first.ok()) << first.error();
    LoopDevice upper(first.path());  // over the first
    ASSERT_TRUE(upper.ok()) << upper.error();
    LoopDevice second(dir.file("back.img"));  // a second one over the file
    ASSERT_TRUE(second.ok()) << second.error();
    const std::string a = first.path(), b = upper.path(), c = second.path();
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"tarn back.img " + b + " -Write", kSameFile + b + "]: it is a loop device over [back.img]\n"},
        {"tarn " + b + " back.img -Write", kSameFile + "back.img]: [" + b + "] is a loop device over it\n"},
        {"tarn " + c + " " + a + " -Write", kSameFile + a + "]\n"},
        {"tarn " + c + " " + b + " -Write", kSameFile + b + "]\n"},
        {"tarn - " + b + " -Write < back.img", kSameFile + b + "]: it is a loop device over [-]\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        RunResult r = run_shell(with_tarn(k.line), in_dir(dir));
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, k.message)) << r.err;
        EXPECT_TRUE(read_file(dir.file("back.img")) == data) << "the backing file was changed";
    }
}

// Standard output that the shell opened to append (>>) keeps what the file
// held; opened without append (1<>) it is the copy's target from its start,
// as before.
TEST(StandardOutput, AppendKeepsTheOldBytes) {
    TempDir dir;
    const std::string data = random_bytes(3000000 + 77, 29);
    write_file(dir.file("b"), data);
    for (const char* mode : {"-Write", "-Write -sha1", "-Write -a"}) {
        SCOPED_TRACE(mode);
        write_file(dir.file("c"), "OLD-");
        RunResult r = run_shell(with_tarn(std::string("tarn b - -q ") + mode + " >> c"), in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("c")) == "OLD-" + data) << read_file(dir.file("c")).size();
    }
    // A normalisation onto it appends what it writes to a named output.
    RunResult r = run_tarn_in(dir, {"b", "normalised", "-n", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir.file("c"), "OLD-");
    r = run_shell(with_tarn("tarn b - -n -q >> c"), in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("c")) == "OLD-" + read_file(dir.file("normalised")));

    write_file(dir.file("c"), std::string(5000000, 'x'));
    r = run_shell(with_tarn("tarn b - -Write -q 1<>c"), in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("c")) == data);
}

namespace {

// An ext4 file system on a loop device of its own, mounted; without a
// journal, so that nothing but a write from outside changes its image. The
// mount point has a blank in its name, which the mount table escapes.
class MountedLoop {
public:
    MountedLoop() {
        if (!make_mount_point("tarn-safety", base_, mountpoint_, error_)) return;
        mountpoint_ = base_ + "/mount point";
        if (mkdir(mountpoint_.c_str(), 0755) != 0) {
            error_ = "mkdir of the mount point failed";
            return;
        }
        const std::string image = base_ + "/fs.img";
        RunResult r = run_command({"truncate", "-s", "16M", image});
        if (r.status == 0)
            r = run_command({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E",
                             "lazy_itable_init=0,nodiscard", image});
        if (r.status != 0) {
            error_ = "mkfs.ext4 failed: " + r.err;
            return;
        }
        loop_ = std::make_unique<LoopDevice>(image);
        if (!loop_->ok()) {
            error_ = loop_->error();
            return;
        }
        r = run_command({"mount", loop_->path(), mountpoint_});
        if (r.status != 0) {
            error_ = "mount failed: " + r.err;
            return;
        }
        mounted_ = true;
    }
    ~MountedLoop() {
        if (mounted_) run_command({"umount", mountpoint_});
        loop_.reset();
        if (!base_.empty()) run_command({"rm", "-rf", base_});
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string device() const { return loop_ ? loop_->path() : ""; }
    std::string image() const { return base_ + "/fs.img"; }
    const std::string& mountpoint() const { return mountpoint_; }

private:
    std::string base_, mountpoint_, error_;
    std::unique_ptr<LoopDevice> loop_;
    bool mounted_ = false;
};

}  // namespace

// A block device with a mounted file system is not opened for the copy,
// also when it is standard output: the refusal names the mount point, exit
// 2, not a byte written. A device that another program holds exclusively
// is refused the same way.
TEST(DeviceInUse, MountedOrHeldDeviceIsNotWritten) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    MountedLoop fs;
    ASSERT_TRUE(fs.ok()) << fs.error();
    write_file(dir.file("src"), random_bytes(1 << 20, 30));
    const std::string before = read_file(fs.image());
    for (const char* plan : {"", "-q"}) {
        RunResult r = run_tarn_in(dir, {"src", fs.device(), "-Write"}, plan);
        EXPECT_EQ(r.status, kTrouble) << r.err;
        const std::string name = fs.device().substr(5);  // "loopN"
        EXPECT_TRUE(contains(r.err, "!! the target [" + fs.device() + "] is in use (" + name +
                                        " mounted on " + fs.mountpoint() + "): nothing was written\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "h_file->write()")) << r.err;
        EXPECT_TRUE(read_file(fs.image()) == before) << "the mounted file system was written";
    }
    // The same device as standard output, which the shell opened.
    RunResult r = run_shell(with_tarn("tarn src - -Write > " + fs.device()), in_dir(dir));
    EXPECT_EQ(r.status, kTrouble) << r.err;
    EXPECT_TRUE(contains(r.err, "!! the target [-] is in use (" + fs.device().substr(5) +
                                    " mounted on " + fs.mountpoint() + "): nothing was written\n"))
        << r.err;
    EXPECT_TRUE(read_file(fs.image()) == before) << "the mounted file system was written";
    // The write benchmark onto it.
    r = run_tarn_in(dir, {fs.device(), "-b", "-l", "-Write"});
    EXPECT_EQ(r.status, kTrouble) << r.err;
    EXPECT_TRUE(contains(r.err, "!! the target [" + fs.device() + "] is in use (")) << r.err;
    EXPECT_TRUE(read_file(fs.image()) == before) << "the mounted file system was written";

    // A device open exclusively elsewhere (here by the test itself).
    write_file(dir.file("disk.img"), std::string(2 << 20, '\x5A'));
    LoopDevice loop(dir.file("disk.img"));
    ASSERT_TRUE(loop.ok()) << loop.error();
    const int held = open(loop.path().c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(held, 0);
    r = run_tarn_in(dir, {"src", loop.path(), "-Write"});
    close(held);
    EXPECT_EQ(r.status, kTrouble) << r.err;
    EXPECT_TRUE(contains(r.err, "!! the target [" + loop.path() +
                                    "] is in use: another program holds it exclusively; nothing "
                                    "was written\n"))
        << r.err;
    EXPECT_TRUE(read_file(dir.file("disk.img")) == std::string(2 << 20, '\x5A'));

    // Once free, the device is written.
    r = run_tarn_in(dir, {"src", loop.path(), "-Write"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("disk.img")).substr(0, 1 << 20) == read_file(dir.file("src")));
}

// A resume from a stream drops the part the target holds; that part is
// compared with the target whether or not a digest is asked for, with any
// ring: a stream that differs is refused and the target stays as it was;
// the stream of the copy completes it.
TEST(StreamResume, DroppedPartIsComparedWithTheTarget) {
    TempDir dir;
    const size_t held = 2 << 20;
    const std::string image = random_bytes(5000000, 31);
    std::string other = image;
    other[held - 1000] ^= 1;  // differs inside the part the target holds
    for (const char* plan : {"", "-0", "-0 -sha1", "-sha1", "-P0 -3"}) {
        SCOPED_TRACE(plan);
        write_file(dir.file("part"), image.substr(0, held));
        RunOptions opts = in_dir(dir);
        opts.stdin_data = other;
        std::vector<std::string> args{"-", "part", "-Write", "-r"};
        for (const std::string& w : words_of(plan)) args.push_back(w);
        RunResult r = run_tarn(args, opts);
        EXPECT_EQ(r.status, kTrouble) << r.err;
        EXPECT_TRUE(contains(r.err, "!! the stream differs from the target at byte " +
                                        std::to_string(held - 1000) +
                                        ": it is not the stream of this copy, not resumed\n"))
            << r.err;
        EXPECT_TRUE(read_file(dir.file("part")) == image.substr(0, held)) << "the target changed";

        opts.stdin_data = image;
        r = run_tarn(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("part")) == image) << "the resumed copy is not the image";
    }
}
