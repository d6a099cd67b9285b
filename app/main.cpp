// Process entry: the locale, the partition dumps, or one TARN run.
#include <cerrno>
#include <clocale>

#include "app/run/tarn.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_signal.h"
#include "platform/rk_print.h"

namespace {

// Standard output is checked at the end: a text on it that could not be
// written (a digest, a dump, the usage text) fails the run, with a report on
// standard error where that is still writable.
int check_stdout(int status) {
    const int lost = console_finish_stdout();
    if (lost == 0) return status;
    // Texts that an interrupt cut off a stalled reader: the run's interrupt
    // lines have said where it stopped.
    if (lost == EINTR && rk_signal_caught() != 0) return status;
    print_format_stderr(lost, L"!! standard output could not be written");
    return status == 0 ? TARN_EXIT_FAILURE : status;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors 0, 1 and 2 that are closed get /dev/null first, so that no
    // file opened later takes a standard stream's number.
    console_start();
    // A pipe whose reader went away fails the write with EPIPE, which the
    // writer reports and ends the run on, instead of killing the process.
    rk_signal_ignore_broken_pipe();
    // Ctrl-C, SIGTERM and SIGHUP stop a run cleanly from the start; the
    // partition dump puts the default actions back.
    rk_signal_install();
    // The run's locale; where it is not installed, keep the numeric format of
    // the C locale but decode names as UTF-8, so that wide output prints
    // non-ASCII file names whole.
    if (!setlocale(LC_ALL, "bg_BG.utf8")) {
        if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "C.utf8");
    }
    // The partition dumps (app/run/run_partitions.cpp).
    if (partition_dump_asked(argc, argv)) return check_stdout(run_partitions(argc, argv));
    int status;
    {
        TARN tarn(argc, argv);
        // A run that an interrupt stopped ends like one a shell saw killed;
        // one that had done its work when the interrupt came keeps its status.
        status = tarn.finalStatus();
    }
    return check_stdout(status);
}
