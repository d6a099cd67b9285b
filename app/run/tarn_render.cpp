// TARN: the results report of a pipeline run, and the closing lines of a
// check or a manifest run.
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/report/hex_text.h"
#include "app/report/tarn_json.h"
#include "app/run/tarn.h"
#include "app/cli/tarn_digest.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"

namespace {

// The text of a closing line of a check (or with tree, a manifest) run:
// its warning's words for one and for many.
void list_line_words(ListLine line, bool tree, const wchar_t*& one, const wchar_t*& many) {
    switch (line) {
        case ListLine::skipped:
            one = L"entry is no regular file and is not listed";
            many = L"entries are no regular files and are not listed";
            return;
        case ListLine::improper:
            one = L"line is improperly formatted";
            many = L"lines are improperly formatted";
            return;
        case ListLine::unread:
            one = tree ? L"entry could not be read" : L"listed file could not be read";
            many = tree ? L"entries could not be read" : L"listed files could not be read";
            return;
        case ListLine::mismatched:
            one = L"computed checksum did NOT match";
            many = L"computed checksums did NOT match";
            return;
        case ListLine::fresh:
            one = L"file in the tree is not listed";
            many = L"files in the tree are not listed";
            return;
        case ListLine::interrupted:
            break;
    }
    one = many = L"";
}

uint64_t list_count(ListLine line, const ListResult& r) {
    switch (line) {
        case ListLine::skipped: return r.skipped;
        case ListLine::improper: return r.improper;
        case ListLine::unread: return r.unread;
        case ListLine::mismatched: return r.mismatched;
        case ListLine::fresh: return r.fresh;
        case ListLine::interrupted: break;
    }
    return 0;
}

// One digest line: the digest in lower-case hexadecimal, two blanks, the name.
// False when the line could not be written.
bool print_digest_line(int stream, const uint8_t* digest, uint32_t length, const char* name) {
    const std::string text = hex_text(digest, length);
    return print_to(stream, L"%s  %ls\n", text.c_str(), wide_text(name).c_str()) >= 0;
}

// One tagged line: "TAG (name) = hex". A name holding a backslash or a
// line end is written with them escaped (as \\ and \n) after a leading
// backslash, so that the checkers read the name back.
// False when the line could not be written.
bool print_tagged_line(int stream, const char* tag, const uint8_t* digest, uint32_t length,
                       const char* name) {
    const std::string text = hex_text(digest, length);
    const std::string plain = name ? name : "";
    const bool escape = plain.find_first_of("\\\n") != std::string::npos;
    std::string shown;
    for (char c : plain) {
        if (escape && c == '\\')
            shown += "\\\\";
        else if (escape && c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return print_to(stream, L"%ls%s (%ls) = %s\n", escape ? L"\\" : L"", tag,
                    wide_text(shown.c_str()).c_str(), text.c_str()) >= 0;
}

}  // namespace

// The digest lines of the sources whose digests cover them whole: the first
// source's where the first digest line goes (standard output, or standard
// error in a copy), the second source's on standard error. One plain line
// per source, or with -tag one tagged line per digest, in the run's order.
// A digest that could not be read fails the run and prints nothing; a line
// that could not be written is a lost result and fails the run too.
void TARN::printDigests(const bool whole[2], bool printed[2]) {
    bool read = true;
    for (size_t i = 0; i < digest_count; ++i) read = engine(i).update_txt_hashes() == 0 && read;
    if (!read) {
        recordFailure(-1);
        return;
    }
    for (int source = 0; source < 2; ++source) {
        if (source == 1 && (opt.bSingle || opt.bWrite)) break;
        if (!whole[source]) {
            recordFailure(-1);  // a digest that does not cover its source
            continue;
        }
        const int stream = source == 0 && !opt.bWrite ? CONSOLE_OUT : CONSOLE_ERR;
        const char* name = opt.file_name[source + 1];
        bool written = true;
        if (!opt.bTag) {
            written = print_digest_line(stream, crypt.txt_hashes[source], crypt.digest_length, name);
        } else {
            for (size_t i = 0; i < digest_count && written; ++i) {
                const DigestKind* kind = digestKindOfAlgorithm(digest_algorithms[i]);
                written = print_tagged_line(stream, kind ? kind->tag : "?",
                                            engine(i).txt_hashes[source], engine(i).digest_length,
                                            name);
            }
        }
        if (!written) recordFailure(-1);
        printed[source] = written;
    }
}

void TARN::renderList(const ListResult& r) {
    const ListOutcome outcome = decide_list_outcome(r);
    if (r.interrupted) bInterrupted = true;
    if (r.judged && p_report) {
        TarnReportList& list = p_report->list;
        list.bytes = r.bytes;
        if (r.tree) list.skipped = r.skipped;
        if (!r.tree && opt.check_tree) list.mode = "audit";
        list.interrupted = r.interrupted;
        list.elapsed_ms = r.elapsed_ms > 0 ? static_cast<uint64_t>(r.elapsed_ms) : 0;
    }
    const std::wstring program = wide_text(opt.program_name);
    for (const ListLine line : outcome.lines) {
        if (line == ListLine::interrupted) {
            print_err(r.tree ? L"\n:: interrupted: the manifest stopped before its end; it lists only "
                               L"the files before the interruption\n"
                             : L"\n:: interrupted: the check stopped before its end; the files not "
                               L"judged above were not checked\n");
            continue;
        }
        const wchar_t* one;
        const wchar_t* many;
        list_line_words(line, r.tree, one, many);
        const uint64_t count = list_count(line, r);
        print_err(L"%ls: WARNING: %llu %ls\n", program.c_str(),
                  static_cast<unsigned long long>(count), count == 1 ? one : many);
    }
    if (outcome.status != TARN_EXIT_OK) noteStatus(outcome.status);
}

void TARN::renderResults(const RunResults& stages) {
    results = stages;
    outcome = decide_outcome(results);
    bInterrupted = outcome.interrupted;
    if (outcome.status != TARN_EXIT_OK) noteStatus(outcome.status);
    printResults();
    captureReport();
}

// One item of the outcome's lines on standard error. The digest lines are
// read and written here; printed[i] tells which source's were.
void TARN::printOutcomeLine(const OutcomeLine& line, bool printed[2]) {
    const int i = line.source;
    switch (line.item) {
    case OutcomeItem::separator: print_err(L"\n\n"); break;
    case OutcomeItem::newline: print_err(L"\n"); break;
    case OutcomeItem::smaller:
        print_err(L"!! file is smaller [%ls]\n", wide_text(opt.file_name[i]).c_str());
        break;
    case OutcomeItem::digests: printDigests(outcome.digest_whole, printed); break;
    case OutcomeItem::unreadable:
        if (printed[i])
            print_err(L"!! the digest covers %llu unreadable blocks read as 0xAD\n",
                      static_cast<unsigned long long>(results.stage[i].unreadable_blocks));
        break;
    case OutcomeItem::incomplete: print_err(L"!! comparison incomplete. "); break;
    case OutcomeItem::different: print_err(L"!! files are different. "); break;
    case OutcomeItem::no_difference: print_err(L"++ no differences encountered. "); break;
    case OutcomeItem::peak:
        print_err(L"%7.3f%% %ls\n", results.stage[i].peak / 327.68,
                  wide_text(opt.file_name[i + 1]).c_str());
        break;
    }
}

// The outcome of a pipeline run, as renderResults decided it: digests, the
// verdict of a comparison, the shorter source, the peak levels. Nothing for
// the normalisation.
void TARN::printResults() {
    if (opt.bNormalize) return;
    bool printed[2] = {false, false};
    for (const OutcomeLine& line : outcome.lines) printOutcomeLine(line, printed);
    // What a copy did with the bytes: read from the source (holes are not
    // read), written, zeroed (holes of a file, the zeroing operation of a
    // device) and skipped (-sparse onto a device).
    if (opt.bWrite && !opt.bBench && p_worker[0] && p_worker[1] &&
        (opt.bVerbose || (opt.bSparse && !opt.bQuiet))) {
        const tds_reader& from = p_worker[0]->reader;
        const tds_writer& to = p_worker[1]->writer;
        print_err(L":: copied %llu bytes: %llu read, %llu written, %llu zeroed, %llu skipped\n",
                  static_cast<unsigned long long>(from.bytes_read),
                  static_cast<unsigned long long>(from.bytes_read - from.bytes_in_holes),
                  static_cast<unsigned long long>(to.bytes_written),
                  static_cast<unsigned long long>(to.bytes_zeroed),
                  static_cast<unsigned long long>(to.bytes_skipped));
    }
}
