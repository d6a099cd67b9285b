#include "platform/rk_file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/rk_print.h"
#include "platform/rk_signal.h"

bool rk_file::disallow_stdio = false;
bool rk_file::default_silent = false;

namespace {

constexpr uint32_t ALL_ONES = 0xffffffffu;  // "no meaning here / not on Linux"
constexpr uint32_t MARKER_FLAGS = RK_FLAG_NO_EFFECT | RK_FLAG_DELETE_ON_CLOSE;
constexpr size_t OPEN_MESSAGE_MAX = 511;  // characters of the "open(...)" line

bool is_device(const struct stat& st) { return st.st_rdev != 0; }

// The stop descriptor when a read or write of fd may wait without end for
// its peer (a pipe, a socket or a terminal) and an interrupt handler is
// installed; else -1, and the call waits as the system makes it wait.
int stop_fd_for_peer(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const bool peer = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                      (S_ISCHR(st.st_mode) && isatty(fd));
    return peer ? rk_signal_stop_fd() : -1;
}

// Waits until a stream is ready for `events` (POLLIN, POLLOUT) or an
// interrupt asked the run to stop; a ready stream goes first, so that what
// can move without waiting still moves. 0 when ready (also at its end or
// when it failed: the call then says which), EINTR at an interrupt, else
// the errno of poll.
int wait_for_peer(int fd, int stop, short events) {
    struct pollfd watch[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    nfds_t watched = 2;
    for (;;) {
        const int n = poll(watch, watched, -1);
        if (n < 0 && errno != EINTR) return errno;
        if (n > 0 && watch[0].revents != 0) return 0;
        if (rk_stop_requested()) return EINTR;
        // Readable with no interrupt recorded: left over from an earlier
        // install; the stream alone is waited for from here.
        if (n > 0 && watch[1].revents != 0) watched = 1;
    }
}

// One write call onto a stream that never waits past an interrupt: a write
// that cannot go on at once waits in poll, beside the stop descriptor.
// `nowait` is cleared where the stream refuses a call that does not wait (a
// pipe opened by its name, a terminal): its writes then wait for room first
// and hand over at most PIPE_BUF bytes, which a pipe with room takes
// without waiting.
ssize_t write_to_peer(int fd, int stop, const char* data, uint64_t length, bool& nowait) {
    for (;;) {
        if (nowait) {
            struct iovec piece {const_cast<char*>(data), length};
            const ssize_t done = pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
            if (done >= 0 || (errno != EAGAIN && errno != EOPNOTSUPP)) return done;
            if (errno == EOPNOTSUPP) {
                nowait = false;
                continue;
            }
        }
        if (const int error = wait_for_peer(fd, stop, POLLOUT)) {
            errno = error;
            return -1;
        }
        if (!nowait) return ::write(fd, data, std::min<uint64_t>(length, PIPE_BUF));
    }
}

}  // namespace

int64_t rk_write_once(int fd, const void* data, uint64_t length) {
    const int stop = stop_fd_for_peer(fd);
    if (stop < 0) return ::write(fd, data, length);
    bool nowait = true;
    return write_to_peer(fd, stop, static_cast<const char*>(data), length, nowait);
}

namespace {

// Repeats a locking call while a signal interrupts its wait; 0 or the errno.
template <typename Call>
int retry_eintr(Call call) {
    for (;;) {
        if (call() == 0) return 0;
        if (errno != EINTR) return errno;
        errno = 0;
    }
}

}  // namespace

namespace {

constexpr int LINK_HOPS_MAX = 40;  // as the kernel's own limit

// Whether dir (a path with every link resolved) is this process's table of
// descriptors: /proc/PID/fd or /proc/PID/task/TID/fd.
bool is_own_fd_dir(const std::string& dir) {
    const std::string own = "/proc/" + std::to_string(getpid());
    if (dir == own + "/fd") return true;
    const std::string task = own + "/task/";
    if (dir.compare(0, task.size(), task) != 0 || dir.size() < task.size() + 4) return false;
    const std::string rest = dir.substr(task.size());
    const size_t slash = rest.find('/');
    return slash != std::string::npos && slash > 0 && rest.substr(slash) == "/fd" &&
           rest.find_first_not_of("0123456789") == slash;
}

}  // namespace

int rk_stream_of_name(const char* name) {
    if (!name || !*name) return -1;
    std::string path = name;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        path = std::string(cwd) + "/" + path;
    }
    // The components left to walk, in order; links are resolved one at a
    // time, except the entries of the own descriptor table, which are what
    // is looked for.
    std::vector<std::string> left;
    auto push_front = [&](const std::string& p) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= p.size();) {
            const size_t end = std::min(p.find('/', at), p.size());
            if (end > at) parts.push_back(p.substr(at, end - at));
            at = end + 1;
        }
        left.insert(left.end(), parts.rbegin(), parts.rend());
    };
    push_front(path);
    std::string done;  // resolved so far, "" for the root
    for (int hops = 0; !left.empty();) {
        const std::string part = left.back();
        left.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        if (left.empty() && is_own_fd_dir(done) &&
            part.find_first_not_of("0123456789") == std::string::npos && part.size() < 4) {
            const int fd = std::stoi(part);
            return fd <= 2 ? fd : -1;
        }
        const std::string next = done + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        char target[4096];
        const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n <= 0 || ++hops > LINK_HOPS_MAX) return -1;
        target[n] = '\0';
        if (target[0] == '/') done.clear();
        push_front(target);
    }
    return -1;
}

bool rk_names_stdout(const char* name) {
    return (!rk_file::disallow_stdio && rk_file::is_stdio(name)) ||
           rk_stream_of_name(name) == STDOUT_FILENO;
}

std::string rk_original_path(const char* name) {
    if (!name) return "";
    const int stream = rk_stream_of_name(name);
    if (stream < 0) return name;
    const int fd = console_original_fd(stream);
    if (fd == stream) return name;
    // The old descriptor could not be kept: the name reaches nothing.
    if (fd < 0) return "/proc/self/fd/-1";
    return "/proc/self/fd/" + std::to_string(fd);
}

rk_file::rk_file()
    : fd(-1),
      is_open(false),
      silent(default_silent),
      shared(false),
      error(0),
      write_error(0),
      write_landed(0),
      info{} {}

rk_file::~rk_file() {
    if (is_open) {
        is_open = false;
        if (!shared) {
            console_forget_fd(fd);
            ::close(fd);
        }
    }
}

bool rk_file::is_stdio(const char* name) {
    if (!name) return false;
    std::string s(name);
    return s == "-" || s == "con" || s == "CON";
}

int rk_file::open(const char* name, uint32_t access, uint32_t creation, uint32_t flags,
                  uint16_t mode) {
    if (is_open) return -1;
    error = 0;
    if ((access & O_APPEND) && !(access & O_RDWR)) access |= O_WRONLY;
    if (!disallow_stdio && is_stdio(name)) {
        // A standard-stream name never falls through to a path of that name.
        const bool for_write = (access & 3) != 0;
        const int failure = open_stdio(name, for_write);
        if (failure == 0) return 0;
        error = static_cast<uint32_t>(failure);
        if (!silent) {
            std::wstring text = L"open(" + wide_text(name) + L")";
            if (text.size() > OPEN_MESSAGE_MAX) text.resize(OPEN_MESSAGE_MAX);
            const int stream = for_write ? STDOUT_FILENO : STDIN_FILENO;
            if (console_closed_at_start(stream))
                text += for_write ? L" standard output was closed when the run started"
                                  : L" standard input was closed when the run started";
            // On standard error: standard output may be the stream that
            // is missing.
            print_format_stderr(failure, text.c_str());
        }
        return failure;
    }

    uint32_t clean_flags = flags & ~MARKER_FLAGS;
    // A name such as /dev/stdout opens what standard output was at start;
    // written, it appends where the shell opened that to append (>>).
    const std::string path = rk_original_path(name);
    if ((access & 3) != 0 && rk_stream_of_name(name) == STDOUT_FILENO) {
        const int status = fcntl(console_original_fd(STDOUT_FILENO), F_GETFL);
        if (status >= 0 && (status & O_APPEND)) access |= O_APPEND;
    }
    // A FIFO refuses direct I/O only after its open has met the other end;
    // the retry without it would then wait for a writer that has already
    // come and gone. It is opened without direct I/O from the start.
    struct stat st;
    if ((clean_flags & O_DIRECT) && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        clean_flags &= ~static_cast<uint32_t>(O_DIRECT);
    mode_t perm = mode == 0xffff ? 0644 : mode;
    int opened = ::open(path.c_str(), static_cast<int>(access | creation | clean_flags), perm);
    if (opened >= 0) {
        fd = opened;
        is_open = true;
        if (flags & RK_FLAG_DELETE_ON_CLOSE) unlink(name);
        // Written through such a name, standard output carries data: texts
        // go to standard error from now on, as with "-".
        if ((access & 3) != 0 && rk_stream_of_name(name) == STDOUT_FILENO)
            redirect_stdout_to_stderr(fd);
        return 0;
    }
    int failure = errno;
    // A creating open of a file that exists (O_CREAT with O_EXCL): open the
    // existing file instead.
    if (failure == EEXIST && (creation & O_CREAT))
        return open(name, access, creation & ~static_cast<uint32_t>(O_CREAT), clean_flags, 0xffff);
    // A file system without direct I/O: open it buffered.
    if (failure == EINVAL && (flags & O_DIRECT))
        return open(name, access, creation, clean_flags & ~static_cast<uint32_t>(O_DIRECT), 0xffff);

    if (!silent) report_open_failure(name, failure);
    error = static_cast<uint32_t>(failure);
    return failure;
}

void rk_file::report_open_failure(const char* name, int failure) {
    std::wstring text = L"open(" + wide_text(name) + L")";
    if (text.size() > OPEN_MESSAGE_MAX) text.resize(OPEN_MESSAGE_MAX);
    print_format_inline(failure, text.c_str());
}

int rk_file::open_stdio(const char* name, bool for_write) {
    if (is_open) return -1;
    if (!is_stdio(name)) return -1;
    const int stream = for_write ? STDOUT_FILENO : STDIN_FILENO;
    // A stream that was closed at start is /dev/null now, not the stream
    // the name stands for.
    if (console_closed_at_start(stream)) return EBADF;
    const int copy = dup(stream);
    if (copy < 0) return errno;
    fd = copy;
    is_open = true;
    // The handle keeps the process's standard output for the data; texts
    // for standard output go to standard error from now on, so that none of
    // them enters the data stream.
    if (for_write) redirect_stdout_to_stderr(copy);
    return 0;
}

int rk_file::reopen(rk_file* source, uint32_t access, uint32_t share, uint32_t flags) {
    if (is_open) return -1;
    int copy = dup(source->fd);
    if (copy < 0) {
        error = static_cast<uint32_t>(errno);
        return static_cast<int>(error);
    }
    fcntl(copy, F_SETFL, static_cast<int>(access | share | flags));
    fd = copy;
    is_open = true;
    error = 0;
    return 0;
}

int rk_file::close() {
    if (!is_open) return -1;
    is_open = false;
    if (!shared) {
        console_forget_fd(fd);
        ::close(fd);
    }
    shared = false;
    fd = -1;
    return 0;
}

rk_kind rk_file::kind() {
    struct stat st;
    if (fstat(fd, &st) != 0) return rk_kind::stream;
    if (S_ISREG(st.st_mode)) return rk_kind::file;
    return is_device(st) ? rk_kind::device : rk_kind::stream;
}

int rk_file::leave_direct_io() {
    // The status flags belong to the open file, not to the descriptor: no
    // second descriptor is needed, so that the switch works with no
    // descriptor left.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_DIRECT) && fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0)) {
        error = static_cast<uint32_t>(errno);
        return static_cast<int>(error);
    }
    error = 0;
    return 0;
}

int rk_file::enter_direct_io() {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_DIRECT) && fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)) {
        error = static_cast<uint32_t>(errno);
        return static_cast<int>(error);
    }
    error = 0;
    return 0;
}

bool rk_file::direct_io() {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

bool rk_file::appends() {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

namespace {

constexpr long CACHESTAT_CALL = 451;  // cachestat(2) on x86-64
constexpr uint64_t PAGE = 4096;

struct cachestat_range {
    uint64_t off;
    uint64_t len;  // 0: to the end of the file
};
struct cachestat_counts {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};

// Pages of fd in the page cache, or -1 when the kernel cannot tell.
int64_t cached_pages(int fd, uint64_t size) {
    cachestat_range range{0, 0};
    cachestat_counts counts{};
    if (syscall(CACHESTAT_CALL, fd, &range, &counts, 0) == 0)
        return static_cast<int64_t>(counts.nr_cache);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    std::vector<unsigned char> resident((size + PAGE - 1) / PAGE);
    int64_t pages = -1;
    if (mincore(map, size, resident.data()) == 0) {
        pages = 0;
        for (unsigned char r : resident) pages += r & 1;
    }
    munmap(map, size);
    return pages;
}

}  // namespace

bool rk_file::mostly_cached() {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    const uint64_t pages = (static_cast<uint64_t>(st.st_size) + PAGE - 1) / PAGE;
    const int64_t cached = cached_pages(fd, static_cast<uint64_t>(st.st_size));
    // Almost all: at most one page in 64 missing.
    return cached >= 0 && static_cast<uint64_t>(cached) >= pages - pages / 64;
}

void rk_file::advise_sequential() { posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int rk_file::drop_cached_pages() {
    struct stat st;
    int failure = 0;
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (is_device(st))
        failure = ioctl(fd, BLKFLSBUF, 0) == 0 ? 0 : errno;
    else
        failure = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // returns the errno
    error = static_cast<uint32_t>(failure);
    return failure;
}

int rk_file::seek(int64_t offset, uint32_t origin) {
    error = lseek(fd, offset, static_cast<int>(origin)) < 0 ? static_cast<uint32_t>(errno) : 0;
    return static_cast<int>(error);
}

int64_t rk_file::get_file_pointer() {
    off_t position = lseek(fd, 0, SEEK_CUR);
    error = position < 0 ? static_cast<uint32_t>(errno) : 0;
    return position < 0 ? -1 : position;
}

int rk_file::set_eof() {
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        write_error = ALL_ONES;
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    error = 0;
    if (ftruncate(fd, position) != 0) {
        write_error = static_cast<uint32_t>(errno);
        return static_cast<int>(write_error);
    }
    return 0;
}

int64_t rk_file::get_size_file() {
    struct stat st;
    error = 0;
    if (fstat(fd, &st) != 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    if (st.st_size != 0) return st.st_size;
    return is_device(st) ? -1 : 0;
}

int64_t rk_file::get_size() {
    struct stat st;
    error = 0;
    if (fstat(fd, &st) != 0) {
        error = static_cast<uint32_t>(errno);
        return get_size_disk_volume();
    }
    if (st.st_size != 0 && st.st_size != -1) return st.st_size;
    if (st.st_size == -1 || is_device(st)) return get_size_disk_volume();
    return 0;
}

int64_t rk_file::size() {
    const int64_t size = get_size_file();
    return size == -1 ? get_size() : size;
}

int64_t rk_file::get_size_disk_volume() {
    struct stat st;
    error = 0;
    if (fstat(fd, &st) != 0) {
        error = static_cast<uint32_t>(errno);
        return 0;
    }
    if (st.st_size != 0) return st.st_size;
    if (is_device(st)) {
        uint64_t bytes = 0;
        error = ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? 0 : ALL_ONES;
        if (bytes != 0) return static_cast<int64_t>(bytes);
    }
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        error = static_cast<uint32_t>(errno);
        return 0;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) error = static_cast<uint32_t>(errno);
    lseek(fd, position, SEEK_SET);
    return end < 0 ? -1 : end;
}

int64_t rk_file::read(void* buffer, uint64_t length) {
    const int stop = stop_fd_for_peer(fd);
    if (stop >= 0) {
        if (const int wait_error = wait_for_peer(fd, stop, POLLIN)) {
            error = static_cast<uint32_t>(wait_error);
            return -1;
        }
    }
    ssize_t got = ::read(fd, buffer, length);
    if (got < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    return got;
}

int64_t rk_file::read_at(void* buffer, uint64_t length, int64_t offset) {
    ssize_t got = ::pread(fd, buffer, length, offset);
    if (got < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    return got;
}

int64_t rk_file::write(const void* buffer, uint64_t length) {
    // A system write may take only part of the buffer (a nearly full disk, a
    // signal, a call above the kernel's per-call limit): go on with the rest,
    // so that a return of length always means every byte was written.
    const char* next = static_cast<const char*>(buffer);
    uint64_t left = length;
    write_landed = 0;
    const int stop = stop_fd_for_peer(fd);
    bool nowait = true;
    while (left > 0) {
        ssize_t done =
            stop >= 0 ? write_to_peer(fd, stop, next, left, nowait) : ::write(fd, next, left);
        if (done < 0) {
            if (errno == EINTR && !(stop >= 0 && rk_stop_requested())) continue;
            write_error = static_cast<uint32_t>(errno);
            return -1;
        }
        if (done == 0) {
            write_error = ENOSPC;  // the system accepted no further byte
            return -1;
        }
        next += done;
        left -= static_cast<uint64_t>(done);
        write_landed += static_cast<uint64_t>(done);
    }
    return static_cast<int64_t>(length);
}

int rk_file::file_flush() {
    write_error = fsync(fd) == 0 ? 0 : static_cast<uint32_t>(errno);
    return static_cast<int>(write_error);
}

int rk_file::volume_flush() {
    fsync(fd);  // its outcome is not kept; the device request below decides
    struct stat st;
    if (fstat(fd, &st) != 0)
        write_error = static_cast<uint32_t>(errno);
    else if (!is_device(st))
        write_error = ALL_ONES;
    else
        write_error = ioctl(fd, BLKFLSBUF, 0) == 0 ? 0 : static_cast<uint32_t>(errno);
    return static_cast<int>(write_error);
}

int rk_file::volume_extended_access() {
    volume_flush();
    write_error = ALL_ONES;
    return -1;
}

int rk_file::volume_dismount() {
    volume_flush();
    write_error = ALL_ONES;
    return -1;
}

int rk_file::volume_unlock() {
    write_error = ALL_ONES;
    return -1;
}

int rk_file::disk_offline(bool /*offline*/) {
    // Taking a disk offline and bringing it back are both a re-read of its
    // partition table on Linux.
    struct stat st;
    if (fstat(fd, &st) != 0)
        write_error = static_cast<uint32_t>(errno);
    else if (!is_device(st))
        write_error = ALL_ONES;
    else
        write_error = ioctl(fd, BLKRRPART, 0) == 0 ? 0 : static_cast<uint32_t>(errno);
    return 0;
}

int rk_file::set_readonly(bool readonly) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        write_error = static_cast<uint32_t>(errno);
    } else if (!is_device(st)) {
        write_error = ALL_ONES;
    } else {
        int value = readonly ? 1 : 0;
        write_error = ioctl(fd, BLKROSET, &value) == 0 ? 0 : static_cast<uint32_t>(errno);
    }
    return static_cast<int>(write_error);
}

int rk_file::init_move(rk_file& other) {
    if (is_open || !other.is_open) return -1;
    *this = other;
    other.destroy();
    error = 0;
    is_open = true;
    return 0;
}

int rk_file::init_clone(rk_file& other) {
    if (is_open || !other.is_open) return -1;
    *this = other;
    shared = true;
    error = 0;
    is_open = true;
    return 0;
}

void rk_file::destroy() {
    fd = -1;
    is_open = false;
    silent = false;
    shared = false;
    error = 0;
    write_error = 0;
    info = {};
}

int rk_file::lock(bool shared_lock) {
    struct flock request = {};
    request.l_type = shared_lock ? F_RDLCK : F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // to the end of the file, however it grows
    return retry_eintr([&] { return fcntl(fd, F_SETLKW, &request); });
}

int rk_file::unlock() {
    struct flock request = {};
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    return retry_eintr([&] { return fcntl(fd, F_SETLKW, &request); });
}

int rk_file::lock_bsd(bool shared_lock) {
    return retry_eintr([&] { return flock(fd, shared_lock ? LOCK_SH : LOCK_EX); });
}

int rk_file::unlock_bsd() {
    return retry_eintr([&] { return flock(fd, LOCK_UN); });
}

bool rk_file::is_directory() {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

rk_file_info* rk_file::get_info() {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        info = {};
        return nullptr;
    }
    info.size = st.st_size;
    info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    info.directory = S_ISDIR(st.st_mode);
    return &info;
}

rk_file_time rk_file::get_time_modified() {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = static_cast<uint32_t>(errno);
        return {0, 0};
    }
    error = 0;
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

rk_file_time rk_file::get_time_created() {
    error = ALL_ONES;
    return {0, 0};
}

int rk_file_logical_block_size(rk_file& file, uint32_t& bytes) {
    if (!file.is_open) return -1;
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        file.error = static_cast<uint32_t>(errno);
        return static_cast<int>(file.error);
    }
    if (!S_ISBLK(st.st_mode)) return -1;
    int size = 0;
    if (ioctl(file.fd, BLKSSZGET, &size) != 0) {
        file.error = static_cast<uint32_t>(errno);
        return static_cast<int>(file.error);
    }
    file.error = 0;
    bytes = static_cast<uint32_t>(size);
    return 0;
}

namespace {

// Six characters of [A-Za-z0-9] for a new file's name, from the kernel's
// random source (the clock and the process id where it gives nothing).
std::string unique_suffix() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        static uint64_t counter = 0;
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^
                       ++counter * 0x9E3779B97F4A7C15ull;
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(mix);
            mix = mix >> 8 | mix << 56;
        }
    }
    std::string suffix;
    for (uint8_t b : bytes) suffix += letters[b % (sizeof letters - 1)];
    return suffix;
}

// Syncs the directory that holds `name`, so that a rename in it lasts.
int sync_directory_of(const char* name) {
    const std::string path(name);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int failure = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return failure;
}

}  // namespace

int rk_file_create_replacing(rk_file& file, const char* name, uint32_t access, uint32_t flags,
                             std::string& temp) {
    temp.clear();
    if (file.is_open) return EBUSY;
    uint32_t clean = flags & ~MARKER_FLAGS;
    // A name taken meanwhile (by chance or by another user) is tried again
    // with another suffix; any other failure ends the attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = std::string(name) + "." + unique_suffix();
        const int opened = ::open(candidate.c_str(),
                                  static_cast<int>(access | clean | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC),
                                  0644);
        if (opened >= 0) {
            file.fd = opened;
            file.is_open = true;
            file.error = 0;
            temp = candidate;
            return 0;
        }
        if (errno == EINVAL && (clean & O_DIRECT)) {
            clean &= ~static_cast<uint32_t>(O_DIRECT);  // no direct I/O on this file system
            --attempt;
            continue;
        }
        if (errno != EEXIST) break;
    }
    file.error = static_cast<uint32_t>(errno);
    return static_cast<int>(file.error);
}

int rk_file_commit_replacing(std::string& temp, const char* name, bool durable) {
    if (temp.empty()) return 0;
    int failure = rename(temp.c_str(), name) == 0 ? 0 : errno;
    if (failure != 0) unlink(temp.c_str());
    temp.clear();
    if (failure == 0 && durable) failure = sync_directory_of(name);
    return failure;
}

void rk_file_discard_replacing(std::string& temp) {
    if (!temp.empty()) unlink(temp.c_str());
    temp.clear();
}

int rk_file_probe_replacing(const char* name) {
    rk_file probe;
    std::string temp;
    const int failure = rk_file_create_replacing(probe, name, O_WRONLY, 0, temp);
    probe.close();
    rk_file_discard_replacing(temp);
    return failure;
}

int rk_file_replace(const char* path, const void* data, uint64_t length) {
    rk_file file;
    std::string temp;
    if (const int error = rk_file_create_replacing(file, path, O_WRONLY, 0, temp)) return error;
    int error = 0;
    if (file.write(data, length) != static_cast<int64_t>(length))
        error = static_cast<int>(file.write_error);
    else if (file.file_flush() != 0)
        error = static_cast<int>(file.write_error);
    file.close();
    if (error == 0) error = rk_file_commit_replacing(temp, path, true);
    rk_file_discard_replacing(temp);
    return error;
}
