// The rescue map: building it area by area, and reading maps back, as tarn
// writes them and as ddrescue writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pipeline/tds_map.h"

namespace {

std::string areas_of(const tds_map& m) {
    std::string out;
    for (const tds_map_area& a : m.areas)
        out += std::to_string(a.position) + "+" + std::to_string(a.size) + a.status + " ";
    return out;
}

TEST(RescueMapBuild, AreasSplitMergeAndGrow) {
    struct Step {
        uint64_t position, size;
        char status;
        const char* expected;
    };
    // One map built step by step; after each step its areas.
    const std::vector<Step> steps{
        {100, 50, '+', "0+100? 100+50+ "},             // a gap before grows as not tried
        {150, 50, '+', "0+100? 100+100+ "},            // touching equal areas merge
        {120, 10, '-', "0+100? 100+20+ 120+10- 130+70+ "},  // a hole splits an area
        {0, 100, '+', "0+120+ 120+10- 130+70+ "},      // replaces and merges on the left
        {110, 30, '-', "0+110+ 110+30- 140+60+ "},     // covers a hole and more
        {0, 200, '+', "0+200+ "},                      // covers everything
        {250, 10, '-', "0+200+ 200+50? 250+10- "},
    };
    tds_map m;
    for (const Step& s : steps) {
        m.set(s.position, s.size, s.status);
        EXPECT_EQ(areas_of(m), s.expected) << s.position << " " << s.size << s.status;
    }
    EXPECT_EQ(m.resume_position(), 200u);
    EXPECT_EQ(m.count('-', m.end()), 1u);
    EXPECT_EQ(m.bytes('+', 100), 100u);
}

TEST(RescueMapRead, MapsOfDdrescueAndOfTarn) {
    // As ddrescue 1.27 wrote it for an image with one unreadable 4 KiB range.
    const std::string ddrescue =
        "# Mapfile. Created by GNU ddrescue version 1.27\n"
        "# Command line: ddrescue -d mnt/disk.img dd.out dd.map\n"
        "# Start time:   2026-12-18 21:09:30\n"
        "# Current time: 2026-12-18 21:09:30\n"
        "# Finished\n"
        "# current_pos  current_status  current_pass\n"
        "0x02500C00     +               1\n"
        "#      pos        size  status\n"
        "0x00000000  0x02500000  +\n"
        "0x02500000  0x00001000  -\n"
        "0x02501000  0x01AFF000  +\n";
    tds_map m;
    ASSERT_EQ(m.parse(ddrescue), 0);
    EXPECT_EQ(areas_of(m), "0+38797312+ 38797312+4096- 38801408+28307456+ ");
    EXPECT_EQ(m.current_pos, 0x02500C00u);
    EXPECT_EQ(m.resume_position(), 64u << 20);

    // Areas another run did not finish count as not read: the resume starts at the first.
    ASSERT_EQ(m.parse("0x0 ?\n0x0 0x1000 +\n0x1000 0x200 *\n0x1200 0x200 /\n0x1400 0x100 ?\n"), 0);
    EXPECT_EQ(m.resume_position(), 0x1000u);

    // What tarn writes reads back the same.
    tds_map written;
    written.set(0, 0x100000, '+');
    written.set(0x3000, 0x200, '-');
    written.set(0x100000, 0x5000, '?');
    written.current_pos = 0x100000;
    tds_map back;
    ASSERT_EQ(back.parse(written.text("tarn a b -Write -map")), 0);
    EXPECT_EQ(areas_of(back), areas_of(written));
    EXPECT_EQ(back.current_pos, 0x100000u);
    EXPECT_EQ(back.current_status, '?');
}

TEST(RescueMapRead, RefusesWhatIsNoMap) {
    const char* texts[] = {
        "",                                            // no current-position line
        "# only comments\n",
        "0x0 +\n0x0 0x100 +\n0x200 0x100 -\n",         // a gap between areas
        "0x0 +\n0x100 0x100 +\n",                      // does not start at 0
        "0x0 +\n0x0 0x100 x\n",                        // unknown status
        "0x0 +\n0x0 0x0 +\n",                          // empty area
        "0x0 +\n0x0 0x100 + extra\n",                  // trailing words
        "garbage\n",
    };
    for (const char* text : texts) {
        tds_map m;
        EXPECT_EQ(m.parse(text), -1) << text;
        EXPECT_TRUE(m.areas.empty()) << text;
    }
}

// The command line goes into the header as one comment line, whatever bytes
// the names hold, and the map reads back.
TEST(RescueMapWrite, CommandLineEscapedInTheHeader) {
    tds_map m;
    m.set(0, 0x1000, '+');
    const std::string text = m.text("tarn 'a\nb' c\\d \r\x01 -Write -map");
    EXPECT_NE(text.find("# Command line: tarn 'a\\nb' c\\\\d \\x0D\\x01 -Write -map\n"), std::string::npos)
        << text;
    tds_map back;
    ASSERT_EQ(back.parse(text), 0) << back.problem;
    EXPECT_EQ(areas_of(back), areas_of(m));
}

// What parse refuses, it says.
TEST(RescueMapRead, SaysWhatIsWrong) {
    const std::string head = "0x0 ?\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0x0 0x100 +\n0x80 0x100 -\n", "line 3: an area that overlaps or comes before the one above it"},
        {"0x100 0x100 +\n", "line 2: the first area does not start at 0"},
        {"0x0 0x100 +\n0x200 0x100 -\n", "line 3: a gap after the area above it"},
        {"0x0 0xFFFFFFFFFFFFFF00 +\n0xFFFFFFFFFFFFFF00 0x100 -\n", "line 3: an area past 2^64 bytes"},
        {"0x0 0x10000000000000000 +\n", "line 2: no area (position, size, status)"},
        // Zero bytes, as ddrescue refuses them: a line of them between two
        // areas or at the end, after blanks, or behind an area.
        {std::string("0x0 0x100 +\n\0\0\0\n0x100 0x200 +\n", 30), "line 3: a zero byte"},
        {std::string("0x0 0x100 +\n\0\0\0\0", 16), "line 3: a zero byte"},
        {std::string("0x0 0x100 +\n \t\0\n", 16), "line 3: a zero byte"},
        {std::string("0x0 0x100 +\0\n", 13), "line 2: a zero byte"},
        {std::string("\0x0 ?\n", 6), "line 1: a zero byte"},
    };
    for (const auto& [areas, problem] : cases) {
        tds_map m;
        EXPECT_EQ(m.parse(areas[0] == '\0' ? areas : head + areas), -1) << areas;
        EXPECT_EQ(m.problem, problem) << areas;
    }
    // A zero byte in a comment is only a comment's byte, and a carriage
    // return before each line end is a blank.
    tds_map m;
    EXPECT_EQ(m.parse(std::string("# co\0mment\n0x0 +\r\n0x0 0x300 +\r\n", 31)), 0) << m.problem;
    EXPECT_EQ(m.end(), 0x300u);
}

}  // namespace
