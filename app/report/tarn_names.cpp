// Names and digests as the checksum tools write them.
#include "app/report/hex_text.h"
#include "app/report/tarn_names.h"

#include <cstring>

// Turns names and digest bytes into printable text without touching shared state; escaping keeps a
// name on one line, while quoting makes it one shell word.
bool name_needs_escape(const std::string& name) {
    return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string escape_name(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 2);
    for (char c : name) {
        // The backslash is doubled too, so a name holding a backslash and an n stays distinct from
        // one holding a line end.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string quoted_name_text(const std::string& name) {
    auto safe = [](char c, bool first) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        if (std::strchr("%+,-./:=@_^", c)) return true;
        // A shell reads these two specially only at a word's start: a#b stays bare, #a is quoted.
        return !first && (c == '#' || c == '~');
    };
    // An empty name comes out as '' rather than vanishing.
    bool plain = !name.empty();
    for (size_t i = 0; i < name.size() && plain; ++i) plain = safe(name[i], i == 0);
    if (plain) return name;
    const bool single = name.find('\'') != std::string::npos;
    if (single && name.find_first_of("\"$`\\!") == std::string::npos) return "\"" + name + "\"";
    std::string quoted = "'";
    for (char c : name) {
        // Closes the quotes, adds an escaped quote and reopens them: a'$b becomes 'a'\''$b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string to_hex(const uint8_t* bytes, uint32_t length) { return hex_text(bytes, length); }
