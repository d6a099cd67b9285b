// Console and error output: the error reporters, duration printers and the
// narrow-to-wide conversion that every console line with a file name uses.
// All console text is wide-character text on stdout/stderr; no function here
// keeps state or takes a lock (each output call is whole on its stream).
#pragma once
#include <cstdint>
#include <string>

// Prints text (if not null) as "%ls\n", then "   ^ERROR: %u, %s\n\n" with the
// error number and strerror(error), on standard error. Returns error unchanged.
int print_format_stderr(int error, const wchar_t* text);
// The same on standard output.
int print_format_inline(int error, const wchar_t* text);
// "%u %ls%s" (number, text, strerror) on standard output, no line end.
int print_format_message(int error, const wchar_t* text);

// Millisecond durations on standard output, without a line end:
// " 1.9 ", " 1:00.0 ", " 1:00:00.0 " (tenths truncated, trailing blank).
int print_time_short(uint64_t ms);
// " 1.234 s ", " 1:01.234 [mm:ss.ms]", " 1:00:00.000 [hh:mm:ss.ms]".
int print_time(uint64_t ms);

// dup2(fileno(stderr), 1): everything printed to stdout reaches stderr.
void redirect_stdout_to_stderr();

// A narrow text (a file name, an argument) as a wide string for "%ls".
// Decodes the current locale's multibyte encoding; a byte that does not
// decode is written as "\xHH", so a name that is not valid in the locale
// still prints whole instead of cutting the wide output short.
std::wstring wide_text(const char* narrow);
