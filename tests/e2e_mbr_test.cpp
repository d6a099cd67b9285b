// The partition table dump of the built binary ("tarn -mbr", "tarn -gpt"):
// images crafted in a fresh working directory, exact output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tests/support/run_tarn.h"

namespace {

const char* const kHeading = "# b type [ START LBA -    END LBA][   SECTORS      MB   GB]\n";
const char* const kEmptyRow = "    00  [         0 -          0][         0       0    0]\n";

void putLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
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
    // The closing text starts with the status byte 0x80, which does not
    // decode in a UTF-8 locale: only the line end before it remains.
    EXPECT_EQ(r.out, headLines("AA55", "MBR", "12345678") +
                         "1 *  07  [      2048 -     206847][    204800     100    0]\n"
                         "2    83  [4294963200 -       4095][      8192       4    0]\n"
                         "3" + kEmptyRow +
                         "4 ?  0C  [         1 -          0][4294967295 2097151 2047]\n"
                         "\n");
    EXPECT_EQ(r.err, "");
}

// No 0x55 0xAA: "unknown" and the real two bytes; every entry still listed.
// The table is printable text without a zero byte, so the closing text runs
// to the end of the sector and no further.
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
                         "\n" + table + "xy");

    // An inactive first entry: the closing text is only the line end.
    write_file(dir.file("sdb_windows.img"), sector(0, {{0x00, 0x07, 63, 4096}}, '\x00', '\x00'));
    r = run_tarn({"-mbr"}, in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, headLines("0000", "unknown", "00000000") +
                         "1    07  [        63 -       4158][      4096       2    0]\n"
                         "2" + kEmptyRow + "3" + kEmptyRow + "4" + kEmptyRow + "\n");
}

TEST(MbrDump, ImageFailures) {
    struct Case {
        const char* what;
        int image_bytes;  // -1: no image, -2: a directory in its place
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"empty image", 0, 255, "printMBR() requested [512] bytes but ReadFile() returned 0 ", ""},
        {"short image", 100, 255, "printMBR() requested [512] bytes but ReadFile() returned 100 ",
         ""},
        {"one byte short", 511, 255,
         "printMBR() requested [512] bytes but ReadFile() returned 511 ", ""},
        {"missing image", -1, 2, "open(sdb_windows.img)\n   ^ERROR: 2, No such file or directory\n\n",
         ""},
        {"a directory", -2, 21, "", "hHDD.read()\n   ^ERROR: 21, Is a directory\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.image_bytes >= 0) write_file(dir.file("sdb_windows.img"), std::string(c.image_bytes, 'm'));
        if (c.image_bytes == -2) {
            ASSERT_EQ(mkdir(dir.file("sdb_windows.img").c_str(), 0755), 0);
        }
        RunResult r = run_tarn({"-mbr"}, in_dir(dir));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The first argument selects the dump in any letter case, and the rest of the
// command line is ignored; -gpt reads its own image. Anywhere else the word is
// a file name.
TEST(MbrDump, EntrySelection) {
    TempDir dir;
    write_file(dir.file("sdb_windows.img"), sector(0x11111111, {{0x80, 0x07, 2048, 204800}}));
    write_file(dir.file("sda_gpt.img"), sector(0x22222222, {{0x00, 0xEE, 1, 0xFFFFFFFFu}}));
    const std::string mbr = headLines("AA55", "MBR", "11111111") +
                            "1 *  07  [      2048 -     206847][    204800     100    0]\n" + "2" +
                            kEmptyRow + "3" + kEmptyRow + "4" + kEmptyRow + "\n";
    const std::string gpt = headLines("AA55", "MBR", "22222222") +
                            "1    EE  [         1 -          0][4294967295 2097151 2047]\n" + "2" +
                            kEmptyRow + "3" + kEmptyRow + "4" + kEmptyRow + "\n";
    struct Case {
        std::vector<std::string> args;
        const std::string* out;
    };
    const Case cases[] = {
        {{"-mbr"}, &mbr},       {{"-MBR"}, &mbr}, {{"-mBr", "other.img", "-v"}, &mbr},
        {{"-gpt"}, &gpt},       {{"-Gpt"}, &gpt}, {{"-GPT", "-mbr"}, &gpt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run_tarn(c.args, in_dir(dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, *c.out);
        EXPECT_EQ(r.err, "");
    }

    // As the second argument, -mbr names the second file of a compare.
    write_file(dir.file("a.bin"), "abc");
    RunResult r = run_tarn({"a.bin", "-mbr"}, in_dir(dir));
    EXPECT_NE(r.out.find("open(-mbr)\n   ^ERROR: 2, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MBR signature"), std::string::npos) << r.out;
}

}  // namespace
