// End-to-end: comparisons through the pipeline, checked against cmp. The
// expected difference records are built from `cmp -l` (which bytes differ)
// and the files' own bytes: one record per differing 8-byte word, and for
// the last 1 to 7 bytes of the shorter stream a record with only the bytes
// that exist. Several buffer plans (a ring of one buffer, tiny buffers)
// exercise every interleaving of the readers and the compare stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

const std::vector<std::string> kPlans = {"", "-0", "-P0", "-P5"};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string flipped(std::string data, std::vector<uint64_t> at) {
    for (uint64_t i : at) data[i] = static_cast<char>(data[i] ^ 0x5a);
    return data;
}

struct CompareCase {
    std::string name;
    std::string a;
    std::string b;
};

std::vector<CompareCase> compare_cases() {
    const std::string base = random_bytes(6 * MiB + 13, 21);
    const std::string tail7 = random_bytes(8 * 1000 + 7, 22);
    std::vector<CompareCase> cases = {
        {"Equal", base, base},
        {"FirstByte", base, flipped(base, {0})},
        {"EdgeOfTheFirstBuffer", base, flipped(base, {2 * MiB - 1, 2 * MiB})},
        {"InsideAWord", base, flipped(base, {1000003})},
        {"Scattered", base, flipped(base, {9, 10, 4095, 4096, 70001, 3 * MiB + 1, 6 * MiB + 4, 6 * MiB + 12})},
        {"SecondIsAPrefix", base, base.substr(0, 3 * MiB + 5)},
        {"FirstIsAPrefix", base.substr(0, 5 * MiB), base},
        // The last 1 to 7 bytes of a stream.
        {"LastByteOfSeven", tail7, flipped(tail7, {tail7.size() - 1})},
        {"FirstOfSevenLastBytes", tail7, flipped(tail7, {tail7.size() - 7})},
        {"LastOfOneByte", tail7.substr(0, 8001), flipped(tail7.substr(0, 8001), {8000})},
        {"PartialTailOfTheShorter", flipped(tail7.substr(0, 8003), {8001}), tail7},
    };
    return cases;
}

}  // namespace

class ComparePlans : public ::testing::TestWithParam<std::string> {};

// Records, the shorter stream and the verdict for each case and plan.
TEST_P(ComparePlans, RecordsMatchCmp) {
    const std::string plan = GetParam();
    TempDir dir;
    for (const CompareCase& c : compare_cases()) {
        SCOPED_TRACE(c.name + " '" + plan + "'");
        write_file(dir.file("a.bin"), c.a);
        write_file(dir.file("b.bin"), c.b);
        const std::string expected = expected_records(dir.file("a.bin"), dir.file("b.bin"), c.a, c.b);
        RunResult r = run_tarn_in(dir, {"a.bin", "b.bin"}, plan);
        // 0 only for equal sources: a difference or a shorter source is 1.
        EXPECT_EQ(r.status, expected.empty() && c.a.size() == c.b.size() ? 0 : 1) << r.err;
        EXPECT_EQ(printed_records(r.err), expected);
        EXPECT_EQ(count_of(r.err, ":["), count_of(expected, ":[")) << "a record broken up";
        const bool same = expected.empty();
        EXPECT_NE(r.err.find(same ? "++ no differences encountered. " : "!! files are different. "),
                  std::string::npos)
            << r.err;
        std::string smaller;
        if (c.a.size() < c.b.size()) smaller = "!! file is smaller [a.bin]\n";
        if (c.b.size() < c.a.size()) smaller = "!! file is smaller [b.bin]\n";
        if (smaller.empty())
            EXPECT_EQ(r.err.find("file is smaller"), std::string::npos);
        else
            EXPECT_NE(r.err.find(smaller), std::string::npos) << r.err;
    }
}

// Streams much longer than the ring whose lengths differ by one buffer, in
// both orders: no record, and the shorter one named.
TEST_P(ComparePlans, LengthsDifferingByOneBuffer) {
    const std::string plan = GetParam();
    const uint64_t buffer = plan == "-P0" ? 512 : plan == "-P5" ? 16 * KiB : 2 * MiB;
    TempDir dir;
    const std::string data = random_bytes(36 * MiB, 23);
    write_file(dir.file("long.bin"), data);
    write_file(dir.file("short.bin"), data.substr(0, 36 * MiB - buffer));
    for (bool short_first : {true, false}) {
        SCOPED_TRACE(short_first ? "short first" : "long first");
        RunResult r = short_first ? run_tarn_in(dir, {"short.bin", "long.bin"}, plan)
                                  : run_tarn_in(dir, {"long.bin", "short.bin"}, plan);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(printed_records(r.err), "");
        EXPECT_NE(r.err.find("!! file is smaller [short.bin]\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("++ no differences encountered. "), std::string::npos);
    }
}

// Standard input against a file, the input arriving in irregular pieces:
// pairs cover the same offsets, so the records are those of the files.
TEST_P(ComparePlans, StandardInputAgainstAFile) {
    const std::string plan = GetParam();
    TempDir dir;
    const std::string a = random_bytes(5 * MiB + 101, 24);
    const std::string b = flipped(a, {5, 2 * MiB + 3, 5 * MiB + 100});
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string expected = expected_records(dir.file("a.bin"), dir.file("b.bin"), a, b);
    RunOptions opts;
    opts.cwd = dir.path();
    opts.timeout_s = 120;
    RunResult r = run_shell("{ dd status=none bs=3 count=1; sleep 0.02; dd status=none bs=70001 count=1;"
                            " sleep 0.02; dd status=none bs=1000000 count=1; sleep 0.02; cat; } < a.bin | '" +
                                tarn_path() + "' - b.bin " + plan,
                            opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(printed_records(r.err), expected);
    EXPECT_EQ(r.err.find("file is smaller"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Plans, ComparePlans, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return plan_name(info.param);
                         });

// -q: the first difference is the only record, without the verdict; the
// comparison stops there.
TEST(CompareQuiet, ExactlyOneRecord) {
    TempDir dir;
    const std::string a = random_bytes(4 * MiB, 25);
    std::vector<uint64_t> at;
    for (uint64_t i = 100; i < a.size(); i += 4099) at.push_back(i);
    const std::string b = flipped(a, at);
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string all = expected_records(dir.file("a.bin"), dir.file("b.bin"), a, b);
    const std::string first = all.substr(0, all.find("\n\n") + 2);
    for (const std::string plan : {"", "-0", "-P0", "-v", "-v -P0"}) {
        SCOPED_TRACE("'" + plan + "'");
        RunResult r = run_tarn_in(dir, {"a.bin", "b.bin", "-q"}, plan);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(printed_records(r.err), first);
        EXPECT_EQ(count_of(r.err, ":["), 2u) << r.err;
        EXPECT_EQ(r.err.find("differ"), std::string::npos) << "no verdict with -q";
    }
}

// -l: the log holds exactly the records printed, as 4-byte little-endian
// wide characters.
TEST(CompareLog, HoldsTheRecordsAsPrinted) {
    TempDir dir;
    const std::string a = random_bytes(3 * MiB + 5, 26);
    const std::string b = flipped(a, {0, 77, 2 * MiB + 9, 3 * MiB + 4});
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string expected = expected_records(dir.file("a.bin"), dir.file("b.bin"), a, b);
    for (const std::string plan : {"", "-P0", "-q"}) {
        SCOPED_TRACE("'" + plan + "'");
        RunResult r = run_tarn_in(dir, {"a.bin", "b.bin", "-l"}, plan);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string log = read_file(dir.file("tarn-log.txt"));
        ASSERT_EQ(log.size() % 4, 0u);
        std::string decoded;
        for (size_t i = 0; i < log.size(); i += 4) {
            const uint32_t c = static_cast<uint8_t>(log[i]) | static_cast<uint8_t>(log[i + 1]) << 8 |
                               static_cast<uint8_t>(log[i + 2]) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(log[i + 3])) << 24;
            ASSERT_LT(c, 128u);
            decoded += static_cast<char>(c);
        }
        EXPECT_EQ(decoded, printed_records(r.err));
        EXPECT_EQ(decoded, plan == "-q" ? expected.substr(0, expected.find("\n\n") + 2) : expected);
    }
}

// -sha1 -c: compared and hashed; both digests cover their whole streams,
// also when the lengths differ.
TEST(CompareWithDigests, RecordsAndBothDigests) {
    TempDir dir;
    const std::string a = random_bytes(7 * MiB + 3, 27);
    const std::string b = flipped(a.substr(0, 2 * MiB + 100), {2 * MiB + 50});
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string expected = expected_records(dir.file("a.bin"), dir.file("b.bin"), a, b);
    for (const std::string plan : {"", "-0", "-P0"}) {
        SCOPED_TRACE("'" + plan + "'");
        RunResult r = run_tarn_in(dir, {"a.bin", "b.bin", "-sha1", "-c"}, plan);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(printed_records(r.err), expected);
        // Standard output also holds the times of the progress line.
        EXPECT_NE(r.out.find(tool_digest("sha1sum", dir.file("a.bin")) + "  a.bin\n"), std::string::npos);
        EXPECT_NE(r.err.find(tool_digest("sha1sum", dir.file("b.bin")) + "  b.bin\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("!! file is smaller [b.bin]\n"), std::string::npos);
    }
}

// -c -p: a full-scale sample early in the first source does not end the
// comparison; a difference near the end is still found.
TEST(CompareWithPeak, FullScaleDoesNotStopTheComparison) {
    TempDir dir;
    std::string a = random_bytes(6 * MiB, 28);
    for (size_t i = 1; i < a.size(); i += 2) a[i] = static_cast<char>(a[i] & 0x0f);  // quiet samples
    a[0] = '\x00';
    a[1] = '\x80';  // then the sample -32768 first
    const std::string b = flipped(a, {6 * MiB - 3});
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string expected = expected_records(dir.file("a.bin"), dir.file("b.bin"), a, b);
    ASSERT_FALSE(expected.empty());
    for (const std::string plan : {"", "-P0"}) {
        SCOPED_TRACE("'" + plan + "'");
        RunResult r = run_tarn_in(dir, {"a.bin", "b.bin", "-c", "-p"}, plan);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(printed_records(r.err), expected);
        EXPECT_NE(r.err.find("!! files are different. "), std::string::npos);
        EXPECT_NE(r.err.find("100.000% a.bin\n"), std::string::npos) << r.err;
    }
}
