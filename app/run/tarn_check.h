// The line parser of the check run (app/run/tarn_check.cpp), also driven by its
// fuzzer (fuzz/).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/cli/tarn_options.h"
#include "app/plan/tarn_plan.h"
#include "app/report/tarn_outcome.h"

struct DigestKind;
struct TarnReportList;

// One line that names a file to check.
struct CheckLine {
    const DigestKind* kind;
    std::string hex;   // the expected digest as written (either case)
    std::string name;  // the file name, unescaped
};

// Parses one line of a checksum file (see app/run/tarn_check.cpp).
bool parse_line(const std::string& s, const DigestKind* option, int& reversed, CheckLine& out);

// Digests of one listed file by each kind, in one pass.
struct CheckResult {
    bool unreadable = false;
    bool interrupted = false;  // an interrupt stopped the read: no verdict
    int error = 0;             // the open's or read's error number, when known
    uint64_t size = 0;         // bytes digested
    std::map<const DigestKind*, std::string> hex;  // lower-case digests
};

// Reads a listed name that is no regular file (standard input, a device)
// through the pipeline into result, with a digest of each kind.
using CheckReader = std::function<void(const std::string& name,
                                       const std::vector<const DigestKind*>& kinds,
                                       CheckResult& result)>;

// The check run, with the exit statuses of sha256sum -c: every listed file
// digested by the pool of pool_plan (the others through read_one) and
// judged on standard output; with a tree (-check DIR), the files it holds
// that no line names. Hands back its counts; list (null without -json)
// takes the files' records. An interrupt stops it before the next verdict.
ListResult run_check(const Options& o, const Plan& pool_plan, const CheckReader& read_one,
                     TarnReportList* list);
