#pragma once

// `crypto_test`: a nested shell with self-tests of the crypto layer on fixed
// test vectors built into the image: aes, ecdsa, hmac and sha on the network
// processor's accelerators (raw keys, and wrapped keys where the chip wraps),
// mbedtls_edsa (PSA import, sign and verify) and csr (a certificate signing
// request through mbed TLS). Each test ends with the line "SUCCESS" or "FAIL".
//
// The keys are test vectors, public by nature; nothing a test makes is
// stored, and the CSR's subject names a self-test, not a product.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cli_shell.h"
#include "pipe.h"
#include "vorn_hal_crypto.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_TEST_TAG "CryptoTestApp"

/** The Matter vendor id in the self-test CSR's subject: the test vendor
 * 0xFFF1 unless the build sets its own. */
#ifndef CRYPTO_TEST_MATTER_VENDOR_ID
#define CRYPTO_TEST_MATTER_VENDOR_ID 0xFFF1
#endif

typedef struct {
    CliShell* shell;
} CryptoTestApp;

/** The one instance while the sub-shell lives. */
extern CryptoTestApp* crypto_test_app_instance;

void crypto_test_command(PipeSide* pipe, VornString* args, void* context);
void crypto_test_motd(void* context);
/** Opens record "wifi" (may wait for it) and makes the instance. */
void crypto_test_app_start(CliShell* shell);
/** Frees the instance (there must be one) and closes "wifi". */
void crypto_test_app_stop(void);

void crypto_aes_command(PipeSide* pipe, VornString* args, void* context);
void crypto_ecdsa_command(PipeSide* pipe, VornString* args, void* context);
void crypto_hmac_command(PipeSide* pipe, VornString* args, void* context);
void crypto_sha_command(PipeSide* pipe, VornString* args, void* context);
void crypto_mbedtls_edsa_command(PipeSide* pipe, VornString* args, void* context);
void crypto_csr_command(PipeSide* pipe, VornString* args, void* context);

/** One AES key size (an Aes128/192/256 type): true when every step passed. */
bool crypto_aes_test_custom_size_key(VornHalCryptoKeyType type);
/** Prints the message, the encrypted and the decrypted bytes; true when the
 * first 32 decrypted bytes are the message. */
bool crypto_aes_check(const char* tag, const uint8_t* encrypted, const uint8_t* decrypted);
/** One ECDSA sign and verify with the mode's hash. */
bool test_custom_sha_mode(VornHalCryptoEcdsaMode mode, const VornHalCryptoKey* private_key,
                          const VornHalCryptoKey* public_key);
/** An EcdsaPriv256 key of data, wrapped; prints the failing step. */
VornHalCryptoStatus crypto_mbedtls_edsa_wrap(const uint8_t* data, size_t length,
                                             VornHalCryptoKey** wrapped_out);

/** The digests sha compares with, by mode (SHA-1, -256, -384, -512, -224). */
typedef struct {
    const uint8_t* digest[VornHalCryptoShaModeMAX];
} CryptoShaExpected;
extern const CryptoShaExpected crypto_sha_expected;
/** The sha test against a table of expected digests. */
bool crypto_sha_run(const CryptoShaExpected* expected);

#ifdef __cplusplus
}
#endif
