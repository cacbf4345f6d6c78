#pragma once

// What the crypto self-tests share: their print helpers, the wrap probe and
// the ECDSA test vectors that two tests use.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn_hal_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_COMMON_ECDSA_MESSAGE_SIZE 32u
#define CRYPTO_COMMON_P256_PUBLIC_SIZE 65u

/** 32 fixed bytes, signed and verified by ecdsa and mbedtls_edsa. */
extern const uint8_t crypto_common_ecdsa_message[CRYPTO_COMMON_ECDSA_MESSAGE_SIZE];

/** What the wrap probe found. */
typedef enum {
    CryptoCommonWrapOn = 0,    /**< the chip wraps keys: run the wrapped-key parts */
    CryptoCommonWrapOff = 1,   /**< no wrap engine: skip them */
    CryptoCommonWrapFailed = 2 /**< the probe itself failed */
} CryptoCommonWrap;

/** tag, every byte as "%02X", then the line end. */
void crypto_common_print_buffer_hex(const char* tag, const uint8_t* buffer, size_t length);
/** tag, every byte as a character ("[00]" for a zero byte), then the line end. */
void crypto_common_print_buffer_char(const char* tag, const uint8_t* buffer, size_t length);
/** tag, the key's type name, "wrapped " for a wrapped key, its bytes in hex. */
void crypto_common_print_key(const char* tag, const VornHalCryptoKey* key);
/** The red line of a failed step. */
void crypto_common_print_step_failure(const char* step, unsigned status);
/** Asks the chip whether it wraps keys; prints the yellow or red line when not. */
CryptoCommonWrap crypto_common_wrap_probe(void);
/** The test's last line: "SUCCESS" or "FAIL". */
void crypto_common_print_result(bool passed);

#ifdef __cplusplus
}
#endif
