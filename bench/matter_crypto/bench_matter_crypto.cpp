// The Matter crypto back end beside the mbed TLS calls it makes, each timed in the same run and printed as
// a ratio (ours / mbed TLS direct; the difference is the back end's own checks, copies and key handling):
// SHA-256 and HMAC-SHA256, PBKDF2 with the setup's 1000 iterations, AES-128-CCM on a message-sized
// payload, the random source, P-256 ECDSA signing and verification and ECDH (ours through the curve
// library's façade over mbed TLS's curve code).
//
// Each figure is the best of several timed rounds (the least disturbed by other work on the host). Built by
// the bench preset, the firmware's code is compiled as on the chip (-O2, no instrumentation hooks).
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "hal_board.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

#include "mbedtls/ccm.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/md.h"
#include "mbedtls/pkcs5.h"
#include "mbedtls/sha256.h"

#include <crypto/CHIPCryptoPAL.h>
#include <tinycrypt/ecc.h>

using namespace chip::Crypto;

namespace {

// With 15 rounds, a case of 2000 operations runs 30,000 times per column, one of 20 runs 300 times
// and the PBKDF2 case of 3 runs 45 times.
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

// Reads the clock only around a whole round of ops calls, so clock cost is spread over them; the
// loop and whatever fn does besides the measured call still count. ops must be positive, since it
// is the divisor. Results of fn are not checked here.
template <typename Fn>
double best_us_per_op(int ops, Fn&& fn) {
    // Starts far above any real timing so that the first round replaces it.
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < ops; ++i) fn();
        // Works in floating-point microseconds, so fractions survive: a round of 5000 us over 2000
        // calls gives 2.5.
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ops;
        if (us < best) best = us;
    }
    return best;
}

// Callers pass both measurements as arguments, and C++ leaves their order of evaluation open.
// Either column may therefore be timed first, so neither lambda may depend on what the other
// leaves in the shared buffers. A ratio above 1 means ours took longer.
void row(const char* what, double ours, double peer) {
    printf("  %-44s %11.2f us %11.2f us  %6.2f\n", what, ours, peer, ours / peer);
}

// Each timed lambda stores a byte derived from its result here; being volatile, the store cannot
// be optimised away.
volatile uint8_t g_sink;

// The peer's generator: mbed TLS's CTR-DRBG seeded once from fixed bytes (the bench needs no entropy).
mbedtls_ctr_drbg_context g_peer_drbg;

// Fills whatever length the generator asks for and returns 0, which mbed TLS takes as success. The
// cast wraps at 256: the first bytes are 7, 138 and 13 (269 - 256).
int fixed_entropy(void*, unsigned char* out, size_t len) {
    for (size_t i = 0; i < len; ++i) out[i] = uint8_t(i * 131 + 7);
    return 0;
}

// Has to run before either bench function, as both draw from this generator; main frees it after
// them.
void peer_drbg_init() {
    mbedtls_ctr_drbg_init(&g_peer_drbg);
    if (mbedtls_ctr_drbg_seed(&g_peer_drbg, fixed_entropy, nullptr, nullptr, 0) != 0) abort();
}

// Buffers used by the lambdas without captures are static, because such a lambda can't name an
// automatic array. Inputs are the same for both columns.
void bench_symmetric() {
    printf("\nsymmetric  %-33s %14s %14s  %6s\n", "case", "ours", "mbed TLS", "ratio");
    static uint8_t data[1024], out[64];
    memset(data, 0xA5, sizeof data);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);

    row("SHA-256, 1 KiB",
        best_us_per_op(2000,
                       [] {
                           (void)Hash_SHA256(data, sizeof data, out);
                           g_sink = out[0];
                       }),
        best_us_per_op(2000, [] {
            (void)mbedtls_sha256_ret(data, sizeof data, out, 0);
            g_sink = out[0];
        }));

    // Built once outside the timed lambda, so only the HMAC call is measured.
    HMAC_sha hmac;
    row("HMAC-SHA256, 64 B",
        best_us_per_op(2000,
                       [&] {
                           (void)hmac.HMAC_SHA256(key, sizeof key, data, 64, out, 32);
                           g_sink = out[0];
                       }),
        best_us_per_op(2000, [&] {
            (void)mbedtls_md_hmac(sha256, key, sizeof key, data, 64, out);
            g_sink = out[0];
        }));

    static const uint8_t salt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ',
                                     'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};
    const uint8_t passcode[4] = {0x25, 0x42, 0x34, 0x01};
    PBKDF2_sha256 pbkdf2;
    // HMAC-SHA256 yields 32 bytes a block, so 80 bytes take three blocks, or 3000 iterations per
    // call. That is why this case runs only 3 calls a round.
    static uint8_t derived[80];
    row("PBKDF2-HMAC-SHA256, 1000 iterations, 80 B",
        best_us_per_op(3,
                       [&] {
                           (void)pbkdf2.pbkdf2_sha256(passcode, sizeof passcode, salt, sizeof salt, 1000,
                                                      sizeof derived, derived);
                           g_sink = derived[0];
                       }),
        best_us_per_op(3, [&] {
            // The context is set up and freed within the timed call, so its cost is part of the
            // peer's figure. The final 1 in the setup call requests HMAC state, which the PBKDF2
            // function needs.
            mbedtls_md_context_t ctx;
            mbedtls_md_init(&ctx);
            (void)mbedtls_md_setup(&ctx, sha256, 1);
            (void)mbedtls_pkcs5_pbkdf2_hmac(&ctx, passcode, sizeof passcode, salt, sizeof salt, 1000,
                                            sizeof derived, derived);
            mbedtls_md_free(&ctx);
            g_sink = derived[0];
        }));

    Aes128KeyHandle handle;
    memcpy(handle.RawKey(), key, sizeof key);
    // CCM splits 15 bytes between nonce and length field: 13 here leave 2 for the length, ample
    // for a 128-byte payload.
    static const uint8_t nonce[13] = {};
    static uint8_t cipher[128], tag[16];
    // The first 128 bytes of data are the payload and the 16 bytes at offset 512 the associated
    // data. The two libraries take these arguments in different orders, so change both calls
    // together.
    row("AES-128-CCM encrypt, 128 B, tag 16",
        best_us_per_op(2000,
                       [&] {
                           (void)AES_CCM_encrypt(data, 128, data + 512, 16, handle, nonce, sizeof nonce,
                                                 cipher, tag, 16);
                           g_sink = tag[0];
                       }),
        best_us_per_op(2000, [&] {
            // Key setup is repeated on every call and counted. Its 128 is the key size in bits,
            // while the 128 given to the encryption is the payload length in bytes.
            mbedtls_ccm_context ccm;
            mbedtls_ccm_init(&ccm);
            (void)mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128);
            (void)mbedtls_ccm_encrypt_and_tag(&ccm, 128, nonce, sizeof nonce, data + 512, 16, data, cipher,
                                              tag, 16);
            mbedtls_ccm_free(&ccm);
            g_sink = tag[0];
        }));

    row("random bytes, 32 B",
        best_us_per_op(2000,
                       [] {
                           (void)DRBG_get_bytes(out, 32);
                           g_sink = out[0];
                       }),
        best_us_per_op(2000, [] {
            (void)mbedtls_ctr_drbg_random(&g_peer_drbg, out, 32);
            g_sink = out[0];
        }));
}

void bench_p256() {
    printf("\nP-256      %-33s %14s %14s  %6s\n", "case", "ours", "mbed TLS", "ratio");
    // The curve library expects nonzero for success and 0 for failure, hence the translation of
    // the error code. It is installed before the key pairs are generated.
    uECC_set_rng([](uint8_t* dest, unsigned int size) {
        return DRBG_get_bytes(dest, size) == CHIP_NO_ERROR ? int(size) : 0;
    });
    static P256Keypair ours, other;
    if (ours.Initialize(ECPKeyTarget::ECDSA) != CHIP_NO_ERROR ||
        other.Initialize(ECPKeyTarget::ECDH) != CHIP_NO_ERROR)
        abort();
    // sizeof counts the terminating zero, so both sides hash 40 bytes: 39 characters and the zero.
    static const uint8_t message[] = "attestation challenge of a commissioner";
    static P256ECDSASignature signature;

    // The same keys on the peer's side.
    P256SerializedKeypair serialized;
    // The serialized form is the public key followed by the private key, which is why the private
    // scalar is read at an offset of kP256_PublicKey_Length.
    if (ours.Serialize(serialized) != CHIP_NO_ERROR) abort();
    static mbedtls_ecp_group group;
    static mbedtls_mpi d;
    static mbedtls_ecp_point q, peer_q;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&peer_q);
    // The group must load first, because reading a point needs the curve's parameters; the ||
    // chain keeps that order and stops at the first failure.
    if (mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_mpi_read_binary(&d, serialized.Bytes() + kP256_PublicKey_Length, kP256_PrivateKey_Length) !=
            0 ||
        mbedtls_ecp_point_read_binary(&group, &q, serialized.Bytes(), kP256_PublicKey_Length) != 0 ||
        mbedtls_ecp_point_read_binary(&group, &peer_q, other.Pubkey().ConstBytes(), kP256_PublicKey_Length) !=
            0)
        abort();
    // Used only for the untimed signature below; the timed peer calls hash the message themselves.
    static uint8_t hash[32];
    (void)mbedtls_sha256_ret(message, sizeof message, hash, 0);
    static mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);

    row("ECDSA sign",
        best_us_per_op(20,
                       [] {
                           (void)ours.ECDSA_sign_msg(message, sizeof message, signature);
                           g_sink = signature.ConstBytes()[0];
                       }),
        best_us_per_op(20, [] {
            // Our call takes the whole message and not a digest, so the peer hashes inside its
            // timed lambda to do matching work.
            uint8_t digest[32];
            (void)mbedtls_sha256_ret(message, sizeof message, digest, 0);
            (void)mbedtls_ecdsa_sign(&group, &r, &s, &d, digest, sizeof digest, mbedtls_ctr_drbg_random,
                                     &g_peer_drbg);
            g_sink = uint8_t(mbedtls_mpi_get_bit(&r, 0));
        }));
    // Signs once more with the results checked, since the timed loops discard them. The verify
    // case needs a valid signature in signature and in r and s.
    if (ours.ECDSA_sign_msg(message, sizeof message, signature) != CHIP_NO_ERROR ||
        mbedtls_ecdsa_sign(&group, &r, &s, &d, hash, sizeof hash, mbedtls_ctr_drbg_random, &g_peer_drbg) != 0)
        abort();
    row("ECDSA verify",
        best_us_per_op(20,
                       [] {
                           g_sink = uint8_t(ours.Pubkey().ECDSA_validate_msg_signature(
                                                message, sizeof message, signature) == CHIP_NO_ERROR);
                       }),
        best_us_per_op(20, [] {
            uint8_t digest[32];
            (void)mbedtls_sha256_ret(message, sizeof message, digest, 0);
            g_sink = uint8_t(mbedtls_ecdsa_verify(&group, digest, sizeof digest, &q, &r, &s) == 0);
        }));
    static P256ECDHDerivedSecret secret;
    static mbedtls_mpi z;
    mbedtls_mpi_init(&z);
    // Both sides combine the private key of ours with the public key of other, so they compute the
    // same shared point.
    row("ECDH shared secret",
        best_us_per_op(20,
                       [] {
                           (void)ours.ECDH_derive_secret(other.Pubkey(), secret);
                           g_sink = secret.ConstBytes()[0];
                       }),
        best_us_per_op(20, [] {
            (void)mbedtls_ecdh_compute_shared(&group, &z, &peer_q, &d, mbedtls_ctr_drbg_random, &g_peer_drbg);
            g_sink = uint8_t(mbedtls_mpi_get_bit(&z, 0));
        }));
    // These objects are static and used up to the last row, so they are released only here.
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_point_free(&peer_q);
    mbedtls_ecp_group_free(&group);
}

}  // namespace

int main() {
#ifdef KELU_BENCH_BUILD
    printf(
        "bench_matter_crypto: the firmware's code at -O2 without the virtual CPU's hooks (bench preset)\n");
#else
    printf(
        "bench_matter_crypto: this build instruments the firmware's code (hooks included in every figure); "
        "use the bench preset for the chip's compilation\n");
#endif
    // The order matters: the board and random source are set up first, then the peer's generator,
    // which is freed only once both groups have run.
    vorn_test_run([] {
        hal_board_reset();
        vorn_hal_random_init();
        peer_drbg_init();
        bench_symmetric();
        bench_p256();
        mbedtls_ctr_drbg_free(&g_peer_drbg);
    });
    return 0;
}
