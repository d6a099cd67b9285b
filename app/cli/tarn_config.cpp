// TARN: the command line (names by position, options after them), the run
// mode it selects, the banner and the usage text.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/run/tarn.h"
#include "app/cli/tarn_digest.h"
#include "app/report/tarn_json.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_print.h"
#include "platform/rk_uring.h"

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

}  // namespace

bool TARN::refuseLimits(const char* bytes_word, int names) {
    const wchar_t* why = nullptr;
    const bool write_benchmark = bBench && bLog;
    if (bytes_word && !parse_size(bytes_word + 7, byte_limit))
        why = L"-bytes=N takes a size: N bytes, or NK, NM, NG, NT for KiB, MiB, GiB, TiB";
    else if (bytes_word && (bNormalize || bCheck || write_benchmark))
        why = L"-bytes=N limits a digest, a comparison or a copy";
    else if (bPrefix && (names < 2 || bWrite || bNormalize || bCheck || write_benchmark))
        why = L"-prefix compares two sources: tarn IMAGE DISK -prefix";
    if (!why) return false;
    if (names >= 1 || write_benchmark) print_err(L"!! refused: %ls\n", why);
    return names >= 1 || write_benchmark;
}

// The option words of the mode and the output (-q to -t, the digests);
// false when arg is none of them.
bool TARN::takeModeWord(const char* arg, const DigestKind* digest) {
    if (same_any_case(arg, "-q") || same_any_case(arg, "-quiet")) {
        bQuiet = true;
    } else if (same_any_case(arg, "-c") || same_any_case(arg, "-cmp") ||
               same_any_case(arg, "-compare")) {
        bCompare = true;
    } else if (digest) {
        bHash = true;
        bDigestGiven = true;
        hash_algorithm = digest->algorithm;
        digest_mask |= uint32_t{1} << digestKindIndex(digest);
    } else if (same_any_case(arg, "-tag")) {
        bTag = true;
    } else if (same_any_case(arg, "-check")) {
        bCheck = true;
    } else if (same_any_case(arg, "-tree")) {
        bTree = true;
    } else if (same_any_case(arg, "-follow")) {
        bFollow = true;
    } else if (same_any_case(arg, "-p") || same_any_case(arg, "-peak")) {
        bPeak = true;
    } else if (same_any_case(arg, "-n") || same_any_case(arg, "-normalize")) {
        bPeak = true;
        bNormalize = true;
    } else if (same(arg, "-B")) {
        bBench = true;
        bBenchFF = true;
    } else if (same(arg, "-b") || same_any_case(arg, "-bench")) {
        bBench = true;
    } else if (same_any_case(arg, "-v") || same_any_case(arg, "-verbose")) {
        bVerbose = true;
    } else if (same_any_case(arg, "-t")) {
        bThreads = true;
    } else {
        return false;
    }
    return true;
}

// The option words of devices, copies and reports (-L to -prefix); false
// when arg is none of them. -bytes=N is kept in bytes_word, read later.
bool TARN::takeCopyWord(const char* arg, const char*& bytes_word) {
    if (same(arg, "-L") || same_any_case(arg, "-lock") || same_any_case(arg, "-dismount")) {
        bLock = true;
    } else if (same(arg, "-OO")) {
        bKeepOffline = true;
    } else if (same(arg, "-O") || same(arg, "-offline")) {
        bOffline = true;
    } else if (same(arg, "-a") || same(arg, "-append")) {
        bAppend = true;
    } else if (same(arg, "-r") || same(arg, "-resume")) {
        bAppend = true;
        bResume = true;
    } else if (same(arg, "-Write")) {
        bWrite = true;
    } else if (same_any_case(arg, "-retry")) {
        bRetry = true;
        retry_passes = RETRY_PASSES_DEFAULT;
    } else if (strncasecmp(arg, "-retry=", 7) == 0 && is_digit(arg[7]) &&
               strspn(arg + 7, "0123456789") == strlen(arg + 7) && strlen(arg + 7) <= 4) {
        // -retry=N: N retry passes over the bad sectors of a rescue map.
        bRetry = true;
        retry_passes = strtoull(arg + 7, nullptr, 10);
    } else if (same_any_case(arg, "-map")) {
        bMap = true;
    } else if (same_any_case(arg, "-verify")) {
        bVerify = true;
    } else if (same_any_case(arg, "-sparse")) {
        bSparse = true;
    } else if (same_any_case(arg, "-json")) {
        bJson = true;
    } else if (strncasecmp(arg, "-bytes=", 7) == 0) {
        bytes_word = arg;
    } else if (same_any_case(arg, "-prefix")) {
        bPrefix = true;
    } else {
        return false;
    }
    return true;
}

// The buffer size and count words (-P#, -de, -?e); false when arg is none.
bool TARN::takeSizeWord(const char* arg, bool& explicit_count) {
    if (strncmp(arg, "-P", 2) == 0 && arg[2] != '\0') {
        // -P#: the buffer size itself.
        char c = arg[2];
        if (c >= 'a' && c <= 'k') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'K') {
            page_size = PAGE_SIZE_MIN << (10 + (c - 'A'));
        } else {
            if (is_digit(c)) page_size = PAGE_SIZE_MIN << (c - '0');
            if (page_size <= 4095) bBuffered = true;
        }
    } else if (arg[0] == '-' && (is_digit(arg[1]) || arg[1] == '?')) {
        // -de / -?e: buffer count d (log2), buffer size shifted by e.
        if (arg[1] != '?') {
            count_asked_log2 = static_cast<uint64_t>(arg[1] - '0');
            explicit_count = true;
        }
        if (is_digit(arg[2]))
            page_size = shifted_page_size(page_size, static_cast<unsigned>(arg[2] - '0'));
    } else {
        return false;
    }
    return true;
}

// Returns 0 when the run goes on, or printHelp's -1 when no name was given.
int TARN::buildConfig(int argc, char** argv) {
    count_asked_log2 = 1;
    program_name = argc > 0 ? argv[0] : "tarn";
    int option_count = 2;  // argc - option_count = number of names - 1
    bool explicit_count = false;
    bool name_is_option[3] = {false, false, false};  // argv[1], argv[2] are option words
    const char* case_word = nullptr;  // the first word that is an option in another case
    int case_place = 0;               // ... and its place
    const char* bytes_word = nullptr;  // the last -bytes=N

    // The first-argument conventions; a file of such a name is ./--help.
    if (argc > 1 && (same(argv[1], "--help") || same(argv[1], "-h"))) {
        bHelpShown = true;
        printHelp();
        print_out(L"::the manual: man tarn\n");
        return -1;
    }
    if (argc > 1 && same(argv[1], "--version")) {
        bHelpShown = true;
        return printVersion();
    }

    command_line = program_name;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool known = true;
        command_line += ' ';
        command_line += arg;
        const DigestKind* digest = digestKindOfOption(arg);

        if (same(arg, "-l") || same_any_case(arg, "-log")) {
            bLog = true;
        } else if (!takeModeWord(arg, digest) && !takeCopyWord(arg, bytes_word) &&
                   !takeSizeWord(arg, explicit_count)) {
            known = false;  // a name
        }
        if (known) {
            ++option_count;
            if (i <= 2) name_is_option[i] = true;
        } else if (!case_word && case_variant_of(arg, i)) {
            case_word = arg;  // refused below, before anything runs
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
    const int names = argc - option_count + 1;
    bCountGiven = explicit_count;
    if (refuse_case_variant(case_word, case_place) || refuseLimits(bytes_word, names) ||
        refuseOrder(argc, argv, names, name_is_option)) {
        bRefused = true;
        return recordFailure(-1);
    }
    const int settled = settleMode(argc, argv, names);
    settleCheck();
    return settled;
}

// A check reads each name of its list as a one-source digest run, whatever
// other mode words came with -check. The report of a run that does not get
// as far as the check (its list cannot be read, a refusal) keeps the mode
// and target the words asked for.
void TARN::settleCheck() {
    if (p_report) {
        p_report->mode = reportMode();
        p_report->copy = bWrite;
    }
    if (!bCheck || !file_name[1]) return;  // (a benchmark run names no file)
    bSingle = true;
    bCompare = bPeak = bWrite = bNormalize = false;
}

// The refusals of a command line whose words are out of order: a write onto
// an option word, -verify without a copy it can read back. True after a
// message. A source that cannot be read twice gets its digest for -verify.
bool TARN::refuseOrder(int argc, char** argv, int names, const bool name_is_option[3]) {
    // A run that writes onto a name that is an option word of this command
    // line took the order wrongly (tarn a.img -Write b.img, tarn -Write keep):
    // refused before anything is opened. The write benchmark writes only
    // onto its first name.
    // A write benchmark with -Write writes onto its first word, so that one
    // is checked even when every word is an option (tarn -b -Write -l).
    const bool write_benchmark = bBench && bLog;
    if ((bWrite || bNormalize) && (names >= 1 || (write_benchmark && bWrite))) {
        const int last = write_benchmark ? 1 : 2;
        for (int i = 1; i <= last && i < argc; ++i) {
            if (!name_is_option[i]) continue;
            const wchar_t* order = write_benchmark ? L"TARGET -Write -b -l"
                                   : bWrite        ? L"SOURCE TARGET -Write"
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
    if ((bWrite || bNormalize) && !bBench && names >= 2 && rk_stream_of_name(argv[2]) == 2) {
        print_err(L"!! refused: the target is standard error, where tarn writes its messages; "
                  L"copy onto a file, a device or standard output (-)\n");
        return true;
    }

    // -verify reads back what a copy wrote onto a file or device.
    if (bVerify && names >= 1) {
        const wchar_t* why = nullptr;
        if (!bWrite || bNormalize || bBench)
            why = L"-verify checks a copy: tarn SOURCE TARGET -Write -verify";
        else if (names < 2 || rk_names_stdout(argv[2]))
            why = L"-verify cannot read back standard output; copy onto a file or device";
        if (why) {
            print_err(L"!! refused: %ls\n", why);
            return true;
        }
        // A source that cannot be read twice is verified by its digest,
        // taken while it is copied: SHA-256 unless a digest was asked for.
        if (rk_file::is_stdio(argv[1]) && !bHash) {
            bHash = true;
            hash_algorithm = digestKindOfOption("-sha256")->algorithm;
        }
    }
    return false;
}

// The mode of the run from the words taken: the report, the implied
// switches, the header line, the names, the defaults of a run of two names.
// 0, or -1 (usage shown, or a refusal).
int TARN::settleMode(int argc, char** argv, int names) {
    if (bJson && (names >= 1 || (bBench && bLog))) {
        if (argc > 2) file_name[2] = argv[2];
        openReport();
    }

    if (bPrefix) bCompare = true;
    if (bKeepOffline) bOffline = true;
    if (bOffline) bLock = true;
    if (bBench) bVerbose = true;

    if (!bQuiet && (bCompare || bWrite || bVerbose ||
                    (names != 1 && !bHash && !bPeak && !bNormalize && !bCheck && !bTree)))
        print_err(L":: file compare and hash utility  2025-12-25  tarn developers\n");

    if (bBench && bLog) {
        if (argc - 1 > 3) {
            if (bWrite)
                file_name[0] = argv[1];
            else
                print_err(L":: add -Write to overwrite [%ls]\n",
                          wide_text(argv[1]).c_str());
        }
        return 0;
    }

    if (argc > 1) file_name[1] = argv[1];
    if (argc > 2) file_name[2] = argv[2];

    if (names <= 0) {
        bHelpShown = true;
        return printHelp();
    }
    if (bCheck && names > 2) {
        print_err(L"!! -check takes one or two names: the checksum file, and the tree it lists\n");
        return recordFailure(-1);
    }
    if (bCheck && names == 2) check_tree = argv[2];
    if (bTree && (names != 1 || bCheck)) {
        print_err(L"!! -tree takes one name, the directory: tarn DIR -tree > MANIFEST; to check "
                  L"a manifest against a tree: tarn MANIFEST DIR -check\n");
        return recordFailure(-1);
    }
    if (names == 1) {
        bSingle = true;
        if (!bPeak) bHash = true;
        return 0;
    }

    if (!bCompare) {
        if (bVerbose)
            bCompare = true;
        else if (!bHash && !bPeak)
            bCompare = true;
    }
    if (bWrite) bCompare = false;
    return 0;
}

int TARN::printVersion() {
    print_out(L"tarn %s\n", TARN_VERSION_TEXT);
    const char* features = rk_crypt_hardware_features();
    print_out(L"libgcrypt %s, hardware features: %s\n", rk_crypt_library_version(),
              *features ? features : "none");
    print_out(L"I/O engine: %s\n", rk_uring_engine());
    return -1;
}

// The usage text on standard output. Returns -1.
int TARN::printHelp() {
    const std::wstring name = wide_text(program_name);
    const wchar_t* p = name.c_str();
    const std::wstring log_name = wide_text(file_name[0]);
    const unsigned long long mb_after_shift =
        static_cast<unsigned long long>((page_size << 5) >> 20);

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
    return -1;
}

// -bytes=N takes each source as its first N bytes: a source read from its
// start gets N bytes, a resumed copy the rest up to byte N. -prefix reads
// the second source of a comparison as far as the first is long, when that
// length is known; from a stream the comparison ends with the stream.
int TARN::applyLimits() {
    tds_worker* const first = p_worker[0];
    tds_worker* const second = p_worker[1] && !p_worker[1]->is_writer ? p_worker[1] : nullptr;
    if (byte_limit != 0 && first) {
        const uint64_t start = bResume ? resume_position : 0;
        // A target that holds the N bytes already is complete, as a resumed
        // copy that holds the whole source: nothing is left to copy.
        if (start == byte_limit) {
            first->read_nothing = true;
            first->progress_total = 0;
            return 0;
        }
        if (start > byte_limit) {
            print_err(L"\n!! the target holds %llu bytes, -bytes= asks for %llu: not resumed\n",
                      static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(byte_limit));
            return recordFailure(-1);
        }
        first->read_limit = byte_limit - start;
        if (first->progress_total > first->read_limit) first->progress_total = first->read_limit;
    }
    if (!second) return 0;
    second->read_limit = byte_limit;
    if (bPrefix) {
        const int64_t size = hFileIn1.size();
        const uint64_t known = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (known != 0 && (byte_limit == 0 || known < byte_limit)) second->read_limit = known;
    }
    return 0;
}
