// What the firmware's runtime and random-number layer will provide to the
// dependencies, stood in for by the host.
#include <cstdio>
#include <cstdlib>

#include "arch/cc.h"
#include "mbedtls/entropy_poll.h"

// The chip's true random number generator, here the host's.
extern "C" int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen) {
    (void)data;
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) {
        return -1;
    }
    size_t got = std::fread(output, 1, len, f);
    std::fclose(f);
    *olen = got;
    return got == len ? 0 : -1;
}

extern "C" void vorn_lwip_assert(const char* message) {
    std::fprintf(stderr, "lwIP assertion: %s\n", message);
    std::abort();
}

extern "C" uint32_t vorn_lwip_rand(void) {
    uint32_t value = 0;
    size_t olen = 0;
    if (mbedtls_hardware_poll(nullptr, reinterpret_cast<unsigned char*>(&value), sizeof(value), &olen) != 0) {
        std::abort();
    }
    return value;
}
