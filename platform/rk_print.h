// Console and error output: the error reporters, duration printers, the
// narrow-to-wide conversion that every console line with a file name uses,
// and the console streams themselves.
//
// Every console text is formatted here into a buffer of its own, converted
// to the locale's multibyte encoding and handed to the system in one write
// per call (a line, or a group of lines the caller formatted together) on
// descriptor 1 (standard output) or 2 (standard error). No C stdio stream is
// used for console output, so that the order of texts on a descriptor is the
// order of the calls. A write that fails marks its stream as lost: nothing
// more is written to it (the console output ends quietly), and the first
// error number is kept for the check at the end of the run, except EPIPE
// on standard output: a reader that closed the pipe early is no failure.
#pragma once
#include <cstddef>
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
// The text print_time_short prints for ms.
std::wstring time_short_text(uint64_t ms);
// A time figure already formatted, on standard output as print_time_short
// prints it (its loss ends the stream's output but is not a lost result).
int print_time_text(const std::wstring& text);
// " 1.234 s ", " 1:01.234 [mm:ss.ms]", " 1:00:00.000 [hh:mm:ss.ms]".
int print_time(uint64_t ms);

// From here on, texts for standard output go to standard error (descriptor 1
// is made a copy of descriptor 2, and the stream takes over standard error's
// state), so that none of them enters a data stream kept on the old
// descriptor 1.
// kept_copy: a descriptor the caller keeps open on what descriptor 1 was
// (its data stream), or -1.
void redirect_stdout_to_stderr(int kept_copy = -1);
// The descriptor that holds what standard stream fd was when the run
// started: fd itself, or for standard output after the redirection above
// the copy its caller kept (-1 when there is none, or it was closed).
int console_original_fd(int fd);
// A descriptor being closed: it is no longer that copy.
void console_forget_fd(int fd);

// A narrow text (a file name, an argument) as a wide string for "%ls".
// Decodes the current locale's multibyte encoding; a byte that does not
// decode is written as "\xHH", so a name that is not valid in the locale
// still prints whole instead of cutting the wide output short.
std::wstring wide_text(const char* narrow);

// The console streams by descriptor number.
constexpr int CONSOLE_OUT = 1;
constexpr int CONSOLE_ERR = 2;

// Formats like fwprintf and writes the text in one call to standard output
// (print_out), standard error (print_err) or the given console stream.
// Returns the number of wide characters formatted, or -1 when the text could
// not be formatted or written (then nothing of it was written, or the stream
// was lost during the write).
int print_out(const wchar_t* format, ...);
int print_err(const wchar_t* format, ...);
int print_to(int stream, const wchar_t* format, ...);
// Bytes already in the console's encoding, in one call (a group of records).
// 0, or -1 when they could not all be written.
int print_bytes(int stream, const char* bytes, size_t length);

// The console lock: held by a caller for a step that tests shared console
// state (whether the cursor is on the progress line) and prints in one go.
// Recursive; the print calls themselves take only the lock of their stream.
void print_lock();
void print_unlock();

// Process start: every descriptor of 0, 1 and 2 that is closed is opened on
// /dev/null, so that no later open takes its number, and is remembered as
// closed: a console stream closed at start counts as lost from the start
// (its texts are not written, and standard output is reported at the end).
void console_start();
// Whether standard input (0), output (1) or error (2) was closed at start.
bool console_closed_at_start(int fd);
// The error number of the first failed write to the stream (EBADF for a
// stream closed at start that was written to), or 0 when nothing was lost.
int console_lost(int stream);
// End of the run, after the last text for standard output: hands standard
// output back to the system (close, which reports what a file system could
// not store) unless it is lost already or was redirected to standard error.
// Returns the error of the first lost text of standard output (texts
// redirected to standard error are not counted), or 0.
int console_finish_stdout();

// Whether the console stream (CONSOLE_OUT or CONSOLE_ERR) is a terminal, so
// that texts meant for a person (the share done and time left) can be shown
// there and kept out of pipes and files.
bool console_is_terminal(int stream);
// The columns of the terminal behind the console stream, asked anew on
// every call (TIOCGWINSZ), so that a resized window is seen at once; 0 when
// the stream is not a terminal or the terminal does not say.
int console_columns(int stream);
// Whether the texts for standard output appear on the terminal of standard
// error: both descriptors are the same terminal, or standard output was
// redirected to a standard error that is a terminal.
bool console_out_shares_err_terminal();
