// Names and digests as the checksum tools write them: the escapes of a
// name on a digest line and on a result line, a name quoted for a message,
// digests in lower-case hexadecimal. Shared by -check and -tree.
#pragma once
#include <cstdint>
#include <string>

// Whether a name needs the escaped form on a digest line: it holds a
// backslash, a line end or a carriage return.
bool name_needs_escape(const std::string& name);
// The name with backslashes, line ends and carriage returns written as
// "\\", "\n" and "\r" (the line then starts with one backslash).
std::string escape_name(const std::string& name);
// A name quoted for a message as a shell would need it: as it is when it
// holds only safe characters, else in single quotes, or in double quotes
// when it holds a single quote and nothing a shell expands in them.
std::string quoted_name_text(const std::string& name);
std::string to_hex(const uint8_t* bytes, uint32_t length);
