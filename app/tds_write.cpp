// tds_worker::th_write: the writer stage of a copy, consumer of its partner
// reader's ring.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/tds_worker.h"
#include "platform/rk_print.h"

namespace {

constexpr uint64_t IO_UNIT = 4096;  // the unit of direct I/O on the target

}  // namespace

// Writes the buffers that the partner reader completes, in order, to h_file:
// the part of each buffer that is a multiple of 4096 bytes directly from the
// ring, the unaligned tail of the last buffer either as a read-back page (a
// device, which has a fixed size) or through the second handle without
// direct I/O (a file or a stream, whose room is unlimited). Returns status:
// 0, or the error number of the failed write, read-back or positioning.
int tds_worker::th_write() {
    tds_worker* const P = partner;
    if (!P) {
        done.store(true);
        return status.load();
    }

    // Only a device has a fixed size; a regular file or a stream takes
    // whatever is written to it.
    const int64_t size = h_file->get_size();
    size_total = size > 0 ? static_cast<uint64_t>(size) : 0;
    const bool limited = size_total != 0 && h_file->get_size_file() == -1;
    start_position = h_file->get_file_pointer();
    size_left = 0;
    if (limited) {
        const uint64_t at = start_position > 0 ? static_cast<uint64_t>(start_position) : 0;
        size_left = at < size_total ? size_total - at : 0;
    }
    // Whole buffers go through h_file once direct I/O is off: when the
    // target starts at a position that direct I/O cannot write to, or after
    // the second handle has been used.
    bool whole = page_size <= IO_UNIT - 1;
    if (start_position > 0 && start_position % IO_UNIT != 0) {
        leave_direct_io(h_file);
        whole = true;
    }

    // The target's position as the writes advance it; -1 for a stream.
    int64_t position = start_position;
    auto advance = [&position](uint64_t bytes) {
        if (position >= 0) position += static_cast<int64_t>(bytes);
    };

    alignas(IO_UNIT) uint8_t read_tmp[IO_UNIT];
    bool space_reported = false;
    auto no_space = [&](uint64_t room, uint64_t wanted) {
        if (!space_reported)
            print_err(L"\n{%llu < %llu} Not enough space left on disk, partition or volume!",
                      static_cast<unsigned long long>(room), static_cast<unsigned long long>(wanted));
        space_reported = true;
        failed.store(true, std::memory_order_release);
    };
    auto fail = [&](int error, const wchar_t* text) {
        if (error == 0) error = -1;
        print_format_stderr(error, text);
        status.store(error, std::memory_order_release);
        P->status.store(error, std::memory_order_release);
        failed.store(true, std::memory_order_release);
    };

    int64_t last = 1;
    while (last != 0) {
        const uint64_t s = n_comp.load(std::memory_order_relaxed);

        // Wait until the reader has completed buffer s. A reader that stopped
        // the copy still has its completed buffers written, so that the
        // target holds exactly the source's bytes up to where reading ended.
        bool end = false;
        for (;;) {
            if (P->n_read.load(std::memory_order_acquire) > s) break;
            if (status.load(std::memory_order_acquire) != 0 ||
                P->done.load(std::memory_order_acquire)) {
                if (P->n_read.load(std::memory_order_acquire) > s) break;
                end = true;
                break;
            }
            P->h_event_read.signal();
            h_event_read.wait();
        }
        if (end) break;

        const uint64_t ip = s & index_mask;
        const int64_t got = P->p_read_count[ip].load(std::memory_order_acquire);
        last = got;
        if (limited && size_left == 0 && got != 0) {
            no_space(0, static_cast<uint64_t>(got));  // the target is full, the source is not
            break;
        }

        uint64_t aligned = static_cast<uint64_t>(got);
        uint64_t tail = 0;
        if (!whole) {
            tail = aligned & (IO_UNIT - 1);
            aligned -= tail;
        }
        bool cut = false;
        if (limited && aligned > size_left) {
            no_space(size_left, aligned);
            aligned = size_left;
            tail = 0;
            cut = true;
        }

        const uint8_t* const buffer = pp_DATA[ip];
        uint64_t written = 0;
        bool stop = false;
        while (aligned != 0) {
            const uint64_t chunk = aligned < write_chunk ? aligned : write_chunk;
            bool ok = h_file->write(buffer + written, chunk) == static_cast<int64_t>(chunk);
            if (!ok && h_file->write_error == EINVAL && !whole && position >= 0) {
                // Direct I/O refused a write the kernel had shortened (a file
                // size limit, say) to a length it cannot write directly: the
                // rest goes through the page cache, which takes what fits
                // and then reports why the rest does not.
                const int64_t now = h_file->get_file_pointer();
                if (now >= position && now - position < static_cast<int64_t>(chunk)) {
                    const uint64_t landed = static_cast<uint64_t>(now - position);
                    leave_direct_io(h_file);
                    whole = true;
                    ok = h_file->write(buffer + written + landed, chunk - landed) ==
                         static_cast<int64_t>(chunk - landed);
                }
            }
            if (!ok) {
                fail(static_cast<int>(h_file->write_error), L"h_file->write()");
                stop = true;
                break;
            }
            advance(chunk);
            written += chunk;
            aligned -= chunk;
            if (limited) size_left -= chunk;
        }

        if (!stop && tail != 0) {
            if (limited) {
                if (tail > size_left) {
                    no_space(size_left, tail);
                } else {
                    // Keep the device's bytes after the tail within its page.
                    memset(read_tmp, 0, IO_UNIT);
                    const int64_t back = h_file->read(read_tmp, IO_UNIT);
                    if (back < 0) {
                        fail(static_cast<int>(h_file->error), L"h_file->read(read_tmp)");
                        stop = true;
                    } else if (back > 0 && h_file->seek(-back, FILE_CURRENT) != 0) {
                        fail(static_cast<int>(h_file->error), L"\n!! h_file->seek()");
                        stop = true;
                    } else {
                        memcpy(read_tmp, buffer + written, tail);
                        // The page, or as much of it as the device still has.
                        const uint64_t page = size_left < IO_UNIT ? size_left : IO_UNIT;
                        if (h_file->write(read_tmp, page) != static_cast<int64_t>(page)) {
                            fail(static_cast<int>(h_file->write_error),
                                 L"h_file->write(write_unaligned)");
                            stop = true;
                        } else {
                            advance(page);
                            written += page;
                            size_left -= page;
                        }
                    }
                }
            } else {
                memset(read_tmp, 0, IO_UNIT);
                memcpy(read_tmp, buffer + written, tail);
                rk_file* const second = h_file_unaligned;
                if (second) {
                    if (second->reopen(h_file, 1, 7, 0x0A000000) != 0) {
                        fail(static_cast<int>(second->error),
                             L"h_file->reopen(0*FILE_FLAG_NO_BUFFERING)");
                        stop = true;
                    } else {
                        const int64_t file_position = h_file->get_file_pointer();
                        if (file_position < 0 && h_file->error != ESPIPE) {
                            fail(static_cast<int>(h_file->error), L"h_file->get_file_pointer()");
                            stop = true;
                        } else if (file_position >= 0 &&
                                   second->seek(file_position, FILE_BEGIN) != 0) {
                            fail(static_cast<int>(second->error),
                                 L"h_file_unaligned->seek(file_position, FILE_BEGIN)");
                            stop = true;
                        } else if (second->write(read_tmp, tail) != static_cast<int64_t>(tail)) {
                            // The page instead, the tail followed by zeros: the
                            // target then differs from the source.
                            failed.store(true, std::memory_order_release);
                            if (second->write(read_tmp, IO_UNIT) != static_cast<int64_t>(IO_UNIT)) {
                                fail(static_cast<int>(second->write_error),
                                     L"h_file->write(write_unaligned)");
                                stop = true;
                            } else {
                                advance(IO_UNIT);
                            }
                        } else {
                            advance(tail);
                        }
                        second->close();
                    }
                    h_file_unaligned = nullptr;
                } else if (h_file->write(read_tmp, tail) != static_cast<int64_t>(tail)) {
                    fail(static_cast<int>(h_file->write_error), L"h_file->write(write_unaligned)");
                    stop = true;
                } else {
                    advance(tail);
                }
                whole = true;  // direct I/O is off now
            }
        }
        if (stop) break;

        // Release the buffer to the reader.
        const uint64_t next = s + 1;
        n_comp.store(next, std::memory_order_release);
        P->n_comp.store(next, std::memory_order_release);
        n_read.store(next, std::memory_order_release);
        if (written != 0) n_shown.store(next, std::memory_order_release);
        P->h_event_read.signal();
        if (cut) break;
    }

    done.store(true, std::memory_order_release);
    P->feeds_writer.store(false, std::memory_order_release);
    h_file->volume_flush();
    P->h_event_read.signal();
    P->h_event_read.close();
    return status.load(std::memory_order_acquire);
}
