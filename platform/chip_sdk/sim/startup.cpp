// Simulator stand-ins of the chip SDK's start-up.
//
// RSI_Default_Reset_Handler: the host process has loaded .data and cleared .bss and has run the static
// constructors already; the chip's power domains and FPU need nothing. What is left is the call of the
// firmware's entry.
//
// sl_mbedtls_init: the SDK creates its key-slot mutex under the scheduler lock, through the OS adapter (the
// CMSIS-RTOS2 calls of lib/sl_glue), as the SDK itself does.
#include <stdint.h>

#include "FreeRTOS.h"
#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "cmsis_os2.h"
#include "task.h"

extern "C" {
int32_t chip_sdk_sim_enter_mbedtls(void);
}

namespace {

osMutexId_t g_key_slot_mutex = nullptr;

}  // namespace

extern "C" {

void RSI_Default_Reset_Handler(void) {
    kelu_firmware_main();
    for (;;) {
    }
}

void sl_mbedtls_init(void) {
    if (chip_sdk_sim_enter_mbedtls() != 0) return;
    configASSERT(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED);
    const int32_t lock = osKernelLock();
    g_key_slot_mutex = osMutexNew(nullptr);
    osKernelRestoreLock(lock);
    configASSERT(g_key_slot_mutex != nullptr);
}

void* chip_sdk_sim_key_slot_mutex(void) {
    return g_key_slot_mutex;
}

}  // extern "C"
