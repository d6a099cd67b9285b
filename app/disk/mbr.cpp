// The partition table dump: the first sector of a disk image, a block device
// or a stream shown as a master boot record, the logical partitions of its
// extended chain, the bytes of the table, and on request the GUID partition
// table behind a protective MBR.
#include "app/disk/mbr.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <set>

#include "app/disk/gpt.h"
#include "platform/rk_print.h"

namespace {

constexpr uint64_t MBR_BYTES = 512;
constexpr size_t DISK_SIGNATURE_AT = 440;
constexpr size_t TABLE_AT = 446;
constexpr size_t ENTRY_BYTES = 16;
constexpr size_t BOOT_SIGNATURE_AT = 510;
// Direct reads go through a bounce buffer of this size, aligned to a page.
constexpr uint64_t CHUNK_BYTES = 64 * 1024;
constexpr uint64_t PAGE_BYTES = 4096;
// An extended chain longer than this is taken as damaged (a chain through
// distinct sectors that never ends would otherwise read the whole disk).
constexpr size_t MAX_EXTENDED_RECORDS = 4096;

bool isExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool hasBootSignature(const uint8_t* sector) {
    return sector[BOOT_SIGNATURE_AT] == 0x55 && sector[BOOT_SIGNATURE_AT + 1] == 0xAA;
}

// One row: number, status mark, type, first and last sector, sector count,
// size in MiB and GiB (truncated) for sectors of sector_bytes. The last
// sector of a primary entry wraps in 32 bits as the entry stores it; a
// logical partition's first sector is its record's sector plus the entry's
// and may pass 32 bits.
void printRow(uint32_t number, uint8_t status, uint8_t type, uint64_t first, uint64_t last,
              uint64_t count, uint32_t sector_bytes) {
    const wchar_t* mark = status == 0x00 ? L" " : status == 0x80 ? L"*" : L"?";
    const uint64_t bytes = count * sector_bytes;
    print_out(L"%u %ls  %02X  [%10llu - %10llu][%10llu %7llu %4llu]\n", number, mark, type,
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes >> 20),
              static_cast<unsigned long long>(bytes >> 30));
}

void printPrimaryRow(uint32_t number, const uint8_t* entry, uint32_t sector_bytes) {
    const uint32_t first = le32(entry + 8);
    const uint32_t count = le32(entry + 12);
    const uint32_t end = first + count;
    printRow(number, entry[0], entry[4], first, end == 0 ? 0 : end - 1, count, sector_bytes);
}

// The 66 bytes of the table and the boot signature, sixteen to a line: the
// offset in the sector, the bytes in hexadecimal, then the printable ones.
void printTableBytes(const uint8_t* sector) {
    print_out(L"\n");
    for (size_t at = TABLE_AT; at < MBR_BYTES; at += 16) {
        wchar_t line[96];
        int n = swprintf(line, 96, L"%04zX ", at);
        const size_t end = std::min<size_t>(at + 16, MBR_BYTES);
        for (size_t i = at; i < at + 16; ++i) {
            if (i == at + 8) line[n++] = L' ';
            if (i < end)
                n += swprintf(line + n, 96 - n, L" %02X", sector[i]);
            else
                n += swprintf(line + n, 96 - n, L"   ");
        }
        line[n++] = L' ';
        line[n++] = L' ';
        for (size_t i = at; i < end; ++i)
            line[n++] = sector[i] >= 0x20 && sector[i] < 0x7F ? static_cast<wchar_t>(sector[i]) : L'.';
        line[n] = L'\0';
        print_out(L"%ls\n", line);
    }
}

// Follows the chain of extended boot records of the extended partition that
// starts at sector ext_first and lists each logical partition, numbered on
// from *number. Each record holds a logical partition relative to itself and
// a link to the next record relative to the extended partition. The chain
// ends at a record without link; a record outside the disk, one read before
// (a loop), one without boot signature or one that a stream has passed ends
// it with one line. 0, DUMP_DAMAGED, or the errno of a failed read.
int listLogicals(DumpImage& image, uint64_t ext_first, uint32_t& number) {
    const uint32_t ss = image.sector_bytes();
    const int64_t disk_sectors = image.size() < 0 ? -1 : image.size() / ss;
    std::set<uint64_t> seen;
    size_t records = 0;
    uint8_t record[MBR_BYTES];
    uint64_t lba = ext_first;
    for (;;) {
        const auto at = static_cast<unsigned long long>(lba);
        if (disk_sectors >= 0 && lba >= static_cast<uint64_t>(disk_sectors)) {
            print_out(L"!! extended boot record at LBA %llu: outside the disk (%lld sectors), the chain "
                      L"ends here\n", at, static_cast<long long>(disk_sectors));
            return DUMP_DAMAGED;
        }
        if (!seen.insert(lba).second) {
            print_out(L"!! extended boot record at LBA %llu: read before, the chain loops and ends "
                      L"here\n", at);
            return DUMP_DAMAGED;
        }
        if (++records > MAX_EXTENDED_RECORDS) {
            print_out(L"!! extended boot record at LBA %llu: more than %zu records, the chain ends "
                      L"here\n", at, MAX_EXTENDED_RECORDS);
            return DUMP_DAMAGED;
        }
        const int64_t got = image.read_at(lba * ss, record, MBR_BYTES);
        if (got == -1) return image.error();
        if (got == DumpImage::BEHIND) {
            print_out(L"!! extended boot record at LBA %llu: the stream has passed it, the chain ends "
                      L"here\n", at);
            return DUMP_DAMAGED;
        }
        if (static_cast<uint64_t>(got) < MBR_BYTES) {
            print_out(L"!! extended boot record at LBA %llu: outside the disk, the chain ends here\n",
                      at);
            return DUMP_DAMAGED;
        }
        if (!hasBootSignature(record)) {
            print_out(L"!! extended boot record at LBA %llu: no boot signature, the chain ends here\n",
                      at);
            return DUMP_DAMAGED;
        }
        const uint8_t* logical = record + TABLE_AT;
        const uint8_t* link = logical + ENTRY_BYTES;
        const uint32_t count = le32(logical + 12);
        if (logical[4] != 0 && count != 0) {
            const uint64_t first = lba + le32(logical + 8);
            printRow(number++, logical[0], logical[4], first, first + count - 1, count, ss);
        }
        if (!isExtendedType(link[4]) || (le32(link + 8) == 0 && le32(link + 12) == 0)) return 0;
        lba = ext_first + le32(link + 8);
    }
}

}  // namespace

int DumpImage::open(const char* name) {
    if (file_.open(name, O_RDONLY, 0, FILE_FLAG_NO_BUFFERING, RK_MODE_DEFAULT) != 0)
        return static_cast<int>(file_.error);
    uint32_t block = 0;
    if (rk_file_logical_block_size(file_, block) == 0) {
        device_ = true;
        // Only sizes the dump can align to: a power of two of 512 to 64 KiB.
        if (block >= 512 && block <= CHUNK_BYTES && (block & (block - 1)) == 0)
            sector_bytes_ = block;
    }
    stream_ = file_.seek(0, FILE_BEGIN) != 0;
    if (!stream_) size_ = file_.get_size();
    chunk_.resize(CHUNK_BYTES + PAGE_BYTES);
    const auto address = reinterpret_cast<uintptr_t>(chunk_.data());
    aligned_ = chunk_.data() + ((PAGE_BYTES - address % PAGE_BYTES) % PAGE_BYTES);
    return 0;
}

void DumpImage::set_sector_bytes(uint32_t bytes) { sector_bytes_ = bytes; }

int64_t DumpImage::failed(const wchar_t* call) {
    print_format_stderr(static_cast<int>(file_.error), call);
    return -1;
}

int64_t DumpImage::read_at(uint64_t offset, void* dst, uint64_t length) {
    auto* out = static_cast<uint8_t*>(dst);
    return stream_ ? read_stream(offset, out, length) : read_direct(offset, out, length);
}

int64_t DumpImage::read_direct(uint64_t offset, uint8_t* dst, uint64_t length) {
    // Whole aligned pieces, so that direct I/O accepts every read.
    const uint64_t align = std::max<uint64_t>(PAGE_BYTES, sector_bytes_);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t pos = offset + done;
        const uint64_t base = pos / align * align;
        const uint64_t skip = pos - base;
        const uint64_t want =
            std::min(CHUNK_BYTES, (skip + (length - done) + align - 1) / align * align);
        if (file_.seek(static_cast<int64_t>(base), FILE_BEGIN) != 0) return failed(L"hHDD.seek()");
        const int64_t got = file_.read(aligned_, want);
        if (got < 0) return failed(L"hHDD.read()");
        if (static_cast<uint64_t>(got) <= skip) break;
        const uint64_t n = std::min(static_cast<uint64_t>(got) - skip, length - done);
        memcpy(dst + done, aligned_ + skip, n);
        done += n;
        if (static_cast<uint64_t>(got) < want) break;
    }
    return static_cast<int64_t>(done);
}

int64_t DumpImage::pull(uint8_t* dst, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t want = dst ? length - done : std::min(CHUNK_BYTES, length - done);
        const int64_t got = file_.read(dst ? dst + done : aligned_, want);
        if (got < 0) return failed(L"hHDD.read()");
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
        stream_pos_ += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t DumpImage::fill_head(uint64_t end) {
    // While the stream is inside the head, every byte taken is kept there.
    if (head_.size() < end && stream_pos_ == head_.size()) {
        const size_t old = head_.size();
        head_.resize(end);
        const int64_t got = pull(head_.data() + old, end - old);
        head_.resize(old + static_cast<size_t>(std::max<int64_t>(got, 0)));
        if (got < 0) return -1;
    }
    return static_cast<int64_t>(head_.size());
}

int DumpImage::read_to_end() {
    if (!stream_ || size_ >= 0) return 0;
    if (fill_head(STREAM_HEAD) < 0) return -1;
    // Read in pieces into a window of twice the tail; when it is full, its
    // last STREAM_TAIL bytes move to its front.
    std::vector<uint8_t> window(2 * STREAM_TAIL);
    uint64_t filled = 0;
    for (;;) {
        if (filled == window.size()) {
            memmove(window.data(), window.data() + STREAM_TAIL, STREAM_TAIL);
            filled = STREAM_TAIL;
        }
        const int64_t got = pull(window.data() + filled, std::min(CHUNK_BYTES, window.size() - filled));
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<uint64_t>(got);
    }
    const uint64_t keep = std::min(filled, STREAM_TAIL);
    tail_.assign(window.begin() + static_cast<std::ptrdiff_t>(filled - keep),
                 window.begin() + static_cast<std::ptrdiff_t>(filled));
    tail_at_ = stream_pos_ - keep;
    size_ = static_cast<int64_t>(stream_pos_);
    return 0;
}

int64_t DumpImage::read_stream(uint64_t offset, uint8_t* dst, uint64_t length) {
    uint64_t done = 0;
    if (offset < STREAM_HEAD) {
        const uint64_t end = std::min(offset + length, STREAM_HEAD);
        const int64_t have = fill_head(end);
        if (have < 0) return -1;
        if (static_cast<uint64_t>(have) > offset) {
            done = std::min(end, static_cast<uint64_t>(have)) - offset;
            memcpy(dst, head_.data() + offset, done);
        }
        if (offset + done < end || done == length) return static_cast<int64_t>(done);
    }
    if (size_ >= 0) {
        // A stream read to its end: past the head, only its tail is left
        // (which starts at or after the end of the head).
        const uint64_t pos = offset + done;
        if (pos < tail_at_) return BEHIND;
        if (pos >= stream_pos_) return static_cast<int64_t>(done);
        const uint64_t n = std::min(length - done, stream_pos_ - pos);
        memcpy(dst + done, tail_.data() + (pos - tail_at_), n);
        return static_cast<int64_t>(done + n);
    }
    if (fill_head(STREAM_HEAD) < 0) return -1;
    const uint64_t pos = offset + done;
    if (pos < stream_pos_) return BEHIND;
    const int64_t skipped = pull(nullptr, pos - stream_pos_);
    if (skipped < 0) return -1;
    if (stream_pos_ < pos) return static_cast<int64_t>(done);
    const int64_t got = pull(dst + done, length - done);
    if (got < 0) return -1;
    return static_cast<int64_t>(done + static_cast<uint64_t>(got));
}

int dumpPartitionTable(const char* name, bool gpt) {
    DumpImage image;
    if (const int failure = image.open(name)) return failure;
    uint8_t sector[MBR_BYTES];
    memset(sector, 0, sizeof sector);
    const int64_t got = image.read_at(0, sector, MBR_BYTES);
    if (got < 0) return image.error();
    if (static_cast<uint64_t>(got) < MBR_BYTES) {
        print_out(L"printMBR() requested [%d] bytes but ReadFile() returned %lld \n",
                  static_cast<int>(MBR_BYTES), static_cast<long long>(got));
        return -1;
    }
    if (gpt) {
        if (const int failure = probeGptSectorSize(image)) return failure;
    }
    const uint32_t ss = image.sector_bytes();

    print_out(L"\nMBR signature: %04X [%ls]\tDisk signature: %08X\n\n",
              static_cast<unsigned>(le16(sector + BOOT_SIGNATURE_AT)),
              hasBootSignature(sector) ? L"MBR" : L"unknown", le32(sector + DISK_SIGNATURE_AT));
    print_out(L"# b type [ START LBA -    END LBA][   SECTORS      MB   GB]\n");
    for (uint32_t i = 1; i <= 4; ++i)
        printPrimaryRow(i, sector + TABLE_AT + ENTRY_BYTES * (i - 1), ss);

    int status = 0;
    bool protective = false;
    uint32_t number = 5;
    for (uint32_t i = 0; i < 4 && hasBootSignature(sector); ++i) {
        const uint8_t* entry = sector + TABLE_AT + ENTRY_BYTES * i;
        if (entry[4] == 0xEE) protective = true;
        if (!isExtendedType(entry[4]) || le32(entry + 12) == 0) continue;
        const int result = listLogicals(image, le32(entry + 8), number);
        if (result != 0 && result != DUMP_DAMAGED) return result;
        if (result != 0) status = result;
    }
    printTableBytes(sector);
    if (!gpt) {
        if (protective) print_out(L":: a protective MBR: tarn -gpt lists the GUID partition table\n");
        return status;
    }
    const int result = dumpGpt(image);
    if (result != 0 && result != DUMP_DAMAGED) return result;
    return result != 0 ? result : status;
}

void print_MBR_PARTITION(uint8_t number, const uint8_t* entry) {
    printPrimaryRow(number, entry, 512);
}

int print_MBR(const char* image) { return dumpPartitionTable(image ? image : "sdb_windows.img", false); }

int print_GPT(const char* image) { return dumpPartitionTable(image ? image : "sda_gpt.img", true); }
