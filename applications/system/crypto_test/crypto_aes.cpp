/*
 * Runs a fixed 32-byte message through AES in ECB, CTR and CBC mode with 128, 192 and 256-bit keys
 * and compares what comes back with the message. The command walks the key types; for each one a
 * single key is made from the head of the shared key bytes, and the modes encrypt and decrypt with
 * it. On a chip that wraps keys the modes run once more, encrypting with the plain key and
 * decrypting with its wrapped form, so a pass also shows that both stand for the same key. A
 * failed mode clears the result but does not stop the later ones.
 */
#include <stdio.h>
#include <string.h>

#include "crypto_common.h"
#include "crypto_test.h"

namespace {

const uint8_t kKey[32] = {
    0x7c, 0x1e, 0x93, 0xd0, 0x5a, 0xb2, 0x4f, 0x6e, 0x88, 0x12, 0xc7, 0xd3, 0x9e, 0x4b, 0x05, 0xfa,
    0x6d, 0x21, 0xb8, 0xc4, 0x7e, 0x90, 0xf3, 0xa2, 0x5c, 0xd8, 0x6b, 0x1e, 0x04, 0xf7, 0xa9, 0x38,
};
// Two whole 16-byte AES blocks: ECB and CBC work on whole blocks and nothing here pads the
// message, so a new size must stay a multiple of 16.
const size_t kMessageSize = 32;
const char kMessage[kMessageSize + 1] = "Hello World!!!!!Hello World!!!11";
// The comparison's own copy, so that a buffer mix-up cannot compare the
// message with itself.
const char kMessageCheck[kMessageSize + 1] = "Hello World!!!!!Hello World!!!11";
const uint8_t kIv[16 + 1] = VORN_HAL_CRYPTO_WRAP_IV;
// The check prints twice the result's length, as the bench scripts expect.
const size_t kShownSize = 2 * kMessageSize;

struct Mode {
    VornHalCryptoAesMode mode;
    const char* name;
    const char* wrapped_name;
};

const Mode kModes[] = {
    {VornHalCryptoAesModeEcb, "VornHalCryptoAesModeECB", "VornHalCryptoAesModeECB, Wrap key"},
    {VornHalCryptoAesModeCtr, "VornHalCryptoAesModeCTR", "VornHalCryptoAesModeCTR, Wrap key"},
    {VornHalCryptoAesModeCbc, "VornHalCryptoAesModeCBC", "VornHalCryptoAesModeCBC, Wrap key"},
};

// ECB has no IV. CTR and CBC get the same one for both directions, because decryption must start
// from the value that encryption started from.
const uint8_t* iv_of(VornHalCryptoAesMode mode) {
    return mode == VornHalCryptoAesModeEcb ? nullptr : kIv;
}

// Encrypts with encrypt_key and decrypts with decrypt_key (the same handle
// when they are one key), then checks.
bool run_mode(const Mode& m, const VornHalCryptoKey* encrypt_key, const VornHalCryptoKey* decrypt_key,
              const char* tag) {
    // Both buffers are zeroed because the check prints all 64 bytes while the AES calls are asked
    // for only 32; the second half would otherwise be printed uninitialized.
    uint8_t encrypted[kShownSize] = {};
    uint8_t decrypted[kShownSize] = {};
    const uint8_t* message = reinterpret_cast<const uint8_t*>(kMessage);
    VornHalCryptoAes* handle = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_aes_init(&handle, m.mode, encrypt_key);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("AES init", status);
        return false;
    }
    status = vorn_hal_crypto_aes_encrypt(handle, iv_of(m.mode), message, kMessageSize, encrypted);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("AES encrypt", status);
        vorn_hal_crypto_aes_deinit(handle);
        return false;
    }
    // The pointers are compared, not the key contents. With a second key the first handle is
    // released before the new one is made, so one handle exists at a time and the single deinit
    // after decryption covers both cases.
    if (decrypt_key != encrypt_key) {
        vorn_hal_crypto_aes_deinit(handle);
        handle = nullptr;
        status = vorn_hal_crypto_aes_init(&handle, m.mode, decrypt_key);
        if (status != VornHalCryptoStatusOk) {
            crypto_common_print_step_failure("AES init", status);
            return false;
        }
    }
    status = vorn_hal_crypto_aes_decrypt(handle, iv_of(m.mode), encrypted, kMessageSize, decrypted);
    // Released before the status is looked at, so that the failure path needs no cleanup of its
    // own.
    vorn_hal_crypto_aes_deinit(handle);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("AES decrypt", status);
        return false;
    }
    return crypto_aes_check(tag, encrypted, decrypted);
}

// Any type other than the first two counts as 256 bits, which is also the full length of kKey, so
// the byte count derived from it cannot run past the array.
unsigned key_bits(VornHalCryptoKeyType type) {
    return type == VornHalCryptoKeyTypeAes128 ? 128u : type == VornHalCryptoKeyTypeAes192 ? 192u : 256u;
}

}  // namespace

extern "C" bool crypto_aes_check(const char* tag, const uint8_t* encrypted, const uint8_t* decrypted) {
    const uint8_t* message = reinterpret_cast<const uint8_t*>(kMessage);
    crypto_common_print_buffer_char("msg =\t\t", message, kMessageSize);
    crypto_common_print_buffer_hex("msg =\t\t", message, kMessageSize);
    crypto_common_print_buffer_hex("msg ecrypt =\t", encrypted, kShownSize);
    crypto_common_print_buffer_hex("msg decrypt= \t", decrypted, kShownSize);
    // Only the 32 message bytes decide the result; the rest of the printed 64 is for show.
    if (memcmp(decrypted, kMessageCheck, kMessageSize) != 0) {
        printf("\e[31m%s mode failed\r\n\e[0m", tag);
        return false;
    }
    crypto_common_print_buffer_char("", decrypted, kMessageSize);
    printf("\e[32m%s mode success\r\n\e[0m", tag);
    return true;
}

extern "C" bool crypto_aes_test_custom_size_key(VornHalCryptoKeyType type) {
    const unsigned bits = key_bits(type);
    printf("\r\n\r\nCrypto AES %u bit key\r\n", bits);
    const CryptoCommonWrap wrap = crypto_common_wrap_probe();
    if (wrap == CryptoCommonWrapFailed) return false;
    VornHalCryptoKey* key = nullptr;
    // A shorter key is a prefix of kKey: 128 bits take its first 128 / 8 = 16 bytes, 192 bits take
    // 24 and 256 bits all 32.
    VornHalCryptoStatus status = vorn_hal_crypto_key_init_raw(&key, type, kKey, bits / 8);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("key init", status);
        return false;
    }
    bool passed = true;
    for (const Mode& m : kModes) {
        printf("Crypto AES %s\r\n", m.name);
        // The call stands to the left of && so that it runs even after an earlier mode has failed.
        passed = run_mode(m, key, key, m.name) && passed;
    }
    if (wrap == CryptoCommonWrapOn) {
        puts("Crypto AES Wrap key\r");
        VornHalCryptoKey* wrapped = nullptr;
        status = vorn_hal_crypto_wrap_key(key, &wrapped);
        if (status != VornHalCryptoStatusOk) {
            crypto_common_print_step_failure("key wrap", status);
            passed = false;
        } else {
            crypto_common_print_key("Key =\t\t", key);
            crypto_common_print_key("Wrapped key =\t", wrapped);
            for (const Mode& m : kModes) {
                printf("Crypto AES %s\r\n", m.wrapped_name);
                // The plain key encrypts and the wrapped one decrypts, so the message comes back
                // only if the wrapped key unwraps to the same bytes.
                passed = run_mode(m, key, wrapped, m.wrapped_name) && passed;
            }
            vorn_hal_crypto_key_free(wrapped);
        }
    }
    vorn_hal_crypto_key_free(key);
    return passed;
}

extern "C" void crypto_aes_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    bool passed = true;
    // Stepping through the types relies on their values being consecutive from the 128-bit to the
    // 256-bit one.
    for (VornHalCryptoKeyType type = VornHalCryptoKeyTypeAes128; type <= VornHalCryptoKeyTypeAes256; ++type) {
        passed = crypto_aes_test_custom_size_key(type) && passed;
    }
    puts("Crypto AES Encryption done\r");
    crypto_common_print_result(passed);
}
