/*
 * Checks ECDSA signing and verification on P-256 and P-224 with SHA-256, SHA-384 and SHA-512. The
 * command first verifies a stored signature, which exercises verification without relying on this
 * chip's signing. Each curve then signs the shared message in the three modes, and each signature
 * is verified with the matching public key. On a chip that wraps keys the curves run again with
 * the private key wrapped and the public key still plain. One failure makes the final result FAIL,
 * while the remaining curves are still tried.
 */
#include <stdio.h>

#include "crypto_common.h"
#include "crypto_test.h"

namespace {

const uint8_t kP256Private[32] = {
    0x3b, 0x6d, 0x0f, 0x92, 0xc8, 0x4e, 0x17, 0xa5, 0xd2, 0x09, 0x3f, 0xb6, 0xe1, 0x4c, 0x8a, 0x57,
    0x09, 0x2d, 0xe6, 0xb1, 0xf3, 0xc5, 0xa8, 0x04, 0x7b, 0x19, 0xe2, 0xd6, 0xc0, 0x3f, 0x5a, 0x81,
};
// An uncompressed point: the 0x04 marker, then x and y of 32 bytes each, 65 in all. It has to
// match kP256Private, or each signature made with that key fails to verify.
const uint8_t kP256Public[65] = {
    0x04, 0x7a, 0x15, 0x7e, 0xbc, 0xe6, 0x12, 0xdd, 0x29, 0x12, 0x1a, 0xd9, 0x01, 0xdf, 0x71, 0xd1, 0xe3,
    0xce, 0xad, 0xa7, 0xc0, 0x66, 0xc3, 0x08, 0x82, 0xdd, 0xfd, 0xa9, 0x7f, 0x87, 0x72, 0x2f, 0x63, 0x75,
    0x05, 0xc9, 0xc1, 0x15, 0x5e, 0x2c, 0x7f, 0x6a, 0xae, 0xaa, 0x59, 0x7a, 0x55, 0xbd, 0x8f, 0x19, 0x82,
    0x88, 0x35, 0xb5, 0x9c, 0x7b, 0xd3, 0x26, 0x7d, 0xf6, 0x6e, 0x92, 0x85, 0xef, 0xc1,
};
const uint8_t kP224Private[28] = {
    0x5e, 0x0a, 0x7c, 0x3d, 0x9b, 0x2f, 0x61, 0x84, 0xe7, 0xc5, 0x0d, 0x3a, 0x92, 0xb8,
    0xf1, 0x6e, 0x4d, 0x07, 0xc2, 0xa9, 0x5b, 0x38, 0xe1, 0xf0, 0x6d, 0x7a, 0x4c, 0x29,
};
// The same form for P-224: 1 + 28 + 28 = 57 bytes.
const uint8_t kP224Public[57] = {
    0x04, 0x5a, 0x07, 0x61, 0xfc, 0x3a, 0xc1, 0xdb, 0x4a, 0xc4, 0xcb, 0xf6, 0x71, 0x68, 0xbb,
    0xb2, 0xe1, 0x08, 0x9e, 0x8b, 0x7c, 0xc5, 0x4e, 0x7c, 0xd6, 0x9b, 0x7f, 0xd7, 0x08, 0x12,
    0x1f, 0x02, 0xb5, 0xc3, 0x6f, 0x8c, 0x00, 0x4e, 0xa5, 0xcf, 0xd6, 0x5f, 0x61, 0xb1, 0xf3,
    0x71, 0x0c, 0x06, 0xa8, 0x01, 0x6e, 0x5d, 0x23, 0x51, 0x40, 0x8f, 0xaf,
};
// A DER ECDSA-SHA-256 signature of the test message by the P-256 test key,
// padded with zeros to the 72 bytes a P-256 signature may take.
const uint8_t kStoredSignature[VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256] = {
    0x30, 0x44, 0x02, 0x20, 0x74, 0x8e, 0x38, 0xfb, 0x6e, 0xb6, 0x41, 0x96, 0x59, 0x9f, 0x89,
    0x85, 0x4e, 0x1e, 0x21, 0x26, 0x43, 0x82, 0x26, 0x0f, 0x2b, 0x59, 0x62, 0x66, 0xf3, 0x73,
    0x9c, 0xf3, 0xac, 0xcf, 0x3e, 0x40, 0x02, 0x20, 0x36, 0xc0, 0x91, 0x6a, 0xfd, 0xf8, 0xf2,
    0xbc, 0xbb, 0x92, 0x21, 0x7c, 0x75, 0xf9, 0xf1, 0xe1, 0xf8, 0x6f, 0xb2, 0x6a, 0xe6, 0xc6,
    0x72, 0x67, 0x55, 0x79, 0x00, 0x33, 0xd9, 0x69, 0x2b, 0x73, 0x00, 0x00,
};

// The texts end in a carriage return because they are printed with puts, which adds the newline.
// SHA-512 is served by the default branch, so a mode added to kModes needs a case of its own here.
const char* mode_line(VornHalCryptoEcdsaMode mode) {
    switch (mode) {
        case VornHalCryptoEcdsaModeSha256:
            return "ECDSA SHA256 mode\r";
        case VornHalCryptoEcdsaModeSha384:
            return "ECDSA SHA384 mode\r";
        default:
            return "ECDSA SHA512 mode\r";
    }
}

const VornHalCryptoEcdsaMode kModes[] = {VornHalCryptoEcdsaModeSha256, VornHalCryptoEcdsaModeSha384,
                                         VornHalCryptoEcdsaModeSha512};

/** The DER signature's own length (SEQUENCE, short form), without the padding. */
uint16_t der_length(const uint8_t* signature, size_t capacity) {
    // The capacity is tested first, as it guards both the reads and the subtraction. Data that
    // does not start as a SEQUENCE, or claims more than the buffer holds, gets the full capacity
    // back, which leaves the judgement to the verifier.
    if (capacity < 2 || signature[0] != 0x30 || signature[1] > capacity - 2) return uint16_t(capacity);
    // Adds the tag and length bytes to the content. For the stored signature 0x44 is 68, so 70 of
    // its 72 bytes count and the two padding zeros are left out.
    return uint16_t(signature[1] + 2);
}

// Verifies a signature of the shared message. The mode must be the one used for signing, since it
// selects the hash. A wrong signature and a failed operation both come back as false, told apart
// only by the printed status.
bool verify(VornHalCryptoEcdsaMode mode, const VornHalCryptoKey* public_key, const uint8_t* signature,
            uint16_t length) {
    VornHalCryptoEcdsaVerify* handle = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_ecdsa_verify_init(&handle, mode, public_key);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("ECDSA verify init", status);
        return false;
    }
    status = vorn_hal_crypto_ecdsa_verify(handle, crypto_common_ecdsa_message,
                                          CRYPTO_COMMON_ECDSA_MESSAGE_SIZE, signature, length);
    // Released before the status is checked, so both outcomes give the handle back.
    vorn_hal_crypto_ecdsa_verify_deinit(handle);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("ECDSA verify", status);
        return false;
    }
    return true;
}

// One curve's raw key pair with the HAL types for importing it, and the headings for the plain and
// the wrapped run.
struct Curve {
    VornHalCryptoKeyType private_type;
    VornHalCryptoKeyType public_type;
    const uint8_t* private_key;
    size_t private_size;
    const uint8_t* public_key;
    size_t public_size;
    const char* off_line;
    const char* on_line;
};

const Curve kCurves[] = {
    {VornHalCryptoKeyTypeEcdsaPriv256, VornHalCryptoKeyTypeEcdsaPub256, kP256Private, sizeof kP256Private,
     kP256Public, sizeof kP256Public, "\e[33mECDSA SECP256R1 key wrap off test\e[0m\r",
     "\e[33mECDSA SECP256R1 key wrap on test\e[0m\r"},
    {VornHalCryptoKeyTypeEcdsaPriv224, VornHalCryptoKeyTypeEcdsaPub224, kP224Private, sizeof kP224Private,
     kP224Public, sizeof kP224Public, "\e[33mECDSA SECP224R1 key wrap off test\e[0m\r",
     "\e[33mECDSA SECP224R1 key wrap on test\e[0m\r"},
};

// The three modes with one curve's keys; wrapped: with its private key wrapped.
bool run_curve(const Curve& c, bool wrapped) {
    VornHalCryptoKey* private_key = nullptr;
    VornHalCryptoKey* public_key = nullptr;
    VornHalCryptoStatus status =
        vorn_hal_crypto_key_init_raw(&private_key, c.private_type, c.private_key, c.private_size);
    if (status == VornHalCryptoStatusOk) {
        status = vorn_hal_crypto_key_init_raw(&public_key, c.public_type, c.public_key, c.public_size);
    }
    // Covers both imports: if the private key was made and the public one failed, the private key
    // still has to be freed here.
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("key init", status);
        if (private_key != nullptr) vorn_hal_crypto_key_free(private_key);
        return false;
    }
    bool passed = true;
    // Points at the key that signs: the private key itself, or its wrapped copy once wrapping
    // succeeds. Comparing the two pointers later tells whether there is an extra key to free.
    VornHalCryptoKey* signing_key = private_key;
    if (wrapped) {
        VornHalCryptoKey* wrapped_key = nullptr;
        status = vorn_hal_crypto_wrap_key(private_key, &wrapped_key);
        if (status != VornHalCryptoStatusOk) {
            crypto_common_print_step_failure("key wrap", status);
            passed = false;
        } else {
            crypto_common_print_key("Key =\t\t", private_key);
            crypto_common_print_key("Wrapped key =\t", wrapped_key);
            signing_key = wrapped_key;
        }
    }
    // Taken before the loop, because passed also changes inside it: a failing mode must not keep
    // the following modes from running, while a failed wrap has to skip them all.
    const bool ready = passed;  // false only when the wrap failed
    for (size_t i = 0; ready && i < sizeof kModes / sizeof kModes[0]; ++i) {
        passed = test_custom_sha_mode(kModes[i], signing_key, public_key) && passed;
    }
    // Without this test a plain run, or one whose wrap failed, would free the private key twice.
    if (signing_key != private_key) vorn_hal_crypto_key_free(signing_key);
    vorn_hal_crypto_key_free(private_key);
    vorn_hal_crypto_key_free(public_key);
    return passed;
}

}  // namespace

// Signs the shared message, then verifies the fresh signature with the public key, so the two keys
// must form a pair. It returns false at the first failed step. The keys stay with the caller,
// while the signing handle is released before verification begins.
extern "C" bool test_custom_sha_mode(VornHalCryptoEcdsaMode mode, const VornHalCryptoKey* private_key,
                                     const VornHalCryptoKey* public_key) {
    puts(mode_line(mode));
    VornHalCryptoEcdsaSign* handle = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_ecdsa_sign_init(&handle, mode, private_key);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("ECDSA sign init", status);
        return false;
    }
    uint8_t signature[VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256] = {};
    // Goes in as the buffer's capacity and is used afterwards as the signature's real length,
    // which varies because DER drops leading zeros of r and s. P-224 signatures are shorter, so
    // the P-256 maximum holds both curves.
    size_t length = sizeof signature;
    status = vorn_hal_crypto_ecdsa_sign(handle, crypto_common_ecdsa_message, CRYPTO_COMMON_ECDSA_MESSAGE_SIZE,
                                        signature, &length);
    vorn_hal_crypto_ecdsa_sign_deinit(handle);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("ECDSA sign", status);
        return false;
    }
    crypto_common_print_buffer_hex("Signature =\t", signature, length);
    if (!verify(mode, public_key, signature, uint16_t(length))) return false;
    printf("\e[32mECDSA mode success\r\n\e[0m");
    return true;
}

extern "C" void crypto_ecdsa_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    crypto_common_print_buffer_hex("message =\t\t", crypto_common_ecdsa_message,
                                   CRYPTO_COMMON_ECDSA_MESSAGE_SIZE);
    const CryptoCommonWrap wrap = crypto_common_wrap_probe();
    if (wrap == CryptoCommonWrapFailed) {
        crypto_common_print_result(false);
        return;
    }
    // Starts as false so that a failed key import counts as a failure; only a verified stored
    // signature sets it to true.
    bool passed = false;
    VornHalCryptoKey* public_key = nullptr;
    const VornHalCryptoStatus status = vorn_hal_crypto_key_init_raw(
        &public_key, VornHalCryptoKeyTypeEcdsaPub256, kP256Public, sizeof kP256Public);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("key init", status);
    } else {
        // The stored signature is padded: the verifier gets its DER length.
        passed = verify(VornHalCryptoEcdsaModeSha256, public_key, kStoredSignature,
                        der_length(kStoredSignature, sizeof kStoredSignature));
        vorn_hal_crypto_key_free(public_key);
        if (passed) puts("\e[32m ECDSA signature_test success\e[0m\r");
    }
    for (const Curve& c : kCurves) {
        puts(c.off_line);
        passed = run_curve(c, false) && passed;
    }
    if (wrap == CryptoCommonWrapOn) {
        for (const Curve& c : kCurves) {
            puts(c.on_line);
            // The curve runs before passed is consulted, so its output appears even after an
            // earlier failure.
            passed = run_curve(c, true) && passed;
        }
    }
    puts("Crypto ECDSA done\r");
    crypto_common_print_result(passed);
}
