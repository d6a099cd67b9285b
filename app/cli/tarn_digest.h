// The digest algorithms that the options name: option word, the tag of the
// tagged line, the engine's algorithm number, in the fixed order in which a
// run with several digests prints them.
#pragma once
#include <cstddef>
#include <cstdint>

struct DigestKind {
    const char* option;  // the option word, matched in any case: "-sha256"
    const char* tag;     // the tag of a tagged line: "SHA256"
    uint32_t algorithm;  // RK_CRYPT algorithm number
};

extern const DigestKind DIGEST_KINDS[];
extern const size_t DIGEST_KIND_COUNT;

// The kind with this option word (any case) or algorithm number; null if none.
const DigestKind* digestKindOfOption(const char* word);
const DigestKind* digestKindOfAlgorithm(uint32_t algorithm);
// The kind whose tag is exactly the `length` bytes at text; null if none.
const DigestKind* digestKindOfTag(const char* text, size_t length);
// Index of a kind in DIGEST_KINDS.
size_t digestKindIndex(const DigestKind* kind);
