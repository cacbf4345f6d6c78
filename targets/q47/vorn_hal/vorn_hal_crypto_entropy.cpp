// mbed TLS's entropy source (MBEDTLS_ENTROPY_HARDWARE_ALT): the network processor's true random number
// generator. It only seeds DRBGs (PSA's, and the key generator's), so the processor must be running
// whenever mbed TLS seeds one.
#include "mbedtls/entropy_poll.h"
#include "vorn_hal_crypto.h"

extern "C" int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen) {
    (void)data;
    *olen = 0;
    while (*olen < len) {
        size_t n = len - *olen;
        if (n > VORN_HAL_CRYPTO_RANDOM_MAX) n = VORN_HAL_CRYPTO_RANDOM_MAX;
        if (vorn_hal_crypto_gen_random_buf(output + *olen, n) != VornHalCryptoStatusOk) return -1;
        *olen += n;
    }
    return 0;
}
