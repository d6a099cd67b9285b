// Hexadecimal text of bytes and numbers.
#include "app/report/hex_text.h"

namespace {

const char LOWER[] = "0123456789abcdef";
const char UPPER[] = "0123456789ABCDEF";

}  // namespace

void append_hex_byte(std::string& out, uint8_t byte, bool upper) {
    const char* digits = upper ? UPPER : LOWER;
    // The high half of the byte goes first: 0xA7 gives "a7", or "A7" with upper.
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

std::string hex_text(const uint8_t* bytes, size_t length) {
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) append_hex_byte(out, bytes[i]);
    return out;
}

std::string hex_text(const std::string& bytes) {
    return hex_text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void append_hex_number(std::string& out, uint64_t value, unsigned min_digits) {
    // Sixteen digits hold the largest 64-bit value, so a larger min_digits still yields sixteen.
    char text[16];
    unsigned n = 0;
    // Digits are stored lowest first and read out backwards, so 0x1F with min_digits 4 is stored
    // as f, 1, 0, 0 and appended as "001f". Zero still gets one digit.
    do {
        text[n++] = LOWER[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n < min_digits && n < sizeof text) text[n++] = '0';
    while (n > 0) out += text[--n];
}
