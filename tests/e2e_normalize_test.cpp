// The normalisation run of the built binary ("tarn IN OUT -n"), checked
// against a reference written here: the peak is the magnitude of the last
// full-scale sample (above 32766) if there is one, else the largest
// magnitude; a peak above 28672 scales every sample to
// floor(s * floor(28672 * 65536 / peak) / 65536); a trailing odd byte stays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

// Counts bytes in some tests and samples in others; noise(3 * MiB, ...) gives 6 MiB of data, as a
// sample takes two bytes.
constexpr size_t MiB = 1024 * 1024;

// Reads sample i as little-endian, low byte first: 00 80 gives -32768. The uint8_t casts keep a
// byte such as 0x80 from being sign-extended into the other half. Index i counts samples, and both
// of its bytes must exist.
int16_t sampleAt(const std::string& b, size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) |
                                static_cast<uint8_t>(b[2 * i + 1]) << 8);
}

// Inverse of sampleAt. It overwrites two existing bytes and never grows the string, so b must
// already have its full length.
void putSample(std::string& b, size_t i, int16_t v) {
    b[2 * i] = static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    b[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
}

std::string samplesToBytes(const std::vector<int16_t>& s) {
    std::string b(2 * s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) putSample(b, i, s[i]);
    return b;
}

// The result is 32 bits wide because the magnitude of -32768 does not fit into int16_t.
int32_t magnitude(int16_t s) { return s < 0 ? -static_cast<int32_t>(s) : s; }

// Halving the size drops a trailing odd byte, so an input of zero or one byte has peak 0.
int32_t referencePeak(const std::string& in) {
    const size_t n = in.size() / 2;
    // Walks backwards, so the first hit is the last full-scale sample: with -32768 at 10 and 32767
    // at 20 the peak is 32767. The test before the decrement ends the unsigned loop at zero.
    for (size_t i = n; i-- > 0;)
        if (magnitude(sampleAt(in, i)) > 32766) return magnitude(sampleAt(in, i));
    // Reached only when no magnitude exceeds 32766, so the plain maximum is enough.
    int32_t top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, magnitude(sampleAt(in, i)));
    return top;
}

std::string referenceOutput(const std::string& in) {
    const int32_t peak = referencePeak(in);
    // Starting from a copy is what keeps a trailing odd byte, which the sample loop never touches.
    std::string out = in;
    // This return also keeps a peak of 0 away from the division below.
    if (peak <= 28672) return out;
    // Peak 32768 gives exactly 57344, a factor of 0.875; peak 28673 gives 65533.7, cut to 65533.
    const double gain = std::floor(28672.0 * 65536.0 / peak);
    // floor rounds towards minus infinity, so a negative sample never becomes 0: at gain 65533, -1
    // stays -1 while 1 becomes 0. The gain is below 65536 here, so no result leaves the int16_t
    // range.
    for (size_t i = 0; i < in.size() / 2; ++i)
        putSample(out, i, static_cast<int16_t>(std::floor(sampleAt(in, i) * gain / 65536.0)));
    return out;
}

std::string percentLine(int32_t peak, const std::string& name) {
    char text[64];
    // 327.68 is one percent of 32768, so 16384 prints as " 50.000% ". Only the number goes through
    // the fixed buffer; the name is appended afterwards and may have any length.
    snprintf(text, sizeof text, "%7.3f%% ", static_cast<float>(peak) / 327.68);
    return text + name + "\n";
}

// The four states are joined by carriage returns without a line feed, so a terminal shows them on
// top of each other while captured text holds them all.
std::string statusLines(const std::string& name) {
    return "[r   ] " + name + "\r[rs  ] " + name + "\r[rsn ] " + name + "\r[rsnw] " + name + "\r";
}

// Samples of pseudo-random level up to limit.
std::vector<int16_t> noise(size_t n, int limit, unsigned seed) {
    std::string r = random_bytes(2 * n, seed);
    std::vector<int16_t> s(n);
    // The remainder takes the sign of the sample, so values run from -limit to limit. A test that
    // plants a sample of larger magnitude therefore knows the peak.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(sampleAt(r, i) % (limit + 1));
    return s;
}

// Works on its own copy, so one noise vector can serve several cases; at() throws on an index past
// the end.
std::vector<int16_t> withSample(std::vector<int16_t> s, size_t at, int16_t v) {
    s.at(at) = v;
    return s;
}

// Equality without printing megabytes on failure.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // If one string is a prefix of the other, the reported byte is the length of the shorter one.
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << i;
}

// Run options: what standard input reads.
RunOptions fed(const TempDir& dir, const std::string& data) {
    RunOptions o = in_dir(dir);
    o.stdin_data = data;
    return o;
}
// Standard input comes from a file instead of supplied data, for the case in which the input's
// length can be determined.
RunOptions from(const TempDir& dir, const std::string& path) {
    RunOptions o = in_dir(dir);
    o.stdin_path = path;
    return o;
}

// A duration as printed: seconds and tenths ("12.3"), then one blank.
bool endsWithDuration(const std::string& s) {
    const size_t n = s.size();
    // The length test has to come first, as the others index back from the end. The casts keep
    // negative char values out of isdigit, where they are undefined.
    return n >= 4 && s[n - 1] == ' ' && isdigit(static_cast<unsigned char>(s[n - 2])) &&
           s[n - 3] == '.' && isdigit(static_cast<unsigned char>(s[n - 4]));
}

struct Case {
    const char* what;
    std::string input;
    // Written by hand, seven characters wide, so that it checks percentLine as well as the
    // program.
    const char* percent;  // the percent figure as printed
};

TEST(NormalizeRun, OutputsMatchTheReference) {
    // Stays below 16384, so the planted samples alone decide the peak in the cases built on it.
    const std::vector<int16_t> quiet = noise(5000, 16383, 1);
    const Case cases[] = {
        {"empty input", "", "  0.000"},
        {"peak 16384 is copied", samplesToBytes(withSample(quiet, 1200, -16384)), " 50.000"},
        {"peak 28672 is copied", samplesToBytes(withSample(quiet, 7, 28672)), " 87.500"},
        {"peak 28673 is scaled with gain 65533",
         samplesToBytes(withSample(withSample(quiet, 10, 28673), 11, -1)), " 87.503"},
        {"a single -32768", samplesToBytes(withSample(quiet, 4000, INT16_MIN)), "100.000"},
        {"32767 after -32768 decides the gain",
         samplesToBytes(withSample(withSample(quiet, 10, INT16_MIN), 20, 32767)), " 99.997"},
        {"32766 in a later step does not hide an earlier -32768",
         samplesToBytes(withSample(withSample(noise(8192, 16383, 4), 100, INT16_MIN), 5000, 32766)),
         "100.000"},
        {"odd length keeps its last byte",
         samplesToBytes(withSample(quiet, 3, 30000)) + std::string(1, '\xAB'), " 91.553"},
        {"one odd byte only", std::string(1, '\x7F'), "  0.000"},
        {"length not a multiple of two blocks",
         samplesToBytes(withSample(noise(3 * MiB + 617, 30000, 2), 5, -31000)) + "z",
         " 94.604"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so no output of an earlier case can be mistaken for this
        // one's.
        TempDir dir;
        write_file(dir.file("in.raw"), c.input);
        RunResult r = run_tarn({"in.raw", "out.raw", "-n"}, in_dir(dir));
        // A failure here ends the whole test, and the remaining cases do not run.
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = referenceOutput(c.input);
        EXPECT_TRUE(sameBytes(read_file(dir.file("out.raw")), expected));
        // Checks the reference itself: at or below the threshold it must return the input
        // unchanged.
        if (referencePeak(c.input) <= 28672) {
            EXPECT_TRUE(sameBytes(expected, c.input));
        }
        EXPECT_EQ(r.err, statusLines("in.raw") + c.percent + "% in.raw\n");
        EXPECT_EQ(percentLine(referencePeak(c.input), "in.raw"),
                  std::string(c.percent) + "% in.raw\n");
    }
}

TEST(NormalizeRun, KnownSamplesAfterScaling) {
    // Peak 28673: gain 65533, so 28673 -> 28671, -1 stays, 1 -> 0, -28673 -> -28672.
    TempDir dir;
    write_file(dir.file("in.raw"), samplesToBytes({1, -1, 28673, -28673, 0}));
    RunResult r = run_tarn({"in.raw", "out.raw", "-n", "-q"}, in_dir(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // 28673 * 65533 / 65536 is 28671.69, so floor gives 28671 for the positive sample and -28672
    // for the negative one.
    EXPECT_EQ(read_file(dir.file("out.raw")), samplesToBytes({0, -1, 28671, -28672, 0}));

    // A single -32768: it becomes -28672 and nothing positive exceeds 28671.
    write_file(dir.file("in.raw"), samplesToBytes({32767, INT16_MIN, 32766, -5}));
    // Writes over the ten bytes of the first run with eight, so the comparison also shows that no
    // old tail remains.
    r = run_tarn({"in.raw", "out.raw", "-n", "-q"}, in_dir(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // The backward scan passes 32766 and stops at -32768, giving the factor 0.875: 32767 becomes
    // 28671.125, cut to 28671, and -5 becomes -4.375, floored to -5.
    EXPECT_EQ(read_file(dir.file("out.raw")), samplesToBytes({28671, -28672, 28670, -5}));
    EXPECT_EQ(r.err, "100.000% in.raw\n");
}

// Larger than the default 64 blocks of 2 MiB: the buffer follows the input.
TEST(NormalizeRun, InputLargerThanTheDefaultBuffer) {
    TempDir dir;
    // Two MiB past the 128 MiB of the default buffer; the 3 extra bytes make one more sample and
    // an odd last byte.
    const size_t bytes = 130 * MiB + 3;
    std::string in(bytes, '\0');
    // Sparse loud samples over silence, one loud sample per 4 KiB.
    for (size_t i = 0; i < bytes / 2; i += 2048)
        putSample(in, i, static_cast<int16_t>((i / 2048) % 2 ? 31000 - (i % 7) : -30000));
    // The last whole sample, replacing the -30000 the loop put there. It lies beyond 128 MiB and
    // must still be scaled.
    putSample(in, bytes / 2 - 1, 29000);
    write_file(dir.file("in.raw"), in);
    RunResult r = run_tarn({"in.raw", "out.raw", "-n", "-q"}, in_dir(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(read_file(dir.file("out.raw")), referenceOutput(in)));
    EXPECT_EQ(r.err, percentLine(referencePeak(in), "in.raw"));
}

TEST(NormalizeRun, QuietAndVerbose) {
    TempDir dir;
    // Peak 16384 is under the threshold, so both runs below must reproduce the input exactly.
    const std::string in = samplesToBytes(withSample(noise(1000, 16000, 3), 9, 16384));
    write_file(dir.file("in.raw"), in);

    RunResult q = run_tarn({"in.raw", "out.raw", "-n", "-q"}, in_dir(dir));
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err, " 50.000% in.raw\n");
    EXPECT_EQ(read_file(dir.file("out.raw")), in);

    RunResult v = run_tarn({"in.raw", "out.raw", "-n", "-v"}, in_dir(dir));
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find(statusLines("in.raw") + " 50.000% in.raw\n[] "), std::string::npos)
        << v.err;
    // The brackets stay empty on standard error because the duration is written to the other
    // stream.
    EXPECT_EQ(v.err.substr(v.err.size() - 3), "[] ");
    // The elapsed time goes to standard output, between the brackets.
    EXPECT_TRUE(endsWithDuration(v.out)) << v.out;
    EXPECT_EQ(read_file(dir.file("out.raw")), in);
}

// Standard output gets exactly the output's bytes and no console text.
TEST(NormalizeRun, ToStandardOutput) {
    TempDir dir;
    const std::string in = samplesToBytes(withSample(noise(3 * MiB + 389, 30000, 4), 0, 32000));
    write_file(dir.file("in.raw"), in);
    RunResult r = run_tarn({"in.raw", "-", "-n"}, in_dir(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(r.out, referenceOutput(in)));
    EXPECT_NE(r.err.find(percentLine(32000, "in.raw")), std::string::npos) << r.err;
}

// The buffer holds 64 blocks when the input's size is unknown (a pipe); with
// -P3 that is one 2 MiB unit. Input that does not fit is refused and nothing
// is written; a file on standard input is sized by its length.
TEST(NormalizeRun, BufferLimitOfUnsizedInput) {
    // MiB samples are exactly 2 MiB and just fill the unit; the next input is a single sample
    // longer.
    const std::string fits = samplesToBytes(withSample(noise(MiB, 30000, 5), 77, -32000));
    const std::string big = samplesToBytes(withSample(noise(MiB + 1, 30000, 6), 77, -32000));

    TempDir dir;
    RunResult r = run_tarn({"-", "out.raw", "-n", "-P3"}, fed(dir, fits));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(read_file(dir.file("out.raw")), referenceOutput(fits)));

    r = run_tarn({"-", "out.raw", "-n", "-P3"}, fed(dir, big));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("!! input does not fit into the buffer [-]\n"), std::string::npos)
        << r.err;
    // No percent sign means that no peak was reported for the refused input.
    EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("out.raw")), "");

    // The same data with the same -P3 now succeeds, which shows that the limit depends on the
    // unknown length and not on the amount of data.
    write_file(dir.file("in.raw"), big);
    r = run_tarn({"-", "out.raw", "-n", "-P3"},
                 from(dir, dir.file("in.raw")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(read_file(dir.file("out.raw")), referenceOutput(big)));
}

TEST(NormalizeRun, ReadFailureIsReported) {
    TempDir dir;
    // The input is a directory: it can be opened for reading, but read() fails with error 21,
    // EISDIR on Linux.
    RunResult r = run_tarn({dir.path(), "out.raw", "-n", "-q"}, in_dir(dir));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("hFileIn1.read()\n   ^ERROR: 21, "), std::string::npos) << r.err;
    // The percent line is still printed after the failed read, with a peak of 0.
    EXPECT_NE(r.err.find("  0.000% " + dir.path() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("out.raw")), "");
}


// A device cannot be cut: exactly the input's length is written, the bytes
// after it keep their contents.
TEST(NormalizeRun, ToBlockDevice) {
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    const std::string pattern(16 * MiB, '\x5A');
    write_file(dir.file("disk.img"), pattern);
    // Declared after dir, so it is destroyed before the directory that holds its image.
    LoopDevice loop(dir.file("disk.img"));
    if (loop.path().empty()) GTEST_SKIP() << "no loop device available";

    // The input is 5 MiB and 5097 bytes long and ends inside a 512-byte sector. A last write
    // padded to a full sector would destroy pattern bytes and fail the tail comparison.
    const std::string in =
        samplesToBytes(withSample(noise(5 * MiB / 2 + 2048 + 500, 30000, 7), 1, 31500)) + "q";
    write_file(dir.file("in.raw"), in);
    RunResult r = run_tarn({"in.raw", loop.path(), "-n", "-q"}, in_dir(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, percentLine(31500, "in.raw"));
    const std::string disk = read_file(loop.path());
    // Must stop the test on a mismatch, since substr below throws when the start lies past the
    // end.
    ASSERT_EQ(disk.size(), pattern.size());
    EXPECT_TRUE(sameBytes(disk.substr(0, in.size()), referenceOutput(in)));
    EXPECT_TRUE(sameBytes(disk.substr(in.size()), pattern.substr(in.size())));

    // An input larger than the device: the kernel's ENOSPC is reported.
    const std::string huge = samplesToBytes(noise(9 * MiB, 100, 8));
    write_file(dir.file("huge.raw"), huge);
    r = run_tarn({"huge.raw", loop.path(), "-n", "-q"}, in_dir(dir));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("hFileOut.write()\n   ^ERROR: 28, "), std::string::npos) << r.err;
}

}  // namespace
