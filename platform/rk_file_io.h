// rk_file: the one handle for regular files, block devices and the standard
// streams. One POSIX descriptor, no buffering of its own: every read is one
// system call into the caller's buffer and every write hands over the
// caller's buffer, so that direct I/O reaches the device with aligned blocks.
//
// Error codes: 0 success, a positive errno of the failed call, or all ones
// (-1 as signed) for "no meaning for this object / not available on Linux".
// The handle takes no lock; one thread uses a handle at a time.
#pragma once
#include <fcntl.h>

#include <cstdint>
#include <string>

// Seek origins of the portable vocabulary.
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;
// Direct I/O in the portable vocabulary (O_DIRECT on Linux x86-64).
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x4000;
// The unit of direct I/O: file positions, lengths and buffer addresses of
// direct transfers are multiples of it.
// The mode argument of open() that stands for 0644.
constexpr uint16_t RK_MODE_DEFAULT = 0xFFFF;
constexpr uint64_t RK_IO_UNIT = 4096;
// Open-flag markers stripped before the system open.
constexpr uint32_t RK_FLAG_NO_EFFECT = 0x100;
constexpr uint32_t RK_FLAG_DELETE_ON_CLOSE = 0x04000000;

struct rk_file_time {
    int64_t seconds;
    int64_t nanoseconds;
};

struct rk_file_info {
    int64_t size;           // bytes
    rk_file_time modified;  // last modification
    bool directory;
};

// What a handle is open on: a regular file (its size is what was written),
// a device (a fixed size) or a stream (no size, no positions: a pipe, a
// socket, a terminal).
enum class rk_kind { file, device, stream };

class rk_file {
public:
    int fd;                // -1 while closed
    bool is_open;          // the handle holds a descriptor
    bool silent;           // a failed open prints nothing
    bool shared;           // descriptor owned by another handle (init_clone)
    uint32_t error;        // last open, reopen, read, positioning or query
    uint32_t write_error;  // last write, flush, truncation or device request
    uint64_t write_landed; // bytes the last write handed over (all, or those before its failure)
    rk_file_info info;     // filled by get_info

    static bool disallow_stdio;  // treat "-", "con", "CON" as ordinary paths
    static bool default_silent;  // initial `silent` of every new handle

    rk_file();
    ~rk_file();

    // Opens name with access | creation | flags (platform open values) and
    // mode (0xffff = 0644). Standard-stream names attach to stdin (read) or
    // stdout (any write access; descriptor 1 then points at stderr); such a
    // name is never opened as a path: when its stream was closed at start or
    // cannot be duplicated, the open fails with that error. Retries
    // without O_CREAT after EEXIST and without O_DIRECT after EINVAL. Prints
    // "open(%s)" and the error line on standard output on failure unless
    // silent. 0, -1 if already open, else the errno (also stored in error).
    int open(const char* name, uint32_t access, uint32_t creation, uint32_t flags,
             uint16_t mode);
    // 0, -1 when name is no standard-stream name or the handle is open, else
    // the errno (EBADF for a stream that was closed at start).
    int open_stdio(const char* name, bool for_write);
    static bool is_stdio(const char* name);
    // The report of a failed open of a path, as open prints it: "open(name)"
    // and the error line, on standard output.
    static void report_open_failure(const char* name, int failure);
    // A second handle on source's open file (dup), status flags set to
    // access | share | flags. 0, -1 if this handle is open, else the errno.
    int reopen(rk_file* source, uint32_t access, uint32_t share, uint32_t flags);
    int close();

    rk_kind kind();
    // Switches direct I/O off for this handle's open file (and so for every
    // descriptor that shares it): later transfers go through the page
    // cache, at any position and length. 0 (also when it was off), else the
    // errno of the failed request (also stored in error).
    int leave_direct_io();
    // Switches direct I/O on again for this handle's open file after
    // leave_direct_io(). 0, else the errno (also stored in error).
    int enter_direct_io();
    // Whether direct I/O is on for this handle's open file.
    bool direct_io();
    // Whether every write to this handle's open file goes to its end
    // (O_APPEND, as a shell's >> opens it).
    bool appends();
    // Whether (almost) every page of this regular file is in the page cache:
    // cachestat(2) where the kernel has it (Linux 6.5), else mincore(2) over
    // a mapping of the file. False for anything else, an empty file, or when
    // neither answers.
    bool mostly_cached();
    // Tells the system the file is read from start to end (readahead).
    void advise_sequential();
    // Drops this file's clean pages from the page cache (a block device's
    // buffers), so that reads through the cache reach the medium: call it
    // after an fsync. 0, else the errno (also stored in error).
    int drop_cached_pages();

    int seek(int64_t offset, uint32_t origin);
    int64_t get_file_pointer();  // -1 on failure
    int set_eof();               // ftruncate at the current position
    int64_t get_size_file();     // fstat size; -1 for a device with size 0
    int64_t get_size();          // size of a file or device
    int64_t get_size_disk_volume();
    // What app/ asks: the size of a file, or the capacity of a device; 0 for
    // a stream or an empty file, -1 when it could not be asked.
    int64_t size();

    // One read call; the count (0 at end), -1 with error set on failure.
    // A stream (a pipe, a socket, a terminal) is waited for beside the
    // interrupt's stop descriptor: a read that would wait after an interrupt
    // fails with EINTR instead.
    int64_t read(void* buffer, uint64_t length);
    // One positioned read at offset, the file position unchanged; like read.
    int64_t read_at(void* buffer, uint64_t length, int64_t offset);
    // Writes all length bytes, continuing after partial writes; returns
    // length only when every byte was written, else -1 with write_error set
    // (ENOSPC when the system accepted no further byte). Onto a stream, a
    // write that would wait after an interrupt fails with EINTR; every
    // failure leaves in write_landed the bytes handed over before it.
    int64_t write(const void* buffer, uint64_t length);

    int file_flush();
    int volume_flush();
    int volume_extended_access();
    int volume_dismount();
    int volume_unlock();
    int disk_offline(bool offline);
    int set_readonly(bool readonly);

    int init_move(rk_file& other);
    int init_clone(rk_file& other);
    void destroy();
    int lock(bool shared_lock);
    int unlock();
    int lock_bsd(bool shared_lock);
    int unlock_bsd();
    bool is_directory();
    rk_file_info* get_info();
    rk_file_time get_time_modified();
    rk_file_time get_time_created();
};

// One write(2) of at most length bytes onto fd that never waits past an
// interrupt: onto a pipe, a socket or a terminal while the interrupt
// handler is installed, a write that cannot go on at once waits beside the
// stop descriptor and fails with EINTR once a stop is asked for; onto
// anything else, the plain call. Returns as write(2) does.
int64_t rk_write_once(int fd, const void* data, uint64_t length);

// The standard stream (0, 1, 2) that a path reaches through the process's
// own descriptor table: /dev/stdout, /dev/fd/1, /proc/self/fd/1 and any
// link to them; -1 for every other name (also "-", which is no path).
int rk_stream_of_name(const char* name);
// Whether name stands for standard output when written: "-", "con", "CON"
// (unless they are paths in this run), or a path that rk_stream_of_name
// finds on descriptor 1.
bool rk_names_stdout(const char* name);
// The path that opens what name stood for when the run started: a name that
// reaches standard output after descriptor 1 was pointed at standard error
// reaches the copy of the old descriptor 1 instead; any other name is
// itself.
std::string rk_original_path(const char* name);

// The logical block size of the block device behind file, in bytes
// (BLKSSZGET). 0 with bytes set for a device; -1 when the handle is closed or
// not a block device; else the errno of the request (also in file.error).
int rk_file_logical_block_size(rk_file& file, uint32_t& bytes);

// Fixed-name files in a directory that others may write to (the log, the
// map, the report) are never opened for writing through their name:
// rk_file_create_replacing opens a new file beside `name`, under a unique
// name "NAME.XXXXXX" (O_CREAT | O_EXCL | O_NOFOLLOW: never an existing
// file, never through a link), with access | flags (platform values, direct
// I/O dropped where the file system has none), mode 0644 less the umask;
// `temp` gets its name. rk_file_commit_replacing renames it over `name` in
// one step, which replaces whatever the name was, a planted symbolic link
// itself and never its target; with durable, the directory is synced
// after. rk_file_discard_replacing removes a new file that is not to take
// the place (a run that did not go ahead), so the old file stays as it
// was. Each clears `temp`; 0 or the errno of the failed call (the new file
// removed after a failed rename). Nothing is printed.
int rk_file_create_replacing(rk_file& file, const char* name, uint32_t access, uint32_t flags,
                             std::string& temp);
int rk_file_commit_replacing(std::string& temp, const char* name, bool durable);
void rk_file_discard_replacing(std::string& temp);
// Whether rk_file_create_replacing can make a file beside `name` (before a
// run writes it at its end): one is created and removed. 0 or the errno.
int rk_file_probe_replacing(const char* name);
// Replaces the file at path by one holding the length bytes at data, in the
// way above, so that a crash or a power cut leaves either the old file or
// the new one whole: the new file is made durable before the rename, the
// directory after it. 0, or the errno of the step that failed (the new file
// is removed then).
int rk_file_replace(const char* path, const void* data, uint64_t length);
