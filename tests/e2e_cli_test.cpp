// End-to-end: the command line of the built binary: the usage text, the
// banner rules, and which arguments are options and which are names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/rk_uring.h"
#include "tests/support/run_tarn.h"
#include "tests/support/tool_text.h"

namespace {

const std::string kBanner = ":: file compare and hash utility  2025-12-25  tarn developers\n";

// The usage text for a program name and the buffer size (MiB) after the
// -#5 example.
std::string usage_text(const std::string& p, unsigned long long mb) {
    std::string t;
    t += "::usage::\n\t" + p + " <file1> [file2] [-##]\n"
         "\t[-b|-bench] [-l|-log] [-q|-quiet] [-v|-verbose]\n"
         "\t[-md2|-md4|-md5|-sha1|-sha224|-sha256|-sha384|-sha512]\n"
         "\t[-sha512-256|-sha3-256|-sha3-512|-blake2b|-blake2s|-xxh128]\n"
         "\t[-tag: every digest option counts, tagged lines]\n"
         "\t[-check: <file1> is a checksum file to check]\n"
         "\t[-tree [-follow]: a manifest of directory <file1>; -check with [file2]: audit that tree]\n"
         "\t[-c|-compare] [-p|-peak] [-n|-normalize] [-t]\n"
         "\t[-L|-lock|-dismount] [-O|-offline] [-Write]\n"
         "\t[-a|-append] [-r|-resume copy, implies append]\n"
         "\t[-cmp: as -c] [-B: -b with 0xFF] [-OO: -O, no rescan at the end]\n"
         "\t[-verify: read the target of -Write back and compare]\n"
         "\t[-sparse: -Write leaves a device as it was where the source has zeros]\n"
         "\t[-retry: narrow unreadable blocks] [-retry=N: N retry passes]\n"
         "\t[-map: keep tarn-map.txt, rescue passes over it]\n"
         "\t[-json: a report for programs on standard output]\n"
         "\t[-bytes=N: the first N bytes only; N with K, M, G or T]\n"
         "\t[-prefix: compare as far as <file1> goes]\n"
         "\t[-P#|-#|-##|-?#|-?: block size and buffer count, below]\n"
         "\t[--help|-h|--version|-mbr|-gpt: as the first argument]\n\n";
    t += "::compare disk [sdb] against [image.img] and calculate MD5 hash\n";
    t += "\t" + p + " /dev/sdb image.img -md5\n";
    t += "\t" + p + " /dev/sdb1 image.img\t# compare partition against image\n";
    t += "\t" + p + " /dev/disk/by-path/acpi-VMBUS:00-scsi-0:0:0:0 image.img\n";
    t += "\t" + p + " /dev/disk/by-path/acpi-VMBUS:00-scsi-0:0:0:0-part1 image.img\n";
    t += "\t" + p + " /dev/disk/by-partlabel/fennick image.img\n";
    t += "\n";
    t += "::compress disk [sdb] to d.img.7z and calculate SHA1 checksum:\n";
    t += "\t" + p + " /dev/sdb - -Write -L -sha1|7z a -si -m0=LZMA2 -mx=7 -md=32m -mfb=128 d.img.7z\n\n";
    t += "::restore partition [sdb1] from d.img.7z and calculate SHA1 checksum:\n";
    t += "\t7z x -so d.img.7z|" + p + " - /dev/sdb1 -Write -L -sha1\n\n";
    t += "::use - or con as file name to read from STDIN or write to STDOUT\n";
    t += "\n";
    t += "\t" + p + " file.txt:stream1 -sha1\t# sha1 hash for stream1 in file.txt\n";
    t += "\t" + p + " image.img\t# creates hash of [image.img]\n\t\t\t# SHA1 is the default hash algorithm\n";
    t += "\t" + p + " -b -l\t# benchmark write performance 0x00 to [tarn-log.txt]\n";
    t += "\t" + p + " -B -l\t# benchmark write performance 0xFF to [tarn-log.txt]\n";
    t += "\t" + p + " \\\\.\\d: -Write -L -b -l\t# destroy data on vol [\\\\.\\d:]\n";
    t += "\t" + p + " src.raw dest.raw -n\t# performs peak level audio normalization\n\n";
    t += ":: Locking and dismounting volumes is currently only supported on Windows.\n";
    t += ":: Please umount all volumes before accessing a disk or partition.\n";
    t += "\t-L Try to lock and dismount volumes.\n";
    t += "\t-O Rescan partitions after overwriting a disk.\n";
    t += "\t-Write Copies <file1> to <file2>.\n\n";
    t += "\t-t Try to assign each thread on it's own processor. *experimental*\n";
    t += "\t-4# the first  # increments the number_of_buffers = 1<<4 = 16\n"
         "\t-#5 the second # increments the page_size = page_size<<5 = " +
         std::to_string(mb) + " MB\n";
    t += "\t-P# page_size = 512 << 0..9\n";
    t += "\tIncrease the first  # to minimize the effect of disk speed variation.\n"
         "\tIncrease the second # to 5 when reading two files from the same disk.\n"
         "\tWARNING:High values will eat more than all RAM and starve for disk I/O!\n\n";
    return t;
}

class Cli : public ::testing::Test {
protected:
    TempDir dir;
    RunResult run(const std::vector<std::string>& args, const std::string& argv0 = "tarn") {
        RunOptions o = in_dir(dir);
        o.argv0 = argv0;
        return run_tarn(args, o);
    }
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The usage run: the whole text byte for byte on standard output, the
// banner alone on standard error, no closing marks, exit 0.
TEST_F(Cli, UsageTextExactly) {
    struct Case {
        std::vector<std::string> args;
        std::string argv0;
        bool banner;
        unsigned long long mb;  // item 27: page_size << 5 >> 20
    } cases[] = {
        {{}, "tarn", true, 64},
        {{}, "/usr/local/bin/tarn-x", true, 64},
        {{"-q"}, "tarn", false, 64},
        {{"-?"}, "tarn", true, 64},
        {{"-P0"}, "tarn", true, 0},        // 512 << 5 is below one MiB
        {{"-?3"}, "tarn", true, 512},      // 16 MiB buffers
        {{"-P0", "-?3"}, "tarn", true, 0}, // 4096 << 5 = 128 KiB
        {{"-?3", "-P0"}, "tarn", true, 0},
        {{"-PK", "-q"}, "tarn", false, 16384},
    };
    for (const Case& c : cases) {
        std::string what = c.argv0;
        for (const auto& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        RunResult r = run(c.args, c.argv0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage_text(c.argv0, c.mb));
        EXPECT_EQ(r.err, c.banner ? kBanner : "");
    }
}

// Every recognised option, alone, leaves no name and so shows the usage
// text; the banner follows the run mode. Misspelled options are names: the
// run then hashes a file of that name, which does not exist. (Options in
// another letter case are refused: Cli.CaseVariantsAreRefused.)
TEST_F(Cli, OptionsAndNames) {
    struct Case {
        const char* arg;
        bool option;
        bool banner;
        unsigned long long mb = 64;  // item 27 of the usage text
    } cases[] = {
        {"-l", true, true},      {"-LOG", true, true},     {"-q", true, false},
        {"-Q", true, false},     {"-c", true, true},       {"-CMP", true, true},
        {"-md2", true, false},   {"-MD4", true, false},    {"-md5", true, false},
        {"-SHA1", true, false},  {"-sha256", true, false}, {"-sha384", true, false},
        {"-Sha512", true, false}, {"-p", true, false},     {"-P", true, false},
        {"-n", true, false},     {"-N", true, false},      {"-b", true, true},
        {"-BENCH", true, true},  {"-B", true, true},       {"-v", true, true},
        {"-V", true, true},      {"-t", true, true},       {"-T", true, true},
        {"-L", true, true},      {"-dismount", true, true}, {"-OO", true, true},
        {"-O", true, true},      {"-offline", true, true}, {"-a", true, true},
        {"-r", true, true},      {"-Write", true, true},   {"-P5", true, true, 0},
        {"-tree", true, false},  {"-FOLLOW", true, true},
        {"-7", true, true},      {"-46", true, true, 4096}, {"-compare", true, true},
        {"-COMPARE", true, true}, {"-prefix", true, true}, {"-bytes=1K", true, true},
        // names
        {"-W", false, false},    {"-x", false, false},     {"-", false, false},
        {"-bytes", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        RunResult r = run({c.arg});
        if (c.option) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, usage_text("tarn", c.mb)) << "not taken as an option";
            EXPECT_EQ(r.err, c.banner ? kBanner : "");
        } else if (std::string(c.arg) == "-") {
            // standard input, here empty: a digest of no data
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "da39a3ee5e6b4b0d3255bfef95601890afd80709  -\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, open_failure(c.arg, ENOENT));
            EXPECT_EQ(r.err, "");
        }
    }
}

// The banner: a plain hash of one file has none, two names have it, a digest
// option with one name has none, -v always has it, -q never.
TEST_F(Cli, BannerRules) {
    write_file(dir.file("a"), "abc");
    write_file(dir.file("b"), "abc");
    struct Case {
        std::vector<std::string> args;
        bool banner;
    } cases[] = {
        {{"a"}, false},
        {{"a", "b"}, true},
        {{"a", "-md5"}, false},
        {{"a", "b", "-md5"}, false},  // both hashed, not compared
        {{"a", "b", "-md5", "-c"}, true},
        {{"a", "-p"}, false},
        {{"a", "-v"}, true},
        {{"a", "b", "-q"}, false},
        {{"a", "-v", "-q"}, false},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        if (c.banner)
            EXPECT_TRUE(starts_with(r.err, kBanner)) << r.err;
        else
            EXPECT_EQ(r.err.find(":: file compare"), std::string::npos) << r.err;
    }
}

// Names are taken by position: an option before the names is a name, and so
// is "-mbr" in any place but the first.
TEST_F(Cli, PositionDecidesNames) {
    write_file(dir.file("f"), "data");

    RunResult r = run({"-md5", "f"});  // hashes a file named -md5
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, open_failure("-md5", ENOENT));
    EXPECT_EQ(r.err, "");

    for (const char* dump : {"-mbr", "-MBR", "-gpt"}) {
        SCOPED_TRACE(dump);
        r = run({"f", dump});  // compares f with a file of that name
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, open_failure(dump, ENOENT));
        EXPECT_EQ(r.err, kBanner + ":: opening files:cleanup:OK\n");
    }
}

// --help and -h as the first argument: the usage text and where the manual
// is, exit 0, nothing opened. As a later argument, or written ./--help, the
// word is a file name again.
TEST_F(Cli, HelpWordsAsFirstArgument) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        RunResult r = run({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage_text("tarn", 64) + "::the manual: man tarn\n");
        EXPECT_EQ(r.err, "");
    }
    write_file(dir.file("--help"), "a file of that name");
    RunResult r = run({"./--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tool_digest("sha1sum", dir.file("--help")) + "  ./--help\n");
    r = run({"./--help", "--help"});  // a compare with itself
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("++ no differences encountered. "), std::string::npos) << r.err;
}

// --version: the version, the libgcrypt release the system has installed and
// the processor features it uses; exit 0.
TEST_F(Cli, VersionReport) {
    RunResult r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "tarn " TARN_VERSION_TEXT);
    // The package's upstream version ("1.10.1" of "1.10.1-3").
    RunResult pkg = run_shell("dpkg-query -W -f='${Version}' libgcrypt20");
    ASSERT_EQ(pkg.status, 0);
    const std::string upstream = pkg.out.substr(0, pkg.out.find('-'));
    EXPECT_EQ(lines[1].rfind("libgcrypt " + upstream + ", hardware features: ", 0), 0u) << r.out;
    if (read_file("/proc/cpuinfo").find(" avx2") != std::string::npos) {
        EXPECT_NE(lines[1].find("intel-avx2"), std::string::npos) << lines[1];
    }
    // The engine this process can set up, and the one-call engine when the
    // environment asks for it.
    EXPECT_EQ(lines[2], std::string("I/O engine: ") +
                            (rk_uring_usable() ? "io_uring" : "one call at a time"));
    RunOptions o = in_dir(dir);
    o.env = {"TARN_IO_ONE_CALL=1"};
    r = run_tarn({"--version"}, o);
    EXPECT_NE(r.out.find("\nI/O engine: one call at a time\n"), std::string::npos) << r.out;
}

// A word after the two names that looks like an option and is none gets one
// warning line each; the run goes on as without it. Options the parser knows
// (in any case where it allows any), "-" and words in a name's place do not.
TEST_F(Cli, UnknownOptionWordsAreNamedAndIgnored) {
    write_file(dir.file("a"), "same bytes");
    write_file(dir.file("b"), "same bytes");
    const auto warning = [](const std::string& w) {
        return "ignored: " + w + " is not an option; options are case-sensitive where the manual says so\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warned;
        std::string out;  // expected on standard output, when not empty
    } cases[] = {
        {{"a", "b", "-sha265"}, {"-sha265"}, ""},
        {{"a", "b", "-wrote", "-q", "-X", "-sha-1"}, {"-wrote", "-X", "-sha-1"}, ""},
        {{"a", "b", "-SHA256", "-Q", "-"}, {}, ""},
        {{"a", "-MD5"}, {}, tool_digest("md5sum", dir.file("a")) + "  a\n"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected_warnings;
        for (const std::string& w : c.warned) expected_warnings += warning(w);
        EXPECT_EQ(r.err.substr(0, expected_warnings.size()), expected_warnings) << r.err;
        EXPECT_EQ(r.err.find("ignored:", expected_warnings.size()), std::string::npos) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// A run that writes, with an option word where a name belongs, took the
// order wrongly: refused before anything is opened (no target made or
// emptied, no log file), exit 2, with the order to use. A file of that name
// is reachable as ./-Write; runs that only read are unchanged.
TEST_F(Cli, WritingOntoAnOptionWordIsRefused) {
    const std::string keep = random_bytes(70000, 31);
    struct Case {
        std::vector<std::string> args;
        std::string word;
        std::string order;
    } cases[] = {
        {{"a", "-Write", "b"}, "-Write", "tarn SOURCE TARGET -Write"},
        {{"-Write", "keep"}, "-Write", "tarn SOURCE TARGET -Write"},
        {{"a", "-sha256", "keep", "-Write", "-l"}, "-sha256", "tarn SOURCE TARGET -Write"},
        {{"-q", "keep", "-Write"}, "-q", "tarn SOURCE TARGET -Write"},
        {{"a", "-n", "keep"}, "-n", "tarn SOURCE TARGET -n"},
        {{"-Write", "a", "-L", "-b", "-l"}, "-Write", "tarn TARGET -Write -b -l"},
    };
    write_file(dir.file("a"), random_bytes(5000, 32));
    write_file(dir.file("-Write"), "");
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        write_file(dir.file("keep"), keep);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "!! refused: " + c.word + " is an option, not a name; the names come first: " +
                             c.order + " (a file of that name: ./" + c.word + ")\n");
        EXPECT_EQ(read_file(dir.file("keep")), keep);
        EXPECT_EQ(read_file(dir.file("-Write")), "");
        EXPECT_FALSE(std::ifstream(dir.file("b")).good());
        EXPECT_FALSE(std::ifstream(dir.file("tarn-log.txt")).good());
    }

    // The names first: copies, also from and onto files named like options.
    write_file(dir.file("-Write"), "from a file named -Write");
    RunResult r = run({"./-Write", "keep", "-Write", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("keep")), "from a file named -Write");
    r = run({"a", "./-q", "-Write", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("-q")), read_file(dir.file("a")));
}

// A read benchmark of two sources whose readers drift apart: the count of
// buffers between the readers stays within the ring ("[  16/ 16]" at most)
// and is never negative, whichever reader leads.
TEST_F(Cli, TwoSourceReadBenchmarkCountStaysWithinTheRing) {
    write_file(dir.file("big"), random_bytes(48 << 20, 33));
    RunOptions o = in_dir(dir);
    RunResult r = run_shell("(head -c 3000000 big; sleep 2) | '" + tarn_path() + "' - big -b", o);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t pos = 0, lines = 0;
    long long last_ahead = 0;
    while ((pos = r.err.find("MB/s] [", pos)) != std::string::npos) {
        long long ahead = 0, count = 0;
        ASSERT_EQ(sscanf(r.err.c_str() + pos, "MB/s] [%lld/%lld]", &ahead, &count), 2);
        EXPECT_EQ(count, 16);
        EXPECT_LE(ahead, count);
        EXPECT_GE(ahead, 0);
        last_ahead = ahead;
        ++lines;
        ++pos;
    }
    EXPECT_GT(lines, 0u) << r.err;
    // The file was read whole (24 buffers) while the pipe gave two: the
    // reader of the file (the second) is further ahead than the ring holds.
    EXPECT_NE(r.err.find("[     4:    48]"), std::string::npos) << r.err;
    EXPECT_EQ(last_ahead, 16);
}

namespace {

// The option words of a text: a dash or two, then letters, digits, '?' or
// '#' (and dashes inside), with a trailing '=' kept ("-bytes=" of
// "-bytes=N"); a word that starts inside another word does not count.
std::set<std::string> option_words(const std::string& text) {
    static const std::regex word("(^|[^A-Za-z0-9=-])(--?[A-Za-z0-9?#][A-Za-z0-9?#-]*=?)");
    std::set<std::string> words;
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        words.insert((*it)[2].str());
    return words;
}

// The option words of the usage text: those in the brackets of its option
// lines (from "::usage::" to the first empty line).
std::set<std::string> usage_option_words(const std::string& usage) {
    const std::string block = usage.substr(0, usage.find("\n\n"));
    static const std::regex group("\\[([^\\]]*)\\]");
    std::string bracketed;
    for (std::sregex_iterator it(block.begin(), block.end(), group), end; it != end; ++it)
        bracketed += " " + (*it)[1].str();
    return option_words(bracketed);
}

// The option words of the manual: the tags of the entries (.TP) of its
// OPTIONS section, with the roff escapes of dashes and fonts taken out.
std::set<std::string> manual_option_words(const std::string& page) {
    const size_t from = page.find("\n.SH OPTIONS\n");
    const size_t to = page.find("\n.SH ", from + 1);
    const std::vector<std::string> lines = lines_of(page.substr(from, to - from));
    std::string tags;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP") tags += " " + lines[i + 1];
    tags = std::regex_replace(tags, std::regex("\\\\f[BIRP]"), "");
    tags = std::regex_replace(tags, std::regex("\\\\-"), "-");
    return option_words(tags);
}

std::string joined(const std::set<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += " " + w;
    return text;
}

}  // namespace

// The usage text and the manual's OPTIONS section name the same option
// words: one added to either alone fails here. The words of the manual are
// also words the parser knows (it takes none of them for a name).
TEST_F(Cli, UsageTextAndManualNameTheSameOptions) {
    RunResult r = run({"-q"});
    ASSERT_EQ(r.status, 0);
    const std::set<std::string> usage = usage_option_words(r.out);
    const std::set<std::string> manual =
        manual_option_words(read_file(std::string(TARN_SOURCE_DIR) + "/docs/tarn.1"));
    ASSERT_GT(manual.size(), 40u) << joined(manual);  // the section was found and read
    std::set<std::string> only_usage, only_manual;
    for (const std::string& w : usage)
        if (!manual.count(w)) only_usage.insert(w);
    for (const std::string& w : manual)
        if (!usage.count(w)) only_manual.insert(w);
    EXPECT_TRUE(only_usage.empty()) << "in the usage text, not in the manual:" << joined(only_usage);
    EXPECT_TRUE(only_manual.empty()) << "in the manual, not in the usage text:" << joined(only_manual);
    for (const char* w : {"-compare", "-verify", "-map", "-retry", "-json", "--help", "--version",
                          "-bytes=", "-prefix", "-check", "-tag"})
        EXPECT_TRUE(usage.count(w)) << w;
}

// A word that is an exact option in another letter case, in any place (and
// the first-argument words as the first argument), is refused before
// anything is opened or created, with the option it resembles; so is a
// write benchmark whose first word, its target, is an option word. The
// any-case options keep working in any case.
TEST_F(Cli, CaseVariantsAreRefused) {
    write_file(dir.file("a"), random_bytes(70000, 41));
    write_file(dir.file("b"), random_bytes(70000, 42));
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // after "!! refused: "
    } cases[] = {
        {{"a", "b", "-write"}, "-write is not an option; did you mean -Write?"},
        {{"a", "b", "-q", "-WRITE", "-APPEND"}, "-WRITE is not an option; did you mean -Write?"},
        {{"a", "b", "-Write", "-Resume"}, "-Resume is not an option; did you mean -resume?"},
        {{"a", "b", "-Write", "-A"}, "-A is not an option; did you mean -a?"},
        {{"a", "b", "-o"}, "-o is not an option; did you mean -O?"},
        {{"a", "b", "-oo"}, "-oo is not an option; did you mean -OO?"},
        {{"a", "b", "-Offline"}, "-Offline is not an option; did you mean -offline?"},
        {{"a", "-write"}, "-write is not an option; did you mean -Write? (a file of that name: ./-write)"},
        {{"-R", "a"}, "-R is not an option; did you mean -r? (a file of that name: ./-R)"},
        {{"--HELP"}, "--HELP is not an option; did you mean --help? (a file of that name: ./--HELP)"},
        {{"-H"}, "-H is not an option; did you mean -h? (a file of that name: ./-H)"},
        {{"--Version"}, "--Version is not an option; did you mean --version? (a file of that name: ./--Version)"},
        {{"b", "-Write", "-WRITE", "-b", "-l"}, "-WRITE is not an option; did you mean -Write?"},
        {{"-write", "-Write", "-b", "-l"},
         "-write is not an option; did you mean -Write? (a file of that name: ./-write)"},
        {{"-b", "-Write", "-l"},
         "-b is an option, not a name; the names come first: tarn TARGET -Write -b -l (a file of that name: ./-b)"},
        {{"-l", "-b", "-Write"},
         "-l is an option, not a name; the names come first: tarn TARGET -Write -b -l (a file of that name: ./-l)"},
        {{"a", "-Write", "-Write"},
         "-Write is an option, not a name; the names come first: tarn SOURCE TARGET -Write (a file of that name: ./-Write)"},
    };
    const std::string b = read_file(dir.file("b"));
    for (const Case& c : cases) {
        std::string what;
        for (const auto& x : c.args) what += " " + x;
        SCOPED_TRACE(what);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "!! refused: " + c.refusal + "\n");
        EXPECT_EQ(read_file(dir.file("b")), b);
        EXPECT_EQ(run_shell("ls -A", in_dir(dir)).out, "a\nb\n") << "a file was made";
    }
    // Nothing of the command line is opened: the trace of the refused runs
    // holds no open of a name.
    if (run_shell("command -v strace >/dev/null").status == 0) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"a", "b", "-write"}, std::vector<std::string>{"-b", "-Write", "-l"}}) {
            std::vector<std::string> argv{"strace", "-f", "-e", "trace=openat,open,creat", "-o",
                                          dir.file("trace"), tarn_path()};
            argv.insert(argv.end(), args.begin(), args.end());
            RunOptions o = in_dir(dir);
            o.env = {"ASAN_OPTIONS=detect_leaks=0"};  // no leak check under ptrace
            ASSERT_EQ(run_command(argv, o).status, 2);
            const std::string trace = read_file(dir.file("trace"));
            ASSERT_NE(trace.find("openat("), std::string::npos) << trace;  // the trace works
            for (const char* name : {"\"a\"", "\"b\"", "\"-b\"", "\"-l\"", "\"tarn-log.txt\""})
                EXPECT_EQ(trace.find(name), std::string::npos) << name << " opened:\n" << trace;
            unlink(dir.file("trace").c_str());
        }
    }
    // Other cases of the any-case options are not refused.
    RunResult r = run({"a", "b", "-Q", "-LOG", "-Compare", "-BYTES=1k", "-Prefix"});
    EXPECT_EQ(r.status, 1) << r.err;  // the first KiB compared: they differ
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    r = run({"a", "c", "-Write", "-VERIFY", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("c")), read_file(dir.file("a")));
}
