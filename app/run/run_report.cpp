// TARN: the -json report. Its destination is taken when the command line
// has been read: standard output, whose texts (digest lines, time figures)
// go to standard error from then on, or tarn-report.json in the current
// directory when standard output carries the data of a copy. The figures
// are collected after the pipeline run and the object is written at the
// end of the run, with the exit status.
#include <nlohmann/json.hpp>

#include "app/cli/tarn_digest.h"
#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_worker.h"
#include "app/report/hex_text.h"
#include "app/report/tarn_json.h"
#include "app/run/tarn.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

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
        s.size_known = stage.size_known;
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
