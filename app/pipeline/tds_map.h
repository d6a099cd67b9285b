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
// Areas are contiguous from position 0. Statuses: '?' not tried, '*' not
// trimmed (a large read failed somewhere in it), '/' not scraped (its edges
// were trimmed, its sectors are still to be read one by one), '-' bad
// sectors, '+' rescued. The current status names the pass a rescue was in:
// '?' copy, '*' trim, '/' scrape, '-' retry (current_pass counting the retry
// passes), '+' finished.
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
    char current_status = '?';        // '+' when the copy finished, else its pass
    uint64_t current_pass = 1;        // the number of the pass (of retries: done so far)
    bool made_by_tarn = false;        // the map read back says tarn created it
    std::string problem;              // why parse refused the text (empty when it did not)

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
    // The areas with the status, in order.
    std::vector<tds_map_area> with_status(char status) const;

    // The mapfile text; `command_line` goes into the header comment, with
    // line ends, other control bytes and backslashes escaped (\n, \xHH,
    // \\), so that the header stays one comment line.
    std::string text(const std::string& command_line) const;
    // Replaces the map by the one in `text`. 0, or -1 when it is no mapfile
    // of the format above (then the map is left empty and `problem` says
    // what is wrong: areas out of order, overlapping, with a gap, not from
    // 0, past 2^64, an unknown status, a line that does not parse or holds
    // a zero byte outside a comment).
    int parse(const std::string& text);

    // Writes the mapfile as a new file renamed over the old one after it was
    // made durable, so that a crash leaves one whole map. 0, or the error
    // number of the failed step.
    int save(const char* path, const std::string& command_line) const;
    // Reads and parses the mapfile. 0; the open or read error; -1 when its
    // contents are no mapfile.
    int load(const char* path);

private:
    bool parse_current(const char* p);
    bool parse_area(const char* p, size_t line_number);
};

// "tarn-map.txt" in the directory of the log file `log_name`.
std::string tds_map_path(const char* log_name);
