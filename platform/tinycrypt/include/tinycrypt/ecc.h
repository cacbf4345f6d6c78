#pragma once

// The P-256 elliptic-curve library the Matter crypto back end calls: key
// generation, ECDSA, ECDH, point checks, scalar multiplication, point addition
// and modular arithmetic. Results of the operations are TC_CRYPTO_SUCCESS or
// TC_CRYPTO_FAIL. Every random draw goes through the hook set by
// uECC_set_rng, so a deterministic hook gives reproducible keys.
//
// Native form: a number is NUM_ECC_WORDS little-endian 32-bit words (least
// significant first); a point is X then Y, 2 * NUM_ECC_WORDS words.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TC_CRYPTO_SUCCESS 205
#define TC_CRYPTO_FAIL 0

#define NUM_ECC_WORDS 8
#define NUM_ECC_BYTES 32

typedef uint32_t uECC_word_t;

/** Fills dest with size random bytes; returns the count, 0 on failure. */
typedef int (*uECC_RNG_Function)(uint8_t* dest, unsigned int size);

void uECC_set_rng(uECC_RNG_Function rng_function);
uECC_RNG_Function uECC_get_rng(void);

/** The curve's constants in native form: field prime p, group order n, base point G. */
struct uECC_Curve_t {
    uECC_word_t p[NUM_ECC_WORDS];
    uECC_word_t n[NUM_ECC_WORDS];
    uECC_word_t G[2 * NUM_ECC_WORDS];
};
typedef const struct uECC_Curve_t* uECC_Curve;

/** secp256r1 (NIST P-256). */
uECC_Curve uECC_secp256r1(void);

/** A new key pair: private scalar in [1, n-1] (32 bytes big-endian), public X || Y (64 bytes). */
int uECC_make_key(uint8_t* public_key, uint8_t* private_key, uECC_Curve curve);
/** The public key X || Y of a private scalar. */
int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve);
/** ECDSA over a message hash (truncated to the order's bits): signature r || s, 32 bytes each. */
int uECC_sign(const uint8_t* private_key, const uint8_t* message_hash, unsigned int hash_size,
              uint8_t* signature, uECC_Curve curve);
/** Checks an ECDSA signature; the public key is checked to lie on the curve first. */
int uECC_verify(const uint8_t* public_key, const uint8_t* message_hash, unsigned int hash_size,
                const uint8_t* signature, uECC_Curve curve);
/** ECDH: the X coordinate of private_key * public_key (32 bytes); the peer's point is checked first. */
int uECC_shared_secret(const uint8_t* public_key, const uint8_t* private_key, uint8_t* secret,
                       uECC_Curve curve);

/** 0 when X || Y (bytes) is a point of the curve other than the point at infinity, negative otherwise. */
int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve);
/** 0 when the native point is on the curve, negative otherwise. */
int uECC_valid_point(const uECC_word_t* point, uECC_Curve curve);

/** result := scalar * point (native; the scalar is reduced mod n first). Fails for a point off the curve
 * or a product at infinity. */
int EccPoint_mult_safe(uECC_word_t* result, const uECC_word_t* point, const uECC_word_t* scalar,
                       uECC_Curve curve);
/** result := s1 * p1 + s2 * p2 (native). Fails for a point off the curve or a sum at infinity; doubling
 * (equal products) is handled. */
int EccPoint_mult_add(uECC_word_t* result, const uECC_word_t* p1, const uECC_word_t* s1,
                      const uECC_word_t* p2, const uECC_word_t* s2, uECC_Curve curve);

void uECC_vli_bytesToNative(uECC_word_t* native, const uint8_t* bytes, int num_bytes);
void uECC_vli_nativeToBytes(uint8_t* bytes, int num_bytes, const uECC_word_t* native);
/** result := product mod mod; product has 2 * NUM_ECC_WORDS words. */
int uECC_vli_mmod(uECC_word_t* result, const uECC_word_t* product, const uECC_word_t* mod);
/** result := a * b mod mod. */
int uECC_vli_modMult(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                     const uECC_word_t* mod);
/** result := (a - b) mod mod, for a and b below mod. */
int uECC_vli_modSub(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                    const uECC_word_t* mod);

#ifdef __cplusplus
}
#endif
