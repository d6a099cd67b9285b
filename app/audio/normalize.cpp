// Peak level of signed 16-bit samples, and the peak normalisation run: the
// whole input is read into the buffer memory, its peak searched, the samples
// scaled in place when the peak is above 28672 (0x7000), and the result
// written to the second file with exactly the input's length.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/audio/normalize.h"
#include "app/cli/tarn_options.h"
#include "app/plan/tarn_plan.h"
#include "platform/rk_file_io.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"
#include "platform/rk_timer.h"

namespace {

// Largest magnitude that does not end the search; a larger one is full scale.
constexpr int32_t PEAK_STOP = 32766;
// The level a louder input is lowered to.
constexpr int32_t TARGET_PEAK = 28672;
// Samples searched per step of the fast scan. The scan takes the largest
// magnitude of a whole step at once (which the compiler vectorises) and walks
// a step one sample at a time only when it holds a full-scale sample, so that
// the first such sample from the end decides, as in a plain backward walk.
constexpr uint64_t PEAK_STEP = 4096;
// Granule of the direct-I/O part of a short last write: a multiple of every
// logical block size (512 or 4096) and of the page size.
constexpr uint64_t DIRECT_GRANULE = RK_IO_UNIT;

inline int32_t magnitude(int16_t s) {
    int32_t v = s;
    return v < 0 ? -v : v;
}

// The plain backward walk over samples[0, count), from peak.
int32_t peakWalk(const int16_t* samples, uint64_t count, int32_t peak) {
    for (uint64_t i = count; i-- > 0;) {
        int32_t m = magnitude(samples[i]);
        if (m > peak) {
            peak = m;
            if (peak > PEAK_STOP) break;
        }
    }
    return peak;
}

// Largest magnitude of exactly PEAK_STEP samples.
int32_t stepMaximum(const int16_t* samples) {
    int32_t top = 0;
    for (uint64_t i = 0; i < PEAK_STEP; ++i) top = std::max(top, magnitude(samples[i]));
    return top;
}

}  // namespace

int32_t peakDetector(const int16_t* samples, uint64_t count, int32_t peak) {
    if (peak > PEAK_STOP) return peak;
    uint64_t end = count;
    while (end >= PEAK_STEP) {
        const int16_t* step = samples + (end - PEAK_STEP);
        int32_t top = stepMaximum(step);
        if (top > PEAK_STOP) return peakWalk(step, PEAK_STEP, peak);
        peak = std::max(peak, top);
        end -= PEAK_STEP;
    }
    return peakWalk(samples, end, peak);
}

// Precondition: peak > target > 0 and target < 32768 (gain below 65536), as
// the normalisation calls it; the products are then exact in 32 bits.
int peakNormalize(int16_t* samples, uint64_t count, int32_t target, int32_t peak) {
    if (count == 0) return 0;
    const int32_t gain = static_cast<int32_t>((static_cast<int64_t>(target) * 65536) / peak);
    // Unsigned multiply, so that the product wraps instead of overflowing for
    // arguments outside the precondition; inside it equals the signed one.
    const uint32_t ugain = static_cast<uint32_t>(gain);
    for (uint64_t i = count; i-- > 0;) {
        int32_t product = static_cast<int32_t>(static_cast<uint32_t>(samples[i]) * ugain);
        samples[i] = static_cast<int16_t>(product >> 16);  // arithmetic: toward minus infinity
    }
    return 0;
}

uint64_t normalize_buffer_size(uint64_t block, int64_t input_size) {
    const uint64_t piece = 2 * block;
    const uint64_t least = 64 * block;
    if (input_size <= 0) return least;  // standard input, a pipe, or no size
    // The input in whole pieces, and one piece more, so that the read that
    // finds the end of the input still has room. size < 2^63 and piece is at
    // most 1 GiB, so this cannot wrap.
    const uint64_t need =
        (static_cast<uint64_t>(input_size) + piece - 1) / piece * piece + piece;
    return std::max(need, least);
}

namespace {

void statusLine(const wchar_t* stage, const std::wstring& name) {
    print_err(L"%ls %ls\r", stage, name.c_str());
}

// An interrupt stops the normalisation before its next read or write, with
// no peak line: the line that says where it stopped, at byte `at` of the
// input (nothing written yet) or of the output.
bool interrupted(uint64_t at, const std::wstring& input, const std::wstring& output, bool writing) {
    if (!rk_stop_requested()) return false;
    const auto byte = static_cast<unsigned long long>(at);
    if (writing)
        print_err(L"\n:: interrupted at byte %llu of [%ls]; it holds only the bytes before it; a "
                  L"normalisation does not resume: run it again\n",
                  byte, output.c_str());
    else
        print_err(L"\n:: interrupted at byte %llu of [%ls]; [%ls] was not written; a "
                  L"normalisation does not resume: run it again\n",
                  byte, input.c_str(), output.c_str());
    return true;
}

// Whether a failed read or write was a stream's wait that an interrupt ended
// (EINTR with the stop pending): no failure, the run stops as interrupted. A
// write's bytes handed over before it are added to done.
bool ended_by_interrupt(uint32_t error) { return error == EINTR && rk_stop_requested(); }
bool write_ended_by_interrupt(const rk_file& file, uint64_t& done) {
    if (!ended_by_interrupt(file.write_error)) return false;
    done += file.write_landed;
    return true;
}

// One normalisation: its files, its buffer, and what it found so far.
class Normalization {
public:
    Normalization(const Options& o, const Plan& plan, NormalizeFiles& f)
        : opt(o), piece(2 * plan.block), files(f), data(f.buffer) {}
    NormalizeResult run();

private:
    int readInput(const std::wstring& name_in, const std::wstring& name_out);
    bool writeOutput(const std::wstring& name_in, const std::wstring& name_out, bool cuttable,
                     bool to_stdio);
    void cutOutput();

    const Options& opt;
    const uint64_t piece;  // bytes per read and write: two blocks of the plan
    NormalizeFiles& files;
    uint8_t* const data;
    NormalizeResult r;  // r.length: the input's bytes in the buffer
};

}  // namespace

// Reads the input into the buffer, never more than it holds (r.length bytes).
// 0 to go on with what was read (also after a failed read, reported);
// EINTR after an interrupt, EFBIG when the input does not fit (nothing is
// written then: the output stays as the open left it, empty).
int Normalization::readInput(const std::wstring& name_in, const std::wstring& name_out) {
    rk_file& in = files.input;
    const uint64_t capacity = files.capacity;
    bool overflow = false;
    for (;;) {
        if (interrupted(r.length, name_in, name_out, false)) {
            r.interrupted = true;
            return r.error = EINTR;
        }
        const uint64_t room = capacity - r.length;
        if (room == 0) {
            // The buffer is full: one more read tells whether the input ends
            // here. Aligned for direct I/O, at a position that is a whole
            // number of pieces.
            alignas(DIRECT_GRANULE) static uint8_t probe[DIRECT_GRANULE];
            const int64_t got = in.read(probe, sizeof probe);
            if (got < 0 && ended_by_interrupt(in.error)) continue;  // stopped at the top
            if (got > 0) {
                overflow = true;
            } else if (got < 0) {
                r.error = static_cast<int32_t>(in.error);
                print_format_stderr(r.error, L"hFileIn1.read()");
            }
            break;
        }
        const int64_t got = in.read(data + r.length, std::min(piece, room));
        if (got < 0 && ended_by_interrupt(in.error)) continue;  // stopped at the top
        if (got < 0) {
            r.error = static_cast<int32_t>(in.error);
            print_format_stderr(r.error, L"hFileIn1.read()");
            break;  // go on with what was read
        }
        if (got == 0) break;
        r.length += static_cast<uint64_t>(got);
    }
    if (overflow) {
        print_err(L"!! input does not fit into the buffer [%ls]\n", name_in.c_str());
        r.error = EFBIG;
        return r.error;
    }
    return 0;
}

// Writes the r.length bytes of the buffer to the output: whole pieces, and
// for an output that cannot be cut a short last piece (its aligned part with
// direct I/O, the rest without). False after an interrupt (reported).
bool Normalization::writeOutput(const std::wstring& name_in, const std::wstring& name_out,
                                bool cuttable, bool to_stdio) {
    rk_file& out = files.output;
    const uint64_t capacity = files.capacity;
    const uint64_t length = r.length;
    for (uint64_t done = 0; done < length;) {
        // The output ends after its last whole write: nothing to cut.
        if (interrupted(done, name_in, name_out, true)) {
            r.interrupted = true;
            r.error = EINTR;
            return false;
        }
        const uint64_t rest = length - done;
        if (cuttable || rest >= piece) {
            // Whole pieces; the last one reaches past the data, never past
            // the buffer.
            const int64_t put = out.write(data + done, std::min(piece, capacity - done));
            // An interrupt that ended the write stops the run at the top.
            if (put < 0 && write_ended_by_interrupt(out, done)) continue;
            if (put < 0) {
                r.error = static_cast<int32_t>(out.write_error);
                print_format_stderr(r.error, L"hFileOut.write()");
                break;
            }
            done += static_cast<uint64_t>(put);
            continue;
        }
        // The short last piece: its aligned part with direct I/O, then the
        // remaining bytes without it.
        const uint64_t aligned = rest / DIRECT_GRANULE * DIRECT_GRANULE;
        if (aligned > 0) {
            const int64_t put = out.write(data + done, aligned);
            // An interrupt that ended the write stops the run at the top.
            if (put < 0 && write_ended_by_interrupt(out, done)) continue;
            if (put < 0) {
                r.error = static_cast<int32_t>(out.write_error);
                print_format_stderr(r.error, L"hFileOut.write()");
                break;
            }
            done += aligned;
        }
        if (done == length) break;
        rk_file* tail = &out;
        if (!to_stdio) {
            // A second handle on the same open file with direct I/O off; the
            // status flags belong to the open file, so this also switches
            // them off for the output. Standard streams never have direct I/O.
            if (files.output_unaligned.reopen(&out, O_WRONLY, 0, 0) != 0) {
                r.error = static_cast<int32_t>(files.output_unaligned.error);
                print_format_stderr(r.error, L"hFileOutUnaligned.reopen()");
                break;
            }
            tail = &files.output_unaligned;
        }
        const int64_t put = tail->write(data + done, length - done);
        if (put < 0 && write_ended_by_interrupt(*tail, done)) {
            if (tail != &out) tail->close();
            continue;  // stopped at the top
        }
        if (put < 0) {
            r.error = static_cast<int32_t>(tail->write_error);
            print_format_stderr(r.error, L"hFileOut.write()");
        } else {
            done = length;
        }
        if (tail != &out) tail->close();
        break;
    }
    return true;
}

// Cuts the bytes of the last piece that lie beyond the input's length, in
// a regular-file output, through a fresh handle.
void Normalization::cutOutput() {
    rk_file& out = files.output;
    out.close();
    if (out.open(opt.file_name[2], O_WRONLY, 0, 0, RK_MODE_DEFAULT) == 0) {
        if (out.seek(static_cast<int64_t>(r.length), FILE_BEGIN) != 0) {
            r.error = static_cast<int32_t>(out.error);
            print_format_stderr(r.error, L"\n!! hFileOut.seek(rbLength, FILE_BEGIN)");
        }
        if (out.set_eof() != 0) {
            r.error = static_cast<int32_t>(out.write_error);
            print_format_stderr(r.error, L"\n!! hFileOut.set_eof()");
        }
    } else {
        r.error = static_cast<int32_t>(out.error);
    }
}

NormalizeResult Normalization::run() {
    RK_TIME clock;
    const int64_t started = clock.get_tick_count();
    const std::wstring name_in = wide_text(opt.file_name[1]);

    if (!opt.bQuiet) statusLine(L"[r   ]", name_in);

    const std::wstring name_out = wide_text(opt.file_name[2]);
    if (readInput(name_in, name_out) != 0) return r;

    if (!opt.bQuiet) statusLine(L"[rs  ]", name_in);
    int16_t* const samples = reinterpret_cast<int16_t*>(data);
    const uint64_t count = r.length / 2;
    r.peak = peakDetector(samples, count, 0);

    if (!opt.bQuiet) statusLine(L"[rsn ]", name_in);
    if (r.peak > TARGET_PEAK && count > 0) peakNormalize(samples, count, TARGET_PEAK, r.peak);

    if (!opt.bQuiet) statusLine(L"[rsnw]", name_in);
    // A regular file (not a standard stream, not a device, seekable) can be
    // cut after whole-piece writes; anything else must get exact lengths.
    const bool to_stdio = rk_file::is_stdio(opt.file_name[2]);
    rk_file& out = files.output;
    const bool cuttable = !to_stdio && out.get_size_file() >= 0 && out.get_file_pointer() >= 0;
    if (!writeOutput(name_in, name_out, cuttable, to_stdio)) return r;
    if (cuttable) cutOutput();

    // The input's peak, before any scaling, as a percentage of 32768.
    print_err(L"%7.3f%% %ls\n", static_cast<float>(r.peak) / 327.68, name_in.c_str());

    if (opt.bVerbose) {
        const int64_t now = clock.get_tick_count();
        // The time taken, once the clock reads past 99 ms.
        if (now > 99) {
            print_err(L"[");
            print_time_short(static_cast<uint64_t>(now - started));
            print_err(L"] ");
        }
    }
    return r;
}

NormalizeResult run_normalize(const Options& o, const Plan& plan, NormalizeFiles& files) {
    Normalization normalization(o, plan, files);
    return normalization.run();
}
