// The P-256 library over mbed TLS's elliptic-curve and bignum code. Every
// random draw mbed TLS makes (scalars, nonces, the blinding of scalar
// multiplications) goes through the installed hook.

#include <tinycrypt/ecc.h>

#include <string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

namespace {

// The one piece of state the operations share. While it is null hook_random fails, and so do key
// generation, signing, ECDH and point multiplication; signature verification, point checks and the
// modular helpers draw nothing and still work.
uECC_RNG_Function sRng = nullptr;

// Serves callers that read the constants. The operations below ignore their curve argument and
// load the same curve from mbed TLS, so an edit here would not change their arithmetic.
const struct uECC_Curve_t kSecp256r1 = {
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000001u, 0xFFFFFFFFu},
    {0xFC632551u, 0xF3B9CAC2u, 0xA7179E84u, 0xBCE6FAADu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00000000u, 0xFFFFFFFFu},
    {0xD898C296u, 0xF4A13945u, 0x2DEB33A0u, 0x77037D81u, 0x63A440F2u, 0xF8BCE6E5u, 0xE12C4247u, 0x6B17D1F2u,
     0x37BF51F5u, 0xCBB64068u, 0x6B315ECEu, 0x2BCE3357u, 0x7C0F9E16u, 0x8EE7EB4Au, 0xFE1A7F9Bu, 0x4FE342E2u},
};

// Tries for a private scalar in [1, n-1]: a 32-byte draw is out of range with probability below 2^-32.
constexpr int kScalarTries = 16;

// Adapts the hook's convention (byte count, 0 on failure) to mbed TLS's (0 on success). A short
// count is a failure too: 20 bytes for a request of 32 gives MBEDTLS_ERR_ECP_RANDOM_FAILED.
int hook_random(void* context, unsigned char* out, size_t length) {
    (void)context;
    const uECC_RNG_Function rng = sRng;
    // The length limit keeps the casts below exact, since the hook reports its count as an int.
    if (rng == nullptr || length > 0x7FFFFFFFu) return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    if (length == 0) return 0;
    return rng(out, static_cast<unsigned int>(length)) == static_cast<int>(length)
               ? 0
               : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// The curve, two points' and two numbers' worth of mbed TLS state for one operation.
struct Work {
    mbedtls_ecp_group group;
    mbedtls_ecp_point p1, p2, r;
    mbedtls_mpi a, b, c;

    // Every member is initialised before anything can fail, so the destructor may run after a
    // failed load() or an early return.
    Work() {
        mbedtls_ecp_group_init(&group);
        mbedtls_ecp_point_init(&p1);
        mbedtls_ecp_point_init(&p2);
        mbedtls_ecp_point_init(&r);
        mbedtls_mpi_init(&a);
        mbedtls_mpi_init(&b);
        mbedtls_mpi_init(&c);
    }
    // mbedtls_mpi_free wipes a number's limbs before releasing them, so a private scalar held in a
    // does not outlive the operation on any return path.
    ~Work() {
        mbedtls_ecp_group_free(&group);
        mbedtls_ecp_point_free(&p1);
        mbedtls_ecp_point_free(&p2);
        mbedtls_ecp_point_free(&r);
        mbedtls_mpi_free(&a);
        mbedtls_mpi_free(&b);
        mbedtls_mpi_free(&c);
    }
    // A copy would share the limb pointers mbed TLS allocated, and both destructors would free
    // them.
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Needed before any use of group. The modular helpers skip it because their modulus comes from
    // the caller.
    bool load() {
        return mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
};

// Folds every mbed TLS error into TC_CRYPTO_FAIL. Success is 205 and not 0, so callers must
// compare with the constant. Parameters below are called result_point and result_value because one
// named result would hide this function.
int result(int rc) {
    return rc == 0 ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}

// X || Y (64 bytes) into a point, checked to lie on the curve.
int point_from_bytes(mbedtls_ecp_group* group, mbedtls_ecp_point* point, const uint8_t* xy) {
    int rc = mbedtls_mpi_read_binary(&point->X, xy, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_mpi_read_binary(&point->Y, xy + NUM_ECC_BYTES, NUM_ECC_BYTES);
    // Z = 1 marks the coordinates as affine, the form mbedtls_ecp_check_pubkey expects.
    if (rc == 0) rc = mbedtls_mpi_lset(&point->Z, 1);
    if (rc == 0) rc = mbedtls_ecp_check_pubkey(group, point);
    return rc;
}

// Writes X and Y directly, which is right only for a normalised point, as mbedtls_ecp_mul and
// mbedtls_ecp_muladd return. The point at infinity has no affine coordinates and is refused before
// xy is touched.
int point_to_bytes(const mbedtls_ecp_point* point, uint8_t* xy) {
    if (mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point*>(point))) return MBEDTLS_ERR_ECP_INVALID_KEY;
    int rc = mbedtls_mpi_write_binary(&point->X, xy, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&point->Y, xy + NUM_ECC_BYTES, NUM_ECC_BYTES);
    return rc;
}

// Goes through big-endian bytes, the form mbedtls_mpi_read_binary takes. The buffer holds 64
// bytes, so words must not exceed 16, the size of the double-length product uECC_vli_mmod passes.
int mpi_from_native(mbedtls_mpi* x, const uECC_word_t* native, int words) {
    uint8_t bytes[2 * NUM_ECC_BYTES];
    uECC_vli_nativeToBytes(bytes, words * 4, native);
    const int rc = mbedtls_mpi_read_binary(x, bytes, size_t(words) * 4);
    // The number may be a secret scalar, so its stack copy is wiped whether or not the read
    // succeeded.
    mbedtls_platform_zeroize(bytes, sizeof bytes);
    return rc;
}

// Pads with leading zeros to 32 bytes. A value that needs more makes the write fail, and native is
// then left unchanged.
int mpi_to_native(uECC_word_t* native, const mbedtls_mpi* x) {
    uint8_t bytes[NUM_ECC_BYTES];
    const int rc = mbedtls_mpi_write_binary(x, bytes, sizeof bytes);
    if (rc == 0) uECC_vli_bytesToNative(native, bytes, NUM_ECC_BYTES);
    mbedtls_platform_zeroize(bytes, sizeof bytes);
    return rc;
}

// Includes the curve check of point_from_bytes, so native points meet the same test as encoded
// ones.
int point_from_native(mbedtls_ecp_group* group, mbedtls_ecp_point* point, const uECC_word_t* native) {
    uint8_t xy[2 * NUM_ECC_BYTES];
    uECC_vli_nativeToBytes(xy, NUM_ECC_BYTES, native);
    uECC_vli_nativeToBytes(xy + NUM_ECC_BYTES, NUM_ECC_BYTES, native + NUM_ECC_WORDS);
    return point_from_bytes(group, point, xy);
}

int point_to_native(uECC_word_t* native, const mbedtls_ecp_point* point) {
    uint8_t xy[2 * NUM_ECC_BYTES];
    const int rc = point_to_bytes(point, xy);
    if (rc != 0) return rc;
    uECC_vli_bytesToNative(native, xy, NUM_ECC_BYTES);
    uECC_vli_bytesToNative(native + NUM_ECC_WORDS, xy + NUM_ECC_BYTES, NUM_ECC_BYTES);
    return 0;
}

}  // namespace

extern "C" {

// No lock guards the pointer, so install the hook before the first operation that draws. Passing
// null removes it.
void uECC_set_rng(uECC_RNG_Function rng_function) {
    sRng = rng_function;
}

uECC_RNG_Function uECC_get_rng(void) {
    return sRng;
}

uECC_Curve uECC_secp256r1(void) {
    return &kSecp256r1;
}

int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    int rc = mbedtls_mpi_read_binary(&w.a, private_key, NUM_ECC_BYTES);
    // Accepts 1 to n-1 only; zero or a value of n or more ends in TC_CRYPTO_FAIL.
    if (rc == 0) rc = mbedtls_ecp_check_privkey(&w.group, &w.a);
    if (rc == 0) rc = mbedtls_ecp_mul(&w.group, &w.r, &w.a, &w.group.G, hook_random, nullptr);
    if (rc == 0) rc = point_to_bytes(&w.r, public_key);
    return result(rc);
}

// Draws the scalar straight into private_key and hands it to uECC_compute_public_key, which draws
// again for blinding. Those later draws do not affect the key, so it depends only on the first
// draw that is in range.
int uECC_make_key(uint8_t* public_key, uint8_t* private_key, uECC_Curve curve) {
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    for (int tries = 0; tries < kScalarTries; ++tries) {
        if (hook_random(nullptr, private_key, NUM_ECC_BYTES) != 0) break;
        if (mbedtls_mpi_read_binary(&w.a, private_key, NUM_ECC_BYTES) != 0) break;
        // Only an out-of-range scalar is worth another draw, for example 32 bytes of 0xFF, which
        // exceed n. A failing hook or a failing multiplication ends the loop instead.
        if (mbedtls_ecp_check_privkey(&w.group, &w.a) != 0) continue;
        if (uECC_compute_public_key(private_key, public_key, curve) == TC_CRYPTO_SUCCESS)
            return TC_CRYPTO_SUCCESS;
        break;
    }
    // Reached on every failure after the curve has loaded, so a rejected or unused scalar is not
    // left in the caller's buffer.
    mbedtls_platform_zeroize(private_key, NUM_ECC_BYTES);
    return TC_CRYPTO_FAIL;
}

// The private scalar goes in a, and r and s come back in b and c. The nonce is drawn through
// hook_random, so signing fails without a hook.
int uECC_sign(const uint8_t* private_key, const uint8_t* message_hash, unsigned int hash_size,
              uint8_t* signature, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    int rc = mbedtls_mpi_read_binary(&w.a, private_key, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_ecp_check_privkey(&w.group, &w.a);
    if (rc == 0)
        rc = mbedtls_ecdsa_sign(&w.group, &w.b, &w.c, &w.a, message_hash, hash_size, hook_random, nullptr);
    // Fixed-width output: an r of 31 significant bytes gets a leading zero byte, which keeps s at
    // offset 32.
    if (rc == 0) rc = mbedtls_mpi_write_binary(&w.b, signature, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&w.c, signature + NUM_ECC_BYTES, NUM_ECC_BYTES);
    return result(rc);
}

// A malformed key, an r or s outside 1 to n-1 and a signature that does not match all give the
// same TC_CRYPTO_FAIL.
int uECC_verify(const uint8_t* public_key, const uint8_t* message_hash, unsigned int hash_size,
                const uint8_t* signature, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    int rc = point_from_bytes(&w.group, &w.p1, public_key);
    if (rc == 0) rc = mbedtls_mpi_read_binary(&w.b, signature, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_mpi_read_binary(&w.c, signature + NUM_ECC_BYTES, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_ecdsa_verify(&w.group, message_hash, hash_size, &w.p1, &w.b, &w.c);
    return result(rc);
}

int uECC_shared_secret(const uint8_t* public_key, const uint8_t* private_key, uint8_t* secret,
                       uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    // The peer's point is checked before the private scalar is multiplied with it; a point off the
    // curve could otherwise lead to a result that depends on the scalar in a small group.
    int rc = point_from_bytes(&w.group, &w.p1, public_key);
    if (rc == 0) rc = mbedtls_mpi_read_binary(&w.a, private_key, NUM_ECC_BYTES);
    if (rc == 0) rc = mbedtls_ecp_check_privkey(&w.group, &w.a);
    if (rc == 0) rc = mbedtls_ecdh_compute_shared(&w.group, &w.b, &w.p1, &w.a, hook_random, nullptr);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&w.b, secret, NUM_ECC_BYTES);
    return result(rc);
}

// Returns 0 for a valid point, unlike the operations that return TC_CRYPTO_SUCCESS. A curve that
// fails to load also gives -1.
int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return -1;
    return point_from_bytes(&w.group, &w.p1, public_key) == 0 ? 0 : -1;
}

int uECC_valid_point(const uECC_word_t* point, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return -1;
    return point_from_native(&w.group, &w.p1, point) == 0 ? 0 : -1;
}

// The inputs are copied into w and result_point is written last, so it may be the same array as
// point or scalar, and it is unchanged on failure.
int EccPoint_mult_safe(uECC_word_t* result_point, const uECC_word_t* point, const uECC_word_t* scalar,
                       uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    int rc = point_from_native(&w.group, &w.p1, point);
    if (rc == 0) rc = mpi_from_native(&w.a, scalar, NUM_ECC_WORDS);
    // mbedtls_ecp_mul takes only scalars from 1 to n-1. After the reduction n + 5 acts as 5, while
    // n becomes 0 and is refused, which is the case of a product at infinity.
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.a, &w.a, &w.group.N);
    if (rc == 0) rc = mbedtls_ecp_mul(&w.group, &w.r, &w.a, &w.p1, hook_random, nullptr);
    if (rc == 0) rc = point_to_native(result_point, &w.r);
    return result(rc);
}

int EccPoint_mult_add(uECC_word_t* result_point, const uECC_word_t* p1, const uECC_word_t* s1,
                      const uECC_word_t* p2, const uECC_word_t* s2, uECC_Curve curve) {
    (void)curve;
    Work w;
    if (!w.load()) return TC_CRYPTO_FAIL;
    int rc = point_from_native(&w.group, &w.p1, p1);
    if (rc == 0) rc = point_from_native(&w.group, &w.p2, p2);
    if (rc == 0) rc = mpi_from_native(&w.a, s1, NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.b, s2, NUM_ECC_WORDS);
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.a, &w.a, &w.group.N);
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.b, &w.b, &w.group.N);
    // Two blinded multiplications and a complete addition (doubling and infinity included), not the
    // unblinded shared-ladder form mbed TLS's muladd takes.
    if (rc == 0) rc = mbedtls_ecp_mul(&w.group, &w.p1, &w.a, &w.p1, hook_random, nullptr);
    if (rc == 0) rc = mbedtls_ecp_mul(&w.group, &w.p2, &w.b, &w.p2, hook_random, nullptr);
    // The scalars are already applied, so c = 1 serves as both factors of the addition.
    if (rc == 0) rc = mbedtls_mpi_lset(&w.c, 1);
    // With G for both points, scalars 1 and 1 add G to itself and give 2G. Scalars 1 and n-1 add G
    // and -G, and point_to_native then refuses the point at infinity.
    if (rc == 0) rc = mbedtls_ecp_muladd(&w.group, &w.r, &w.c, &w.p1, &w.c, &w.p2);
    if (rc == 0) rc = point_to_native(result_point, &w.r);
    return result(rc);
}

// Rounds up to whole words and clears them first, because the loop ORs bytes in; native must
// therefore not overlap bytes. For 32 bytes, bytes[0] has b = 31 and lands in the top 8 bits of
// native[7].
void uECC_vli_bytesToNative(uECC_word_t* native, const uint8_t* bytes, int num_bytes) {
    const int words = (num_bytes + 3) / 4;
    memset(native, 0, size_t(words) * sizeof(uECC_word_t));
    for (int i = 0; i < num_bytes; ++i) {
        const int b = num_bytes - 1 - i;  // bytes are big-endian
        native[b / 4] |= uECC_word_t(bytes[i]) << (8 * (b % 4));
    }
}

// The inverse mapping: for 32 bytes, bytes[31] is the low byte of native[0]. Value bits above
// num_bytes are dropped without an error.
void uECC_vli_nativeToBytes(uint8_t* bytes, int num_bytes, const uECC_word_t* native) {
    for (int i = 0; i < num_bytes; ++i) {
        const int b = num_bytes - 1 - i;
        bytes[i] = uint8_t(native[b / 4] >> (8 * (b % 4)));
    }
}

// A zero modulus makes mbedtls_mpi_mod_mpi fail, which gives TC_CRYPTO_FAIL here and in the two
// helpers below.
int uECC_vli_mmod(uECC_word_t* result_value, const uECC_word_t* product, const uECC_word_t* mod) {
    Work w;
    int rc = mpi_from_native(&w.a, product, 2 * NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.c, mod, NUM_ECC_WORDS);
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.a, &w.a, &w.c);
    if (rc == 0) rc = mpi_to_native(result_value, &w.a);
    return result(rc);
}

int uECC_vli_modMult(uECC_word_t* result_value, const uECC_word_t* left, const uECC_word_t* right,
                     const uECC_word_t* mod) {
    Work w;
    int rc = mpi_from_native(&w.a, left, NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.b, right, NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.c, mod, NUM_ECC_WORDS);
    // The number grows to hold the full product of up to 512 bits, so nothing is lost before the
    // reduction: 5 * 4 mod 7 goes through 20 to 6.
    if (rc == 0) rc = mbedtls_mpi_mul_mpi(&w.a, &w.a, &w.b);
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.a, &w.a, &w.c);
    if (rc == 0) rc = mpi_to_native(result_value, &w.a);
    return result(rc);
}

int uECC_vli_modSub(uECC_word_t* result_value, const uECC_word_t* left, const uECC_word_t* right,
                    const uECC_word_t* mod) {
    Work w;
    int rc = mpi_from_native(&w.a, left, NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.b, right, NUM_ECC_WORDS);
    if (rc == 0) rc = mpi_from_native(&w.c, mod, NUM_ECC_WORDS);
    // The difference is signed and may go below zero; 3 - 5 mod 7 is -2 here and becomes 5 in the
    // next step, which mpi_to_native can write.
    if (rc == 0) rc = mbedtls_mpi_sub_mpi(&w.a, &w.a, &w.b);
    if (rc == 0) rc = mbedtls_mpi_mod_mpi(&w.a, &w.a, &w.c);  // mbed TLS's modulus is never negative
    if (rc == 0) rc = mpi_to_native(result_value, &w.a);
    return result(rc);
}

}  // extern "C"
