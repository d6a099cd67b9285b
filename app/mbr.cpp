// The partition table dump: the first sector of a disk image with a fixed
// name in the current directory, shown as a master boot record.
#include <cstring>
#include <cwchar>
#include <string>

#include "app/tarn.h"
#include "platform/rk_print.h"

namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr size_t kDiskSignatureAt = 440;
constexpr size_t kTableAt = 446;
constexpr size_t kEntryBytes = 16;
constexpr size_t kBootSignatureAt = 510;

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One row: number, status mark, type, first and last sector, sector count,
// size in MiB and GiB (truncated). The last sector wraps in 32 bits.
void printPartitionRow(uint8_t number, const uint8_t* entry) {
    const uint8_t status = entry[0];
    const wchar_t* mark = status == 0x00 ? L" " : status == 0x80 ? L"*" : L"?";
    const uint32_t first = le32(entry + 8);
    const uint32_t count = le32(entry + 12);
    const uint32_t end = first + count;
    const uint32_t last = end == 0 ? 0 : end - 1;
    print_out(L"%d %ls  %02X  [%10u - %10u][%10u %7u %4u]\n", number, mark, entry[4], first, last,
              count, count >> 11, count >> 21);
}

// Dumps the first sector of image. 0 after a complete dump; the system error
// number when the image does not open (open has printed why) or the read
// fails; -1 when the image is shorter than one sector.
int dumpSector(const char* image) {
    // Aligned for direct I/O on any logical block size.
    alignas(4096) uint8_t sector[4096];
    memset(sector, 0, sizeof sector);
    rk_file hHDD;
    if (hHDD.open(image, 0 /* O_RDONLY */, 0, FILE_FLAG_NO_BUFFERING, 0xffff) != 0)
        return static_cast<int>(hHDD.error);
    const int64_t got = hHDD.read(sector, kSectorBytes);
    if (got < 0) return print_format_stderr(static_cast<int>(hHDD.error), L"hHDD.read()");
    if (static_cast<uint64_t>(got) < kSectorBytes) {
        print_out(L"printMBR() requested [%d] bytes but ReadFile() returned %lld ",
                  static_cast<int>(kSectorBytes), static_cast<long long>(got));
        return -1;
    }

    const uint16_t boot_signature = static_cast<uint16_t>(
        sector[kBootSignatureAt] | sector[kBootSignatureAt + 1] << 8);
    const bool is_mbr = sector[kBootSignatureAt] == 0x55 && sector[kBootSignatureAt + 1] == 0xAA;
    print_out(L"\nMBR signature: %04X [%ls]\tDisk signature: %08X\n\n",
              static_cast<unsigned>(boot_signature), is_mbr ? L"MBR" : L"unknown",
              le32(sector + kDiskSignatureAt));
    print_out(L"# b type [ START LBA -    END LBA][   SECTORS      MB   GB]\n");
    for (uint8_t i = 1; i <= 4; ++i)
        print_MBR_PARTITION(i, sector + kTableAt + kEntryBytes * (i - 1));
    hHDD.close();

    // The table's bytes as narrow text, up to the first zero byte and never
    // past the end of the sector.
    char text[kSectorBytes - kTableAt + 1];
    memcpy(text, sector + kTableAt, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    // Printed up to the first byte that does not decode in the locale, as
    // wide output always did.
    std::wstring decoded;
    mbstate_t state{};
    for (const char* p = text; *p;) {
        wchar_t c;
        const size_t n = mbrtowc(&c, p, strlen(p), &state);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
        decoded += c;
        p += n;
    }
    print_out(L"\n%ls", decoded.c_str());
    return 0;
}

}  // namespace

void print_MBR_PARTITION(uint8_t number, const uint8_t* entry) { printPartitionRow(number, entry); }

// The same row as print_MBR_PARTITION; nothing calls it.
void print_GPT_PARTITION(uint8_t number, const uint8_t* entry) { printPartitionRow(number, entry); }

int print_MBR() { return dumpSector("sdb_windows.img"); }

// The first sector of the GPT image: its protective MBR.
int print_GPT() { return dumpSector("sda_gpt.img"); }
