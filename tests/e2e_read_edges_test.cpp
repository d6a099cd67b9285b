// End-to-end: edges of digests and comparisons. -prefix with digests, where
// the first source's length counts from where it is read: standard input
// that stands inside a file (as after a script read its header), and an
// empty file. The oracles are sha1sum over the bytes compared and cmp. The
// -json size of an empty file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The second source's digest of a -prefix comparison covers the part
// compared: as many bytes as the first source has from its position to its
// end, whatever the buffers; the run finds the sources equal.
TEST(PrefixDigests, SecondCoversThePartCompared) {
    TempDir dir;
    const std::string disk = random_bytes(3 * MiB + 777, 61);
    write_file(dir.file("disk"), disk);
    struct Case {
        const char* name;
        uint64_t skip;     // bytes read off standard input before the run
        uint64_t compared; // bytes of the disk after them
    };
    const Case cases[] = {
        {"inside a file", 30, 2 * MiB + 5},
        {"inside a file, one byte left", 4096, 1},
        {"nothing left", 512, 0},
        {"empty file", 0, 0},
        {"from the start", 0, 1000},
    };
    for (const Case& c : cases) {
        const std::string image = random_bytes(c.skip, 62) + disk.substr(0, c.compared);
        write_file(dir.file("image"), image);
        write_file(dir.file("part"), disk.substr(0, c.compared));
        const std::string expected = tool_digest("sha1sum", dir.file("part"));
        ASSERT_EQ(run_shell("cmp -s part image -i 0:" + std::to_string(c.skip), in_dir(dir)).status, 0);
        for (const char* plan : {"", "-P0", "-P3"}) {
            SCOPED_TRACE(std::string(c.name) + " '" + plan + "'");
            const std::string skip = c.skip == 0 ? std::string()
                                                 : "dd bs=" + std::to_string(c.skip) +
                                                       " count=1 of=/dev/null status=none; ";
            RunResult r = run_shell("{ " + skip + "'" + tarn_path() + "' - disk -prefix -sha1 " +
                                        plan + "; } < image",
                                    in_dir(dir));
            EXPECT_EQ(r.status, 0) << r.err;
            // Standard output holds the time figures of the progress line too.
            const std::string line = expected + "  -\n";
            EXPECT_TRUE(r.out == line || r.out.ends_with(" " + line)) << r.out;
            EXPECT_NE(r.err.find(expected + "  disk\n"), std::string::npos) << r.err;
        }
    }
}

// The size in the -json report of an empty file is 0, known as that of any
// file; that of a stream stays unknown.
TEST(JsonSizes, EmptyFileIsKnown) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    write_file(dir.file("full"), random_bytes(5000, 63));
    struct Case {
        const char* piped;  // the file fed through a pipe, or none
        const char* run;
        const char* sizes;  // the "size" members in order
    };
    const Case cases[] = {
        {"", "empty -json", "0"},
        {"", "empty full -json", "0 5000"},
        {"", "full empty -sha1 -json", "5000 0"},
        {"", "empty copy -Write -json", "0"},
        {"", "- -json < empty", "0"},
        {"empty", "- -json", "null"},
        {"full", "- empty -json", "null 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.piped) + " | " + c.run);
        const std::string feed = *c.piped ? std::string("cat ") + c.piped + " | " : "";
        RunResult r = run_shell(feed + "'" + tarn_path() + "' " + c.run, in_dir(dir));
        std::string sizes;
        for (const std::string& line : lines_starting(r.out, "      \"size\": ")) {
            const std::string value = line.substr(line.find(':') + 2);
            sizes += (sizes.empty() ? "" : " ") + value.substr(0, value.find(','));
        }
        EXPECT_EQ(sizes, c.sizes) << r.out;
    }
}

}  // namespace
