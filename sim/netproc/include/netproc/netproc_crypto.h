// The network processor's crypto accelerators, computed with mbed TLS: AES (CBC, ECB, CTR), HMAC and SHA
// (SHA-1, SHA-224/256/384/512), ECDSA on P-224 and P-256 (DER signatures; the nonces come from the
// engine's own CTR-DRBG seeded from its generator), the key-wrap engine (AES-256-CBC under the device's
// secret, kept in the flash file, so wrapped keys outlive a restart; it takes only its own IV) and the
// true random number generator (a seedable generator that answers only once its conditioning key has been
// programmed with the chip's value).
//
// The stand-ins (platform/chip_sdk/sim/crypto.cpp) call these inside their command, so they are gated on the
// processor running and serialised on its command path. Host-side set-up and faults below.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_si91x_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

sl_status_t netproc_crypto_aes(const sl_si91x_aes_config_t* config, uint8_t* output);
sl_status_t netproc_crypto_hmac(const sl_si91x_hmac_config_t* config, uint8_t* output);
sl_status_t netproc_crypto_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest);
sl_status_t netproc_crypto_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);
sl_status_t netproc_crypto_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);
sl_status_t netproc_crypto_trng_entropy(void);
sl_status_t netproc_crypto_trng_program_key(const uint32_t* key, uint16_t key_length);
sl_status_t netproc_crypto_trng_get(uint8_t* data, uint16_t length);

/** Host side. The IV the wrap engine takes (the chip SDK's; default "Kp7rTz2mQx9vLw4s"). */
void netproc_crypto_set_wrap_iv(const uint8_t iv[SL_SI91X_WRAP_IV_SIZE]);
/** Host side. A chip without a wrap engine answers SL_STATUS_SI91X_WRAP_UNSUPPORTED. */
void netproc_crypto_set_wrap_supported(bool supported);
/** Host side. Makes the generator's output a function of seed (by default it is seeded from the host). */
void netproc_crypto_seed_trng(uint64_t seed);
/** Host side. The next successful call of the stand-in `call` (for example "sl_si91x_sha") gets its first
 * output byte inverted: a wrong result with status 0. false for a name that is not an accelerator. */
bool netproc_crypto_corrupt_next(const char* call);
/** Called by the stand-ins on success: applies an armed wrong result to output. */
void netproc_crypto_apply_corruption(const char* call, uint8_t* output, uint32_t length);

#ifdef __cplusplus
}
#endif
