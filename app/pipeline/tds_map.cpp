// tds_map: building, writing and reading the rescue map.
#include "app/report/hex_text.h"
#include "app/pipeline/tds_map.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rk_file_io.h"

namespace {

// A '-' area is left out on purpose: its sectors have been tried and given up, so resume_position
// passes over it as it does over '+'.
bool not_read(char status) { return status == '?' || status == '*' || status == '/'; }
bool known_status(char status) { return not_read(status) || status == '-' || status == '+'; }

// The command line as one comment line: backslashes, line ends and other
// control bytes escaped.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up is negative and would pass the test for
        // control bytes below; taken as unsigned, the bytes of UTF-8 text go through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        // The backslash is doubled so that a backslash followed by the letter n in the command
        // line differs from an escaped line end.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            append_hex_byte(out, u, /*upper=*/true);
        } else {
            out += c;
        }
    }
    return out;
}

// The areas back in canonical form: empty ones dropped, equal neighbours merged.
void normalize(std::vector<tds_map_area>& areas) {
    std::vector<tds_map_area> out;
    for (const tds_map_area& a : areas) {
        // Dropped before the neighbour test, so two '+' areas with an empty one between them still
        // merge. Merging adds sizes without looking at positions, and so needs contiguous input.
        if (a.size == 0) continue;
        if (!out.empty() && out.back().status == a.status)
            out.back().size += a.size;
        else
            out.push_back(a);
    }
    areas.swap(out);
}

// A number of the map: 0x-prefixed hexadecimal, or decimal.
bool parse_number(const char*& p, uint64_t& value) {
    while (*p == ' ' || *p == '\t') ++p;
    // strtoull would accept a sign and wrap "-1" round to the largest value; requiring a digit
    // first refuses that.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    value = strtoull(p, &end, 0);
    if (errno != 0 || end == p) return false;
    p = end;
    return true;
}

bool parse_status(const char*& p, char& status) {
    while (*p == ' ' || *p == '\t') ++p;
    status = *p;
    // 'F' and 'G' pass here as a current status; parse_area checks again with known_status and
    // refuses them for an area. The terminating zero is refused too, so p never moves past the end
    // of the line.
    if (!known_status(status) && !(status == 'F' || status == 'G')) return false;
    ++p;
    return true;
}

// A carriage return counts as blank, so lines ending in CR LF parse as well.
bool at_line_end(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

}  // namespace

// Rebuilds the list in one pass for each side of the new area. With [0, 100) '+', set(40, 20, '-')
// gives [0, 40) '+', [40, 60) '-', [60, 100) '+'. position + size must fit in 64 bits.
void tds_map::set(uint64_t position, uint64_t size, char status) {
    if (size == 0) return;
    const uint64_t stop = position + size;
    // Keeps the areas contiguous: a map ending at 100 that is marked from 150 first gets [100,
    // 150) as '?'.
    if (end() < position) areas.push_back({end(), position - end(), '?'});
    // What lies before the new area, the area, what lies after it.
    std::vector<tds_map_area> out;
    for (const tds_map_area& a : areas) {
        const uint64_t a_end = a.position + a.size;
        if (a.position < position)
            out.push_back({a.position, (a_end < position ? a_end : position) - a.position, a.status});
    }
    out.push_back({position, size, status});
    for (const tds_map_area& a : areas) {
        const uint64_t a_end = a.position + a.size;
        // An area that reaches past both ends of the new one was already cut in the first loop and
        // gives its tail here; one that lies wholly inside gives nothing in either loop.
        if (a_end > stop) {
            const uint64_t from = a.position > stop ? a.position : stop;
            out.push_back({from, a_end - from, a.status});
        }
    }
    areas.swap(out);
    // Marking adjacent ranges one after another with the same status thus extends one area instead
    // of adding an entry each time.
    normalize(areas);
}

uint64_t tds_map::end() const { return areas.empty() ? 0 : areas.back().position + areas.back().size; }

uint64_t tds_map::resume_position() const {
    for (const tds_map_area& a : areas)
        if (not_read(a.status)) return a.position;
    // An empty map gives 0, the start of the copy.
    return end();
}

// An area that starts before limit counts as one even when it crosses it, whereas bytes() cuts it
// there: for an area at 0x100 of size 0x100 and limit 0x180, count gives 1 and bytes 0x80.
uint64_t tds_map::count(char status, uint64_t limit) const {
    uint64_t n = 0;
    for (const tds_map_area& a : areas)
        if (a.status == status && a.position < limit) ++n;
    return n;
}

std::vector<tds_map_area> tds_map::with_status(char status) const {
    std::vector<tds_map_area> out;
    for (const tds_map_area& a : areas)
        if (a.status == status) out.push_back(a);
    return out;
}

uint64_t tds_map::bytes(char status, uint64_t limit) const {
    uint64_t n = 0;
    for (const tds_map_area& a : areas) {
        if (a.status != status || a.position >= limit) continue;
        n += a.position + a.size <= limit ? a.size : limit - a.position;
    }
    return n;
}

std::string tds_map::text(const std::string& command_line) const {
    // parse compares these 27 characters, line end included, to set made_by_tarn; change both
    // together.
    std::string out = "# Mapfile. Created by tarn\n";
    out += "# Command line: " + escaped(command_line) + "\n";
    out += current_status == '+' ? "# Finished\n" : "# Stopped\n";
    char line[96];
    out += "# current_pos  current_status  current_pass\n";
    // The width of 8 is a minimum: positions past 32 bits print with up to 16 digits, for which
    // the line buffer has room.
    snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %" PRIu64 "\n", current_pos,
             current_status, current_pass);
    out += line;
    out += "#      pos        size  status\n";
    for (const tds_map_area& a : areas) {
        snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", a.position, a.size,
                 a.status);
        out += line;
    }
    return out;
}

// The current-position line: "pos status [pass]".
bool tds_map::parse_current(const char* p) {
    if (!parse_number(p, current_pos) || !parse_status(p, current_status)) return false;
    // The pass may be missing; current_pass then keeps the 1 that parse gave it.
    if (at_line_end(p)) return true;
    return parse_number(p, current_pass) && at_line_end(p);
}

// One area line, which must follow the areas before it without a gap.
bool tds_map::parse_area(const char* p, size_t line_number) {
    char where[48];
    snprintf(where, sizeof where, "line %zu: ", line_number);
    tds_map_area a{};
    if (!parse_number(p, a.position) || !parse_number(p, a.size) || !parse_status(p, a.status) ||
        !at_line_end(p) || !known_status(a.status)) {
        problem = std::string(where) + "no area (position, size, status)";
        return false;
    }
    if (a.size == 0) {
        problem = std::string(where) + "an empty area";
        return false;
    }
    // Compared by subtraction because position + size could wrap round and look small; end()
    // relies on that sum being exact.
    if (a.position > UINT64_MAX - a.size) {
        problem = std::string(where) + "an area past 2^64 bytes";
        return false;
    }
    // This one test covers order, overlap and gaps, and also the start at 0, since end() of an
    // empty map is 0.
    if (a.position != end()) {
        problem = std::string(where) +
                  (a.position < end() ? "an area that overlaps or comes before the one above it"
                                      : areas.empty() ? "the first area does not start at 0"
                                                      : "a gap after the area above it");
        return false;
    }
    areas.push_back(a);
    return true;
}

int tds_map::parse(const std::string& text) {
    areas.clear();
    current_pos = 0;
    current_status = '?';
    current_pass = 1;
    made_by_tarn = text.compare(0, 27, "# Mapfile. Created by tarn\n") == 0;
    problem.clear();
    bool have_current = false;
    size_t from = 0;
    size_t line_number = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        const std::string line = text.substr(from, to - from);
        // After a last line without a line end this goes one past the size, which ends the loop.
        from = to + 1;
        ++line_number;
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        // A zero byte ends the C text early: a line that holds one (a map
        // whose end a crash filled with zeros) is no blank line.
        const bool zero = line.find('\0') != std::string::npos;
        if (*p == '#' || (!zero && at_line_end(p))) continue;
        if (zero) problem = "line " + std::to_string(line_number) + ": a zero byte";
        // The first line that is neither blank nor a comment is the current position; those after
        // it are areas.
        if (zero || !(have_current ? parse_area(p, line_number) : parse_current(p))) {
            // parse_area has already named its own problem, while parse_current leaves the text
            // empty.
            if (problem.empty())
                problem = "line " + std::to_string(line_number) + ": no current position and status";
            areas.clear();
            return -1;
        }
        have_current = true;
    }
    // A text of comments alone is refused, but a current-position line with no areas after it is
    // accepted as an empty map.
    if (!have_current) {
        problem = "no current position and status";
        areas.clear();
        return -1;
    }
    // The text may hold neighbours of equal status; merging them restores the rule that neighbours
    // differ.
    normalize(areas);
    return 0;
}

int tds_map::save(const char* path, const std::string& command_line) const {
    const std::string body = text(command_line);
    return rk_file_replace(path, body.data(), body.size());
}

int tds_map::load(const char* path) {
    // Cleared before the open, so that an open or read error does not leave the areas of an
    // earlier map behind.
    areas.clear();
    rk_file file;
    file.silent = true;
    if (file.open(path, O_RDONLY, 0, 0, RK_MODE_DEFAULT) != 0) return static_cast<int>(file.error);
    std::string body;
    char chunk[65536];
    for (;;) {
        const int64_t got = file.read(chunk, sizeof chunk);
        if (got < 0) return static_cast<int>(file.error);
        if (got == 0) break;
        body.append(chunk, static_cast<size_t>(got));
        if (body.size() > (64u << 20)) return -1;  // no map is this long
    }
    file.close();
    return parse(body);
}

std::string tds_map_path(const char* log_name) {
    const std::string log = log_name ? log_name : "";
    const size_t slash = log.rfind('/');
    // The slash stays with the directory: "logs/run.txt" gives "logs/tarn-map.txt", while
    // "run.txt" or a null name gives a path relative to the current directory.
    const std::string dir = slash == std::string::npos ? std::string() : log.substr(0, slash + 1);
    return dir + "tarn-map.txt";
}
