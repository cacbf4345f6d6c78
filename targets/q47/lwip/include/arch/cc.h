/*
 * Compiler and platform glue for lwIP, shared by the q47 and sim builds.
 *
 * lwIP's arch.h includes this first. Types come from <stdint.h> and
 * <inttypes.h>, errno from the C library (newlib on the chip, glibc on the
 * host); only diagnostics, assertions, randomness and byte swapping are ours.
 */
#ifndef KELU_LWIP_ARCH_CC_H
#define KELU_LWIP_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stops the system through the runtime's crash routine, carrying lwIP's own
 * assertion text (for example "failed to create tcpip_thread mbox").
 * Defined by the runtime.
 */
__attribute__((noreturn)) void vorn_lwip_assert(const char* message);

/*
 * 32 bits from the hardware random generator. lwIP draws on it for the
 * first ephemeral UDP/TCP port and for the MLD and neighbour-discovery
 * report delays, which must differ between devices on one link.
 * Defined by the runtime.
 */
uint32_t vorn_lwip_rand(void);

#ifdef __cplusplus
}
#endif

/* Both targets are little-endian; lwIP's arch.h defaults BYTE_ORDER to it. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "lwIP is configured for a little-endian target"
#endif

/* Single instructions on both targets instead of def.c's shifts. */
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))

/* errno and its values from the C library. */
#define LWIP_ERRNO_STDINCLUDE 1

/*
 * LWIP_DEBUG stays off, so diagnostics only come from the statistics dump,
 * which the firmware does not use (netstat reads lwip_stats directly).
 * Dropping them keeps lwIP free of a printf dependency.
 */
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
    } while (0)

#define LWIP_PLATFORM_ASSERT(message) vorn_lwip_assert(message)

#define LWIP_RAND() (vorn_lwip_rand())

#endif /* KELU_LWIP_ARCH_CC_H */
