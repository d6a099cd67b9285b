// rk_block: BLKSSZGET for the sector narrowing of unreadable blocks.
#include "platform/rk_block.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/rk_file_io.h"

uint64_t rk_logical_block_size(const rk_file& h) {
    constexpr uint64_t fallback = 512;
    if (!h.is_open) return fallback;
    struct stat st;
    if (fstat(h.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return fallback;
    int size = 0;
    if (ioctl(h.fd, BLKSSZGET, &size) != 0 || size < 512 || (size & (size - 1)) != 0)
        return fallback;
    return static_cast<uint64_t>(size);
}
