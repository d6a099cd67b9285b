// RK_CRYPT: digests against the published test vectors and against
// coreutils on a random file, the block layout, and the engine's life cycle.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/rk_linux_crypt.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

std::string digest_hex(const RK_CRYPT& crypt, size_t index) {
    return hex(crypt.txt_hashes[index], crypt.digest_length);
}

void feed(RK_CRYPT& crypt, size_t index, const std::string& data) {
    ASSERT_EQ(crypt.hash_data(index, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 0);
}

// Feeds data into one context in pieces of the given size.
void feed_in_blocks(RK_CRYPT& crypt, size_t index, const std::string& data, size_t block) {
    for (size_t off = 0; off < data.size(); off += block)
        crypt.hash_data(index, reinterpret_cast<const unsigned char*>(data.data()) + off,
                        std::min(block, data.size() - off));
}

// What body prints on standard output (run in a child, see capture_child).
template <typename Body>
std::string stdout_of_child(Body body) {
    const Captured c = capture_child([&] {
        body();
        return 0;
    });
    EXPECT_EQ(c.status, 0);
    return c.out;
}

struct Vector {
    unsigned alg;
    const char* message;
    const char* digest;
};

const char* const msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char* const msg80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// Digests from RFC 1319 (MD2), RFC 1320 (MD4), RFC 1321 (MD5) and the FIPS
// 180 examples (SHA family).
const Vector vectors[] = {
    {GCRY_MD_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
    {GCRY_MD_MD2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {GCRY_MD_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {GCRY_MD_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {GCRY_MD_MD2, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {GCRY_MD_MD2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "da33def2a42df13975352846c30338cd"},
    {GCRY_MD_MD2, msg80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {GCRY_MD_MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {GCRY_MD_MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {GCRY_MD_MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {GCRY_MD_MD4, msg80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {GCRY_MD_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {GCRY_MD_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {GCRY_MD_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {GCRY_MD_MD5, msg80, "57edf4a22be3c955ac49da2e2107b67a"},
    {GCRY_MD_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {GCRY_MD_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {GCRY_MD_SHA1, msg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {GCRY_MD_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {GCRY_MD_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {GCRY_MD_SHA256, msg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {GCRY_MD_SHA384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {GCRY_MD_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {GCRY_MD_SHA384, msg448,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {GCRY_MD_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {GCRY_MD_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {GCRY_MD_SHA512, msg448,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {GCRY_MD_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {GCRY_MD_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {GCRY_MD_SHA224, msg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {GCRY_MD_SHA512_256, "", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
    {GCRY_MD_SHA512_256, "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {GCRY_MD_SHA3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {GCRY_MD_SHA3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {GCRY_MD_SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {GCRY_MD_SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    {GCRY_MD_BLAKE2B_512, "",
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
     "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
    {GCRY_MD_BLAKE2B_512, "abc",
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
    {GCRY_MD_BLAKE2S_256, "", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
    {GCRY_MD_BLAKE2S_256, "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
    // XXH128 with seed 0, in the canonical (big-endian) byte order.
    {RK_MD_XXH128, "", "99aa06d3014798d86001c324468d497f"},
    {RK_MD_XXH128, "abc", "06b05ab6733a618578af5f94892f3950"},
};

// Every algorithm of the engine beyond the original seven.
const unsigned added_algorithms[] = {GCRY_MD_SHA224,      GCRY_MD_SHA512_256,  GCRY_MD_SHA3_256,
                                     GCRY_MD_SHA3_512,    GCRY_MD_BLAKE2B_512, GCRY_MD_BLAKE2S_256,
                                     RK_MD_XXH128};

const char* empty_digest(unsigned alg) {
    for (const Vector& v : vectors)
        if (v.alg == alg && v.message[0] == '\0') return v.digest;
    return nullptr;
}

}  // namespace

// Context 0 gets the message, context 1 nothing: it must still hold the
// digest of no data. A second finalisation gives the same digests again.
TEST(CryptTest, KnownVectorsAndUnfedContext) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(std::string("alg ") + std::to_string(v.alg) + " \"" + v.message + "\"");
        if (v.alg == RK_MD_XXH128 && !RK_CRYPT::available(v.alg)) continue;  // see below
        RK_CRYPT crypt;
        ASSERT_EQ(crypt.init(2, 0, v.alg), 0);
        ASSERT_TRUE(crypt.initialized);
        EXPECT_EQ(crypt.digest_length * 2, std::strlen(v.digest));
        feed(crypt, 0, v.message);
        ASSERT_EQ(crypt.update_txt_hashes(), 0);
        EXPECT_EQ(digest_hex(crypt, 0), v.digest);
        EXPECT_EQ(digest_hex(crypt, 1), empty_digest(v.alg));
        ASSERT_EQ(crypt.update_txt_hashes(), 0);
        EXPECT_EQ(digest_hex(crypt, 0), v.digest);
    }
}

// A digest does not depend on how the bytes are cut into calls: one call,
// odd sizes, sizes around 64 KiB, and single bytes.
TEST(CryptTest, BlockSizesDoNotChangeTheDigest) {
    const std::string data = random_bytes(300000 + 17, 7);
    const size_t blocks[] = {1, 15, 16, 17, 4097, 65535, 65536, 65537, 200003};
    std::vector<unsigned> algorithms = {GCRY_MD_MD2,    GCRY_MD_MD4,    GCRY_MD_MD5,   GCRY_MD_SHA1,
                                        GCRY_MD_SHA256, GCRY_MD_SHA384, GCRY_MD_SHA512};
    for (unsigned alg : added_algorithms)
        if (RK_CRYPT::available(alg)) algorithms.push_back(alg);
    for (unsigned alg : algorithms) {
        RK_CRYPT whole;
        ASSERT_EQ(whole.init(1, 0, alg), 0);
        feed(whole, 0, data);
        ASSERT_EQ(whole.update_txt_hashes(), 0);
        for (size_t block : blocks) {
            SCOPED_TRACE("alg " + std::to_string(alg) + " block " + std::to_string(block));
            RK_CRYPT cut;
            ASSERT_EQ(cut.init(1, 0, alg), 0);
            feed_in_blocks(cut, 0, data, block);
            ASSERT_EQ(cut.update_txt_hashes(), 0);
            EXPECT_EQ(digest_hex(cut, 0), digest_hex(whole, 0));
        }
    }
}

// The two contexts of a run are fed by two threads at once; each must match
// coreutils on the same file, however it was cut.
TEST(CryptTest, TwoThreadsMatchCoreutils) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    const std::string data = random_bytes(3 * 1024 * 1024 + 17, 42);
    write_file(path, data);
    const struct {
        unsigned alg;
        const char* tool;
    } tools[] = {{GCRY_MD_MD5, "md5sum"},       {GCRY_MD_SHA1, "sha1sum"},
                 {GCRY_MD_SHA256, "sha256sum"}, {GCRY_MD_SHA384, "sha384sum"},
                 {GCRY_MD_SHA512, "sha512sum"}};
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        const std::string expected = tool_digest(t.tool, path);
        ASSERT_FALSE(expected.empty());
        RK_CRYPT crypt;
        ASSERT_EQ(crypt.init(2, 0, t.alg), 0);
        std::thread one([&] { feed_in_blocks(crypt, 0, data, data.size()); });
        std::thread odd([&] { feed_in_blocks(crypt, 1, data, 1048573); });
        one.join();
        odd.join();
        ASSERT_EQ(crypt.update_txt_hashes(), 0);
        EXPECT_EQ(digest_hex(crypt, 0), expected);
        EXPECT_EQ(digest_hex(crypt, 1), expected);
    }
}

// The added algorithms are all in this system's libgcrypt, and XXH128 in a
// build with libxxhash; an unknown number is refused and has no length.
TEST(CryptTest, AddedAlgorithmsAvailable) {
    for (unsigned alg : added_algorithms) {
        SCOPED_TRACE("alg " + std::to_string(alg));
#ifndef TARN_HAVE_XXHASH
        if (alg == RK_MD_XXH128) {
            EXPECT_FALSE(RK_CRYPT::available(alg));
            continue;
        }
#endif
        EXPECT_TRUE(RK_CRYPT::available(alg));
    }
    EXPECT_EQ(RK_CRYPT::length_of(GCRY_MD_SHA224), 28u);
    EXPECT_EQ(RK_CRYPT::length_of(GCRY_MD_BLAKE2S_256), 32u);
    EXPECT_EQ(RK_CRYPT::length_of(GCRY_MD_MD2), 16u);
    EXPECT_FALSE(RK_CRYPT::available(12345));
    EXPECT_EQ(RK_CRYPT::length_of(12345), 0u);
#ifndef TARN_HAVE_XXHASH
    GTEST_SKIP() << "built without libxxhash: XXH128 is refused (install libxxhash-dev)";
#endif
}

// One block: the pointer table, the handles, then the digests back to back.
TEST(CryptTest, BlockLayout) {
    const struct {
        unsigned alg;
        uint32_t length;
    } cases[] = {{GCRY_MD_MD2, 16},    {GCRY_MD_MD4, 16},    {GCRY_MD_MD5, 16},   {GCRY_MD_SHA1, 20},
                 {GCRY_MD_SHA256, 32}, {GCRY_MD_SHA384, 48}, {GCRY_MD_SHA512, 64},
                 {RK_MD_XXH128, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.alg));
        if (!RK_CRYPT::available(c.alg)) continue;  // XXH128 without libxxhash
        RK_CRYPT crypt;
        ASSERT_EQ(crypt.init(3, 0, c.alg), 0);
        EXPECT_EQ(crypt.alg_id, c.alg);
        EXPECT_EQ(crypt.count, 3u);
        EXPECT_EQ(crypt.digest_length, c.length);
        EXPECT_EQ(crypt.table_length, 24u);
        EXPECT_EQ(crypt.hashes_length, 3u * c.length);
        EXPECT_EQ(crypt.all_length, 48u + 3u * c.length);
        uint8_t* block = reinterpret_cast<uint8_t*>(crypt.txt_hashes);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(crypt.ctx), block + 24);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(crypt.txt_hashes[i], block + 48 + i * c.length);
    }
}

TEST(CryptTest, Sha256DigestIs32BytesAnd64HexDigits) {
    RK_CRYPT crypt;
    ASSERT_EQ(crypt.init(2, 0, GCRY_MD_SHA256), 0);
    EXPECT_EQ(crypt.digest_length, 32u);
    feed(crypt, 0, "abc");
    ASSERT_EQ(crypt.update_txt_hashes(), 0);
    EXPECT_EQ(digest_hex(crypt, 0).size(), 64u);
    EXPECT_EQ(crypt.txt_hashes[1] - crypt.txt_hashes[0], 32);
}

// A refused init reports once on standard output and leaves the engine
// constructed; update_txt_hashes then and on a fresh engine returns -1 and
// prints nothing, and hash_data refuses too.
TEST(CryptTest, UninitialisedEngineRefusesQuietly) {
    const unsigned no_such_algorithm = 12345;
    std::string out = stdout_of_child([&] {
        RK_CRYPT crypt;
        int result = crypt.init(2, 0, no_such_algorithm);
        fflush(stdout);
        if (result == 0 || crypt.initialized || crypt.txt_hashes || crypt.ctx || crypt.count != 0 ||
            crypt.alg_id != GCRY_MD_SHA1)
            _exit(1);
        std::wprintf(L"--\n");  // the stream is wide after the report
        fflush(stdout);
        if (crypt.update_txt_hashes() != -1) _exit(2);
        unsigned char byte = 0;
        if (crypt.hash_data(0, &byte, 1) != -1) _exit(3);
        RK_CRYPT fresh;
        if (fresh.update_txt_hashes() != -1) _exit(4);
    });
    // The report of the failed open, then nothing after the marker.
    EXPECT_EQ(out.rfind("gcry_md_open(&ctx[i], alg_id, 0\n   ^ERROR: ", 0), 0u) << out;
    EXPECT_NE(out.find("\n\n--\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "--\n") << out;
}

// A second init releases the first contexts (the leak checker of the
// sanitizer build sees any that stay open) and starts empty.
TEST(CryptTest, InitTwiceStartsAfresh) {
    RK_CRYPT crypt;
    ASSERT_EQ(crypt.init(2, 0, GCRY_MD_SHA1), 0);
    feed(crypt, 0, "some data that must not survive");
    ASSERT_EQ(crypt.init(2, 0, GCRY_MD_SHA256), 0);
    EXPECT_EQ(crypt.digest_length, 32u);
    ASSERT_EQ(crypt.update_txt_hashes(), 0);
    EXPECT_EQ(digest_hex(crypt, 0), empty_digest(GCRY_MD_SHA256));
    ASSERT_EQ(crypt.init(2, 0, GCRY_MD_MD2), 0);  // the built-in MD2 is released the same way
    feed(crypt, 1, "abc");
    ASSERT_EQ(crypt.init(2, 0, GCRY_MD_MD2), 0);
    ASSERT_EQ(crypt.update_txt_hashes(), 0);
    EXPECT_EQ(digest_hex(crypt, 1), empty_digest(GCRY_MD_MD2));
}

TEST(CryptTest, FreeContextTwiceIsHarmless) {
    for (unsigned alg : {GCRY_MD_SHA1, GCRY_MD_MD2}) {
        RK_CRYPT crypt;
        ASSERT_EQ(crypt.init(2, 0, alg), 0);
        crypt.free_context();
        crypt.free_context();
        EXPECT_FALSE(crypt.initialized);
        EXPECT_EQ(crypt.txt_hashes, nullptr);
        EXPECT_EQ(crypt.ctx, nullptr);
        EXPECT_EQ(crypt.count, 0u);
        EXPECT_EQ(crypt.all_length, 0u);
        EXPECT_EQ(crypt.alg_id, static_cast<uint32_t>(GCRY_MD_SHA1));
        unsigned char byte = 0;
        EXPECT_EQ(crypt.hash_data(0, &byte, 1), -1);
        EXPECT_EQ(crypt.update_txt_hashes(), -1);
    }  // the destructor frees a third time
}

// reset clears the digests and empties every context for new data.
TEST(CryptTest, ResetEmptiesContexts) {
    for (unsigned alg : {GCRY_MD_MD2, GCRY_MD_SHA1}) {
        SCOPED_TRACE("alg " + std::to_string(alg));
        RK_CRYPT crypt;
        ASSERT_EQ(crypt.init(2, 0, alg), 0);
        feed(crypt, 0, "junk");
        feed(crypt, 1, "more junk");
        ASSERT_EQ(crypt.update_txt_hashes(), 0);
        crypt.reset();
        EXPECT_EQ(digest_hex(crypt, 0), std::string(crypt.digest_length * 2, '0'));
        EXPECT_EQ(digest_hex(crypt, 1), std::string(crypt.digest_length * 2, '0'));
        feed(crypt, 0, "abc");
        ASSERT_EQ(crypt.update_txt_hashes(), 0);
        const char* abc = alg == GCRY_MD_MD2 ? "da853b0d3f88d99b30283a69e6ded6bb"
                                             : "a9993e364706816aba3e25717850c26c9cd0d89d";
        EXPECT_EQ(digest_hex(crypt, 0), abc);
        EXPECT_EQ(digest_hex(crypt, 1), empty_digest(alg));
    }
}
