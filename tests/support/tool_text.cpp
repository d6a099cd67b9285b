/*
 * Builds the text a run should print and picks the matching text out of what it did print, so that
 * a test can compare the two as strings. The differing bytes come from cmp -l, and both sides use
 * the same form: two record lines and an empty line for an 8-byte word.
 */
#include "tool_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "run_tarn.h"

std::string open_failure(const std::string& name, int error) {
    return "open(" + name + ")\n   ^ERROR: " + std::to_string(error) + ", " + strerror(error) +
           "\n\n";
}

std::string addr_line(uint64_t position, uint64_t page_size, uint64_t n, uint64_t length) {
    char buf[160];
    // k is the length written so far, where the optional length is appended. Position and page are
    // in hex, n in decimal: position 8192, page size 4096 and n = 1 give " addr 2000  page 2  CRC
    // 1".
    int k = snprintf(buf, sizeof buf, " addr %" PRIx64 "  page %" PRIx64 "  CRC %" PRIu64, position,
                     position / page_size, n);
    if (length != 0) snprintf(buf + k, sizeof buf - k, "  length %" PRIx64, length);
    return buf;
}

namespace {

// The bytes [at, at + bytes) of data in hex, a blank after every second byte.
std::string hex_group(const std::string& data, uint64_t at, uint64_t bytes) {
    std::string out;
    char h[4];
    for (uint64_t i = 0; i < bytes; ++i) {
        if (i % 2 == 0 && i != 0) out += ' ';
        snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(data[at + i]));
        out += h;
    }
    return out;
}

bool is_record_line(const std::string& line) {
    // Eight digits, ":[" and "]" make the minimum of 11 characters.
    if (line.size() < 11 || line.compare(8, 2, ":[") != 0 || line.back() != ']') return false;
    for (size_t i = 0; i < 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(line[i]))) return false;
    for (size_t i = 10; i + 1 < line.size(); ++i)
        if (!isxdigit(static_cast<unsigned char>(line[i])) && line[i] != ' ') return false;
    return true;
}

}  // namespace

std::string expected_records(const std::string& a_path, const std::string& b_path,
                             const std::string& a, const std::string& b) {
    RunResult c = run_command({"cmp", "-l", a_path, b_path});
    // cmp exits with 1 when the files differ, so only other non-zero values count as failures.
    EXPECT_TRUE(c.status == 0 || c.status == 1) << c.err;
    std::set<uint64_t> words;
    for (const std::string& line : lines_of(c.out)) {
        unsigned long long byte = 0;
        // cmp counts bytes from 1, so byte 9 gives (9 - 1) / 8 * 8 = 8, the start of the second
        // word. The set drops repeats within a word and keeps the words ascending.
        if (sscanf(line.c_str(), "%llu", &byte) == 1 && byte > 0) words.insert((byte - 1) / 8 * 8);
    }
    const uint64_t common = std::min(a.size(), b.size());
    std::string out;
    char head[32];
    for (uint64_t w : words) {
        // cmp -l names no byte past the shorter file, so w is below common and the subtraction
        // cannot wrap. With common = 20 and w = 16 the record holds 4 bytes.
        const uint64_t bytes = std::min<uint64_t>(common - w, 8);
        snprintf(head, sizeof head, "%08" PRIx64 ":[", w);
        out += head + hex_group(a, w, bytes) + "]\n";
        out += head + hex_group(b, w, bytes) + "]\n\n";
    }
    return out;
}

std::string printed_records(const std::string& err) {
    const std::vector<std::string> lines = lines_of(err);
    std::string out;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (is_record_line(lines[i]) && is_record_line(lines[i + 1]) && lines[i + 2].empty()) {
            out += lines[i] + "\n" + lines[i + 1] + "\n\n";
            i += 2;
        }
    }
    return out;
}
