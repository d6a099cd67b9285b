// rk_block: BLKSSZGET for the sector narrowing of unreadable blocks; the
// identity of names and descriptors (stat, LOOP_GET_STATUS64) for the
// same-file guard; the holders of a busy block device from the mount table,
// sysfs and the swap list.
#include "platform/rk_block.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/rk_file_io.h"
#include "platform/rk_print.h"

uint64_t rk_logical_block_size(const rk_file& h) {
    constexpr uint64_t FALLBACK_SECTOR_BYTES = 512;
    if (!h.is_open) return FALLBACK_SECTOR_BYTES;
    struct stat st;
    if (fstat(h.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return FALLBACK_SECTOR_BYTES;
    int size = 0;
    if (ioctl(h.fd, BLKSSZGET, &size) != 0 || size < 512 || (size & (size - 1)) != 0)
        return FALLBACK_SECTOR_BYTES;
    return static_cast<uint64_t>(size);
}

namespace {

constexpr unsigned LOOP_DEVICE_MAJOR = 7;

// Whether the block device rdev is a loop device or a partition of one, so
// that the loop request means what it says (other drivers may take its
// number for something else).
bool is_loop(dev_t rdev) {
    if (major(rdev) == LOOP_DEVICE_MAJOR) return true;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)), ec);
    if (ec) return false;
    return std::filesystem::exists(self / "loop", ec) ||
           (std::filesystem::exists(self / "partition", ec) &&
            std::filesystem::exists(self.parent_path() / "loop", ec));
}

// The first line of a small file (a sysfs attribute); empty when unreadable.
std::string first_line_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

uint64_t rk_block_disk_of(uint64_t rdev, const char* root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const dev_t number = static_cast<dev_t>(rdev);
    const fs::path self = fs::canonical(fs::path(root ? root : "/sys") / "dev/block" /
                                            (std::to_string(major(number)) + ":" +
                                             std::to_string(minor(number))),
                                        ec);
    if (ec || !fs::exists(self / "partition", ec)) return 0;
    unsigned ma = 0, mi = 0;
    if (sscanf(first_line_of(self.parent_path() / "dev").c_str(), "%u:%u", &ma, &mi) != 2)
        return 0;
    const uint64_t disk = makedev(ma, mi);
    return disk != rdev ? disk : 0;
}

namespace {

// A block device by its number (and its disk's, for a partition), or a
// file by its device and inode.
rk_object object_of(bool block, uint64_t dev, uint64_t ino, uint64_t rdev) {
    rk_object o;
    o.block = block;
    if (block) {
        o.rdev = rdev;
        o.disk_rdev = rk_block_disk_of(rdev);
    } else {
        o.dev = dev;
        o.ino = ino;
    }
    return o;
}

rk_object object_of_stat(const struct stat& st) {
    return object_of(S_ISBLK(st.st_mode), st.st_dev, st.st_ino, st.st_rdev);
}

// What the loop device open on fd is over (LOOP_GET_STATUS64, which names
// the backing object by device and inode however it was reached); false
// when it says nothing.
bool loop_backing(int fd, rk_object& back) {
    struct loop_info64 info {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return false;
    back = object_of(info.lo_rdevice != 0, info.lo_device, info.lo_inode, info.lo_rdevice);
    return true;
}

// The loop device numbered rdev opened to ask for its status: its node is
// found by the kernel's name for it (sysfs uevent, DEVNAME) and must have
// that number; -1 when there is none.
int open_loop_of(uint64_t rdev) {
    const dev_t number = static_cast<dev_t>(rdev);
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major(number)) + ":" +
                         std::to_string(minor(number)) + "/uevent");
    std::string line, name;
    while (std::getline(uevent, line))
        if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
    if (name.empty() || name.find("..") != std::string::npos) return -1;
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The object of a stat record; a loop device (open on fd) also gets what it
// is over, level by level, as far as loop devices go.
rk_storage storage_of_stat(const struct stat& st, int fd, bool stream) {
    rk_storage s;
    if (stream && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return s;
    s.known = true;
    s.self = object_of_stat(st);
    if (!s.self.block || fd < 0 || !is_loop(st.st_rdev)) return s;
    rk_object back;
    if (!loop_backing(fd, back)) return s;
    s.under[s.levels++] = back;
    while (s.levels < rk_storage::MAX_LEVELS && back.block && is_loop(back.rdev)) {
        const int next = open_loop_of(back.rdev);
        if (next < 0) break;
        const bool found = loop_backing(next, back);
        close(next);
        if (!found) break;
        s.under[s.levels++] = back;
    }
    return s;
}

// The object of an open descriptor (fstat and, for a device, its loop
// status).
rk_storage storage_of_fd(int fd, bool stream) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return {};
    return storage_of_stat(st, fd, stream);
}

bool same_object(const rk_object& a, const rk_object& b) {
    if (a.block || b.block) return a.block && b.block && a.rdev == b.rdev;
    return a.dev == b.dev && a.ino == b.ino;
}

// Whether writing one of a and b can change the other: the same object, or
// block devices of which one is a partition of the other.
bool related(const rk_object& a, const rk_object& b) {
    if (same_object(a, b)) return true;
    return a.block && b.block &&
           ((a.disk_rdev != 0 && a.disk_rdev == b.rdev) || (b.disk_rdev != 0 && b.disk_rdev == a.rdev));
}

// Whether loop device `loop`, at any level, is over something related to
// `other`.
bool over(const rk_storage& loop, const rk_object& other) {
    for (int i = 0; i < loop.levels; ++i)
        if (related(loop.under[i], other)) return true;
    return false;
}

}  // namespace

rk_storage rk_storage_of_name(const char* name, bool for_write) {
    if (!name) return {};
    if (!rk_file::disallow_stdio && rk_file::is_stdio(name)) {
        const int stream = for_write ? STDOUT_FILENO : STDIN_FILENO;
        if (console_closed_at_start(stream)) return {};
        return storage_of_fd(stream, true);
    }
    // /dev/stdout and the like: what the stream was at start.
    const std::string path = rk_original_path(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    if (!S_ISBLK(st.st_mode) || !is_loop(st.st_rdev)) return storage_of_stat(st, -1, false);
    // The loop status needs the device open; reading it opens nothing else.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    rk_storage s = storage_of_stat(st, fd, false);
    if (fd >= 0) close(fd);
    return s;
}

rk_storage rk_storage_of(const rk_file& h, bool stream) {
    return h.is_open ? storage_of_fd(h.fd, stream) : rk_storage{};
}

rk_overlap rk_storage_overlap(const rk_storage& source, const rk_storage& target) {
    if (!source.known || !target.known) return rk_overlap::none;
    if (same_object(source.self, target.self)) return rk_overlap::same;
    if (over(target, source.self)) return rk_overlap::target_over_source;
    if (over(source, target.self)) return rk_overlap::source_over_target;
    const rk_object& s = source.self;
    const rk_object& t = target.self;
    if (s.block && t.block) {
        if (t.disk_rdev != 0 && t.disk_rdev == s.rdev) return rk_overlap::target_in_source;
        if (s.disk_rdev != 0 && s.disk_rdev == t.rdev) return rk_overlap::source_in_target;
    }
    // Two loop devices over one object (at any levels); two partitions of
    // one disk are two parts of what it is over.
    if (s.disk_rdev != 0 && s.disk_rdev == t.disk_rdev) return rk_overlap::none;
    for (int i = 0; i < target.levels; ++i)
        if (over(source, target.under[i])) return rk_overlap::same;
    return rk_overlap::none;
}

bool rk_is_block_device(const char* name) {
    struct stat st;
    return name && (rk_file::disallow_stdio || !rk_file::is_stdio(name)) &&
           stat(rk_original_path(name).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

namespace {

namespace fs = std::filesystem;

// A mount point as the mount table writes it, with its octal escapes
// ("\040" for a blank) turned back into characters.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](size_t k) { return text[k] >= '0' && text[k] <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct block_node {
    std::string name;    // the kernel's name: "loop3", "sdb1"
    std::string number;  // "major:minor"
    dev_t rdev;
};

// The device, its partitions (a whole disk) or its disk (a partition), from
// sysfs.
std::vector<block_node> related_nodes(dev_t rdev) {
    std::vector<block_node> nodes;
    std::error_code ec;
    const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    const fs::path self = fs::canonical("/sys/dev/block/" + number, ec);
    if (ec) return nodes;
    nodes.push_back({self.filename().string(), number, rdev});
    auto add = [&](const fs::path& dir) {
        const std::string n = first_line_of(dir / "dev");
        unsigned ma = 0, mi = 0;
        if (sscanf(n.c_str(), "%u:%u", &ma, &mi) == 2)
            nodes.push_back({dir.filename().string(), n, makedev(ma, mi)});
    };
    if (fs::exists(self / "partition", ec)) {
        add(self.parent_path());
        return nodes;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(self, ec))
        if (fs::exists(e.path() / "partition", ec)) add(e.path());
    return nodes;
}

void note(std::string& text, const std::string& what) {
    if (!text.empty()) text += "; ";
    text += what;
}

std::string holders_of(dev_t rdev) {
    const std::vector<block_node> nodes = related_nodes(rdev);
    std::string text;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point;
        fields >> id >> parent >> number >> root >> point;
        for (const block_node& n : nodes)
            if (n.number == number) note(text, n.name + " mounted on " + unescaped(point));
    }
    std::error_code ec;
    for (const block_node& n : nodes)
        for (const fs::directory_entry& e :
             fs::directory_iterator("/sys/class/block/" + n.name + "/holders", ec))
            note(text, n.name + " held by " + e.path().filename().string());
    std::ifstream swaps("/proc/swaps");
    for (std::string line; std::getline(swaps, line);) {
        struct stat sw;
        const std::string file = unescaped(line.substr(0, line.find_first_of(" \t")));
        if (stat(file.c_str(), &sw) != 0 || !S_ISBLK(sw.st_mode)) continue;
        for (const block_node& n : nodes)
            if (n.rdev == sw.st_rdev) note(text, n.name + " used as swap");
    }
    return text;
}

}  // namespace

std::string rk_block_holders(const char* name) {
    struct stat st;
    if (!name || stat(rk_original_path(name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    return holders_of(st.st_rdev);
}

std::string rk_block_holders(const rk_file& h) {
    struct stat st;
    if (!h.is_open || fstat(h.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    return holders_of(st.st_rdev);
}

int rk_block_claim(rk_file& claim, const rk_file& h) {
    struct stat st;
    if (claim.is_open || !h.is_open || fstat(h.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
    // Opening the descriptor's entry opens the device itself once more.
    const std::string entry = "/proc/self/fd/" + std::to_string(h.fd);
    const int fd = open(entry.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno;
    claim.fd = fd;
    claim.is_open = true;
    return 0;
}
