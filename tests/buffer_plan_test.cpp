// The buffer plan as a table: options and sources in, the ring, the memory,
// what is in flight and the I/O choice out, without running the binary.
#include <gtest/gtest.h>

#include <vector>

#include "app/plan/tarn_plan.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

PlanRequest request(uint64_t block) {
    PlanRequest q;
    q.block = block;
    q.unit = 2 * MiB;
    q.uring = true;
    return q;
}

PlanFile large_file(int64_t size, bool cached) {
    PlanFile f;
    f.open = true;
    f.kind = rk_kind::file;
    f.size = size;
    f.mostly_cached = cached;
    return f;
}

TEST(BufferPlan, RingByModeAndSource) {
    struct Case {
        const char* name;
        PlanRequest q;
        uint64_t ring_log2;
        uint64_t units;
    };
    std::vector<Case> cases;
    PlanRequest q = request(2 * MiB);
    q.hash = q.single = true;
    cases.push_back({"digest of a small source: two buffers", q, 1, 2});
    q.source[0] = large_file(1024 * MiB, false);
    cases.push_back({"digest of a large uncached file: up to 64", q, 6, 64});
    q.source[0] = large_file(1024 * MiB, true);
    cases.push_back({"digest of a cached file: 16", q, 4, 16});
    q.count_given = true;
    q.count_log2 = 3;
    cases.push_back({"a -# form decides", q, 3, 8});
    q = request(2 * MiB);
    q.write = true;
    cases.push_back({"copy: 64, one ring", q, 6, 64});
    q = request(2 * MiB);
    q.compare = true;
    cases.push_back({"comparison: 16 in each of two rings", q, 4, 32});
    q = request(2 * MiB);
    q.purpose = PlanPurpose::check;
    q.hash = q.single = true;
    cases.push_back({"check: 16", q, 4, 16});
    q = request(4096);
    q.single = q.hash = true;
    q.buffered = true;
    cases.push_back({"small blocks grow the ring to one unit", q, 9, 1});
    q = request(2 * MiB);
    q.purpose = PlanPurpose::verify_compare;
    q.count_log2 = 6;
    cases.push_back({"read-back beside the source: 16 in two rings", q, 4, 32});
    q.purpose = PlanPurpose::verify_digest;
    q.count_log2 = 2;
    cases.push_back({"read-back into a digest: the copy's smaller ring", q, 2, 4});
    q = request(3 * MiB);
    q.purpose = PlanPurpose::write_bench;
    cases.push_back({"write benchmark: one block", q, 0, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan p = make_plan(c.q);
        EXPECT_TRUE(p.fits);
        EXPECT_EQ(p.ring_log2, c.ring_log2);
        EXPECT_EQ(p.units, c.units);
        EXPECT_EQ(p.direct, !c.q.buffered);
    }
}

TEST(BufferPlan, InFlightAndEngine) {
    PlanRequest q = request(2 * MiB);
    q.write = true;
    Plan p = make_plan(q);
    EXPECT_TRUE(p.in_flight);
    EXPECT_EQ(p.reads_in_flight, 32u);
    EXPECT_EQ(p.writes_in_flight, 16u);
    q.uring = false;
    p = make_plan(q);
    EXPECT_FALSE(p.in_flight);
    EXPECT_EQ(p.reads_in_flight, 1u);
    q = request(2 * MiB);
    q.single = q.hash = true;
    p = make_plan(q);
    EXPECT_EQ(p.reads_in_flight, 2u);  // no more than the ring holds
}

// The read-back of -verify takes its plan from the copy's, and its rings
// from the copy's memory where they fit in it.
TEST(BufferPlan, ReadBackFromTheCopysPlan) {
    PlanRequest q = request(2 * MiB);
    q.write = true;
    const Plan copy = make_plan(q);  // 64 buffers, 64 units
    Plan back = plan_read_back(copy, /*by_digest=*/false, 2 * MiB);
    EXPECT_EQ(back.block, copy.block);
    EXPECT_EQ(back.ring_log2, 4u);
    EXPECT_EQ(back.rings, 2u);
    EXPECT_EQ(back.in_flight, copy.in_flight);
    EXPECT_EQ(back.reads_in_flight, 16u);
    EXPECT_TRUE(plan_fits_memory(back, copy.units));
    // A copy with a ring of 4 (-2 form): the read-back beside the source
    // needs two such rings, more than the copy held; into a digest, one.
    q.count_given = true;
    q.count_log2 = 2;
    const Plan small = make_plan(q);
    back = plan_read_back(small, /*by_digest=*/false, 2 * MiB);
    EXPECT_EQ(back.ring_log2, 2u);
    EXPECT_EQ(back.units, 8u);
    EXPECT_FALSE(plan_fits_memory(back, small.units));
    back = plan_read_back(small, /*by_digest=*/true, 2 * MiB);
    EXPECT_EQ(back.units, 4u);
    EXPECT_TRUE(plan_fits_memory(back, small.units));
    q.uring = false;
    back = plan_read_back(make_plan(q), /*by_digest=*/true, 2 * MiB);
    EXPECT_FALSE(back.in_flight);
    EXPECT_EQ(back.reads_in_flight, 1u);
}

TEST(BufferPlan, SizesPastSixtyFourBitsDoNotFit) {
    PlanRequest q = request(uint64_t{1} << 40);
    q.count_given = true;
    q.count_log2 = 30;
    EXPECT_FALSE(make_plan(q).fits);
    q = request(2 * MiB);
    q.normalize = true;
    q.normalize_bytes = UINT64_MAX;
    EXPECT_FALSE(make_plan(q).fits);
}

}  // namespace
