// Chip SDK: start-up. The reset handler copies the RAM image, clears .bss, initialises the chip's power
// domains and FPU, runs the static constructors and calls main. sl_mbedtls_init connects mbed TLS's mutexes
// to the OS adapter and creates the key-slot mutex; it must run with the scheduler started.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void RSI_Default_Reset_Handler(void);
void sl_mbedtls_init(void);

#ifdef __cplusplus
}
#endif
