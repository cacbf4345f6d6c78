#pragma once

// Key objects and the crypto operations on them. AES, HMAC, SHA, ECDSA,
// key wrapping and random bytes run on the network processor's accelerators
// (chip SDK commands), so the processor must be running: callers that may run
// before the Wi-Fi service has started it open the "wifi" record first. Public
// keys and certificate signing requests are computed here with mbed TLS.
//
// Key objects and handles live on the heap and belong to the caller, who
// releases them with vorn_hal_crypto_key_free or the matching _deinit. On any
// failure nothing is handed out and the output pointer is left as it was.
// Run-time failures come back as status values: InvalidParameter for an
// argument the operation does not take (no log line), DriverError for an
// accelerator, generator or mbed TLS error (logged under "Crypto"). Null
// pointers and the other misuse named below stop the system.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_HAL_CRYPTO_TAG "Crypto"
#define VORN_HAL_CRYPTO_KEY_DATA_MAX 996u
#define VORN_HAL_CRYPTO_AES_LENGTH_MAX 1392u /**< the largest multiple of 16 up to 1400 */
#define VORN_HAL_CRYPTO_RANDOM_MAX 1024u
#define VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256 72u
#define VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P224 64u

/* The IV the key-wrap engine is given whenever a key is wrapped or a wrapped
 * key is used. It must equal the chip SDK's own wrap IV: a key wrapped with
 * one IV is only usable with the same one. It is a build setting, not a
 * secret: the protection rests on the chip's own wrap key, and identical keys
 * wrap to identical blobs on one chip. */
#ifndef VORN_HAL_CRYPTO_WRAP_IV
#define VORN_HAL_CRYPTO_WRAP_IV "Kp7rTz2mQx9vLw4s"
#endif

typedef enum {
    VornHalCryptoKeyTypeAes128 = 0,
    VornHalCryptoKeyTypeAes192 = 1,
    VornHalCryptoKeyTypeAes256 = 2,
    VornHalCryptoKeyTypeHmacSha1 = 3,
    VornHalCryptoKeyTypeHmacSha256 = 4,
    VornHalCryptoKeyTypeHmacSha384 = 5,
    VornHalCryptoKeyTypeHmacSha512 = 6,
    VornHalCryptoKeyTypeEcdsaPriv224 = 7,
    VornHalCryptoKeyTypeEcdsaPriv256 = 8,
    VornHalCryptoKeyTypeEcdsaPub224 = 9,
    VornHalCryptoKeyTypeEcdsaPub256 = 10,
    VornHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    VornHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    VornHalCryptoKeyTypeMatterAttestation = 13,
    VornHalCryptoKeyTypeMatterSetup = 14,
    VornHalCryptoKeyTypeMatterDeviceInfo = 15,
} VornHalCryptoKeyTypeValue;
typedef uint32_t VornHalCryptoKeyType;

typedef enum {
    VornHalCryptoKeyFlagNone = 0,
    VornHalCryptoKeyFlagWrap = 1, /**< wrapped by this chip's key-wrap engine */
} VornHalCryptoKeyFlagValue;
typedef uint32_t VornHalCryptoKeyFlag;

typedef enum {
    VornHalCryptoStatusOk = 0,
    VornHalCryptoStatusFail = 1,
    VornHalCryptoStatusFailWrite = 2,
    VornHalCryptoStatusStorageFull = 3,
    VornHalCryptoStatusDuplicate = 4,
    VornHalCryptoStatusNotFound = 5,
    VornHalCryptoStatusErrorCrc = 6,
    VornHalCryptoStatusUnavailable = 7,
    VornHalCryptoStatusInvalidParameter = 8,
    VornHalCryptoStatusDriverError = 9,
} VornHalCryptoStatus;

typedef enum {
    VornHalCryptoAesModeCbc = 0,
    VornHalCryptoAesModeEcb = 1,
    VornHalCryptoAesModeCtr = 2,
} VornHalCryptoAesMode;

typedef enum {
    VornHalCryptoEcdsaModeSha256 = 0,
    VornHalCryptoEcdsaModeSha384 = 1,
    VornHalCryptoEcdsaModeSha512 = 2,
} VornHalCryptoEcdsaMode;

typedef enum {
    VornHalCryptoHmacShaModeSha1 = 0,
    VornHalCryptoHmacShaModeSha256 = 1,
    VornHalCryptoHmacShaModeSha384 = 2,
    VornHalCryptoHmacShaModeSha512 = 3,
} VornHalCryptoHmacShaMode;

typedef enum {
    VornHalCryptoShaModeSha1 = 0,
    VornHalCryptoShaModeSha256 = 1,
    VornHalCryptoShaModeSha384 = 2,
    VornHalCryptoShaModeSha512 = 3,
    VornHalCryptoShaModeSha244 = 4, /**< SHA-224 */
    VornHalCryptoShaModeMAX = 5,
} VornHalCryptoShaMode;

/** Private EC keys: the big-endian scalar; public keys: 0x04 || X || Y;
 * CSR and certificate types: DER. Bytes past length are zero. */
typedef struct {
    VornHalCryptoKeyType type;
    VornHalCryptoKeyFlag flags;
    uint16_t length;
    uint8_t data[VORN_HAL_CRYPTO_KEY_DATA_MAX];
    uint16_t handles; /**< ECDSA handles that point into data (checked by key_free) */
} VornHalCryptoKey;

typedef struct VornHalCryptoAes VornHalCryptoAes;
typedef struct VornHalCryptoHmac VornHalCryptoHmac;
typedef struct VornHalCryptoEcdsaSign VornHalCryptoEcdsaSign;
typedef struct VornHalCryptoEcdsaVerify VornHalCryptoEcdsaVerify;

/** A copy of length bytes, flags None. InvalidParameter when the type has a
 * fixed length and length differs, or length is above 996. Fatal: a type
 * above 15, null key_out or data with length above 0. */
VornHalCryptoStatus vorn_hal_crypto_key_init_raw(VornHalCryptoKey** key_out, VornHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length);
/** A key of the HMAC type of mode (0..3). InvalidParameter above 996 bytes.
 * Fatal: a mode above 3. */
VornHalCryptoStatus vorn_hal_crypto_key_init_hmac(VornHalCryptoKey** key_out, VornHalCryptoHmacShaMode mode,
                                                  const uint8_t* data, size_t length);
/** Wipes all 996 data bytes and frees. Fatal: null, or an ECDSA handle still
 * pointing into the key. */
void vorn_hal_crypto_key_free(VornHalCryptoKey* key);
bool vorn_hal_crypto_key_is_wrapped(const VornHalCryptoKey* key);
/** The display name ("AES-128" ...), "Unknown" above 15. */
const char* vorn_hal_crypto_get_key_type_name(VornHalCryptoKeyType type);

/** For an Aes128/192/256 key, raw or wrapped; other types InvalidParameter. */
VornHalCryptoStatus vorn_hal_crypto_aes_init(VornHalCryptoAes** handle_out, VornHalCryptoAesMode mode,
                                             const VornHalCryptoKey* key);
/** input_length a multiple of 16 up to 1392, iv (16 bytes) required except
 * in ECB; else InvalidParameter. output receives input_length bytes. */
VornHalCryptoStatus vorn_hal_crypto_aes_encrypt(VornHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length, uint8_t* output);
VornHalCryptoStatus vorn_hal_crypto_aes_decrypt(VornHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length, uint8_t* output);
void vorn_hal_crypto_aes_deinit(VornHalCryptoAes* handle);

/** For an HmacSha1..HmacSha512 key, raw or wrapped; the handle keeps a copy. */
VornHalCryptoStatus vorn_hal_crypto_hmac_init(VornHalCryptoHmac** handle_out, const VornHalCryptoKey* key);
/** output_length must be the digest length (20, 32, 48, 64). */
VornHalCryptoStatus vorn_hal_crypto_hmac_digest(VornHalCryptoHmac* handle, const uint8_t* input,
                                                uint16_t input_length, uint8_t* output, size_t output_length);
void vorn_hal_crypto_hmac_deinit(VornHalCryptoHmac* handle);

/** digest_length must be the mode's (20, 32, 48, 64, 28). Fatal: a mode
 * above 4 ("Invalid SHA mode"), null msg or digest, msg_length 0: callers
 * that hash outside input refuse empty input first. */
VornHalCryptoStatus vorn_hal_crypto_sha(VornHalCryptoShaMode mode, const uint8_t* msg, uint16_t msg_length,
                                        uint8_t* digest, size_t digest_length);

/** For an EcdsaPriv224 or EcdsaPriv256 key, raw or wrapped. The handle points
 * into the key: the key must outlive the handle (key_free checks it). */
VornHalCryptoStatus vorn_hal_crypto_ecdsa_sign_init(VornHalCryptoEcdsaSign** handle_out,
                                                    VornHalCryptoEcdsaMode mode, const VornHalCryptoKey* key);
/** DER signature of the message, hashed by the accelerator. *output_length is
 * the output's capacity in (InvalidParameter below the curve's largest
 * signature, 72 or 64 bytes) and the signature's length out. */
VornHalCryptoStatus vorn_hal_crypto_ecdsa_sign(VornHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               uint16_t input_length, uint8_t* output, size_t* output_length);
void vorn_hal_crypto_ecdsa_sign_deinit(VornHalCryptoEcdsaSign* handle);

/** For an EcdsaPub224 or EcdsaPub256 key; the key must outlive the handle. */
VornHalCryptoStatus vorn_hal_crypto_ecdsa_verify_init(VornHalCryptoEcdsaVerify** handle_out,
                                                      VornHalCryptoEcdsaMode mode,
                                                      const VornHalCryptoKey* key);
/** Ok for a valid signature, Fail for one that does not verify;
 * InvalidParameter for a signature longer than 72 bytes. */
VornHalCryptoStatus vorn_hal_crypto_ecdsa_verify(VornHalCryptoEcdsaVerify* handle, const uint8_t* input,
                                                 uint16_t input_length, const uint8_t* signature,
                                                 uint16_t signature_length);
void vorn_hal_crypto_ecdsa_verify_deinit(VornHalCryptoEcdsaVerify* handle);

/** A new key of the same type, flags with Wrap, holding the wrapped bytes (32
 * for AES and EC private keys; HMAC keys padded to 16-byte blocks).
 * Unavailable when the chip cannot wrap; InvalidParameter for a wrapped key,
 * another type or an HMAC key whose wrapped form would exceed 996 bytes. */
VornHalCryptoStatus vorn_hal_crypto_wrap_key(const VornHalCryptoKey* key, VornHalCryptoKey** wrapped_key_out);
/** Ok when the chip can wrap keys, Unavailable when not, another status on an
 * error. One wrap on the accelerator each call. */
VornHalCryptoStatus vorn_hal_crypto_is_key_wrapping_supported(void);

/** size bytes (1..1024, else fatal) from the true random number generator. */
VornHalCryptoStatus vorn_hal_crypto_gen_random_buf(uint8_t* buf, size_t size);
/** A new random raw key: AES, HMAC (digest-sized) and EC private types only,
 * else InvalidParameter. The bytes come from a CTR-DRBG seeded from the
 * generator (EC scalars are drawn until they lie in the curve's range). */
VornHalCryptoStatus vorn_hal_crypto_gen_random_key(VornHalCryptoKey** key_out, VornHalCryptoKeyType type);
/** The public key (57 or 65 bytes) of an unwrapped EC private key. */
VornHalCryptoStatus vorn_hal_crypto_gen_asymmetric_pub_key(const VornHalCryptoKey* priv_key,
                                                           VornHalCryptoKey** pub_key_out);
/** A DER CSR for subject_name ("CN=..., O=..., C=..."), signed with the
 * unwrapped EcdsaPriv256 key. DriverError when it would exceed 996 bytes. */
VornHalCryptoStatus vorn_hal_crypto_gen_csr_der_ecdsa256(const VornHalCryptoKey* priv_key,
                                                         VornHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name);

#ifdef __cplusplus
}
#endif
