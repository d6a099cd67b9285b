// TARN: the start of the run timer and the results report.
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/tarn.h"
#include "app/tarn_digest.h"
#include "app/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_timer.h"

void TARN::initTimer() {
    RK_TIME t;
    time_start = t.get_tick_count();
}

namespace {

// One digest line: the digest in lower-case hexadecimal, two blanks, the name.
// False when the line could not be written.
bool print_digest_line(int stream, const uint8_t* digest, uint32_t length, const char* name) {
    static const wchar_t hex[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(length * 2);
    for (uint32_t i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return print_to(stream, L"%ls  %ls\n", text.c_str(), wide_text(name).c_str()) >= 0;
}

// One tagged line: "TAG (name) = hex". A name holding a backslash or a
// line end is written with them escaped (as \\ and \n) after a leading
// backslash, so that the checkers read the name back.
// False when the line could not be written.
bool print_tagged_line(int stream, const char* tag, const uint8_t* digest, uint32_t length,
                       const char* name) {
    static const wchar_t hex[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(length * 2);
    for (uint32_t i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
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
    return print_to(stream, L"%ls%s (%ls) = %ls\n", escape ? L"\\" : L"", tag,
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
        if (source == 1 && (bSingle || bWrite)) break;
        if (!whole[source]) {
            recordFailure(-1);  // a digest that does not cover its source
            continue;
        }
        const int stream = source == 0 && !bWrite ? CONSOLE_OUT : CONSOLE_ERR;
        const char* name = file_name[source + 1];
        bool written = true;
        if (!bTag) {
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

// The outcome of a pipeline run: digests, the verdict of a comparison, the
// shorter source, the peak levels. Nothing for the normalisation. A read
// benchmark digested and compared nothing, so it reports neither. A source
// that could not be read to its end gets no digest or peak line, and a
// comparison that could not read both sources to their ends gets no verdict
// of equality and no length verdict: neither would cover the whole source.
void TARN::printResults() {
    if (bNormalize) return;

    if (bBench || bVerbose || (!bQuiet && (bCompare || bWrite))) print_err(L"\n\n");
    if (bBench) return;

    // A source not read to its end: a read failed for good, or an interrupt
    // stopped the run.
    auto unread = [this](int i) {
        return (p_worker[i] && p_worker[i]->read_failed.load(std::memory_order_acquire)) ||
               rescue[i].interrupted.load(std::memory_order_acquire);
    };
    // A copy that did not write the whole source (target full or smaller,
    // a failed write) has no digest of what it wrote.
    const bool short_copy =
        bWrite && p_worker[1] && p_worker[1]->failed.load(std::memory_order_acquire);
    // Unreadable blocks a digest covers as 0xAD, with those of the part of a
    // resumed copy that an earlier run made, as far as its map tells.
    auto covers_unreadable = [this](int i) {
        uint64_t n = rescue[i].events;
        if (i == 0 && map_loaded) n += map.count('-', resume_position);
        if (n != 0)
            print_err(L"!! the digest covers %llu unreadable blocks read as 0xAD\n",
                      static_cast<unsigned long long>(n));
    };
    // A run whose stages did not all start has no outcome: no verdict, no
    // digest.
    const bool never_ran = p_worker[0] && p_worker[0]->stages_failed;
    // A digest covers its source only when its stage took the end marker.
    auto whole_digest = [&](int i) {
        return p_worker[i] && !never_ran && !unread(i) && p_worker[i]->digests_complete();
    };
    const bool incomplete = unread(0) || unread(1) || never_ran;
    const bool shorter_known = (smaller == 1 || smaller == 2) && !incomplete;
    // Finding no difference is a verdict only when the comparison reached
    // the end of a stream.
    const bool compared_all =
        !incomplete && p_worker[0] && p_worker[0]->compare_complete.load(std::memory_order_acquire);
    // The verdict of a comparison of two sources is its exit status too.
    if (bCompare && !bSingle && !bWrite && !never_ran && (!bNoDifferences || shorter_known))
        recordDifference();
    if (bHash) {
        if (bCompare && shorter_known) {
            if (!bQuiet) print_err(L"\n");
            print_err(L"!! file is smaller [%ls]\n", wide_text(file_name[smaller]).c_str());
            if (!bQuiet) print_err(L"\n");
        }
        // A digest line that could not be written is a lost result; a
        // digest that does not cover its source, or a copy that did not
        // write all of it, is not printed, and the run has failed.
        const bool whole[2] = {whole_digest(0) && !short_copy, whole_digest(1)};
        bool printed[2] = {false, false};
        printDigests(whole, printed);
        for (int i = 0; i < 2; ++i)
            if (printed[i]) covers_unreadable(i);
    } else if (bCompare) {
        if (shorter_known) {
            if (!bQuiet) print_err(L"\n");
            print_err(L"!! file is smaller [%ls]\n", wide_text(file_name[smaller]).c_str());
        } else if (!bQuiet) {
            print_err(L"\n");
        }
        const bool verdict = !never_ran && (!bNoDifferences || compared_all);
        if (!verdict) recordFailure(-1);
        if (!bQuiet) {
            if (!verdict)
                print_err(L"!! comparison incomplete. ");
            else if (!bNoDifferences)
                print_err(L"!! files are different. ");
            else
                print_err(L"++ no differences encountered. ");
        }
        if (bPeak) print_err(L"\n");
    }

    // What a copy did with the bytes: read from the source (holes are not
    // read), written, zeroed (holes of a file, the zeroing operation of a
    // device) and skipped (-sparse onto a device).
    if (bWrite && p_worker[1] && (bVerbose || (bSparse && !bQuiet))) {
        const tds_worker& from = *p_worker[0];
        const tds_worker& to = *p_worker[1];
        print_err(L":: copied %llu bytes: %llu read, %llu written, %llu zeroed, %llu skipped\n",
                  static_cast<unsigned long long>(from.bytes_read),
                  static_cast<unsigned long long>(from.bytes_read - from.bytes_in_holes),
                  static_cast<unsigned long long>(to.bytes_written),
                  static_cast<unsigned long long>(to.bytes_zeroed),
                  static_cast<unsigned long long>(to.bytes_skipped));
    }

    // The level of a source that could not be read to its end would be the
    // level of a part of it only: no line for it.
    if (bPeak) {
        if (!bSingle) print_err(L"\n");
        if (!unread(0))
            print_err(L"%7.3f%% %ls\n", peak_value[0] / 327.68, wide_text(file_name[1]).c_str());
        if (!bSingle && !unread(1))
            print_err(L"%7.3f%% %ls\n", peak_value[1] / 327.68,
                      wide_text(file_name[2]).c_str());
    }
}
