// Fuzz target: the reader of rescue maps (tds_map::parse). A map it takes
// must hold areas in canonical form (contiguous from 0, none empty, none
// passing 2^64, neighbours of different statuses), and must read back the
// same from the text it is saved as.
#include "app/pipeline/tds_map.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tds_map map;
    if (map.parse(text) != 0) {
        if (!map.areas.empty()) fuzz_fail("a refused map left areas");
        return -1;
    }
    uint64_t end = 0;
    for (size_t i = 0; i < map.areas.size(); ++i) {
        const tds_map_area& a = map.areas[i];
        if (a.position != end) fuzz_fail("areas not contiguous from 0");
        if (a.size == 0) fuzz_fail("an empty area");
        if (a.position + a.size < a.position) fuzz_fail("an area past 2^64");
        if (i > 0 && map.areas[i - 1].status == a.status) fuzz_fail("equal neighbours not merged");
        end = a.position + a.size;
    }
    tds_map again;
    if (again.parse(map.text("tarn src dst -Write -map")) != 0) fuzz_fail("a saved map does not read back");
    if (again.current_pos != map.current_pos || again.current_status != map.current_status ||
        again.areas.size() != map.areas.size())
        fuzz_fail("a saved map reads back different");
    for (size_t i = 0; i < map.areas.size(); ++i)
        if (again.areas[i].position != map.areas[i].position || again.areas[i].size != map.areas[i].size ||
            again.areas[i].status != map.areas[i].status)
            fuzz_fail("a saved map reads back different areas");
    return 0;
}

FuzzTarget fuzz_target() {
    FuzzTarget t;
    tds_map m;
    m.set(0, 0x100000, '+');
    m.set(0x100000, 0x1000, '-');
    m.set(0x101000, 0x8FF000, '+');
    m.set(0xA00000, 0x600000, '?');
    m.current_pos = 0xA00000;
    t.seeds = {
        m.text("tarn /dev/sdb disk.img -Write -map"),
        "# Mapfile. Created by GNU ddrescue\n# current_pos  current_status  current_pass\n"
        "0x00000000     +               1\n#      pos        size  status\n"
        "0x00000000  0x00010000  +\n0x00010000  0x00000200  *\n0x00010200  0x00000200  /\n"
        "0x00010400  0x0000FC00  -\n",
        "0 ? 1\n0 512 ?\n512 512 +\n",
        // Areas that end one byte before 2^64, and one that would pass it.
        "0 ? 1\n0 0xFFFFFFFFFFFFFF00 +\n0xFFFFFFFFFFFFFF00 0xFF -\n",
        "0 ? 1\n0 0xFFFFFFFFFFFFFFFF +\n0xFFFFFFFFFFFFFFFF 2 -\n",
    };
    t.tokens = {"0x", "0x00000000", "0xFFFFFFFFFFFFFFFF", "  ", " + ", " - ", " ? ", " * ", " / ",
                "\n", "# ", "\t", "\r"};
    t.max_bytes = 4096;
    return t;
}
