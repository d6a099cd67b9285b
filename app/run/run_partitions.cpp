// The partition table dumps: "-mbr" or "-gpt" as the first argument, the
// second word (when given) naming the image. They run before any TARN run,
// with the default actions of the signals back.
#include <strings.h>

#include "app/disk/mbr.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_signal.h"

namespace {

bool first_word_is(int argc, char** argv, const char* word) {
    return argc > 1 && strcasecmp(argv[1], word) == 0;
}

}  // namespace

bool partition_dump_asked(int argc, char** argv) {
    return first_word_is(argc, argv, "-mbr") || first_word_is(argc, argv, "-gpt");
}

int run_partitions(int argc, char** argv) {
    rk_signal_restore();
    const char* image = argc > 2 ? argv[2] : nullptr;
    return first_word_is(argc, argv, "-mbr") ? print_MBR(image) : print_GPT(image);
}
