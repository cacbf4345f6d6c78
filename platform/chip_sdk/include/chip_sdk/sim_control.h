// Simulator only: observation and failure injection of the chip SDK stand-ins.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipSdkSimCallSystemCoreClockUpdate,
    ChipSdkSimCallM4SocClkConfig,
    ChipSdkSimCallSocPllTurnOn,
    ChipSdkSimCallSetSocPllFreq,
    ChipSdkSimCallIntfPllTurnOn,
    ChipSdkSimCallSetIntfPllFreq,
    ChipSdkSimCallXtalTurnOn,
    ChipSdkSimCallMbedtlsInit,
    ChipSdkSimCallCount,
} ChipSdkSimCall;

/** Forgets the recorded calls and the injected failures; the core runs on the reference clock again. */
void chip_sdk_sim_reset(void);
/** The next call of `call` returns `error` (a non-zero rsi_error_t) without acting. */
void chip_sdk_sim_fail_next(ChipSdkSimCall call, int32_t error);
/** The key-slot mutex sl_mbedtls_init created through the OS adapter (a VornMutex), or null. */
void* chip_sdk_sim_key_slot_mutex(void);
size_t chip_sdk_sim_call_count(void);
ChipSdkSimCall chip_sdk_sim_call(size_t index);
const char* chip_sdk_sim_call_name(ChipSdkSimCall call);

#ifdef __cplusplus
}

/** The firmware's entry, which RSI_Default_Reset_Handler calls: main.cpp built with
 * -Dmain=kelu_firmware_main, so it keeps C++ linkage. */
int kelu_firmware_main();
#endif
