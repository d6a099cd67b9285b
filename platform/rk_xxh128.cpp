/*
 * Puts libxxhash's streaming state behind an opaque type, so that callers need no library header.
 * A state goes from create through updates to final, and reset starts a new message in it. Without
 * the library the calls do nothing, except that final writes zeros.
 */
#include "platform/rk_xxh128.h"

#ifdef TARN_HAVE_XXHASH
#include <xxhash.h>

struct rk_xxh128_state {
    XXH3_state_t* xxh;
};

bool rk_xxh128_built() { return true; }

rk_xxh128_state* rk_xxh128_create() {
    XXH3_state_t* xxh = XXH3_createState();
    if (!xxh) return nullptr;
    // A newly allocated XXH3 state is not ready for updates until it is reset.
    XXH3_128bits_reset(xxh);
    return new rk_xxh128_state{xxh};
}

void rk_xxh128_reset(rk_xxh128_state* state) { XXH3_128bits_reset(state->xxh); }

void rk_xxh128_update(rk_xxh128_state* state, const uint8_t* data, size_t length) {
    XXH3_128bits_update(state->xxh, data, length);
}

void rk_xxh128_final(rk_xxh128_state* state, uint8_t* out) {
    XXH128_canonical_t canonical;
    // The canonical form has the same byte order on little- and big-endian hosts.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state->xxh));
    for (unsigned i = 0; i < RK_XXH128_DIGEST_LENGTH; ++i) out[i] = canonical.digest[i];
}

void rk_xxh128_free(rk_xxh128_state* state) {
    if (!state) return;
    XXH3_freeState(state->xxh);
    delete state;
}

#else

struct rk_xxh128_state {};

bool rk_xxh128_built() { return false; }
rk_xxh128_state* rk_xxh128_create() { return nullptr; }
void rk_xxh128_reset(rk_xxh128_state*) {}
void rk_xxh128_update(rk_xxh128_state*, const uint8_t*, size_t) {}
void rk_xxh128_final(rk_xxh128_state*, uint8_t* out) {
    for (unsigned i = 0; i < RK_XXH128_DIGEST_LENGTH; ++i) out[i] = 0;
}
void rk_xxh128_free(rk_xxh128_state*) {}

#endif
