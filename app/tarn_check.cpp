// TARN: checking a checksum file (-check). The file is read whole; each line
// in one of the forms that sha*sum, b2sum, xxhsum and cksum write names a
// file and its digest; every listed file is digested through the pipeline
// (all the algorithms that lines of its name ask for in one pass) and judged
// "OK", "FAILED" or "FAILED open or read", in the words and on the streams
// that coreutils uses for the same job.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "app/tarn.h"
#include "app/tarn_digest.h"
#include "app/tds_worker.h"
#include "platform/rk_print.h"

namespace {

constexpr uint32_t ACCESS_READ = 0;
constexpr uint16_t DEFAULT_MODE = 0xFFFF;
constexpr uint64_t LIST_READ = 65536;  // bytes per read of the checksum file

// One line that names a file to check.
struct CheckLine {
    const DigestKind* kind;
    std::string hex;   // the expected digest as written (either case)
    std::string name;  // the file name, unescaped
};

bool is_white(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The algorithm that a plain line of `hex_length` digits means when no
// digest option was given; null when no algorithm has that length. 32
// digits are MD5 (give -xxh128, -md4 or -md2 for the others of that length),
// 64 SHA-256 and 128 SHA-512, as the sha*sum tools write them.
const DigestKind* kind_of_length(size_t hex_length) {
    const char* option = nullptr;
    switch (hex_length) {
        case 32: option = "-md5"; break;
        case 40: option = "-sha1"; break;
        case 56: option = "-sha224"; break;
        case 64: option = "-sha256"; break;
        case 96: option = "-sha384"; break;
        case 128: option = "-sha512"; break;
        default: return nullptr;
    }
    return digestKindOfOption(option);
}

// Undoes the escapes of a name on a line that starts with a backslash:
// "\\" is a backslash, "\n" a line end; any other backslash makes the line
// invalid (false).
bool unescape(std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (i + 1 == name.size()) return false;
        const char next = name[++i];
        if (next == '\\')
            out += '\\';
        else if (next == 'n')
            out += '\n';
        else
            return false;
    }
    name = out;
    return true;
}

// The tag at the start of text (up to a blank or an opening parenthesis),
// as a kind; "BLAKE2b-512" and "BLAKE2s-256" name the full-length forms.
const DigestKind* tag_at(const std::string& s, size_t at, size_t& end) {
    end = at;
    while (end < s.size() && s[end] != ' ' && s[end] != '(') ++end;
    const std::string tag = s.substr(at, end - at);
    if (tag == "BLAKE2b-512") return digestKindOfTag("BLAKE2b", 7);
    if (tag == "BLAKE2s-256") return digestKindOfTag("BLAKE2s", 7);
    return digestKindOfTag(tag.data(), tag.size());
}

// Parses one line (its line end and a carriage return before it already
// removed). `option` is the algorithm of plain lines when a digest option
// was given, else null. `reversed` is the checksum file's form of plain
// lines, as the first such line decides: -1 unknown, 0 "hex  name" or
// "hex *name", 1 "hex name". False for a line in no known form.
bool parse_line(const std::string& s, const DigestKind* option, int& reversed, CheckLine& out) {
    size_t i = 0;
    while (i < s.size() && is_white(s[i])) ++i;
    bool escaped = false;
    if (i < s.size() && s[i] == '\\') {
        escaped = true;
        ++i;
    }

    // Tagged: TAG (name) = hex, the name ending at the last parenthesis.
    size_t end = 0;
    if (const DigestKind* kind = tag_at(s, i, end)) {
        i = end;
        if (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size() || s[i] != '(') return false;
        ++i;
        const size_t close = s.rfind(')');
        if (close == std::string::npos || close < i) return false;
        out.name = s.substr(i, close - i);
        if (escaped && !unescape(out.name)) return false;
        size_t k = close + 1;
        while (k < s.size() && is_white(s[k])) ++k;
        if (k >= s.size() || s[k] != '=') return false;
        ++k;
        while (k < s.size() && is_white(s[k])) ++k;
        out.hex = s.substr(k);
        if (out.hex.size() != 2 * RK_CRYPT::length_of(kind->algorithm) || out.hex.empty())
            return false;
        for (char c : out.hex)
            if (!is_hex(c)) return false;
        out.kind = kind;
        return true;
    }

    // Plain: hex, a blank, the type mark (blank or '*'), the name; or the
    // reversed form with a single blank.
    size_t n = 0;
    while (i + n < s.size() && is_hex(s[i + n])) ++n;
    const DigestKind* kind = option ? option : kind_of_length(n);
    if (!kind || n == 0 || n != 2 * RK_CRYPT::length_of(kind->algorithm)) return false;
    out.hex = s.substr(i, n);
    i += n;
    if (i >= s.size() || !is_white(s[i])) return false;
    ++i;
    if (s.size() - i == 1 || (i < s.size() && s[i] != ' ' && s[i] != '*')) {
        // The reversed form may not follow lines of the other form, so that
        // a name with a leading blank or star is never read two ways.
        if (reversed == 0) return false;
        reversed = 1;
    } else if (reversed != 1) {
        reversed = 0;
        ++i;  // the type mark: text or binary read the same here
    }
    out.name = i < s.size() ? s.substr(i) : std::string();
    if (out.name.empty()) return false;
    if (escaped && !unescape(out.name)) return false;
    out.kind = kind;
    return true;
}

// A name as coreutils writes it in a result line: with a leading backslash
// and escapes when it holds a line end, else as it is.
std::wstring result_name(const std::string& name) {
    if (name.find('\n') == std::string::npos) return wide_text(name.c_str());
    std::string escaped = "\\";
    for (char c : name) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return wide_text(escaped.c_str());
}

// A name quoted for a message as a shell would need it: as it is when it
// holds only safe characters, else in single quotes, or in double quotes
// when it holds a single quote and nothing a shell expands in them.
std::wstring quoted_name(const std::string& name) {
    auto safe = [](char c, bool first) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        if (std::strchr("%+,-./:=@_^", c)) return true;
        return !first && (c == '#' || c == '~');
    };
    bool plain = !name.empty();
    for (size_t i = 0; i < name.size() && plain; ++i) plain = safe(name[i], i == 0);
    if (plain) return wide_text(name.c_str());
    const bool single = name.find('\'') != std::string::npos;
    if (single && name.find_first_of("\"$`\\!") == std::string::npos)
        return wide_text(("\"" + name + "\"").c_str());
    std::string quoted = "'";
    for (char c : name) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return wide_text((quoted + "'").c_str());
}

std::string to_hex(const uint8_t* bytes, uint32_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool same_hex(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// "1 line is" / "2 lines are": the count and the noun in the number that
// coreutils uses.
void warn(const std::wstring& program, size_t count, const wchar_t* one, const wchar_t* many) {
    print_err(L"%ls: WARNING: %zu %ls\n", program.c_str(), count, count == 1 ? one : many);
}

}  // namespace

// Digests of one listed file by each kind, in one pass through the pipeline.
struct CheckResult {
    bool unreadable = false;
    std::map<const DigestKind*, std::string> hex;  // lower-case digests
};

// Reads the checksum file (or standard input for "-") into text. 0, or the
// error number (reported as coreutils does).
int TARN::readCheckList(std::string& text) {
    rk_file list;
    list.silent = true;
    if (list.open(file_name[1], ACCESS_READ, 0, 0, DEFAULT_MODE) != 0) {
        const int error = static_cast<int>(list.error);
        print_err(L"%ls: %ls: %s\n", wide_text(program_name).c_str(),
                  quoted_name(file_name[1]).c_str(), strerror(error));
        return error;
    }
    std::vector<char> chunk(LIST_READ);
    for (;;) {
        const int64_t got = list.read(chunk.data(), chunk.size());
        if (got < 0) {
            const int error = static_cast<int>(list.error);
            print_err(L"%ls: %ls: %s\n", wide_text(program_name).c_str(),
                      quoted_name(file_name[1]).c_str(), strerror(error));
            list.close();
            return error;
        }
        if (got == 0) break;
        text.append(chunk.data(), static_cast<size_t>(got));
    }
    list.close();
    return 0;
}

// One listed file through the pipeline: opened for reading (direct I/O
// unless the buffer plan is buffered), one worker on the run's buffer
// memory, a digest of every kind asked for. A file that cannot be opened or
// read to its end is reported on standard error and marked unreadable.
void TARN::checkOneFile(const std::string& name, const std::vector<const DigestKind*>& kinds,
                        CheckResult& result) {
    const std::wstring program = wide_text(program_name);
    auto unreadable = [&](int error) {
        if (error != 0)
            print_err(L"%ls: %ls: %s\n", program.c_str(), quoted_name(name).c_str(),
                      strerror(error));
        result.unreadable = true;
    };
    hFileIn1.close();
    hFileIn1.silent = true;
    const uint32_t direct = bBuffered ? 0 : FILE_FLAG_NO_BUFFERING;
    if (hFileIn1.open(name.c_str(), ACCESS_READ, 0, direct, DEFAULT_MODE) != 0)
        return unreadable(static_cast<int>(hFileIn1.error));
    if (hFileIn1.is_directory()) {
        hFileIn1.close();
        return unreadable(EISDIR);
    }

    // One engine per kind, all fed from the one ring in the same pass.
    digest_count = 0;
    for (const DigestKind* kind : kinds) {
        if (!RK_CRYPT::available(kind->algorithm)) {
            print_err(L"!! %s digest not available\n", kind->tag);
            result.unreadable = true;
        } else if (digest_count < TARN_DIGESTS_MAX) {
            digest_algorithms[digest_count++] = kind->algorithm;
        }
    }
    if (digest_count == 0 || !startDigests(1)) {
        digest_count = 0;
        hFileIn1.close();
        result.unreadable = true;
        return;
    }
    p_worker[0] = new tds_worker(&crypt, 0, &hFileIn1, nullptr, &hFileLog, p_buffer, page_size,
                                 count_log2, false, false, false, false, true, bThreads, false);
    const bool ran = addDigestStages(p_worker[0]) && p_worker[0]->th_main();
    const bool failed = !ran || p_worker[0]->failed.load(std::memory_order_acquire) ||
                        p_worker[0]->read_failed.load(std::memory_order_acquire) ||
                        !p_worker[0]->digests_complete();
    delete p_worker[0];
    p_worker[0] = nullptr;
    for (size_t i = 0; i < digest_count; ++i) {
        RK_CRYPT& e = engine(i);
        if (failed || e.update_txt_hashes() != 0)
            result.unreadable = true;  // the reader or the engine has said why
        else if (const DigestKind* kind = digestKindOfAlgorithm(digest_algorithms[i]))
            result.hex[kind] = to_hex(e.txt_hashes[0], e.digest_length);
        e.free_context();
    }
    digest_count = 0;
    hFileIn1.close();
}

// The check run. Exit status 0 when every listed file matched, 1 when a
// digest did not match, 2 when a listed file could not be read, the
// checksum file could not be read, or it held no line in a known form.
void TARN::runCheck() {
    const std::wstring program = wide_text(program_name);
    std::string text;
    if (readCheckList(text) != 0) {
        recordFailure(-1);
        return;
    }

    // The lines of a known form, and how many were in none.
    const DigestKind* option = bDigestGiven ? digestKindOfAlgorithm(hash_algorithm) : nullptr;
    std::vector<CheckLine> lines;
    size_t improper = 0;
    int reversed = -1;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '#') continue;  // a comment
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        CheckLine parsed;
        if (line.find('\0') == std::string::npos && parse_line(line, option, reversed, parsed))
            lines.push_back(parsed);
        else
            ++improper;
    }
    if (lines.empty()) {
        print_err(L"%ls: %ls: no properly formatted checksum lines found\n", program.c_str(),
                  quoted_name(file_name[1]).c_str());
        recordFailure(-1);
        return;
    }

    // The buffer memory of a one-source digest run, shared by all files.
    bSingle = true;
    bCompare = bPeak = bWrite = bNormalize = false;
    // Without a -# form, the ring of a large source (16 buffers, several
    // reads in flight), allocated once: a small file costs no more with it.
    if (!bCountGiven && count_log2 < 4) count_log2 = 4;
    if (allocateBuffers() != 0) return;
    delete p_worker[0];  // a worker per file is made in checkOneFile
    p_worker[0] = nullptr;

    // Every algorithm that lines of one name ask for, so that a file is read
    // once however many digests of it are listed.
    std::map<std::string, std::vector<const DigestKind*>> wanted;
    for (const CheckLine& line : lines) {
        std::vector<const DigestKind*>& kinds = wanted[line.name];
        bool known = false;
        for (const DigestKind* k : kinds) known = known || k == line.kind;
        if (!known) kinds.push_back(line.kind);
    }

    std::map<std::string, CheckResult> results;
    size_t mismatched = 0;
    size_t unread = 0;
    for (const CheckLine& line : lines) {
        auto found = results.find(line.name);
        if (found == results.end()) {
            found = results.emplace(line.name, CheckResult()).first;
            checkOneFile(line.name, wanted[line.name], found->second);
        }
        const CheckResult& result = found->second;
        auto digest = result.hex.find(line.kind);
        const wchar_t* verdict;
        if (result.unreadable || digest == result.hex.end()) {
            verdict = L"FAILED open or read";
            ++unread;
        } else if (!same_hex(line.hex, digest->second)) {
            verdict = L"FAILED";
            ++mismatched;
        } else {
            verdict = L"OK";
        }
        if (!bQuiet || verdict[0] != L'O')
            print_out(L"%ls: %ls\n", result_name(line.name).c_str(), verdict);
    }

    if (improper != 0) warn(program, improper, L"line is improperly formatted", L"lines are improperly formatted");
    if (unread != 0) warn(program, unread, L"listed file could not be read", L"listed files could not be read");
    if (mismatched != 0)
        warn(program, mismatched, L"computed checksum did NOT match", L"computed checksums did NOT match");
    if (unread != 0)
        exit_status = TARN_EXIT_FAILURE;
    else if (mismatched != 0)
        exit_status = TARN_EXIT_DIFFERENT;
}
