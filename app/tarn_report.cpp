// TARN: the start of the run timer and the results report.
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/tarn.h"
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

}  // namespace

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
        return p_worker[i] && !never_ran && !unread(i) &&
               p_worker[i]->digest_complete.load(std::memory_order_acquire);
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
        if (crypt.update_txt_hashes() == 0) {
            // A digest line that could not be written is a lost result; a
            // digest that does not cover its source, or a copy that did not
            // write all of it, is not printed, and the run has failed.
            if (!whole_digest(0) || short_copy)
                recordFailure(-1);
            else if (!print_digest_line(bWrite ? CONSOLE_ERR : CONSOLE_OUT, crypt.txt_hashes[0],
                                        crypt.digest_length, file_name[1]))
                recordFailure(-1);
            else
                covers_unreadable(0);
            if (!bSingle && !bWrite) {
                if (!whole_digest(1))
                    recordFailure(-1);
                else if (!print_digest_line(CONSOLE_ERR, crypt.txt_hashes[1], crypt.digest_length,
                                            file_name[2]))
                    recordFailure(-1);
                else
                    covers_unreadable(1);
            }
        } else {
            recordFailure(-1);
        }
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
