/*
 * Computes an MD2 digest incrementally, with all progress held in the caller's rk_md2_state. Input
 * is cut into 16-byte blocks, and each one passes through both the 48-byte mixing state and the
 * running checksum. A partial block waits in the buffer between updates. Finalizing pads that
 * remainder, mixes in the checksum and keeps the result in the state. rk_md2_init must run before
 * the first update, since the later calls rely on used and finalized.
 */
#include "platform/rk_md2.h"

#include <cstring>

namespace {

// The substitution table: a permutation of 0..255 built from the digits of pi.
constexpr uint8_t PI_SUBST[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Mixes one 16-byte block into the digest state (18 rounds over 48 bytes).
void transform_block(uint8_t x[48], const uint8_t block[16]) {
    for (int j = 0; j < 16; ++j) {
        x[16 + j] = block[j];
        x[32 + j] = static_cast<uint8_t>(block[j] ^ x[j]);
    }
    unsigned t = 0;
    for (unsigned round = 0; round < 18; ++round) {
        // t runs on from byte to byte, so each substitution depends on the byte just changed and
        // the loop order cannot be altered.
        for (int k = 0; k < 48; ++k) {
            x[k] ^= PI_SUBST[t];
            t = x[k];
        }
        // The mask keeps t a valid table index: 255 + 17 would be 272 and wraps to 16.
        t = (t + round) & 0xff;
    }
}

// Folds one block into the checksum (C[j] ^= S[M[j] ^ L], the corrected
// form of the document's step).
void checksum_block(uint8_t checksum[16], const uint8_t block[16]) {
    // Chaining starts from the last byte left by the previous block, which makes the checksum
    // depend on block order.
    uint8_t l = checksum[15];
    for (int j = 0; j < 16; ++j) {
        checksum[j] ^= PI_SUBST[block[j] ^ l];
        l = checksum[j];
    }
}

void process_block(rk_md2_state* state, const uint8_t block[16]) {
    transform_block(state->x, block);
    checksum_block(state->checksum, block);
}

}  // namespace

void rk_md2_init(rk_md2_state* state) { std::memset(state, 0, sizeof(*state)); }

void rk_md2_update(rk_md2_state* state, const uint8_t* data, size_t length) {
    if (state->finalized || length == 0) return;
    if (state->used != 0) {
        // With 10 bytes held and 20 arriving, 6 complete the block and the other 14 end up in the
        // buffer below.
        size_t take = 16 - state->used;
        if (take > length) take = length;
        std::memcpy(state->buffer + state->used, data, take);
        state->used += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (state->used < 16) return;
        process_block(state, state->buffer);
        state->used = 0;
    }
    // Whole blocks are digested straight from the caller's memory; the buffer is empty at this
    // point.
    while (length >= 16) {
        process_block(state, data);
        data += 16;
        length -= 16;
    }
    if (length != 0) {
        std::memcpy(state->buffer, data, length);
        state->used = static_cast<uint32_t>(length);
    }
}

void rk_md2_final(rk_md2_state* state, uint8_t* out) {
    if (!state->finalized) {
        // Pad with n bytes of value n (1..16) to a whole block, then digest
        // the checksum as one more block.
        uint8_t pad = static_cast<uint8_t>(16 - state->used);
        // used is at most 15 here, so padding is never empty: 13 held bytes gain three 3s, and an
        // empty buffer becomes sixteen 16s.
        std::memset(state->buffer + state->used, pad, pad);
        process_block(state, state->buffer);
        // Only the mixing step runs here, because the checksum must already cover the padding
        // block and must not be folded into itself.
        transform_block(state->x, state->checksum);
        std::memcpy(state->digest, state->x, RK_MD2_DIGEST_LENGTH);
        state->used = 0;
        state->finalized = true;
    }
    if (out) std::memcpy(out, state->digest, RK_MD2_DIGEST_LENGTH);
}
