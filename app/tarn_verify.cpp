// TARN::verifyCopy: -verify, the read-back of a finished copy. The target is
// flushed to the medium (fsync, and for a block device its buffers too),
// opened again with direct I/O, so that the page cache cannot answer for
// it, and read through the pipeline: against the source read again, word by
// word, or into a digest that is compared with the digest of the source
// taken while the copy ran (a source that cannot be read twice).
#include <cstring>
#include <string>

#include "app/tarn.h"
#include "app/tarn_digest.h"
#include "app/tds_worker.h"
#include "platform/rk_block.h"
#include "platform/rk_print.h"
#include "platform/rk_signal.h"

namespace {

constexpr uint32_t NOT_A_DEVICE = 0xFFFFFFFF;  // volume_flush on a regular file

std::wstring hex_of(const uint8_t* bytes, uint32_t length) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (uint32_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The size of an open source (a file, or a device), or -1 for a stream.
int64_t size_of(rk_file& h) {
    int64_t size = h.get_size_file();
    if (size == -1) size = h.get_size();
    return size;
}

}  // namespace

void TARN::verifyCopy() {
    const std::wstring target = wide_text(file_name[2]);
    tds_worker* const reader = p_worker[0];
    tds_worker* const writer = p_worker[1];
    const uint64_t copied = reader->bytes_read;
    const int64_t written_from = writer->start_position > 0 ? writer->start_position : 0;
    // -sparse left these ranges of the copy as they were: they are not read
    // back, and the source is taken as zeros there too.
    const std::vector<std::pair<uint64_t, uint64_t>> skipped = writer->skipped;
    const uint64_t source_from = reader->start_position > 0 ? static_cast<uint64_t>(reader->start_position) : 0;

    // The data must be on the medium before it is read back.
    if (hFileOut.file_flush() != 0) {
        print_format_stderr(static_cast<int>(hFileOut.write_error), L"\n!! verify: fsync of the target");
        recordFailure(-1);
        return;
    }
    if (hFileOut.volume_flush() != 0 && hFileOut.write_error != NOT_A_DEVICE) {
        print_format_stderr(static_cast<int>(hFileOut.write_error),
                            L"\n!! verify: flush of the device buffers");
        recordFailure(-1);
        return;
    }

    // A source read again from its start covers the whole target of a
    // resumed copy; a stream is checked over what this run wrote.
    const bool by_digest = rk_file::is_stdio(file_name[1]);
    const int64_t source_size = by_digest ? -1 : size_of(hFileIn1);
    if (!by_digest && (source_size < 0 || hFileIn1.seek(0, FILE_BEGIN) != 0)) {
        print_err(L"!! verify: the source cannot be read again [%ls]\n",
                  wide_text(file_name[1]).c_str());
        recordFailure(-1);
        return;
    }
    const int64_t from = by_digest ? written_from : (bResume ? 0 : written_from);
    uint64_t length = by_digest ? copied : static_cast<uint64_t>(source_size);
    if (!by_digest && byte_limit != 0 && length > byte_limit) length = byte_limit;  // -bytes=

    hFileIn2.open(file_name[2], O_RDONLY, 0, bBuffered ? 0 : FILE_FLAG_NO_BUFFERING,
                  RK_MODE_DEFAULT);
    if (!hFileIn2.is_open || hFileIn2.seek(from, FILE_BEGIN) != 0) {
        print_err(L"!! verify: the target cannot be read back [%ls]\n", target.c_str());
        recordFailure(-1);
        return;
    }
    // The name is opened again: it must reach what was written, not another
    // file put in its place since (a verdict would be another file's).
    if (rk_storage_overlap(rk_storage_of(hFileOut, false), rk_storage_of(hFileIn2, false)) !=
        rk_overlap::same) {
        print_err(L"!! verify: the target cannot be read back [%ls]: the name reaches another "
                  L"file now\n",
                  target.c_str());
        recordFailure(-1);
        return;
    }

    // The copy's digest of the source, before its contexts are used again.
    std::basic_string<uint8_t> source_digest;
    if (by_digest) {
        source_digest.assign(crypt.txt_hashes[0], crypt.digest_length);
        const uint32_t algorithm = crypt.alg_id;  // the first digest, also with -tag
        crypt.init(2, 0, algorithm);
        if (!crypt.initialized) {
            recordFailure(-1);
            return;
        }
    }

    // The copy's ring is given up; the read-back has rings of its own.
    for (tds_worker*& worker : p_worker) {
        delete worker;
        worker = nullptr;
    }
    p_buffer = nullptr;
    mem.free_ram();
    const uint64_t rings = by_digest ? 1 : 2;
    const uint64_t ring_log2 = count_log2 > 4 ? 4 : count_log2;
    const uint64_t bytes = (page_size << ring_log2) * rings;
    mem.verbose = false;
    mem.allocate_ram((bytes + mem.alignment - 1) / mem.alignment);
    p_buffer = mem.address;
    if (!p_buffer) {
        recordFailure(-1);
        return;
    }

    if (!bQuiet) print_err(L"\n:: verifying [%ls]", target.c_str());
    tds_worker* back;
    if (by_digest) {
        back = new tds_worker(&crypt, /*hash_index=*/0, &hFileIn2, /*h_file_unaligned=*/nullptr,
                              /*h_file_log=*/nullptr, p_buffer, page_size, ring_log2,
                              /*do_compare=*/false, /*do_peak=*/false, /*bench=*/false, bVerbose,
                              bQuiet, bThreads, /*is_writer=*/false);
        p_worker[0] = back;
    } else {
        p_worker[0] = new tds_worker(/*p_HASH=*/nullptr, /*hash_index=*/0, &hFileIn1,
                                     /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr, p_buffer,
                                     page_size, ring_log2, /*do_compare=*/true, /*do_peak=*/false,
                                     /*bench=*/false, bVerbose, bQuiet, bThreads,
                                     /*is_writer=*/false);
        back = new tds_worker(/*p_HASH=*/nullptr, /*hash_index=*/1, &hFileIn2,
                              /*h_file_unaligned=*/nullptr, /*h_file_log=*/nullptr,
                              p_buffer + (page_size << ring_log2), page_size, ring_log2,
                              /*do_compare=*/true, /*do_peak=*/false, /*bench=*/false, bVerbose,
                              bQuiet, bThreads, /*is_writer=*/false);
        p_worker[1] = back;
        p_worker[0]->partner = back;
        back->partner = p_worker[0];
    }
    back->read_limit = length;
    back->medium_only = true;  // the page cache may hold what the medium lost
    if (!by_digest) p_worker[0]->read_limit = length;
    for (const auto& [offset, bytes] : skipped) {
        back->zero_ranges.emplace_back(offset + static_cast<uint64_t>(written_from - from), bytes);
        if (!by_digest) p_worker[0]->zero_ranges.emplace_back(offset + source_from, bytes);
    }
    back->file_name = file_name[2];
    if (!by_digest) p_worker[0]->file_name = file_name[1];
    if (length == 0) {
        // Nothing was copied, so nothing is read back.
        print_err(L"%lsverified: 0 bytes equal\n", bQuiet ? L"" : L"\n");
        noteVerify("equal", 0);
        return;
    }

    if (console_is_terminal(CONSOLE_ERR)) p_worker[0]->progress_total = length;
    p_worker[0]->mb_digits = tds_mb_digits(length);
    // The readers of the read-back stop at an interrupt as those of a copy
    // do; their records live only as long as this run of the pipeline.
    tds_rescue stop[2];
    for (int i = 0; i < 2; ++i)
        if (p_worker[i]) p_worker[i]->rescue = &stop[i];
    const bool ran = rk_stop_requested() ? false : p_worker[0]->th_main();
    for (tds_worker* worker : p_worker)
        if (worker) worker->rescue = nullptr;
    if (rk_stop_requested() && (!ran || stop[0].interrupted.load(std::memory_order_acquire) ||
                                stop[1].interrupted.load(std::memory_order_acquire))) {
        // No verdict: the read-back did not reach the end.
        verify_stopped_at = ran ? static_cast<int64_t>(back->bytes_read) : 0;
        bInterrupted = true;
        noteVerify("interrupted", static_cast<uint64_t>(verify_stopped_at));
        recordFailure(-1);
        return;
    }
    if (!ran) {
        recordFailure(-1);
        return;
    }
    bool failed = false;
    for (tds_worker* worker : p_worker)
        if (worker && worker->failed.load(std::memory_order_acquire)) failed = true;
    if (failed) {
        print_err(L"\n!! verify: the read-back could not be completed [%ls]\n", target.c_str());
        noteVerify("failed", 0);
        recordFailure(-1);
        return;
    }

    const wchar_t* lead = bQuiet ? L"" : L"\n\n";
    if (by_digest) {
        if (crypt.update_txt_hashes() != 0) {
            recordFailure(-1);
            return;
        }
        const uint64_t got = back->bytes_read;
        const std::wstring name = digestKindOfAlgorithm(crypt.alg_id)
                                      ? wide_text(digestKindOfAlgorithm(crypt.alg_id)->tag)
                                      : L"digest";
        if (got == length &&
            memcmp(crypt.txt_hashes[0], source_digest.data(), crypt.digest_length) == 0) {
            print_err(L"%lsverified: %llu bytes equal\n", lead, static_cast<unsigned long long>(got));
            noteVerify("equal", got);
            return;
        }
        print_err(L"%ls!! verify failed: %llu of %llu bytes read back, %ls %ls, of the source %ls\n",
                  lead, static_cast<unsigned long long>(got), static_cast<unsigned long long>(length),
                  name.c_str(), hex_of(crypt.txt_hashes[0], crypt.digest_length).c_str(),
                  hex_of(source_digest.data(), crypt.digest_length).c_str());
        recordDifference();
        noteVerify("different", got);
        return;
    }

    const bool differs = p_worker[0]->differs.load(std::memory_order_acquire);
    const uint64_t shorter = p_worker[0]->smaller;
    if (!differs && shorter == 0) {
        print_err(L"%lsverified: %llu bytes equal\n", lead, static_cast<unsigned long long>(length));
        noteVerify("equal", length);
        return;
    }
    if (shorter != 0)
        print_err(L"%ls!! file is smaller [%ls]\n", lead,
                  (shorter == 1 ? wide_text(file_name[1]) : target).c_str());
    print_err(L"%ls!! verify failed: the target differs from the source [%ls]\n",
              shorter != 0 ? L"" : lead, target.c_str());
    recordDifference();
    noteVerify("different", length);
}
