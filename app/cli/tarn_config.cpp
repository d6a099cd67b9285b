// The command line (names by position, options after them) read into an
// Options record once, the run mode it selects, the banner and the usage
// text.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/cli/tarn_options.h"
#include "app/cli/tarn_digest.h"
#include "app/pipeline/tds_engine.h"
#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_print.h"

// Name of the log file and default benchmark target, in the working directory.
char str_logFile[13] = "tarn-log.txt";

namespace {

// Bounds of the buffer size that the -P and -# forms can reach: the smallest
// -P form, and a size far beyond any memory, so that repeated shifts neither
// overflow nor reach 0 and a too large request fails in the allocation.
constexpr uint64_t PAGE_SIZE_MIN = 512;
constexpr uint64_t PAGE_SIZE_MAX = uint64_t(1) << 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same(const char* arg, const char* option) { return strcmp(arg, option) == 0; }
bool same_any_case(const char* arg, const char* option) { return strcasecmp(arg, option) == 0; }

// page_size shifted left by `shift`, held at PAGE_SIZE_MAX.
uint64_t shifted_page_size(uint64_t page_size, unsigned shift) {
    if (page_size >= (PAGE_SIZE_MAX >> shift)) return PAGE_SIZE_MAX;
    return page_size << shift;
}

// The words matched exactly, in the order a case variant is told apart
// (the any-case words need none); the first-argument words count only there.
const char* const EXACT_WORDS[] = {"-Write", "-append", "-resume", "-offline", "-OO", "-O",
                                   "-a",     "-r",      "-l",      "-L",       "-b", "-B"};
const char* const FIRST_WORDS[] = {"--help", "--version", "-h"};

// The option that `arg` (an unrecognised word at `place`) spells in another
// letter case, or null.
const char* case_variant_of(const char* arg, int place) {
    for (const char* word : EXACT_WORDS)
        if (same_any_case(arg, word)) return word;
    if (place == 1)
        for (const char* word : FIRST_WORDS)
            if (same_any_case(arg, word)) return word;
    return nullptr;
}

// A word that is an option in another letter case (-write, -APPEND) is a
// mistake that would turn a copy into a comparison or hash a file of that
// name: refused before anything is opened, with the option it resembles.
// True after the message; false when `word` is null.
bool refuse_case_variant(const char* word, int place) {
    if (!word) return false;
    const std::wstring text = wide_text(word);
    const std::wstring option = wide_text(case_variant_of(word, place));
    std::wstring file;
    if (place <= 2) file = L" (a file of that name: ./" + text + L")";
    print_err(L"!! refused: %ls is not an option; did you mean %ls?%ls\n", text.c_str(),
              option.c_str(), file.c_str());
    return true;
}

// The size of -bytes=N: decimal digits and an optional K, M, G or T (either
// case) for KiB, MiB, GiB or TiB. False when `text` is no size or 0, or the
// size does not fit 64 bits.
bool parse_size(const char* text, uint64_t& size) {
    uint64_t value = 0;
    const char* p = text;
    for (; is_digit(*p); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (p == text) return false;
    static const char units[] = "KMGT";
    unsigned shift = 0;
    if (*p != '\0') {
        const char* unit = strchr(units, *p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        if (!unit || p[1] != '\0') return false;
        shift = 10 * static_cast<unsigned>(unit - units + 1);
    }
    if (value == 0 || value > (UINT64_MAX >> shift)) return false;
    size = value << shift;
    return true;
}

// The report's mode, from the mode words as parsed.
const char* report_mode_of(const Options& o) {
    if (o.bBench) return o.bLog ? "write benchmark" : "read benchmark";
    if (o.bNormalize) return "normalize";
    if (o.bWrite) return "copy";
    if (o.bCompare && !o.bSingle) return "compare";
    return "hash";
}

// After the command line was read: true (after a message) when -bytes=
// holds no size (bytes_word, the last one given; null: none) or when it or
// -prefix is given where it has no meaning; sets byte_limit.
bool refuse_limits(Options& o, const char* bytes_word, int names) {
    const wchar_t* why = nullptr;
    const bool write_benchmark = o.bBench && o.bLog;
    if (bytes_word && !parse_size(bytes_word + 7, o.byte_limit))
        why = L"-bytes=N takes a size: N bytes, or NK, NM, NG, NT for KiB, MiB, GiB, TiB";
    else if (bytes_word && (o.bNormalize || o.bCheck || write_benchmark))
        why = L"-bytes=N limits a digest, a comparison or a copy";
    else if (o.bPrefix && (names < 2 || o.bWrite || o.bNormalize || o.bCheck || write_benchmark))
        why = L"-prefix compares two sources: tarn IMAGE DISK -prefix";
    if (!why) return false;
    if (names >= 1 || write_benchmark) print_err(L"!! refused: %ls\n", why);
    return names >= 1 || write_benchmark;
}

// The option words of the mode and the output (-q to -t, the digests);
// false when arg is none of them.
bool take_mode_word(Options& o, const char* arg, const DigestKind* digest) {
    if (same_any_case(arg, "-q") || same_any_case(arg, "-quiet")) {
        o.bQuiet = true;
    } else if (same_any_case(arg, "-c") || same_any_case(arg, "-cmp") ||
               same_any_case(arg, "-compare")) {
        o.bCompare = true;
    } else if (digest) {
        o.bHash = true;
        o.bDigestGiven = true;
        o.hash_algorithm = digest->algorithm;
        o.digest_mask |= uint32_t{1} << digestKindIndex(digest);
    } else if (same_any_case(arg, "-tag")) {
        o.bTag = true;
    } else if (same_any_case(arg, "-check")) {
        o.bCheck = true;
    } else if (same_any_case(arg, "-tree")) {
        o.bTree = true;
    } else if (same_any_case(arg, "-follow")) {
        o.bFollow = true;
    } else if (same_any_case(arg, "-p") || same_any_case(arg, "-peak")) {
        o.bPeak = true;
    } else if (same_any_case(arg, "-n") || same_any_case(arg, "-normalize")) {
        o.bPeak = true;
        o.bNormalize = true;
    } else if (same(arg, "-B")) {
        o.bBench = true;
        o.bBenchFF = true;
    } else if (same(arg, "-b") || same_any_case(arg, "-bench")) {
        o.bBench = true;
    } else if (same_any_case(arg, "-v") || same_any_case(arg, "-verbose")) {
        o.bVerbose = true;
    } else if (same_any_case(arg, "-t")) {
        o.bThreads = true;
    } else {
        return false;
    }
    return true;
}

// -retry=N: N (up to 4 digits) retry passes over the bad sectors of a map.
bool is_retry_count_word(const char* arg) {
    return strncasecmp(arg, "-retry=", 7) == 0 && is_digit(arg[7]) &&
           strspn(arg + 7, "0123456789") == strlen(arg + 7) && strlen(arg + 7) <= 4;
}

// The option words of devices, copies and reports (-L to -prefix); false
// when arg is none of them. -bytes=N is kept in bytes_word, read later.
bool take_copy_word(Options& o, const char* arg, const char*& bytes_word) {
    if (same(arg, "-L") || same_any_case(arg, "-lock") || same_any_case(arg, "-dismount")) {
        o.bLock = true;
    } else if (same(arg, "-OO")) {
        o.bKeepOffline = true;
    } else if (same(arg, "-O") || same(arg, "-offline")) {
        o.bOffline = true;
    } else if (same(arg, "-a") || same(arg, "-append")) {
        o.bAppend = true;
    } else if (same(arg, "-r") || same(arg, "-resume")) {
        o.bAppend = true;
        o.bResume = true;
    } else if (same(arg, "-Write")) {
        o.bWrite = true;
    } else if (same_any_case(arg, "-retry")) {
        o.bRetry = true;
        o.retry_passes = RETRY_PASSES_DEFAULT;
    } else if (is_retry_count_word(arg)) {
        o.bRetry = true;
        o.retry_passes = strtoull(arg + 7, nullptr, 10);
    } else if (same_any_case(arg, "-map")) {
        o.bMap = true;
    } else if (same_any_case(arg, "-verify")) {
        o.bVerify = true;
    } else if (same_any_case(arg, "-sparse")) {
        o.bSparse = true;
    } else if (same_any_case(arg, "-json")) {
        o.bJson = true;
    } else if (strncasecmp(arg, "-bytes=", 7) == 0) {
        bytes_word = arg;
    } else if (same_any_case(arg, "-prefix")) {
        o.bPrefix = true;
    } else {
        return false;
    }
    return true;
}

// The buffer size and count words (-P#, -de, -?e); false when arg is none.
bool take_size_word(Options& o, const char* arg) {
    if (strncmp(arg, "-P", 2) == 0 && arg[2] != '\0') {
        // -P#: the buffer size itself.
        char c = arg[2];
        if (c >= 'a' && c <= 'k') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'K') {
            o.block = PAGE_SIZE_MIN << (10 + (c - 'A'));
        } else {
            if (is_digit(c)) o.block = PAGE_SIZE_MIN << (c - '0');
            if (o.block <= 4095) o.bBuffered = true;
        }
    } else if (arg[0] == '-' && (is_digit(arg[1]) || arg[1] == '?')) {
        // -de / -?e: buffer count d (log2), buffer size shifted by e.
        if (arg[1] != '?') {
            o.count_asked_log2 = static_cast<uint64_t>(arg[1] - '0');
            o.bCountGiven = true;
        }
        if (is_digit(arg[2]))
            o.block = shifted_page_size(o.block, static_cast<unsigned>(arg[2] - '0'));
    } else {
        return false;
    }
    return true;
}

// The refusals of a command line whose words are out of order: a write onto
// an option word, -verify without a copy it can read back. True after a
// message. A source that cannot be read twice gets its digest for -verify.
bool refuse_order(Options& o, int argc, char** argv, int names, const bool name_is_option[3]) {
    // A run that writes onto a name that is an option word of this command
    // line took the order wrongly (tarn a.img -Write b.img, tarn -Write keep):
    // refused before anything is opened. The write benchmark writes only
    // onto its first name.
    // A write benchmark with -Write writes onto its first word, so that one
    // is checked even when every word is an option (tarn -b -Write -l).
    const bool write_benchmark = o.bBench && o.bLog;
    if ((o.bWrite || o.bNormalize) && (names >= 1 || (write_benchmark && o.bWrite))) {
        const int last = write_benchmark ? 1 : 2;
        for (int i = 1; i <= last && i < argc; ++i) {
            if (!name_is_option[i]) continue;
            const wchar_t* order = write_benchmark ? L"TARGET -Write -b -l"
                                   : o.bWrite      ? L"SOURCE TARGET -Write"
                                                   : L"SOURCE TARGET -n";
            const std::wstring word = wide_text(argv[i]);
            print_err(L"!! refused: %ls is an option, not a name; the names come first: "
                      L"tarn %ls (a file of that name: ./%ls)\n",
                      word.c_str(), order, word.c_str());
            return true;
        }
    }

    // Standard error carries the run's texts: a copy or a normalisation
    // onto it (/dev/stderr, /proc/self/fd/2) would mix them with the data.
    if ((o.bWrite || o.bNormalize) && !o.bBench && names >= 2 && rk_stream_of_name(argv[2]) == 2) {
        print_err(L"!! refused: the target is standard error, where tarn writes its messages; "
                  L"copy onto a file, a device or standard output (-)\n");
        return true;
    }

    // -verify reads back what a copy wrote onto a file or device.
    if (o.bVerify && names >= 1) {
        const wchar_t* why = nullptr;
        if (!o.bWrite || o.bNormalize || o.bBench)
            why = L"-verify checks a copy: tarn SOURCE TARGET -Write -verify";
        else if (names < 2 || rk_names_stdout(argv[2]))
            why = L"-verify cannot read back standard output; copy onto a file or device";
        if (why) {
            print_err(L"!! refused: %ls\n", why);
            return true;
        }
        // A source that cannot be read twice is verified by its digest,
        // taken while it is copied: SHA-256 unless a digest was asked for.
        if (rk_file::is_stdio(argv[1]) && !o.bHash) {
            o.bHash = true;
            o.hash_algorithm = digestKindOfOption("-sha256")->algorithm;
        }
    }
    return false;
}

// The implied switches, and whether the banner line is printed.
void settle_switches(Options& o, int names) {
    if (o.bPrefix) o.bCompare = true;
    if (o.bKeepOffline) o.bOffline = true;
    if (o.bOffline) o.bLock = true;
    if (o.bBench) o.bVerbose = true;
    o.banner = !o.bQuiet && (o.bCompare || o.bWrite || o.bVerbose ||
                             (names != 1 && !o.bHash && !o.bPeak && !o.bNormalize && !o.bCheck &&
                              !o.bTree));
}

// The mode of the run from the words taken: the report, the implied
// switches, the names, the defaults of a run of two names, and where the
// command line leaves the run (end).
void settle_mode(Options& o, int argc, char** argv, int names) {
    if (o.bJson && (names >= 1 || (o.bBench && o.bLog))) {
        if (argc > 2) o.file_name[2] = argv[2];
        o.report_wanted = true;
    }
    settle_switches(o, names);

    if (o.bBench && o.bLog) {
        if (argc - 1 > 3) {
            if (o.bWrite)
                o.file_name[0] = argv[1];
            else
                o.unwritten_target = argv[1];
        }
        return;
    }

    if (argc > 1) o.file_name[1] = argv[1];
    if (argc > 2) o.file_name[2] = argv[2];

    if (names <= 0) {
        o.bHelpShown = true;
        o.end = ParseEnd::usage;
        return;
    }
    if (o.bCheck && names > 2) {
        o.end = ParseEnd::check_names;
        return;
    }
    if (o.bCheck && names == 2) o.check_tree = argv[2];
    if (o.bTree && (names != 1 || o.bCheck)) {
        o.end = ParseEnd::tree_names;
        return;
    }
    if (names == 1) {
        o.bSingle = true;
        if (!o.bPeak) o.bHash = true;
        return;
    }

    if (!o.bCompare) {
        if (o.bVerbose)
            o.bCompare = true;
        else if (!o.bHash && !o.bPeak)
            o.bCompare = true;
    }
    if (o.bWrite) o.bCompare = false;
}

// A check reads each name of its list as a one-source digest run, whatever
// other mode words came with -check. The report of a run that does not get
// as far as the check (its list cannot be read, a refusal) keeps the mode
// and target the words asked for.
void settle_check(Options& o) {
    o.report_mode = report_mode_of(o);
    o.report_copy = o.bWrite;
    if (!o.bCheck || !o.file_name[1]) return;  // (a benchmark run names no file)
    o.bSingle = true;
    o.bCompare = o.bPeak = o.bWrite = o.bNormalize = false;
}

// --version: the version, the digest library with its hardware features,
// the I/O engine.
void print_version() {
    print_out(L"tarn %s\n", TARN_VERSION_TEXT);
    const char* features = rk_crypt_hardware_features();
    print_out(L"libgcrypt %s, hardware features: %s\n", rk_crypt_library_version(),
              *features ? features : "none");
    print_out(L"I/O engine: %s\n", tds_engine_name());
}

// The words of the command line, each an option or a name; the count of
// names. The first word that is an option in another letter case is kept
// in case_word (refused once all were read); misspelt options after the
// names are said and ignored.
int read_words(Options& o, int argc, char** argv, bool name_is_option[3],
               const char*& bytes_word, const char*& case_word, int& case_place) {
    int option_count = 2;  // argc - option_count = number of names - 1
    o.command_line = o.program_name;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool known = true;
        o.command_line += ' ';
        o.command_line += arg;
        const DigestKind* digest = digestKindOfOption(arg);

        if (same(arg, "-l") || same_any_case(arg, "-log")) {
            o.bLog = true;
        } else if (!take_mode_word(o, arg, digest) && !take_copy_word(o, arg, bytes_word) &&
                   !take_size_word(o, arg)) {
            known = false;  // a name
        }
        if (known) {
            ++option_count;
            if (i <= 2) name_is_option[i] = true;
        } else if (!case_word && case_variant_of(arg, i)) {
            case_word = arg;  // refused after the loop, before anything runs
            case_place = i;
        } else if (i >= 3 && arg[0] == '-' && arg[1] != '\0' && !case_variant_of(arg, i)) {
            // After the two names, a word that looks like an option but is
            // none (a misspelling; another case of an exact option is refused
            // after the loop): said, then ignored.
            print_err(L"ignored: %ls is not an option; options are case-sensitive where the "
                      L"manual says so\n",
                      wide_text(arg).c_str());
        }
    }
    return argc - option_count + 1;
}

}  // namespace

Options parse_options(int argc, char** argv, uint64_t block) {
    Options o;
    o.block = block;
    o.program_name = argc > 0 ? argv[0] : "tarn";
    // The first-argument conventions; a file of such a name is ./--help.
    if (argc > 1 && (same(argv[1], "--help") || same(argv[1], "-h"))) {
        o.bHelpShown = true;
        o.end = ParseEnd::shown;
        print_help(o);
        print_out(L"::the manual: man tarn\n");
        return o;
    }
    if (argc > 1 && same(argv[1], "--version")) {
        o.bHelpShown = true;
        o.end = ParseEnd::shown;
        print_version();
        return o;
    }

    bool name_is_option[3] = {false, false, false};  // argv[1], argv[2] are option words
    const char* bytes_word = nullptr;  // the last -bytes=N
    const char* case_word = nullptr;   // the first word that is an option in another case
    int case_place = 0;                // ... and its place
    const int names =
        read_words(o, argc, argv, name_is_option, bytes_word, case_word, case_place);
    if (refuse_case_variant(case_word, case_place) || refuse_limits(o, bytes_word, names) ||
        refuse_order(o, argc, argv, names, name_is_option)) {
        o.bRefused = true;
        o.end = ParseEnd::refused;
        return o;
    }
    settle_mode(o, argc, argv, names);
    settle_check(o);
    return o;
}

void announce_options(const Options& o) {
    if (o.banner) print_err(L":: file compare and hash utility  2025-12-25  tarn developers\n");
    if (o.unwritten_target)
        print_err(L":: add -Write to overwrite [%ls]\n", wide_text(o.unwritten_target).c_str());
    if (o.end == ParseEnd::usage) print_help(o);
    if (o.end == ParseEnd::check_names)
        print_err(L"!! -check takes one or two names: the checksum file, and the tree it lists\n");
    if (o.end == ParseEnd::tree_names)
        print_err(L"!! -tree takes one name, the directory: tarn DIR -tree > MANIFEST; to check "
                  L"a manifest against a tree: tarn MANIFEST DIR -check\n");
}

// The usage text on standard output.
void print_help(const Options& o) {
    const std::wstring name = wide_text(o.program_name);
    const wchar_t* p = name.c_str();
    const std::wstring log_name = wide_text(o.file_name[0]);
    const unsigned long long mb_after_shift =
        static_cast<unsigned long long>((o.block << 5) >> 20);

    print_out(L"::usage::\n\t%ls <file1> [file2] [-##]\n"
              L"\t[-b|-bench] [-l|-log] [-q|-quiet] [-v|-verbose]\n"
              L"\t[-md2|-md4|-md5|-sha1|-sha224|-sha256|-sha384|-sha512]\n"
              L"\t[-sha512-256|-sha3-256|-sha3-512|-blake2b|-blake2s|-xxh128]\n"
              L"\t[-tag: every digest option counts, tagged lines]\n"
              L"\t[-check: <file1> is a checksum file to check]\n"
              L"\t[-tree [-follow]: a manifest of directory <file1>; -check with [file2]: audit that tree]\n"
              L"\t[-c|-compare] [-p|-peak] [-n|-normalize] [-t]\n"
              L"\t[-L|-lock|-dismount] [-O|-offline] [-Write]\n"
              L"\t[-a|-append] [-r|-resume copy, implies append]\n"
              L"\t[-cmp: as -c] [-B: -b with 0xFF] [-OO: -O, no rescan at the end]\n"
              L"\t[-verify: read the target of -Write back and compare]\n"
              L"\t[-sparse: -Write leaves a device as it was where the source has zeros]\n"
              L"\t[-retry: narrow unreadable blocks] [-retry=N: N retry passes]\n"
              L"\t[-map: keep tarn-map.txt, rescue passes over it]\n"
              L"\t[-json: a report for programs on standard output]\n"
              L"\t[-bytes=N: the first N bytes only; N with K, M, G or T]\n"
              L"\t[-prefix: compare as far as <file1> goes]\n"
              L"\t[-P#|-#|-##|-?#|-?: block size and buffer count, below]\n"
              L"\t[--help|-h|--version|-mbr|-gpt: as the first argument]\n\n",
              p);
    print_out(L"::compare disk [sdb] against [image.img] and calculate MD5 hash\n");
    print_out(L"\t%ls /dev/sdb image.img -md5\n", p);
    print_out(L"\t%ls /dev/sdb1 image.img\t# compare partition against image\n", p);
    print_out(L"\t%ls /dev/disk/by-path/acpi-VMBUS:00-scsi-0:0:0:0 image.img\n", p);
    print_out(L"\t%ls /dev/disk/by-path/acpi-VMBUS:00-scsi-0:0:0:0-part1 image.img\n", p);
    print_out(L"\t%ls /dev/disk/by-partlabel/fennick image.img\n", p);
    print_out(L"\n");
    print_out(L"::compress disk [sdb] to d.img.7z and calculate SHA1 checksum:\n");
    print_out(L"\t%ls /dev/sdb - -Write -L -sha1|7z a -si -m0=LZMA2 -mx=7 -md=32m -mfb=128 "
              L"d.img.7z\n\n",
              p);
    print_out(L"::restore partition [sdb1] from d.img.7z and calculate SHA1 checksum:\n");
    print_out(L"\t7z x -so d.img.7z|%ls - /dev/sdb1 -Write -L -sha1\n\n", p);
    print_out(L"::use - or con as file name to read from STDIN or write to STDOUT\n");
    print_out(L"\n");
    print_out(L"\t%ls file.txt:stream1 -sha1\t# sha1 hash for stream1 in file.txt\n", p);
    print_out(L"\t%ls image.img\t# creates hash of [image.img]\n"
              L"\t\t\t# SHA1 is the default hash algorithm\n",
              p);
    print_out(L"\t%ls -b -l\t# benchmark write performance 0x00 to [%ls]\n", p, log_name.c_str());
    print_out(L"\t%ls -B -l\t# benchmark write performance 0xFF to [%ls]\n", p, log_name.c_str());
    print_out(L"\t%ls \\\\.\\d: -Write -L -b -l\t# destroy data on vol [\\\\.\\d:]\n", p);
    print_out(L"\t%ls src.raw dest.raw -n\t# performs peak level audio normalization\n\n", p);
    print_out(L":: Locking and dismounting volumes is currently only supported on Windows.\n");
    print_out(L":: Please umount all volumes before accessing a disk or partition.\n");
    print_out(L"\t-L Try to lock and dismount volumes.\n");
    print_out(L"\t-O Rescan partitions after overwriting a disk.\n");
    print_out(L"\t-Write Copies <file1> to <file2>.\n\n");
    print_out(L"\t-t Try to assign each thread on it's own processor. *experimental*\n");
    print_out(L"\t-4# the first  # increments the number_of_buffers = 1<<4 = 16\n"
              L"\t-#5 the second # increments the page_size = page_size<<5 = %llu MB\n",
              mb_after_shift);
    print_out(L"\t-P# page_size = 512 << 0..9\n");
    print_out(L"\tIncrease the first  # to minimize the effect of disk speed variation.\n"
              L"\tIncrease the second # to 5 when reading two files from the same disk.\n"
              L"\tWARNING:High values will eat more than all RAM and starve for disk I/O!\n\n");
}

