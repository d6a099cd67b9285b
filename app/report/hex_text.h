// Hexadecimal text: the one encoder of bytes and numbers in the program
// (digests, names' bytes, escapes, difference records).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Two lower-case digits per byte.
std::string hex_text(const uint8_t* bytes, size_t length);
std::string hex_text(const std::string& bytes);

// The two digits of one byte, lower or upper case, appended to out.
void append_hex_byte(std::string& out, uint8_t byte, bool upper = false);

// value in lower-case digits, at least min_digits of them (zeros first).
void append_hex_number(std::string& out, uint64_t value, unsigned min_digits);
