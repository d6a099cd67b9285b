// The one hexadecimal encoder: bytes as pairs, one byte in either case,
// numbers with a minimum width.
#include <gtest/gtest.h>

#include <string>

#include "app/report/hex_text.h"

namespace {

TEST(HexText, BytesNumbersAndCase) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_text(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(hex_text(std::string("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(hex_text(bytes, 0), "");
    std::string out = "x";
    append_hex_byte(out, 0xab);
    append_hex_byte(out, 0xab, /*upper=*/true);
    EXPECT_EQ(out, "xabAB");
    struct {
        uint64_t value;
        unsigned width;
        const char* text;
    } numbers[] = {{0, 2, "00"}, {0, 0, "0"}, {0x1f, 8, "0000001f"}, {0xdeadbeef, 2, "deadbeef"},
                   {UINT64_MAX, 8, "ffffffffffffffff"}, {5, 20, "0000000000000005"}};
    for (const auto& n : numbers) {
        std::string text;
        append_hex_number(text, n.value, n.width);
        EXPECT_EQ(text, n.text) << n.value;
    }
}

}  // namespace
