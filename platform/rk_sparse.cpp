/*
 * Looks for data and holes in files, releases file blocks and zeroes ranges, each through system
 * calls on the descriptor in rk_file. The two searches share one helper that restores the file
 * position, and the zero writer uses explicit offsets, so none of them disturbs sequential I/O on
 * the same descriptor.
 */
#include "platform/rk_sparse.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rk_file_io.h"

namespace {

int64_t seek_keeping_position(rk_file& h, int64_t offset, int whence) {
    const off_t here = lseek(h.fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    const off_t found = lseek(h.fd, offset, whence);
    // Saved before the restoring lseek, which may overwrite errno.
    const int error = errno;
    if (lseek(h.fd, here, SEEK_SET) < 0) return -1;
    if (found >= 0) return found;
    // ENXIO from SEEK_DATA means no data from offset on. SEEK_HOLE gives it only for an offset at
    // or past the end, so there it stays a plain failure.
    return whence == SEEK_DATA && error == ENXIO ? INT64_MAX : -1;
}

constexpr size_t ZERO_BYTES = 1u << 20;

}  // namespace

int64_t rk_next_data(rk_file& h, int64_t offset) {
    return seek_keeping_position(h, offset, SEEK_DATA);
}

int64_t rk_next_hole(rk_file& h, int64_t offset) {
    return seek_keeping_position(h, offset, SEEK_HOLE);
}

bool rk_can_keep_holes(rk_file& h) {
    struct stat st;
    if (fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(h.fd, F_GETFL);
    // Linux appends even positioned writes under O_APPEND, so a skipped range would leave no hole.
    return flags >= 0 && (flags & O_APPEND) == 0;
}

int rk_punch_hole(rk_file& h, int64_t offset, uint64_t length) {
    if (fallocate(h.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                  static_cast<off_t>(length)) == 0)
        return 0;
    return errno;
}

int rk_zero_out(rk_file& h, uint64_t offset, uint64_t length) {
    uint64_t range[2] = {offset, length};
    if (ioctl(h.fd, BLKZEROOUT, range) == 0) return 0;
    return errno;
}

int rk_write_zeros(rk_file& h, int64_t offset, uint64_t length) {
    // Allocated once, on the first call, and kept for the whole process; a failed allocation is
    // kept too, so later calls also return ENOMEM.
    static void* zeros = [] {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, ZERO_BYTES) != 0) return static_cast<void*>(nullptr);
        memset(p, 0, ZERO_BYTES);
        return p;
    }();
    if (!zeros) return ENOMEM;
    while (length != 0) {
        const size_t chunk = length < ZERO_BYTES ? static_cast<size_t>(length) : ZERO_BYTES;
        const ssize_t put = pwrite(h.fd, zeros, chunk, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        // Without this return, a write that makes no progress would repeat forever.
        if (put == 0) return ENOSPC;
        offset += put;
        length -= static_cast<uint64_t>(put);
    }
    return 0;
}

int64_t rk_file_size_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}
