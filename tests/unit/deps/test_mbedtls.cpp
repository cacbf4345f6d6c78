// mbed TLS as the firmware configures it: published test vectors for the
// symmetric and hash functions the Matter back end uses, and the PSA, opaque
// PK and CSR path of the hardware crypto layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mbedtls/asn1.h"
#include "mbedtls/ccm.h"
#include "mbedtls/ecp.h"
#include "mbedtls/error.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/pkcs5.h"
#include "mbedtls/platform.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "2021" gives 0x20, 0x21. Testing i + 1 against the size drops an
// odd last digit and yields an empty vector for empty text without underflow. std::stoul throws if
// a pair does not begin with a number.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the characters without a terminating zero, so "abc" is hashed as exactly three bytes.
Bytes from_text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// RFC 6979 A.2.5: a P-256 private key with its published public point.
const Bytes kP256Private = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// Uncompressed point form: the 0x04 marker, then 32 bytes of X and 32 of Y, 65 in total. PSA
// exports and mbedtls_ecp_point_write_binary use the same form, so the tests compare against it
// directly.
const Bytes kP256Public = from_hex(
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");

// Key slots live in the PSA library's global state, not in this fixture, so each test destroys the
// keys it imports.
class PsaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PSA allows a repeated init after a successful one, so running this before every test is
        // harmless.
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
    }

    // Imports the fixed private key the way the hardware crypto layer does.
    psa_key_id_t import_private(psa_key_usage_t usage) {
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
        // Must agree with the key data: 32 private bytes are 256 bits.
        psa_set_key_bits(&attributes, 256);
        // Usage and algorithm form the key's policy, fixed at import. A later call that needs
        // another usage or hash is refused, so callers pass every flag they will need.
        psa_set_key_usage_flags(&attributes, usage);
        psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
        psa_key_id_t key = 0;
        // ASSERT_* cannot be used in a function that returns a value. A failed import is recorded
        // here and the caller carries on with the null key id 0.
        EXPECT_EQ(psa_import_key(&attributes, kP256Private.data(), kP256Private.size(), &key), PSA_SUCCESS);
        return key;
    }
};

// Computes one digest through the direct call, the generic md layer and PSA, so a mismatch shows
// which layer is at fault. The second message is 56 bytes: with the 0x80 byte and the 8-byte
// length that makes 65, so padding spills into a second 64-byte block.
TEST(MbedtlsSha256, KnownVectorsThroughEachLayer) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // This test does not use the PsaTest fixture, so it must initialise PSA itself before
    // psa_hash_compute.
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Bytes message = from_text(c.message);
        const Bytes expected = from_hex(c.digest);

        Bytes direct(32);
        // The final 0 selects SHA-256; 1 would select SHA-224.
        ASSERT_EQ(mbedtls_sha256_ret(message.data(), message.size(), direct.data(), 0), 0);
        EXPECT_EQ(direct, expected);

        Bytes via_md(32);
        ASSERT_EQ(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), message.data(), message.size(),
                             via_md.data()),
                  0);
        EXPECT_EQ(via_md, expected);

        Bytes via_psa(32);
        size_t length = 0;
        ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, message.data(), message.size(), via_psa.data(),
                                   via_psa.size(), &length),
                  PSA_SUCCESS);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(via_psa, expected);
    }
}

TEST(MbedtlsKdf, HmacHkdfAndPbkdf2KnownVectors) {
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // Stops the test here, because every call below uses this pointer.
    ASSERT_NE(sha256, nullptr);

    // RFC 4231 test case 2.
    const Bytes key = from_text("Jefe");
    const Bytes data = from_text("what do ya want for nothing?");
    Bytes mac(32);
    ASSERT_EQ(mbedtls_md_hmac(sha256, key.data(), key.size(), data.data(), data.size(), mac.data()), 0);
    EXPECT_EQ(mac, from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

    // RFC 5869 test case 1.
    const Bytes ikm(22, 0x0b);
    const Bytes salt = from_hex("000102030405060708090a0b0c");
    const Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    // 42 bytes is more than one 32-byte HMAC output, so the expand step must run twice and cut the
    // second block to 10 bytes.
    Bytes okm(42);
    ASSERT_EQ(mbedtls_hkdf(sha256, salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(),
                           okm.data(), okm.size()),
              0);
    EXPECT_EQ(
        okm,
        from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));

    // RFC 7914 section 11, PBKDF2-HMAC-SHA256, one iteration.
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The last argument 1 asks for HMAC state as well as the hash; PBKDF2 runs HMAC on this
    // context and would fail without it.
    ASSERT_EQ(mbedtls_md_setup(&md, sha256, 1), 0);
    const Bytes password = from_text("passwd");
    const Bytes pbkdf2_salt = from_text("salt");
    // 64 bytes take two 32-byte PBKDF2 blocks, so the block counter is exercised even with a
    // single iteration.
    Bytes derived(64);
    // EXPECT rather than ASSERT, so a failure still reaches the free below.
    EXPECT_EQ(mbedtls_pkcs5_pbkdf2_hmac(&md, password.data(), password.size(), pbkdf2_salt.data(),
                                        pbkdf2_salt.size(), 1, static_cast<uint32_t>(derived.size()),
                                        derived.data()),
              0);
    mbedtls_md_free(&md);
    EXPECT_EQ(derived, from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
}

TEST(MbedtlsAesCcm, Sp800_38cExamplesEncryptDecryptAndRejectTampering) {
    struct Case {
        const char* nonce;
        const char* aad;
        const char* plaintext;
        const char* ciphertext_and_tag;
        // Number of bytes at the end of ciphertext_and_tag that are the tag. In the first case 8
        // bytes less 4 leave the 4 bytes of ciphertext, the same length as the plaintext.
        size_t tag_length;
    };
    const Case cases[] = {
        {"10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4},
        {"1011121314151617", "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
         "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
        {"101112131415161718191a1b", "000102030405060708090a0b0c0d0e0f10111213",
         "202122232425262728292a2b2c2d2e2f3031323334353637",
         "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
    };
    const Bytes key = from_hex("404142434445464748494a4b4c4d4e4f");
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    // The key length is in bits: 16 bytes are 128. The context is keyed once and reused for each
    // case.
    ASSERT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ciphertext_and_tag);
        const Bytes nonce = from_hex(c.nonce);
        const Bytes aad = from_hex(c.aad);
        const Bytes plaintext = from_hex(c.plaintext);
        const Bytes expected = from_hex(c.ciphertext_and_tag);

        Bytes ciphertext(plaintext.size());
        Bytes tag(c.tag_length);
        ASSERT_EQ(mbedtls_ccm_encrypt_and_tag(&ccm, plaintext.size(), nonce.data(), nonce.size(), aad.data(),
                                              aad.size(), plaintext.data(), ciphertext.data(), tag.data(),
                                              tag.size()),
                  0);
        // The library returns ciphertext and tag separately, while the vectors hold them as one
        // string.
        Bytes joined = ciphertext;
        joined.insert(joined.end(), tag.begin(), tag.end());
        EXPECT_EQ(joined, expected);

        Bytes decrypted(plaintext.size());
        EXPECT_EQ(
            mbedtls_ccm_auth_decrypt(&ccm, ciphertext.size(), nonce.data(), nonce.size(), aad.data(),
                                     aad.size(), ciphertext.data(), decrypted.data(), tag.data(), tag.size()),
            0);
        EXPECT_EQ(decrypted, plaintext);

        // Flips one bit and leaves the tag alone; in the first case 0x71 becomes 0x70. This relies
        // on each case having at least one byte of plaintext.
        ciphertext[0] ^= 0x01;
        EXPECT_EQ(
            mbedtls_ccm_auth_decrypt(&ccm, ciphertext.size(), nonce.data(), nonce.size(), aad.data(),
                                     aad.size(), ciphertext.data(), decrypted.data(), tag.data(), tag.size()),
            MBEDTLS_ERR_CCM_AUTH_FAILED);
    }
    mbedtls_ccm_free(&ccm);

    // The firmware logs library failures with mbed TLS's own text.
    char text[128];
    mbedtls_strerror(MBEDTLS_ERR_CCM_AUTH_FAILED, text, sizeof(text));
    EXPECT_NE(std::string(text).find("CCM - Authenticated decryption failed"), std::string::npos) << text;
}

TEST_F(PsaTest, P256ImportExportSignAndVerifyMessage) {
    psa_key_id_t key = import_private(PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);

    // The macro gives the largest export for this key type and size, 1 + 2 * 32 = 65 bytes.
    Bytes public_key(
        PSA_EXPORT_PUBLIC_KEY_OUTPUT_SIZE(PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1), 256));
    size_t public_length = 0;
    ASSERT_EQ(psa_export_public_key(key, public_key.data(), public_key.size(), &public_length), PSA_SUCCESS);
    // Vector equality compares lengths too, so the buffer is cut to what was written before the
    // comparison.
    public_key.resize(public_length);
    EXPECT_EQ(public_key, kP256Public);

    const Bytes message = from_text("sample");
    Bytes signature(PSA_SIGNATURE_MAX_SIZE);
    size_t signature_length = 0;
    ASSERT_EQ(psa_sign_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), message.data(), message.size(),
                               signature.data(), signature.size(), &signature_length),
              PSA_SUCCESS);
    // PSA returns the raw pair r and s, 32 bytes each, not a DER structure. The signature's value
    // is not compared with a constant, since PSA_ALG_ECDSA may use a random nonce; verification is
    // the check.
    ASSERT_EQ(signature_length, 64u);
    signature.resize(signature_length);
    EXPECT_EQ(psa_verify_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), message.data(), message.size(),
                                 signature.data(), signature.size()),
              PSA_SUCCESS);
    EXPECT_EQ(psa_destroy_key(key), PSA_SUCCESS);

    // A verifier holding only the public key.
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    // No bit size is set, so PSA takes it from the imported point.
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_key_id_t verifier = 0;
    ASSERT_EQ(psa_import_key(&attributes, kP256Public.data(), kP256Public.size(), &verifier), PSA_SUCCESS);
    EXPECT_EQ(psa_verify_message(verifier, PSA_ALG_ECDSA(PSA_ALG_SHA_256), message.data(), message.size(),
                                 signature.data(), signature.size()),
              PSA_SUCCESS);
    // Byte 10 lies in r, which fills bytes 0 to 31. The length stays valid, so the expected error
    // is a bad signature rather than a bad argument.
    signature[10] ^= 0x04;
    EXPECT_EQ(psa_verify_message(verifier, PSA_ALG_ECDSA(PSA_ALG_SHA_256), message.data(), message.size(),
                                 signature.data(), signature.size()),
              PSA_ERROR_INVALID_SIGNATURE);
    EXPECT_EQ(psa_destroy_key(verifier), PSA_SUCCESS);
}

// The writer signs through a PK context that only wraps the PSA key; the
// result is checked with an independent PK context made from the key the
// request itself carries.
TEST_F(PsaTest, CsrSignedByOpaqueKeyVerifiesAgainstItsOwnPublicKey) {
    // The hash usages are needed because the CSR writer hashes the request itself and gives the PK
    // context only the digest to sign.
    psa_key_id_t key = import_private(PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                      PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH);
    const char* subject = "CN=Matter Light #1 Mvid:FFF1 Mpid:8005, O=Kelu";

    mbedtls_x509write_csr csr;
    mbedtls_x509write_csr_init(&csr);
    ASSERT_EQ(mbedtls_x509write_csr_set_subject_name(&csr, subject), 0);
    mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
    mbedtls_pk_context opaque;
    mbedtls_pk_init(&opaque);
    // The context refers to the PSA key by id and does not own it: mbedtls_pk_free leaves the key
    // in place, hence the separate psa_destroy_key below.
    ASSERT_EQ(mbedtls_pk_setup_opaque(&opaque, key), 0);
    // The writer keeps a pointer to opaque, so opaque must stay alive until the DER has been
    // written.
    mbedtls_x509write_csr_set_key(&csr, &opaque);

    Bytes buffer(2048);
    // No random source is passed, because an opaque key is signed inside PSA, which has its own
    // generator.
    int written = mbedtls_x509write_csr_der(&csr, buffer.data(), buffer.size(), nullptr, nullptr);
    // Everything is released before the ASSERT on the result, so a failed write does not leave the
    // key or contexts behind.
    mbedtls_x509write_csr_free(&csr);
    mbedtls_pk_free(&opaque);
    EXPECT_EQ(psa_destroy_key(key), PSA_SUCCESS);
    // A negative value is an error code; it must be ruled out before written is subtracted from
    // the buffer's end.
    ASSERT_GT(written, 0);
    // The writer fills the buffer from its end.
    Bytes der(buffer.end() - written, buffer.end());

    // CertificationRequest ::= SEQUENCE { info, signatureAlgorithm, signature BIT STRING }
    unsigned char* p = der.data();
    unsigned char* const end = p + der.size();
    size_t length = 0;
    // Each get_tag moves p past the tag and length to the content, and sets length to the
    // content's size.
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
    // The outer sequence must fill the output exactly, with no bytes after it.
    ASSERT_EQ(p + length, end);
    // Taken before the tag is read, because the signature covers the whole encoding of info, its
    // tag and length included.
    unsigned char* const info_start = p;
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
    unsigned char* const info_end = p + length;

    // info ::= SEQUENCE { version, subject, subjectPKInfo, attributes }
    int version = -1;
    ASSERT_EQ(mbedtls_asn1_get_int(&p, info_end, &version), 0);
    // PKCS #10 encodes version 1 as the integer 0.
    EXPECT_EQ(version, 0);
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, info_end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE),
              0);
    const std::string subject_der(reinterpret_cast<const char*>(p), length);
    EXPECT_NE(subject_der.find("Matter Light #1 Mvid:FFF1 Mpid:8005"), std::string::npos);
    // get_tag stopped at the start of the subject's content, so the content has to be stepped over
    // by hand to reach the public key.
    p += length;
    mbedtls_pk_context carried;
    mbedtls_pk_init(&carried);
    ASSERT_EQ(mbedtls_pk_parse_subpubkey(&p, info_end, &carried), 0);
    ASSERT_EQ(mbedtls_pk_get_type(&carried), MBEDTLS_PK_ECKEY);
    Bytes point(65);
    size_t point_length = 0;
    // Points into carried, so it is valid only until carried is freed.
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(carried);
    ASSERT_EQ(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &point_length,
                                             point.data(), point.size()),
              0);
    EXPECT_EQ(point, kP256Public);

    // Skips the attributes, which are not examined, to land on the signature algorithm.
    p = info_end;
    mbedtls_asn1_buf algorithm;
    mbedtls_asn1_buf parameters;
    ASSERT_EQ(mbedtls_asn1_get_alg(&p, end, &algorithm, &parameters), 0);
    // Only the identifier's content bytes, since algorithm.p points past the tag and length.
    const Bytes ecdsa_with_sha256 = from_hex("2a8648ce3d040302");
    EXPECT_EQ(Bytes(algorithm.p, algorithm.p + algorithm.len), ecdsa_with_sha256);
    mbedtls_asn1_bitstring signature;
    ASSERT_EQ(mbedtls_asn1_get_bitstring(&p, end, &signature), 0);
    EXPECT_EQ(p, end);

    Bytes hash(32);
    ASSERT_EQ(mbedtls_sha256_ret(info_start, static_cast<size_t>(info_end - info_start), hash.data(), 0), 0);
    // The bit string holds the DER form of r and s, which mbedtls_pk_verify expects for an EC key,
    // unlike the raw 64 bytes that PSA uses.
    EXPECT_EQ(
        mbedtls_pk_verify(&carried, MBEDTLS_MD_SHA256, hash.data(), hash.size(), signature.p, signature.len),
        0);
    mbedtls_pk_free(&carried);
}

// The firmware hands mbed TLS its own heap at start-up; every allocation
// must then go through the hooks.
size_t g_hook_allocations = 0;
// Counts only blocks that were really released, so that it can be compared with the allocation
// count.
size_t g_hook_frees = 0;

void* counting_calloc(size_t count, size_t size) {
    ++g_hook_allocations;
    return std::calloc(count, size);
}

// Freeing null is legal and releases nothing; counting it would push the frees above the
// allocations.
void counting_free(void* block) {
    if (block != nullptr) {
        ++g_hook_frees;
    }
    std::free(block);
}

TEST(MbedtlsPlatform, AllocationsGoThroughTheInstalledHooks) {
    // The hooks are process-wide. Both forward to the standard heap, so a block allocated before
    // the switch can still be freed after it, and the reverse.
    ASSERT_EQ(mbedtls_platform_set_calloc_free(counting_calloc, counting_free), 0);
    g_hook_allocations = 0;
    g_hook_frees = 0;
    const Bytes key(16, 0x2b);
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    // EXPECT, not ASSERT: leaving the test here would skip the restore below and keep the counting
    // hooks installed for later tests.
    EXPECT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    mbedtls_ccm_free(&ccm);
    // Restored before the counters are checked, so nothing after this point changes them.
    mbedtls_platform_set_calloc_free(std::calloc, std::free);
    EXPECT_GT(g_hook_allocations, 0u);
    // The context has been freed by now, so each counted block must have been returned.
    EXPECT_EQ(g_hook_frees, g_hook_allocations);
}

}  // namespace
