// The -json report's text: the figures of a run as one JSON object, and the
// names in it.
#include "app/report/hex_text.h"
#include "app/report/tarn_json.h"

#include <nlohmann/json.hpp>

// The header's extern declaration, seen first, gives this const pointer external linkage; without
// it the name would be local to this file.
const char* const TARN_REPORT_FILE = "tarn-report.json";

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
size_t utf8_sequence(const std::string& text, size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t code;
    // 0xC0 and 0xC1 could only begin overlong forms, so leaving them out here spares two-byte
    // sequences the overlong test further down.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name counts as invalid; this also keeps the loop below
    // within the text.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC.
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return n;
}

// A name: "name" as text, and "name_hex" with its bytes when the text had to
// escape some of them.
void put_name(nlohmann::ordered_json& object, const std::string& name) {
    bool valid = true;
    object["name"] = report_name_text(name, valid);
    // The hex covers the original bytes of the whole name, because the escaped text alone is
    // ambiguous: a name that really contains a backslash, x and two digits looks the same, but
    // stays valid and gets no "name_hex".
    if (!valid) object["name_hex"] = hex_text(name);
}

}  // namespace

std::string report_name_text(const std::string& name, bool& valid) {
    std::string out;
    valid = true;
    for (size_t i = 0; i < name.size();) {
        const size_t n = utf8_sequence(name, i);
        if (n == 0) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            out += "\\x";
            append_hex_byte(out, c);
            valid = false;
            // Only one byte is passed over, so a valid sequence starting right after a bad byte is
            // still kept: the bytes 61 FF 62 become a\xff followed by b.
            ++i;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

namespace {

// Ranges of a source as a list of {offset, length}.
template <class Ranges>
nlohmann::ordered_json ranges_json(const Ranges& ranges) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& range : ranges) out.push_back({{"offset", range.first}, {"length", range.second}});
    return out;
}

// MB per second of `bytes` over `elapsed_ms`, 0 when no time passed.
double mb_per_s(uint64_t bytes, uint64_t elapsed_ms) {
    // A megabyte here is 1048576 bytes: 10485760 bytes in 2000 ms give 5.0.
    return elapsed_ms ? static_cast<double>(bytes) / 1048576.0 /
                            (static_cast<double>(elapsed_ms) / 1000.0)
                      : 0.0;
}

nlohmann::ordered_json source_json(const TarnReportSource& s, uint64_t elapsed_ms) {
    nlohmann::ordered_json o;
    put_name(o, s.name);
    // An unknown size is null, so that it can't be taken for an empty source of size 0.
    o["size"] = s.size_known ? nlohmann::ordered_json(s.size) : nlohmann::ordered_json(nullptr);
    o["bytes_read"] = s.bytes_read;
    o["read_to_end"] = s.read_to_end;
    o["digest"] = s.digest.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.digest);
    o["unreadable"] = ranges_json(s.unreadable);
    if (!s.not_tried.empty()) o["not_tried"] = ranges_json(s.not_tried);
    // The time is that of the whole run, the same for each source, not the time spent reading this
    // one.
    o["read_mb_per_s"] = mb_per_s(s.bytes_read, elapsed_ms);
    return o;
}

nlohmann::ordered_json target_json(const TarnReport& r, bool verify) {
    nlohmann::ordered_json t;
    put_name(t, r.target);
    t["bytes_written"] = r.bytes_written;
    t["write_mb_per_s"] = mb_per_s(r.bytes_written, r.elapsed_ms);
    t["data_read"] = r.data_read;
    t["data_written"] = r.data_written;
    t["zeroed"] = r.zeroed;
    t["skipped"] = r.skipped;
    if (verify) {
        // Null here means that a read-back was asked for but left no result; without verify both
        // keys are absent.
        t["verify"] = r.verify.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.verify);
        t["verified_bytes"] = r.verified_bytes;
    }
    return t;
}

nlohmann::ordered_json rescue_json(const TarnReport& r) {
    nlohmann::ordered_json m;
    m["rescued"] = r.rescued;
    m["non_tried"] = r.non_tried;
    m["non_trimmed"] = r.non_trimmed;
    m["non_scraped"] = r.non_scraped;
    m["bad"] = r.bad;
    m["bad_areas"] = r.bad_areas;
    m["pass"] = r.pass;
    return m;
}

}  // namespace

std::string run_report_text(const TarnReport& r, const char* algorithm, bool verify, int status) {
    // The ordered type prints keys in the order they are first assigned, so moving a statement
    // below moves its key in the report.
    nlohmann::ordered_json out;
    out["mode"] = r.mode;
    // The pointer is tested first because a JSON string can't be built from a null one.
    out["algorithm"] = algorithm ? nlohmann::ordered_json(algorithm) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    for (const TarnReportSource& s : r.sources) sources.push_back(source_json(s, r.elapsed_ms));
    out["sources"] = sources;
    if (r.copy) out["target"] = target_json(r, verify);
    if (r.rescue) out["rescue"] = rescue_json(r);
    out["verdict"] = r.verdict.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.verdict);
    if (r.shorter != 0) out["shorter"] = r.shorter;
    out["differing_words"] = r.differing_words;
    out["elapsed_ms"] = r.elapsed_ms;
    out["exit_status"] = status;
    // dump throws on text that is not valid UTF-8. Names have been escaped by put_name, but the
    // mode, digests, verdicts and algorithm go in as they are and must already be valid.
    return out.dump(2) + "\n";
}
