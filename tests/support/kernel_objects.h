// Test support: kernel objects that tests set up and take down themselves:
// loop block devices over files, and small file systems that fill up
// (ENOSPC). Each class acquires its object in the constructor and releases it
// in the destructor; ok() tells whether the constructor succeeded and
// error() why not. They need root.
#pragma once
#include <cstdint>
#include <string>

// A new directory /tmp/<prefix>-XXXXXX that only its owner may enter; empty
// when it could not be made.
std::string make_private_dir(const char* prefix);
// A private directory (as above) with an empty "mnt" directory in it: sets
// base and mountpoint and returns true, or sets error and returns false.
bool make_mount_point(const char* prefix, std::string& base, std::string& mountpoint,
                      std::string& error);

// A loop block device over a file (losetup -f --show). Over a file of the
// EIO file system both loop modes work: without direct I/O the loop driver
// forwards a 1 MiB read in pieces of about 512 KiB (544768 and 503808 bytes
// here), with direct I/O in pieces of 512 KiB; either way a direct read of
// the device fails as a whole with EIO when one of its pieces does, as a
// read over a bad sector of a disk does.
class LoopDevice {
public:
    // partscan: the kernel scans the device for partitions (losetup -P), so
    // that a re-read of its partition table is allowed.
    explicit LoopDevice(const std::string& file, bool read_only = false, bool direct_io = false,
                        bool partscan = false);
    ~LoopDevice();  // losetup -d
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return device_; }

private:
    std::string device_;
    std::string error_;
};

// A small file system mounted on a fresh directory: tmpfs of the given size,
// or ext4 on a loop device over an image file of that size.
class SmallFs {
public:
    enum Kind { TMPFS, EXT4 };
    SmallFs(Kind kind, uint64_t bytes);
    ~SmallFs();  // umount, removes the directory and the image
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return mountpoint_; }

private:
    std::string base_;
    std::string mountpoint_;
    bool mounted_ = false;
    std::string error_;
};

