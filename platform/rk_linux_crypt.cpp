#include "platform/rk_linux_crypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>

#include "platform/rk_md2.h"
#include "platform/rk_print.h"
#include "platform/rk_xxh128.h"

namespace {

// True when this libgcrypt cannot digest MD2 (Debian builds it without).
// Asked before any open, because a refused open also logs a debug line.
bool md2_missing_in_library(unsigned alg_id) {
    return alg_id == GCRY_MD_MD2 && gcry_md_test_algo(GCRY_MD_MD2) != 0;
}

// Whether a file descriptor is free: the probe takes one and gives it back.
// 0, or the errno of the failed open (EMFILE, ENFILE when none is free).
int descriptor_free() {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? errno : 0;
    ::close(fd);
    return 0;
}

bool start_library() { return rk_crypt_start() == 0; }

}  // namespace

int rk_crypt_start() {
    // The first result that is not a want of descriptors is kept: the
    // library starts once, and a version mismatch stays one.
    static std::mutex lock;
    static int started = -2;
    static bool reported = false;
    const std::lock_guard<std::mutex> hold(lock);
    if (started != -2) return started;
    // libgcrypt reads a file of the kernel (its FIPS mode switch) when it
    // starts, and aborts the process when that open fails for another
    // reason than a missing file: with every descriptor in use it would
    // end the run with SIGABRT. It starts only when one is free.
    if (const int error = descriptor_free()) {
        if (!reported)
            print_format_stderr(error, L"!! the digest library cannot start: no file descriptor is free");
        reported = true;
        return error;
    }
    if (!gcry_check_version(GCRYPT_VERSION)) {
        started = -1;
        return started;
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    started = 0;
    return started;
}

RK_CRYPT::RK_CRYPT() { erase(); }

bool RK_CRYPT::available(unsigned alg_id) {
    if (alg_id == RK_MD_XXH128) return rk_xxh128_built();
    if (alg_id == GCRY_MD_MD2) return true;
    return start_library() && gcry_md_test_algo(static_cast<int>(alg_id)) == 0;
}

uint32_t RK_CRYPT::length_of(unsigned alg_id) {
    if (!available(alg_id)) return 0;
    if (alg_id == RK_MD_XXH128) return RK_XXH128_DIGEST_LENGTH;
    if (alg_id == GCRY_MD_MD2) return RK_MD2_DIGEST_LENGTH;
    return gcry_md_get_algo_dlen(static_cast<int>(alg_id));
}

RK_CRYPT::~RK_CRYPT() { free_context(); }

// init's parts: the count states of the engine (XXH128 here, the library's
// contexts, MD2 here). 0, or the error after a message and free_context.
int RK_CRYPT::open_xxh() {
    xxh = new (std::nothrow) rk_xxh128_state*[count]();
    if (!xxh) {
        print_format_inline(ENOMEM, L"RK_CRYPT::init(){ xxh = new rk_xxh128_state*[count]; }");
        free_context();
        return ENOMEM;
    }
    for (size_t i = 0; i < count; ++i) {
        xxh[i] = rk_xxh128_create();
        if (xxh[i]) continue;
        // No state: no memory, or a build without libxxhash.
        const int error = rk_xxh128_built() ? ENOMEM : ENOSYS;
        print_format_inline(error, L"RK_CRYPT::init(){ xxh[i] = rk_xxh128_create(); }");
        free_context();
        return error;
    }
    return 0;
}

// own_md2 is set when the library refuses MD2 after all (none opened then).
int RK_CRYPT::open_library_contexts(bool& own_md2) {
    for (size_t i = 0; i < count; ++i) {
        gcry_error_t status = gcry_md_open(&ctx[i], alg_id, 0);
        if (status == 0) continue;
        for (size_t k = 0; k < i; ++k) {
            gcry_md_close(ctx[k]);
            ctx[k] = nullptr;
        }
        ctx[i] = nullptr;
        if (alg_id == GCRY_MD_MD2) {
            own_md2 = true;  // the library refused MD2 after all
            break;
        }
        print_format_inline(static_cast<int>(status), L"gcry_md_open(&ctx[i], alg_id, 0");
        free_context();
        return static_cast<int>(status);
    }
    return 0;
}

int RK_CRYPT::open_md2() {
    md2 = new (std::nothrow) rk_md2_state[count];
    if (!md2) {
        print_format_inline(ENOMEM, L"RK_CRYPT::init(){ md2 = new rk_md2_state[count]; }");
        free_context();
        return ENOMEM;
    }
    for (size_t i = 0; i < count; ++i) rk_md2_init(&md2[i]);
    return 0;
}

int RK_CRYPT::init(size_t count_, unsigned /*reserved*/, unsigned alg_id_) {
    free_context();
    count = count_;
    alg_id = alg_id_;
    if (count == 0) {
        // A table of no contexts has nothing to digest into.
        print_format_inline(EINVAL, L"RK_CRYPT::init(count = 0)");
        return EINVAL;
    }

    if (const int start = rk_crypt_start()) {
        // A want of descriptors has been reported by the start.
        if (start > 0) return start;
        int error = errno;
        print_format_inline(error, L"gcry_check_version(GCRYPT_VERSION)  libgcrypt version mismatch");
        return error;
    }

    const bool own_xxh = alg_id == RK_MD_XXH128;
    bool own_md2 = md2_missing_in_library(alg_id);
    if (own_xxh)
        digest_length = RK_XXH128_DIGEST_LENGTH;
    else
        digest_length = alg_id == GCRY_MD_MD2 ? RK_MD2_DIGEST_LENGTH : gcry_md_get_algo_dlen(alg_id);
    table_length = count * 8;
    hashes_length = static_cast<uint64_t>(digest_length) * count;
    all_length = count * 16 + hashes_length;

    void* block = std::malloc(all_length);
    if (!block) {
        int error = errno;
        print_format_inline(error, L"RK_CRYPT::init(){ txt_hashes = malloc(all_length); }");
        return error;
    }
    std::memset(block, 0, all_length);
    txt_hashes = static_cast<uint8_t**>(block);
    ctx = reinterpret_cast<gcry_md_hd_t*>(static_cast<uint8_t*>(block) + table_length);

    if (own_xxh) {
        if (const int error = open_xxh()) return error;
    } else if (!own_md2) {
        if (const int error = open_library_contexts(own_md2)) return error;
    }
    if (own_md2) {
        if (const int error = open_md2()) return error;
    }

    uint8_t* digests = static_cast<uint8_t*>(block) + count * 16;
    for (size_t i = 0; i < count; ++i) txt_hashes[i] = digests + i * digest_length;
    initialized = true;
    return 0;
}

int RK_CRYPT::hash_data(size_t index, const unsigned char* data, size_t length) {
    if (!initialized) return -1;
    if (md2) {
        rk_md2_update(&md2[index], data, length);
        return 0;
    }
    if (xxh) {
        rk_xxh128_update(xxh[index], data, length);
        return 0;
    }
    // Each call gets what the caller has, a whole buffer of the ring: on
    // these machines one call per 2 MiB buffer digests data freshly read by
    // direct I/O about 5 % faster than 32 KiB pieces with a prefetch of the
    // next piece (bench/README.md), so neither this engine nor its callers
    // cut buffers into pieces.
    gcry_md_write(ctx[index], data, length);
    return 0;
}

int RK_CRYPT::update_txt_hashes() {
    if (!initialized) return -1;
    bool all_read = true;
    for (size_t i = 0; i < count; ++i) {
        if (md2) {
            rk_md2_final(&md2[i], txt_hashes[i]);
            continue;
        }
        if (xxh) {
            rk_xxh128_final(xxh[i], txt_hashes[i]);
            continue;
        }
        gcry_md_final(ctx[i]);
        const unsigned char* digest = gcry_md_read(ctx[i], alg_id);
        if (!digest) {
            if (all_read)
                print_out(L"update_txt_hashes::gcry_md_read(ctx[%u], alg_id) FAILED\n",
                          static_cast<unsigned>(i));
            all_read = false;
            continue;
        }
        std::memcpy(txt_hashes[i], digest, digest_length);
    }
    return all_read ? 0 : -1;
}

void RK_CRYPT::reset() {
    if (!initialized) return;
    std::memset(txt_hashes[0], 0, hashes_length);
    for (size_t i = 0; i < count; ++i) {
        if (md2)
            rk_md2_init(&md2[i]);
        else if (xxh)
            rk_xxh128_reset(xxh[i]);
        else
            gcry_md_reset(ctx[i]);
    }
}

void RK_CRYPT::erase() {
    all_length = 0;
    table_length = 0;
    hashes_length = 0;
    ctx = nullptr;
    initialized = false;
    alg_id = GCRY_MD_SHA1;
    txt_hashes = nullptr;
    digest_length = 0;
    count = 0;
    md2 = nullptr;
    xxh = nullptr;
}

void RK_CRYPT::free_context() {
    initialized = false;
    if (ctx && count != 0) {
        for (size_t i = 0; i < count; ++i)
            if (ctx[i]) gcry_md_close(ctx[i]);
    }
    if (md2) {
        explicit_bzero(md2, sizeof(rk_md2_state) * count);
        delete[] md2;
    }
    if (xxh) {
        for (size_t i = 0; i < count; ++i) rk_xxh128_free(xxh[i]);
        delete[] xxh;
    }
    if (txt_hashes) {
        explicit_bzero(txt_hashes, all_length);
        std::free(txt_hashes);
    }
    erase();
}

const char* rk_crypt_library_version() {
    if (rk_crypt_start() != 0) return "unknown";
    const char* version = gcry_check_version(nullptr);
    return version ? version : "unknown";
}

const char* rk_crypt_hardware_features() {
    // "hwflist:intel-cpu:...:\n": the list after the field name, without
    // its last colon and line break. Read once; the text lives on.
    static std::string features = [] {
        std::string list;
        if (rk_crypt_start() != 0) return list;
        if (char* config = gcry_get_config(0, "hwflist")) {
            list = config;
            gcry_free(config);
        }
        if (list.compare(0, 8, "hwflist:") == 0) list.erase(0, 8);
        while (!list.empty() && (list.back() == '\n' || list.back() == ':')) list.pop_back();
        return list;
    }();
    return features.c_str();
}
