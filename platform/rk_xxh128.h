// XXH128 (the 128-bit XXH3 hash of libxxhash), the one non-cryptographic
// digest of the engine. One state per stream; different states may be fed by
// different threads at once. A build without libxxhash has no states: create
// then returns null and rk_xxh128_built() is false.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr unsigned RK_XXH128_DIGEST_LENGTH = 16;

struct rk_xxh128_state;

// True when this build can compute XXH128.
bool rk_xxh128_built();
// A new state holding an empty message; null without libxxhash or memory.
rk_xxh128_state* rk_xxh128_create();
void rk_xxh128_reset(rk_xxh128_state* state);
void rk_xxh128_update(rk_xxh128_state* state, const uint8_t* data, size_t length);
// Writes the 16-byte digest of what was fed so far, high half first (the
// canonical byte order that the hash's own tools print). The state is kept,
// so a second call gives the same digest.
void rk_xxh128_final(rk_xxh128_state* state, uint8_t* out);
void rk_xxh128_free(rk_xxh128_state* state);
