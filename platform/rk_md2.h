// MD2 message digest (RFC 1319), for builds of libgcrypt that leave it out.
// One state per stream; no state is shared, so different states may be fed
// by different threads at once.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr unsigned RK_MD2_DIGEST_LENGTH = 16;

struct rk_md2_state {
    uint8_t x[48];         // the 48-byte digest state; x[0..15] is the digest
    uint8_t checksum[16];  // running checksum of the padded message
    uint8_t buffer[16];    // bytes of the block not yet complete
    uint32_t used;         // bytes held in buffer, 0..15
    bool finalized;        // digest computed; further input is ignored
    uint8_t digest[RK_MD2_DIGEST_LENGTH];
};

// Starts an empty message.
void rk_md2_init(rk_md2_state* state);
// Appends length bytes; ignored once the state is finalized.
void rk_md2_update(rk_md2_state* state, const uint8_t* data, size_t length);
// Pads, appends the checksum and writes the 16-byte digest to out. The first
// call finalizes the state; later calls give the same digest again, like a
// finalized libgcrypt context. out may be null (finalize only).
void rk_md2_final(rk_md2_state* state, uint8_t* out);
