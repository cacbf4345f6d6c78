// Chip SDK: the network processor's crypto accelerators (AES, HMAC, SHA, ECDSA), its key-wrap engine and
// its true random number generator. Each call is one command to the network processor; the SDK serialises
// the commands of each accelerator and blocks the caller until the processor answers. Status 0 is success.
#pragma once

#include <stdint.h>

#include "chip_sdk/sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The wrap engine of this chip cannot wrap keys. */
#define SL_STATUS_SI91X_WRAP_UNSUPPORTED 0x1CCA1u
/** The generator has no fresh output yet: read again. */
#define SL_STATUS_SI91X_TRNG_READ_AGAIN 0xB62u

/** Key settings shared by the accelerators. */
#define SL_SI91X_TRANSPARENT_KEY 0u
#define SL_SI91X_WRAPPED_KEY 1u
#define SL_SI91X_WRAP_IV_CBC_MODE 1u
#define SL_SI91X_WRAP_IV_SIZE 16u

typedef enum { SL_SI91X_AES_CBC = 1, SL_SI91X_AES_ECB = 2, SL_SI91X_AES_CTR = 3 } sl_si91x_aes_mode_t;
typedef enum { SL_SI91X_AES_ENCRYPT = 1, SL_SI91X_AES_DECRYPT = 2 } sl_si91x_aes_type_t;

typedef struct {
    uint32_t key_type; /**< transparent (0) or wrapped (1) */
    uint32_t key_size; /**< 16, 24 or 32: the AES key's own size, also when wrapped */
    uint32_t key_slot; /**< 0: the key travels in key_buffer */
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
    uint8_t key_buffer[32];
} sl_si91x_aes_key_config_t;

typedef struct {
    uint8_t aes_mode;        /**< sl_si91x_aes_mode_t */
    uint8_t encrypt_decrypt; /**< sl_si91x_aes_type_t */
    uint16_t msg_length;
    const uint8_t* msg;
    const uint8_t* iv; /**< 16 bytes; unused in ECB */
    sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

/** Writes msg_length bytes to output. */
sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output);

typedef enum {
    SL_SI91X_HMAC_SHA_1 = 1,
    SL_SI91X_HMAC_SHA_256 = 2,
    SL_SI91X_HMAC_SHA_384 = 3,
    SL_SI91X_HMAC_SHA_512 = 4,
} sl_si91x_hmac_mode_t;

typedef struct {
    uint32_t key_type;
    uint32_t key_size;
    uint32_t key_slot;
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
    const uint8_t* key; /**< key_size bytes */
} sl_si91x_hmac_key_config_t;

typedef struct {
    uint8_t hmac_mode; /**< sl_si91x_hmac_mode_t */
    uint32_t msg_length;
    const uint8_t* msg;
    sl_si91x_hmac_key_config_t key_config;
} sl_si91x_hmac_config_t;

/** Writes the digest (20, 32, 48 or 64 bytes) to output. */
sl_status_t sl_si91x_hmac(sl_si91x_hmac_config_t* config, uint8_t* output);

typedef enum {
    SL_SI91X_SHA_1 = 1,
    SL_SI91X_SHA_256 = 2,
    SL_SI91X_SHA_384 = 3,
    SL_SI91X_SHA_512 = 4,
    SL_SI91X_SHA_224 = 5,
} sl_si91x_sha_mode_t;

sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest);

typedef enum { SL_SI91X_ECDSA_GENERATE_SIGN = 2, SL_SI91X_ECDSA_VERIFY_SIGN = 3 } sl_si91x_ecdsa_operation_t;
typedef enum { SL_SI91X_ECC_SECP256R1 = 7, SL_SI91X_ECC_SECP224R1 = 14 } sl_si91x_ecc_curve_t;
typedef enum {
    SL_SI91X_ECDSA_SHA_256 = 1,
    SL_SI91X_ECDSA_SHA_384 = 2,
    SL_SI91X_ECDSA_SHA_512 = 3,
} sl_si91x_ecdsa_sha_mode_t;

typedef struct {
    uint32_t key_type;   /**< transparent (0) or wrapped (1) */
    uint32_t key_length; /**< 32 for a wrapped private key */
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
} sl_si91x_ecdsa_key_config_t;

typedef struct {
    uint8_t ecdsa_operation;  /**< sl_si91x_ecdsa_operation_t */
    uint8_t curve_id;         /**< sl_si91x_ecc_curve_t */
    uint8_t sha_mode;         /**< sl_si91x_ecdsa_sha_mode_t */
    uint8_t key_length;       /**< bytes at key: a private scalar (sign) or an uncompressed point (verify) */
    uint8_t signature_length; /**< sign: the output's capacity in, the DER length out; verify: its length */
    uint16_t msg_length;
    const uint8_t* key;
    const uint8_t* msg;
    const uint8_t* signature; /**< verify only */
    sl_si91x_ecdsa_key_config_t key_config;
} sl_si91x_ecdsa_config_t;

/** Sign: writes the DER signature to output. Verify: writes the verdict byte (1 valid, 0 not) to output. */
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

#define SL_SI91X_WRAP_KEY_BUFFER_SIZE 1400u

typedef struct {
    uint32_t key_type; /**< 0: a plain key to wrap */
    uint32_t key_size; /**< in: the plain length; out: the wrapped length */
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
    uint32_t padding;       /**< 0: zero-pad to 32 bytes (AES, EC); 1: pad to 16-byte blocks (HMAC) */
    uint32_t hmac_sha_mode; /**< sl_si91x_hmac_mode_t of an HMAC key */
    uint8_t key_buffer[SL_SI91X_WRAP_KEY_BUFFER_SIZE];
} sl_si91x_wrap_config_t;

/** Writes the wrapped key (config->key_size bytes after the call) to output. */
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

sl_status_t sl_si91x_trng_entropy(void);
/** Programs the generator's conditioning key of key_length 32-bit words. */
sl_status_t sl_si91x_trng_program_key(const uint32_t* key, uint16_t key_length);
/** Fills data_length bytes. */
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_data, uint16_t data_length);

#ifdef __cplusplus
}
#endif
