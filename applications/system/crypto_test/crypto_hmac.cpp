/*
 * Computes HMAC over a fixed message and key with SHA-1, SHA-256, SHA-384 and SHA-512 and compares
 * each digest with a stored one. The command runs the modes with a plain key and, where the chip
 * wraps keys, again with a wrapped one against the same expected digests. Each run builds its own
 * key, hands it to an HMAC handle, and passes the digest to check, which prints the bytes and
 * decides.
 */
#include <stdio.h>
#include <string.h>

#include "crypto_common.h"
#include "crypto_test.h"

namespace {

// Fills one block of SHA-1 or SHA-256 and half a block of SHA-384 or SHA-512. Keys up to the block
// size enter HMAC unhashed, so that holds for all four modes.
const size_t kKeySize = 64;
const uint8_t kKeyByte = 0x5c;
const char kMessage[] = "Test Using Larger Than Block-Size Key - Hash Key First";
// Leaves out the terminating zero: the array has 55 bytes and 54 are hashed. Counting the zero
// would change all four digests.
const size_t kMessageSize = sizeof kMessage - 1;

// The four expected digests hold for exactly this key and message; changing kKeySize, kKeyByte or
// kMessage means computing each of them anew.
const uint8_t kSha1[20] = {0xd8, 0x7c, 0xdb, 0x59, 0x2c, 0xf6, 0x22, 0xed, 0x39, 0x4e,
                           0x2e, 0xbe, 0x36, 0x6d, 0x30, 0x0f, 0x84, 0xe7, 0xf3, 0x9f};
const uint8_t kSha256[32] = {0x68, 0x7d, 0x66, 0xca, 0xe8, 0x9f, 0x79, 0x22, 0xe2, 0x69, 0x7a,
                             0xb3, 0x6a, 0x11, 0x0a, 0x5e, 0xb3, 0xac, 0xe5, 0x39, 0xcc, 0xd2,
                             0xd7, 0xd5, 0x03, 0x16, 0x12, 0x85, 0x87, 0x16, 0x43, 0xad};
const uint8_t kSha384[48] = {0xae, 0xaa, 0x8f, 0xa2, 0xd0, 0xa3, 0x3e, 0x5d, 0xce, 0xcd, 0x17, 0xa0,
                             0x54, 0x3d, 0xa3, 0x9f, 0x15, 0xa6, 0x10, 0x1f, 0x08, 0x47, 0x60, 0x72,
                             0x50, 0x3a, 0x2f, 0x45, 0xad, 0x06, 0xe6, 0xc4, 0x36, 0xda, 0xa6, 0x20,
                             0x74, 0x91, 0x84, 0x98, 0x4f, 0xaf, 0x46, 0x0a, 0x7a, 0x34, 0x6f, 0x5a};
const uint8_t kSha512[64] = {0xc0, 0xf5, 0xdf, 0xe0, 0x27, 0x63, 0xb8, 0x39, 0x4b, 0x32, 0x1f, 0x8a, 0xf0,
                             0x05, 0xf6, 0x34, 0x54, 0x8b, 0xfd, 0x10, 0xca, 0xf4, 0x03, 0x9c, 0xfe, 0xa2,
                             0x0d, 0x3e, 0x65, 0x42, 0xd1, 0x3d, 0x4d, 0xff, 0xac, 0x66, 0x29, 0x33, 0x21,
                             0x3c, 0x4c, 0x52, 0x19, 0xd1, 0x34, 0x75, 0x14, 0xa6, 0xf8, 0x26, 0x0d, 0xab,
                             0x99, 0xa0, 0x86, 0xd9, 0xb8, 0x54, 0xea, 0x65, 0x67, 0x84, 0x08, 0xcc};

// One hash to test, with the digest expected from it. The length is used both as the size
// requested from the HAL and as the number of bytes compared.
struct Mode {
    VornHalCryptoHmacShaMode mode;
    const char* name;
    const uint8_t* expected;
    size_t length;
};

const Mode kModes[] = {
    {VornHalCryptoHmacShaModeSha1, "HMAC_SHA1", kSha1, sizeof kSha1},
    {VornHalCryptoHmacShaModeSha256, "HMAC_SHA256", kSha256, sizeof kSha256},
    {VornHalCryptoHmacShaModeSha384, "HMAC_SHA384", kSha384, sizeof kSha384},
    {VornHalCryptoHmacShaModeSha512, "HMAC_SHA512", kSha512, sizeof kSha512},
};

bool check(const Mode& m, const uint8_t* digest) {
    crypto_common_print_buffer_hex("Message =\t", reinterpret_cast<const uint8_t*>(kMessage), kMessageSize);
    crypto_common_print_buffer_hex("Digest =\t", digest, m.length);
    crypto_common_print_buffer_hex("Expected =\t", m.expected, m.length);
    if (memcmp(digest, m.expected, m.length) != 0) {
        printf("\e[31m%s mode failed\e[0m\r\n", m.name);
        return false;
    }
    printf("\e[32m%s mode success\e[0m\r\n", m.name);
    return true;
}

bool run_mode(const Mode& m, bool wrapped) {
    uint8_t raw[kKeySize];
    memset(raw, kKeyByte, sizeof raw);
    VornHalCryptoKey* key = nullptr;
    // The hash is chosen here, together with the key; the HMAC init below takes no mode of its
    // own.
    VornHalCryptoStatus status = vorn_hal_crypto_key_init_hmac(&key, m.mode, raw, sizeof raw);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("hmac key init", status);
        return false;
    }
    crypto_common_print_key("Key =\t\t", key);
    if (wrapped) {
        VornHalCryptoKey* wrapped_key = nullptr;
        status = vorn_hal_crypto_wrap_key(key, &wrapped_key);
        // The plain key is no longer needed whether or not wrapping worked. Freeing it before the
        // status check covers both paths and leaves one key to release from here on.
        vorn_hal_crypto_key_free(key);
        if (status != VornHalCryptoStatusOk) {
            crypto_common_print_step_failure("wrap key", status);
            return false;
        }
        key = wrapped_key;
        crypto_common_print_key("Wrapped key =\t", key);
    }
    VornHalCryptoHmac* handle = nullptr;
    status = vorn_hal_crypto_hmac_init(&handle, key);
    // Freed on success and on failure alike, so nothing below may use key.
    vorn_hal_crypto_key_free(key);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("hmac init", status);
        return false;
    }
    // Sized for SHA-512, the longest digest in the table; a mode with a longer one would need a
    // larger buffer.
    uint8_t digest[64] = {};
    status = vorn_hal_crypto_hmac_digest(handle, reinterpret_cast<const uint8_t*>(kMessage), kMessageSize,
                                         digest, m.length);
    vorn_hal_crypto_hmac_deinit(handle);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("hmac digest", status);
        return false;
    }
    return check(m, digest);
}

}  // namespace

extern "C" void crypto_hmac_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const CryptoCommonWrap wrap = crypto_common_wrap_probe();
    if (wrap == CryptoCommonWrapFailed) {
        crypto_common_print_result(false);
        return;
    }
    bool passed = true;
    puts("\e[33mHMAC key wrap off test\e[0m\r");
    // The mode runs first and the old result is combined afterwards, so one failure does not hide
    // the outcome of the later modes.
    for (const Mode& m : kModes) passed = run_mode(m, false) && passed;
    if (wrap == CryptoCommonWrapOn) {
        puts("\e[33mHMAC key wrap on test\e[0m\r");
        for (const Mode& m : kModes) passed = run_mode(m, true) && passed;
    }
    puts("Crypto HMAC done\r");
    crypto_common_print_result(passed);
}
