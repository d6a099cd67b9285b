// rk_tree: the walk of a directory tree and the file calls of the pool.
#include "platform/rk_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

constexpr uint64_t PAGE = 4096;

#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

struct cachestat_range {
    uint64_t off;
    uint64_t len;
};
struct cachestat_counts {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

// Whether (almost) every page of the file is cached; false when the kernel
// cannot tell (the file then takes direct I/O).
bool mostly_cached(int fd, uint64_t size) {
    if (size == 0) return true;
    cachestat_range range{0, 0};
    cachestat_counts counts{};
    if (syscall(__NR_cachestat, fd, &range, &counts, 0) != 0) return false;
    const uint64_t pages = (size + PAGE - 1) / PAGE;
    return counts.nr_cache >= pages - pages / 64;
}

rk_entry_kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return rk_entry_kind::file;
    if (S_ISLNK(mode)) return rk_entry_kind::symlink;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return rk_entry_kind::device;
    if (S_ISFIFO(mode)) return rk_entry_kind::fifo;
    if (S_ISSOCK(mode)) return rk_entry_kind::socket;
    return rk_entry_kind::other;
}

int open_path(const std::string& path, int flags);

// Directories deeper than this are not held open while their
// subdirectories are walked, so that no depth runs out of descriptors.
constexpr size_t HELD_DEPTH = 64;

struct Walk {
    std::string root;
    bool follow;
    std::vector<rk_tree_entry>& out;
    std::vector<std::pair<dev_t, ino_t>> path_dirs;  // directories from the root to here

    void unreadable(const std::string& rel, int error) {
        rk_tree_entry e;
        e.path = rel;
        e.kind = rk_entry_kind::unreadable;
        e.error = error;
        out.push_back(e);
    }

    // One entry of the directory open on at (whose path is rel): a
    // subdirectory onto subdirs, anything else onto out.
    void entry(int at, const std::string& name, const std::string& rel,
               std::vector<std::string>& subdirs) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (fstatat(at, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            struct stat link;
            // A link that leads nowhere, or round in a circle of links.
            const bool is_link = fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(link.st_mode);
            rk_tree_entry e;
            e.path = path;
            e.kind = is_link && error == ELOOP ? rk_entry_kind::loop : rk_entry_kind::unreadable;
            e.error = error;
            out.push_back(e);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            bool loop = false;
            for (const auto& p : path_dirs) loop = loop || (p.first == st.st_dev && p.second == st.st_ino);
            if (loop) {
                rk_tree_entry e;
                e.path = path;
                e.kind = rk_entry_kind::loop;
                e.error = ELOOP;
                out.push_back(e);
            } else {
                subdirs.push_back(name);
            }
            return;
        }
        rk_tree_entry e;
        e.path = path;
        e.kind = kind_of(st.st_mode);
        e.size = static_cast<uint64_t>(st.st_size);
        e.device = st.st_dev;
        e.inode = st.st_ino;
        out.push_back(e);
    }

    // Walks the directory open on fd (closed here), whose path below the
    // root is rel ("" for the root).
    void directory(int fd, const std::string& rel) {
        DIR* dir = fdopendir(fd);
        if (!dir) {
            unreadable(rel, errno);
            close(fd);
            return;
        }
        std::vector<std::string> subdirs;
        // errno is cleared before each readdir: only its own failure may
        // be left there when it ends, not that of a link stat'ed below.
        for (;;) {
            errno = 0;
            dirent* d = readdir(dir);
            if (!d) break;
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            entry(dirfd(dir), name, rel, subdirs);
        }
        const int read_error = errno;
        // The subdirectories are opened from this one, one at a time, so
        // that the descriptors held grow with the depth only; past
        // HELD_DEPTH this one is closed and opened again by its path for
        // each of them.
        const bool held = path_dirs.size() < HELD_DEPTH;
        if (!held) {
            closedir(dir);
            dir = nullptr;
        }
        for (const std::string& name : subdirs) {
            const std::string path = rel.empty() ? name : rel + "/" + name;
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
            const int parent = held ? dirfd(dir) : reopen(rel);
            if (parent < 0) {
                unreadable(path, errno);
                continue;
            }
            const int sub = openat(parent, name.c_str(), flags);
            if (!held) {
                const int error = errno;
                close(parent);
                errno = error;
            }
            if (sub < 0) {
                unreadable(path, errno);
                continue;
            }
            struct stat st;
            fstat(sub, &st);
            path_dirs.emplace_back(st.st_dev, st.st_ino);
            directory(sub, path);
            path_dirs.pop_back();
        }
        if (read_error != 0) unreadable(rel, read_error);
        if (dir) closedir(dir);
    }

    // The directory rel (the last of path_dirs) opened again by its path;
    // ENOENT when another directory took its place meanwhile.
    int reopen(const std::string& rel) {
        const int fd = open_path(root + "/" + rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != path_dirs.back().first || st.st_ino != path_dirs.back().second) {
            close(fd);
            errno = ENOENT;
            return -1;
        }
        return fd;
    }
};

// open(2) of a path too long for the kernel to take whole (a deep tree
// passes PATH_MAX): the directories along it are opened one after another,
// each from the one before, and the last part from the last of them. Links
// on the way are followed as open(2) follows them.
int open_by_parts(const std::string& path, int flags) {
    int dir = path.front() == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    if (path.front() == '/' && dir < 0) return -1;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos) {
            const int fd = openat(dir, part.empty() ? "." : part.c_str(),
                                  slash == std::string::npos ? flags : flags | O_DIRECTORY);
            const int error = errno;
            if (dir != AT_FDCWD) close(dir);
            errno = error;
            return fd;
        }
        start = slash + 1;
        if (part.empty()) continue;
        const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        if (dir != AT_FDCWD) close(dir);
        if (next < 0) {
            errno = error;
            return -1;
        }
        dir = next;
    }
}

// open(2), and by parts when the path is too long to be taken whole.
int open_path(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENAMETOOLONG || path.empty()) return fd;
    return open_by_parts(path, flags);
}

}  // namespace

int rk_walk_tree(const std::string& root, bool follow, std::vector<rk_tree_entry>& out) {
    const int fd = open_path(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    Walk walk{root, follow, out, {{st.st_dev, st.st_ino}}};
    walk.directory(fd, "");
    return 0;
}

int rk_open_read(const std::string& path, bool direct, rk_read_file& file) {
    file = rk_read_file();
    const int fd = open_path(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    file.fd = fd;
    file.regular = S_ISREG(st.st_mode);
    file.size = static_cast<uint64_t>(st.st_size);
    file.device = st.st_dev;
    file.inode = st.st_ino;
    if (!file.regular) {
        close(fd);
        file.fd = -1;
        return S_ISDIR(st.st_mode) ? EISDIR : 0;
    }
    // Reads wait for the disk as for any file; only the open was not to wait.
    int flags = O_RDONLY;
    if (direct && !mostly_cached(fd, file.size) && fcntl(fd, F_SETFL, O_RDONLY | O_DIRECT) == 0)
        file.direct = true;
    else if (fcntl(fd, F_SETFL, flags) != 0) {
        const int error = errno;
        rk_close_read(file);
        return error;
    }
    return 0;
}

void rk_close_read(rk_read_file& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
}

int64_t rk_read_at(int fd, void* buffer, uint64_t length, uint64_t offset) {
    for (;;) {
        const ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (got >= 0) return got;
        if (errno != EINTR) return -errno;
    }
}

bool rk_identity(const std::string& path, uint64_t& device, uint64_t& inode) {
    struct stat st;
    const int fd = open_path(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const int got = fstat(fd, &st);
    close(fd);
    if (got != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool rk_fd_identity(int fd, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

unsigned rk_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}
