// rk_tree: the walk of a directory tree for manifests, and the plain file
// calls that the digest pool makes for each file (open for reading, size,
// page-cache residence, direct I/O on or off, positioned reads, close).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What an entry of a walk is. Directories are walked, not listed.
enum class rk_entry_kind { file, symlink, device, fifo, socket, other, unreadable, loop };

struct rk_tree_entry {
    std::string path;  // relative to the root, '/' between the parts
    rk_entry_kind kind;
    uint64_t size = 0;    // bytes of a regular file
    uint64_t device = 0;  // identity of a regular file (st_dev, st_ino)
    uint64_t inode = 0;
    int error = 0;        // unreadable: the errno of the failed open or stat
};

// Walks the directory root and appends every entry below it that is not a
// directory, in no particular order: regular files, and what is no regular
// file (links, devices, FIFOs, sockets), which is never opened. Symbolic
// links are followed only when `follow` is set (a link that leads into a
// directory on its own path is a loop; one that leads nowhere unreadable).
// A directory that cannot be read is one unreadable entry. 0, or the errno
// when root itself is no directory that can be read.
int rk_walk_tree(const std::string& root, bool follow, std::vector<rk_tree_entry>& out);

// A file opened for reading by the digest pool.
struct rk_read_file {
    int fd = -1;
    uint64_t size = 0;
    bool regular = false;  // a regular file; anything else is closed again
    bool direct = false;   // direct I/O is on
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Opens path for reading without waiting (a FIFO put in a file's place
// never blocks the open) and takes its size and identity. A file that is
// not mostly in the page cache gets direct I/O when `direct` is asked for
// and the file system allows it. 0, or the errno (the file is closed).
int rk_open_read(const std::string& path, bool direct, rk_read_file& file);
void rk_close_read(rk_read_file& file);
// One positioned read: the count, or the negated errno.
int64_t rk_read_at(int fd, void* buffer, uint64_t length, uint64_t offset);
// Identity of a named file (st_dev, st_ino), following links; false when
// it cannot be found.
bool rk_identity(const std::string& path, uint64_t& device, uint64_t& inode);
// Identity of an open descriptor (standard output); false when none.
bool rk_fd_identity(int fd, uint64_t& device, uint64_t& inode);
// Processors this process may run on (at least 1).
unsigned rk_processors();
