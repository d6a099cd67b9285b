// Process entry: the locale, the partition dump entries, one TARN run.
#include <clocale>
#include <csignal>
#include <strings.h>

#include "app/tarn.h"

int main(int argc, char** argv) {
    // A pipe whose reader went away fails the write with EPIPE, which the
    // writer reports and ends the run on, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // The run's locale; where it is not installed, keep the numeric format of
    // the C locale but decode names as UTF-8, so that wide output prints
    // non-ASCII file names whole.
    if (!setlocale(LC_ALL, "bg_BG.utf8")) {
        if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "C.utf8");
    }
    // The partition dumps; the second word, when given, names the image.
    const char* image = argc > 2 ? argv[2] : nullptr;
    if (argc > 1 && strcasecmp(argv[1], "-mbr") == 0) return print_MBR(image);
    if (argc > 1 && strcasecmp(argv[1], "-gpt") == 0) return print_GPT(image);
    int status;
    {
        TARN tarn(argc, argv);
        status = tarn.exit_status;
    }
    return status;
}
