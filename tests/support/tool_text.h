// Test support: what the tool prints, built independently of it, and the
// parts of a run's output that tests compare against those texts.
#pragma once
#include <cstdint>
#include <string>

// The report of a failed open of `name` with errno `error`, as printed on
// standard error: "open(name)\n   ^ERROR: 2, No such file or directory\n\n".
std::string open_failure(const std::string& name, int error);

// The unreadable-block line of a failed read at `position`, the n-th of the
// stream, with buffers of `page_size` bytes; with a length (non-zero) for a
// run narrowed by -retry.
std::string addr_line(uint64_t position, uint64_t page_size, uint64_t n, uint64_t length = 0);

// The difference records a compare of the files at a_path and b_path
// (contents a and b) must print, in order: one pair of "%08x:[...]" lines and
// an empty line for every 8-byte word in which cmp -l names a differing byte,
// the words cut to the shorter length.
std::string expected_records(const std::string& a_path, const std::string& b_path,
                             const std::string& a, const std::string& b);

// The difference records on a run's standard error, in order: two record
// lines and an empty line each, every record starting on a line of its own.
std::string printed_records(const std::string& err);
