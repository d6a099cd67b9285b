// rk_sparse: holes of regular files and the zeroing operation of block
// devices, for copies that neither read holes nor write zeros.
#pragma once
#include <cstdint>

class rk_file;

// Where data of the regular file behind h starts at or after offset
// (SEEK_DATA): that offset; INT64_MAX when only a hole follows; -1 when the
// file system cannot tell (the caller then reads). The file position is
// kept.
int64_t rk_next_data(rk_file& h, int64_t offset);
// Where the data at offset ends (SEEK_HOLE): the offset of the next hole,
// the file's end at the latest; -1 when the file system cannot tell. The
// file position is kept.
int64_t rk_next_hole(rk_file& h, int64_t offset);
// Whether writes to h land where it is positioned and may leave holes: a
// regular file not opened for appending.
bool rk_can_keep_holes(rk_file& h);
// Gives the blocks of [offset, offset + length) of a regular file back to
// the file system; they read as zeros and the length stays. 0, or the errno
// (EOPNOTSUPP where the file system has no holes).
int rk_punch_hole(rk_file& h, int64_t offset, uint64_t length);
// Zeroes [offset, offset + length) of a block device by its zeroing
// operation (BLKZEROOUT: write-zeroes, or discard-and-zero where the device
// has it; the kernel writes zeros itself where it has neither). Offset and
// length are multiples of 512. 0, or the errno.
int rk_zero_out(rk_file& h, uint64_t offset, uint64_t length);
// Writes zeros over [offset, offset + length) of h, in positioned writes
// from an aligned buffer of zeros (direct I/O). 0, or the errno (ENOSPC when
// the target took no further byte).
int rk_write_zeros(rk_file& h, int64_t offset, uint64_t length);
// The largest length a file of this process may be given (the file size
// limit, RLIMIT_FSIZE); -1 when there is none.
int64_t rk_file_size_limit();
