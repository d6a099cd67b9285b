// tds_map: the map of what a copy has read and what it could not read,
// kept in the mapfile format of the rescue tool ddrescue so that the holes
// can be retried with it afterwards:
//
//   # comment lines
//   # current_pos  current_status  current_pass
//   0x00A00000     ?               1
//   #      pos        size  status
//   0x00000000  0x00100000  +
//   0x00100000  0x00001000  -
//   0x00101000  0x008FF000  +
//
// Areas are contiguous from position 0. Statuses: '?' not tried, '+' read
// (rescued), '-' unreadable; a map read back may also hold '*' and '/'
// (areas another tool has not finished), which count as not read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct tds_map_area {
    uint64_t position;
    uint64_t size;
    char status;
};

class tds_map {
public:
    std::vector<tds_map_area> areas;  // sorted, contiguous from 0, neighbours differ
    uint64_t current_pos = 0;         // where the copy stopped
    char current_status = '?';        // '+' when the copy finished, '?' otherwise

    // Marks [position, position + size) with status; the map grows with '?'
    // areas when it did not reach that far.
    void set(uint64_t position, uint64_t size, char status);
    // End of the last area.
    uint64_t end() const;
    // Where a copy resumes: the start of the first area that was not read
    // ('?', '*' or '/'), or the end of the map when every area was.
    uint64_t resume_position() const;
    // Number of areas and bytes with the status, before `limit`.
    uint64_t count(char status, uint64_t limit) const;
    uint64_t bytes(char status, uint64_t limit) const;

    // The mapfile text; `command_line` goes into the header comment.
    std::string text(const std::string& command_line) const;
    // Replaces the map by the one in `text`. 0, or -1 when it is no mapfile
    // of the format above (then the map is left empty).
    int parse(const std::string& text);

    // Writes the mapfile as a new file renamed over the old one after it was
    // made durable, so that a crash leaves one whole map. 0, or the error
    // number of the failed step.
    int save(const char* path, const std::string& command_line) const;
    // Reads and parses the mapfile. 0; the open or read error; -1 when its
    // contents are no mapfile.
    int load(const char* path);
};

// "tarn-map.txt" in the directory of the log file `log_name`.
std::string tds_map_path(const char* log_name);
