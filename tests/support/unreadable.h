// Test support: the oracle of runs over unreadable blocks, the image as the
// tool must deliver it, with 0xAD bytes (the tool's fill pattern) in place of
// what it could not read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ByteRange {
    uint64_t start;
    uint64_t length;
};

// The bytes of `data` with [start, start + length) replaced by 0xAD, cut to
// the data.
std::string with_fill(std::string data, uint64_t start, uint64_t length);

// The units (buffers of `unit` bytes from the start of an image of `size`
// bytes, or sectors) that some bad range touches, in order, the last one
// cut to the image.
std::vector<ByteRange> touched_units(const std::vector<ByteRange>& bad, uint64_t unit,
                                     uint64_t size);

// The same units with touching ones merged: the areas the tool fills.
std::vector<ByteRange> unreadable_areas(const std::vector<ByteRange>& bad, uint64_t unit,
                                        uint64_t size);

// `image` with every area filled.
std::string filled(std::string image, const std::vector<ByteRange>& areas);
