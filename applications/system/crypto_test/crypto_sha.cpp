/*
 * Hashes one fixed message in the SHA modes of the crypto HAL and compares each digest with an
 * expected one. crypto_sha_command passes the built-in table to crypto_sha_run, which walks the
 * modes in enum order, calls run_mode for each and gathers one overall verdict. The mode value
 * indexes both kModes and the expected table, so the two must keep the same order. No state is
 * kept between runs.
 */
#include <stdio.h>
#include <string.h>

#include "crypto_common.h"
#include "crypto_test.h"

namespace {

// The 896-bit message of FIPS 180-2, with its terminating zero.
const char kMessage[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "n"
    "opqrstu";
// 112 bytes, the 896 bits of the message: sizeof gives 113 with the terminating zero, and hashing
// that zero as well would change every digest.
const uint16_t kHashedSize = sizeof kMessage - 1;

const uint8_t kSha1[20] = {0xa4, 0x9b, 0x24, 0x46, 0xa0, 0x2c, 0x64, 0x5b, 0xf4, 0x19,
                           0xf9, 0x95, 0xb6, 0x70, 0x91, 0x25, 0x3a, 0x04, 0xa2, 0x59};
const uint8_t kSha224[28] = {0xc9, 0x7c, 0xa9, 0xa5, 0x59, 0x85, 0x0c, 0xe9, 0x7a, 0x04,
                             0xa9, 0x6d, 0xef, 0x6d, 0x99, 0xa9, 0xe0, 0xe0, 0xe2, 0xab,
                             0x14, 0xe6, 0xb8, 0xdf, 0x26, 0x5f, 0xc0, 0xb3};
const uint8_t kSha256[32] = {0xcf, 0x5b, 0x16, 0xa7, 0x78, 0xaf, 0x83, 0x80, 0x03, 0x6c, 0xe5,
                             0x9e, 0x7b, 0x04, 0x92, 0x37, 0x0b, 0x24, 0x9b, 0x11, 0xe8, 0xf0,
                             0x7a, 0x51, 0xaf, 0xac, 0x45, 0x03, 0x7a, 0xfe, 0xe9, 0xd1};
const uint8_t kSha384[48] = {0x09, 0x33, 0x0c, 0x33, 0xf7, 0x11, 0x47, 0xe8, 0x3d, 0x19, 0x2f, 0xc7,
                             0x82, 0xcd, 0x1b, 0x47, 0x53, 0x11, 0x1b, 0x17, 0x3b, 0x3b, 0x05, 0xd2,
                             0x2f, 0xa0, 0x80, 0x86, 0xe3, 0xb0, 0xf7, 0x12, 0xfc, 0xc7, 0xc7, 0x1a,
                             0x55, 0x7e, 0x2d, 0xb9, 0x66, 0xc3, 0xe9, 0xfa, 0x91, 0x74, 0x60, 0x39};
const uint8_t kSha512[64] = {0x8e, 0x95, 0x9b, 0x75, 0xda, 0xe3, 0x13, 0xda, 0x8c, 0xf4, 0xf7, 0x28, 0x14,
                             0xfc, 0x14, 0x3f, 0x8f, 0x77, 0x79, 0xc6, 0xeb, 0x9f, 0x7f, 0xa1, 0x72, 0x99,
                             0xae, 0xad, 0xb6, 0x88, 0x90, 0x18, 0x50, 0x1d, 0x28, 0x9e, 0x49, 0x00, 0xf7,
                             0xe4, 0x33, 0x1b, 0x99, 0xde, 0xc4, 0xb5, 0x43, 0x3a, 0xc7, 0xd3, 0x29, 0xee,
                             0xb6, 0xdd, 0x26, 0x54, 0x5e, 0x96, 0xe5, 0x5b, 0x87, 0x4b, 0xe9, 0x09};

struct Mode {
    const char* name;
    // In bytes. It is both the output length given to the HAL and the number of bytes compared, so
    // it must not exceed the 64-byte buffer in run_mode.
    size_t length;
};

// By VornHalCryptoShaMode: SHA-1, SHA-256, SHA-384, SHA-512, SHA-224.
const Mode kModes[VornHalCryptoShaModeMAX] = {
    {"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64}, {"SHA224", 28},
};

// expected must point to at least as many bytes as the mode's digest. A HAL error returns before
// any digest is printed; a mismatch is reported after both digests, so the two can be compared by
// eye.
bool run_mode(VornHalCryptoShaMode mode, const uint8_t* expected) {
    const Mode& m = kModes[mode];
    // Large enough for SHA-512, the longest digest; SHA-1 uses just the first 20 bytes.
    uint8_t digest[64] = {};
    const VornHalCryptoStatus status =
        vorn_hal_crypto_sha(mode, reinterpret_cast<const uint8_t*>(kMessage), kHashedSize, digest, m.length);
    if (status != VornHalCryptoStatusOk) {
        crypto_common_print_step_failure("SHA", status);
        return false;
    }
    // The message line shows the terminating zero too.
    crypto_common_print_buffer_hex("Message =\t\t", reinterpret_cast<const uint8_t*>(kMessage),
                                   sizeof kMessage);
    crypto_common_print_buffer_hex("Digest =\t\t", digest, m.length);
    crypto_common_print_buffer_hex("Expected =\t\t", expected, m.length);
    if (memcmp(digest, expected, m.length) != 0) {
        printf("\e[31m%s mode failed\e[0m\r\n", m.name);
        return false;
    }
    printf("\e[32m%s mode success\e[0m\r\n", m.name);
    return true;
}

}  // namespace

// In mode order, not in the order the arrays are declared above: SHA-224 comes last here.
const CryptoShaExpected crypto_sha_expected = {{kSha1, kSha256, kSha384, kSha512, kSha224}};

extern "C" bool crypto_sha_run(const CryptoShaExpected* expected) {
    bool passed = true;
    for (int mode = VornHalCryptoShaModeSha1; mode < VornHalCryptoShaModeMAX; ++mode) {
        // run_mode stands to the left of && so that it still runs after an earlier failure; the
        // other way round, one failed mode would skip the rest.
        passed = run_mode(VornHalCryptoShaMode(mode), expected->digest[mode]) && passed;
    }
    puts("Crypto SHA done\r");
    crypto_common_print_result(passed);
    return passed;
}

extern "C" void crypto_sha_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // The returned verdict is dropped: the shell user sees the result as printed text.
    crypto_sha_run(&crypto_sha_expected);
}
