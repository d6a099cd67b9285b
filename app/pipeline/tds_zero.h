// tds_zero: the test for blocks of zeros that the copies leave as holes or
// zero on the target instead of writing them.
#pragma once
#include <cstdint>

// Whether length bytes at data (8-byte aligned) are all zero.
inline bool all_zero(const uint8_t* data, uint64_t length) {
    const auto* word = reinterpret_cast<const uint64_t*>(data);
    const uint64_t words = length / sizeof(uint64_t);
    if (length == 0) return false;
    if (words != 0 && (word[0] != 0 || word[words - 1] != 0)) return false;
    uint64_t i = 0;
    for (; i + 8 <= words; i += 8)
        if ((word[i] | word[i + 1] | word[i + 2] | word[i + 3] | word[i + 4] | word[i + 5] |
             word[i + 6] | word[i + 7]) != 0)
            return false;
    for (uint64_t b = i * sizeof(uint64_t); b < length; ++b)
        if (data[b] != 0) return false;
    return true;
}
