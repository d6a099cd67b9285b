// TARN: the -json report. Its destination is taken when the command line
// has been read: standard output, whose texts (digest lines, time figures)
// go to standard error from then on, or tarn-report.json in the current
// directory when standard output carries the data of a copy. The figures
// are collected after the pipeline run and the object is written at the
// end of the run, with the exit status.
#include "app/report/hex_text.h"
#include "app/report/tarn_json.h"

#include <nlohmann/json.hpp>

#include "app/run/tarn.h"
#include "app/cli/tarn_digest.h"
#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

const char* const TARN_REPORT_FILE = "tarn-report.json";

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
size_t utf8_sequence(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t code;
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
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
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
            ++i;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

void TARN::openReport() {
    p_report = new TarnReport;
    p_report->mode = opt.report_mode;
    p_report->copy = opt.report_copy;
    // A copy whose data goes to standard output: the report goes to a file.
    json_to_file = opt.bWrite && opt.file_name[2] && rk_names_stdout(opt.file_name[2]);
    if (json_to_file) return;
    // Standard output is kept for the report; its texts go to standard error.
    hJson.silent = true;
    if (hJson.open("-", O_WRONLY, 0, 0, RK_MODE_DEFAULT) != 0) {
        print_err(L"!! -json: standard output cannot take the report\n");
        recordFailure(-1);
    }
}

void TARN::captureReport() {
    if (!p_report) return;
    TarnReport& r = *p_report;
    r.ran = true;
    RK_TIME now;
    if (p_worker[0])
        r.elapsed_ms = static_cast<uint64_t>(now.get_tick_count()) - p_worker[0]->time_start;
    const int readers = opt.bWrite || opt.bSingle ? 1 : 2;
    for (int i = 0; i < readers; ++i) {
        const StageResult& stage = results.stage[i];
        if (!stage.present) continue;
        TarnReportSource s;
        s.name = opt.file_name[i + 1] ? opt.file_name[i + 1] : "";
        s.size_known = stage.size != 0;
        s.size = stage.size;
        s.bytes_read = stage.bytes;
        s.read_to_end = outcome.read_to_end[i];
        for (const tds_bad_area& area : rescue[i].areas)
            s.unreadable.emplace_back(area.position, area.length);
        for (const tds_bad_area& area : rescue[i].untried)
            s.not_tried.emplace_back(area.position, area.length);
        if (digests_on && crypt.initialized && s.read_to_end && !opt.bBench) {
            s.digest = hex_text(crypt.txt_hashes[i], crypt.digest_length);
        }
        r.sources.push_back(s);
    }
    if (opt.bWrite) {
        r.target = opt.file_name[2] ? opt.file_name[2] : "";
        r.copied = !results.stage[0].failed && !results.stage[1].failed;
        // What reached the target, also when the copy did not do its whole
        // job (unreadable blocks written as fill, an interrupt).
        const uint64_t reached = copiedTo();
        r.bytes_written = reached > rescue[0].start ? reached - rescue[0].start : 0;
        if (p_worker[0])
            r.data_read = p_worker[0]->reader.bytes_read - p_worker[0]->reader.bytes_in_holes;
        if (p_worker[1]) {
            r.data_written = p_worker[1]->writer.bytes_written;
            r.zeroed = p_worker[1]->writer.bytes_zeroed;
            r.skipped = p_worker[1]->writer.bytes_skipped;
        }
    } else if (outcome.report_verdict != Verdict::none) {
        r.differing_words = results.differing_words;
        static const char* const names[] = {"", "equal", "different", "shorter", "incomplete"};
        r.verdict = names[static_cast<int>(outcome.report_verdict)];
        if (outcome.shorter != 0) r.shorter = outcome.shorter;
    }
}

namespace {

// Ranges of a source as a list of {offset, length}.
template <class Ranges>
nlohmann::ordered_json ranges_json(const Ranges& ranges) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& range : ranges) out.push_back({{"offset", range.first}, {"length", range.second}});
    return out;
}

// MB per second of `bytes` over `elapsed_ms`, 0 when no time passed.
double mb_per_s(uint64_t bytes, uint64_t elapsed_ms) {
    return elapsed_ms ? static_cast<double>(bytes) / 1048576.0 /
                            (static_cast<double>(elapsed_ms) / 1000.0)
                      : 0.0;
}

nlohmann::ordered_json source_json(const TarnReportSource& s, uint64_t elapsed_ms) {
    nlohmann::ordered_json o;
    put_name(o, s.name);
    o["size"] = s.size_known ? nlohmann::ordered_json(s.size) : nlohmann::ordered_json(nullptr);
    o["bytes_read"] = s.bytes_read;
    o["read_to_end"] = s.read_to_end;
    o["digest"] = s.digest.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.digest);
    o["unreadable"] = ranges_json(s.unreadable);
    if (!s.not_tried.empty()) o["not_tried"] = ranges_json(s.not_tried);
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

// The report of a run (not a check or a manifest) as JSON text; algorithm
// is the digest's tag, or null when no digest ran.
std::string run_report_text(const TarnReport& r, const char* algorithm, bool verify, int status) {
    nlohmann::ordered_json out;
    out["mode"] = r.mode;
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
    return out.dump(2) + "\n";
}

}  // namespace

void TARN::writeReport() {
    if (!p_report) return;
    const TarnReport& r = *p_report;
    const char* algorithm = nullptr;
    if (digests_on) {
        const DigestKind* kind = digestKindOfAlgorithm(opt.hash_algorithm);
        algorithm = kind ? kind->tag : "";
    }
    // An interrupted run ends with 128 + the signal's number (see main).
    const std::string text = r.list.used
                                 ? list_report_text(r.list, finalStatus())
                                 : run_report_text(r, algorithm, opt.bVerify, finalStatus());
    rk_file file;
    rk_file* to = &hJson;
    // The file is written new and then renamed into place: never through a
    // link planted under its name, and a report that fails leaves the old
    // one as it was.
    std::string temp;
    if (json_to_file) {
        if (const int error = rk_file_create_replacing(file, TARN_REPORT_FILE, O_WRONLY, 0, temp)) {
            print_format_stderr(error, L"!! -json: open(tarn-report.json)");
            recordFailure(-1);
            return;
        }
        to = &file;
    }
    bool written = to->is_open && to->write(text.data(), text.size()) == static_cast<int64_t>(text.size());
    if (!written)
        print_format_stderr(static_cast<int>(to->write_error), L"!! -json: the report was not written");
    // The exit status written is the run's; a failed write of the report
    // itself makes it 2 afterwards.
    if (json_to_file) {
        file.close();
        const int error = written ? rk_file_commit_replacing(temp, TARN_REPORT_FILE, false) : 0;
        rk_file_discard_replacing(temp);
        if (error != 0) print_format_stderr(error, L"!! -json: rename(tarn-report.json)");
        written = written && error == 0;
    } else {
        hJson.close();
    }
    if (!written) recordFailure(-1);
}

void TARN::noteVerify(const char* verdict, uint64_t bytes) {
    if (!p_report) return;
    p_report->verify = verdict;
    p_report->verified_bytes = bytes;
}
