// mbed TLS's entropy source for the Matter tests, which link mbed TLS's
// cipher layer (and through it PSA's generator) without the chip's crypto
// layer that defines it in the image: the host's generator.
#include <cstdio>

#include "mbedtls/entropy_poll.h"

extern "C" int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen) {
    (void)data;
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) return -1;
    const size_t got = std::fread(output, 1, len, f);
    std::fclose(f);
    *olen = got;
    return got == len ? 0 : -1;
}
