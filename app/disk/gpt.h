// The GUID partition table listing of the partition dump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/disk/mbr.h"

// CRC-32 as the GPT header and entry array use it (reflected polynomial
// 0xEDB88320, initial value and final xor all ones), continued from crc
// (0 to start).
uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// A GUID in its text form: the first three fields little-endian, upper case,
// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B".
std::wstring guidText(const uint8_t* guid);

// The short name of a common partition type GUID, or an empty text.
const wchar_t* gptTypeName(const uint8_t* guid);

// A UTF-16LE name of up to bytes bytes, ending at the first zero unit, as a
// wide text; unpaired surrogates become U+FFFD and control characters
// "\xHH", so a name always prints on one line.
std::wstring utf16Name(const uint8_t* name, size_t bytes);

// An image file (not a device) whose GPT header is not at byte 512 but at
// byte 4096 was made with 4096-byte sectors: the image's sector size is set
// to that. 0, or the errno of a failed read (reported).
int probeGptSectorSize(DumpImage& image);

// Lists the GPT of image after its protective MBR was dumped. 0 when both
// headers and their entry arrays pass their checks, DUMP_DAMAGED when
// something failed them (listed from what was readable), or the errno of a
// failed read.
int dumpGpt(DumpImage& image);
