/*
 * Tests P-256 ECDSA through PSA: it derives a public key from a fixed private key, compares it
 * with a stored copy, then signs the shared message and verifies the signature with that public
 * key. Signing runs first with the raw key and then, if the chip can wrap it, with the wrapped
 * key. The wrapped key is offered to the PSA core, and when the core refuses it the HAL signs
 * instead and the DER result is converted to PSA's form. The verification is therefore the same
 * PSA code for each path.
 */
#include <stdio.h>
#include <string.h>

#include "crypto_common.h"
#include "crypto_test.h"
#include "mbedtls/asn1.h"
#include "mbedtls/bignum.h"
#include "psa/crypto.h"

namespace {

const uint8_t kPsaKey[32] = {
    0xe2, 0xf8, 0x5a, 0x0c, 0x61, 0xd9, 0x4b, 0x37, 0xa0, 0x5e, 0x2c, 0x9f, 0x13, 0xb8, 0x7d, 0x46,
    0xc9, 0xa3, 0x1e, 0x08, 0xf5, 0x6b, 0x2d, 0x74, 0x10, 0xce, 0x93, 0xa8, 0x5f, 0x62, 0xb1, 0xd7,
};
// The uncompressed public point that belongs to kPsaKey; if that key changes, this must be
// computed again.
const uint8_t kExpectedPublic[CRYPTO_COMMON_P256_PUBLIC_SIZE] = {
    0x04, 0x8e, 0x1f, 0x36, 0xd4, 0xe8, 0xcc, 0x49, 0xc1, 0xb4, 0xc0, 0x6e, 0x0b, 0xa9, 0x14, 0xf3, 0x41,
    0x6e, 0xe9, 0x9a, 0x80, 0x3a, 0x2f, 0xea, 0x56, 0xad, 0xcd, 0xa5, 0x6e, 0x6e, 0x4b, 0xa5, 0xd0, 0x4a,
    0x3f, 0x94, 0xee, 0x2f, 0x9c, 0x12, 0x89, 0xbb, 0x67, 0xc5, 0x29, 0xce, 0xe8, 0x6c, 0x79, 0x89, 0x3b,
    0xa3, 0xb9, 0x91, 0x2e, 0xaa, 0xa4, 0xfb, 0xe7, 0x85, 0xbf, 0xf7, 0x9a, 0x08, 0xa0,
};
const psa_algorithm_t kAlgorithm = PSA_ALG_ECDSA(PSA_ALG_SHA_256);
// Volatile, in the location the chip's PSA driver serves for wrapped keys.
const psa_key_lifetime_t kWrappedLifetime =
    PSA_KEY_LIFETIME_FROM_PERSISTENCE_AND_LOCATION(PSA_KEY_PERSISTENCE_VOLATILE, 1);
// More than needed: PSA's form of a P-256 signature takes 64 bytes, and the real length is
// returned separately.
const size_t kSignatureCapacity = VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256;

// Shared by the raw and the wrapped import, which differ only in the lifetime. Usage is limited to
// whole messages, so signing a ready-made hash with such a key would be refused.
void set_pair_attributes(psa_key_attributes_t* attributes, psa_key_lifetime_t lifetime) {
    psa_set_key_type(attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(attributes, 256);
    psa_set_key_usage_flags(attributes, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(attributes, kAlgorithm);
    psa_set_key_lifetime(attributes, lifetime);
}

/** The green success text, or the red failure text with the status. */
bool report(psa_status_t status, const char* failure, const char* success) {
    if (status != PSA_SUCCESS) {
        printf("\e[31m%s0x%08lX\r\n\e[0m", failure, (unsigned long)(uint32_t)status);
        return false;
    }
    printf("%s", success);
    return true;
}

bool report_import(psa_status_t status) {
    return report(status, "Import Key failed with error: status ", "\e[32mImport Key success\r\n\e[0m");
}

// The outcome is printed but not returned, so a failed destroy does not change the test's result.
void destroy(psa_key_id_t id) {
    report(psa_destroy_key(id), "Destroy Key failed with error : ", "\e[32mDestroy Key Success\r\n\e[0m");
}

// The chip's wrapped-key location. A PSA core with a driver for it (the chip
// SDK's) takes the wrapped bytes itself. One without (this image's build of
// mbed TLS has none) refuses the location as an invalid argument; the key
// then stays here and signs on the ECDSA accelerator, which unwraps it, as
// the chip's driver does. Either way the signature has PSA's form (r || s).
struct WrappedKey {
    psa_key_id_t id;             /**< when the PSA core holds it */
    const VornHalCryptoKey* key; /**< when it is served here */
};

// Tries the PSA core first. On success out->key stays null and out->id names the key; after one of
// the two refusals out->key is set instead. That pointer is borrowed, so the wrapped key must
// outlive the WrappedKey. Any other error is returned with out->key null, and then out must not be
// used.
psa_status_t wrapped_import(const VornHalCryptoKey* wrapped, WrappedKey* out) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    set_pair_attributes(&attributes, kWrappedLifetime);
    out->id = 0;
    out->key = nullptr;
    psa_status_t status = psa_import_key(&attributes, wrapped->data, wrapped->length, &out->id);
    psa_reset_key_attributes(&attributes);
    // Both codes select the HAL path and are turned into success, so the import line printed by
    // the caller reads the same for either path.
    if (status == PSA_ERROR_INVALID_ARGUMENT || status == PSA_ERROR_NOT_SUPPORTED) {
        out->key = wrapped;
        status = PSA_SUCCESS;
    }
    return status;
}

/** A DER ECDSA signature as PSA gives it: r and s, 32 bytes each. */
bool der_to_raw(const uint8_t* der, size_t der_length, uint8_t* raw, size_t size) {
    // The mbed TLS parser takes a non-const pointer but only reads the data and moves p forward.
    unsigned char* p = const_cast<unsigned char*>(der);
    const unsigned char* end = der + der_length;
    size_t length = 0;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // The steps depend on their order, as each one advances p for the next. The sequence must end
    // exactly at end and nothing may follow s, so a padded signature is refused. Writing into 32
    // bytes restores leading zeros that DER drops and fails on a larger number: a 31-byte r gets
    // one zero in front, and the extra 00 DER puts before a high first byte disappears. On failure
    // raw may be partly written and must be discarded.
    const bool ok =
        size == 64 &&
        mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
        p + length == end && mbedtls_asn1_get_mpi(&p, end, &r) == 0 &&
        mbedtls_asn1_get_mpi(&p, end, &s) == 0 && p == end && mbedtls_mpi_write_binary(&r, raw, 32) == 0 &&
        mbedtls_mpi_write_binary(&s, raw + 32, 32) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ok;
}

// Has the calling form of psa_sign_message, so the caller need not know which side holds the key.
// On the HAL path every failure, a failed conversion included, becomes a hardware failure, and
// signature_length is set only on success.
psa_status_t wrapped_sign_message(const WrappedKey* k, const uint8_t* message, size_t message_length,
                                  uint8_t* signature, size_t signature_size, size_t* signature_length) {
    if (k->key == nullptr) {
        return psa_sign_message(k->id, kAlgorithm, message, message_length, signature, signature_size,
                                signature_length);
    }
    VornHalCryptoEcdsaSign* handle = nullptr;
    if (vorn_hal_crypto_ecdsa_sign_init(&handle, VornHalCryptoEcdsaModeSha256, k->key) !=
        VornHalCryptoStatusOk)
        return PSA_ERROR_HARDWARE_FAILURE;
    uint8_t der[VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256];
    // The capacity on entry and the DER length afterwards. The conversion needs that exact length,
    // because it refuses trailing bytes.
    size_t der_length = sizeof der;
    const VornHalCryptoStatus status =
        vorn_hal_crypto_ecdsa_sign(handle, message, uint16_t(message_length), der, &der_length);
    // Released before the status check so that an early return does not leak the handle.
    vorn_hal_crypto_ecdsa_sign_deinit(handle);
    if (status != VornHalCryptoStatusOk) return PSA_ERROR_HARDWARE_FAILURE;
    if (signature_size < 64 || !der_to_raw(der, der_length, signature, 64)) return PSA_ERROR_HARDWARE_FAILURE;
    *signature_length = 64;
    return PSA_SUCCESS;
}

// On the HAL path the PSA core holds nothing to destroy, and the key itself still belongs to
// whoever wrapped it.
psa_status_t wrapped_destroy(const WrappedKey* k) {
    return k->key == nullptr ? psa_destroy_key(k->id) : PSA_SUCCESS;
}

// Step 7: the signature checked with the exported public key.
bool verify_with_public(const uint8_t* public_key, const uint8_t* signature, size_t signature_length) {
    // No key size is set: PSA derives it from the data, and a 65-byte uncompressed point means 256
    // bits.
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(&attributes, kAlgorithm);
    psa_key_id_t id = 0;
    const psa_status_t imported =
        psa_import_key(&attributes, public_key, CRYPTO_COMMON_P256_PUBLIC_SIZE, &id);
    psa_reset_key_attributes(&attributes);
    if (!report(imported,
                "Import Public Key failed with error : ", "\e[32mImport Public Key Success\r\n\e[0m"))
        return false;
    // The result is kept so that the imported key can be destroyed before returning, whether or
    // not the signature was accepted.
    const bool verified =
        report(psa_verify_message(id, kAlgorithm, crypto_common_ecdsa_message,
                                  CRYPTO_COMMON_ECDSA_MESSAGE_SIZE, signature, signature_length),
               "Signature Verification with Public Key failed with error: ",
               "\e[32mSignature Verification with Public Key Success\r\n\e[0m");
    destroy(id);
    return verified;
}

bool report_sign(psa_status_t status) {
    return report(status, "Sign Message with Private key Failed with error: ",
                  "\e[32mSign Message with Private Key Success\r\n\e[0m");
}

// Sign and verify with the raw key in PSA's own volatile store: the path a
// chip without key wrapping has.
bool sign_raw(const uint8_t* public_key) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    set_pair_attributes(&attributes, PSA_KEY_LIFETIME_VOLATILE);
    psa_key_id_t id = 0;
    const psa_status_t imported = psa_import_key(&attributes, kPsaKey, sizeof kPsaKey, &id);
    psa_reset_key_attributes(&attributes);
    if (!report_import(imported)) return false;
    uint8_t signature[kSignatureCapacity] = {};
    size_t length = 0;
    const bool signed_ok =
        report_sign(psa_sign_message(id, kAlgorithm, crypto_common_ecdsa_message,
                                     CRYPTO_COMMON_ECDSA_MESSAGE_SIZE, signature, sizeof signature, &length));
    // The private key can go before verification, which imports the public key on its own. It is
    // also destroyed when signing failed.
    destroy(id);
    // A signature that was not made is not verified; the && skips the call, and its output lines,
    // in that case.
    return signed_ok && verify_with_public(public_key, signature, length);
}

bool sign_wrapped(const VornHalCryptoKey* wrapped, const uint8_t* public_key) {
    printf("Wrapped Key: ");
    for (size_t i = 0; i < wrapped->length; ++i) printf("%02X ", wrapped->data[i]);
    puts("\r");
    WrappedKey k;
    // Ends here on failure, since k is then not usable for signing.
    if (!report_import(wrapped_import(wrapped, &k))) return false;
    uint8_t signature[kSignatureCapacity] = {};
    size_t length = 0;
    const bool signed_ok =
        report_sign(wrapped_sign_message(&k, crypto_common_ecdsa_message, CRYPTO_COMMON_ECDSA_MESSAGE_SIZE,
                                         signature, sizeof signature, &length));
    // Reported, not counted: the signature is what the test is about.
    report(wrapped_destroy(&k), "Destroy Key failed with error : ", "\e[32mDestroy Key Success\r\n\e[0m");
    return signed_ok && verify_with_public(public_key, signature, length);
}

}  // namespace

// Wraps a raw P-256 private key. The plain HAL key exists only inside this call and is freed
// whether or not wrapping succeeds. On success the caller owns the key in wrapped_out and must
// free it. The status is passed on so that the caller can tell a chip without wrapping from a real
// failure.
extern "C" VornHalCryptoStatus crypto_mbedtls_edsa_wrap(const uint8_t* data, size_t length,
                                                        VornHalCryptoKey** wrapped_out) {
    VornHalCryptoKey* key = nullptr;
    VornHalCryptoStatus status =
        vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeEcdsaPriv256, data, length);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("init key", status);
        return status;
    }
    status = vorn_hal_crypto_wrap_key(key, wrapped_out);
    vorn_hal_crypto_key_free(key);
    if (status != VornHalCryptoStatusOk) crypto_common_print_step_failure("wrap key", status);
    return status;
}

extern "C" void crypto_mbedtls_edsa_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // A failed start does not end the test: the following steps still run and print their own
    // status, and the final result stays false.
    bool passed = report(psa_crypto_init(), "PSA crypto library initialization failed with error: ",
                         "\e[32mPSA crypto library initialization Success\r\n\e[0m");

    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    set_pair_attributes(&attributes, PSA_KEY_LIFETIME_VOLATILE);
    psa_key_id_t id = 0;
    const psa_status_t imported = psa_import_key(&attributes, kPsaKey, sizeof kPsaKey, &id);
    psa_reset_key_attributes(&attributes);
    // Zeroed so that the comparison below is defined even if no key was exported. It then fails,
    // because the expected key begins with 0x04.
    uint8_t public_key[CRYPTO_COMMON_P256_PUBLIC_SIZE] = {};
    if (!report_import(imported)) {
        passed = false;
    } else {
        size_t exported = 0;
        // The export stands before && passed so that it runs even when an earlier step has failed.
        passed = report(psa_export_public_key(id, public_key, sizeof public_key, &exported),
                        "Exporting a Public Key from Private key Failed with error: ",
                        "\e[32mExport Public Key from Private Key Success\r\n\e[0m") &&
                 passed;
        destroy(id);
        printf("Public Key: ");
        for (size_t i = 0; i < sizeof public_key; ++i) printf("%02X ", public_key[i]);
        puts("\r");
    }
    if (memcmp(public_key, kExpectedPublic, sizeof public_key) != 0) {
        printf("\e[31mPublic Key and Public Key Check do not match\r\n\e[0m");
        passed = false;
    } else {
        printf("\e[32mPublic Key generated and Public Key Check match\r\n\e[0m");
    }
    // Signing is what the test is for: with the raw key first, so that a
    // chip without key wrapping runs it too.
    passed = sign_raw(public_key) && passed;

    VornHalCryptoKey* wrapped = nullptr;
    const VornHalCryptoStatus wrap = crypto_mbedtls_edsa_wrap(kPsaKey, sizeof kPsaKey, &wrapped);
    if (wrap != VornHalCryptoStatusOk) {
        // A chip that cannot wrap keys skips this part without a penalty: passed keeps the verdict
        // of the raw-key steps. Any other status counts as a failure.
        if (wrap == VornHalCryptoStatusUnavailable) {
            puts("\e[33mWrapped key sign and verify SKIPPED\e[0m\r");
        } else {
            passed = false;
        }
        crypto_common_print_result(passed);
        return;
    }
    passed = sign_wrapped(wrapped, public_key) && passed;
    // Freed only after sign_wrapped has returned, because its WrappedKey may point at this key
    // while signing.
    vorn_hal_crypto_key_free(wrapped);
    puts("Crypto MbedTLS ECDSA done\r");
    crypto_common_print_result(passed);
}
