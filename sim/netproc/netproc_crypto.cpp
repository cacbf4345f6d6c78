// The crypto accelerators, the wrap engine and the generator of the simulated network processor
// (netproc_crypto.h). Their settings and faults are host memory under one host mutex; the computations
// run on the calling firmware context outside it (mbed TLS allocates there, from the firmware's heap, and
// gives everything back before it returns).
#include "netproc/netproc_crypto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "mbedtls/aes.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/sha1.h"
#include "mbedtls/sha256.h"
#include "mbedtls/sha512.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_flash.h"
#include "netproc_internal.h"

namespace {

// The conditioning key the chip's own generator driver programs; anything else leaves it unusable.
constexpr uint32_t kTrngKey[4] = {0x9d4e61b0u, 0xc27a58f3u, 0xe1063bd9u, 0x2a7c45e8u};
// Only as many characters as g.wrap_iv holds are copied, so the terminating NUL is never part of
// the IV.
constexpr char kDefaultWrapIv[] = "Kp7rTz2mQx9vLw4s";
// With eight wrong results waiting, a ninth request is refused until one has been used up or the
// power comes on again.
constexpr size_t kMaxCorrupt = 8;

// The lock guards every other field and is not recursive: trng_fill and iv_is_ours take it
// themselves, so they must be called without it. It is held only for short reads and updates,
// never across a cipher or signature.
struct Crypto {
    std::mutex lock;
    uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
    bool wrap_supported = true;
    bool trng_programmed;
    // Survives power_on and on_stop, so a restarted processor continues the random stream instead
    // of repeating it.
    uint64_t trng_state;
    char corrupt[kMaxCorrupt][NETPROC_CALL_NAME_MAX];  // armed wrong results, by call name; "": free
};

Crypto g;

// The caller holds g.lock. The state moves on by a fixed odd step and the result is a mix of the
// new state, so the same seed yields the same sequence of words.
uint64_t splitmix_locked() {
    uint64_t z = (g.trng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Holds the lock for the whole fill, so two concurrent requests cannot share or interleave words.
// Each word is laid out low byte first and its unused bytes are dropped: 10 bytes take two words,
// of which the second gives 2 bytes. Two fills of 5 therefore differ from one fill of 10.
void trng_fill(uint8_t* out, size_t size) {
    std::lock_guard<std::mutex> lk(g.lock);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = splitmix_locked();
        for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = uint8_t(word >> (8 * b));
    }
}

// The ECDSA nonces' DRBG takes its seed from the generator, without a command.
int drbg_entropy(void* context, unsigned char* out, size_t size) {
    (void)context;
    // Goes past the trng_programmed check, so signing works before the generator's key is set. It
    // draws from the same stream, so a signature changes what later random reads return.
    trng_fill(out, size);
    return 0;
}

// The mode is compared first, so iv is not read for any other mode. The comparison is with the IV
// set at this moment, not the one in force when a key was wrapped.
bool iv_is_ours(uint32_t mode, const uint8_t* iv) {
    std::lock_guard<std::mutex> lk(g.lock);
    return mode == SL_SI91X_WRAP_IV_CBC_MODE && memcmp(iv, g.wrap_iv, sizeof g.wrap_iv) == 0;
}

// AES-256-CBC under the device secret, in place, length a multiple of 16.
bool wrap_cipher(int direction, const uint8_t* iv, uint8_t* data, size_t length) {
    uint8_t secret[NETPROC_FLASH_SECRET_BYTES];
    netproc_flash_secret(secret);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    uint8_t chain[16];
    // mbed TLS overwrites the chaining value as it goes, so it works on a copy and the caller's IV
    // stays usable.
    memcpy(chain, iv, sizeof chain);
    // CBC decryption needs the inverse key schedule, so the direction decides the setup call as
    // well as the cipher call.
    int rc = direction == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, secret, 256)
                                              : mbedtls_aes_setkey_dec(&aes, secret, 256);
    if (rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, direction, length, chain, data, data);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(secret, sizeof secret);
    return rc == 0;
}

// A wrapped key back in the clear: out receives length bytes (the padded plain key).
sl_status_t unwrap(uint32_t iv_mode, const uint8_t* iv, const uint8_t* wrapped, size_t length, uint8_t* out) {
    if (!iv_is_ours(iv_mode, iv)) return SL_STATUS_INVALID_PARAMETER;
    // CBC takes whole blocks only. Zero is refused too, which lets the HMAC path read the last
    // byte of the result without a further check.
    if (length == 0 || length % 16 != 0) return SL_STATUS_INVALID_PARAMETER;
    // Decryption runs in out, so the wrapped key in the caller's configuration stays as it was and
    // can be used again.
    memcpy(out, wrapped, length);
    return wrap_cipher(MBEDTLS_AES_DECRYPT, iv, out, length) ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// MBEDTLS_MD_NONE marks an unsupported mode: mbed TLS has no digest description for it, so the
// HMAC call sees a null md, and the wrap call tests for the value directly.
mbedtls_md_type_t hmac_md(uint8_t mode) {
    switch (mode) {
        case SL_SI91X_HMAC_SHA_1:
            return MBEDTLS_MD_SHA1;
        case SL_SI91X_HMAC_SHA_256:
            return MBEDTLS_MD_SHA256;
        case SL_SI91X_HMAC_SHA_384:
            return MBEDTLS_MD_SHA384;
        case SL_SI91X_HMAC_SHA_512:
            return MBEDTLS_MD_SHA512;
        default:
            return MBEDTLS_MD_NONE;
    }
}

// Separate from hmac_md because the two mode enumerations are distinct, and SHA-1 is not offered
// for signatures.
mbedtls_md_type_t ecdsa_md(uint8_t mode) {
    switch (mode) {
        case SL_SI91X_ECDSA_SHA_256:
            return MBEDTLS_MD_SHA256;
        case SL_SI91X_ECDSA_SHA_384:
            return MBEDTLS_MD_SHA384;
        case SL_SI91X_ECDSA_SHA_512:
            return MBEDTLS_MD_SHA512;
        default:
            return MBEDTLS_MD_NONE;
    }
}

// Undoes what the setters and armed faults changed, but leaves trng_state alone, so a seed given
// before power-on still counts.
void power_on() {
    std::lock_guard<std::mutex> lk(g.lock);
    memcpy(g.wrap_iv, kDefaultWrapIv, sizeof g.wrap_iv);
    g.wrap_supported = true;
    g.trng_programmed = false;
    memset(g.corrupt, 0, sizeof g.corrupt);
}

void on_start() {}

// Only the generator's key goes. The wrap IV, the wrap switch and the armed wrong results last
// until power_on.
void on_stop() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.trng_programmed = false;  // the generator's key is lost with the processor's state
}

// The generator's default seed: the host's, so that two simulated devices differ.
const bool g_seeded = [] {
    // Runs during static initialization, after g, which is defined above it. If the device cannot
    // be read the seed is 0 and the stream is the same in each such run.
    FILE* f = fopen("/dev/urandom", "rb");
    uint64_t seed = 0;
    if (f != nullptr) {
        if (fread(&seed, sizeof seed, 1, f) != 1) seed = 0;
        fclose(f);
    }
    g.trng_state = seed;
    // Sets the IV here as well, so that wrapping works in a program that never calls power_on.
    memcpy(g.wrap_iv, kDefaultWrapIv, sizeof g.wrap_iv);
    return true;
}();

}  // namespace

const NetprocEngine netproc_crypto_engine = {"crypto", power_on, on_start, on_stop};

extern "C" {

sl_status_t netproc_crypto_aes(const sl_si91x_aes_config_t* c, uint8_t* output) {
    const sl_si91x_aes_key_config_t& k = c->key_config;
    if (k.key_size != 16 && k.key_size != 24 && k.key_size != 32) return SL_STATUS_INVALID_PARAMETER;
    // Whole blocks are required in every mode, CTR included. An empty message may come with null
    // pointers, because nothing is then read or written through them.
    if (c->msg_length % 16 != 0 || (c->msg_length != 0 && (c->msg == nullptr || output == nullptr)))
        return SL_STATUS_INVALID_PARAMETER;
    // ECB does not chain blocks, so it alone may come without an IV.
    if (c->aes_mode != SL_SI91X_AES_ECB && c->iv == nullptr) return SL_STATUS_INVALID_PARAMETER;
    uint8_t key[32];
    if (k.key_type == SL_SI91X_WRAPPED_KEY) {
        // The whole key field is decrypted, not just key_size bytes: a 24-byte key is not a whole
        // number of blocks and unwrap would refuse it. key_size then only says how many leading
        // bytes form the AES key.
        const sl_status_t s = unwrap(k.wrap_iv_mode, k.wrap_iv, k.key_buffer, sizeof k.key_buffer, key);
        if (s != SL_STATUS_OK) return s;
    } else if (k.key_type == SL_SI91X_TRANSPARENT_KEY) {
        memcpy(key, k.key_buffer, k.key_size);
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const bool encrypt = c->encrypt_decrypt == SL_SI91X_AES_ENCRYPT;
    if (!encrypt && c->encrypt_decrypt != SL_SI91X_AES_DECRYPT) return SL_STATUS_INVALID_PARAMETER;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR runs the cipher forwards in both directions.
    const bool forward = encrypt || c->aes_mode == SL_SI91X_AES_CTR;
    // mbed TLS counts key sizes in bits: 16, 24 and 32 bytes become 128, 192 and 256.
    int rc = forward ? mbedtls_aes_setkey_enc(&aes, key, k.key_size * 8)
                     : mbedtls_aes_setkey_dec(&aes, key, k.key_size * 8);
    uint8_t iv[16] = {};
    // CBC and CTR advance the IV in place, so they get a copy. Under ECB the zeros may stay, as
    // nothing reads them.
    if (c->iv != nullptr) memcpy(iv, c->iv, sizeof iv);
    const int dir = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if (rc == 0) {
        switch (c->aes_mode) {
            case SL_SI91X_AES_CBC:
                rc = mbedtls_aes_crypt_cbc(&aes, dir, c->msg_length, iv, c->msg, output);
                break;
            case SL_SI91X_AES_ECB:
                // The ECB call handles a single 16-byte block, hence the loop. It stops at the
                // first error, and blocks already done stay in output.
                for (uint32_t at = 0; rc == 0 && at < c->msg_length; at += 16)
                    rc = mbedtls_aes_crypt_ecb(&aes, dir, c->msg + at, output + at);
                break;
            case SL_SI91X_AES_CTR: {
                // An offset of 0 makes mbed TLS produce a fresh keystream block before using
                // stream, so stream needs no initial value. Neither is kept, so each call starts
                // at the counter block given in iv.
                size_t off = 0;
                uint8_t stream[16];
                rc = mbedtls_aes_crypt_ctr(&aes, c->msg_length, &off, iv, stream, c->msg, output);
                mbedtls_platform_zeroize(stream, sizeof stream);
                break;
            }
            default:
                // An unsupported mode is turned into an error code instead of returning here, so
                // that the context and the key below are still cleared.
                rc = -1;
        }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(key, sizeof key);
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t netproc_crypto_hmac(const sl_si91x_hmac_config_t* c, uint8_t* output) {
    // An unsupported mode gives a null md, which the check below refuses together with the missing
    // buffers.
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(hmac_md(c->hmac_mode));
    const sl_si91x_hmac_key_config_t& k = c->key_config;
    if (md == nullptr || output == nullptr || (c->msg == nullptr && c->msg_length != 0))
        return SL_STATUS_INVALID_PARAMETER;
    if (k.key == nullptr && k.key_size != 0) return SL_STATUS_INVALID_PARAMETER;
    uint8_t key[SL_SI91X_WRAP_KEY_BUFFER_SIZE];
    size_t key_size = k.key_size;
    // Applies to clear and wrapped keys alike, and must come before either is copied into key.
    if (key_size > sizeof key) return SL_STATUS_INVALID_PARAMETER;
    if (k.key_type == SL_SI91X_WRAPPED_KEY) {
        const sl_status_t s = unwrap(k.wrap_iv_mode, k.wrap_iv, k.key, key_size, key);
        if (s != SL_STATUS_OK) return s;
        // The padding the engine added when it wrapped the key (1 to 16 bytes, each its count).
        const uint8_t pad = key[key_size - 1];
        // unwrap accepts only multiples of 16, so key_size is at least 16 here and taking off at
        // most 16 cannot go below zero. A 20-byte key, for example, was wrapped as 32 bytes ending
        // in 12, and 32 - 12 gives 20 again.
        if (pad == 0 || pad > 16) return SL_STATUS_INVALID_PARAMETER;
        key_size -= pad;
    } else if (k.key_type == SL_SI91X_TRANSPARENT_KEY) {
        if (key_size != 0) memcpy(key, k.key, key_size);
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Stands in for a null message of length 0, so that mbed TLS gets a valid pointer; its byte is
    // not hashed.
    static const uint8_t kEmpty[1] = {0};
    const int rc =
        mbedtls_md_hmac(md, key, key_size, c->msg != nullptr ? c->msg : kEmpty, c->msg_length, output);
    mbedtls_platform_zeroize(key, sizeof key);
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// The digest buffer must hold the full hash of the chosen mode, from 20 bytes for SHA-1 to 64 for
// SHA-512, as no size is passed to check against.
sl_status_t netproc_crypto_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest) {
    if (digest == nullptr || (msg == nullptr && msg_length != 0)) return SL_STATUS_INVALID_PARAMETER;
    int rc;
    switch (sha_mode) {
        case SL_SI91X_SHA_1:
            rc = mbedtls_sha1_ret(msg, msg_length, digest);
            break;
        case SL_SI91X_SHA_224:
            // The last argument picks the shorter variant of the same function: 1 is SHA-224 here
            // and SHA-384 in the SHA-512 call.
            rc = mbedtls_sha256_ret(msg, msg_length, digest, 1);
            break;
        case SL_SI91X_SHA_256:
            rc = mbedtls_sha256_ret(msg, msg_length, digest, 0);
            break;
        case SL_SI91X_SHA_384:
            rc = mbedtls_sha512_ret(msg, msg_length, digest, 1);
            break;
        case SL_SI91X_SHA_512:
            rc = mbedtls_sha512_ret(msg, msg_length, digest, 0);
            break;
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Signs or verifies over the hash of c->msg. When signing, c->signature_length is the room in
// output on entry and the length of the DER signature on return, so it must be set again before
// the configuration is reused.
sl_status_t netproc_crypto_ecdsa(sl_si91x_ecdsa_config_t* c, uint8_t* output) {
    mbedtls_ecp_group_id curve;
    size_t bytes;
    if (c->curve_id == SL_SI91X_ECC_SECP256R1) {
        curve = MBEDTLS_ECP_DP_SECP256R1;
        // The size of a private scalar and of one point coordinate; the key length checks and the
        // reads below derive from it.
        bytes = 32;
    } else if (c->curve_id == SL_SI91X_ECC_SECP224R1) {
        curve = MBEDTLS_ECP_DP_SECP224R1;
        bytes = 28;
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(ecdsa_md(c->sha_mode));
    const bool sign = c->ecdsa_operation == SL_SI91X_ECDSA_GENERATE_SIGN;
    if (md == nullptr || output == nullptr || c->key == nullptr ||
        (c->msg == nullptr && c->msg_length != 0) ||
        (!sign && c->ecdsa_operation != SL_SI91X_ECDSA_VERIFY_SIGN) || (!sign && c->signature == nullptr))
        return SL_STATUS_INVALID_PARAMETER;
    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    static const uint8_t kEmpty[1] = {0};
    // The hash may be longer than the curve's order, such as SHA-512 with a 256-bit curve; mbed
    // TLS then uses its leftmost bits.
    if (mbedtls_md(md, c->msg != nullptr ? c->msg : kEmpty, c->msg_length, hash) != 0) return SL_STATUS_FAIL;
    const size_t hash_length = mbedtls_md_get_size(md);

    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    sl_status_t status = SL_STATUS_OK;
    // The group comes first because the key checks and the point reader work against it. From here
    // on errors are kept in status, so that each path reaches the free at the end.
    if (mbedtls_ecp_group_load(&ecdsa.grp, curve) != 0) status = SL_STATUS_FAIL;
    if (sign && status == SL_STATUS_OK) {
        uint8_t scalar[32];
        if (c->key_config.key_type == SL_SI91X_WRAPPED_KEY) {
            // A wrapped scalar is 32 bytes for both curves, since wrapping without padding fills
            // up with zeros. For secp224r1 the read below takes the first 28 and leaves the 4
            // filler bytes.
            status = c->key_length == 32
                         ? unwrap(c->key_config.wrap_iv_mode, c->key_config.wrap_iv, c->key, 32, scalar)
                         : SL_STATUS_INVALID_PARAMETER;
        } else if (c->key_length == bytes) {
            memcpy(scalar, c->key, bytes);
        } else {
            status = SL_STATUS_INVALID_PARAMETER;
        }
        // The scalar must lie between 1 and the curve's order minus 1, so an all-zero key is
        // refused as a bad parameter.
        if (status == SL_STATUS_OK && (mbedtls_mpi_read_binary(&ecdsa.d, scalar, bytes) != 0 ||
                                       mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d) != 0))
            status = SL_STATUS_INVALID_PARAMETER;
        mbedtls_platform_zeroize(scalar, sizeof scalar);
        if (status == SL_STATUS_OK) {
            mbedtls_ctr_drbg_context drbg;
            mbedtls_ctr_drbg_init(&drbg);
            static const uint8_t kPersonal[] = "netproc ecdsa nonce";
            // The signature is built here first, because its DER length varies with the values and
            // is known only afterwards. If it does not fit, output stays untouched.
            uint8_t sig[MBEDTLS_ECDSA_MAX_LEN];
            size_t sig_length = 0;
            if (mbedtls_ctr_drbg_seed(&drbg, drbg_entropy, nullptr, kPersonal, sizeof kPersonal) != 0 ||
                mbedtls_ecdsa_write_signature(&ecdsa, mbedtls_md_get_type(md), hash, hash_length, sig,
                                              &sig_length, mbedtls_ctr_drbg_random, &drbg) != 0) {
                status = SL_STATUS_FAIL;
            } else if (sig_length > c->signature_length) {
                status = SL_STATUS_INVALID_PARAMETER;  // the output would not hold it
            } else {
                memcpy(output, sig, sig_length);
                // The cast loses nothing: a DER signature on the larger curve has at most 72
                // bytes.
                c->signature_length = uint8_t(sig_length);
            }
            mbedtls_ctr_drbg_free(&drbg);
        }
    } else if (status == SL_STATUS_OK) {
        // The key must be an uncompressed point, one format byte followed by X and Y: 65 bytes for
        // secp256r1, 57 for secp224r1. It must also lie on the curve.
        if (c->key_length != 1 + 2 * bytes ||
            mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, c->key, c->key_length) != 0 ||
            mbedtls_ecp_check_pubkey(&ecdsa.grp, &ecdsa.Q) != 0) {
            status = SL_STATUS_INVALID_PARAMETER;
        } else {
            *output = mbedtls_ecdsa_read_signature(&ecdsa, hash, hash_length, c->signature,
                                                   c->signature_length) == 0;
        }
    }
    mbedtls_ecdsa_free(&ecdsa);
    // A signature that does not match is not an error: verification then returns SL_STATUS_OK with
    // 0 in the output byte, and 1 for a match.
    return status;
}

sl_status_t netproc_crypto_wrap(sl_si91x_wrap_config_t* c, uint8_t* output) {
    {
        // The block ends the lock before iv_is_ours takes it again; holding it on would deadlock.
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.wrap_supported) return SL_STATUS_SI91X_WRAP_UNSUPPORTED;
    }
    if (output == nullptr || c->key_type != SL_SI91X_TRANSPARENT_KEY ||
        !iv_is_ours(c->wrap_iv_mode, c->wrap_iv))
        return SL_STATUS_INVALID_PARAMETER;
    size_t length;
    // Without padding the key is filled with zeros to 32 bytes, and the wrapped form does not tell
    // its real length. A 16-byte AES key gets 16 zeros, and its user must state 16 again.
    if (c->padding == 0) {
        if (c->key_size == 0 || c->key_size > 32) return SL_STATUS_INVALID_PARAMETER;
        length = 32;
        memset(c->key_buffer + c->key_size, 0, length - c->key_size);
    } else {
        // Padding adds at least one byte, so that the last byte is a count in every case: 20 bytes
        // become 32 with twelve bytes of 12, and 32 become 48 with sixteen of 16.
        length = (c->key_size / 16 + 1) * 16;
        if (length > sizeof c->key_buffer || hmac_md(uint8_t(c->hmac_sha_mode)) == MBEDTLS_MD_NONE)
            return SL_STATUS_INVALID_PARAMETER;
        memset(c->key_buffer + c->key_size, int(length - c->key_size), length - c->key_size);
    }
    // The encryption runs on a copy, so output is written only on success. The caller's key_buffer
    // keeps the clear key, now with its filler.
    uint8_t buffer[SL_SI91X_WRAP_KEY_BUFFER_SIZE];
    memcpy(buffer, c->key_buffer, length);
    const bool ok = wrap_cipher(MBEDTLS_AES_ENCRYPT, c->wrap_iv, buffer, length);
    if (ok) {
        memcpy(output, buffer, length);
        // The caller gets the wrapped length back, 32 for a 20-byte key. An HMAC call needs this
        // value as its key size to find the padding.
        c->key_size = uint32_t(length);
    }
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    return ok ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Accepted without effect, as the generator's state comes from its seed.
sl_status_t netproc_crypto_trng_entropy(void) {
    return SL_STATUS_OK;
}

sl_status_t netproc_crypto_trng_program_key(const uint32_t* key, uint16_t key_length) {
    std::lock_guard<std::mutex> lk(g.lock);
    // key_length counts 32-bit words, not bytes. A wrong key also cancels an earlier right one, so
    // random reads fail until the right key is programmed again.
    g.trng_programmed = key != nullptr && key_length == 4 && memcmp(key, kTrngKey, sizeof kTrngKey) == 0;
    return g.trng_programmed ? SL_STATUS_OK : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t netproc_crypto_trng_get(uint8_t* data, uint16_t length) {
    {
        // Released before trng_fill, which takes the same lock.
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.trng_programmed) return SL_STATUS_INVALID_STATE;
    }
    if (data == nullptr && length != 0) return SL_STATUS_NULL_POINTER;
    trng_fill(data, length);
    return SL_STATUS_OK;
}

// Takes effect at once: configurations that still carry the earlier IV are refused for wrapping
// and unwrapping. power_on brings the default back.
void netproc_crypto_set_wrap_iv(const uint8_t iv[SL_SI91X_WRAP_IV_SIZE]) {
    std::lock_guard<std::mutex> lk(g.lock);
    memcpy(g.wrap_iv, iv, sizeof g.wrap_iv);
}

// Concerns new wraps only; keys already wrapped can still be used. power_on switches support on
// again.
void netproc_crypto_set_wrap_supported(bool supported) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.wrap_supported = supported;
}

// Makes the random bytes repeatable, provided the same calls follow, since signing draws from the
// stream as well.
void netproc_crypto_seed_trng(uint64_t seed) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.trng_state = seed;
}

// Returns false both for a name outside the list and when no slot is free. The name has to match
// exactly, because netproc_crypto_apply_corruption looks it up by string comparison.
bool netproc_crypto_corrupt_next(const char* call) {
    static const char* const kAccelerators[] = {"sl_si91x_aes",  "sl_si91x_hmac",
                                                "sl_si91x_sha",  "sl_si91x_ecdsa",
                                                "sl_si91x_wrap", "sl_si91x_trng_get_random_num"};
    bool known = false;
    for (const char* name : kAccelerators) known = known || strcmp(name, call) == 0;
    if (!known) return false;
    std::lock_guard<std::mutex> lk(g.lock);
    // The same call may be armed repeatedly; each request takes its own slot and spoils one
    // result.
    for (auto& name : g.corrupt) {
        if (name[0] == '\0') {
            snprintf(name, sizeof name, "%s", call);
            return true;
        }
    }
    return false;
}

void netproc_crypto_apply_corruption(const char* call, uint8_t* output, uint32_t length) {
    std::lock_guard<std::mutex> lk(g.lock);
    for (auto& name : g.corrupt) {
        if (strcmp(name, call) != 0) continue;
        // Frees one slot per call and then returns, so a second entry of the same name waits for
        // the next result. The slot is spent even if there is no output to change.
        name[0] = '\0';
        // Inverting one byte is sure to change the result: 0x3A becomes 0xC5.
        if (output != nullptr && length != 0) output[0] ^= 0xFF;
        return;
    }
}

}  // extern "C"
