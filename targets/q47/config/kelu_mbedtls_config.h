/*
 * mbed TLS configuration of the KELU Pane radio coprocessor firmware.
 *
 * Selected with MBEDTLS_CONFIG_FILE; it replaces mbed TLS's own config.h,
 * so everything not defined here is off. The q47 and sim builds use this
 * same file.
 *
 * Users:
 *  - the crypto layer of the hardware layer: PSA key import, public-key
 *    export, message sign and verify, and certificate signing requests
 *    signed by an opaque PK key backed by a PSA key;
 *  - the Matter crypto back end: SHA-256, HMAC through the message-digest
 *    layer, HKDF, PBKDF2-HMAC, AES-CCM, error texts, secure zeroing, and the
 *    P-256 arithmetic under the TinyCrypt layer;
 *  - the simulator's model of the chip's crypto accelerators (AES CBC, ECB
 *    and CTR; SHA-1, SHA-224/256, SHA-384/512 and their HMACs; ECDSA on
 *    P-224 and P-256).
 * On q47 the linker's section garbage collection drops what the firmware
 * does not reach.
 */
#ifndef KELU_MBEDTLS_CONFIG_H
#define KELU_MBEDTLS_CONFIG_H

/*
 * ---------- System ----------
 * Left out on purpose: MBEDTLS_HAVE_TIME (the chip has no wall clock),
 * MBEDTLS_FS_IO, MBEDTLS_NET_C and MBEDTLS_TIMING_C. MBEDTLS_THREADING_C is
 * off too: until MBEDTLS_THREADING_ALT is mapped onto the runtime's mutexes,
 * PSA's key slots and random generator are not guarded against two threads.
 */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_DEPRECATED_REMOVED

/*
 * Allocation goes through mbedtls_calloc/mbedtls_free, which start as the C
 * library's calloc/free; the firmware points them at its own heap with
 * mbedtls_platform_set_calloc_free().
 */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY

/* ---------- Randomness ---------- */
/*
 * There is no operating-system entropy on the chip. The only source is the
 * true random number generator, read through mbedtls_hardware_poll(), which
 * the firmware's random-number layer defines. It only seeds a CTR_DRBG
 * (PSA's generator and any legacy caller's), so each key generation or
 * signature does not turn into commands to the network processor that
 * fronts the generator.
 */
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ENTROPY_HARDWARE_ALT
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_CTR_DRBG_C

/* ---------- Symmetric ciphers ---------- */
#define MBEDTLS_AES_C
/* Tables in flash, not built in RAM at first use. */
#define MBEDTLS_AES_ROM_TABLES
#define MBEDTLS_CIPHER_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CCM_C

/* ---------- Hashes, MACs, key derivation ---------- */
#define MBEDTLS_MD_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_PKCS5_C

/* ---------- Elliptic curves ---------- */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
/* P-256 for everything; P-224 because public keys are derived for both. */
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDH_C

/* ---------- Encodings ---------- */
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_WRITE_C

/* ---------- Keys and certificate requests ---------- */
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_X509_CREATE_C
#define MBEDTLS_X509_CSR_WRITE_C
/* Reading requests back: the crypto layer's tests check its CSRs with the
 * library's own parser (the linker drops it from the image). */
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CSR_PARSE_C

/* ---------- PSA crypto ---------- */
#define MBEDTLS_PSA_CRYPTO_C
/* PK and X.509 sign through PSA, which is what lets a PK context wrap a PSA key. */
#define MBEDTLS_USE_PSA_CRYPTO
/* Volatile keys only (no persistent storage); few are alive at once. */
#define MBEDTLS_PSA_KEY_SLOT_COUNT 16

/* ---------- Diagnostics ---------- */
/* Error texts for log lines ("mbedTLS error: %s"). */
#define MBEDTLS_ERROR_C

#include "mbedtls/check_config.h"

#endif /* KELU_MBEDTLS_CONFIG_H */
