// rk_block: queries about the block device behind a handle.
#pragma once
#include <cstdint>

class rk_file;

// The logical block size of the device behind h (BLKSSZGET): the smallest
// unit it reads. 512 for a regular file, a stream, or when the request fails.
uint64_t rk_logical_block_size(const rk_file& h);
