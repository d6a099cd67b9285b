// The line parser of the check run (app/run/tarn_check.cpp), also driven by its
// fuzzer (fuzz/).
#pragma once
#include <string>

struct DigestKind;

// One line that names a file to check.
struct CheckLine {
    const DigestKind* kind;
    std::string hex;   // the expected digest as written (either case)
    std::string name;  // the file name, unescaped
};

// Parses one line of a checksum file (see app/run/tarn_check.cpp).
bool parse_line(const std::string& s, const DigestKind* option, int& reversed, CheckLine& out);
