// A copy with -map from a source of known size is a rescue over a live map
// (tds_passes): TARN reads back and checks the map of an earlier run for -r;
// the runner (run_passes) runs the passes and digests the target, and hands
// back what they found, which TARN renders (the unreadable areas, the
// figures, the digest of the target, the report, the read-back of -verify,
// the line of an interrupt).
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "app/report/hex_text.h"
#include "app/run/tarn.h"
#include "app/run/tarn_runners.h"
#include "app/report/tarn_json.h"
#include "app/pipeline/tds_passes.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_block.h"
#include "platform/rk_print.h"

namespace {

// A pass name (ASCII) as narrow text.
std::string narrow_text(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p; ++p) out += static_cast<char>(*p);
    return out;
}

// End of the last rescued area of the map, 0 when none.
uint64_t rescued_end(const tds_map& m) {
    uint64_t end = 0;
    for (const tds_map_area& a : m.areas)
        if (a.status == '+') end = a.position + a.size;
    return end;
}

}  // namespace

bool TARN::rescueOverMap() {
    if (!opt.bMap || !opt.bWrite || opt.bBench || opt.bNormalize || opt.bCheck || opt.bCompare)
        return false;
    if (!opt.file_name[1] || !opt.file_name[2]) return false;
    if (rk_file::is_stdio(opt.file_name[1]) || rk_file::is_stdio(opt.file_name[2])) return false;
    if (!hFileIn1.is_open || !hFileOut.is_open || hFileIn1.kind() == rk_kind::stream) return false;
    return hFileIn1.size() > 0;
}

// -r of a rescue: the map of the earlier run, which must be a map of this
// source, and a file target that holds what it says was rescued. A file
// target without a map holds the source's first bytes (a copy without
// -map). The source is not positioned: the passes read where the map says.
// 0, or -1 after a message.
int TARN::resumeOverMap() {
    const std::string path = tds_map_path(opt.file_name[0]);
    const std::wstring map_name = wide_text(path.c_str());
    const std::wstring target = wide_text(opt.file_name[2]);
    const uint64_t size = static_cast<uint64_t>(hFileIn1.size());
    const int64_t held = hFileOut.kind() == rk_kind::device ? -1 : hFileOut.get_size_file();
    const int error = map.load(path.c_str());
    if (error == ENOENT && held < 0) {
        print_err(L"\n!! -r onto a device needs the map of the copy (-map): how much of it was "
                  L"written cannot be read from a device [%ls]\n",
                  target.c_str());
        return recordFailure(-1);
    }
    if (error == ENOENT) {
        if (static_cast<uint64_t>(held) > size) {
            print_err(
                L"\n!! the target holds %llu bytes, more than the source has (%llu) [%ls]: it "
                L"is no part of this copy, not resumed\n",
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(size),
                wide_text(opt.file_name[1]).c_str());
            return recordFailure(-1);
        }
        map = tds_map();
        map.set(0, static_cast<uint64_t>(held), '+');
        map.set(static_cast<uint64_t>(held), size - static_cast<uint64_t>(held), '?');
    } else if (error == -1) {
        print_err(L"\n!! no map of a copy [%ls]: %s; cannot resume from it\n", map_name.c_str(),
                  map.problem.c_str());
        return recordFailure(-1);
    } else if (error != 0) {
        print_format_stderr(error, (L"\n!! map [" + map_name + L"]").c_str());
        return recordFailure(-1);
    } else if (map.end() != size) {
        print_err(
            L"\n!! the map [%ls] covers %llu bytes, but the source has %llu [%ls]: it is no "
            L"map of this copy, not resumed\n",
            map_name.c_str(), static_cast<unsigned long long>(map.end()),
            static_cast<unsigned long long>(size), wide_text(opt.file_name[1]).c_str());
        return recordFailure(-1);
    } else if (held >= 0 && static_cast<uint64_t>(held) < rescued_end(map)) {
        print_err(L"\n!! the map [%ls] says bytes up to %llu were rescued, but the target holds "
                  L"%llu bytes [%ls]: not resumed\n",
                  map_name.c_str(), static_cast<unsigned long long>(rescued_end(map)),
                  static_cast<unsigned long long>(held), target.c_str());
        return recordFailure(-1);
    }
    map_loaded = true;
    resume_position = 0;
    return 0;
}

// The digest of the target after a rescue that tried every area and wrote
// all it was to write: the target is read back whole (the bytes rescued and
// the fill), so that the digest printed is that of what the target holds.
namespace {

bool digest_target(const char* name, uint8_t* buffer, uint64_t room, uint64_t size,
                   RK_CRYPT* engines[], size_t count) {
    rk_file back;
    if (back.open(name, O_RDONLY, 0, 0, RK_MODE_DEFAULT) != 0) return false;
    for (uint64_t done = 0; done < size;) {
        const uint64_t want = size - done < room ? size - done : room;
        const int64_t got = back.read(buffer, want);
        if (got <= 0) return false;
        for (size_t k = 0; k < count; ++k)
            engines[k]->hash_data(0, buffer, static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

namespace {

// The passes over the map, on the run's files and buffer.
void set_up_passes(const Options& o, const Plan& plan, RunContext& c, tds_map& map,
                   tds_passes& passes) {
    passes.source = &c.source;
    passes.target = &c.target;
    passes.map = &map;
    passes.size = static_cast<uint64_t>(c.source.size());
    passes.sector = rk_logical_block_size(c.source);
    if (passes.sector == 0 || passes.sector > plan.block) passes.sector = 512;
    passes.block = plan.block;
    const uint64_t buffers = plan.buffers();
    passes.depth = static_cast<unsigned>(buffers < 16 ? buffers : 16);
    passes.buffer = c.buffer;
    passes.retries = o.bRetry ? o.retry_passes : 0;
    passes.map_path = tds_map_path(o.file_name[0]);
    passes.command_line = o.command_line;
    passes.show_status = !o.bQuiet && console_is_terminal(CONSOLE_ERR);
}

// What the passes and their map hold once they ended.
void take_passes(const tds_passes& passes, const tds_map& map, PassesResult& r) {
    r.interrupted = passes.interrupted;
    r.size = passes.size;
    r.bytes_read = passes.bytes_read;
    r.bytes_filled = passes.bytes_filled;
    r.elapsed_ms = passes.elapsed_ms;
    const tds_rescue_figures f = passes.figures();
    r.rescued = f.rescued;
    r.non_tried = f.non_tried;
    r.non_trimmed = f.non_trimmed;
    r.non_scraped = f.non_scraped;
    r.bad = f.bad;
    r.bad_areas = f.bad_areas;
    for (const tds_map_area& a : map.with_status('-')) r.unreadable.emplace_back(a.position, a.size);
    for (const tds_map_area& a : map.with_status('?')) r.not_tried.emplace_back(a.position, a.size);
    r.stopped_at = map.current_pos;
    r.figures_text = passes.status_text(true);
    r.pass = passes.pass_name();
    r.map_path = passes.map_path;
}

}  // namespace

PassesResult run_passes(const Options& o, const Plan& plan, RunContext& c, tds_map& map,
                        bool map_loaded) {
    if (!map_loaded) {
        map = tds_map();
        map.set(0, static_cast<uint64_t>(c.source.size()), '?');
    }
    tds_passes passes;
    set_up_passes(o, plan, c, map, passes);
    PassesResult r;
    r.failed = passes.run() != 0;
    take_passes(passes, map, r);
    const bool all_tried = r.non_tried + r.non_trimmed + r.non_scraped == 0;
    // A target that could not be written (its fill, say) does not hold the
    // rescue: its digest would pass for one.
    if (c.digests && all_tried && !r.interrupted && !r.failed) {
        RK_CRYPT* engines[TARN_DIGESTS_MAX];
        size_t count = 0;
        engines[count++] = &c.digest;
        for (RK_CRYPT* more : c.more_digests)
            if (count < TARN_DIGESTS_MAX) engines[count++] = more;
        const uint64_t room = plan.block << plan.ring_log2;
        r.digest_taken = true;
        r.digest_whole = digest_target(o.file_name[2], c.buffer, room, r.size, engines, count);
    }
    return r;
}

void TARN::renderPasses(const PassesResult& r) {
    const bool verify = opt.bVerify && p_worker[0] && p_worker[1];
    const PassesOutcome outcome = decide_passes_outcome(r, opt.bQuiet, verify);
    bInterrupted = r.interrupted;
    if (outcome.status != TARN_EXIT_OK) noteStatus(outcome.status);
    bool printed[2] = {false, false};
    for (const PassesLine line : outcome.lines) printPassesLine(line, r, outcome, printed);
}

// One item of the passes' outcome. printed[0]: the target's digest lines
// were written.
void TARN::printPassesLine(PassesLine line, const PassesResult& r, const PassesOutcome& outcome,
                           bool printed[2]) {
    const std::wstring map_name = wide_text(r.map_path.c_str());
    using ull = unsigned long long;
    switch (line) {
    case PassesLine::areas: {
        uint64_t n = 0;
        for (const auto& [position, size] : r.unreadable)
            print_err(L" addr %llx  page %llx  CRC %llu  length %llx\n", ull(position),
                      ull(position / plan.block), ull(++n), ull(size));
        break;
    }
    case PassesLine::figures:
        print_err(L"\n:: %ls\n", r.figures_text.c_str());
        print_err(L":: map [%ls]: %llu bytes rescued, %llu bad in %llu areas, %llu non-tried, %llu "
                  L"non-trimmed, %llu non-scraped\n",
                  map_name.c_str(), ull(r.rescued), ull(r.bad), ull(r.bad_areas), ull(r.non_tried),
                  ull(r.non_trimmed), ull(r.non_scraped));
        break;
    case PassesLine::digests: {
        const bool whole[2] = {r.digest_whole, false};
        printDigests(whole, printed);
        break;
    }
    case PassesLine::unreadable:
        if (printed[0])
            print_err(L"!! the digest covers %llu unreadable blocks read as 0xAD\n", ull(r.bad_areas));
        break;
    case PassesLine::report: capturePassesReport(r, outcome, printed[0]); break;
    case PassesLine::verify:
        if (exit_status != TARN_EXIT_OK) break;
        p_worker[0]->reader.bytes_read = r.size;
        p_worker[1]->start_position = 0;
        verifyCopy(/*whole_target=*/true);
        break;
    case PassesLine::interrupted:
        if (!bInterrupted) break;
        if (!r.interrupted) {  // the passes ended; the read-back of -verify was interrupted
            reportInterrupt();
            break;
        }
        print_err(
            L"\n:: interrupted at byte %llu of [%ls] in the %ls pass; [%ls] holds every byte "
            L"the map [%ls] marks rescued; to go on from there, run the same command again "
            L"with -r\n",
            ull(r.stopped_at), wide_text(opt.file_name[1]).c_str(), r.pass,
            wide_text(opt.file_name[2]).c_str(), map_name.c_str());
        break;
    }
}

// -json: the figures of the passes, the areas of the map and the target's
// digest once its line was written.
void TARN::capturePassesReport(const PassesResult& p, const PassesOutcome& outcome,
                               bool digest_printed) {
    if (!p_report) return;
    TarnReport& r = *p_report;
    r.ran = true;
    r.elapsed_ms = p.elapsed_ms;
    TarnReportSource s;
    s.name = opt.file_name[1];
    s.size_known = true;
    s.size = p.size;
    s.bytes_read = p.bytes_read;
    // The passes read to the end once they tried every area: a write of
    // the target that failed stops them as an interrupt does.
    s.read_to_end = !p.interrupted && p.non_tried + p.non_trimmed + p.non_scraped == 0;
    s.unreadable = p.unreadable;
    s.not_tried = p.not_tried;
    if (digest_printed) s.digest = hex_text(crypt.txt_hashes[0], crypt.digest_length);
    r.sources.push_back(s);
    r.target = opt.file_name[2];
    r.copied = outcome.copied;
    r.bytes_written = p.bytes_read + p.bytes_filled;  // the fill reached the target too
    r.rescue = true;
    r.rescued = p.rescued;
    r.non_tried = p.non_tried;
    r.non_trimmed = p.non_trimmed;
    r.non_scraped = p.non_scraped;
    r.bad = p.bad;
    r.bad_areas = p.bad_areas;
    r.pass = narrow_text(p.pass);
}
