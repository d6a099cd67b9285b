// rk_file against the real kernel: files on the test directory's file
// system, pipes (partial and interrupted writes), /proc (which refuses
// direct I/O), a small tmpfs that runs full, and a loop block device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rk_block.h"
#include "platform/rk_file_io.h"
#include "platform/rk_signal.h"
#include "tests/support/kernel_objects.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint32_t all_ones = 0xffffffffu;
constexpr uint16_t default_mode = 0xffff;

// Creates or resizes a (sparse) file to size bytes; 0 or -1.
int truncate_to(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    int rc = ftruncate(fd, size);
    ::close(fd);
    return rc;
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string read_handle(rk_file& h, size_t n) {
    std::string s(n, '\0');
    int64_t got = h.read(s.data(), n);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
}

}  // namespace

// O_CREAT|O_EXCL on an existing file fails with EEXIST; the retry without
// O_CREAT opens the file as it is. A missing file is created with the mode
// given (0xffff standing for 0644).
TEST(FileIoTest, CreatingOpenOfExistingFileRetries) {
    TempDir dir;
    const std::string existing = dir.file("existing");
    write_file(existing, "existing content");
    rk_file h;
    ASSERT_EQ(h.open(existing.c_str(), O_RDWR, O_CREAT | O_EXCL, 0, default_mode), 0);
    EXPECT_TRUE(h.is_open);
    EXPECT_EQ(h.error, 0u);
    EXPECT_EQ(read_handle(h, 100), "existing content");

    mode_t old_mask = umask(022);
    const struct {
        uint16_t mode;
        mode_t expected;
    } modes[] = {{default_mode, 0644}, {0600, 0600}, {0640, 0640}};
    for (const auto& m : modes) {
        const std::string path = dir.file("new" + std::to_string(m.mode));
        rk_file created;
        ASSERT_EQ(created.open(path.c_str(), O_RDWR, O_CREAT | O_EXCL, 0, m.mode), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, m.expected) << "mode " << m.mode;
    }
    umask(old_mask);
}

// /proc refuses O_DIRECT with EINVAL: the handle opens buffered instead. On
// the test directory's file system direct I/O is kept.
TEST(FileIoTest, DirectIoDroppedOnlyWhereRefused) {
    int probe = ::open("/proc/version", O_RDONLY | O_DIRECT);
    if (probe >= 0) ::close(probe);
    if (probe >= 0 || errno != EINVAL) GTEST_SKIP() << "/proc accepts O_DIRECT on this kernel";

    rk_file proc;
    ASSERT_EQ(proc.open("/proc/version", O_RDONLY, 0, FILE_FLAG_NO_BUFFERING, default_mode), 0);
    EXPECT_EQ(proc.error, 0u);
    EXPECT_EQ(fcntl(proc.fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(read_handle(proc, 4096).rfind("Linux", 0), 0u);

    TempDir dir;
    const std::string path = dir.file("direct");
    write_file(path, std::string(4096, 'd'));
    rk_file direct;
    ASSERT_EQ(direct.open(path.c_str(), O_RDONLY, 0, FILE_FLAG_NO_BUFFERING, default_mode), 0);
    EXPECT_NE(fcntl(direct.fd, F_GETFL) & O_DIRECT, 0);
}

// Both markers are stripped before the system open; delete-on-close removes
// the name at once while the handle keeps working.
TEST(FileIoTest, OpenFlagMarkers) {
    TempDir dir;
    const std::string path = dir.file("temporary");
    rk_file h;
    ASSERT_EQ(h.open(path.c_str(), O_RDWR, O_CREAT | O_TRUNC, RK_FLAG_NO_EFFECT | RK_FLAG_DELETE_ON_CLOSE,
                     default_mode),
              0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_EQ(h.write("kept while open", 15), 15);
    ASSERT_EQ(h.seek(0, FILE_BEGIN), 0);
    EXPECT_EQ(read_handle(h, 100), "kept while open");
}

TEST(FileIoTest, StandardStreamNames) {
    const struct {
        const char* name;
        bool stdio;
    } names[] = {{"-", true},   {"con", true}, {"CON", true},  {"Con", false}, {"cON", false},
                 {"-x", false}, {"--", false}, {"con ", false}, {"", false},   {"./-", false}};
    for (const auto& n : names) EXPECT_EQ(rk_file::is_stdio(n.name), n.stdio) << '"' << n.name << '"';
}

// Reading a standard-stream name gives a duplicate of standard input.
TEST(FileIoTest, ReadingStandardStreamDuplicatesStdin) {
    TempDir dir;
    write_file(dir.file("input"), "piped input");
    for (const char* name : {"-", "con", "CON"}) {
        int code = in_child([&] {
            int in = ::open(dir.file("input").c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || chdir(dir.path().c_str()) != 0) return 90;
            rk_file h;
            if (h.open(name, O_RDONLY, 0, FILE_FLAG_NO_BUFFERING, default_mode) != 0) return 1;
            if (h.fd <= 2) return 2;
            if (read_handle(h, 100) != "piped input") return 3;
            if (access(name, F_OK) == 0) return 4;  // no file of that name was made
            return 0;
        });
        EXPECT_EQ(code, 0) << name;
    }
}

// Writing a standard-stream name: pending standard-output text is flushed
// first, the handle writes to the former standard output, and text printed to
// descriptor 1 afterwards reaches standard error. Other spellings are paths.
TEST(FileIoTest, WritingStandardStreamMovesConsoleToStderr) {
    TempDir dir;
    const struct {
        const char* name;
        bool stdio;
    } cases[] = {{"-", true}, {"con", true}, {"CON", true}, {"Con", false}, {"-x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("out"), err = dir.file("err");
        int code = in_child([&] {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.path().c_str()) != 0)
                return 90;
            fputs("pending ", stdout);
            rk_file h;
            if (h.open(c.name, O_WRONLY, O_CREAT | O_TRUNC, 0, default_mode) != 0) return 1;
            if (h.write("DATA", 4) != 4) return 2;
            fflush(stdout);  // whatever was still pending goes to descriptor 1 now
            if (::write(1, "TEXT", 4) != 4) return 3;
            return 0;
        });
        ASSERT_EQ(code, 0);
        if (c.stdio) {
            EXPECT_EQ(read_file(out), "pending DATA");
            EXPECT_EQ(read_file(err), "TEXT");
            EXPECT_NE(access(dir.file(c.name).c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(read_file(dir.file(c.name)), "DATA");
            EXPECT_EQ(read_file(out), "pending TEXT");
            EXPECT_EQ(read_file(err), "");
        }
    }
    // With standard streams disallowed, "-" is a file name too.
    int code = in_child([&] {
        if (chdir(dir.path().c_str()) != 0) return 90;
        rk_file::disallow_stdio = true;
        rk_file h;
        if (h.open("-", O_WRONLY, O_CREAT | O_TRUNC, 0, default_mode) != 0) return 1;
        return h.write("file", 4) == 4 ? 0 : 2;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_file(dir.file("-")), "file");
}

// The handle refuses a second open of any kind while open, and a close
// while closed.
TEST(FileIoTest, OpenWhileOpenAndCloseWhileClosed) {
    TempDir dir;
    write_file(dir.file("a"), "first");
    write_file(dir.file("b"), "second");
    rk_file h, other;
    ASSERT_EQ(h.open(dir.file("a").c_str(), O_RDONLY, 0, 0, default_mode), 0);
    ASSERT_EQ(other.open(dir.file("b").c_str(), O_RDONLY, 0, 0, default_mode), 0);
    const int fd = h.fd;
    EXPECT_EQ(h.open(dir.file("b").c_str(), O_RDONLY, 0, 0, default_mode), -1);
    EXPECT_EQ(h.open_stdio("-", false), -1);
    EXPECT_EQ(h.reopen(&other, O_RDONLY, 0, 0), -1);
    EXPECT_EQ(h.fd, fd);
    EXPECT_TRUE(h.is_open);
    EXPECT_EQ(read_handle(h, 100), "first");
    EXPECT_EQ(read_handle(h, 100), "");  // end of file
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor was closed
    EXPECT_EQ(h.close(), -1);
    // A closed handle opens again.
    ASSERT_EQ(h.open(dir.file("b").c_str(), O_RDONLY, 0, 0, default_mode), 0);
    EXPECT_EQ(read_handle(h, 100), "second");
}

// A failed open prints "open(<name>)" and the error line on standard output
// and returns the errno; an undecodable byte is shown escaped instead of
// cutting the line, and the text stops at 511 characters. A silent handle
// prints nothing.
TEST(FileIoTest, FailedOpenReport) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string long_name = dir.file(std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                                           std::string(150, 'f'));
    const std::string error_line = "   ^ERROR: 2, No such file or directory\n\n";
    const struct {
        std::string name;
        bool silent;
        std::string expected;
    } cases[] = {
        {missing, false, "open(" + missing + ")\n" + error_line},
        {dir.file("bad\xff" "name"), false, "open(" + dir.file("bad\\xffname") + ")\n" + error_line},
        {long_name, false, "open(" + long_name.substr(0, 506) + "\n" + error_line},
        {missing, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80));
        const std::string out = dir.file("stdout");
        int code = in_child([&] {
            if (!freopen(out.c_str(), "w", stdout) || !setlocale(LC_ALL, "C.UTF-8")) return 90;
            rk_file h;
            h.silent = c.silent;
            int r = h.open(c.name.c_str(), O_RDONLY, 0, 0, default_mode);
            fflush(stdout);
            if (r != ENOENT || h.error != ENOENT) return 1;
            if (h.is_open || h.fd != -1) return 2;
            return 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(out), c.expected);
    }
}

// Sizes of things that are not block devices.
TEST(FileIoTest, SizesOfFilesPipesAndCharacterDevices) {
    TempDir dir;
    write_file(dir.file("file"), std::string(5000, 'x'));
    write_file(dir.file("empty"), "");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    const struct {
        std::string path;
        int64_t size_file, size, size_volume;
        uint32_t volume_error;
    } cases[] = {
        {dir.file("file"), 5000, 5000, 5000, 0},
        {dir.file("empty"), 0, 0, 0, 0},
        {pipe_path, 0, 0, 0, ESPIPE},
        {"/dev/null", -1, 0, 0, all_ones},  // a device without a block size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        rk_file h;
        ASSERT_EQ(h.open(c.path.c_str(), O_RDONLY, 0, 0, default_mode), 0);
        EXPECT_EQ(h.get_size_file(), c.size_file);
        EXPECT_EQ(h.get_size(), c.size);
        EXPECT_EQ(h.get_size_disk_volume(), c.size_volume);
        EXPECT_EQ(h.error, c.volume_error);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A loop block device of 10 MiB + 4 KiB: fstat gives no size, the device
// request gives the exact one; the device requests reach the kernel.
TEST(FileIoTest, LoopBlockDevice) {
    TempDir dir;
    const off_t bytes = 10 * 1024 * 1024 + 4096;
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    const std::string backing = dir.file("loop.img");
    ASSERT_EQ(truncate_to(backing, bytes), 0);
    // With partition scanning, so that a re-read of the partition table is allowed.
    LoopDevice loop(backing, false, false, true);
    if (!loop.ok()) GTEST_SKIP() << loop.error();

    rk_file h;
    ASSERT_EQ(h.open(loop.path().c_str(), O_RDWR, 0, FILE_FLAG_NO_BUFFERING, default_mode), 0);
    EXPECT_EQ(h.get_size_file(), -1);
    EXPECT_EQ(h.get_size(), bytes);
    EXPECT_EQ(h.get_size_disk_volume(), bytes);
    EXPECT_EQ(h.error, 0u);

    EXPECT_EQ(h.volume_flush(), 0);
    EXPECT_EQ(h.write_error, 0u);
    EXPECT_EQ(h.disk_offline(true), 0);
    EXPECT_EQ(h.write_error, 0u);
    EXPECT_EQ(h.volume_dismount(), -1);
    EXPECT_EQ(h.write_error, all_ones);

    alignas(4096) static char block[4096];
    std::memset(block, 0x5a, sizeof block);
    ASSERT_EQ(h.set_readonly(true), 0);
    EXPECT_EQ(h.write(block, sizeof block), -1);
    EXPECT_EQ(h.write_error, static_cast<uint32_t>(EPERM));
    ASSERT_EQ(h.set_readonly(false), 0);
    ASSERT_EQ(h.seek(-4096, FILE_END), 0);
    EXPECT_EQ(h.write(block, sizeof block), 4096);
    EXPECT_EQ(h.get_file_pointer(), bytes);
}

// set_eof cuts or extends at the current position; on a pipe the position
// cannot be taken.
TEST(FileIoTest, SetEofAtPosition) {
    TempDir dir;
    for (size_t initial : {size_t{5000}, size_t{0}}) {
        const std::string path = dir.file("f" + std::to_string(initial));
        write_file(path, std::string(initial, 'x'));
        rk_file h;
        ASSERT_EQ(h.open(path.c_str(), O_RDWR, 0, 0, default_mode), 0);
        ASSERT_EQ(h.seek(1000, FILE_BEGIN), 0);
        EXPECT_EQ(h.set_eof(), 0);
        EXPECT_EQ(size_of(path), 1000) << "from " << initial;
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    rk_file p;
    ASSERT_EQ(p.open(("/proc/self/fd/" + std::to_string(pipe_fds[1])).c_str(), O_WRONLY, 0, 0, default_mode), 0);
    EXPECT_EQ(p.set_eof(), -1);
    EXPECT_EQ(p.write_error, all_ones);
    EXPECT_EQ(p.error, static_cast<uint32_t>(ESPIPE));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// On a file system that runs full, the kernel takes part of a large write;
// write goes on, then fails with ENOSPC instead of returning the length. The
// bytes that did land are the buffer's first bytes, in order.
TEST(FileIoTest, WriteOnFullFileSystemReportsNoSpace) {
    TempDir dir;
    if (!is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    SmallFs small(SmallFs::TMPFS, 1024 * 1024);
    if (!small.ok()) GTEST_SKIP() << small.error();
    const std::string path = small.dir() + "/full";
    const std::string first = random_bytes(256 * 1024, 1);
    const std::string second = random_bytes(2 * 1024 * 1024, 2);
    {
        rk_file h;
        ASSERT_EQ(h.open(path.c_str(), O_WRONLY, O_CREAT | O_TRUNC, 0, default_mode), 0);
        EXPECT_EQ(h.write(first.data(), first.size()), static_cast<int64_t>(first.size()));
        EXPECT_EQ(h.write_error, 0u);
        EXPECT_EQ(h.write(second.data(), second.size()), -1);
        EXPECT_EQ(h.write_error, static_cast<uint32_t>(ENOSPC));
    }
    const std::string landed = read_file(path);
    ASSERT_GT(landed.size(), first.size());  // the second write was partial, not refused whole
    ASSERT_LT(landed.size(), first.size() + second.size());
    EXPECT_TRUE(landed == first + second.substr(0, landed.size() - first.size()));
}

// Device requests on a regular file: not a device.
TEST(FileIoTest, DeviceRequestsOnRegularFile) {
    TempDir dir;
    const std::string path = dir.file("plain");
    write_file(path, "plain");
    const struct {
        const char* what;
        std::function<int(rk_file&)> call;
        int result;
        uint32_t write_error;
    } cases[] = {
        {"file_flush", [](rk_file& h) { return h.file_flush(); }, 0, 0},
        {"volume_flush", [](rk_file& h) { return h.volume_flush(); }, -1, all_ones},
        {"volume_extended_access", [](rk_file& h) { return h.volume_extended_access(); }, -1, all_ones},
        {"volume_dismount", [](rk_file& h) { return h.volume_dismount(); }, -1, all_ones},
        {"volume_unlock", [](rk_file& h) { return h.volume_unlock(); }, -1, all_ones},
        {"disk_offline", [](rk_file& h) { return h.disk_offline(true); }, 0, all_ones},
        {"set_readonly", [](rk_file& h) { return h.set_readonly(true); }, -1, all_ones},
    };
    for (const auto& c : cases) {
        rk_file h;
        ASSERT_EQ(h.open(path.c_str(), O_RDWR, 0, 0, default_mode), 0);
        h.write_error = 12345;  // each request sets it
        EXPECT_EQ(c.call(h), c.result) << c.what;
        EXPECT_EQ(h.write_error, c.write_error) << c.what;
    }
    rk_file closed;
    EXPECT_EQ(closed.file_flush(), EBADF);
    EXPECT_EQ(closed.disk_offline(false), 0);
    EXPECT_EQ(closed.write_error, static_cast<uint32_t>(EBADF));
}

// init_move hands the descriptor over; init_clone shares it, and only the
// original closes it.
TEST(FileIoTest, MoveAndClone) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    rk_file a;
    ASSERT_EQ(a.open(dir.file("f").c_str(), O_RDONLY, 0, 0, default_mode), 0);
    const int fd = a.fd;
    a.error = 77;
    a.write_error = 88;

    rk_file b, closed;
    EXPECT_EQ(b.init_move(closed), -1);
    ASSERT_EQ(b.init_move(a), 0);
    EXPECT_EQ(b.fd, fd);
    EXPECT_TRUE(b.is_open);
    EXPECT_EQ(b.error, 0u);
    EXPECT_EQ(b.write_error, 88u);
    EXPECT_FALSE(a.is_open);
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(a.write_error, 0u);
    EXPECT_EQ(a.close(), -1);
    EXPECT_EQ(b.init_move(a), -1);  // b is open

    {
        rk_file c;
        ASSERT_EQ(c.init_clone(b), 0);
        EXPECT_TRUE(c.shared);
        EXPECT_EQ(c.fd, fd);
        EXPECT_EQ(read_handle(c, 4), "0123");
        EXPECT_EQ(read_handle(b, 4), "4567");  // one open file, one position
        EXPECT_EQ(c.close(), 0);
        EXPECT_FALSE(c.shared);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        ASSERT_EQ(c.init_clone(b), 0);
    }  // the clone's destructor leaves the descriptor open too
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(read_handle(b, 4), "89");

    // destroy forgets the descriptor without closing it.
    b.destroy();
    EXPECT_FALSE(b.is_open);
    EXPECT_EQ(b.fd, -1);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

// Record locks are seen by another process; whole-file locks by another open
// file; the wrong access mode for a lock gives its errno.
TEST(FileIoTest, Locks) {
    TempDir dir;
    const std::string path = dir.file("locked");
    write_file(path, "data");
    // The lock type another process finds when it asks for a write lock.
    auto seen_by_child = [&] {
        return in_child([&] {
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock q = {};
            q.l_type = F_WRLCK;
            q.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_GETLK, &q) != 0) return 90;
            return static_cast<int>(q.l_type);
        });
    };
    rk_file h;
    ASSERT_EQ(h.open(path.c_str(), O_RDWR, 0, 0, default_mode), 0);
    ASSERT_EQ(h.lock(false), 0);
    EXPECT_EQ(seen_by_child(), F_WRLCK);
    ASSERT_EQ(h.unlock(), 0);
    EXPECT_EQ(seen_by_child(), F_UNLCK);
    ASSERT_EQ(h.lock(true), 0);
    EXPECT_EQ(seen_by_child(), F_RDLCK);
    ASSERT_EQ(h.unlock(), 0);

    rk_file reader;
    ASSERT_EQ(reader.open(path.c_str(), O_RDONLY, 0, 0, default_mode), 0);
    EXPECT_EQ(reader.lock(false), EBADF);  // a write lock needs write access

    int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(h.lock_bsd(false), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(h.unlock_bsd(), 0);
    ASSERT_EQ(h.lock_bsd(true), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    ASSERT_EQ(h.unlock_bsd(), 0);
    ::close(other);
    rk_file closed;
    EXPECT_EQ(closed.lock_bsd(false), EBADF);
}

// O_APPEND alone means writing, at the end.
TEST(FileIoTest, AppendAloneOpensForWriting) {
    TempDir dir;
    const std::string path = dir.file("log");
    write_file(path, "abc");
    rk_file h;
    ASSERT_EQ(h.open(path.c_str(), O_APPEND, 0, 0, default_mode), 0);
    EXPECT_EQ(fcntl(h.fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    ASSERT_EQ(h.seek(0, FILE_BEGIN), 0);
    EXPECT_EQ(h.write("def", 3), 3);
    EXPECT_EQ(read_file(path), "abcdef");
}

// The duplicate made for an unaligned tail switches direct I/O off for both
// handles (one open file), so a short write then goes through.
TEST(FileIoTest, ReopenDropsDirectIoOfSharedFile) {
    TempDir dir;
    const std::string path = dir.file("target");
    rk_file direct;
    ASSERT_EQ(direct.open(path.c_str(), O_WRONLY, O_CREAT | O_TRUNC, FILE_FLAG_NO_BUFFERING, default_mode), 0);
    if (!(fcntl(direct.fd, F_GETFL) & O_DIRECT)) GTEST_SKIP() << "the test directory has no direct I/O";
    EXPECT_EQ(direct.write("tail", 4), -1);  // unaligned: refused under direct I/O
    EXPECT_EQ(direct.write_error, static_cast<uint32_t>(EINVAL));

    rk_file tail;
    ASSERT_EQ(tail.reopen(&direct, 1, 7, 0x0A000000), 0);
    EXPECT_EQ(tail.error, 0u);
    EXPECT_EQ(fcntl(tail.fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(fcntl(direct.fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(tail.write("tail", 4), 4);
    EXPECT_EQ(read_file(path), "tail");

    rk_file closed, copy;
    EXPECT_EQ(copy.reopen(&closed, 1, 0, 0), EBADF);
    EXPECT_EQ(copy.error, static_cast<uint32_t>(EBADF));
    EXPECT_FALSE(copy.is_open);
}

TEST(FileIoTest, SeekOrigins) {
    TempDir dir;
    write_file(dir.file("f"), std::string(500, 'x'));
    rk_file h;
    ASSERT_EQ(h.open(dir.file("f").c_str(), O_RDONLY, 0, 0, default_mode), 0);
    const struct {
        int64_t offset;
        uint32_t origin;
        int result;
        int64_t position;
    } steps[] = {{100, FILE_BEGIN, 0, 100}, {10, FILE_CURRENT, 0, 110}, {-5, FILE_END, 0, 495},
                 {-1000, FILE_CURRENT, EINVAL, 495}, {700, FILE_BEGIN, 0, 700}};
    for (const auto& s : steps) {
        EXPECT_EQ(h.seek(s.offset, s.origin), s.result) << s.offset << " from " << s.origin;
        EXPECT_EQ(h.error, static_cast<uint32_t>(s.result));
        EXPECT_EQ(h.get_file_pointer(), s.position);
        EXPECT_EQ(h.error, 0u);
    }
    rk_file closed;
    EXPECT_EQ(closed.get_file_pointer(), -1);
    EXPECT_EQ(closed.error, static_cast<uint32_t>(EBADF));
}

// Status queries: directory, size, modification time; no creation time.
TEST(FileIoTest, StatusQueries) {
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, std::string(321, 'x'));
    const struct timespec times[2] = {{1234567890, 123456789}, {1234567890, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    rk_file file, directory;
    ASSERT_EQ(file.open(path.c_str(), O_RDONLY, 0, 0, default_mode), 0);
    ASSERT_EQ(directory.open(dir.path().c_str(), O_RDONLY, 0, 0, default_mode), 0);
    EXPECT_FALSE(file.is_directory());
    EXPECT_TRUE(directory.is_directory());

    rk_file_info* info = file.get_info();
    ASSERT_EQ(info, &file.info);
    EXPECT_EQ(info->size, 321);
    EXPECT_EQ(info->modified.seconds, 1234567890);
    EXPECT_EQ(info->modified.nanoseconds, 123456789);
    EXPECT_FALSE(info->directory);
    ASSERT_NE(directory.get_info(), nullptr);
    EXPECT_TRUE(directory.info.directory);

    rk_file_time modified = file.get_time_modified();
    EXPECT_EQ(modified.seconds, 1234567890);
    EXPECT_EQ(modified.nanoseconds, 123456789);
    EXPECT_EQ(file.error, 0u);
    rk_file_time created = file.get_time_created();
    EXPECT_EQ(created.seconds, 0);
    EXPECT_EQ(created.nanoseconds, 0);
    EXPECT_EQ(file.error, all_ones);

    rk_file closed;
    closed.info.size = 99;
    EXPECT_FALSE(closed.is_directory());
    EXPECT_EQ(closed.get_info(), nullptr);
    EXPECT_EQ(closed.info.size, 0);
    modified = closed.get_time_modified();
    EXPECT_EQ(modified.seconds, 0);
    EXPECT_EQ(closed.error, static_cast<uint32_t>(EBADF));
}

// ---------------------------------------------------------------------------
// Partial writes: the kernel takes only part of a write call when the call is
// above its per-call limit, or when a signal without SA_RESTART arrives after
// some bytes went into a pipe; a signal before any byte went in fails the
// call with EINTR. write goes on with exactly the bytes not yet taken.

namespace {

// Reads a pipe to its end in a thread; the bytes read are kept, or only
// compared with an expected stream (when too large to keep).
class PipeDrain {
public:
    // pattern: the stream is expected to repeat it; empty: keep every byte.
    explicit PipeDrain(int fd, std::string pattern = "") : fd_(fd), pattern_(std::move(pattern)) {}
    ~PipeDrain() { join(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& bytes() const { return bytes_; }
    uint64_t total() const { return total_; }
    // Offset of the first byte that differs from the pattern, or -1.
    int64_t first_mismatch() const { return mismatch_; }

private:
    void run() {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            ssize_t got = ::read(fd_, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (pattern_.empty()) {
                bytes_.append(chunk.data(), static_cast<size_t>(got));
            } else if (mismatch_ < 0) {
                for (ssize_t i = 0; i < got;) {
                    const size_t at = (total_ + i) % pattern_.size();
                    const size_t n = std::min<size_t>(got - i, pattern_.size() - at);
                    if (memcmp(chunk.data() + i, pattern_.data() + at, n) != 0) {
                        mismatch_ = static_cast<int64_t>(total_ + i);
                        break;
                    }
                    i += static_cast<ssize_t>(n);
                }
            }
            total_ += static_cast<uint64_t>(got);
        }
    }
    int fd_;
    std::string pattern_;
    std::thread thread_;
    std::string bytes_;
    uint64_t total_ = 0;
    int64_t mismatch_ = -1;
};

// A pipe whose write end is also open as an rk_file (through /proc), so that
// closing the handle ends the stream.
struct HandlePipe {
    int fds[2] = {-1, -1};
    rk_file writer;
    bool open(int capacity) {
        if (pipe(fds) != 0) return false;
        if (fcntl(fds[1], F_SETPIPE_SZ, capacity) < capacity) return false;
        const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
        if (writer.open(path.c_str(), O_WRONLY, 0, 0, default_mode) != 0) return false;
        ::close(fds[1]);
        fds[1] = -1;
        return true;
    }
    ~HandlePipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// Installs count_signal for SIGUSR1 without SA_RESTART, so that a signal
// ends a blocked system call; the former action comes back at destruction.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action = {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ = {};
};

// True once thread `tid` of this process is blocked in write(2) (system call
// 1 on x86-64) or, with `in_poll`, in poll(2) or ppoll(2) (7, 271); false
// after 10 s.
bool wait_blocked(pid_t tid, bool in_poll) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 10000; ++i) {
        const std::string state = read_file(path);
        if (!in_poll && state.rfind("1 ", 0) == 0) return true;
        if (in_poll && (state.rfind("7 ", 0) == 0 || state.rfind("271 ", 0) == 0)) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace

// Linux takes at most 2^31 - 4096 bytes per write call. The 2.5 GiB buffer
// is one 1 MiB page of random bytes mapped again and again, so it costs no
// memory; its period does not divide the kernel's limit, so a rest written
// from the wrong place in the buffer differs from the expected stream.
TEST(FileIoWrite, CallAboveTheKernelLimitIsContinued) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer keeps shadow memory for every byte written (some 10 GiB here)";
#endif
    constexpr size_t period = 1 << 20;
    constexpr size_t length = 2560 * period;  // 2.5 GiB
    const std::string page = random_bytes(period, 41);
    const int memfd = memfd_create("pattern", 0);
    ASSERT_GE(memfd, 0) << strerror(errno);
    ASSERT_EQ(::write(memfd, page.data(), period), static_cast<ssize_t>(period));
    char* const base = static_cast<char*>(
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base, MAP_FAILED) << strerror(errno);
    for (size_t at = 0; at < length; at += period) {
        ASSERT_NE(mmap(base + at, period, PROT_READ, MAP_SHARED | MAP_FIXED, memfd, 0), MAP_FAILED)
            << strerror(errno);
    }

    HandlePipe p;
    ASSERT_TRUE(p.open(1 << 20)) << strerror(errno);
    PipeDrain drain(p.fds[0], page);
    drain.start();
    EXPECT_EQ(p.writer.write(base, length), static_cast<int64_t>(length));
    EXPECT_EQ(p.writer.write_error, 0u);
    p.writer.close();
    drain.join();

    EXPECT_EQ(drain.total(), length);
    EXPECT_EQ(drain.first_mismatch(), -1);
    munmap(base, length);
    ::close(memfd);
}

// A writer blocked on a full pipe gets a signal. Without the interrupt
// handler it waits in write(): once the pipe took part of the call (a short
// count), once it took nothing yet (EINTR); write goes on with exactly the
// bytes not yet taken. With the handler installed (rk_signal_install) it
// waits in poll beside the stop descriptor: a signal that asks for no stop
// lets it go on; SIGTERM, taken by another thread, ends the write as
// interrupted (EINTR), write_landed counting the bytes the pipe took.
// Afterwards a reader drains the pipe; it must see the bytes queued before
// and then the buffer, or the part of it that landed, once, in order.
TEST(FileIoWrite, SignalsDuringABlockedPipeWrite) {
    constexpr int capacity = 64 * 1024;
    const struct {
        const char* what;
        size_t queued;  // bytes in the pipe before the write call
        bool handler;   // the interrupt handler is installed: the wait is in poll
        bool stop;      // SIGTERM to this thread (a stop request), else SIGUSR1 to the writer
    } cases[] = {
        {"partial write", 0, false, false},
        {"EINTR before any byte", capacity, false, false},
        {"no stop asked, in poll", 0, true, false},
        {"stop after part of the call", 0, true, true},
        {"stop before any byte", capacity, true, true},
    };
    InterruptingSignal handler;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.handler) {
            ASSERT_EQ(rk_signal_install(), 0);
        }
        HandlePipe p;
        ASSERT_TRUE(p.open(capacity)) << strerror(errno);
        const std::string queued = random_bytes(c.queued, 43);
        ASSERT_EQ(p.writer.write(queued.data(), queued.size()), static_cast<int64_t>(queued.size()));
        const std::string data = random_bytes(1024 * 1024 + 123, 47);

        std::atomic<pid_t> tid{0};
        std::atomic<bool> finished{false};
        int64_t result = 0;
        uint32_t error = 0;
        uint64_t landed = 0;
        std::thread writer([&] {
            tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            result = p.writer.write(data.data(), data.size());
            error = p.writer.write_error;
            landed = p.writer.write_landed;
            p.writer.close();
            finished.store(true);
        });
        while (tid.load() == 0) usleep(100);
        const int before = signals_seen.load();
        const bool blocked = wait_blocked(tid.load(), c.handler);
        EXPECT_TRUE(blocked) << "the writer did not block on the full pipe";
        if (blocked && !c.stop) {
            pthread_kill(writer.native_handle(), SIGUSR1);
            // The handler ran, and write waited again.
            for (int i = 0; i < 10000 && signals_seen.load() == before; ++i) usleep(1000);
            EXPECT_EQ(signals_seen.load(), before + 1);
            EXPECT_TRUE(wait_blocked(tid.load(), c.handler)) << "write did not go on after the signal";
        }
        if (blocked && c.stop) {
            pthread_kill(pthread_self(), SIGTERM);  // the handler runs here, not on the writer
            for (int i = 0; i < 10000 && !finished.load(); ++i) usleep(1000);
            EXPECT_TRUE(finished.load()) << "the stop request did not end the blocked write";
        }

        PipeDrain drain(p.fds[0]);
        drain.start();
        writer.join();
        drain.join();
        if (c.stop) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, static_cast<uint32_t>(EINTR));
            if (c.queued == 0) {
                EXPECT_GT(landed, 0u) << "the empty pipe took no part of the call";
            } else {
                EXPECT_EQ(landed, 0u);
            }
            ASSERT_LT(landed, data.size());
            EXPECT_TRUE(drain.bytes() == queued + data.substr(0, landed))
                << "the pipe did not carry the landed part once, in order: " << drain.bytes().size()
                << " bytes, " << landed << " landed";
            ASSERT_EQ(rk_signal_install(), 0);  // forgets the interrupt, which restore would raise
        } else {
            EXPECT_EQ(result, static_cast<int64_t>(data.size()));
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(landed, data.size());
            EXPECT_EQ(drain.bytes().size(), queued.size() + data.size());
            EXPECT_TRUE(drain.bytes() == queued + data) << "the pipe did not carry the buffer once, in order";
        }
        if (c.handler) rk_signal_restore();
    }
}

// The standard stream a path reaches through the process's own table of
// descriptors, whatever links lead there; other names reach none.
TEST(StreamOfName, PathsThroughTheOwnDescriptorTable) {
    TempDir dir;
    ASSERT_EQ(symlink("/dev/stdout", dir.file("out").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd", dir.file("fds").c_str()), 0);
    ASSERT_EQ(symlink("out", dir.file("relative").c_str()), 0);
    write_file(dir.file("plain"), "x");
    const std::string own = "/proc/" + std::to_string(getpid());
    const struct {
        std::string name;
        int stream;
    } cases[] = {
        {"/dev/stdout", 1},
        {"/dev/stdin", 0},
        {"/dev/stderr", 2},
        {"/dev/fd/1", 1},
        {"/proc/self/fd/0", 0},
        {"/proc/thread-self/fd/1", 1},
        {own + "/fd/2", 2},
        {"/dev/../proc/./self/fd/1", 1},
        {dir.file("out"), 1},
        {dir.file("relative"), 1},
        {dir.file("fds") + "/0", 0},
        {"/proc/1/fd/1", -1},  // another process's table
        {dir.file("plain"), -1},
        {dir.file("missing"), -1},
        {"-", -1},
        {"/dev/null", -1},
        {"/proc/self/fd", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(rk_stream_of_name(c.name.c_str()), c.stream) << c.name;
    // A relative name is taken from the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(rk_stream_of_name("out"), 1);
    EXPECT_EQ(rk_stream_of_name("./fds/../fd/2"), 2);  // ".." of the table itself
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(rk_names_stdout("-"));
    EXPECT_TRUE(rk_names_stdout("/dev/stdout"));
    EXPECT_FALSE(rk_names_stdout("/dev/stdin"));
}

// The whole disk of a partition from a sysfs tree as the kernel lays it
// out: dev/block/MAJ:MIN links into the device tree, a partition directory
// inside its disk's, with a "partition" file.
TEST(BlockDiskOf, PartitionsNameTheirDisk) {
    TempDir root;
    const std::string disk = root.file("devices/virtual/block/sdz");
    ASSERT_EQ(run_command({"mkdir", "-p", disk + "/sdz2", disk + "/sdz17", root.file("dev/block")})
                  .status,
              0);
    write_file(disk + "/dev", "8:240\n");
    write_file(disk + "/sdz2/dev", "8:242\n");
    write_file(disk + "/sdz2/partition", "2\n");
    ASSERT_EQ(symlink("../../devices/virtual/block/sdz", root.file("dev/block/8:240").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/virtual/block/sdz/sdz2", root.file("dev/block/8:242").c_str()),
              0);
    // A device with a number beyond 255 minors.
    write_file(disk + "/sdz17/dev", "259:70000\n");
    ASSERT_EQ(symlink("../../devices/virtual/block/sdz/sdz17", root.file("dev/block/259:70000").c_str()),
              0);
    write_file(disk + "/sdz17/partition", "1\n");
    EXPECT_EQ(rk_block_disk_of(makedev(8, 242), root.path().c_str()), makedev(8, 240));
    EXPECT_EQ(rk_block_disk_of(makedev(259, 70000), root.path().c_str()), makedev(8, 240));
    EXPECT_EQ(rk_block_disk_of(makedev(8, 240), root.path().c_str()), 0u);  // the disk itself
    EXPECT_EQ(rk_block_disk_of(makedev(8, 241), root.path().c_str()), 0u);  // not in sysfs
    write_file(disk + "/dev", "garbage\n");
    EXPECT_EQ(rk_block_disk_of(makedev(8, 242), root.path().c_str()), 0u);
}
