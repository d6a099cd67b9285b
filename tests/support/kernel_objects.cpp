/*
 * Builds loop devices and small mounted file systems by running the system's own tools through
 * run_command. A constructor reports a failed tool in error_, and the destructor undoes only what
 * was recorded as acquired: device_ for a loop device, mounted_ and base_ for a file system. The
 * steps that compete with parallel tests for loop devices are tried up to 20 times, 100 ms apart.
 */
#include "kernel_objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "run_tarn.h"

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string make_private_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable copy that ends in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool make_mount_point(const char* prefix, std::string& base, std::string& mountpoint,
                      std::string& error) {
    // base is set before the mkdir below, so a caller can still remove the directory after a false
    // return, as ~SmallFs does.
    base = make_private_dir(prefix);
    if (base.empty()) {
        error = "mkdtemp failed";
        return false;
    }
    mountpoint = base + "/mnt";
    if (mkdir(mountpoint.c_str(), 0755) != 0) {
        error = "mkdir of the mount point failed";
        return false;
    }
    return true;
}

LoopDevice::LoopDevice(const std::string& file, bool read_only, bool direct_io, bool partscan) {
    std::vector<std::string> argv{"losetup", "-f", "--show"};
    if (read_only) argv.push_back("-r");
    if (partscan) argv.push_back("-P");
    argv.push_back(direct_io ? "--direct-io=on" : "--direct-io=off");
    argv.push_back(file);
    // Parallel tests race for free devices; losetup then fails with EBUSY.
    for (int attempt = 0; attempt < 20; ++attempt) {
        RunResult r = run_command(argv);
        if (r.status == 0 && r.out.rfind("/dev/loop", 0) == 0) {
            device_ = trimmed(r.out);
            // A failed earlier attempt left its message here. ok() looks at nothing but error_, so
            // success has to clear it.
            error_.clear();
            return;
        }
        error_ = "losetup failed: " + r.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

LoopDevice::~LoopDevice() {
    if (!device_.empty()) run_command({"losetup", "-d", device_});
}

SmallFs::SmallFs(Kind kind, uint64_t bytes) {
    if (!make_mount_point("tarn-smallfs", base_, mountpoint_, error_)) return;
    RunResult r;
    if (kind == TMPFS) {
        r = run_command({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tarn-test",
                         mountpoint_});
    } else {
        const std::string image = base_ + "/fs.img";
        r = run_command({"truncate", "-s", std::to_string(bytes), image});
        if (r.status == 0)
            r = run_command({"mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image});
        // The loop device behind the mount is taken from a pool that
        // parallel tests share; a lost race is retried.
        for (int attempt = 0; r.status == 0 && attempt < 20; ++attempt) {
            RunResult m = run_command({"mount", "-o", "loop", image, mountpoint_});
            if (m.status == 0) break;
            // Only the last failure is copied to r. Until then r keeps the status 0 of mkfs.ext4,
            // which the loop condition needs for another attempt.
            if (attempt == 19) r = m;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (r.status != 0) {
        error_ = "mounting the small file system failed: " + r.err;
        return;
    }
    mounted_ = true;
}

SmallFs::~SmallFs() {
    if (mounted_) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (run_command({"umount", mountpoint_}).status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Runs after a failed mount too, since base_ is set as soon as the directory exists.
    if (!base_.empty()) run_command({"rm", "-rf", base_});
}

