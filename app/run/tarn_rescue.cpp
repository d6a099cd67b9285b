// TARN: the parts of a copy that make it safe on a failing disk and across
// interrupts: the position of a resume (-r) or its refusal, the prefix a
// resume drops from a stream and digests from the target, the rescue map
// (-map), and the line that says where an interrupted run stopped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "app/run/tarn.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

constexpr uint64_t IO_UNIT = 4096;  // the unit of direct I/O

bool is_device(rk_file& h) { return h.kind() == rk_kind::device; }

// The next `want` bytes of a resumed target's prefix (of `total` bytes),
// from byte `done`, into block (page_size bytes or more, aligned), the target
// left positioned after them. false after a message.
bool read_target_piece(rk_file& out, uint8_t* block, uint64_t page_size, uint64_t done,
                       uint64_t want, uint64_t total) {
    // Direct I/O reads whole units; only `want` bytes are taken.
    uint64_t ask = (want + IO_UNIT - 1) / IO_UNIT * IO_UNIT;
    if (ask > page_size) ask = want;
    uint64_t got = 0;
    while (got < want) {
        const int64_t n = out.read(block + got, ask - got);
        if (n < 0) {
            print_format_stderr(static_cast<int>(out.error), L"\n!! hFileOut.read(prefix)");
            return false;
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    if (got < want) {
        print_err(L"\n!! the target ended after %llu of its %llu bytes\n",
                  static_cast<unsigned long long>(done + got), static_cast<unsigned long long>(total));
        return false;
    }
    if (got > want && out.seek(static_cast<int64_t>(done + want), FILE_BEGIN) != 0) {
        print_format_stderr(static_cast<int>(out.error), L"\n!! hFileOut.seek(prefix)");
        return false;
    }
    return true;
}

// The next `want` bytes of a resumed copy's stream source, from byte `done`
// of the target's `total`, into block. false after a message (a read error,
// or a stream shorter than the target).
bool drop_stream_piece(rk_file& in, uint8_t* block, uint64_t done, uint64_t want,
                       uint64_t total) {
    uint64_t got = 0;
    while (got < want) {
        const int64_t n = in.read(block + got, want - got);
        if (n < 0 && in.error == EINTR && rk_stop_requested()) return false;  // the caller stops
        if (n < 0) {
            print_format_stderr(static_cast<int>(in.error), L"\nh_file->read(pp_DATA[ip])");
            return false;
        }
        if (n == 0) {
            print_err(L"\n!! the stream ended after %llu bytes, but the target holds %llu: it "
                      L"is not the stream of this copy, not resumed\n",
                      static_cast<unsigned long long>(done + got),
                      static_cast<unsigned long long>(total));
            return false;
        }
        got += static_cast<uint64_t>(n);
    }
    return true;
}

// The first byte of the `want` bytes at stream and target (from byte `done`)
// that differs, or `want` when none does. With `sparse` a whole unit of
// zeros in the stream matches whatever the target holds there: a -sparse
// copy onto a device left its old bytes where the source has zero blocks.
uint64_t first_difference(const uint8_t* stream, const uint8_t* target, uint64_t done,
                          uint64_t want, bool sparse) {
    if (memcmp(stream, target, want) == 0) return want;
    uint64_t from = 0;
    while (sparse && from < want) {
        // The units of the target, counted from its start.
        const uint64_t to_unit = IO_UNIT - (done + from) % IO_UNIT;
        const uint64_t to = from + to_unit < want ? from + to_unit : want;
        const bool zero_unit = to - from == IO_UNIT && stream[from] == 0 &&
                               memcmp(stream + from, stream + from + 1, IO_UNIT - 1) == 0;
        if (!zero_unit && memcmp(stream + from, target + from, to - from) != 0) break;
        from = to;
    }
    while (from < want && stream[from] == target[from]) ++from;
    return from;
}

// The whole units of zeros of the `want` bytes at stream (from byte `done`,
// counted in units from the target's start) added to ranges, joined to the
// range before them where they meet.
void note_zero_units(const uint8_t* stream, uint64_t done, uint64_t want,
                     std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    uint64_t from = (IO_UNIT - done % IO_UNIT) % IO_UNIT;
    for (; from + IO_UNIT <= want; from += IO_UNIT) {
        if (stream[from] != 0 || memcmp(stream + from, stream + from + 1, IO_UNIT - 1) != 0)
            continue;
        const uint64_t at = done + from;
        if (!ranges.empty() && ranges.back().first + ranges.back().second == at)
            ranges.back().second += IO_UNIT;
        else
            ranges.emplace_back(at, IO_UNIT);
    }
}

// Whether the `want` bytes of the stream, from byte `done`, are the target's
// (with `sparse`, as first_difference takes them); false after a message.
bool stream_is_target(const uint8_t* stream, const uint8_t* target, uint64_t done,
                      uint64_t want, bool sparse) {
    const uint64_t at = first_difference(stream, target, done, want, sparse);
    if (at == want) return true;
    print_err(L"\n!! the stream differs from the target at byte %llu: it is not the "
              L"stream of this copy, not resumed\n",
              static_cast<unsigned long long>(done + at));
    return false;
}

// Whether a map left in map_path (a rescue of a source of `size` bytes that
// the target's first `held` bytes come from) marks all of them rescued; true
// when there is no such map. A rescue writes where it reads, so its target
// holds fill and bytes never read before its length.
bool prefix_is_rescued(const std::string& map_path, int64_t size, int64_t held) {
    tds_map m;
    if (size <= 0 || held <= 0 || m.load(map_path.c_str()) != 0 ||
        m.end() != static_cast<uint64_t>(size))
        return true;
    return m.bytes('+', static_cast<uint64_t>(held)) == static_cast<uint64_t>(held);
}

}  // namespace

// Called by openFiles for -r after the target is open and at its end. A
// file target resumes at its length; a device, whose length says nothing,
// at the position its map gives; standard output has no position at all.
// The source is positioned there, or for a stream the same number of bytes
// is dropped later (prepareResume). 0, or -1 after a message when the
// position cannot be established: a resume is never run from 0 or from
// the end instead.
int TARN::positionResume() {
    if (rescueOverMap()) return resumeOverMap();
    const std::wstring target = wide_text(opt.file_name[2]);
    const std::wstring source = wide_text(opt.file_name[1]);
    const std::string map_path = tds_map_path(opt.file_name[0]);
    const std::wstring map_name = wide_text(map_path.c_str());

    if (rk_file::is_stdio(opt.file_name[2])) {
        print_err(L"\n!! -r needs a target whose length can be read; standard output has none\n");
        return recordFailure(-1);
    }
    int64_t position = -1;
    if (opt.bMap) {
        const int error = map.load(map_path.c_str());
        if (error == 0) {
            map_loaded = true;
        } else if (error != ENOENT || is_device(hFileOut)) {
            if (error == -1)
                print_err(L"\n!! no map of a copy [%ls]: cannot resume from it\n", map_name.c_str());
            else
                print_format_stderr(error, (L"\n!! map [" + map_name + L"]").c_str());
            return recordFailure(-1);
        }
    }
    if (is_device(hFileOut)) {
        if (!map_loaded) {
            print_err(L"\n!! -r onto a device needs the map of the copy (-map): how much of it was "
                      L"written cannot be read from a device [%ls]\n",
                      target.c_str());
            return recordFailure(-1);
        }
        position = static_cast<int64_t>(map.resume_position());
        if (hFileOut.seek(position, FILE_BEGIN) != 0) {
            print_format_stderr(static_cast<int>(hFileOut.error),
                                L"\n!! hFileOut.seek(resume_position, FILE_BEGIN)");
            return recordFailure(-1);
        }
    } else {
        position = hFileOut.get_file_pointer();
        if (position < 0) {
            print_err(L"\n!! -r needs a target whose length can be read [%ls]\n", target.c_str());
            return recordFailure(-1);
        }
        if (map_loaded && map.resume_position() != static_cast<uint64_t>(position)) {
            print_err(L"\n!! the map [%ls] says the copy stopped at byte %llu, but the target holds "
                      L"%llu bytes [%ls]: not resumed\n",
                      map_name.c_str(), static_cast<unsigned long long>(map.resume_position()),
                      static_cast<unsigned long long>(position), target.c_str());
            return recordFailure(-1);
        }
    }

    // A source that stood past its start when it was handed over (standard
    // input on a regular file, positioned by the shell or an earlier
    // reader) was copied from there: the target holds its bytes from there.
    const int64_t base = hFileIn1.get_file_pointer();
    resume_base = base > 0 ? base : 0;
    if (hFileIn1.seek(resume_base + position, FILE_BEGIN) != 0) {
        if (hFileIn1.error != ESPIPE) {
            print_format_stderr(static_cast<int>(hFileIn1.error),
                                L"\n!! hFileIn1.seek(resume_position, FILE_BEGIN)");
            return recordFailure(-1);
        }
        resume_discard = static_cast<uint64_t>(position);  // a stream: dropped before the copy
    } else {
        // The source's bytes from where it stood.
        const int64_t whole = hFileIn1.size();
        const int64_t size = whole > resume_base ? whole - resume_base : whole < 0 ? whole : 0;
        if (size >= 0 && position > size) {
            print_err(L"\n!! the target holds %llu bytes, more than the source has (%llu) [%ls]: it "
                      L"is no part of this copy, not resumed\n",
                      static_cast<unsigned long long>(position),
                      static_cast<unsigned long long>(size),
                      source.c_str());
            return recordFailure(-1);
        }
    }
    if (!opt.bMap && !prefix_is_rescued(map_path, hFileIn1.size(), position)) {
        print_err(L"\n!! the map [%ls] marks bytes of the first %llu of [%ls] as not rescued: a "
                  L"resume without the map would keep them as copied; resume with -r -map\n",
                  map_name.c_str(), static_cast<unsigned long long>(position), target.c_str());
        return recordFailure(-1);
    }
    resume_position = static_cast<uint64_t>(position);
    return 0;
}

// Before the pipeline of a resumed copy: drops the first resume_position
// bytes of a stream source and reads the target's first resume_position
// bytes back, so that the dropped stream is compared with the target (a
// different stream is refused) and, with a digest, the digest printed covers
// the whole target. With -sparse onto a device the target kept its old
// bytes where the source has units of zeros, so the prefix digested is the
// source's: a source that can be positioned is read from its start too and
// positioned at resume_position again. 0, or -1 after a message (or on an
// interrupt, bInterrupted set).
int TARN::prepareResume() {
    if (!opt.bResume || !opt.bWrite || resume_position == 0) return 0;
    const bool digest = digests_on && crypt.initialized;
    if (resume_discard == 0 && !digest) return 0;
    const bool sparse = opt.bSparse && is_device(hFileOut);
    const bool from_source = resume_discard != 0 || sparse;
    if (resume_discard == 0 && from_source && hFileIn1.seek(resume_base, FILE_BEGIN) != 0) {
        print_format_stderr(static_cast<int>(hFileIn1.error), L"\n!! hFileIn1.seek(0, FILE_BEGIN)");
        return recordFailure(-1);
    }

    // The target's bytes go to a block of their own: the second buffer of
    // the ring, or with a ring of one buffer a separate aligned block.
    const uint64_t buffers = p_worker[0] ? p_worker[0]->ring.count : 1;
    std::unique_ptr<uint8_t, void (*)(void*)> own_block(nullptr, std::free);
    if (buffers < 2) {
        own_block.reset(static_cast<uint8_t*>(
            std::aligned_alloc(IO_UNIT, (plan.block + IO_UNIT - 1) / IO_UNIT * IO_UNIT)));
        if (!own_block) {
            print_format_stderr(ENOMEM, L"\n!! the block for the target's prefix");
            return recordFailure(-1);
        }
    }
    uint8_t* const stream_block = p_buffer;
    uint8_t* const target_block = buffers >= 2 ? p_buffer + plan.block : own_block.get();
    if (hFileOut.seek(0, FILE_BEGIN) != 0) {
        print_format_stderr(static_cast<int>(hFileOut.error), L"\n!! hFileOut.seek(0, FILE_BEGIN)");
        return recordFailure(-1);
    }

    // The read takes as long as the copy of that much: it has a line of its
    // own, and the copy's line counts its time and rate from its end.
    const bool shown = !opt.bQuiet || opt.bVerbose;
    if (shown && digest)
        print_err(L"\n:: digesting the first %llu bytes of [%ls], which the resume keeps\n",
                  static_cast<unsigned long long>(resume_position),
                  wide_text(opt.file_name[2]).c_str());
    else if (shown)
        print_err(L"\n:: dropping the first %llu bytes of [%ls], which [%ls] holds already\n",
                  static_cast<unsigned long long>(resume_position),
                  wide_text(opt.file_name[1]).c_str(), wide_text(opt.file_name[2]).c_str());
    tds_step_line line(shown, resume_position, console_is_terminal(CONSOLE_ERR));
    uint64_t done = 0;
    while (done < resume_position) {
        line.update(done);
        if (rk_signal_caught() != 0) {
            bInterrupted = true;
            return recordFailure(-1);
        }
        const uint64_t left = resume_position - done;
        const uint64_t want = left < plan.block ? left : plan.block;
        if (from_source &&
            !drop_stream_piece(hFileIn1, stream_block, done, want, resume_position)) {
            // A stream that would have waited past an interrupt stops the
            // run as the interrupt does.
            bInterrupted = rk_stop_requested();
            return recordFailure(-1);
        }
        if (!read_target_piece(hFileOut, target_block, plan.block, done, want, resume_position))
            return recordFailure(-1);
        if (from_source && !stream_is_target(stream_block, target_block, done, want, sparse))
            return recordFailure(-1);
        if (sparse) note_zero_units(stream_block, done, want, resume_zeros);
        // The stream's bytes, which are the target's, or with -sparse the
        // source where the target kept its old bytes.
        const uint8_t* const kept = from_source ? stream_block : target_block;
        if (digest)
            for (size_t k = 0; k < digest_count; ++k) engine(k).hash_data(0, kept, want);
        done += want;
    }
    line.finish(done);
    if (shown && opt.bQuiet) print_err(L"\n");  // a quiet run's header has no line break before it
    RK_TIME now;
    for (tds_worker* worker : p_worker)
        if (worker) worker->progress.line_start = static_cast<uint64_t>(now.get_tick_count());
    if (hFileOut.seek(static_cast<int64_t>(resume_position), FILE_BEGIN) != 0) {
        print_format_stderr(static_cast<int>(hFileOut.error),
                            L"\n!! hFileOut.seek(resume_position, FILE_BEGIN)");
        return recordFailure(-1);
    }
    if (resume_discard == 0 && from_source &&
        hFileIn1.seek(resume_base + static_cast<int64_t>(resume_position), FILE_BEGIN) != 0) {
        print_format_stderr(static_cast<int>(hFileIn1.error),
                            L"\n!! hFileIn1.seek(resume_position, FILE_BEGIN)");
        return recordFailure(-1);
    }
    return 0;
}

// The source position up to which this run's data reached its end: read
// (a digest or comparison), or written (a copy, where a buffer read but
// not written does not count). Called after the stages have been joined.
uint64_t TARN::copiedTo() {
    uint64_t reached = rescue[0].start + rescue[0].delivered;
    if (opt.bWrite && p_worker[1]) {
        const int64_t from = p_worker[1]->start_position;
        const int64_t now = hFileOut.get_file_pointer();
        if (from >= 0 && now >= from) {
            const uint64_t written = rescue[0].start + static_cast<uint64_t>(now - from);
            if (written < reached) reached = written;
        } else if (from < 0) {
            // A stream target keeps no position: the bytes its writer handed over.
            const uint64_t written = rescue[0].start + p_worker[1]->writer.bytes_written;
            if (written < reached) reached = written;
        }
    }
    return reached;
}

// The map of this run (of the first source): what it read, what it could
// not read, what it did not reach. An earlier map that a resume started
// from keeps its areas before the resume position.
void TARN::saveMap() {
    const std::string path = tds_map_path(opt.file_name[0]);
    const uint64_t from = rescue[0].start;
    const uint64_t stop = copiedTo();
    tds_map m;
    if (map_loaded) m = map;
    if (!map_loaded && from > 0) m.set(0, from, '?');  // read by a run without a map
    if (stop > from) m.set(from, stop - from, '+');
    for (const tds_bad_area& a : rescue[0].areas)
        if (a.position < stop)
            m.set(a.position, a.position + a.length <= stop ? a.length : stop - a.position, '-');
    // Delivered as fill without a read: still to be tried.
    for (const tds_bad_area& a : rescue[0].untried)
        if (a.position < stop)
            m.set(a.position, a.position + a.length <= stop ? a.length : stop - a.position, '?');
    const uint64_t size = p_worker[0] ? p_worker[0]->size_total : 0;
    if (size > stop) m.set(stop, size - stop, '?');
    const bool writer_failed =
        opt.bWrite && p_worker[1] && p_worker[1]->failed.load(std::memory_order_acquire);
    const bool reader_failed =
        p_worker[0] && p_worker[0]->reader.read_failed.load(std::memory_order_acquire);
    const bool complete = !bInterrupted && !writer_failed && !reader_failed &&
                          (size == 0 || stop >= size);
    m.current_pos = stop;
    m.current_status = complete ? '+' : '?';
    const int error = m.save(path.c_str(), opt.command_line);
    const std::wstring name = wide_text(path.c_str());
    if (error != 0) {
        print_format_stderr(error, (L"\n!! map [" + name + L"]").c_str());
        recordFailure(-1);
        return;
    }
    if (!opt.bQuiet)
        print_err(L":: map [%ls]: %llu bytes read, %llu unreadable in %llu areas, %llu not tried\n",
                  name.c_str(), static_cast<unsigned long long>(m.bytes('+', m.end())),
                  static_cast<unsigned long long>(m.bytes('-', m.end())),
                  static_cast<unsigned long long>(m.count('-', m.end())),
                  static_cast<unsigned long long>(m.bytes('?', m.end())));
}

// After an interrupt: one line with the source position where the run
// stopped and how to go on from there.
void TARN::reportInterrupt() {
    if (verify_stopped_at >= 0) {
        print_err(
            L"\n:: interrupted at byte %llu of the read-back of [%ls]; the copy is complete, "
            L"but it was not verified\n",
            static_cast<unsigned long long>(verify_stopped_at),
            wide_text(opt.file_name[2]).c_str());
        return;
    }
    const unsigned long long at = copiedTo();
    const std::wstring source = wide_text(opt.file_name[1]);
    if (!opt.bWrite) {
        print_err(L"\n:: interrupted at byte %llu of [%ls]; a digest or a comparison does not "
                  L"resume: run it again\n",
                  at, source.c_str());
        return;
    }
    const std::wstring target = wide_text(opt.file_name[2]);
    const wchar_t* stream_note = rk_file::is_stdio(opt.file_name[1]) || resume_discard != 0
                                     ? L", fed the same stream from its start"
                                     : L"";
    if (rk_file::is_stdio(opt.file_name[2]))
        print_err(L"\n:: interrupted at byte %llu of [%ls]; standard output got every byte before "
                  L"it; a copy onto standard output cannot be resumed with -r\n",
                  at, source.c_str());
    else if (is_device(hFileOut) && !opt.bMap)
        print_err(L"\n:: interrupted at byte %llu of [%ls]; [%ls] holds every byte before it; a copy "
                  L"onto a device resumes only from its map: start it again with -map to be able "
                  L"to resume it\n",
                  at, source.c_str(), target.c_str());
    else
        print_err(L"\n:: interrupted at byte %llu of [%ls]; [%ls] holds every byte before it; to go "
                  L"on from there, run the same command again with -r%ls\n",
                  at, source.c_str(), target.c_str(), stream_note);
}
