// The peak level of 16-bit samples and their scaling (app/audio/normalize.cpp):
// used by the digest stage (-p) and by the normalisation run.
#pragma once
#include <cstdint>

#include "platform/rk_file_io.h"

struct Options;
struct Plan;

// Peak magnitude (0..32768) of count signed 16-bit samples, walked from the
// last to the first, starting from peak; returns at once above 32766.
int32_t peakDetector(const int16_t* samples, uint64_t count, int32_t peak);
// Scales the samples in place by (target * 65536 / peak) >> 16. Returns 0.
int peakNormalize(int16_t* samples, uint64_t count, int32_t target, int32_t peak);

// The files and the buffer of a normalisation: the input, the output and
// a second handle for the output's unaligned tail, the plan's memory.
struct NormalizeFiles {
    rk_file& input;
    rk_file& output;
    rk_file& output_unaligned;
    uint8_t* buffer;
    uint64_t capacity;  // bytes of buffer
};

// What a normalisation handed back.
struct NormalizeResult {
    // The error code of the latest failure, 0 when none; EFBIG: the input
    // did not fit (nothing written), EINTR: an interrupt stopped it.
    int error = 0;
    bool interrupted = false;
    int32_t peak = 0;     // the input's peak, before any scaling
    uint64_t length = 0;  // bytes of the input read
};

// The normalisation run (app/audio/normalize.cpp). Reads the input into the
// buffer (never more than it holds), searches the peak, scales when the
// peak is above 28672 and writes the output, with its status lines and its
// peak line. A regular-file output is written in whole pieces of the plan
// and then cut to the input's length through a fresh handle; an output
// that cannot be cut (standard output, a device, a pipe) gets exactly the
// input's length, its last piece written short. The output is written from
// its start (the run opens it emptied and unpositioned, also with -a / -r).
NormalizeResult run_normalize(const Options& o, const Plan& plan, NormalizeFiles& files);
// Bytes of buffer memory the normalisation needs for an input of
// input_size (<= 0: unknown): the whole input, rounded up to whole pieces
// of 2 * block, and one piece more; at least 64 blocks.
uint64_t normalize_buffer_size(uint64_t block, int64_t input_size);
