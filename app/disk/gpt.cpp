// The GUID partition table listing: both headers checked (signature, header
// CRC32, entry array CRC32), the one that passes used, every used entry
// listed with its type and name.
#include "app/disk/gpt.h"
#include "app/disk/mbr.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/rk_print.h"

namespace {

constexpr char SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t MIN_HEADER_BYTES = 92;
constexpr uint32_t MIN_ENTRY_BYTES = 128;
constexpr uint32_t MAX_ENTRY_BYTES = 4096;
// Larger entry arrays are taken as a damaged header (the usual one is 16 KiB).
constexpr uint64_t MAX_ENTRY_ARRAY_BYTES = 4 << 20;
constexpr size_t NAME_AT = 56;
constexpr size_t NAME_BYTES = 72;

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = makeCrcTable();

struct TypeName {
    const char* guid;
    const wchar_t* name;
};
const TypeName TYPE_NAMES[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", L"EFI system"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", L"Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", L"Linux swap"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", L"Microsoft basic data"},
    {"21686148-6449-6E6F-744E-656564454649", L"BIOS boot"},
};

// One header as read and checked, with its entry array.
struct Header {
    uint64_t lba = 0;       // where it was read
    bool present = false;   // a whole sector with the signature
    bool valid = false;     // passes every header check
    bool readable = false;  // fields sane enough to list from despite a bad CRC
    uint32_t revision = 0;
    uint32_t header_bytes = 0;
    uint64_t alternate_lba = 0;
    uint64_t first_usable = 0;
    uint64_t last_usable = 0;
    uint8_t disk_guid[16] = {};
    uint64_t entries_lba = 0;
    uint32_t entry_count = 0;
    uint32_t entry_bytes = 0;
    uint32_t entries_crc = 0;
    bool entries_ok = false;        // the whole array read and its CRC matches
    std::vector<uint8_t> entries;   // whole entries only
};

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The byte offset of `bytes` bytes at lba, or false when they cannot lie on
// any disk: the product with the sector size, or its end, passes the
// largest file offset (2^63 - 1). A place inside that range but past the
// end of the image is found by the read, which comes back short.
bool byteOffset(uint64_t lba, uint32_t sector_bytes, uint64_t bytes, uint64_t& offset) {
    constexpr uint64_t LARGEST = static_cast<uint64_t>(INT64_MAX);
    if (lba > LARGEST / sector_bytes) return false;
    offset = lba * sector_bytes;
    return bytes <= LARGEST - offset;
}

// Reads the entry array of the sane header h (array_bytes long) and checks
// its CRC32; one line when that fails or the array is not all there. 0, or
// the errno of a failed read.
int readEntries(DumpImage& image, const wchar_t* which, Header& h, uint64_t array_bytes) {
    const uint32_t ss = image.sector_bytes();
    std::vector<uint8_t> array(array_bytes);
    uint64_t array_at = 0;
    int64_t read = 0;
    if (array_bytes != 0 && byteOffset(h.entries_lba, ss, array_bytes, array_at))
        read = image.read_at(array_at, array.data(), array_bytes);
    if (read == -1) return image.error();
    if (read == DumpImage::BEHIND || static_cast<uint64_t>(read) < array_bytes) {
        print_out(L"!! %ls GPT entries at LBA %llu: %ls\n", which, ull(h.entries_lba),
                  read == DumpImage::BEHIND ? L"the stream has passed them" : L"outside the disk");
        array.resize(read < 0 ? 0 : static_cast<size_t>(read) / h.entry_bytes * h.entry_bytes);
        h.entries = std::move(array);
        return 0;
    }
    const uint32_t entries_computed = crc32(array.data(), array.size());
    h.entries_ok = entries_computed == h.entries_crc;
    if (!h.entries_ok)
        print_out(L"!! %ls GPT entries at LBA %llu: entries CRC32 %08X, computed %08X\n", which,
                  ull(h.entries_lba), h.entries_crc, entries_computed);
    h.entries = std::move(array);
    return 0;
}

// Reads the header at lba and checks it, then its entry array; one line for
// each check that fails. 0, or the errno of a failed read.
int readHeader(DumpImage& image, uint64_t lba, const wchar_t* which, Header& h) {
    const uint32_t ss = image.sector_bytes();
    h.lba = lba;
    std::vector<uint8_t> sector(ss);
    uint64_t at = 0;
    const int64_t got = byteOffset(lba, ss, ss, at) ? image.read_at(at, sector.data(), ss) : 0;
    if (got == -1) return image.error();
    if (got == DumpImage::BEHIND) {
        print_out(L"!! %ls GPT header at LBA %llu: the stream has passed it\n", which, ull(lba));
        return 0;
    }
    if (static_cast<uint64_t>(got) < ss) {
        print_out(L"!! %ls GPT header at LBA %llu: outside the disk\n", which, ull(lba));
        return 0;
    }
    const uint8_t* p = sector.data();
    if (memcmp(p, SIGNATURE, sizeof SIGNATURE) != 0) {
        print_out(L"!! %ls GPT header at LBA %llu: no signature \"EFI PART\"\n", which, ull(lba));
        return 0;
    }
    h.present = true;
    h.revision = le32(p + 8);
    h.header_bytes = le32(p + 12);
    if (h.header_bytes < MIN_HEADER_BYTES || h.header_bytes > ss) {
        print_out(L"!! %ls GPT header at LBA %llu: header size %u is not %u to %u bytes\n", which,
                  ull(lba), h.header_bytes, MIN_HEADER_BYTES, ss);
        return 0;
    }
    const uint64_t my_lba = le64(p + 24);
    h.alternate_lba = le64(p + 32);
    h.first_usable = le64(p + 40);
    h.last_usable = le64(p + 48);
    memcpy(h.disk_guid, p + 56, 16);
    h.entries_lba = le64(p + 72);
    h.entry_count = le32(p + 80);
    h.entry_bytes = le32(p + 84);
    h.entries_crc = le32(p + 88);

    const uint32_t stored = le32(p + 16);
    memset(sector.data() + 16, 0, 4);
    const uint32_t computed = crc32(p, h.header_bytes);
    bool sane = true;
    if (my_lba != lba) {
        print_out(L"!! %ls GPT header at LBA %llu: gives its own place as LBA %llu\n", which,
                  ull(lba), ull(my_lba));
        sane = false;
    }
    const bool entry_size_ok = h.entry_bytes >= MIN_ENTRY_BYTES && h.entry_bytes <= MAX_ENTRY_BYTES &&
                               (h.entry_bytes & (h.entry_bytes - 1)) == 0;
    const uint64_t array_bytes = static_cast<uint64_t>(h.entry_count) * h.entry_bytes;
    if (!entry_size_ok || array_bytes > MAX_ENTRY_ARRAY_BYTES) {
        print_out(L"!! %ls GPT header at LBA %llu: an entry array of %u entries of %u bytes\n", which,
                  ull(lba), h.entry_count, h.entry_bytes);
        sane = false;
    }
    h.readable = sane;
    h.valid = sane && stored == computed;
    if (stored != computed)
        print_out(L"!! %ls GPT header at LBA %llu: header CRC32 %08X, computed %08X\n", which,
                  ull(lba), stored, computed);
    if (!sane) return 0;
    return readEntries(image, which, h, array_bytes);
}

bool isUnused(const uint8_t* entry) {
    for (int i = 0; i < 16; ++i)
        if (entry[i] != 0) return false;
    return true;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = CRC_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::wstring guidText(const uint8_t* g) {
    wchar_t text[40];
    swprintf(text, 40, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4),
             le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

const wchar_t* gptTypeName(const uint8_t* guid) {
    const std::wstring text = guidText(guid);
    for (const TypeName& t : TYPE_NAMES) {
        if (text == std::wstring(t.guid, t.guid + strlen(t.guid))) return t.name;
    }
    return L"";
}

std::wstring utf16Name(const uint8_t* name, size_t bytes) {
    std::wstring out;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t unit = le16(name + i);
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes) {
            const uint32_t low = le16(name + i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) {
            wchar_t escaped[8];
            swprintf(escaped, 8, L"\\x%02X", unit);
            out += escaped;
        } else {
            out += static_cast<wchar_t>(unit);
        }
    }
    return out;
}

namespace {

// A count of up to 2^64 (one more than 64 bits hold) in decimal.
std::wstring decimal(unsigned __int128 value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

// The sector count is last - first + 1 without a wrap: an entry over every
// LBA (0 to 2^64 - 1) counts 18446744073709551616 sectors; one whose last
// LBA lies before its first counts 0 (and gets a line of its own).
void print_GPT_PARTITION(uint32_t number, const uint8_t* entry, uint32_t sector_bytes) {
    const uint64_t first = le64(entry + 32);
    const uint64_t last = le64(entry + 40);
    const unsigned __int128 sectors = last >= first ? static_cast<unsigned __int128>(last - first) + 1 : 0;
    // At most 2^64 sectors of 2^16 bytes: 2^60 MiB.
    const auto mib = static_cast<uint64_t>(sectors * sector_bytes >> 20);
    std::wstring line(160, L'\0');
    const int n = swprintf(line.data(), line.size(), L"%3u [%10llu - %10llu][%10ls %8llu] %ls",
                           number, ull(first), ull(last), decimal(sectors).c_str(), ull(mib),
                           guidText(entry).c_str());
    line.resize(n < 0 ? 0 : static_cast<size_t>(n));
    const std::wstring name = utf16Name(entry + NAME_AT, NAME_BYTES);
    const wchar_t* type = gptTypeName(entry);
    if (name.empty()) {
        if (*type) line += L" " + std::wstring(type);
    } else {
        std::wstring padded(type);
        padded.resize(20, L' ');
        line += L" " + padded + L" " + name;
    }
    print_out(L"%ls\n", line.c_str());
}

int probeGptSectorSize(DumpImage& image) {
    if (image.is_device() || image.sector_bytes() != 512) return 0;
    char at512[8] = {};
    char at4096[8] = {};
    const int64_t got512 = image.read_at(512, at512, 8);
    if (got512 == -1) return image.error();
    if (got512 == 8 && memcmp(at512, SIGNATURE, 8) == 0) return 0;
    const int64_t got4096 = image.read_at(4096, at4096, 8);
    if (got4096 == -1) return image.error();
    if (got4096 == 8 && memcmp(at4096, SIGNATURE, 8) == 0) image.set_sector_bytes(4096);
    return 0;
}

int dumpGpt(DumpImage& image) {
    const uint32_t ss = image.sector_bytes();
    Header primary;
    if (const int failure = readHeader(image, 1, L"primary", primary)) return failure;

    // The backup header: where the primary says, else at the last sector. A
    // stream is read to its end for it only when the primary is damaged.
    Header backup;
    bool backup_read = false;
    if (image.is_stream() && !primary.valid && image.read_to_end() != 0) return image.error();
    if (image.size() >= 0) {
        const uint64_t disk_sectors = static_cast<uint64_t>(image.size()) / ss;
        const uint64_t lba = primary.valid ? primary.alternate_lba : disk_sectors - 1;
        if (disk_sectors >= 2 && lba >= 1) {
            if (const int failure = readHeader(image, lba, L"backup", backup)) return failure;
            backup_read = true;
        }
    }

    const bool damaged = !primary.valid || !primary.entries_ok ||
                         (backup_read && (!backup.valid || !backup.entries_ok));
    const Header* use = nullptr;
    if (primary.valid)
        use = &primary;
    else if (backup.valid)
        use = &backup;
    else if (primary.readable)
        use = &primary;
    else if (backup.readable)
        use = &backup;
    if (!use) {
        print_out(L"!! no readable GPT header\n");
        return DUMP_DAMAGED;
    }
    const Header* other = use == &primary ? &backup : &primary;
    if (use != &primary || !primary.valid)
        print_out(L":: listing the %ls header at LBA %llu%ls\n", use == &primary ? L"primary" : L"backup",
                  ull(use->lba), use->valid ? L"" : L", which failed its checks");
    const Header* list = use;
    if (!use->entries_ok && other->valid && other->entries_ok &&
        other->entry_bytes == use->entry_bytes) {
        list = other;
        print_out(L":: listing the entries of the %ls header at LBA %llu\n",
                  other == &primary ? L"primary" : L"backup", ull(other->entries_lba));
    }

    print_out(L"\nGPT header at LBA %llu: revision %u.%u, %u-byte sectors, disk GUID %ls\n",
              ull(use->lba), use->revision >> 16, use->revision & 0xFFFF, ss,
              guidText(use->disk_guid).c_str());
    print_out(L"usable LBA %llu - %llu, other header at LBA %llu, %u entries of %u bytes at LBA %llu\n\n",
              ull(use->first_usable), ull(use->last_usable), ull(use->alternate_lba),
              list->entry_count, list->entry_bytes, ull(list->entries_lba));
    print_out(L"  # [ FIRST LBA -   LAST LBA][   SECTORS       MB] type GUID                            "
              L"type                 name\n");
    bool entry_fault = false;
    for (size_t at = 0, i = 1; at + list->entry_bytes <= list->entries.size();
         at += list->entry_bytes, ++i) {
        const uint8_t* entry = list->entries.data() + at;
        if (isUnused(entry)) continue;
        print_GPT_PARTITION(static_cast<uint32_t>(i), entry, ss);
        const uint64_t first = le64(entry + 32);
        const uint64_t last = le64(entry + 40);
        if (last < first) {
            print_out(L"!! partition %zu: its last LBA is before its first\n", i);
            entry_fault = true;
        } else if (first < use->first_usable || last > use->last_usable) {
            print_out(L"!! partition %zu: outside the usable LBA %llu - %llu\n", i,
                      ull(use->first_usable), ull(use->last_usable));
            entry_fault = true;
        } else if (image.size() >= 0 && last >= static_cast<uint64_t>(image.size()) / ss) {
            print_out(L"!! partition %zu: outside the disk (%llu sectors)\n", i,
                      ull(static_cast<uint64_t>(image.size()) / ss));
            entry_fault = true;
        }
    }
    return damaged || entry_fault ? DUMP_DAMAGED : 0;
}
