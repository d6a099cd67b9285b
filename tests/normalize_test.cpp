// peakDetector and peakNormalize against reference formulas written here:
// the peak as "the magnitude of the last full-scale sample, else the largest
// magnitude", and scaling as floor(s * floor(target * 65536 / peak) / 65536)
// in exact floating point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "app/audio/normalize.h"
#include "app/run/tarn_runners.h"

namespace {

int32_t magnitude(int16_t s) { return s == INT16_MIN ? 32768 : std::abs(static_cast<int>(s)); }

// The highest index holding a magnitude above 32766 decides, since the walk
// goes from the last sample to the first and stops there; otherwise the
// result is the largest magnitude or the start value.
int32_t referencePeak(const std::vector<int16_t>& s, int32_t start) {
    if (start > 32766) return start;
    for (size_t i = s.size(); i-- > 0;)
        if (magnitude(s[i]) > 32766) return magnitude(s[i]);
    int32_t top = start;
    for (int16_t v : s) top = std::max(top, magnitude(v));
    return top;
}

int16_t referenceScaled(int16_t s, int32_t target, int32_t peak) {
    const double gain = std::floor(static_cast<double>(target) * 65536.0 / peak);
    return static_cast<int16_t>(std::floor(s * gain / 65536.0));
}

std::vector<int16_t> randomSamples(size_t n, int16_t limit, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-limit, limit);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = static_cast<int16_t>(dist(gen));
    return v;
}

TEST(PeakDetector, FixedCases) {
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        int32_t start;
        int32_t peak;
    };
    const Case cases[] = {
        {"no samples keep the start value", {}, 1234, 1234},
        {"positive peak", {1, -5, 300, -299}, 0, 300},
        {"negative peak", {1, -301, 300}, 0, 301},
        {"start value above every sample", {10, -20}, 500, 500},
        {"-32768 counts as 32768", {5, INT16_MIN, 7}, 0, 32768},
        {"32766 does not stop", {32766, -32000}, 0, 32766},
        {"32767 found first from the end is kept", {INT16_MIN, 3, 32767}, 0, 32767},
        {"-32768 found first from the end is kept", {32767, INT16_MIN}, 0, 32768},
        {"start above 32766 returns at once", {INT16_MIN}, 32767, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peakDetector(c.samples.data(), c.samples.size(), c.start), c.peak) << c.what;
        EXPECT_EQ(referencePeak(c.samples, c.start), c.peak) << c.what;
    }
}

// Lengths around the scan's internal steps, with full-scale samples placed at
// the ends, in the middle and on both sides of a step boundary.
TEST(PeakDetector, MatchesReferenceOverLengthsAndPositions) {
    const size_t lengths[] = {1, 2, 4095, 4096, 4097, 8191, 8192, 12289, 100000};
    unsigned seed = 1;
    for (size_t n : lengths) {
        std::vector<int16_t> base = randomSamples(n, 30000, seed++);
        EXPECT_EQ(peakDetector(base.data(), n, 0), referencePeak(base, 0)) << n;
        const size_t spots[] = {0, n / 2, n - 1, n > 4096 ? n - 4096 : 0, n > 4097 ? n - 4097 : 0};
        // 32766 is the largest magnitude that must not end the search.
        for (int16_t high : {int16_t{32767}, int16_t{32766}}) {
            for (size_t a : spots) {
                for (size_t b : spots) {
                    std::vector<int16_t> s = base;
                    s[a] = high;
                    s[b] = INT16_MIN;
                    EXPECT_EQ(peakDetector(s.data(), n, 0), referencePeak(s, 0))
                        << "n " << n << " " << high << " at " << a << " -32768 at " << b;
                }
            }
        }
    }
}

TEST(PeakNormalize, EveryValueAtSeveralPeaks) {
    std::vector<int16_t> all;
    for (int v = INT16_MIN; v <= INT16_MAX; ++v) all.push_back(static_cast<int16_t>(v));
    struct Case {
        int32_t target;
        int32_t peak;
    };
    const Case cases[] = {{28672, 28673}, {28672, 30000}, {28672, 32767}, {28672, 32768},
                          {16384, 20001}, {1, 32768}};
    for (const Case& c : cases) {
        std::vector<int16_t> s = all;
        EXPECT_EQ(peakNormalize(s.data(), s.size(), c.target, c.peak), 0);
        for (size_t i = 0; i < s.size(); ++i) {
            ASSERT_EQ(s[i], referenceScaled(all[i], c.target, c.peak))
                << "sample " << all[i] << " target " << c.target << " peak " << c.peak;
        }
    }
}

TEST(PeakNormalize, KnownValues) {
    // Gain 65533 at peak 28673 and 57344 at peak 32768.
    std::vector<int16_t> s{28673, -28673, -1, 1, 0, 100};
    peakNormalize(s.data(), s.size(), 28672, 28673);
    EXPECT_EQ(s, (std::vector<int16_t>{28671, -28672, -1, 0, 0, 99}));

    std::vector<int16_t> full{INT16_MIN, 32767, -2, 2};
    peakNormalize(full.data(), full.size(), 28672, 32768);
    EXPECT_EQ(full, (std::vector<int16_t>{-28672, 28671, -2, 1}));
}

TEST(PeakNormalize, CountBoundsTheSamplesTouched) {
    std::vector<int16_t> s{30000, 30000, 30000};
    EXPECT_EQ(peakNormalize(s.data(), 0, 28672, 30000), 0);
    EXPECT_EQ(s, (std::vector<int16_t>{30000, 30000, 30000}));
    peakNormalize(s.data(), 2, 28672, 30000);
    EXPECT_EQ(s[0], referenceScaled(30000, 28672, 30000));
    EXPECT_EQ(s[1], s[0]);
    EXPECT_EQ(s[2], 30000);
}

// The normalisation's buffer: the whole input in pieces of two blocks and
// one piece more for the read that finds its end; 64 blocks at least, also
// for an input of unknown size.
TEST(NormalizeBuffer, WholeInputInPiecesAndOneMore) {
    const uint64_t block = 4096, piece = 2 * block;
    struct Case {
        int64_t size;
        uint64_t bytes;
    } cases[] = {
        {-1, 64 * block},
        {0, 64 * block},
        {1, 64 * block},
        {static_cast<int64_t>(64 * block), 64 * block + piece},
        {static_cast<int64_t>(64 * block + 1), 64 * block + 2 * piece},
        {static_cast<int64_t>(100 * piece - 1), 101 * piece},
        {static_cast<int64_t>(100 * piece), 101 * piece},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_buffer_size(block, c.size), c.bytes) << c.size;
}

}  // namespace
