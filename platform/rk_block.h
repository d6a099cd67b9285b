// rk_block: queries about the block device behind a handle, what a name or
// a descriptor really is (for the guard against writing over the source),
// and who holds a block device that cannot be opened exclusively.
#pragma once
#include <cstdint>
#include <string>

class rk_file;

// The logical block size of the device behind h (BLKSSZGET): the smallest
// unit it reads. 512 for a regular file, a stream, or when the request fails.
uint64_t rk_logical_block_size(const rk_file& h);

// One object under a name: a regular file (device and inode) or a block
// device (its number, and for a partition the number of its whole disk).
struct rk_object {
    bool block = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t rdev = 0;
    uint64_t disk_rdev = 0;  // a partition: the number of its whole disk
};

// What a file name or an open descriptor stands for: the object, and for a
// loop device what it reads and writes, level by level: the file or device
// it is over, and where that is a loop device too, what that one is over.
struct rk_storage {
    static constexpr int MAX_LEVELS = 8;
    bool known = false;  // false: nothing to compare (a missing name, say)
    rk_object self;
    int levels = 0;      // objects under self (0: no loop device)
    rk_object under[MAX_LEVELS];
};

// The device number of the whole disk that the block device rdev is a
// partition of, from sysfs under root (its dev/block/MAJ:MIN entry has a
// "partition" file; its parent directory is the disk, with its own "dev");
// 0 when rdev is no partition or sysfs does not say.
uint64_t rk_block_disk_of(uint64_t rdev, const char* root = "/sys");

// The object that name reaches (links followed). A standard-stream name
// ("-", "con", "CON") stands for standard input (a source) or standard
// output (for_write): the object on that descriptor, known only when it
// holds bytes that a write overwrites (a regular file or a block device; a
// pipe, socket or terminal on both descriptors is no single file), and not
// when the stream was closed at start.
rk_storage rk_storage_of_name(const char* name, bool for_write);
// The object an open handle is on; stream: the handle is a standard stream
// (as above, only a regular file or a block device is known).
rk_storage rk_storage_of(const rk_file& h, bool stream);

// How the objects of a source and a target overlap: not at all, the same
// object (also two loop devices over one object), one is a loop device over
// the other (or over a partition of it, or over the disk it is a partition
// of, at any level), or one is a partition of the other (a whole disk).
enum class rk_overlap {
    none,
    same,
    target_over_source,
    source_over_target,
    target_in_source,
    source_in_target
};
rk_overlap rk_storage_overlap(const rk_storage& source, const rk_storage& target);

// Whether name (not a standard-stream name) is a block device now.
bool rk_is_block_device(const char* name);
// Who holds the block device name, its partitions or, for a partition, its
// disk, as far as the system tells: "loop3 mounted on /mnt/a", "sdb1 held
// by dm-0", "sdb2 used as swap", joined by "; ". Empty when none is found
// (another program opened it exclusively).
std::string rk_block_holders(const char* name);
std::string rk_block_holders(const rk_file& h);
// Claims the block device that h is open on (standard output, say) as an
// exclusive open would: claim is opened on it again with O_EXCL and holds
// the device until it is closed. 0; -1 when h is on no block device; else
// the errno (EBUSY: mounted or held; claim stays closed).
int rk_block_claim(rk_file& claim, const rk_file& h);
