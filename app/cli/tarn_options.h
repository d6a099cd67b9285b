// Options: what the command line says, read once by parse_options
// (app/cli/tarn_config.cpp) and not changed afterwards. The run holds it
// const; what the run derives from it (the digests it computes, the buffer
// plan, the files it opened, its status) lives in the run, never here.
#pragma once
#include <cstdint>
#include <string>

// "tarn-log.txt": the log file and the default benchmark target, in the
// working directory.
extern char str_logFile[13];

// Retry passes of -retry over the bad sectors of a rescue map.
constexpr uint64_t RETRY_PASSES_DEFAULT = 3;

// Where the command line leaves the run.
enum class ParseEnd {
    run,          // the run goes ahead
    shown,        // --help, -h or --version was shown: the run ends there
    usage,        // no name was given: the usage text, and the run ends
    refused,      // refused (reported) before anything was opened
    check_names,  // -check with more than two names
    tree_names,   // -tree without exactly one name, or with -check
};

struct Options {
    ParseEnd end = ParseEnd::run;
    const char* program_name = "tarn";
    // [0] the log / benchmark target, [1] the first, [2] the second name.
    const char* file_name[3] = {str_logFile, nullptr, nullptr};
    std::string command_line;  // the arguments, for the rescue map's header

    // The mode, as the words and the count of names settle it.
    bool bBench = false;
    bool bBenchFF = false;  // -B: the write benchmark writes 0xFF
    bool bQuiet = false;
    bool bVerbose = false;
    bool bLog = false;
    bool bSingle = false;     // one source
    bool bHelpShown = false;  // usage, --help or --version: the run ends there
    bool bRefused = false;    // the command line was refused before anything was opened
    bool bCompare = false;
    // Digests asked for, or implied by one name or by -verify of a stream.
    bool bHash = false;
    bool bPeak = false;
    bool bNormalize = false;
    bool bThreads = false;
    bool bCheck = false;   // -check: the one name is a checksum file to check
    bool bTree = false;    // -tree: the one name is a directory to make a manifest of
    bool bFollow = false;  // -follow: a walk of a tree follows symbolic links
    // -check with two names: the tree the list is checked against.
    const char* check_tree = nullptr;

    // The digests: the last digest option (SHA-1 when none), and with -tag
    // every one given (bit i: DIGEST_KINDS[i]).
    bool bDigestGiven = false;
    bool bTag = false;
    uint32_t hash_algorithm = 2;  // SHA-1
    uint32_t digest_mask = 0;

    // The block and the ring asked for (-P#, -#e, -d#); the plan decides.
    uint64_t block = 0;
    bool bBuffered = false;       // a block too small for direct I/O was asked for
    uint64_t count_asked_log2 = 1;
    bool bCountGiven = false;     // a -# form gave the buffer count

    // Devices, copies, reports.
    bool bLock = false;
    bool bOffline = false;
    bool bKeepOffline = false;
    bool bAppend = false;
    bool bResume = false;
    bool bWrite = false;
    bool bVerify = false;  // -verify: read the target of a copy back and compare it
    // -sparse: a device target keeps its old contents where the source has zeros.
    bool bSparse = false;
    bool bRetry = false;
    uint64_t retry_passes = 0;  // -retry[=N]: retry passes over a map's bad sectors
    bool bMap = false;
    // -bytes=N: each source is taken as its first N bytes (0: no limit);
    // -prefix: a comparison covers the first source's length only.
    uint64_t byte_limit = 0;
    bool bPrefix = false;

    // -json, and the report's mode and target as the words asked for them
    // (a check reads its list as one-source digests, the report keeps these).
    bool bJson = false;
    bool report_wanted = false;  // the run opens the report after the command line was read
    const char* report_mode = "hash";
    bool report_copy = false;

    // What the run prints once the report's destination is taken: the
    // banner line, and for a write benchmark without -Write the word it
    // would have overwritten (null: none).
    bool banner = false;
    const char* unwritten_target = nullptr;
};

// Reads the command line into an Options record. Prints what the command
// line itself answers (--help, --version) and its refusals; `end` tells
// whether the run goes on. `block` is the default block size.
Options parse_options(int argc, char** argv, uint64_t block);

// After the report's destination was taken: the banner, and the text of an
// end that parse_options decided but did not print (the usage text, the
// name-count refusals of -check and -tree, "add -Write").
void announce_options(const Options& options);

// The usage text on standard output (--help and a command line without names).
void print_help(const Options& options);
