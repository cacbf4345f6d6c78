// Fakes of the random source for the platform-layer tests, which run the
// platform start without the crypto back end: each records its call. Tests
// that run the real curve code link the back end instead.

#include <crypto/CHIPCryptoPAL.h>
#include <tinycrypt/ecc.h>

#include "matter_test_support.h"

namespace chip {
namespace Crypto {
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    matter_fake_record("drbg");
    for (size_t i = 0; i < out_length; i++) out_buffer[i] = static_cast<uint8_t>(0xA5 + i);
    return CHIP_ERROR(g_fake_errors.drbg);
}
}  // namespace Crypto
}  // namespace chip

extern "C" void uECC_set_rng(uECC_RNG_Function rng_function) {
    (void)rng_function;
    matter_fake_record("rng_hook");
}
