// A libFuzzer build's end of a broken property: libFuzzer takes the abort
// as a crash and saves the input itself.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.h"

[[noreturn]] void fuzz_fail(const char* what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}
