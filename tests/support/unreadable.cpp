/*
 * Works out the image expected when some ranges cannot be read: units that overlap a bad range are
 * selected, neighbours are joined, and the resulting areas are overwritten with the fill byte.
 */
#include "unreadable.h"

#include <algorithm>

std::string with_fill(std::string data, uint64_t start, uint64_t length) {
    // replace throws for a start past the end, so such a range leaves data unchanged.
    if (start < data.size())
        data.replace(start, std::min<uint64_t>(length, data.size() - start),
                     std::min<uint64_t>(length, data.size() - start), '\xAD');
    return data;
}

std::vector<ByteRange> touched_units(const std::vector<ByteRange>& bad, uint64_t unit,
                                     uint64_t size) {
    std::vector<ByteRange> out;
    // unit must not be 0, or from would never advance.
    for (uint64_t from = 0; from < size; from += unit) {
        const uint64_t to = std::min(size, from + unit);
        // Ranges are half-open. With units of 4096, a bad range {4000, 200} touches units 0 and
        // 4096, while {4000, 96} ends at 4096 and touches only the first. The break keeps a unit
        // from being listed twice.
        for (const ByteRange& r : bad)
            if (from < r.start + r.length && r.start < to) {
                out.push_back({from, to - from});
                break;
            }
    }
    return out;
}

std::vector<ByteRange> unreadable_areas(const std::vector<ByteRange>& bad, uint64_t unit,
                                        uint64_t size) {
    std::vector<ByteRange> out;
    for (const ByteRange& u : touched_units(bad, unit, size)) {
        if (!out.empty() && out.back().start + out.back().length == u.start)
            out.back().length += u.length;
        else
            out.push_back(u);
    }
    return out;
}

std::string filled(std::string image, const std::vector<ByteRange>& areas) {
    for (const ByteRange& a : areas) image = with_fill(std::move(image), a.start, a.length);
    return image;
}
