// TARN: the files of fixed names that a run writes in a directory others may
// write to as well: the log "tarn-log.txt", the map "tarn-map.txt" beside it
// and the report "tarn-report.json". None is opened for writing through its
// name: each is written as a new file and renamed into place, which
// replaces a link planted under the name and never writes its target. The
// log, which a run may extend (-a, -r), is opened in place then, never
// through a link.
#include <cerrno>
#include <string>

#include "app/run/tarn.h"
#include "app/report/tarn_json.h"
#include "app/pipeline/tds_map.h"
#include "platform/rk_print.h"

// Opens the log: the benchmark's own target (a name from the command line)
// as it is named (a device exclusively); the fixed-name log kept by -a or -r in place, refusing a
// symbolic link; otherwise a new file that replaces the old log once the
// run goes ahead (commitLog), so that a run that fails to open its files
// leaves the old log as it was.
int TARN::openLog() {
    uint32_t access = O_WRONLY;
    if (opt.bLock && !rk_file::is_stdio(opt.file_name[0])) access = O_RDWR;
    const uint32_t flags =
        opt.bBench ? (plan_direct(opt.bBuffered) ? FILE_FLAG_NO_BUFFERING : 0) : 0;
    if (opt.file_name[0] != str_logFile)
        return openWritable(hFileLog, opt.file_name[0], access,
                            opt.bAppend ? O_CREAT : (O_CREAT | O_TRUNC), flags);
    const std::wstring text = L"open(" + wide_text(opt.file_name[0]) + L")";
    int error = 0;
    if (opt.bAppend) {
        hFileLog.silent = true;
        error =
            hFileLog.open(opt.file_name[0], access, O_CREAT, flags | O_NOFOLLOW, RK_MODE_DEFAULT);
        hFileLog.silent = rk_file::default_silent;
        if (error == ELOOP) {
            print_format_inline(error, (text + L" a symbolic link: not followed").c_str());
            return recordFailure(error);
        }
    } else {
        error = rk_file_create_replacing(hFileLog, opt.file_name[0], access, flags, log_temp);
    }
    if (error == 0) return 0;
    if (!rk_file::default_silent) print_format_inline(error, text.c_str());
    return recordFailure(error);
}

int TARN::commitLog() {
    if (log_temp.empty()) return 0;
    const int error = rk_file_commit_replacing(log_temp, opt.file_name[0], false);
    if (error == 0) return 0;
    print_format_stderr(error, (L"rename(" + wide_text(opt.file_name[0]) + L")").c_str());
    return recordFailure(error);
}

// The map and the report are written at the end of the run: a directory
// where they cannot be created refuses the run before anything is read or
// written, not after the whole copy.
int TARN::probeFixedFiles() {
    if (opt.bMap && !opt.bBench && !opt.bNormalize) {
        const std::string map = tds_map_path(opt.file_name[0]);
        if (const int error = rk_file_probe_replacing(map.c_str())) {
            print_format_stderr(error, (L"!! map [" + wide_text(map.c_str()) +
                                        L"] cannot be created: nothing copied")
                                           .c_str());
            return recordFailure(error);
        }
    }
    if (opt.bJson && json_to_file) {
        if (const int error = rk_file_probe_replacing(TARN_REPORT_FILE)) {
            print_format_stderr(error, L"!! -json: tarn-report.json cannot be created: nothing copied");
            return recordFailure(error);
        }
    }
    return 0;
}
