// One parser fuzz target: libFuzzer's entry point, which every target
// defines, and what the standalone driver (fuzz_driver.cpp) starts from when
// no libFuzzer is used: seed inputs, tokens of the format to insert, and the
// largest input worth trying. An entry point returns 0, or -1 for an input
// that the parser refused as a whole (libFuzzer then keeps it out of its
// corpus, the driver out of its pool); a fault it finds ends the process (a
// sanitizer report, or fuzz_fail).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

struct FuzzTarget {
    std::vector<std::string> seeds;
    std::vector<std::string> tokens;
    size_t max_bytes;
};
FuzzTarget fuzz_target();

// Reports a broken property of the parser's result for this input and ends
// the process with status 3 (the driver saves the input first).
[[noreturn]] void fuzz_fail(const char* what);
