// RK_CRYPT: message digests of several streams at once over libgcrypt (and
// XXH128 over libxxhash, MD2 built in where libgcrypt lacks it), one context
// per stream, all with the same algorithm. One block holds a table of
// pointers to the binary digests, the context handles and the digests.
// Each context is fed by at most one thread; init, update_txt_hashes, reset
// and free_context run while no feeder runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <gcrypt.h>

struct rk_md2_state;     // the built-in MD2, used when libgcrypt lacks it
struct rk_xxh128_state;  // XXH128 from libxxhash

// The engine's number for XXH128, outside libgcrypt's algorithm numbers.
constexpr unsigned RK_MD_XXH128 = 1128;

class RK_CRYPT {
public:
    uint64_t all_length;     // count * 16 + hashes_length
    uint64_t table_length;   // count * 8
    uint64_t hashes_length;  // count * digest_length
    gcry_md_hd_t* ctx;       // count handles, inside the block after the table
    bool initialized;        // init opened every context
    uint32_t alg_id;         // libgcrypt algorithm number; 2 (SHA-1) by default
    uint8_t** txt_hashes;    // the block; entry i points at digest i (binary)
    uint32_t digest_length;  // bytes of one digest
    uint64_t count;          // contexts

    RK_CRYPT();
    ~RK_CRYPT();

    // True when this system can compute alg_id: libgcrypt has it (MD2 always,
    // built in), or XXH128 with a build that has libxxhash. Main thread only,
    // while no engine is fed.
    static bool available(unsigned alg_id);
    // Digest bytes of an available algorithm; 0 for one that is not.
    static uint32_t length_of(unsigned alg_id);

    // 0, or the error number of the failed step (reported on standard output).
    int init(size_t count, unsigned reserved, unsigned alg_id);
    // 0; -1 when not initialised.
    int hash_data(size_t index, const unsigned char* data, size_t length);
    // Finalises every context into its digest. 0; -1 when not initialised or
    // when a digest could not be read.
    int update_txt_hashes();
    void reset();
    void erase();
    void free_context();

private:
    int open_xxh();
    int open_library_contexts(bool& own_md2);
    int open_md2();
    rk_md2_state* md2;      // count MD2 states when MD2 is computed here, else null
    rk_xxh128_state** xxh;  // count XXH128 states for RK_MD_XXH128, else null
};

// Starts libgcrypt (once; later calls give the first result). 0 when it
// runs; -1 when it is older than the headers; EMFILE or ENFILE, reported on
// standard error, when no file descriptor is free for its start (the
// library would abort the process), and then it can be tried again.
int rk_crypt_start();

// The version of the libgcrypt in use ("1.10.1"), and the hardware features
// it uses, as its configuration lists them ("intel-cpu:intel-sse4.1:...";
// empty when it names none). For the version report.
const char* rk_crypt_library_version();
const char* rk_crypt_hardware_features();
