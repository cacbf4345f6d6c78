// The crypto layer on the simulated accelerators: argument checks, known answers from published vectors,
// round trips, key wrapping, the generator's retries, public keys and certificate signing requests.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "crypto_fixture.h"
#include "log.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "vorn_hal_crypto.h"
#include "vorn_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The status a run has when the system stops itself; MisuseStopsTheSystem compares against it.
constexpr int kCrashStatus = 3;

// The caller owns the key and frees it. EXPECT is used because ASSERT needs a void function, so
// after a failed creation the test goes on with whatever key holds.
VornHalCryptoKey* raw_key(VornHalCryptoKeyType type, const Bytes& bytes) {
    VornHalCryptoKey* key = nullptr;
    EXPECT_EQ(vorn_hal_crypto_key_init_raw(&key, type, bytes.data(), bytes.size()), VornHalCryptoStatusOk);
    return key;
}

TEST(VornHalCrypto, KeyInitRawChecksLengths) {
    struct Case {
        VornHalCryptoKeyType type;
        size_t length;
        VornHalCryptoStatus expected;
    };
    // Fixed-length types take their exact size, the others up to 996 bytes, zero included for the
    // Matter set-up type. A public point is one prefix byte and two coordinates: 1 + 2 * 32 = 65
    // for P-256, but 1 + 2 * 28 = 57 for P-224, which is why 65 fails there.
    const Case cases[] = {
        {VornHalCryptoKeyTypeAes128, 15, VornHalCryptoStatusInvalidParameter},
        {VornHalCryptoKeyTypeAes128, 16, VornHalCryptoStatusOk},
        {VornHalCryptoKeyTypeAes128, 17, VornHalCryptoStatusInvalidParameter},
        {VornHalCryptoKeyTypeEcdsaPub256, 65, VornHalCryptoStatusOk},
        {VornHalCryptoKeyTypeEcdsaPub224, 65, VornHalCryptoStatusInvalidParameter},
        {VornHalCryptoKeyTypeMatterSetup, 0, VornHalCryptoStatusOk},
        {VornHalCryptoKeyTypeMatterSetup, 1, VornHalCryptoStatusOk},
        {VornHalCryptoKeyTypeMatterSetup, 996, VornHalCryptoStatusOk},
        {VornHalCryptoKeyTypeMatterSetup, 997, VornHalCryptoStatusInvalidParameter},
        {VornHalCryptoKeyTypeHmacSha256, 997, VornHalCryptoStatusInvalidParameter},
        {VornHalCryptoKeyTypeCrtDerEcdsa256, 997, VornHalCryptoStatusInvalidParameter},
    };
    crypto_run([&] {
        // Long enough for the largest length in the table, 997, even though that one is refused.
        static uint8_t data[1000];
        for (const Case& c : cases) {
            VornHalCryptoKey* key = nullptr;
            EXPECT_EQ(vorn_hal_crypto_key_init_raw(&key, c.type, data, c.length), c.expected)
                << c.type << " " << c.length;
            // A key is handed out exactly when the status is Ok; a refused length leaves the
            // pointer null.
            EXPECT_EQ(key != nullptr, c.expected == VornHalCryptoStatusOk);
            if (key != nullptr) {
                EXPECT_EQ(key->length, c.length);
                EXPECT_FALSE(vorn_hal_crypto_key_is_wrapped(key));
                vorn_hal_crypto_key_free(key);
            }
        }
        EXPECT_STREQ(vorn_hal_crypto_get_key_type_name(VornHalCryptoKeyTypeAes128), "AES-128");
        EXPECT_STREQ(vorn_hal_crypto_get_key_type_name(VornHalCryptoKeyTypeMatterDeviceInfo),
                     "Matter Device Info");
        // A number outside the known types gets a name too, not a null pointer, so callers can
        // print the result directly.
        EXPECT_STREQ(vorn_hal_crypto_get_key_type_name(16), "Unknown");
    });
}

// NIST SP 800-38A, appendix F: F.1.1 (ECB-AES128), F.1.5 (ECB-AES256, first block), F.2.1 (CBC-AES128),
// F.5.1 (CTR-AES128), each encrypted and decrypted back.
TEST(VornHalCrypto, AesKnownAnswers) {
    // Four AES blocks, 64 bytes in 128 hex digits. The AES-256 case takes the first 32 digits, one
    // block.
    const std::string plain =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710";
    const std::string key128 = "2b7e151628aed2a6abf7158809cf4f3c";
    struct Case {
        VornHalCryptoKeyType type;
        std::string key;
        VornHalCryptoAesMode mode;
        std::string iv;
        std::string plain;
        std::string cipher;
    };
    const Case cases[] = {
        {VornHalCryptoKeyTypeAes128, key128, VornHalCryptoAesModeEcb, "", plain,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
         "7b0c785e27e8ad3f8223207104725dd4"},
        {VornHalCryptoKeyTypeAes256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         VornHalCryptoAesModeEcb, "", plain.substr(0, 32), "f3eed1bdb5d2a03c064b5a7e3db181f8"},
        {VornHalCryptoKeyTypeAes128, key128, VornHalCryptoAesModeCbc, "000102030405060708090a0b0c0d0e0f",
         plain,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
         "3ff1caa1681fac09120eca307586e1a7"},
        {VornHalCryptoKeyTypeAes128, key128, VornHalCryptoAesModeCtr, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         plain,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab"
         "1e031dda2fbe03d1792170a0f3009cee"},
    };
    crypto_run([&] {
        for (const Case& c : cases) {
            VornHalCryptoKey* key = raw_key(c.type, unhex(c.key));
            VornHalCryptoAes* aes = nullptr;
            ASSERT_EQ(vorn_hal_crypto_aes_init(&aes, c.mode, key), VornHalCryptoStatusOk);
            const Bytes in = unhex(c.plain);
            const Bytes iv = unhex(c.iv);
            // An empty vector goes in as a null pointer, which ECB accepts; AesArgumentChecks
            // shows that CBC does not.
            const uint8_t* ivp = iv.empty() ? nullptr : iv.data();
            Bytes out(in.size()), back(in.size());
            // ASSERT rather than EXPECT, since after a failure out would hold no ciphertext to
            // decrypt. The size argument is 16 bits wide, hence the cast.
            ASSERT_EQ(vorn_hal_crypto_aes_encrypt(aes, ivp, in.data(), uint16_t(in.size()), out.data()),
                      VornHalCryptoStatusOk);
            EXPECT_EQ(tohex(out.data(), out.size()), c.cipher) << c.mode;
            // The same handle and the same IV again: the IV comes with the call, so the decryption
            // starts from the first block and not from where the encryption ended.
            ASSERT_EQ(vorn_hal_crypto_aes_decrypt(aes, ivp, out.data(), uint16_t(out.size()), back.data()),
                      VornHalCryptoStatusOk);
            EXPECT_EQ(back, in);
            // The handle goes before its key, since freeing a key that a handle still uses stops
            // the system, as the last test shows for a signing handle.
            vorn_hal_crypto_aes_deinit(aes);
            vorn_hal_crypto_key_free(key);
        }
    });
}

TEST(VornHalCrypto, AesArgumentChecks) {
    crypto_run([&] {
        VornHalCryptoKey* key = raw_key(VornHalCryptoKeyTypeAes128, Bytes(16, 7));
        // Sixteen bytes would fit AES-128, so the refusal below can only come from the key's type.
        VornHalCryptoKey* hmac = raw_key(VornHalCryptoKeyTypeHmacSha256, Bytes(16, 7));
        VornHalCryptoAes* aes = nullptr;
        EXPECT_EQ(vorn_hal_crypto_aes_init(&aes, VornHalCryptoAesModeCbc, hmac),
                  VornHalCryptoStatusInvalidParameter);
        EXPECT_EQ(aes, nullptr);
        ASSERT_EQ(vorn_hal_crypto_aes_init(&aes, VornHalCryptoAesModeCbc, key), VornHalCryptoStatusOk);
        // 1408 bytes cover the longest case, so a length wrongly let through still stays inside
        // the buffers.
        static uint8_t in[1408], out[1408];
        const uint8_t iv[16] = {};
        // The lengths separate the two rules: 1400 is within the limit but makes 87.5 blocks,
        // while 1408 is 88 whole blocks but over the limit. An empty input is accepted, and CBC
        // without an IV is refused even at a good length.
        struct Case {
            uint16_t length;
            bool iv;
            VornHalCryptoStatus expected;
        };
        // 1392 is the largest multiple of 16 up to the 1400-byte limit.
        const Case cases[] = {{0, true, VornHalCryptoStatusOk},
                              {16, true, VornHalCryptoStatusOk},
                              {1392, true, VornHalCryptoStatusOk},
                              {1400, true, VornHalCryptoStatusInvalidParameter},
                              {1408, true, VornHalCryptoStatusInvalidParameter},
                              {17, true, VornHalCryptoStatusInvalidParameter},
                              {16, false, VornHalCryptoStatusInvalidParameter}};
        for (const Case& c : cases)
            EXPECT_EQ(vorn_hal_crypto_aes_encrypt(aes, c.iv ? iv : nullptr, in, c.length, out), c.expected)
                << c.length;
        // An accelerator error is logged and comes back as DriverError.
        fail_calls("sl_si91x_aes", 0, 1, 0x21);
        // The status 0x21 itself is only in the log; the caller sees just DriverError.
        EXPECT_EQ(vorn_hal_crypto_aes_decrypt(aes, iv, in, 16, out), VornHalCryptoStatusDriverError);
        EXPECT_NE(vorn_test_log().find("AES decryption failed, Error Code : 0x00000021"), std::string::npos);
        vorn_hal_crypto_aes_deinit(aes);
        vorn_hal_crypto_key_free(key);
        vorn_hal_crypto_key_free(hmac);
    });
}

// Keys come from the store with the length their slot gave: the AES and ECDSA set-ups take a key of a
// fixed-length type only with exactly that length (a wrapped one with 32 bytes) and refuse any other.
TEST(VornHalCrypto, KeyLengthsOtherThanTheTypesAreRefused) {
    enum Op { Aes, Sign, Verify };
    struct Case {
        Op op;
        VornHalCryptoKeyType type;
        uint16_t length;
        bool wrapped;
        VornHalCryptoStatus expected;
    };
    // 288 is 256 + 32, so a length cut to 8 bits would pass as 32. Wrapped, a 28-byte P-224 key
    // and a 24-byte AES-192 key both occupy 32 bytes, so the type's raw size no longer applies: 32
    // is refused for a raw P-224 key and taken for a wrapped one.
    const Case cases[] = {
        {Sign, VornHalCryptoKeyTypeEcdsaPriv256, 32, false, VornHalCryptoStatusOk},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv256, 288, false, VornHalCryptoStatusInvalidParameter},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv256, 31, false, VornHalCryptoStatusInvalidParameter},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv224, 28, false, VornHalCryptoStatusOk},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv224, 32, false, VornHalCryptoStatusInvalidParameter},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv224, 32, true, VornHalCryptoStatusOk},
        {Sign, VornHalCryptoKeyTypeEcdsaPriv256, 48, true, VornHalCryptoStatusInvalidParameter},
        {Verify, VornHalCryptoKeyTypeEcdsaPub256, 65, false, VornHalCryptoStatusOk},
        {Verify, VornHalCryptoKeyTypeEcdsaPub256, 64, false, VornHalCryptoStatusInvalidParameter},
        {Verify, VornHalCryptoKeyTypeEcdsaPub224, 65, false, VornHalCryptoStatusInvalidParameter},
        {Aes, VornHalCryptoKeyTypeAes128, 16, false, VornHalCryptoStatusOk},
        {Aes, VornHalCryptoKeyTypeAes128, 8, false, VornHalCryptoStatusInvalidParameter},
        {Aes, VornHalCryptoKeyTypeAes128, 32, false, VornHalCryptoStatusInvalidParameter},
        {Aes, VornHalCryptoKeyTypeAes192, 32, true, VornHalCryptoStatusOk},
        {Aes, VornHalCryptoKeyTypeAes256, 16, true, VornHalCryptoStatusInvalidParameter},
    };
    crypto_run([&] {
        for (const Case& c : cases) {
            // The shape a slot of any length loads into: a key of the type with the slot's bytes.
            VornHalCryptoKey* key = raw_key(VornHalCryptoKeyTypeMatterSetup, Bytes(c.length, 0x11));
            // The type is put in after creation because vorn_hal_crypto_key_init_raw would itself
            // refuse a wrong length, and the set-up functions would not get to see it. The Matter
            // set-up type takes any length up to 996 bytes.
            key->type = c.type;
            key->flags = c.wrapped ? VornHalCryptoKeyFlagWrap : VornHalCryptoKeyFlagNone;
            VornHalCryptoStatus status;
            if (c.op == Aes) {
                VornHalCryptoAes* aes = nullptr;
                status = vorn_hal_crypto_aes_init(&aes, VornHalCryptoAesModeEcb, key);
                // Null exactly when refused, so there is nothing to release on that path; the same
                // rule holds for the signing and verifying handles.
                EXPECT_EQ(aes != nullptr, status == VornHalCryptoStatusOk);
                if (aes != nullptr) vorn_hal_crypto_aes_deinit(aes);
            } else if (c.op == Sign) {
                VornHalCryptoEcdsaSign* sign = nullptr;
                status = vorn_hal_crypto_ecdsa_sign_init(&sign, VornHalCryptoEcdsaModeSha256, key);
                EXPECT_EQ(sign != nullptr, status == VornHalCryptoStatusOk);
                if (sign != nullptr) vorn_hal_crypto_ecdsa_sign_deinit(sign);
            } else {
                VornHalCryptoEcdsaVerify* verify = nullptr;
                status = vorn_hal_crypto_ecdsa_verify_init(&verify, VornHalCryptoEcdsaModeSha256, key);
                EXPECT_EQ(verify != nullptr, status == VornHalCryptoStatusOk);
                if (verify != nullptr) vorn_hal_crypto_ecdsa_verify_deinit(verify);
            }
            EXPECT_EQ(status, c.expected) << "op " << c.op << " type " << c.type << " length " << c.length
                                          << (c.wrapped ? " wrapped" : "");
            vorn_hal_crypto_key_free(key);
        }
    });
}

// FIPS 180-4 examples (the one-block message "abc", as in the NIST example files SHA1.pdf, SHA224.pdf,
// SHA256.pdf, SHA384.pdf, SHA512.pdf).
TEST(VornHalCrypto, ShaKnownAnswers) {
    struct Case {
        VornHalCryptoShaMode mode;
        std::string digest;
    };
    // VornHalCryptoShaModeSha244 goes with a digest of 56 hex digits, 28 bytes: it is the SHA-224
    // mode.
    const Case cases[] = {
        {VornHalCryptoShaModeSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {VornHalCryptoShaModeSha244, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {VornHalCryptoShaModeSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {VornHalCryptoShaModeSha384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {VornHalCryptoShaModeSha512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    crypto_run([&] {
        const uint8_t msg[] = {'a', 'b', 'c'};
        for (const Case& c : cases) {
            // 64 bytes, the size of the longest digest, SHA-512.
            uint8_t digest[64];
            // Two hex digits make a byte, so SHA-1's 40 digits give 20. The wrong length tried
            // afterwards is itself a real digest size, 32, or 28 when 32 is right, so a check
            // against a list of known sizes would not be enough.
            const size_t length = c.digest.size() / 2;
            ASSERT_EQ(vorn_hal_crypto_sha(c.mode, msg, 3, digest, length), VornHalCryptoStatusOk);
            EXPECT_EQ(tohex(digest, length), c.digest);
            // Any other digest length is refused (SHA-224 needs exactly 28).
            EXPECT_EQ(vorn_hal_crypto_sha(c.mode, msg, 3, digest, length == 32 ? 28 : 32),
                      VornHalCryptoStatusInvalidParameter);
        }
    });
}

// RFC 4231 section 4.3 (test case 2, key "Jefe") for SHA-256/384/512; RFC 2202 section 3 (test case 2)
// for SHA-1.
TEST(VornHalCrypto, HmacKnownAnswers) {
    struct Case {
        VornHalCryptoHmacShaMode mode;
        std::string mac;
    };
    const Case cases[] = {
        {VornHalCryptoHmacShaModeSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {VornHalCryptoHmacShaModeSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {VornHalCryptoHmacShaModeSha384,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {VornHalCryptoHmacShaModeSha512,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
    };
    crypto_run([&] {
        const char* msg = "what do ya want for nothing?";
        for (const Case& c : cases) {
            // The mode is given at key creation and not to vorn_hal_crypto_hmac_init, so the key
            // carries it. Its 4 bytes show that an HMAC key need not have the digest's length.
            VornHalCryptoKey* key = nullptr;
            ASSERT_EQ(
                vorn_hal_crypto_key_init_hmac(&key, c.mode, reinterpret_cast<const uint8_t*>("Jefe"), 4),
                VornHalCryptoStatusOk);
            VornHalCryptoHmac* hmac = nullptr;
            ASSERT_EQ(vorn_hal_crypto_hmac_init(&hmac, key), VornHalCryptoStatusOk);
            uint8_t mac[64];
            const size_t length = c.mac.size() / 2;
            ASSERT_EQ(vorn_hal_crypto_hmac_digest(hmac, reinterpret_cast<const uint8_t*>(msg),
                                                  uint16_t(strlen(msg)), mac, length),
                      VornHalCryptoStatusOk);
            EXPECT_EQ(tohex(mac, length), c.mac);
            // A size other than the digest's is refused, a shorter one too, so a MAC cannot be
            // asked for in truncated form. The wrong size tried is 48, or 32 for SHA-384, whose
            // own size is 48; both fit the 64-byte buffer.
            EXPECT_EQ(vorn_hal_crypto_hmac_digest(hmac, mac, 1, mac, length == 48 ? 32 : 48),
                      VornHalCryptoStatusInvalidParameter);
            vorn_hal_crypto_hmac_deinit(hmac);
            vorn_hal_crypto_key_free(key);
        }
    });
}

// RFC 6979 appendix A.2.5: the P-256 key and the SHA-256 signature of "sample".
const char kRfc6979Priv[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// An uncompressed point: the prefix 04, then X and Y with 32 bytes each, 65 bytes or 130 digits in
// all.
const char kRfc6979Pub[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b2"
    "0c"
    "2d7e9f5177a3c294d4462299";
// R begins with ef and S with f7, so both have the top bit set and need a leading zero in DER.
const char kRfc6979R[] = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const char kRfc6979S[] = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// Builds SEQUENCE { INTEGER r, INTEGER s }, the form the verify call takes. For the RFC values an
// integer is 02 21 00 and 32 bytes, 35 in all, the sequence body 70 bytes and the result 72,
// starting 30 46 02 21 00 ef. Both inputs must be non-empty and without leading zero bytes, which
// are not stripped, and the body must stay below 128 bytes for the single length byte.
Bytes der_signature(const Bytes& r, const Bytes& s) {
    auto integer = [](const Bytes& v) {
        Bytes out = {0x02};
        Bytes body = v;
        // DER integers are signed, so without this zero a first byte of 0x80 or more would make
        // the number negative.
        if (body[0] & 0x80) body.insert(body.begin(), 0);
        out.push_back(uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes seq = integer(r), si = integer(s);
    seq.insert(seq.end(), si.begin(), si.end());
    // The length goes in before the tag, while seq still holds just the two integers; both go to
    // the front, so they are inserted in reverse order.
    seq.insert(seq.begin(), uint8_t(seq.size()));
    seq.insert(seq.begin(), 0x30);
    return seq;
}

// A published key and signature tie the verifier to outside data; a round trip with the project's
// own signer could agree while both are wrong.
TEST(VornHalCrypto, EcdsaVerifiesThePublishedSignatureAndTheDerivedKeyMatches) {
    crypto_run([&] {
        VornHalCryptoKey* priv = raw_key(VornHalCryptoKeyTypeEcdsaPriv256, unhex(kRfc6979Priv));
        VornHalCryptoKey* pub = nullptr;
        // The private key alone is enough to compute the point, so it can be compared with the
        // published one digit for digit. ASSERT, because pub is dereferenced next.
        ASSERT_EQ(vorn_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VornHalCryptoStatusOk);
        EXPECT_EQ(pub->type, uint32_t(VornHalCryptoKeyTypeEcdsaPub256));
        EXPECT_EQ(tohex(pub->data, pub->length), kRfc6979Pub);
        VornHalCryptoEcdsaVerify* verify = nullptr;
        ASSERT_EQ(vorn_hal_crypto_ecdsa_verify_init(&verify, VornHalCryptoEcdsaModeSha256, pub),
                  VornHalCryptoStatusOk);
        const Bytes sig = der_signature(unhex(kRfc6979R), unhex(kRfc6979S));
        // The message itself is passed, not its hash; the mode given to the verify handle decides
        // the hashing.
        const uint8_t sample[] = {'s', 'a', 'm', 'p', 'l', 'e'};
        EXPECT_EQ(vorn_hal_crypto_ecdsa_verify(verify, sample, 6, sig.data(), uint16_t(sig.size())),
                  VornHalCryptoStatusOk);
        // One changed letter: the call works and the signature does not match, which is Fail and
        // not DriverError.
        const uint8_t other[] = {'s', 'a', 'm', 'p', 'l', 'f'};
        EXPECT_EQ(vorn_hal_crypto_ecdsa_verify(verify, other, 6, sig.data(), uint16_t(sig.size())),
                  VornHalCryptoStatusFail);
        // A length the driver's 8-bit field would cut (264 -> 8) is refused before the call.
        static uint8_t longer[264];
        // The buffer begins with the valid signature, so that the refusal can only come from the
        // length.
        memcpy(longer, sig.data(), sig.size());
        EXPECT_EQ(vorn_hal_crypto_ecdsa_verify(verify, sample, 6, longer, 264),
                  VornHalCryptoStatusInvalidParameter);
        // A failed call is DriverError with its line; a wrong verdict from a working call is Fail.
        fail_calls("sl_si91x_ecdsa", 0, 1, 0x1BB01);
        EXPECT_EQ(vorn_hal_crypto_ecdsa_verify(verify, sample, 6, sig.data(), uint16_t(sig.size())),
                  VornHalCryptoStatusDriverError);
        EXPECT_NE(vorn_test_log().find("Failed to verify data, Error Code : 0x0001BB01"), std::string::npos);
        // The signature and message are again the valid pair, so without the corruption the answer
        // would be Ok.
        ASSERT_TRUE(netproc_crypto_corrupt_next("sl_si91x_ecdsa"));
        EXPECT_EQ(vorn_hal_crypto_ecdsa_verify(verify, sample, 6, sig.data(), uint16_t(sig.size())),
                  VornHalCryptoStatusFail);
        vorn_hal_crypto_ecdsa_verify_deinit(verify);
        vorn_hal_crypto_key_free(pub);
        vorn_hal_crypto_key_free(priv);
    });
}

TEST(VornHalCrypto, SignThenVerifyOnBothCurvesRawAndWrapped) {
    struct Case {
        VornHalCryptoKeyType type;
        VornHalCryptoEcdsaMode mode;
        // The largest DER signature of the curve, 2 + 2 * (2 + n + 1) bytes with n the coordinate
        // size: 72 for P-256 with n = 32, 64 for P-224 with n = 28. The test also tells the curves
        // apart by it.
        size_t max;
    };
    const Case cases[] = {{VornHalCryptoKeyTypeEcdsaPriv256, VornHalCryptoEcdsaModeSha256, 72},
                          {VornHalCryptoKeyTypeEcdsaPriv256, VornHalCryptoEcdsaModeSha512, 72},
                          {VornHalCryptoKeyTypeEcdsaPriv224, VornHalCryptoEcdsaModeSha384, 64}};
    crypto_run([&] {
        // Longer than the 1400 bytes an AES call takes; signing has no such limit at this size.
        static uint8_t message[4000];
        for (size_t i = 0; i < sizeof message; ++i) message[i] = uint8_t(i * 7);
        for (const Case& c : cases) {
            VornHalCryptoKey* priv = nullptr;
            ASSERT_EQ(vorn_hal_crypto_gen_random_key(&priv, c.type), VornHalCryptoStatusOk);
            VornHalCryptoKey* pub = nullptr;
            ASSERT_EQ(vorn_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VornHalCryptoStatusOk);
            // 65 is the P-256 point, 57 the P-224 one: 1 + 2 * 28.
            EXPECT_EQ(pub->length, c.max == 72 ? 65 : 57);
            VornHalCryptoKey* wrapped = nullptr;
            ASSERT_EQ(vorn_hal_crypto_wrap_key(priv, &wrapped), VornHalCryptoStatusOk);
            VornHalCryptoEcdsaVerify* verify = nullptr;
            ASSERT_EQ(vorn_hal_crypto_ecdsa_verify_init(&verify, c.mode, pub), VornHalCryptoStatusOk);
            // Both keys are checked against the one public key taken from the raw key, so a
            // wrapped key that signed with other bytes would fail here.
            for (VornHalCryptoKey* key : {priv, wrapped}) {
                VornHalCryptoEcdsaSign* sign = nullptr;
                ASSERT_EQ(vorn_hal_crypto_ecdsa_sign_init(&sign, c.mode, key), VornHalCryptoStatusOk);
                uint8_t sig[72];
                size_t length = c.max - 1;  // smaller than the curve's largest signature
                // length goes in as the buffer's capacity and comes out as the signature's size.
                // The capacity is judged against the curve's largest signature and not the one at
                // hand: 71 is refused for P-256 although a given signature may need less.
                EXPECT_EQ(vorn_hal_crypto_ecdsa_sign(sign, message, sizeof message, sig, &length),
                          VornHalCryptoStatusInvalidParameter);
                length = sizeof sig;
                ASSERT_EQ(vorn_hal_crypto_ecdsa_sign(sign, message, sizeof message, sig, &length),
                          VornHalCryptoStatusOk);
                // A DER integer loses leading zero bytes and gains one when its top bit is set, so
                // the size varies from one signature to the next and only the upper bound is
                // fixed.
                EXPECT_LE(length, c.max);
                // The tag of a DER SEQUENCE, so the output is DER and not a bare r and s pair.
                EXPECT_EQ(sig[0], 0x30);
                EXPECT_EQ(
                    vorn_hal_crypto_ecdsa_verify(verify, message, sizeof message, sig, uint16_t(length)),
                    VornHalCryptoStatusOk);
                // One flipped bit must spoil the signature. The flip is undone below because the
                // message is shared by both keys and by the cases that follow.
                message[100] ^= 1;
                EXPECT_EQ(
                    vorn_hal_crypto_ecdsa_verify(verify, message, sizeof message, sig, uint16_t(length)),
                    VornHalCryptoStatusFail);
                message[100] ^= 1;
                vorn_hal_crypto_ecdsa_sign_deinit(sign);
            }
            vorn_hal_crypto_ecdsa_verify_deinit(verify);
            // Only unwrapped private keys derive public keys and sign requests.
            VornHalCryptoKey* none = nullptr;
            // Both refusals leave none as it was. In the P-256 cases the type is right for both
            // calls, so there the wrap flag alone causes the refusal.
            EXPECT_EQ(vorn_hal_crypto_gen_asymmetric_pub_key(wrapped, &none),
                      VornHalCryptoStatusInvalidParameter);
            EXPECT_EQ(vorn_hal_crypto_gen_csr_der_ecdsa256(wrapped, &none, "CN=x"),
                      VornHalCryptoStatusInvalidParameter);
            EXPECT_EQ(none, nullptr);
            vorn_hal_crypto_key_free(wrapped);
            vorn_hal_crypto_key_free(pub);
            vorn_hal_crypto_key_free(priv);
        }
    });
}

// The raw key is the reference throughout: the same input goes through both forms and the outputs
// must match, without any known answer.
TEST(VornHalCrypto, WrappedKeysGiveTheRawKeysResults) {
    crypto_run([&] {
        EXPECT_EQ(vorn_hal_crypto_is_key_wrapping_supported(), VornHalCryptoStatusOk);
        VornHalCryptoKey* aes = raw_key(VornHalCryptoKeyTypeAes192, Bytes(24, 0x5A));
        VornHalCryptoKey* hmac = raw_key(VornHalCryptoKeyTypeHmacSha384, Bytes(100, 0x33));
        VornHalCryptoKey* aes_w = nullptr;
        VornHalCryptoKey* hmac_w = nullptr;
        ASSERT_EQ(vorn_hal_crypto_wrap_key(aes, &aes_w), VornHalCryptoStatusOk);
        ASSERT_EQ(vorn_hal_crypto_wrap_key(hmac, &hmac_w), VornHalCryptoStatusOk);
        EXPECT_EQ(aes_w->length, 32);
        EXPECT_EQ(aes_w->flags, uint32_t(VornHalCryptoKeyFlagWrap));
        EXPECT_EQ(aes_w->type, uint32_t(VornHalCryptoKeyTypeAes192));
        EXPECT_EQ(hmac_w->length, 112);  // 100 bytes padded to whole blocks
        // Only the 24 raw bytes are compared; the remaining 8 of the wrapped form have no
        // counterpart.
        EXPECT_NE(memcmp(aes_w->data, aes->data, 24), 0);
        static uint8_t in[64], out_raw[64], out_wrapped[64];
        // ECB gets this IV as well and accepts it, so one loop serves the three modes.
        const uint8_t iv[16] = {1};
        for (VornHalCryptoAesMode mode :
             {VornHalCryptoAesModeCbc, VornHalCryptoAesModeEcb, VornHalCryptoAesModeCtr}) {
            VornHalCryptoAes* a = nullptr;
            VornHalCryptoAes* b = nullptr;
            ASSERT_EQ(vorn_hal_crypto_aes_init(&a, mode, aes), VornHalCryptoStatusOk);
            ASSERT_EQ(vorn_hal_crypto_aes_init(&b, mode, aes_w), VornHalCryptoStatusOk);
            ASSERT_EQ(vorn_hal_crypto_aes_encrypt(a, iv, in, 64, out_raw), VornHalCryptoStatusOk);
            ASSERT_EQ(vorn_hal_crypto_aes_encrypt(b, iv, in, 64, out_wrapped), VornHalCryptoStatusOk);
            // Input and IV are equal, so equal output shows that the wrapped key encrypts as the
            // raw one does.
            EXPECT_EQ(memcmp(out_raw, out_wrapped, 64), 0) << mode;
            vorn_hal_crypto_aes_deinit(a);
            vorn_hal_crypto_aes_deinit(b);
        }
        uint8_t mac_raw[48], mac_wrapped[48];
        for (VornHalCryptoKey* key : {hmac, hmac_w}) {
            VornHalCryptoHmac* h = nullptr;
            ASSERT_EQ(vorn_hal_crypto_hmac_init(&h, key), VornHalCryptoStatusOk);
            // The pointer comparison gives each form its own buffer. The MAC has 48 bytes because
            // the key's type is the SHA-384 one.
            ASSERT_EQ(vorn_hal_crypto_hmac_digest(h, in, 64, key == hmac ? mac_raw : mac_wrapped, 48),
                      VornHalCryptoStatusOk);
            vorn_hal_crypto_hmac_deinit(h);
        }
        EXPECT_EQ(memcmp(mac_raw, mac_wrapped, 48), 0);

        // What cannot be wrapped.
        VornHalCryptoKey* none = nullptr;
        VornHalCryptoKey* pub = raw_key(VornHalCryptoKeyTypeEcdsaPub256, Bytes(65, 4));
        // 992 bytes are already 62 whole blocks, and padding still adds one, which takes the
        // result above the 996 bytes a key can hold.
        VornHalCryptoKey* big = raw_key(VornHalCryptoKeyTypeHmacSha256, Bytes(992, 1));  // pads to 1008 bytes
        // The three refusals have different grounds: already wrapped, a public key, too long once
        // padded.
        EXPECT_EQ(vorn_hal_crypto_wrap_key(aes_w, &none), VornHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vorn_hal_crypto_wrap_key(pub, &none), VornHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vorn_hal_crypto_wrap_key(big, &none), VornHalCryptoStatusInvalidParameter);
        EXPECT_EQ(none, nullptr);

        // An engine with another IV takes neither new wraps nor the keys wrapped before.
        const uint8_t other_iv[16] = {'o', 't', 'h', 'e', 'r'};
        // The change comes after aes_w was wrapped, so that key now belongs to another IV than the
        // engine's.
        netproc_crypto_set_wrap_iv(other_iv);
        EXPECT_EQ(vorn_hal_crypto_wrap_key(aes, &none), VornHalCryptoStatusDriverError);
        EXPECT_NE(vorn_test_log().find("Failed to wrap key: 0x00000021"), std::string::npos);
        VornHalCryptoAes* a = nullptr;
        // Set-up still succeeds; the mismatch shows only when the key is put to work. Code that
        // loads a stored wrapped key therefore learns of it at first use.
        ASSERT_EQ(vorn_hal_crypto_aes_init(&a, VornHalCryptoAesModeEcb, aes_w), VornHalCryptoStatusOk);
        EXPECT_EQ(vorn_hal_crypto_aes_encrypt(a, nullptr, in, 16, out_wrapped),
                  VornHalCryptoStatusDriverError);
        vorn_hal_crypto_aes_deinit(a);

        // A chip without the engine: Unavailable, nothing logged; the probe says the same.
        netproc_crypto_set_wrap_supported(false);
        // Taken after the earlier errors were logged, so an unchanged size proves that both calls
        // stay quiet.
        const size_t log_before = vorn_test_log().size();
        EXPECT_EQ(vorn_hal_crypto_wrap_key(aes, &none), VornHalCryptoStatusUnavailable);
        EXPECT_EQ(vorn_hal_crypto_is_key_wrapping_supported(), VornHalCryptoStatusUnavailable);
        EXPECT_EQ(vorn_test_log().size(), log_before);
        // The probe makes a real wrap call, so a fault there reaches it. A status other than the
        // engine's absence is an error and not a plain no.
        fail_calls("sl_si91x_wrap", 0, 1, 0x30);
        EXPECT_EQ(vorn_hal_crypto_is_key_wrapping_supported(), VornHalCryptoStatusDriverError);
        for (VornHalCryptoKey* k : {aes, hmac, aes_w, hmac_w, pub, big}) vorn_hal_crypto_key_free(k);
    });
}

TEST(VornHalCrypto, RandomBytesRetryTheGeneratorAtMostTenTimes) {
    struct Case {
        uint32_t read_again;  // leading answers 0xB62
        VornHalCryptoStatus expected;
        size_t calls;
    };
    // With 9 refusals the tenth and last try succeeds; with 10 or 12 the calls stop at ten, so 12
    // leaves two faults unused.
    const Case cases[] = {{0, VornHalCryptoStatusOk, 1},
                          {9, VornHalCryptoStatusOk, 10},
                          {10, VornHalCryptoStatusDriverError, 10},
                          {12, VornHalCryptoStatusDriverError, 10}};
    crypto_run([&] {
        // 1024 bytes is the largest request taken; MisuseStopsTheSystem tries one more.
        static uint8_t buf[1024];
        for (const Case& c : cases) {
            // Removes faults the case before did not use up, such as the two left after 12; they
            // would otherwise hit later calls.
            netproc_fault_clear(nullptr);
            if (c.read_again != 0) fail_calls("sl_si91x_trng_get_random_num", 0, c.read_again, 0xB62);
            // Read before the call, so that calls_of counts this case's tries and not those of
            // earlier ones.
            const uint64_t since = netproc_call_log_next();
            // Zeroed so that a part left unfilled shows up in the count of zeros. Random data has
            // about 1024 / 256 = 4 zero bytes, well under 20.
            memset(buf, 0, sizeof buf);
            EXPECT_EQ(vorn_hal_crypto_gen_random_buf(buf, sizeof buf), c.expected) << c.read_again;
            EXPECT_EQ(calls_of("sl_si91x_trng_get_random_num", since), c.calls) << c.read_again;
            if (c.expected == VornHalCryptoStatusOk) {
                size_t zeros = 0;
                for (uint8_t b : buf) zeros += b == 0;
                EXPECT_LT(zeros, 20u);
            }
        }
        EXPECT_NE(vorn_test_log().find("Failed to get random numbers: 0x00000b62"), std::string::npos);
        netproc_fault_clear(nullptr);
        // Setting the generator's key is a step of its own with its own log line, and one failure
        // there is final: unlike 0xB62, it is not retried.
        fail_calls("sl_si91x_trng_program_key", 0, 1, 0x44);
        EXPECT_EQ(vorn_hal_crypto_gen_random_buf(buf, 1), VornHalCryptoStatusDriverError);
        EXPECT_NE(vorn_test_log().find("Failed to program TRNG key: 0x00000044"), std::string::npos);
        // A generator failure reaches key generation as DriverError, with no key.
        fail_calls("sl_si91x_trng_entropy", 0, 1, 0x45);
        VornHalCryptoKey* key = nullptr;
        EXPECT_EQ(vorn_hal_crypto_gen_random_key(&key, VornHalCryptoKeyTypeAes256),
                  VornHalCryptoStatusDriverError);
        EXPECT_EQ(key, nullptr);
    });
}

TEST(VornHalCrypto, RandomKeysHaveTheirTypesLengths) {
    struct Case {
        VornHalCryptoKeyType type;
        int length;  // -1: refused
    };
    // An HMAC key gets the digest's length, 20 for SHA-1 up to 64 for SHA-512. Public keys,
    // certificates and Matter records are not made from random bytes, and 40 is no type at all;
    // these are refused.
    const Case cases[] = {{VornHalCryptoKeyTypeAes128, 16},
                          {VornHalCryptoKeyTypeAes192, 24},
                          {VornHalCryptoKeyTypeAes256, 32},
                          {VornHalCryptoKeyTypeHmacSha1, 20},
                          {VornHalCryptoKeyTypeHmacSha256, 32},
                          {VornHalCryptoKeyTypeHmacSha384, 48},
                          {VornHalCryptoKeyTypeHmacSha512, 64},
                          {VornHalCryptoKeyTypeEcdsaPriv224, 28},
                          {VornHalCryptoKeyTypeEcdsaPriv256, 32},
                          {VornHalCryptoKeyTypeEcdsaPub256, -1},
                          {VornHalCryptoKeyTypeCrtDerEcdsa256, -1},
                          {VornHalCryptoKeyTypeMatterSetup, -1},
                          {40, -1}};
    crypto_run([&] {
        Bytes previous;
        for (const Case& c : cases) {
            VornHalCryptoKey* key = nullptr;
            const VornHalCryptoStatus status = vorn_hal_crypto_gen_random_key(&key, c.type);
            if (c.length < 0) {
                EXPECT_EQ(status, VornHalCryptoStatusInvalidParameter) << c.type;
                EXPECT_EQ(key, nullptr);
                // No key was made, so there is nothing to free.
                continue;
            }
            ASSERT_EQ(status, VornHalCryptoStatusOk) << c.type;
            EXPECT_EQ(key->length, c.length);
            EXPECT_EQ(key->type, c.type);
            const Bytes bytes(key->data, key->data + key->length);
            EXPECT_NE(bytes, previous);
            previous = bytes;
            vorn_hal_crypto_key_free(key);
        }
    });
}

TEST(VornHalCrypto, AcceleratorsRefuseWhileTheNetworkProcessorIsStopped) {
    crypto_run(
        [&] {
            const uint8_t msg[] = {1};
            uint8_t digest[32];
            // The arguments are valid, so the refusal comes from the accelerator and not from the
            // parameter checks.
            EXPECT_EQ(vorn_hal_crypto_sha(VornHalCryptoShaModeSha256, msg, 1, digest, 32),
                      VornHalCryptoStatusDriverError);
            EXPECT_NE(vorn_test_log().find("Failed, Error Code : 0x00000011"), std::string::npos);
            EXPECT_EQ(vorn_hal_crypto_gen_random_buf(digest, 4), VornHalCryptoStatusDriverError);
            VornHalCryptoKey* key = nullptr;
            // The key type is good as well; key generation fails because it draws on the random
            // generator.
            EXPECT_EQ(vorn_hal_crypto_gen_random_key(&key, VornHalCryptoKeyTypeAes128),
                      VornHalCryptoStatusDriverError);
        },
        false);
}

// The request parsed back by mbed TLS: its subject, its key (the private key's public half) and its
// self-signature; then Debian's openssl checks it too.
TEST(VornHalCrypto, CsrParsesBackWithItsSubjectKeyAndSignature) {
    // Copied out of the key because parsing happens after crypto_run has returned and the key is
    // freed.
    Bytes der;
    Bytes pub_point;
    crypto_run([&] {
        // Set before the request is made, as the checks on the success line and on the private
        // key's digits read the log written from here on.
        vorn_log_set_level(VornLogLevelDebug);
        VornHalCryptoKey* priv = raw_key(VornHalCryptoKeyTypeEcdsaPriv256, unhex(kRfc6979Priv));
        VornHalCryptoKey* csr = nullptr;
        const char* subject = "CN=Default Subject, O=Default Org, C=DE";
        ASSERT_EQ(vorn_hal_crypto_gen_csr_der_ecdsa256(priv, &csr, subject), VornHalCryptoStatusOk);
        EXPECT_EQ(csr->type, uint32_t(VornHalCryptoKeyTypeCsrDerEcdsa256));
        der.assign(csr->data, csr->data + csr->length);
        // The P-224 key is of a private type and has its right length, 28, so only the curve is
        // refused.
        VornHalCryptoKey* p224 = raw_key(VornHalCryptoKeyTypeEcdsaPriv224, Bytes(28, 1));
        VornHalCryptoKey* none = nullptr;
        EXPECT_EQ(vorn_hal_crypto_gen_csr_der_ecdsa256(p224, &none, subject),
                  VornHalCryptoStatusInvalidParameter);
        EXPECT_NE(vorn_test_log().find("CSR DER generated successfully"), std::string::npos);
        // No key byte in the log.
        EXPECT_EQ(vorn_test_log().find(kRfc6979Priv), std::string::npos);
        vorn_hal_crypto_key_free(p224);
        vorn_hal_crypto_key_free(csr);
        vorn_hal_crypto_key_free(priv);
    });
    // A failed ASSERT inside the lambda leaves just the lambda, so the outer test needs its own
    // check before it parses.
    ASSERT_FALSE(der.empty());
    mbedtls_x509_csr parsed;
    mbedtls_x509_csr_init(&parsed);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&parsed, der.data(), der.size()), 0);
    char dn[256];
    // The call returns the number of characters written, or a negative error.
    ASSERT_GT(mbedtls_x509_dn_gets(dn, sizeof dn, &parsed.subject), 0);
    EXPECT_STREQ(dn, "CN=Default Subject, O=Default Org, C=DE");
    ASSERT_EQ(mbedtls_pk_get_type(&parsed.pk), MBEDTLS_PK_ECKEY);
    // Points into parsed, so it must not be used after mbedtls_x509_csr_free.
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(parsed.pk);
    EXPECT_EQ(ec->grp.id, MBEDTLS_ECP_DP_SECP256R1);
    uint8_t point[65];
    size_t point_length = 0;
    // Writes the prefix, X, Y form, the same 65 bytes that kRfc6979Pub spells out.
    ASSERT_EQ(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &point_length,
                                             point, sizeof point),
              0);
    EXPECT_EQ(tohex(point, point_length), kRfc6979Pub);
    EXPECT_EQ(parsed.sig_md, MBEDTLS_MD_SHA256);
    uint8_t hash[32];
    // The signature covers parsed.cri, the request's inner part without the algorithm and the
    // signature, so the hash is taken over exactly those bytes.
    ASSERT_EQ(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), parsed.cri.p, parsed.cri.len, hash),
              0);
    // Checked with the key inside the request: this proves that the matching private key signed
    // it.
    EXPECT_EQ(
        mbedtls_pk_verify(&parsed.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, parsed.sig.p, parsed.sig.len), 0);
    mbedtls_x509_csr_free(&parsed);

    // scripts/setup installs openssl: a run without it has not checked the request, and must not pass.
    ASSERT_TRUE(vorn_test_host_program("openssl")) << "no openssl on PATH: the request was not checked by it";
    // mkstemp writes the real name over the X characters, so the path has to be a writable array.
    char path[] = "/tmp/kelu-csr-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The request has to be complete on disk before openssl opens the file, so a short write ends
    // the test here.
    ASSERT_EQ(write(fd, der.data(), der.size()), ssize_t(der.size()));
    close(fd);
    // popen passes on standard output alone, so the error stream is joined to it; the verdict and
    // any complaint then land in output.
    const std::string command = std::string("openssl req -inform DER -in ") + path + " -verify -noout 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    std::string output;
    while (fgets(line, sizeof line, p) != nullptr) output += line;
    // pclose waits for the program and returns its status. It is checked together with the text,
    // so neither a success without a verdict nor a verdict beside a failure passes.
    EXPECT_EQ(pclose(p), 0) << output;
    EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
    unlink(path);
}

// Bad key lengths and types come back as InvalidParameter, but the cases here count as programming
// errors and stop the system, so the caller gets no status to handle.
TEST(VornHalCrypto, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        std::function<void()> body;
        // Text that must appear in the log, so a stop for another reason is not taken for the
        // expected one. The SHA mode has its own message, the others share vorn_check's.
        const char* reason;
    };
    const Case cases[] = {
        {"sha mode 5",
         [] {
             // The buffer and the message are valid, leaving the mode as the one bad argument.
             uint8_t d[32];
             const uint8_t m[1] = {0};
             vorn_hal_crypto_sha(VornHalCryptoShaModeMAX, m, 1, d, 32);
         },
         "Invalid SHA mode"},
        {"random size 0",
         [] {
             // A request for no bytes is refused and not treated as a no-op; the accepted sizes
             // run from 1 to 1024.
             uint8_t b[1];
             vorn_hal_crypto_gen_random_buf(b, 0);
         },
         "vorn_check failed"},
        {"random size 1025",
         [] {
             // One byte over the 1024 that the retry test fills.
             static uint8_t b[1025];
             vorn_hal_crypto_gen_random_buf(b, sizeof b);
         },
         "vorn_check failed"},
        {"sha of nothing",
         [] {
             // An empty message has a defined SHA-256 digest, but this function does not take one,
             // so callers must handle that case themselves.
             uint8_t d[32];
             const uint8_t m[1] = {0};
             vorn_hal_crypto_sha(VornHalCryptoShaModeSha256, m, 0, d, 32);
         },
         "vorn_check failed"},
        {"key freed under its handle",
         [] {
             // The key and the mode are a valid pair, so the signing handle exists and still
             // refers to the key when it is freed. With no handle made, the free would go through
             // and the case would fail for want of a stop.
             VornHalCryptoKey* key = nullptr;
             const uint8_t bytes[32] = {1};
             vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeEcdsaPriv256, bytes, 32);
             VornHalCryptoEcdsaSign* sign = nullptr;
             vorn_hal_crypto_ecdsa_sign_init(&sign, VornHalCryptoEcdsaModeSha256, key);
             vorn_hal_crypto_key_free(key);
         },
         "vorn_check failed"},
    };
    for (const Case& c : cases) {
        // crypto_run is not used here, so the processor and the board are prepared by hand, afresh
        // for each case.
        netproc_reset();
        const VornTestDeath death = vorn_test_run_death([&] {
            hal_board_reset();
            netproc_start();
            c.body();
        });
        // Both checks are needed: the status says how the run ended, the log says why.
        EXPECT_EQ(death.status, kCrashStatus) << c.name;
        EXPECT_NE(death.log.find(c.reason), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace
