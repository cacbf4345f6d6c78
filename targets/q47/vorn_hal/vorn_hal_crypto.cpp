/*
 * Offers AES, HMAC, SHA, ECDSA, key wrapping and random numbers on the chip's crypto engine, and
 * public key export and CSR writing through PSA and mbed TLS. Key objects carry a type, flags and
 * a length; the init calls check these and turn them into a handle with a driver configuration,
 * which the run calls complete with the message and pass to the driver. Deinit frees the handle.
 * AES and HMAC handles copy their key, while ECDSA handles point into it, so such a key must
 * outlive its handles. Random keys, PSA and mbed TLS all draw their seed from the same generator
 * routine.
 */
#include "vorn_hal_crypto.h"

#include <string.h>

#include "check.h"
#include "chip_sdk/sl_si91x_crypto.h"
#include "log.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecp.h"
#include "mbedtls/entropy_poll.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/x509_csr.h"
#include "memmgr.h"
#include "psa/crypto.h"

#define TAG VORN_HAL_CRYPTO_TAG

// Holds its own copy of the key inside config, so the key object may be freed while the handle
// lives.
struct VornHalCryptoAes {
    sl_si91x_aes_config_t config;
};

// Owns key_copy, which config points at; both blocks go in the deinit call. The key object itself
// is not needed after init.
struct VornHalCryptoHmac {
    sl_si91x_hmac_config_t config;
    uint8_t* key_copy;
    uint32_t digest_length;
};

// config.key points into the key object's data, so the key is counted through hold and must stay
// allocated until deinit. signature_max is the largest signature for the key's curve, fixed at
// init.
struct VornHalCryptoEcdsaSign {
    sl_si91x_ecdsa_config_t config;
    VornHalCryptoKey* key;
    size_t signature_max;
};

struct VornHalCryptoEcdsaVerify {
    sl_si91x_ecdsa_config_t config;
    VornHalCryptoKey* key;
};

namespace {

constexpr uint32_t kTypeCount = 16;

// Both lengths are in bytes. An HMAC key may be supplied with any length that fits a key object,
// yet is generated with the length of its digest, which is why its row has 0 as the fixed length
// and a random length beside it.
struct TypeInfo {
    uint16_t fixed_length;   // 0: any
    uint16_t random_length;  // 0: no random keys of this type
    const char* name;
};

// Indexed directly by the key type, so the rows must stay in the order of the enum's values. The
// public keys are uncompressed points, one prefix byte and two coordinates: 1 + 2 * 28 = 57 and 1
// + 2 * 32 = 65.
const TypeInfo kTypes[kTypeCount] = {
    {16, 16, "AES-128"},         {24, 24, "AES-192"},
    {32, 32, "AES-256"},         {0, 20, "SHA-1"},
    {0, 32, "SHA-256"},          {0, 48, "SHA-384"},
    {0, 64, "SHA-512"},          {28, 28, "ECDSA-224"},
    {32, 32, "ECDSA-256"},       {57, 0, "ECDSA-224-pub"},
    {65, 0, "ECDSA-256-pub"},    {0, 0, "CSR-DER-ECDSA-256"},
    {0, 0, "CRT-DER-ECDSA-256"}, {0, 0, "Matter Attestation"},
    {0, 0, "Matter Setup"},      {0, 0, "Matter Device Info"},
};

// Indexed by VornHalCryptoAesMode; the order must follow that enum, as kEcdsaModes must follow
// VornHalCryptoEcdsaMode.
const uint8_t kAesModes[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
const uint8_t kEcdsaModes[] = {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384, SL_SI91X_ECDSA_SHA_512};
// Per HMAC key type (HmacSha1..HmacSha512): the chip's mode and the digest length.
const uint8_t kHmacModes[] = {SL_SI91X_HMAC_SHA_1, SL_SI91X_HMAC_SHA_256, SL_SI91X_HMAC_SHA_384,
                              SL_SI91X_HMAC_SHA_512};
const uint8_t kHmacDigests[] = {20, 32, 48, 64};
// Indexed by VornHalCryptoShaMode together with kShaDigests, so the two arrays must change in
// step. SHA-224 comes last here, not in order of size.
const uint8_t kShaModes[] = {SL_SI91X_SHA_1, SL_SI91X_SHA_256, SL_SI91X_SHA_384, SL_SI91X_SHA_512,
                             SL_SI91X_SHA_224};
const uint8_t kShaDigests[] = {20, 32, 48, 64, 28};

// The extra byte takes the string's terminator; copy_wrap_iv leaves it out.
const uint8_t kWrapIv[SL_SI91X_WRAP_IV_SIZE + 1] = VORN_HAL_CRYPTO_WRAP_IV;
static_assert(sizeof kWrapIv == SL_SI91X_WRAP_IV_SIZE + 1, "the wrap IV is 16 characters");

// The generator's conditioning key, the same words the chip SDK's own driver programs.
const uint32_t kTrngKey[4] = {0x9d4e61b0u, 0xc27a58f3u, 0xe1063bd9u, 0x2a7c45e8u};

// Only wrapped to see whether the engine works; the result is thrown away.
const uint8_t kWrapProbeKey[16] = {0x6b, 0x65, 0x6c, 0x75, 0x2d, 0x77, 0x72, 0x61,
                                   0x70, 0x2d, 0x70, 0x72, 0x6f, 0x62, 0x65, 0x21};

// The wrapped form of an HMAC key: padded to whole 16-byte blocks (at least one byte of padding).
constexpr size_t wrapped_hmac_length(size_t length) {
    // A length that is already a multiple of 16 gains a whole block: 20 gives 32, 32 gives 48, and
    // an empty key gives 16.
    return (length / 16 + 1) * 16;
}

// Relies on the AES types being the lowest values of the enum.
bool is_aes(VornHalCryptoKeyType type) {
    return type <= VornHalCryptoKeyTypeAes256;
}

// Relies on the HMAC types being consecutive; the tables above are indexed by the distance from
// HmacSha1.
bool is_hmac(VornHalCryptoKeyType type) {
    return type >= VornHalCryptoKeyTypeHmacSha1 && type <= VornHalCryptoKeyTypeHmacSha512;
}

bool is_ec_private(VornHalCryptoKeyType type) {
    return type == VornHalCryptoKeyTypeEcdsaPriv224 || type == VornHalCryptoKeyTypeEcdsaPriv256;
}

// Fills in the header fields only. The caller writes the data, and wrapping may still correct the
// length afterwards.
VornHalCryptoKey* key_alloc(VornHalCryptoKeyType type, VornHalCryptoKeyFlag flags, uint16_t length) {
    auto* key = static_cast<VornHalCryptoKey*>(pvPortMalloc(sizeof(VornHalCryptoKey)));
    key->type = type;
    key->flags = flags;
    key->length = length;
    return key;
}

void copy_wrap_iv(uint8_t* out) {
    memcpy(out, kWrapIv, SL_SI91X_WRAP_IV_SIZE);
}

// ECDSA handles count on their key, so that freeing the key under a handle is caught.
VornHalCryptoKey* hold(const VornHalCryptoKey* key) {
    // The count is bookkeeping on an object the caller passed as const, so the key must live in
    // writable memory.
    auto* k = const_cast<VornHalCryptoKey*>(key);
    ++k->handles;
    return k;
}

// A release without a matching hold is fatal, since it would wrap the count and make the key
// impossible to free.
void release(VornHalCryptoKey* key) {
    vorn_check(key->handles != 0);
    --key->handles;
}

// The DRBG's entropy: the chip's generator, in reads it allows.
int drbg_entropy(void* context, unsigned char* out, size_t size) {
    (void)context;
    // A request larger than the generator's limit is split into pieces. The first failing piece
    // ends the seeding with mbed TLS's own error code, so no key is made from a partly filled
    // seed.
    while (size != 0) {
        const size_t n = size < VORN_HAL_CRYPTO_RANDOM_MAX ? size : VORN_HAL_CRYPTO_RANDOM_MAX;
        if (vorn_hal_crypto_gen_random_buf(out, n) != VornHalCryptoStatusOk)
            return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
        out += n;
        size -= n;
    }
    return 0;
}

// psa_crypto_init may be called again after it has succeeded, so each operation that needs PSA
// calls this first instead of relying on a start-up step.
bool psa_init() {
    const psa_status_t status = psa_crypto_init();
    if (status != PSA_SUCCESS) {
        VORN_LOG_E(TAG, "PSA crypto library initialization failed with error: %ld", (long)status);
        return false;
    }
    VORN_LOG_D(TAG, "PSA crypto library initialization Success");
    return true;
}

// Places a private key in PSA's volatile storage, where it stays until psa_destroy. The key is
// bound to ECDSA with SHA-256, so whoever signs with it must use that hash. When the import fails
// there is no id to destroy.
bool psa_import(const VornHalCryptoKey* key, psa_key_usage_t usage, psa_key_id_t* id) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, key->type == VornHalCryptoKeyTypeEcdsaPriv224 ? 224 : 256);
    psa_set_key_usage_flags(&attributes, usage);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_set_key_lifetime(&attributes, PSA_KEY_LIFETIME_VOLATILE);
    const psa_status_t status = psa_import_key(&attributes, key->data, key->length, id);
    // Releases what the attributes may hold, on success and on failure alike.
    psa_reset_key_attributes(&attributes);
    if (status != PSA_SUCCESS) {
        VORN_LOG_E(TAG, "Import Key failed with error: status %ld", (long)status);
        return false;
    }
    VORN_LOG_D(TAG, "Import Key success");
    return true;
}

bool psa_destroy(psa_key_id_t id) {
    const psa_status_t status = psa_destroy_key(id);
    if (status != PSA_SUCCESS) {
        VORN_LOG_E(TAG, "Destroy Key failed with error : %ld", (long)status);
        return false;
    }
    VORN_LOG_D(TAG, "Destroy Key Success");
    return true;
}

// Shared body of encryption and decryption. It writes the direction, message and IV into the
// handle's configuration, so one handle serves both directions but must not be used by two tasks
// at once.
VornHalCryptoStatus aes_run(VornHalCryptoAes* handle, uint8_t direction, const uint8_t* iv,
                            const uint8_t* input, uint16_t input_length, uint8_t* output) {
    vorn_check(handle != nullptr && input != nullptr);
    // The engine is given whole blocks only and nothing is padded here: 32 bytes pass, 20 are
    // refused, and 0 passes this test.
    if (input_length % 16 != 0 || input_length > VORN_HAL_CRYPTO_AES_LENGTH_MAX)
        return VornHalCryptoStatusInvalidParameter;
    // ECB is the one mode that runs without an IV.
    if (iv == nullptr && handle->config.aes_mode != SL_SI91X_AES_ECB)
        return VornHalCryptoStatusInvalidParameter;
    handle->config.encrypt_decrypt = direction;
    handle->config.msg = input;
    handle->config.msg_length = input_length;
    handle->config.iv = iv;
    const sl_status_t status = sl_si91x_aes(&handle->config, output);
    // The message and IV belong to the caller and may be gone after the return, so the handle
    // keeps no pointer to them.
    handle->config.msg = nullptr;
    handle->config.iv = nullptr;
    if (status != SL_STATUS_OK) {
        if (direction == SL_SI91X_AES_ENCRYPT)
            VORN_LOG_E(TAG, "AES encryption failed, Error Code : 0x%08lX", (unsigned long)status);
        else
            VORN_LOG_E(TAG, "AES decryption failed, Error Code : 0x%08lX", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    return VornHalCryptoStatusOk;
}

// Points the configuration at the key's own bytes without copying them, which is why both ECDSA
// init calls also take a hold on the key.
void ecdsa_key_settings(sl_si91x_ecdsa_config_t* config, const VornHalCryptoKey* key) {
    config->key = key->data;
    // The cast loses nothing, because both callers have checked the length first: at most 65 for a
    // public P-256 key.
    config->key_length = uint8_t(key->length);
    if (vorn_hal_crypto_key_is_wrapped(key)) {
        config->key_config.key_type = SL_SI91X_WRAPPED_KEY;
        // The wrapped form is 32 bytes for both curves, also for P-224 whose plain scalar has 28.
        config->key_config.key_length = 32;
        config->key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        copy_wrap_iv(config->key_config.wrap_iv);
    } else {
        config->key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
        config->key_config.key_length = key->length;
    }
}

// Whether a key of a fixed-length type holds that many bytes (a wrapped one: the wrap engine's 32). Keys
// loaded from the store carry whatever length their slot gave, and the accelerators would take a longer
// one cut to its first bytes and a shorter one padded with zeros.
bool has_its_type_length(const VornHalCryptoKey* key) {
    // An AES-192 key must hold 24 bytes in plain form but 32 once wrapped. Callers check the type
    // first, because for a type without a fixed length the table gives 0 and a plain key would be
    // compared with that.
    const uint16_t want = vorn_hal_crypto_key_is_wrapped(key) ? 32 : kTypes[key->type].fixed_length;
    return key->length == want;
}

}  // namespace

extern "C" {

// Copies the bytes into a new key that the caller must free. A bad type or a missing pointer is
// fatal, while a wrong length is returned as an error: 31 bytes for AES-256 are refused, and a
// certificate may have any length up to the size of a key object. Null data is accepted with
// length 0.
VornHalCryptoStatus vorn_hal_crypto_key_init_raw(VornHalCryptoKey** key_out, VornHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length) {
    vorn_check(key_out != nullptr && type < kTypeCount && (data != nullptr || length == 0));
    const uint16_t fixed = kTypes[type].fixed_length;
    if ((fixed != 0 && length != fixed) || length > VORN_HAL_CRYPTO_KEY_DATA_MAX)
        return VornHalCryptoStatusInvalidParameter;
    VornHalCryptoKey* key = key_alloc(type, VornHalCryptoKeyFlagNone, uint16_t(length));
    if (length != 0) memcpy(key->data, data, length);
    *key_out = key;
    return VornHalCryptoStatusOk;
}

VornHalCryptoStatus vorn_hal_crypto_key_init_hmac(VornHalCryptoKey** key_out, VornHalCryptoHmacShaMode mode,
                                                  const uint8_t* data, size_t length) {
    vorn_check(uint32_t(mode) <= VornHalCryptoHmacShaModeSha512);
    // Adds the mode to the first HMAC type, so the modes must run in the same order as the HMAC
    // key types; mode 0 gives HmacSha1.
    return vorn_hal_crypto_key_init_raw(key_out, VornHalCryptoKeyTypeHmacSha1 + uint32_t(mode), data, length);
}

// A null key is fatal, unlike with free(). ECDSA handles on the key must be closed before this
// call.
void vorn_hal_crypto_key_free(VornHalCryptoKey* key) {
    vorn_check(key != nullptr);
    vorn_check(key->handles == 0);  // an ECDSA handle still points into it
    // Wipes the whole array and not just length bytes, through a call the compiler does not drop
    // even though the memory is freed next.
    mbedtls_platform_zeroize(key->data, sizeof key->data);
    vPortFree(key);
}

bool vorn_hal_crypto_key_is_wrapped(const VornHalCryptoKey* key) {
    vorn_check(key != nullptr);
    return (key->flags & VornHalCryptoKeyFlagWrap) != 0;
}

// A type out of range gives a name as well, not a fatal check, so the result can always be
// printed. The string is static and must not be freed.
const char* vorn_hal_crypto_get_key_type_name(VornHalCryptoKeyType type) {
    return type < kTypeCount ? kTypes[type].name : "Unknown";
}

// Refuses keys of another type or with a length that does not match, before anything is allocated,
// so an error leaves nothing to free. The handle works on its own copy of the key and takes no
// hold on it.
VornHalCryptoStatus vorn_hal_crypto_aes_init(VornHalCryptoAes** handle_out, VornHalCryptoAesMode mode,
                                             const VornHalCryptoKey* key) {
    vorn_check(handle_out != nullptr && key != nullptr && uint32_t(mode) <= VornHalCryptoAesModeCtr);
    if (!is_aes(key->type) || !has_its_type_length(key)) return VornHalCryptoStatusInvalidParameter;
    auto* handle = static_cast<VornHalCryptoAes*>(pvPortMalloc(sizeof(VornHalCryptoAes)));
    sl_si91x_aes_config_t& c = handle->config;
    c.aes_mode = kAesModes[mode];
    // A wrapped key is stored as 32 bytes whatever its size: the size comes from the type.
    c.key_config.key_size = kTypes[key->type].fixed_length;
    c.key_config.key_slot = 0;
    c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    copy_wrap_iv(c.key_config.wrap_iv);
    c.key_config.key_type =
        vorn_hal_crypto_key_is_wrapped(key) ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // The length test above limits this copy to 16, 24 or 32 bytes.
    memcpy(c.key_config.key_buffer, key->data, key->length);
    *handle_out = handle;
    return VornHalCryptoStatusOk;
}

// iv may be null in ECB mode only, and the length must be a multiple of 16. The same holds for
// decryption.
VornHalCryptoStatus vorn_hal_crypto_aes_encrypt(VornHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_ENCRYPT, iv, input, input_length, output);
}

VornHalCryptoStatus vorn_hal_crypto_aes_decrypt(VornHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_DECRYPT, iv, input, input_length, output);
}

void vorn_hal_crypto_aes_deinit(VornHalCryptoAes* handle) {
    vorn_check(handle != nullptr);
    vPortFree(handle);  // the heap zeroes the key buffer
}

// Accepts an HMAC key of any length, wrapped or plain. The key type selects the hash, so there is
// no mode argument: an HmacSha256 key has index 1 and with it a 32-byte digest.
VornHalCryptoStatus vorn_hal_crypto_hmac_init(VornHalCryptoHmac** handle_out, const VornHalCryptoKey* key) {
    vorn_check(handle_out != nullptr && key != nullptr);
    if (!is_hmac(key->type)) return VornHalCryptoStatusInvalidParameter;
    auto* handle = static_cast<VornHalCryptoHmac*>(pvPortMalloc(sizeof(VornHalCryptoHmac)));
    const uint32_t index = key->type - VornHalCryptoKeyTypeHmacSha1;
    handle->digest_length = kHmacDigests[index];
    // An empty key still gets a block of one byte, so that the configuration has a real address to
    // point at.
    handle->key_copy = static_cast<uint8_t*>(pvPortMalloc(key->length != 0 ? key->length : 1));
    memcpy(handle->key_copy, key->data, key->length);
    sl_si91x_hmac_config_t& c = handle->config;
    c.hmac_mode = kHmacModes[index];
    c.key_config.key_type =
        vorn_hal_crypto_key_is_wrapped(key) ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // For a wrapped key this is the padded length that the wrap engine reported, not the length of
    // the original key.
    c.key_config.key_size = key->length;
    c.key_config.key_slot = 0;
    c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    copy_wrap_iv(c.key_config.wrap_iv);
    c.key_config.key = handle->key_copy;
    *handle_out = handle;
    return VornHalCryptoStatusOk;
}

// Computes the HMAC of a complete message in one call; the handle can be used again for the next
// message. A null input is fatal even when its length is 0.
VornHalCryptoStatus vorn_hal_crypto_hmac_digest(VornHalCryptoHmac* handle, const uint8_t* input,
                                                uint16_t input_length, uint8_t* output,
                                                size_t output_length) {
    vorn_check(handle != nullptr && input != nullptr && output != nullptr);
    // The size must match exactly, so a truncated HMAC cannot be asked for: SHA-256 needs 32, and
    // both 16 and 64 are refused.
    if (output_length != handle->digest_length) return VornHalCryptoStatusInvalidParameter;
    handle->config.msg = input;
    handle->config.msg_length = input_length;
    const sl_status_t status = sl_si91x_hmac(&handle->config, output);
    handle->config.msg = nullptr;
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to compute HMAC, , Error Code : 0x%08lX", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    return VornHalCryptoStatusOk;
}

void vorn_hal_crypto_hmac_deinit(VornHalCryptoHmac* handle) {
    vorn_check(handle != nullptr);
    // The copy goes first, as its address is stored in the handle.
    vPortFree(handle->key_copy);  // zeroed by the heap
    vPortFree(handle);
}

// One-shot hash without a handle. An empty message is fatal, not hashed, and so is an unknown
// mode; a digest buffer of the wrong size is returned as an error, for example 32 for SHA-384,
// which needs 48.
VornHalCryptoStatus vorn_hal_crypto_sha(VornHalCryptoShaMode mode, const uint8_t* msg, uint16_t msg_length,
                                        uint8_t* digest, size_t digest_length) {
    if (uint32_t(mode) >= VornHalCryptoShaModeMAX) vorn_crash("Invalid SHA mode");
    vorn_check(msg != nullptr && digest != nullptr && msg_length != 0);
    if (digest_length != kShaDigests[mode]) return VornHalCryptoStatusInvalidParameter;
    const sl_status_t status = sl_si91x_sha(kShaModes[mode], msg, msg_length, digest);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed, Error Code : 0x%08lX", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    return VornHalCryptoStatusOk;
}

// Takes a private key, plain or wrapped, and selects the curve from its type. The key must stay
// allocated until the deinit call.
VornHalCryptoStatus vorn_hal_crypto_ecdsa_sign_init(VornHalCryptoEcdsaSign** handle_out,
                                                    VornHalCryptoEcdsaMode mode,
                                                    const VornHalCryptoKey* key) {
    vorn_check(handle_out != nullptr && key != nullptr && uint32_t(mode) <= VornHalCryptoEcdsaModeSha512);
    if (!is_ec_private(key->type) || !has_its_type_length(key)) return VornHalCryptoStatusInvalidParameter;
    auto* handle = static_cast<VornHalCryptoEcdsaSign*>(pvPortMalloc(sizeof(VornHalCryptoEcdsaSign)));
    const bool p224 = key->type == VornHalCryptoKeyTypeEcdsaPriv224;
    sl_si91x_ecdsa_config_t& c = handle->config;
    c.ecdsa_operation = SL_SI91X_ECDSA_GENERATE_SIGN;
    c.curve_id = p224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
    c.sha_mode = kEcdsaModes[mode];
    ecdsa_key_settings(&c, key);
    handle->signature_max = p224 ? VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P224 : VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256;
    // The hold comes after the last point of refusal, so a failed init leaves the key's count
    // unchanged.
    handle->key = hold(key);
    *handle_out = handle;
    return VornHalCryptoStatusOk;
}

// output_length is the buffer's capacity on entry and the signature's real length on success; it
// keeps its old value on an error. A capacity below the curve's maximum is refused even if the
// signature might turn out shorter.
VornHalCryptoStatus vorn_hal_crypto_ecdsa_sign(VornHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               uint16_t input_length, uint8_t* output,
                                               size_t* output_length) {
    vorn_check(handle != nullptr && input != nullptr && output != nullptr && output_length != nullptr);
    vorn_check(handle->config.key != nullptr);
    // The accelerator writes the whole signature whatever the capacity says.
    if (*output_length < handle->signature_max) return VornHalCryptoStatusInvalidParameter;
    handle->config.msg = input;
    handle->config.msg_length = input_length;
    // Set again for each call, because the driver returns the actual length in the same field and
    // the next signature may be longer.
    handle->config.signature_length = uint8_t(handle->signature_max);
    const sl_status_t status = sl_si91x_ecdsa(&handle->config, output);
    handle->config.msg = nullptr;
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to sign data, Error Code : 0x%08lX", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    *output_length = handle->config.signature_length;
    return VornHalCryptoStatusOk;
}

void vorn_hal_crypto_ecdsa_sign_deinit(VornHalCryptoEcdsaSign* handle) {
    vorn_check(handle != nullptr);
    // Must come before the free, which takes the pointer to the key with it.
    release(handle->key);
    vPortFree(handle);
}

// Counterpart of the signing init for public keys. Here too the configuration points into the key
// object, so the key is held until deinit.
VornHalCryptoStatus vorn_hal_crypto_ecdsa_verify_init(VornHalCryptoEcdsaVerify** handle_out,
                                                      VornHalCryptoEcdsaMode mode,
                                                      const VornHalCryptoKey* key) {
    vorn_check(handle_out != nullptr && key != nullptr && uint32_t(mode) <= VornHalCryptoEcdsaModeSha512);
    if ((key->type != VornHalCryptoKeyTypeEcdsaPub224 && key->type != VornHalCryptoKeyTypeEcdsaPub256) ||
        !has_its_type_length(key))
        return VornHalCryptoStatusInvalidParameter;
    auto* handle = static_cast<VornHalCryptoEcdsaVerify*>(pvPortMalloc(sizeof(VornHalCryptoEcdsaVerify)));
    sl_si91x_ecdsa_config_t& c = handle->config;
    c.ecdsa_operation = SL_SI91X_ECDSA_VERIFY_SIGN;
    c.curve_id =
        key->type == VornHalCryptoKeyTypeEcdsaPub224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
    c.sha_mode = kEcdsaModes[mode];
    ecdsa_key_settings(&c, key);
    handle->key = hold(key);
    *handle_out = handle;
    return VornHalCryptoStatusOk;
}

// Tells a bad signature from a failed operation: Fail means the engine ran and did not accept the
// signature, DriverError means there is no verdict. Callers must treat everything except Ok as not
// verified.
VornHalCryptoStatus vorn_hal_crypto_ecdsa_verify(VornHalCryptoEcdsaVerify* handle, const uint8_t* input,
                                                 uint16_t input_length, const uint8_t* signature,
                                                 uint16_t signature_length) {
    vorn_check(handle != nullptr && input != nullptr && signature != nullptr);
    // The driver takes the length in 8 bits: a longer one would be cut, not refused.
    if (signature_length > VORN_HAL_CRYPTO_ECDSA_SIG_MAX_P256) return VornHalCryptoStatusInvalidParameter;
    handle->config.msg = input;
    handle->config.msg_length = input_length;
    handle->config.signature = signature;
    handle->config.signature_length = uint8_t(signature_length);
    // Starts as a rejection, so a driver that reports success without writing a verdict does not
    // make the signature valid.
    uint8_t verdict = 0;
    const sl_status_t status = sl_si91x_ecdsa(&handle->config, &verdict);
    handle->config.msg = nullptr;
    handle->config.signature = nullptr;
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to verify data, Error Code : 0x%08lX", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    return verdict == 1 ? VornHalCryptoStatusOk : VornHalCryptoStatusFail;
}

void vorn_hal_crypto_ecdsa_verify_deinit(VornHalCryptoEcdsaVerify* handle) {
    vorn_check(handle != nullptr);
    release(handle->key);
    vPortFree(handle);
}

// Makes a new key of the same type whose data is encrypted by the wrap engine; the original is
// left as it is and still has to be freed. AES, private EC and HMAC keys can be wrapped, a key
// that is already wrapped cannot. The out pointer is written on success only.
VornHalCryptoStatus vorn_hal_crypto_wrap_key(const VornHalCryptoKey* key,
                                             VornHalCryptoKey** wrapped_key_out) {
    vorn_check(key != nullptr && wrapped_key_out != nullptr);
    if (vorn_hal_crypto_key_is_wrapped(key)) return VornHalCryptoStatusInvalidParameter;
    const bool hmac = is_hmac(key->type);
    if (!is_aes(key->type) && !is_ec_private(key->type) && !hmac) return VornHalCryptoStatusInvalidParameter;
    // The padded form must fit a key object.
    if (hmac && wrapped_hmac_length(key->length) > VORN_HAL_CRYPTO_KEY_DATA_MAX)
        return VornHalCryptoStatusInvalidParameter;
    auto* config = static_cast<sl_si91x_wrap_config_t*>(pvPortMalloc(sizeof(sl_si91x_wrap_config_t)));
    config->key_type = SL_SI91X_TRANSPARENT_KEY;
    // An input and an output: for HMAC keys the driver replaces it with the padded length, which
    // is read back below.
    config->key_size = key->length;
    config->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    copy_wrap_iv(config->wrap_iv);
    memcpy(config->key_buffer, key->data, key->length);
    // HMAC keys have no fixed size and need padding to whole blocks; the other types go in without
    // it.
    config->padding = hmac ? 1 : 0;
    config->hmac_sha_mode = hmac ? kHmacModes[key->type - VornHalCryptoKeyTypeHmacSha1] : 0;
    // 32 is the final length for AES and EC keys. For an HMAC key it is provisional and is
    // replaced after the wrap.
    VornHalCryptoKey* result = key_alloc(key->type, key->flags | VornHalCryptoKeyFlagWrap, 32);
    const sl_status_t status = sl_si91x_wrap(config, result->data);
    VornHalCryptoStatus out = VornHalCryptoStatusOk;
    // A chip without the wrap engine gets its own status and no log line, so that callers can tell
    // it from a real failure.
    if (status == SL_STATUS_SI91X_WRAP_UNSUPPORTED) {
        out = VornHalCryptoStatusUnavailable;
    } else if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to wrap key: 0x%08lX", (unsigned long)status);
        out = VornHalCryptoStatusDriverError;
    } else if (hmac) {
        // The reported length is checked before it becomes the key's length, since later copies
        // out of the key rely on it.
        if (config->key_size > VORN_HAL_CRYPTO_KEY_DATA_MAX) {
            VORN_LOG_E(TAG, "Failed to wrap key: 0x%08lX", (unsigned long)config->key_size);
            out = VornHalCryptoStatusDriverError;
        } else {
            result->length = uint16_t(config->key_size);
        }
    }
    // This block holds the plain key, so it is wiped before it is freed, whether the wrap
    // succeeded or not.
    mbedtls_platform_zeroize(config, sizeof *config);
    vPortFree(config);
    if (out != VornHalCryptoStatusOk) {
        vorn_hal_crypto_key_free(result);
        return out;
    }
    *wrapped_key_out = result;
    return VornHalCryptoStatusOk;
}

// Finds out by wrapping a throwaway AES-128 key. Ok means wrapping works, Unavailable means the
// chip cannot do it, and DriverError means the attempt itself failed.
VornHalCryptoStatus vorn_hal_crypto_is_key_wrapping_supported(void) {
    VornHalCryptoKey* probe = nullptr;
    VornHalCryptoStatus status =
        vorn_hal_crypto_key_init_raw(&probe, VornHalCryptoKeyTypeAes128, kWrapProbeKey, sizeof kWrapProbeKey);
    if (status != VornHalCryptoStatusOk) return status;
    VornHalCryptoKey* wrapped = nullptr;
    status = vorn_hal_crypto_wrap_key(probe, &wrapped);
    // Stays null when the wrap failed, and freeing a null key is fatal.
    if (wrapped != nullptr) vorn_hal_crypto_key_free(wrapped);
    vorn_hal_crypto_key_free(probe);
    return status;
}

// Fills buf from the hardware generator in three steps: check its entropy, program its key, read.
// The steps are repeated on each call, so nothing has to be set up beforehand. A size of 0 or
// above the limit is fatal; larger requests must be split by the caller, as drbg_entropy does.
VornHalCryptoStatus vorn_hal_crypto_gen_random_buf(uint8_t* buf, size_t size) {
    vorn_check(buf != nullptr && size != 0 && size <= VORN_HAL_CRYPTO_RANDOM_MAX);
    sl_status_t status = sl_si91x_trng_entropy();
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to check TRNG entropy: 0x%08lx\r\n", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    status = sl_si91x_trng_program_key(kTrngKey, 4);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to program TRNG key: 0x%08lx\r\n", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    // Only a read-again answer is retried; success or another error leaves the loop at once. After
    // ten such answers the status is still not OK and the call fails below.
    for (int calls = 0; calls < 10; ++calls) {
        status = sl_si91x_trng_get_random_num(buf, uint16_t(size));
        if (status != SL_STATUS_SI91X_TRNG_READ_AGAIN) break;
    }
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to get random numbers: 0x%08lx\r\n", (unsigned long)status);
        return VornHalCryptoStatusDriverError;
    }
    return VornHalCryptoStatusOk;
}

// Creates a plain key for the types with a random length in the table, such as 16 bytes for
// AES-128 or 20 for HMAC with SHA-1. Public keys, certificates and the Matter types are refused.
VornHalCryptoStatus vorn_hal_crypto_gen_random_key(VornHalCryptoKey** key_out, VornHalCryptoKeyType type) {
    vorn_check(key_out != nullptr);
    if (type >= kTypeCount || kTypes[type].random_length == 0) return VornHalCryptoStatusInvalidParameter;
    const uint16_t length = kTypes[type].random_length;
    // The generator's words seed a DRBG; key bytes come from the DRBG only. A fresh seed for every key.
    static const unsigned char kPersonal[] = "vorn_hal_crypto key";
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ctr_drbg_init(&drbg);
    VornHalCryptoKey* key = key_alloc(type, VornHalCryptoKeyFlagNone, length);
    // Pulls the seed through drbg_entropy at this point, so a failing generator shows up here and
    // the later steps are skipped.
    int rc = mbedtls_ctr_drbg_seed(&drbg, drbg_entropy, nullptr, kPersonal, sizeof kPersonal);
    if (rc == 0 && is_ec_private(type)) {
        // A scalar must lie in [1, n-1]: draw again until it does.
        mbedtls_ecp_group group;
        mbedtls_mpi d;
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&d);
        rc = mbedtls_ecp_group_load(&group, type == VornHalCryptoKeyTypeEcdsaPriv224
                                                ? MBEDTLS_ECP_DP_SECP224R1
                                                : MBEDTLS_ECP_DP_SECP256R1);
        for (int tries = 0; rc == 0; ++tries) {
            rc = mbedtls_ctr_drbg_random(&drbg, key->data, length);
            if (rc != 0) break;
            rc = mbedtls_mpi_read_binary(&d, key->data, length);
            // Accepts the drawn bytes as they are; a value outside the range is thrown away whole
            // and not reduced, which would favour some scalars.
            if (rc == 0 && mbedtls_ecp_check_privkey(&group, &d) == 0) break;
            // Ends the loop after 17 unsuitable draws, tries 0 to 16, so that it cannot run
            // forever.
            if (tries == 16) rc = -1;
        }
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&group);
    } else if (rc == 0) {
        // For AES and HMAC any byte string is a valid key, so one draw is enough.
        rc = mbedtls_ctr_drbg_random(&drbg, key->data, length);
    }
    mbedtls_ctr_drbg_free(&drbg);
    // The unfinished key is wiped and freed, and key_out is left untouched.
    if (rc != 0) {
        vorn_hal_crypto_key_free(key);
        return VornHalCryptoStatusDriverError;
    }
    *key_out = key;
    return VornHalCryptoStatusOk;
}

// Derives the public point by importing the private key into PSA and exporting its public half. A
// wrapped key is refused, since its data is not the scalar that PSA needs. The caller owns the new
// key.
VornHalCryptoStatus vorn_hal_crypto_gen_asymmetric_pub_key(const VornHalCryptoKey* priv_key,
                                                           VornHalCryptoKey** pub_key_out) {
    vorn_check(priv_key != nullptr && pub_key_out != nullptr);
    if (!is_ec_private(priv_key->type) || vorn_hal_crypto_key_is_wrapped(priv_key))
        return VornHalCryptoStatusInvalidParameter;
    const bool p224 = priv_key->type == VornHalCryptoKeyTypeEcdsaPriv224;
    // One prefix byte and two coordinates of 28 or 32 bytes, the same lengths as in kTypes.
    const uint16_t length = p224 ? 57 : 65;
    VornHalCryptoKey* pub =
        key_alloc(p224 ? VornHalCryptoKeyTypeEcdsaPub224 : VornHalCryptoKeyTypeEcdsaPub256,
                  VornHalCryptoKeyFlagNone, length);
    psa_key_id_t id = 0;
    bool ok =
        psa_init() && psa_import(priv_key, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE, &id);
    if (ok) {
        size_t exported = 0;
        const psa_status_t status = psa_export_public_key(id, pub->data, sizeof pub->data, &exported);
        if (status != PSA_SUCCESS) {
            VORN_LOG_E(TAG, "Exporting a Public Key from Private key Failed with error: %ld", (long)status);
            ok = false;
        } else {
            VORN_LOG_D(TAG, "Export Public Key from Private Key Success");
            vorn_assert(exported == length);
        }
        // The destroy stands on the left so that it runs even after a failed export; otherwise the
        // private key would stay in PSA. A failed destroy also fails the whole call.
        ok = psa_destroy(id) && ok;
    }
    if (!ok) {
        vorn_hal_crypto_key_free(pub);
        return VornHalCryptoStatusDriverError;
    }
    *pub_key_out = pub;
    return VornHalCryptoStatusOk;
}

// Builds a certificate request signed with the given P-256 key and returns its DER form as a new
// key object owned by the caller. subject_name is in mbed TLS's text form, such as CN=device.
// P-224 and wrapped keys are refused.
VornHalCryptoStatus vorn_hal_crypto_gen_csr_der_ecdsa256(const VornHalCryptoKey* priv_key,
                                                         VornHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name) {
    vorn_check(priv_key != nullptr && csr_der_key_out != nullptr && subject_name != nullptr);
    if (priv_key->type != VornHalCryptoKeyTypeEcdsaPriv256 || vorn_hal_crypto_key_is_wrapped(priv_key))
        return VornHalCryptoStatusInvalidParameter;
    constexpr size_t kWork = 2048;
    auto* work = static_cast<uint8_t*>(pvPortMalloc(kWork));
    if (!psa_init()) {
        vPortFree(work);
        return VornHalCryptoStatusDriverError;
    }
    psa_key_id_t id = 0;
    // The hash usages are there because mbed TLS signs a digest, not the message, through an
    // opaque key.
    const bool imported = psa_import(priv_key,
                                     PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                         PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH,
                                     &id);
    mbedtls_x509write_csr csr;
    mbedtls_pk_context pk;
    // Both contexts are initialised before the first step that can fail, so the common clean-up
    // below may free them on each path.
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_init(&pk);
    // Stays negative unless the writer runs, so a failure in an earlier step ends as DriverError
    // without a flag of its own.
    int written = -1;
    if (imported) {
        int rc = mbedtls_x509write_csr_set_subject_name(&csr, subject_name);
        if (rc != 0) {
            VORN_LOG_E(TAG, "Failed to set subject name for CSR: %d", rc);
        } else {
            VORN_LOG_D(TAG, "Subject name set for CSR: %s", subject_name);
            // Must agree with the SHA-256 algorithm that psa_import bound to the key, or PSA
            // refuses to sign.
            mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
            // The context refers to the key by its id, so the PSA key must exist until the DER has
            // been written.
            rc = mbedtls_pk_setup_opaque(&pk, id);
            if (rc != 0) {
                VORN_LOG_E(TAG, "Failed to setup key context for CSR: %d", rc);
            } else {
                VORN_LOG_D(TAG, "Key context setup for CSR");
                mbedtls_x509write_csr_set_key(&csr, &pk);
                // No random source: the opaque key signs with PSA's own generator.
                written = mbedtls_x509write_csr_der(&csr, work, kWork, nullptr, nullptr);
                if (written < 0) VORN_LOG_E(TAG, "Failed to generate CSR DER: %d", written);
            }
        }
    }
    VornHalCryptoStatus status = VornHalCryptoStatusDriverError;
    if (written > int(VORN_HAL_CRYPTO_KEY_DATA_MAX)) {
        VORN_LOG_E(TAG, "Failed to generate CSR DER: %d", written);  // does not fit a key object
    } else if (written >= 0) {
        VORN_LOG_D(TAG, "CSR DER generated successfully");
        // The writer fills the buffer from its end.
        VornHalCryptoKey* key =
            key_alloc(VornHalCryptoKeyTypeCsrDerEcdsa256, VornHalCryptoKeyFlagNone, uint16_t(written));
        // With 300 bytes written the request begins at offset 2048 - 300 = 1748 of the work
        // buffer.
        memcpy(key->data, work + kWork - size_t(written), size_t(written));
        *csr_der_key_out = key;
        status = VornHalCryptoStatusOk;
    }
    mbedtls_x509write_csr_free(&csr);
    mbedtls_pk_free(&pk);
    // Freeing the opaque context does not remove the key from PSA, so it is destroyed separately,
    // and only if the import gave an id.
    if (imported) psa_destroy(id);
    vPortFree(work);
    return status;
}

// mbed TLS's entropy source (MBEDTLS_ENTROPY_HARDWARE_ALT): the network processor's generator. It only
// seeds DRBGs (PSA's), so the processor must be running whenever mbed TLS seeds one. Defined here, with
// the operations that need it, so that the image's link takes it together with them.
int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen) {
    (void)data;
    *olen = 0;
    // olen doubles as the progress count, so the loop ends when exactly len bytes are written; a
    // len of 0 succeeds at once.
    while (*olen < len) {
        size_t n = len - *olen;
        if (n > VORN_HAL_CRYPTO_RANDOM_MAX) n = VORN_HAL_CRYPTO_RANDOM_MAX;
        // After a failure olen still tells how many bytes were filled, but the negative result
        // makes mbed TLS treat the poll as failed.
        if (vorn_hal_crypto_gen_random_buf(output + *olen, n) != VornHalCryptoStatusOk) return -1;
        *olen += n;
    }
    return 0;
}

}  // extern "C"
