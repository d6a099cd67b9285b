// The peak level of 16-bit samples and their scaling (app/audio/normalize.cpp):
// used by the digest stage (-p) and by the normalisation run.
#pragma once
#include <cstdint>

// Peak magnitude (0..32768) of count signed 16-bit samples, walked from the
// last to the first, starting from peak; returns at once above 32766.
int32_t peakDetector(const int16_t* samples, uint64_t count, int32_t peak);
// Scales the samples in place by (target * 65536 / peak) >> 16. Returns 0.
int peakNormalize(int16_t* samples, uint64_t count, int32_t target, int32_t peak);
