// The partition table dump: the image reader and the pieces that the MBR and
// the GPT listings share.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/rk_file_io.h"

// Exit status of a dump that found damage: an extended chain that loops or
// leaves the disk, a GPT header or entry array that fails its checks. The
// dump has listed what was readable.
constexpr int DUMP_DAMAGED = 254;

// Read access to an image, a block device or a stream (standard input, a
// pipe) by byte offset. Files and devices are read with direct I/O in aligned
// pieces; a stream is read forward only, keeping its first STREAM_HEAD bytes
// so that the tables at its start can be read in any order.
class DumpImage {
public:
    static constexpr uint64_t STREAM_HEAD = 1 << 20;

    // 0 when the image is open; else the errno (open has printed why).
    int open(const char* name);
    // Bytes copied into dst from byte offset: length, fewer at the end of
    // the image; -1 when a read failed (reported on standard error, errno in
    // error()); BEHIND when a stream has already passed the offset.
    static constexpr int64_t BEHIND = -2;
    int64_t read_at(uint64_t offset, void* dst, uint64_t length);

    // Reads a stream to its end, keeping its last STREAM_TAIL bytes, so that
    // its size is known and the tables at its end can be read. 0, or -1 when
    // a read failed (reported). Nothing to do for a file or device.
    static constexpr uint64_t STREAM_TAIL = 4 << 20;
    int read_to_end();

    // Size in bytes; -1 for a stream until it was read to its end.
    int64_t size() const { return size_; }
    bool is_stream() const { return stream_; }
    bool is_device() const { return device_; }
    // Logical block size of a device, else 512.
    uint32_t sector_bytes() const { return sector_bytes_; }
    int error() const { return static_cast<int>(file_.error); }
    // For an image file whose tables show larger sectors than 512.
    void set_sector_bytes(uint32_t bytes);

private:
    int64_t read_direct(uint64_t offset, uint8_t* dst, uint64_t length);
    int64_t read_stream(uint64_t offset, uint8_t* dst, uint64_t length);
    // Reads the stream forward into dst (null: discard) up to length bytes;
    // the count, fewer at its end, or -1 on a read failure.
    int64_t pull(uint8_t* dst, uint64_t length);
    // Extends the kept head of the stream to end bytes (fewer at its end);
    // its size, or -1 on a read failure.
    int64_t fill_head(uint64_t end);
    // Reports the failed call on standard error; -1.
    int64_t failed(const wchar_t* call);

    rk_file file_;
    int64_t size_ = -1;
    bool stream_ = false;
    bool device_ = false;
    uint32_t sector_bytes_ = 512;
    uint64_t stream_pos_ = 0;     // bytes taken from the stream so far
    std::vector<uint8_t> head_;   // the stream's first bytes (up to STREAM_HEAD)
    std::vector<uint8_t> tail_;   // its last bytes, after read_to_end
    uint64_t tail_at_ = 0;        // stream offset of tail_[0]
    std::vector<uint8_t> chunk_;  // aligned bounce buffer for direct reads
    uint8_t* aligned_ = nullptr;
};

// Little-endian fields.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// The MBR dump of image (its first sector, the extended chain, the bytes of
// the table); with gpt, then the GUID partition table. 0, DUMP_DAMAGED, -1
// for an image shorter than one sector, or the errno of a failed open/read.
int dumpPartitionTable(const char* image, bool gpt);

// The partition table dumps ("-mbr", "-gpt" as the first argument) of image
// (a file, a device, "-" for standard input; null: the fixed name).
int print_MBR(const char* image);
int print_GPT(const char* image);
// One MBR row of a 16-byte entry (512-byte sectors).
void print_MBR_PARTITION(uint8_t number, const uint8_t* entry);
// One GPT row of a used entry of the entry array, for sectors of
// sector_bytes.
void print_GPT_PARTITION(uint32_t number, const uint8_t* entry, uint32_t sector_bytes);
