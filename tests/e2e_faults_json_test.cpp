// -json: the report object, read by Python's json module (which refuses
// anything that is not strict JSON) and checked against coreutils digests,
// cmp and the files themselves; its place (standard output, or
// tarn-report.json when standard output carries a copy's data), the names
// that are not valid UTF-8, and the unreadable ranges of a real EIO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/fault_env.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The report in `path` flattened by Python's json module into "key=value"
// (nested keys joined with '.', list items by index); "error=..." when it
// does not parse.
std::map<std::string, std::string> parsed(const std::string& path) {
    const char* script = R"(
import json, sys
try:
    data = json.load(open(sys.argv[1], encoding='utf-8'))
except Exception as e:
    print('error=' + str(e).replace('\n', ' ')); sys.exit(0)
def walk(prefix, v):
    if isinstance(v, dict):
        for k, x in v.items(): walk(prefix + k + '.', x)
    elif isinstance(v, list):
        print(prefix + 'count=' + str(len(v)))
        for i, x in enumerate(v): walk(prefix + str(i) + '.', x)
    else:
        print(prefix[:-1] + '=' + json.dumps(v, ensure_ascii=False))
walk('', data)
)";
    RunResult r = run_command({"python3", "-c", script, path});
    std::map<std::string, std::string> out;
    for (const std::string& line : lines_of(r.out)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (r.status != 0) out["error"] = r.err;
    return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// A digest, and comparisons that find the files equal, different and of
// different lengths: every figure of the report against its oracle, the
// exit status in it equal to the process's, and standard output holding the
// report alone (the digest line and the time figures go to standard error).
TEST(Json, ReportsOfDigestsAndComparisons) {
    TempDir dir;
    const std::string a = random_bytes(3 * MiB + 77, 61);
    std::string b = a;
    for (size_t at : {size_t{5}, size_t{6}, size_t{2 * MiB + 1}}) b[at] = static_cast<char>(b[at] ^ 0x21);
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    write_file(dir.file("c.bin"), a.substr(0, MiB));

    RunResult r = run_tarn_in(dir, {"a.bin", "-sha256", "-json"});
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(dir.file("out.json"), r.out);
    auto j = parsed(dir.file("out.json"));
    EXPECT_EQ(j.count("error"), 0u) << j["error"] << r.out;
    EXPECT_EQ(j["mode"], quoted("hash"));
    EXPECT_EQ(j["algorithm"], quoted("SHA256"));
    EXPECT_EQ(j["sources.count"], "1");
    EXPECT_EQ(j["sources.0.name"], quoted("a.bin"));
    EXPECT_EQ(j["sources.0.size"], std::to_string(a.size()));
    EXPECT_EQ(j["sources.0.bytes_read"], std::to_string(a.size()));
    EXPECT_EQ(j["sources.0.digest"], quoted(tool_digest("sha256sum", dir.file("a.bin"))));
    EXPECT_EQ(j["sources.0.unreadable.count"], "0");
    EXPECT_EQ(j["exit_status"], "0");
    EXPECT_NE(r.err.find(tool_digest("sha256sum", dir.file("a.bin")) + "  a.bin\n"), std::string::npos)
        << r.err;

    // The differing words, as cmp -l names their bytes.
    RunResult cmp = run_command({"cmp", "-l", dir.file("a.bin"), dir.file("b.bin")});
    std::map<unsigned long long, bool> words;
    for (const std::string& line : lines_of(cmp.out)) words[(std::stoull(line) - 1) / 8] = true;
    struct Case {
        std::string second;
        std::string verdict;
        int status;
        size_t differing;
        std::string shorter;  // empty: no "shorter" member
    } cases[] = {
        {"a.bin", "equal", 0, 0, ""},
        {"b.bin", "different", 1, words.size(), ""},
        {"c.bin", "shorter", 1, 0, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        r = run_tarn_in(dir, {"a.bin", c.second, "-json"});
        EXPECT_EQ(r.status, c.status) << r.err;
        write_file(dir.file("out.json"), r.out);
        j = parsed(dir.file("out.json"));
        EXPECT_EQ(j.count("error"), 0u) << j["error"] << r.out;
        EXPECT_EQ(j["mode"], quoted("compare"));
        EXPECT_EQ(j["verdict"], quoted(c.verdict));
        EXPECT_EQ(j["differing_words"], std::to_string(c.differing));
        EXPECT_EQ(j["exit_status"], std::to_string(c.status));
        EXPECT_EQ(j["sources.count"], "2");
        EXPECT_EQ(j["sources.1.name"], quoted(c.second));
        EXPECT_EQ(c.shorter.empty() ? 0u : 1u, j.count("shorter"));
        if (!c.shorter.empty()) {
            EXPECT_EQ(j["shorter"], c.shorter);
        }
    }
}

// Four descriptors: the report takes the fourth, and the digest library,
// which opens a file of the kernel when it starts (and aborts the process
// when that fails), finds none. The run says so and fails with status 2
// (not SIGABRT), the report still written; with a fifth the digest is
// right. MD2, computed in this program, starts the library too.
TEST(Json, NoDescriptorLeftForTheDigestLibrary) {
#if defined(TARN_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own: at this limit the "
                    "binary does not load, or reports type errors it cannot check";
#endif
    TempDir dir;
    write_file(dir.file("src"), random_bytes(100000, 63));
    const std::string sha1 = tool_digest("sha1sum", dir.file("src"));
    // The runner starts children with descriptors 0, 1 and 2 only.
    auto limited = [&](int descriptors, const std::string& args) {
        return run_shell("prlimit --nofile=" + std::to_string(descriptors) + " '" + tarn_path() +
                             "' " + args + " > report.json",
                         in_dir(dir));
    };
    for (const char* digest : {"-sha1", "-md2"}) {
        SCOPED_TRACE(digest);
        RunResult r = limited(4, std::string("src -json ") + digest);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("!! the digest library cannot start: no file descriptor is free\n"
                             "   ^ERROR: 24, "),
                  std::string::npos)
            << r.err;
        auto j = parsed(dir.file("report.json"));
        EXPECT_EQ(j.count("error"), 0u) << j["error"];
        EXPECT_EQ(j["exit_status"], "2");
    }
    RunResult r = limited(5, "src -json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(dir.file("report.json"))["sources.0.digest"], quoted(sha1));
}

// A copy onto standard output: the data stream stays the source's bytes
// (cmp) and the report goes to tarn-report.json; a name that is not valid
// UTF-8 is given escaped, with its bytes in hexadecimal beside it.
TEST(Json, CopyToStandardOutputAndNamesThatAreNotUtf8) {
    TempDir dir;
    const std::string name = "a\xff" "b.bin";
    write_file(dir.file(name), random_bytes(2 * MiB + 5, 62));
    RunOptions o = in_dir(dir);
    RunResult r = run_shell("'" + tarn_path() + "' 'a'$(printf '\\377')'b.bin' - -Write -json > copy.bin", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_command({"cmp", dir.file(name), dir.file("copy.bin")}).status, 0);
    auto j = parsed(dir.file("tarn-report.json"));
    EXPECT_EQ(j.count("error"), 0u) << j["error"];
    EXPECT_EQ(j["mode"], quoted("copy"));
    EXPECT_EQ(j["sources.0.name"], quoted("a\\\\xffb.bin"));  // as JSON text: a\xffb.bin
    EXPECT_EQ(j["sources.0.name_hex"], quoted("61ff622e62696e"));
    EXPECT_EQ(j["target.name"], quoted("-"));
    EXPECT_EQ(j.count("target.name_hex"), 0u);  // a valid name has none
    EXPECT_EQ(j["target.bytes_written"], std::to_string(2 * MiB + 5));
    EXPECT_EQ(j["exit_status"], "0");

    // A copy onto a file with -verify: the read-back's verdict is in it.
    r = run_tarn_in(dir, {name, "dst.bin", "-Write", "-verify", "-json", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(dir.file("out.json"), r.out);
    j = parsed(dir.file("out.json"));
    EXPECT_EQ(j["target.verify"], quoted("equal"));
    EXPECT_EQ(j["target.verified_bytes"], std::to_string(2 * MiB + 5));
}

// Blocks stepped over as unreadable (a real EIO): their ranges, and the
// exit status 2 of the run.
TEST(Json, UnreadableRanges) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    write_file(dir.file("image.bin"), random_bytes(4 * MiB, 63));
    EioOptions options;
    options.bad = {{MiB + 77, 512}, {3 * MiB, 4096}};
    EioMount mount(dir.file("image.bin"), options);
    ASSERT_TRUE(mount.ok()) << mount.error();

    RunResult r = run_tarn_in(dir, {mount.file(), "-PB", "-json"});
    EXPECT_EQ(r.status, 2) << r.err;
    write_file(dir.file("out.json"), r.out);
    auto j = parsed(dir.file("out.json"));
    EXPECT_EQ(j.count("error"), 0u) << j["error"] << r.out;
    EXPECT_EQ(j["sources.0.unreadable.count"], "2");
    EXPECT_EQ(j["sources.0.unreadable.0.offset"], std::to_string(MiB));
    EXPECT_EQ(j["sources.0.unreadable.0.length"], std::to_string(MiB));
    EXPECT_EQ(j["sources.0.unreadable.1.offset"], std::to_string(3 * MiB));
    EXPECT_EQ(j["sources.0.unreadable.1.length"], std::to_string(MiB));
    EXPECT_EQ(j["exit_status"], "2");
}

// The report's mode is that of the mode words as parsed, also for a check
// whose list cannot be read (the check itself reads each name as a digest
// run) and for words that a mode overrides.
TEST(Json, ModeOfOddCombinations) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(8192, 7));
    write_file(dir.file("b.bin"), random_bytes(8192, 7));
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        const char* mode;
        bool target;
    };
    const Case cases[] = {
        {{"a.bin", "-json"}, "hash", false},
        {{"a.bin", "b.bin", "-json"}, "compare", false},
        {{"a.bin", "b.bin", "-json", "-peak"}, "hash", false},
        {{"a.bin", "b.bin", "-json", "-peak", "-v"}, "compare", false},
        {{"a.bin", "b.bin", "-json", "-md5", "-v"}, "compare", false},
        {{"a.bin", "-json", "-compare"}, "hash", false},
        {{"a.bin", "c.bin", "-Write", "-json", "-compare"}, "copy", true},
        {{"a.bin", "b.bin", "-json", "-B"}, "read benchmark", false},
        {{"missing.txt", "-check", "-json", "-compare"}, "hash", false},
        {{"missing.txt", "-check", "-json", "-B"}, "read benchmark", false},
        {{"missing.txt", "tree", "-check", "-json"}, "compare", false},
        {{"missing.txt", "tree", "-check", "-json", "-peak"}, "hash", false},
        {{"missing.txt", "tree", "-check", "-json", "-Write"}, "copy", true},
        {{"missing.txt", "tree", "-check", "-json", "-n"}, "normalize", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const RunResult r = run_tarn_in(dir, c.args);
        EXPECT_NE(r.out.find("\"mode\": \"" + std::string(c.mode) + "\""), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("\"target\": {") != std::string::npos, c.target) << r.out;
    }
}
