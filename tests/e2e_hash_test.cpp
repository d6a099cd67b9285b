// End-to-end: digests and peak levels through the pipeline, checked against
// coreutils and against the samples themselves. Sizes around the buffer
// edges, several buffer plans (a ring of one buffer, tiny buffers, large
// ones): the digest never depends on how the stream was cut into buffers.
// Standard input arrives in irregular pieces with pauses, so that reads from
// the pipe come back short.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/digests.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// Buffer plans: the default (2 MiB, 2 buffers), one buffer, 512-byte buffers
// in a ring of 4096, 16 KiB buffers, 1 MiB buffers in a ring of 8, and 4 MiB
// buffers.
const std::vector<std::string> kPlans = {"", "-0", "-P0", "-P5", "-PB -3", "-?1"};

// A shell command that writes `file` to its standard output in pieces of the
// given sizes with short pauses between them, then the rest at once.
std::string pieces_of(const std::string& file, const std::vector<uint64_t>& sizes) {
    std::string script = "{ ";
    for (uint64_t n : sizes)
        script += "dd status=none bs=" + std::to_string(n) + " count=1; sleep 0.02; ";
    return script + "cat; } < '" + file + "'";
}

}  // namespace

// SHA-1 of files around every buffer edge, for every plan: one line on
// standard output, as sha1sum computes it, and exit 0.
class DigestPlans : public ::testing::TestWithParam<std::string> {};

TEST_P(DigestPlans, FileSizesAroundBufferEdges) {
    const std::string plan = GetParam();
    TempDir dir;
    const uint64_t sizes[] = {0,       1,       511,         513,         4096,   10000,
                              2 * MiB, 6 * MiB, 6 * MiB + 1, 5 * MiB + 777};
    for (uint64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size) + " plan '" + plan + "'");
        const std::string name = "f" + std::to_string(size);
        write_file(dir.file(name), random_bytes(size, static_cast<unsigned>(size) + 5));
        RunResult r = run_tarn_in(dir, {name}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file(name)) + "  " + name + "\n") << r.err;
    }
}

// Standard input from a pipe in pieces of 1, 4095, 4097, 65537 and 1000003
// bytes with pauses: the digest is that of the whole input.
TEST_P(DigestPlans, StandardInputInIrregularPieces) {
    const std::string plan = GetParam();
    TempDir dir;
    for (uint64_t size : {uint64_t{0}, 5 * MiB + 777}) {
        SCOPED_TRACE("size " + std::to_string(size));
        write_file(dir.file("input.bin"), random_bytes(size, 7));
        RunOptions opts;
        opts.cwd = dir.path();
        opts.timeout_s = 120;
        RunResult r = run_shell(pieces_of("input.bin", {1, 4095, 4097, 65537, 1000003}) + " | '" +
                                    tarn_path() + "' - " + plan,
                                opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file("input.bin")) + "  -\n") << r.err;
    }
}

// Two sources of very different lengths hashed at once: each digest covers
// its whole source, the first on standard output, the second on standard
// error, whichever is longer.
TEST_P(DigestPlans, TwoSourcesOfDifferentLengths) {
    const std::string plan = GetParam();
    TempDir dir;
    write_file(dir.file("long.bin"), random_bytes(9 * MiB + 3, 1));
    write_file(dir.file("short.bin"), random_bytes(100 * KiB + 1, 2));
    for (bool long_first : {true, false}) {
        const std::string first = long_first ? "long.bin" : "short.bin";
        const std::string second = long_first ? "short.bin" : "long.bin";
        SCOPED_TRACE(first + " then " + second);
        RunResult r = run_tarn_in(dir, {first, second, "-sha256"}, plan);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tool_digest("sha256sum", dir.file(first)) + "  " + first + "\n");
        EXPECT_NE(r.err.find(tool_digest("sha256sum", dir.file(second)) + "  " + second + "\n"),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Plans, DigestPlans, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return plan_name(info.param);
                         });

// Every algorithm against its reference over a size that is a multiple of
// the buffer and one that is not, with the default and the tiny buffers;
// then two sources at once (the second digest on standard error) and a copy
// (its digest on standard error, the target equal to the source).
TEST(DigestAlgorithms, MatchReferences) {
    TempDir dir;
    write_file(dir.file("even.bin"), random_bytes(4 * MiB, 3));
    write_file(dir.file("odd.bin"), random_bytes(3 * MiB + 12345, 4));
    for (const std::string& option : referenced_digest_options()) {
        std::string expected[2];
        const char* names[2] = {"even.bin", "odd.bin"};
        for (int i = 0; i < 2; ++i) {
            expected[i] = reference_digest(option, dir.file(names[i]));
            ASSERT_FALSE(expected[i].empty()) << option << ": no reference";
        }
        for (int i = 0; i < 2; ++i)
            for (const std::string plan : {"", "-P0"}) {
                SCOPED_TRACE(option + " " + names[i] + " '" + plan + "'");
                RunResult r = run_tarn_in(dir, {names[i], option}, plan);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, expected[i] + "  " + names[i] + "\n");
            }
        SCOPED_TRACE(option);
        RunResult two = run_tarn_in(dir, {"odd.bin", "even.bin", option}, "-P5");
        EXPECT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(two.out, expected[1] + "  odd.bin\n");
        EXPECT_NE(two.err.find(expected[0] + "  even.bin\n"), std::string::npos) << two.err;

        RunResult copy = run_tarn_in(dir, {"odd.bin", "copy.bin", "-Write", option}, "");
        EXPECT_EQ(copy.status, 0) << copy.err;
        EXPECT_EQ(copy.out.find(expected[1]), std::string::npos) << "the digest on stdout";
        EXPECT_NE(copy.err.find(expected[1] + "  odd.bin\n"), std::string::npos) << copy.err;
        EXPECT_EQ(read_file(dir.file("copy.bin")), read_file(dir.file("odd.bin")));
    }
}

namespace {

// The tagged lines of every referenced digest of the file at path, in
// tarn's fixed order, under `name`.
std::string tagged_lines(const std::string& path, const std::string& name) {
    std::string lines;
    for (const std::string& option : referenced_digest_options())
        lines += digest_tag(option) + " (" + name + ") = " + reference_digest(option, path) + "\n";
    return lines;
}

// Every referenced digest option, in an order other than the printed one,
// one of them twice.
std::vector<std::string> all_digests_shuffled() {
    std::vector<std::string> options(referenced_digest_options().rbegin(),
                                     referenced_digest_options().rend());
    options.push_back(options.front());
    return options;
}

}  // namespace

// Several digests in one pass (-tag): every digest of files around the
// buffer edges equals its reference, for every plan, each once and in the
// fixed order whatever the order of the options; the lines are the ones
// that cksum -c reads back.
TEST(DigestsInOnePass, FileSizesAroundBufferEdges) {
    TempDir dir;
    const uint64_t sizes[] = {0,       1,       511,         513,         4096,   10000,
                              2 * MiB, 6 * MiB, 6 * MiB + 1, 5 * MiB + 777};
    for (uint64_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        write_file(dir.file(name), random_bytes(size, static_cast<unsigned>(size) + 11));
        const std::string expected = tagged_lines(dir.file(name), name);
        for (const std::string& plan : kPlans) {
            // Thousands of 512-byte buffers through twelve stages take long:
            // the tiny buffers get the smaller files.
            if (plan == "-P0" && size > 2 * MiB) continue;
            SCOPED_TRACE("size " + std::to_string(size) + " plan '" + plan + "'");
            std::vector<std::string> args = {name, "-tag"};
            for (const std::string& option : all_digests_shuffled()) args.push_back(option);
            RunResult r = run_tarn_in(dir, args, plan);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, expected) << r.err;
        }
    }
    write_file(dir.file("SUMS"), run_tarn_in(dir, {"f10000", "-tag", "-md5", "-sha1", "-sha256",
                                                   "-sha512", "-blake2b"}).out);
    RunResult back = run_command({"cksum", "-c", "SUMS"}, in_dir(dir));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "f10000: OK\nf10000: OK\nf10000: OK\nf10000: OK\nf10000: OK\n");
}

// Several digests of two sources (the second's on standard error), of
// standard input arriving in irregular pieces, of a copy (on standard
// error, the target equal to the source) and of a compare; a name with a
// backslash is escaped so that sha256sum -c reads it back.
TEST(DigestsInOnePass, TwoSourcesStandardInputCopiesAndCompares) {
    TempDir dir;
    write_file(dir.file("long.bin"), random_bytes(9 * MiB + 3, 1));
    write_file(dir.file("short.bin"), random_bytes(100 * KiB + 1, 2));
    const std::string long_lines = tagged_lines(dir.file("long.bin"), "long.bin");
    const std::string short_lines = tagged_lines(dir.file("short.bin"), "short.bin");
    std::vector<std::string> all = all_digests_shuffled();
    for (const std::string plan : {"", "-P5", "-PB -3"}) {
        SCOPED_TRACE("plan '" + plan + "'");
        std::vector<std::string> args = {"short.bin", "long.bin", "-tag"};
        args.insert(args.end(), all.begin(), all.end());
        RunResult two = run_tarn_in(dir, args, plan);
        EXPECT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(two.out, short_lines);
        EXPECT_NE(two.err.find(long_lines), std::string::npos) << two.err;

        args[1] = "copy.bin";
        args.push_back("-Write");
        RunResult copy = run_tarn_in(dir, args, plan);
        EXPECT_EQ(copy.status, 0) << copy.err;
        EXPECT_EQ(copy.out.find("short.bin"), std::string::npos) << "a digest on stdout";
        EXPECT_NE(copy.err.find(short_lines), std::string::npos) << copy.err;
        EXPECT_EQ(read_file(dir.file("copy.bin")), read_file(dir.file("short.bin")));
    }

    // A resumed copy: every digest covers the whole target, the part an
    // earlier run wrote too.
    write_file(dir.file("resumed.bin"), read_file(dir.file("long.bin")).substr(0, 3 * MiB + 5));
    RunResult resumed =
        run_tarn_in(dir, {"long.bin", "resumed.bin", "-Write", "-r", "-tag", "-sha256", "-md5"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("MD5 (long.bin) = " + reference_digest("-md5", dir.file("long.bin")) +
                               "\nSHA256 (long.bin) = " +
                               reference_digest("-sha256", dir.file("long.bin")) + "\n"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(read_file(dir.file("resumed.bin")), read_file(dir.file("long.bin")));

    RunResult piped = run_shell(pieces_of("long.bin", {1, 4095, 4097, 65537, 1000003}) + " | '" +
                                    tarn_path() + "' - -tag -md5 -xxh128 -sha256 -P5",
                                in_dir(dir));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "MD5 (-) = " + reference_digest("-md5", dir.file("long.bin")) +
                             "\nSHA256 (-) = " + reference_digest("-sha256", dir.file("long.bin")) +
                             "\nXXH128 (-) = " + reference_digest("-xxh128", dir.file("long.bin")) +
                             "\n");

    RunResult compare = run_tarn_in(dir, {"long.bin", "short.bin", "-c", "-tag", "-md5", "-sha1"});
    EXPECT_EQ(compare.status, 1) << compare.err;
    // The elapsed time comes first on standard output, then the digests.
    const std::string digests = "MD5 (long.bin) = " + reference_digest("-md5", dir.file("long.bin")) +
                                "\nSHA1 (long.bin) = " +
                                reference_digest("-sha1", dir.file("long.bin")) + "\n";
    ASSERT_GE(compare.out.size(), digests.size()) << compare.out;
    EXPECT_EQ(compare.out.substr(compare.out.size() - digests.size()), digests);

    write_file(dir.file("back\\slash"), "abc");
    RunResult escaped = run_tarn_in(dir, {"back\\slash", "-tag", "-sha256"});
    EXPECT_EQ(escaped.out, "\\SHA256 (back\\\\slash) = " +
                               reference_digest("-sha256", dir.file("back\\slash")) + "\n");
    write_file(dir.file("SUMS"), escaped.out);
    RunResult back = run_command({"sha256sum", "-c", "SUMS"}, in_dir(dir));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "back\\slash: OK\n");
}

namespace {

// Little-endian 16-bit samples of small amplitude with chosen loud samples.
std::string samples(uint64_t count, const std::vector<std::pair<uint64_t, int16_t>>& loud) {
    std::string data(count * 2, '\0');
    for (uint64_t i = 0; i < count; ++i) {
        const int16_t v = static_cast<int16_t>((i * 7919) % 2001) - 1000;  // -1000..1000
        data[2 * i] = static_cast<char>(v & 0xff);
        data[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    for (const auto& [at, v] : loud) {
        data[2 * at] = static_cast<char>(v & 0xff);
        data[2 * at + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    return data;
}

// The largest magnitude among the whole samples of data (-32768 counts 32768).
int32_t max_magnitude(const std::string& data) {
    int32_t peak = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(data[i]) |
                                               (static_cast<uint8_t>(data[i + 1]) << 8));
        const int32_t m = v < 0 ? -static_cast<int32_t>(v) : v;
        if (m > peak) peak = m;
    }
    return peak;
}

std::string peak_line(int32_t peak, const std::string& name) {
    char buf[64];
    snprintf(buf, sizeof buf, "%7.3f%% ", peak / 327.68);
    return buf + name + "\n";
}

}  // namespace

// Peak levels: the largest magnitude over the whole stream, wherever it
// lies; a full-scale sample early in a long stream stops a peak-only run
// with the right value; with a digest as well, the digest still covers every
// byte; an odd last byte is no sample.
TEST(Peak, LevelsOfWholeStreams) {
    TempDir dir;
    const uint64_t n = 3 * MiB;  // samples: 6 MiB of data, three default buffers
    struct Case {
        const char* name;
        std::string data;
        int32_t peak;  // -1: the largest magnitude of the samples
    } cases[] = {
        {"late.raw", samples(n, {{n - 1, -20000}}), -1},
        // At full scale the first such sample in stream order decides: a
        // later one of the other sign does not change the level.
        {"negative_full.raw", samples(n, {{5, -32768}, {n - 2, 32767}}), 32768},
        {"positive_full.raw", samples(n, {{10, 32767}, {n - 2, -32768}}), 32767},
        {"quiet.raw", samples(n, {}), -1},
        {"odd_byte.raw", samples(1000, {{999, 3000}}) + std::string(1, '\x7f'), -1},
        // 32766 does not end the search: the -32768 before it still counts.
        {"below_full.raw", samples(n, {{100, -32768}, {5000, 32766}}), 32768},
    };
    for (Case& c : cases) {
        write_file(dir.file(c.name), c.data);
        if (c.peak < 0) c.peak = max_magnitude(c.data);
    }
    EXPECT_EQ(cases[0].peak, 20000);
    EXPECT_EQ(cases[4].peak, 3000);
    for (const Case& c : cases) {
        for (const std::string plan : {"", "-0", "-P0"}) {
            SCOPED_TRACE(std::string(c.name) + " '" + plan + "'");
            RunResult r = run_tarn_in(dir, {c.name, "-p"}, plan);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(peak_line(c.peak, c.name)), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("  " + std::string(c.name)), std::string::npos) << "a digest line";

            r = run_tarn_in(dir, {c.name, "-p", "-sha1"}, plan);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(peak_line(c.peak, c.name)), std::string::npos) << r.err;
            EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file(c.name)) + "  " + c.name + "\n");
        }
    }
    // Two sources, each with its own level, the longer read to its end.
    RunResult r = run_tarn_in(dir, {"quiet.raw", "late.raw", "-p"}, "-P5");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n" + peak_line(cases[3].peak, "quiet.raw") + peak_line(20000, "late.raw")),
              std::string::npos)
        << r.err;
}

// A read benchmark (-b without -l) reads every source to its end with no
// digest or compare stage; the final progress line counts the buffers read.
TEST(ReadBenchmark, ReadsWholeSources) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(6 * MiB, 8));
    write_file(dir.file("b.bin"), random_bytes(6 * MiB, 9));
    for (const std::string plan : {"", "-0", "-P0"}) {
        SCOPED_TRACE("'" + plan + "'");
        RunResult one = run_tarn_in(dir, {"a.bin", "-b"}, plan);
        EXPECT_EQ(one.status, 0) << one.err;
        const size_t at = one.err.rfind("\r[");
        ASSERT_NE(at, std::string::npos) << one.err;
        unsigned long long mib = 0;
        ASSERT_EQ(sscanf(one.err.c_str() + at, "\r[%llu]", &mib), 1) << one.err.substr(at);
        EXPECT_EQ(mib, 6u);
        EXPECT_EQ(one.out.find("a.bin"), std::string::npos) << "no digest in a benchmark";

        RunResult two = run_tarn_in(dir, {"a.bin", "b.bin", "-b"}, plan);
        EXPECT_EQ(two.status, 0) << two.err;
        const size_t last = two.err.rfind("\r[");
        ASSERT_NE(last, std::string::npos) << two.err;
        unsigned long long mib1 = 0, mib2 = 0;
        ASSERT_EQ(sscanf(two.err.c_str() + last, "\r[%llu:%llu]", &mib1, &mib2), 2);
        EXPECT_EQ(mib1, 6u);
        EXPECT_EQ(mib2, 6u);
        EXPECT_EQ(two.err.find("differ"), std::string::npos) << "no verdict in a benchmark";
    }
}

// The final progress line: every buffer that carried data counts as a
// whole one, so 2.5 MiB in 1 MiB buffers shows 3; a copy shows both sides,
// nothing left to write, and the ring's size.
TEST(ProgressLine, FinalFigures) {
    TempDir dir;
    const struct {
        uint64_t size;
        unsigned long long mib;
    } cases[] = {{3 * MiB, 3}, {5 * MiB / 2, 3}, {100, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        write_file(dir.file("a.bin"), random_bytes(c.size, 10));
        RunResult one = run_tarn_in(dir, {"a.bin", "-v"}, "-PB");
        EXPECT_EQ(one.status, 0) << one.err;
        const size_t at = one.err.rfind("\r[");
        if (at == std::string::npos) {
            // A run within its first millisecond prints no line at all.
            EXPECT_EQ(one.err.find("MB/s"), std::string::npos) << one.err;
        } else {
            unsigned long long mib = 0, rate = 0;
            ASSERT_EQ(sscanf(one.err.c_str() + at, "\r[%llu][%llu MB/s] ", &mib, &rate), 2);
            EXPECT_EQ(mib, c.mib);
        }

        RunResult copy = run_tarn_in(dir, {"a.bin", "b.bin", "-Write"}, "-PB -3");
        EXPECT_EQ(copy.status, 0) << copy.err;
        const size_t last = copy.err.rfind("\r[");
        if (last == std::string::npos) continue;
        unsigned long long mib_read = 0, mib_written = 0, rate = 0, ring = 0;
        long long waiting = -1;
        ASSERT_EQ(sscanf(copy.err.c_str() + last, "\r[%llu:%llu][%llu MB/s] [%lli/%llu] ",
                         &mib_read, &mib_written, &rate, &waiting, &ring),
                  5)
            << copy.err.substr(last);
        EXPECT_EQ(mib_read, c.mib);
        // A buffer of less than one page is written only as a tail, which
        // the writer's count leaves out.
        EXPECT_EQ(mib_written, c.size >= 4096 ? c.mib : 0);
        EXPECT_EQ(waiting, 0);
        EXPECT_EQ(ring, 8u);
    }
}
