/*
 * Looks up one row of a constant table by option word, algorithm number or tag, and hands out a
 * pointer into that table, which digestKindIndex turns back into a row number.
 */
#include "app/cli/tarn_digest.h"

#include <strings.h>

#include <cstring>

#include "platform/rk_linux_crypt.h"

// libgcrypt's numbers, and the engine's own for XXH128.
const DigestKind DIGEST_KINDS[] = {
    {"-md2", "MD2", 5},
    {"-md4", "MD4", 301},
    {"-md5", "MD5", 1},
    {"-sha1", "SHA1", 2},
    {"-sha224", "SHA224", 11},
    {"-sha256", "SHA256", 8},
    {"-sha384", "SHA384", 9},
    {"-sha512", "SHA512", 10},
    {"-sha512-256", "SHA512-256", 327},
    {"-sha3-256", "SHA3-256", 313},
    {"-sha3-512", "SHA3-512", 315},
    {"-blake2b", "BLAKE2b", 318},  // 512 bits
    {"-blake2s", "BLAKE2s", 322},  // 256 bits
    {"-xxh128", "XXH128", RK_MD_XXH128},
};
// The header declares the array without a bound, so sizeof works only here. Options::digest_mask
// has one bit per row, which caps the table at 32 rows.
const size_t DIGEST_KIND_COUNT = sizeof(DIGEST_KINDS) / sizeof(DIGEST_KINDS[0]);

const DigestKind* digestKindOfOption(const char* word) {
    for (const DigestKind& k : DIGEST_KINDS)
        if (strcasecmp(word, k.option) == 0) return &k;
    return nullptr;
}

const DigestKind* digestKindOfAlgorithm(uint32_t algorithm) {
    for (const DigestKind& k : DIGEST_KINDS)
        if (k.algorithm == algorithm) return &k;
    return nullptr;
}

const DigestKind* digestKindOfTag(const char* text, size_t length) {
    // Comparing lengths first keeps memcmp inside both strings, so text needs no terminator, and
    // "SHA512" (6 bytes) cannot match "SHA512-256".
    for (const DigestKind& k : DIGEST_KINDS)
        if (std::strlen(k.tag) == length && std::memcmp(text, k.tag, length) == 0) return &k;
    return nullptr;
}

// The subtraction is defined only for a pointer into DIGEST_KINDS, so a null from a failed lookup
// must be caught before; the SHA1 row gives 3.
size_t digestKindIndex(const DigestKind* kind) { return static_cast<size_t>(kind - DIGEST_KINDS); }
