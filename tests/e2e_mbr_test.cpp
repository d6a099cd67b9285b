// The partition table dump of the built binary ("tarn -mbr", "tarn -gpt"):
// images crafted in a fresh working directory, exact output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/disk/gpt.h"
#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

const char* const kHeading = "# b type [ START LBA -    END LBA][   SECTORS      MB   GB]\n";
const char* const kEmptyRow = "    00  [         0 -          0][         0       0    0]\n";

void putLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

uint32_t getLe32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A sparse file of bytes bytes (created or cut); 0 or the errno.
int truncate_or_make(const std::string& path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const int failure = ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
    close(fd);
    return failure;
}

// A sector with the disk signature, up to four entries and the two bytes at
// its end.
struct Entry {
    uint8_t status;
    uint8_t type;
    uint32_t first;
    uint32_t count;
};

std::string sector(uint32_t disk_signature, std::initializer_list<Entry> entries,
                   char b510 = '\x55', char b511 = '\xAA') {
    std::string s(512, '\0');
    putLe32(s, 440, disk_signature);
    size_t at = 446;
    for (const Entry& e : entries) {
        s[at] = static_cast<char>(e.status);
        s[at + 1] = '\x20';  // cylinder/head/sector fields, not shown
        s[at + 4] = static_cast<char>(e.type);
        s[at + 5] = '\xFE';
        putLe32(s, at + 8, e.first);
        putLe32(s, at + 12, e.count);
        at += 16;
    }
    s[510] = b510;
    s[511] = b511;
    return s;
}

std::string headLines(const char* signature, const char* kind, const char* disk) {
    return std::string("\nMBR signature: ") + signature + " [" + kind + "]\tDisk signature: " +
           disk + "\n\n" + kHeading;
}

TEST(MbrDump, ValidTable) {
    TempDir dir;
    write_file(dir.file("sdb_windows.img"),
               sector(0x12345678, {{0x80, 0x07, 2048, 204800},
                                   {0x00, 0x83, 0xFFFFF000u, 0x2000},  // end wraps 32 bits
                                   {0x00, 0x00, 0, 0},
                                   {0x12, 0x0C, 1, 0xFFFFFFFFu}}));  // first + count is 0
    RunResult r = run_tarn({"-mbr"}, in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    // The table's bytes close the dump, in hexadecimal and as characters.
    EXPECT_EQ(r.out, headLines("AA55", "MBR", "12345678") +
                         "1 *  07  [      2048 -     206847][    204800     100    0]\n"
                         "2    83  [4294963200 -       4095][      8192       4    0]\n"
                         "3" + kEmptyRow +
                         "4 ?  0C  [         1 -          0][4294967295 2097151 2047]\n"
                         "\n"
                         "01BE  80 20 00 00 07 FE 00 00  00 08 00 00 00 20 03 00  . ........... ..\n"
                         "01CE  00 20 00 00 83 FE 00 00  00 F0 FF FF 00 20 00 00  . ........... ..\n"
                         "01DE  00 20 00 00 00 FE 00 00  00 00 00 00 00 00 00 00  . ..............\n"
                         "01EE  12 20 00 00 0C FE 00 00  01 00 00 00 FF FF FF FF  . ..............\n"
                         "01FE  55 AA                                             U.\n");
    EXPECT_EQ(r.err, "");
}

// No 0x55 0xAA: "unknown" and the real two bytes; every entry still listed
// (and no extended chain followed: type 05 in a sector without signature).
TEST(MbrDump, UnknownSignatureAndTableText) {
    TempDir dir;
    std::string s(512, '\0');
    putLe32(s, 440, 0xCAFE0001);
    const std::string table = "ABCDEFGHIJKLMNOPabcdefghijklmnop0123456789:;<=>?QRSTUVWXYZ[]^_~!";
    s.replace(446, 64, table);
    s[510] = 'x';
    s[511] = 'y';
    write_file(dir.file("sdb_windows.img"), s + std::string(512, 'Z'));
    RunResult r = run_tarn({"-mbr"}, in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, headLines("7978", "unknown", "CAFE0001") +
                         "1 ?  45  [1280002633 - 2627377301][1347374669  657897  642]\n"
                         "2 ?  65  [1818978921 - 3705329877][1886350957  921069  899]\n"
                         "3 ?  34  [ 993671480 - 2054714995][1061043516  518087  505]\n"
                         "4 ?  55  [1566267993 - 2128198070][ 561930078  274379  267]\n"
                         "\n"
                         "01BE  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
                         "01CE  61 62 63 64 65 66 67 68  69 6A 6B 6C 6D 6E 6F 70  abcdefghijklmnop\n"
                         "01DE  30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n"
                         "01EE  51 52 53 54 55 56 57 58  59 5A 5B 5D 5E 5F 7E 21  QRSTUVWXYZ[]^_~!\n"
                         "01FE  78 79                                             xy\n");

    write_file(dir.file("sdb_windows.img"),
               sector(0, {{0x00, 0x05, 1, 4096}, {0x00, 0x07, 63, 4096}}, '\x00', '\x00'));
    r = run_tarn({"-mbr"}, in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, headLines("0000", "unknown", "00000000") +
                         "1    05  [         1 -       4096][      4096       2    0]\n"
                         "2    07  [        63 -       4158][      4096       2    0]\n"
                         "3" + kEmptyRow + "4" + kEmptyRow + "\n"
                         "01BE  00 20 00 00 05 FE 00 00  01 00 00 00 00 10 00 00  . ..............\n"
                         "01CE  00 20 00 00 07 FE 00 00  3F 00 00 00 00 10 00 00  . ......?.......\n"
                         "01DE  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  ................\n"
                         "01EE  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  ................\n"
                         "01FE  00 00                                             ..\n");
}

// The dump without its closing block of table bytes (lines "01BE  ..." to
// "01FE  ..."), for tests about what comes before and after it.
std::string withoutTableBytes(const std::string& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const bool bytes = line.size() >= 6 && line.compare(0, 2, "01") == 0 &&
                           isxdigit(static_cast<unsigned char>(line[2])) &&
                           isxdigit(static_cast<unsigned char>(line[3])) &&
                           line.compare(4, 2, "  ") == 0;
        if (!bytes) kept += line + "\n";
    }
    return kept;
}

TEST(MbrDump, ImageFailures) {
    struct Case {
        const char* what;
        const char* entry;
        int image_bytes;  // -1: no image, -2: a directory in its place
        int status;
        std::string out;
        std::string err;
    };
    const std::string missing = "open(sdb_windows.img)\n   ^ERROR: 2, No such file or directory\n\n";
    const Case cases[] = {
        {"empty image", "-mbr", 0, 255,
         "printMBR() requested [512] bytes but ReadFile() returned 0 \n", ""},
        {"short image", "-mbr", 100, 255,
         "printMBR() requested [512] bytes but ReadFile() returned 100 \n", ""},
        {"one byte short", "-mbr", 511, 255,
         "printMBR() requested [512] bytes but ReadFile() returned 511 \n", ""},
        {"short image, gpt", "-gpt", 100, 255,
         "printMBR() requested [512] bytes but ReadFile() returned 100 \n", ""},
        {"missing image", "-mbr", -1, 2, missing, ""},
        {"a directory", "-mbr", -2, 21, "", "hHDD.read()\n   ^ERROR: 21, Is a directory\n\n"},
        {"a directory, gpt", "-gpt", -2, 21, "", "hHDD.read()\n   ^ERROR: 21, Is a directory\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.image_bytes >= 0) write_file(dir.file("sdb_windows.img"), std::string(c.image_bytes, 'm'));
        if (c.image_bytes == -2) {
            ASSERT_EQ(mkdir(dir.file("sdb_windows.img").c_str(), 0755), 0);
        }
        RunResult r = run_tarn({c.entry, "sdb_windows.img"}, in_dir(dir));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The first argument selects the dump in any letter case; the second, when
// given, names the image, and the rest of the command line is ignored.
// Anywhere else the word is a file name.
TEST(MbrDump, EntrySelection) {
    TempDir dir;
    write_file(dir.file("sdb_windows.img"), sector(0x11111111, {{0x80, 0x07, 2048, 204800}}));
    write_file(dir.file("other.img"), sector(0x33333333, {{0x00, 0x83, 63, 2048}}));
    write_file(dir.file("sda_gpt.img"), sector(0x22222222, {{0x00, 0xEE, 1, 0xFFFFFFFFu}}));
    const std::string rest = std::string("2") + kEmptyRow + "3" + kEmptyRow + "4" + kEmptyRow + "\n";
    const std::string mbr = headLines("AA55", "MBR", "11111111") +
                            "1 *  07  [      2048 -     206847][    204800     100    0]\n" + rest;
    const std::string other = headLines("AA55", "MBR", "33333333") +
                              "1    83  [        63 -       2110][      2048       1    0]\n" + rest;
    const std::string gpt = headLines("AA55", "MBR", "22222222") +
                            "1    EE  [         1 -          0][4294967295 2097151 2047]\n" + rest;
    // A one-sector image has no room for a GPT header.
    const std::string no_gpt =
        "!! primary GPT header at LBA 1: outside the disk\n!! no readable GPT header\n";
    const std::string hint = ":: a protective MBR: tarn -gpt lists the GUID partition table\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"-mbr"}, 0, mbr},
        {{"-MBR"}, 0, mbr},
        {{"-mBr", "other.img", "-v"}, 0, other},
        {{"-mbr", "sda_gpt.img"}, 0, gpt + hint},
        {{"-gpt"}, 254, gpt + no_gpt},
        {{"-Gpt"}, 254, gpt + no_gpt},
        {{"-GPT", "other.img", "sdb_windows.img"}, 254, other + no_gpt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = run_tarn(c.args, in_dir(dir));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(withoutTableBytes(r.out), c.out);
        EXPECT_EQ(r.err, "");
    }

    // As the second argument, -mbr names the second file of a compare.
    write_file(dir.file("a.bin"), "abc");
    RunResult r = run_tarn({"a.bin", "-mbr"}, in_dir(dir));
    EXPECT_NE(r.out.find("open(-mbr)\n   ^ERROR: 2, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MBR signature"), std::string::npos) << r.out;

    // A missing image named on the command line: its name in the open report.
    r = run_tarn({"-gpt", "nowhere.img"}, in_dir(dir));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "open(nowhere.img)\n   ^ERROR: 2, No such file or directory\n\n");
}

TEST(GptCrc, KnownVectors) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    // Continued in two pieces as over one.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(crc32(p, text.size()), 0x414FA339u);
    EXPECT_EQ(crc32(p + 10, text.size() - 10, crc32(p, 10)), 0x414FA339u);
}

// Partition names: UTF-16LE up to the first zero unit or the field's end;
// pairs joined, lone surrogates replaced, control characters escaped.
TEST(GptName, Utf16Decoding) {
    struct Case {
        const char* what;
        std::vector<uint16_t> units;
        std::wstring name;
    };
    const std::vector<uint16_t> full(36, 'x');
    std::vector<uint16_t> high_last(35, 'y');
    high_last.push_back(0xD800);
    const Case cases[] = {
        {"ASCII up to the zero unit", {'b', 'o', 'o', 't', 0, 'X'}, L"boot"},
        {"Cyrillic", {0x043A, 0x043E, 0x0440, 0x0435, 0x043D}, L"\x043A\x043E\x0440\x0435\x043D"},
        {"a pair", {'A', 0xD83D, 0xDE00, 'B'}, L"A\x1F600" L"B"},
        {"a lone high surrogate", {0xD83D, 'B'}, L"\xFFFD" L"B"},
        {"a lone low surrogate", {0xDE00}, L"\xFFFD"},
        {"a high surrogate in the last unit", high_last, std::wstring(35, L'y') + L"\xFFFD"},
        {"control characters", {'a', '\n', 0x7F, 0x9B, 'b'}, L"a\\x0A\\x7F\\x9B" L"b"},
        {"no zero unit", full, std::wstring(36, L'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        for (uint16_t u : c.units) {
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
        EXPECT_EQ(utf16Name(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), c.name);
    }
}

// ---- Tables made by sfdisk, checked against its JSON listing ----

bool haveSfdisk() { return run_shell("command -v sfdisk >/dev/null 2>&1").status == 0; }

// An image of the given size partitioned by sfdisk with script.
void makeTable(const std::string& path, uint64_t bytes, const std::string& script) {
    ASSERT_EQ(truncate_or_make(path, bytes), 0) << path;
    RunOptions o;
    o.stdin_data = script;
    RunResult r = run_command({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", path}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

nlohmann::json sfdiskTable(const std::string& path) {
    RunResult r = run_command({"sfdisk", "-J", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out)["partitiontable"];
}

// The partition number of an sfdisk node ("disk.img5", "/dev/loop3p5").
uint32_t nodeNumber(const std::string& node) {
    size_t at = node.size();
    while (at > 0 && isdigit(static_cast<unsigned char>(node[at - 1]))) --at;
    return static_cast<uint32_t>(std::stoul(node.substr(at)));
}

struct Row {
    uint32_t number;
    std::string mark;
    uint64_t first, last, sectors, mib;
    std::string type;  // MBR: two hex digits; GPT: the GUID
    std::string type_name, name;  // GPT only
};

// The MBR rows of a dump that are not empty entries:
// "N M  TT  [ FIRST -  LAST][ SECTORS  MIB  GIB]".
std::vector<Row> mbrRows(const std::string& out) {
    std::vector<Row> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned number = 0, type = 0;
        unsigned long long first, last, sectors, mib, gib;
        int at = 0, end = 0;
        if (sscanf(line.c_str(), "%u%n", &number, &at) != 1 || line.size() < static_cast<size_t>(at) + 2 ||
            line[at] != ' ')
            continue;
        const std::string mark = line.substr(at + 1, 1);
        if (sscanf(line.c_str() + at + 2, "  %2X  [%llu -%llu][%llu%llu%llu]%n", &type, &first, &last,
                   &sectors, &mib, &gib, &end) != 6 ||
            end == 0 || line.size() != static_cast<size_t>(at + 2 + end) || type == 0)
            continue;
        char hex[9];
        snprintf(hex, sizeof hex, "%02X", type);
        rows.push_back({number, mark, first, last, sectors, mib, hex, "", ""});
    }
    return rows;
}

// "  N [ FIRST -  LAST][ SECTORS  MIB] GUID[ TYPE-NAME-PADDED-TO-20 NAME]".
std::vector<Row> gptRows(const std::string& out) {
    std::vector<Row> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned number = 0;
        unsigned long long first, last, sectors, mib;
        int end = 0;
        if (sscanf(line.c_str(), "%u [%llu -%llu][%llu%llu] %n", &number, &first, &last, &sectors,
                   &mib, &end) != 5 ||
            end == 0 || line.size() < static_cast<size_t>(end) + 36)
            continue;
        const std::string guid = line.substr(end, 36);
        bool is_guid = true;
        for (size_t i = 0; i < guid.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            is_guid = is_guid && (dash ? guid[i] == '-' : isxdigit(static_cast<unsigned char>(guid[i])) != 0);
        }
        if (!is_guid) continue;
        const std::string rest = line.size() > static_cast<size_t>(end) + 37 ? line.substr(end + 37) : "";
        std::string type_name = rest.substr(0, 20);
        type_name.erase(type_name.find_last_not_of(' ') + 1);
        rows.push_back({number, "", first, last, sectors, mib, guid, type_name,
                        rest.size() > 21 ? rest.substr(21) : ""});
    }
    return rows;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every MBR partition of the sfdisk listing, in its order, equals a row.
void expectMbrAgrees(const nlohmann::json& table, const std::string& out) {
    const uint64_t ss = table["sectorsize"];
    const std::vector<Row> rows = mbrRows(out);
    const auto& parts = table["partitions"];
    ASSERT_EQ(rows.size(), parts.size()) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& p = parts[i];
        SCOPED_TRACE("partition " + std::to_string(rows[i].number));
        const uint64_t start = p["start"], size = p["size"];
        EXPECT_EQ(rows[i].number, nodeNumber(p["node"]));
        EXPECT_EQ(rows[i].first, start);
        EXPECT_EQ(rows[i].last, start + size - 1);
        EXPECT_EQ(rows[i].sectors, size);
        EXPECT_EQ(rows[i].mib, size * ss >> 20);
        EXPECT_EQ(std::stoul(rows[i].type, nullptr, 16), std::stoul(p["type"].get<std::string>(), nullptr, 16));
        EXPECT_EQ(rows[i].mark, p.value("bootable", false) ? "*" : " ");
    }
}

// The short names of the common types, as the listing is to give them.
const std::map<std::string, std::string> kTypeNames = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
};

void expectGptAgrees(const nlohmann::json& table, const std::string& out) {
    const uint64_t ss = table["sectorsize"];
    EXPECT_NE(out.find(std::to_string(ss) + "-byte sectors, disk GUID " +
                       upper(table["id"].get<std::string>()) + "\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("usable LBA " + std::to_string(table["firstlba"].get<uint64_t>()) + " - " +
                       std::to_string(table["lastlba"].get<uint64_t>()) + ","),
              std::string::npos) << out;
    const std::vector<Row> rows = gptRows(out);
    const auto& parts = table["partitions"];
    ASSERT_EQ(rows.size(), parts.size()) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& p = parts[i];
        SCOPED_TRACE("partition " + std::to_string(rows[i].number));
        const uint64_t start = p["start"], size = p["size"];
        const std::string type = upper(p["type"].get<std::string>());
        EXPECT_EQ(rows[i].number, nodeNumber(p["node"]));
        EXPECT_EQ(rows[i].first, start);
        EXPECT_EQ(rows[i].last, start + size - 1);
        EXPECT_EQ(rows[i].sectors, size);
        EXPECT_EQ(rows[i].mib, size * ss >> 20);
        EXPECT_EQ(rows[i].type, type);
        EXPECT_EQ(rows[i].type_name, kTypeNames.count(type) ? kTypeNames.at(type) : "");
        EXPECT_EQ(rows[i].name, p.value("name", ""));
    }
}

// Primaries, an extended partition and three logical partitions in it (so
// that one link leaves a record that is not the first).
const char* const kMbrScript =
    "label: dos\nlabel-id: 0x5eed1234\n"
    "start=2048, size=4096, type=83, bootable\n"
    "start=6144, size=2048, type=82\n"
    "start=8192, size=16384, type=5\n"
    "start=10240, size=4096, type=83\n"
    "start=16384, size=2048, type=7\n"
    "start=20480, size=4096, type=83\n"
    "start=24576, size=4096, type=c\n";
constexpr uint64_t kMbrDiskBytes = 16 << 20;
// The extended boot records sfdisk writes for kMbrScript: one before each
// logical partition, at the extended partition's start, at 14336 and at
// 18432.
constexpr uint64_t kFirstEbr = 8192;
constexpr uint64_t kSecondEbr = 14336;

// Five partitions of the common types, with names (one not in ASCII, one
// empty) and one of a type without short name.
const char* const kGptScript =
    "label: gpt\nlabel-id: 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\n"
    "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system partition\"\n"
    "size=1024, type=21686148-6449-6E6F-744E-656564454649, name=\"bios\"\n"
    "size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"корен ü\"\n"
    "size=2048, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F, name=\"swap\"\n"
    "size=3072, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
    "size=1024, type=933AC7E1-2EB4-4F13-B844-0E14E2AEF915, name=\"home\"\n";
constexpr uint64_t kGptDiskBytes = 16 << 20;

TEST(PartitionDump, MbrChainAgreesWithSfdisk) {
    if (!haveSfdisk()) GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
    TempDir dir;
    const std::string img = dir.file("disk.img");
    makeTable(img, kMbrDiskBytes, kMbrScript);
    const nlohmann::json table = sfdiskTable(img);
    ASSERT_EQ(table["partitions"].size(), 7u);

    struct Case {
        const char* what;
        RunOptions opts;
    };
    RunOptions as_file = in_dir(dir);
    RunOptions seekable_stdin = in_dir(dir);
    seekable_stdin.stdin_path = img;
    RunOptions piped = in_dir(dir);
    piped.stdin_data = read_file(img);
    const Case cases[] = {{"file", as_file}, {"stdin from the file", seekable_stdin}, {"pipe", piped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_tarn({"-mbr", c.opts.stdin_data.empty() && c.opts.stdin_path.empty() ? img : "-"}, c.opts);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Disk signature: 5EED1234\n"), std::string::npos) << r.out;
        expectMbrAgrees(table, r.out);
    }

    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    LoopDevice loop(img, true);
    ASSERT_TRUE(loop.ok()) << loop.error();
    RunResult r = run_tarn({"-mbr", loop.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectMbrAgrees(sfdiskTable(loop.path()), r.out);
}

TEST(PartitionDump, GptAgreesWithSfdisk) {
    if (!haveSfdisk()) GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
    TempDir dir;
    const std::string img = dir.file("gpt.img");
    makeTable(img, kGptDiskBytes, kGptScript);
    const nlohmann::json table = sfdiskTable(img);
    ASSERT_EQ(table["partitions"].size(), 6u);

    RunOptions piped = in_dir(dir);
    piped.stdin_data = read_file(img);
    for (const RunOptions* opts : {&piped, static_cast<RunOptions*>(nullptr)}) {
        SCOPED_TRACE(opts ? "pipe" : "file");
        RunResult r = opts ? run_tarn({"-gpt", "-"}, *opts) : run_tarn({"-gpt", img});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("!!"), std::string::npos) << r.out;
        // The protective MBR first: one entry of type EE over the disk.
        const std::vector<Row> mbr = mbrRows(r.out);
        ASSERT_EQ(mbr.size(), 1u) << r.out;
        EXPECT_EQ(mbr[0].type, "EE");
        EXPECT_EQ(mbr[0].first, 1u);
        EXPECT_EQ(mbr[0].last, kGptDiskBytes / 512 - 1);
        EXPECT_NE(r.out.find("GPT header at LBA 1: revision 1.0, 512-byte sectors"),
                  std::string::npos);
        expectGptAgrees(table, r.out);
    }

    // A 4096-byte-sector device partitioned through the device itself; then
    // its image file, whose sectors are found from where its header lies.
    if (!is_root()) GTEST_SKIP() << "loop devices need root";
    const std::string img4k = dir.file("gpt4k.img");
    ASSERT_EQ(truncate_or_make(img4k, 64 << 20), 0);
    RunResult attach = run_command({"losetup", "-f", "--show", "-b", "4096", img4k});
    ASSERT_EQ(attach.status, 0) << attach.err;
    const std::string dev = attach.out.substr(0, attach.out.find('\n'));
    struct Detach {
        std::string dev;
        ~Detach() { run_command({"losetup", "-d", dev}); }
    } detach{dev};
    RunOptions script;
    script.stdin_data = kGptScript;
    RunResult made = run_command({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", dev}, script);
    ASSERT_EQ(made.status, 0) << made.err;
    const nlohmann::json table4k = sfdiskTable(dev);
    ASSERT_EQ(table4k["sectorsize"], 4096);
    for (const std::string& source : {dev, img4k}) {
        SCOPED_TRACE(source);
        RunResult r = run_tarn({"-gpt", source});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("!!"), std::string::npos) << r.out;
        expectGptAgrees(table4k, r.out);
        // The protective entry counts 4096-byte sectors too.
        const std::vector<Row> mbr = mbrRows(r.out);
        ASSERT_EQ(mbr.size(), 1u);
        EXPECT_EQ(mbr[0].last, (64u << 20) / 4096 - 1);
        EXPECT_EQ(mbr[0].mib, 63u);
    }
}

void patch(const std::string& path, uint64_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string le32Bytes(uint32_t v) {
    std::string s(4, '\0');
    putLe32(s, 0, v);
    return s;
}

// A damaged primary header or entry array: one line for the failed check,
// the listing from the intact copy, and the damage status. Damage to both
// headers lists nothing.
TEST(PartitionDump, DamagedGpt) {
    if (!haveSfdisk()) GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
    TempDir dir;
    const std::string good = dir.file("good.img");
    makeTable(good, kGptDiskBytes, kGptScript);
    const nlohmann::json table = sfdiskTable(good);
    const std::string image = read_file(good);
    const uint64_t last_lba = kGptDiskBytes / 512 - 1;

    struct Damage {
        uint64_t at;
        std::string bytes;
    };
    struct Case {
        const char* what;
        std::vector<Damage> damage;
        std::string lines;  // the lines before the GPT listing
        bool listed;
        // A damaged primary makes a stream be read to its end for the
        // backup; a valid one does not, so damage to the backup alone is
        // not seen there.
        bool in_a_pipe_too;
    };
    const std::string last = std::to_string(last_lba);
    const Case cases[] = {
        {"primary header field", {{512 + 60, "X"}},
         "!! primary GPT header at LBA 1: header CRC32 ", true, true},
        {"primary signature", {{512, "EFI PARX"}},
         "!! primary GPT header at LBA 1: no signature \"EFI PART\"\n"
         ":: listing the backup header at LBA " + last + "\n", true, true},
        {"primary entry name", {{1024 + 56, "Z"}},
         "!! primary GPT entries at LBA 2: entries CRC32 ", true, false},
        {"backup header", {{last_lba * 512 + 60, "X"}},
         "!! backup GPT header at LBA " + last + ": header CRC32 ", true, false},
        {"both headers", {{512, "EFI PARX"}, {last_lba * 512, "EFI PARX"}},
         "!! primary GPT header at LBA 1: no signature \"EFI PART\"\n"
         "!! backup GPT header at LBA " + last + ": no signature \"EFI PART\"\n"
         "!! no readable GPT header\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("damaged.img");
        write_file(img, image);
        for (const Damage& d : c.damage) patch(img, d.at, d.bytes);
        RunOptions piped;
        piped.stdin_data = read_file(img);
        for (const bool pipe : {false, true}) {
            if (pipe && !c.in_a_pipe_too) continue;
            SCOPED_TRACE(pipe ? "pipe" : "file");
            RunResult r = pipe ? run_tarn({"-gpt", "-"}, piped) : run_tarn({"-gpt", img});
            EXPECT_EQ(r.status, 254) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            const size_t bytes_end = r.out.find("01FE  55 AA");
            ASSERT_NE(bytes_end, std::string::npos) << r.out;
            const std::string after = r.out.substr(r.out.find('\n', bytes_end) + 1);
            EXPECT_EQ(after.substr(0, c.lines.size()), c.lines) << after;
            EXPECT_EQ(std::count(after.begin(), after.end(), '!'),
                      std::count(c.lines.begin(), c.lines.end(), '!'))
                << "one line per failed check\n" << after;
            if (c.listed)
                expectGptAgrees(table, r.out);
            else
                EXPECT_TRUE(gptRows(r.out).empty()) << r.out;
        }
    }

    // The CRC line gives the stored and the computed value.
    const std::string img = dir.file("damaged.img");
    write_file(img, image);
    patch(img, 512 + 60, "X");
    char expected[80];
    snprintf(expected, sizeof expected, "header CRC32 %08X, computed ", getLe32(image, 512 + 16));
    RunResult r = run_tarn({"-gpt", img});
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":: listing the backup header at LBA " + last + "\n"), std::string::npos);
}

// An extended chain that loops, leaves the disk or reaches a sector without
// signature: the logical partitions before the fault, then one line, the
// damage status, and no hang (every run has a short time limit).
TEST(PartitionDump, BrokenExtendedChain) {
    if (!haveSfdisk()) GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
    TempDir dir;
    const std::string good = dir.file("good.img");
    makeTable(good, kMbrDiskBytes, kMbrScript);
    const std::string image = read_file(good);
    // The link entry of an extended boot record: the second of its table.
    const uint64_t first_link = kFirstEbr * 512 + 446 + 16;
    const uint64_t second_link = kSecondEbr * 512 + 446 + 16;
    struct Case {
        const char* what;
        uint64_t at;
        std::string bytes;
        uint32_t logicals;  // listed before the line
        std::string line;
    };
    const Case cases[] = {
        {"second record links back to the first", second_link + 4,
         std::string("\x05\xFE\xFF\xFF", 4) + le32Bytes(0) + le32Bytes(2048), 2,
         "!! extended boot record at LBA 8192: read before, the chain loops and ends here\n"},
        {"first record links to itself", first_link + 8, le32Bytes(0) + le32Bytes(1), 1,
         "!! extended boot record at LBA 8192: read before, the chain loops and ends here\n"},
        {"link past the end of the disk", first_link + 8, le32Bytes(0x7FFFFFF0), 1,
         "!! extended boot record at LBA 2147491824: outside the disk (32768 sectors), the chain "
         "ends here\n"},
        {"link to a sector without signature", first_link + 8, le32Bytes(100), 1,
         "!! extended boot record at LBA 8292: no boot signature, the chain ends here\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("broken.img");
        write_file(img, image);
        patch(img, c.at, c.bytes);
        RunOptions file = in_dir(dir);
        file.timeout_s = 20;
        RunOptions piped = file;
        piped.stdin_data = read_file(img);
        for (const RunOptions* opts : {&file, &piped}) {
            const bool pipe = opts == &piped;
            SCOPED_TRACE(pipe ? "pipe" : "file");
            RunResult r = run_tarn({"-mbr", pipe ? "-" : img}, *opts);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 254) << r.out << r.err;
            const std::vector<Row> rows = mbrRows(r.out);
            ASSERT_EQ(rows.size(), 4u + c.logicals) << r.out;
            EXPECT_EQ(rows.back().number, 4u + c.logicals);
            std::string line = c.line;
            // The size of a stream is not known: the line says only where.
            const size_t count_at = line.find(" (");
            if (pipe && count_at != std::string::npos)
                line.erase(count_at, line.find(')', count_at) + 1 - count_at);
            // The last line before the closing table bytes.
            EXPECT_NE(r.out.find("\n" + line + "\n01BE  "), std::string::npos) << r.out;
        }
    }
}

// ---- GPT places that pass the disk or 64 bits ----

void putLe64(std::string& s, size_t at, uint64_t v) {
    putLe32(s, at, static_cast<uint32_t>(v));
    putLe32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// A disk image of `sectors` sectors of ss bytes with a protective MBR and
// both GPT headers, 128 entries of 128 bytes after the primary and before
// the backup, each array holding one partition [first, last] (type GUID all
// 0xAB, no name). The primary's other-header and entry-array LBAs are
// alternate and entries_lba, and its last usable LBA last_usable (0: the
// one before the backup's array), its CRCs computed over what it holds.
std::string gptImage(uint32_t ss, uint64_t sectors, uint64_t first, uint64_t last,
                     uint64_t alternate, uint64_t entries_lba, uint64_t last_usable = 0) {
    const uint64_t array_sectors = 128 * 128 / ss;
    std::string image(sectors * ss, '\0');
    image.replace(0, 512, sector(0, {{0x00, 0xEE, 1, static_cast<uint32_t>(sectors - 1)}}));
    std::string array(128 * 128, '\0');
    for (int i = 0; i < 16; ++i) array[i] = '\xAB';
    array[16] = '\x01';  // the partition's own GUID
    putLe64(array, 32, first);
    putLe64(array, 40, last);
    const uint32_t array_crc = crc32(reinterpret_cast<const uint8_t*>(array.data()), array.size());
    auto header = [&](uint64_t my_lba, uint64_t other, uint64_t at, uint64_t usable_end) {
        std::string h(ss, '\0');
        h.replace(0, 8, "EFI PART");
        putLe32(h, 8, 0x00010000);
        putLe32(h, 12, 92);
        putLe64(h, 24, my_lba);
        putLe64(h, 32, other);
        putLe64(h, 40, 2 + array_sectors);
        putLe64(h, 48, usable_end ? usable_end : sectors - 2 - array_sectors);
        h[56] = '\x5A';  // disk GUID
        putLe64(h, 72, at);
        putLe32(h, 80, 128);
        putLe32(h, 84, 128);
        putLe32(h, 88, array_crc);
        putLe32(h, 16, crc32(reinterpret_cast<const uint8_t*>(h.data()), 92));
        return h;
    };
    const uint64_t last_lba = sectors - 1;
    image.replace(ss, ss, header(1, alternate, entries_lba, last_usable));
    image.replace(2 * ss, array.size(), array);
    image.replace((last_lba - array_sectors) * ss, array.size(), array);
    image.replace(last_lba * ss, ss, header(last_lba, 1, last_lba - array_sectors, 0));
    return image;
}

// A header or entry array whose byte offset passes 64 bits is outside the
// disk, not the sector the wrapped product points at (the primary header,
// the MBR); an entry over every LBA counts 2^64 sectors, not 0; an entry
// past the end of the image gets its own line.
TEST(PartitionDump, GptPlacesOutsideTheDisk) {
    constexpr uint64_t kSectors = 128;
    struct Case {
        const char* what;
        uint32_t ss;
        uint64_t first, last, alternate, entries_lba, last_usable;
        std::vector<std::string> lines;  // each in the output
        bool pipe_too;  // a stream is read to its end only for a damaged primary
    };
    const uint64_t top = UINT64_MAX;
    const std::string all_lbas = "  1 [         0 - 18446744073709551615][18446744073709551616 %s] "
                                 "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB\n";
    auto row = [&](const char* mib) {
        std::string text = all_lbas;
        text.replace(text.find("%s"), 2, mib);
        return text;
    };
    const Case cases[] = {
        {"other header at 2^55 + 1 (wraps to byte 512)", 512, 40, 50, 0x0080000000000001ull, 2, 0,
         {"!! backup GPT header at LBA 36028797018963969: outside the disk\n",
          "usable LBA 34 - 94, other header at LBA 36028797018963969, 128 entries of 128 bytes at "
          "LBA 2\n",
          "  1 [        40 -         50][        11        0] ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB\n"},
         false},
        {"other header at 2^52 + 1, 4096-byte sectors (wraps to byte 4096)", 4096, 10, 20,
         0x0010000000000001ull, 2, 0,
         {"!! backup GPT header at LBA 4503599627370497: outside the disk\n"}, false},
        {"entries at LBA 2^55 (wraps to byte 0)", 512, 40, 50, kSectors - 1, uint64_t{1} << 55, 0,
         {"!! primary GPT entries at LBA 36028797018963968: outside the disk\n"},
         true},
        {"entries at the last file offset", 512, 40, 50, kSectors - 1, (uint64_t{1} << 54) - 1, 0,
         {"!! primary GPT entries at LBA 18014398509481983: outside the disk\n"}, true},
        {"an entry over every LBA", 512, 0, top, kSectors - 1, 2, 0,
         {row("9007199254740992"), "!! partition 1: outside the usable LBA 34 - 94\n"}, false},
        {"an entry over every LBA, 4096-byte sectors", 4096, 0, top, kSectors - 1, 2, 0,
         {row("72057594037927936")}, false},
        // A header made for a larger disk than the image holds.
        {"an entry past the end of the disk", 512, 40, kSectors + 5, 1000, 2, 966,
         {"!! backup GPT header at LBA 1000: outside the disk\n",
          "!! partition 1: outside the disk (128 sectors)\n"}, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = dir.file("disk.img");
        write_file(img, gptImage(c.ss, kSectors, c.first, c.last, c.alternate, c.entries_lba,
                                 c.last_usable));
        RunOptions piped;
        piped.stdin_data = read_file(img);
        for (const bool pipe : {false, true}) {
            if (pipe && !c.pipe_too) continue;
            SCOPED_TRACE(pipe ? "pipe" : "file");
            RunResult r = pipe ? run_tarn({"-gpt", "-"}, piped) : run_tarn({"-gpt", img});
            EXPECT_EQ(r.status, 254) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            for (const std::string& line : c.lines)
                EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
            // Nothing was read from a wrapped place: no header at LBA 1
            // read as the backup, no array read from the MBR.
            EXPECT_EQ(r.out.find("gives its own place"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("entries CRC32"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
