// The verify runner: -verify, the read-back of a finished copy, on the
// copy's plan and, where its rings fit, in the copy's memory. The target is
// flushed to the medium (fsync, and for a block device its buffers too),
// opened again with direct I/O, so that the page cache cannot answer for
// it, and read through the pipeline: against the source read again, word by
// word, or into a digest that is compared with the digest of the source
// taken while the copy ran (a source that cannot be read twice).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/report/hex_text.h"
#include "app/run/tarn_runners.h"
#include "app/cli/tarn_digest.h"
#include "app/pipeline/tds_rescue.h"
#include "app/pipeline/tds_worker.h"
#include "platform/rk_block.h"
#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_mem.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"

namespace {

constexpr uint32_t NOT_A_DEVICE = 0xFFFFFFFF;  // volume_flush on a regular file

std::wstring hex_of(const uint8_t* bytes, uint32_t length) {
    const std::string text = hex_text(bytes, length);
    return std::wstring(text.begin(), text.end());
}

}  // namespace

namespace {

// What the read-back compares: the target from `from`, `length` bytes of
// it, with the source read again or with the digest the copy took of it.
struct ReadBack {
    std::wstring target;
    bool by_digest = false;
    int64_t from = 0;
    uint64_t length = 0;
    std::basic_string<uint8_t> source_digest;
    tds_worker* back = nullptr;  // the reader of the target
    // -sparse left these ranges of the copy (offsets into it) as they were:
    // they are not read back, and the source is taken as zeros there too.
    // The copy starts target_shift bytes into the read-back of the target
    // and source_from bytes into the source read again.
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    uint64_t target_shift = 0;
    uint64_t source_from = 0;
    // The units of zeros of a resumed stream's prefix, where the earlier
    // -sparse run may have left the old bytes (offsets into the read-back).
    std::vector<std::pair<uint64_t, uint64_t>> kept_zeros;
};

// The target flushed to its medium, the source ready to be read again from
// its start (or its digest kept), the target open for the read-back. False
// after a message; the run has failed.
bool prepare_read_back(const Options& o, const Plan& copy, RunContext& c, bool whole_target,
                       ReadBack& rb) {
    rk_file& out = c.target;
    if (out.file_flush() != 0) {
        print_format_stderr(static_cast<int>(out.write_error), L"\n!! verify: fsync of the target");
        return false;
    }
    if (out.volume_flush() != 0 && out.write_error != NOT_A_DEVICE) {
        print_format_stderr(static_cast<int>(out.write_error),
                            L"\n!! verify: flush of the device buffers");
        return false;
    }
    const uint64_t copied = c.workers[0]->reader.bytes_read;
    const int64_t start = c.workers[1]->start_position;
    const int64_t written_from = start > 0 ? start : 0;
    // A source read again from its start covers the whole target of a
    // resumed copy; a stream is checked over what this run wrote, or after
    // -r, whose digest covers the prefix the resume kept, over the whole
    // target too.
    rb.by_digest = rk_file::is_stdio(o.file_name[1]);
    const bool digest_from_0 = rb.by_digest && whole_target && c.digests && written_from > 0 &&
                               c.resume_position == static_cast<uint64_t>(written_from);
    const int64_t source_size = rb.by_digest ? -1 : c.source.size();
    if (!rb.by_digest && (source_size < 0 || c.source.seek(0, FILE_BEGIN) != 0)) {
        print_err(L"!! verify: the source cannot be read again [%ls]\n",
                  wide_text(o.file_name[1]).c_str());
        return false;
    }
    rb.from = rb.by_digest && !digest_from_0 ? written_from : (whole_target ? 0 : written_from);
    if (digest_from_0) rb.kept_zeros = c.resume_zeros;
    rb.skipped = c.workers[1]->writer.skipped;
    rb.target_shift = static_cast<uint64_t>(written_from - rb.from);
    const int64_t source_start = c.workers[0]->start_position;
    rb.source_from = source_start > 0 ? static_cast<uint64_t>(source_start) : 0;
    rb.length = rb.by_digest ? copied + static_cast<uint64_t>(written_from - rb.from)
                             : static_cast<uint64_t>(source_size);
    if (!rb.by_digest && o.byte_limit != 0 && rb.length > o.byte_limit)
        rb.length = o.byte_limit;  // -bytes=
    // Direct I/O whatever -P says, so that the page cache cannot answer for
    // the medium; where it cannot be used (buffers smaller than the unit, a
    // file system without it: the open falls back, a read-back from an
    // unaligned position), the target's cached pages are dropped first.
    const bool whole_units = copy.block % RK_IO_UNIT == 0;
    c.second.open(o.file_name[2], O_RDONLY, 0, whole_units ? FILE_FLAG_NO_BUFFERING : 0,
                    RK_MODE_DEFAULT);
    if (!c.second.is_open || c.second.seek(rb.from, FILE_BEGIN) != 0) {
        print_err(L"!! verify: the target cannot be read back [%ls]\n", rb.target.c_str());
        return false;
    }
    if ((!c.second.direct_io() || rb.from % RK_IO_UNIT != 0) &&
        c.second.drop_cached_pages() != 0) {
        print_format_stderr(static_cast<int>(c.second.error),
                            L"\n!! verify: the target's cached pages cannot be dropped");
        return false;
    }
    // The name is opened again: it must reach what was written, not another
    // file put in its place since (a verdict would be another file's).
    if (rk_storage_overlap(rk_storage_of(c.target, false), rk_storage_of(c.second, false)) !=
        rk_overlap::same) {
        print_err(L"!! verify: the target cannot be read back [%ls]: the name reaches another "
                  L"file now\n",
                  rb.target.c_str());
        return false;
    }
    // The copy's digest of the source, before its contexts are used again.
    if (rb.by_digest) {
        rb.source_digest.assign(c.digest.txt_hashes[0], c.digest.digest_length);
        const uint32_t algorithm = c.digest.alg_id;  // the first digest, also with -tag
        c.digest.init(2, 0, algorithm);
        if (!c.digest.initialized) return false;
    }
    return true;
}

// The read-back's rings and workers in place of the copy's: its plan is
// derived from the copy's, and its rings are laid in the copy's memory when
// that holds them (otherwise in memory of their own). False when no memory
// was obtained.
bool build_read_back(const Options& o, const Plan& copy, RunContext& c, ReadBack& rb) {
    for (tds_worker*& worker : c.workers) {
        delete worker;
        worker = nullptr;
    }
    const Plan back_plan = plan_read_back(copy, rb.by_digest, c.mem.alignment);
    const uint64_t ring = back_plan.ring_log2;
    const uint64_t block = back_plan.block;
    if (!plan_fits_memory(back_plan, c.mem.units)) {
        c.buffer = nullptr;
        c.mem.free_ram();
        c.mem.verbose = false;
        c.mem.allocate_ram(back_plan.units);
        c.buffer = c.mem.address;
        if (!c.buffer) return false;
    }

    if (!o.bQuiet) print_err(L"\n:: verifying [%ls]", rb.target.c_str());
    if (rb.by_digest) {
        rb.back = new tds_worker({.verbose = o.bVerbose, .quiet = o.bQuiet,
                                  .pin_threads = o.bThreads},
                                 &c.digest, /*hash_index=*/0, &c.second,
                                 /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr, c.buffer,
                                 block, ring);
        c.workers[0] = rb.back;
    } else {
        const tds_worker_plan reader{.compare = true, .verbose = o.bVerbose, .quiet = o.bQuiet,
                                     .pin_threads = o.bThreads};
        c.workers[0] = new tds_worker(reader, /*p_HASH=*/nullptr, /*hash_index=*/0, &c.source,
                                       /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr,
                                       c.buffer, block, ring);
        rb.back = new tds_worker(reader, /*p_HASH=*/nullptr, /*hash_index=*/1, &c.second,
                                 /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr,
                                 c.buffer + (block << ring), block, ring);
        c.workers[1] = rb.back;
        c.workers[0]->partner = rb.back;
        rb.back->partner = c.workers[0];
    }
    c.workers[0]->in_flight_depth = back_plan.reads_in_flight;
    if (!rb.by_digest) rb.back->in_flight_depth = back_plan.reads_in_flight;
    rb.back->reader.read_limit = rb.length;
    rb.back->reader.medium_only = true;  // the page cache may hold what the medium lost
    if (!rb.by_digest) c.workers[0]->reader.read_limit = rb.length;
    rb.back->reader.zero_ranges = rb.kept_zeros;  // before the ranges of this run: ascending
    for (const auto& [offset, bytes] : rb.skipped) {
        rb.back->reader.zero_ranges.emplace_back(offset + rb.target_shift, bytes);
        if (!rb.by_digest) c.workers[0]->reader.zero_ranges.emplace_back(offset + rb.source_from, bytes);
    }
    rb.back->file_name = o.file_name[2];
    if (!rb.by_digest) c.workers[0]->file_name = o.file_name[1];
    return true;
}

// The read-back's pipeline run. False when it gave no verdict: an
// interrupt stopped it, or it failed (reported, and noted).
bool run_read_back(RunContext& c, ReadBack& rb, VerifyResult& v) {
    if (console_is_terminal(CONSOLE_ERR)) c.workers[0]->progress.total = rb.length;
    c.workers[0]->progress.mb_digits = tds_mb_digits(rb.length);
    // The readers of the read-back stop at an interrupt as those of a copy
    // do; their records live only as long as this run of the pipeline.
    tds_rescue stop[2];
    for (int i = 0; i < 2; ++i)
        if (c.workers[i]) c.workers[i]->reader.rescue = &stop[i];
    const bool ran = rk_stop_requested() ? false : c.workers[0]->th_main();
    for (tds_worker* worker : c.workers)
        if (worker) worker->reader.rescue = nullptr;
    if (rk_stop_requested() && (!ran || stop[0].interrupted.load(std::memory_order_acquire) ||
                                stop[1].interrupted.load(std::memory_order_acquire))) {
        // No verdict: the read-back did not reach the end.
        v.stopped_at = ran ? static_cast<int64_t>(rb.back->reader.bytes_read) : 0;
        v.interrupted = true;
        v.verdict = "interrupted";
        v.bytes = static_cast<uint64_t>(v.stopped_at);
        return false;
    }
    if (!ran) return false;
    bool failed = false;
    for (tds_worker* worker : c.workers)
        if (worker && worker->failed.load(std::memory_order_acquire)) failed = true;
    if (failed) {
        print_err(L"\n!! verify: the read-back could not be completed [%ls]\n", rb.target.c_str());
        v.verdict = "failed";
        return false;
    }
    return true;
}

// The verdict of a read-back into a digest: equal when all was read back and
// the digests match. False when the digest could not be read.
bool judge_by_digest(RunContext& c, const ReadBack& rb, const wchar_t* lead, VerifyResult& v) {
    RK_CRYPT& crypt = c.digest;
    if (crypt.update_txt_hashes() != 0) return false;
    const uint64_t got = rb.back->reader.bytes_read;
    const DigestKind* kind = digestKindOfAlgorithm(crypt.alg_id);
    const std::wstring name = kind ? wide_text(kind->tag) : L"digest";
    if (got == rb.length &&
        memcmp(crypt.txt_hashes[0], rb.source_digest.data(), crypt.digest_length) == 0) {
        print_err(L"%lsverified: %llu bytes equal\n", lead, static_cast<unsigned long long>(got));
        v.verdict = "equal";
        v.bytes = got;
        return true;
    }
    print_err(L"%ls!! verify failed: %llu of %llu bytes read back, %ls %ls, of the source %ls\n",
              lead, static_cast<unsigned long long>(got), static_cast<unsigned long long>(rb.length),
              name.c_str(), hex_of(crypt.txt_hashes[0], crypt.digest_length).c_str(),
              hex_of(rb.source_digest.data(), crypt.digest_length).c_str());
    v.event = TARN_EXIT_DIFFERENT;
    v.verdict = "different";
    v.bytes = got;
    return true;
}

// The verdict of a read-back beside the source read again.
void judge_by_comparison(const Options& o, RunContext& c, const ReadBack& rb, const wchar_t* lead,
                         VerifyResult& v) {
    const bool differs = c.workers[0]->compare.differs.load(std::memory_order_acquire);
    const uint64_t shorter = c.workers[0]->compare.smaller;
    if (!differs && shorter == 0) {
        print_err(L"%lsverified: %llu bytes equal\n", lead,
                  static_cast<unsigned long long>(rb.length));
        v.verdict = "equal";
        v.bytes = rb.length;
        return;
    }
    if (shorter != 0)
        print_err(L"%ls!! file is smaller [%ls]\n", lead,
                  (shorter == 1 ? wide_text(o.file_name[1]) : rb.target).c_str());
    print_err(L"%ls!! verify failed: the target differs from the source [%ls]\n",
              shorter != 0 ? L"" : lead, rb.target.c_str());
    v.event = TARN_EXIT_DIFFERENT;
    v.verdict = "different";
    v.bytes = rb.length;
}

}  // namespace

VerifyResult run_verify(const Options& o, const Plan& copy, RunContext& c, bool whole_target) {
    VerifyResult v;
    ReadBack rb;
    rb.target = wide_text(o.file_name[2]);
    if (!prepare_read_back(o, copy, c, whole_target, rb) || !build_read_back(o, copy, c, rb)) {
        v.event = TARN_EXIT_FAILURE;
        return v;
    }
    if (rb.length == 0) {
        // Nothing was copied, so nothing is read back.
        print_err(L"%lsverified: 0 bytes equal\n", o.bQuiet ? L"" : L"\n");
        v.verdict = "equal";
        return v;
    }
    if (!run_read_back(c, rb, v)) {
        v.event = TARN_EXIT_FAILURE;
        return v;
    }
    const wchar_t* lead = o.bQuiet ? L"" : L"\n\n";
    if (rb.by_digest) {
        if (!judge_by_digest(c, rb, lead, v)) v.event = TARN_EXIT_FAILURE;
        return v;
    }
    judge_by_comparison(o, c, rb, lead, v);
    return v;
}
