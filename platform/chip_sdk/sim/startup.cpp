// Simulator stand-ins of the chip SDK's start-up.
//
// RSI_Default_Reset_Handler: the host process has loaded .data and cleared .bss and has run the static
// constructors already; the chip's power domains and FPU need nothing. What is left is the call of the
// firmware's entry.
//
// sl_mbedtls_init: the SDK creates its key-slot mutex under the scheduler lock, through the OS adapter when
// one is linked (the CMSIS-RTOS2 calls), else straight from the kernel.
#include <stdint.h>

#include "FreeRTOS.h"
#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "semphr.h"
#include "task.h"

extern "C" {
int32_t chip_sdk_sim_enter_mbedtls(void);
__attribute__((weak)) int32_t osKernelLock(void);
__attribute__((weak)) int32_t osKernelRestoreLock(int32_t lock);
__attribute__((weak)) void* osMutexNew(const void* attributes);
}

namespace {

void* g_key_slot_mutex = nullptr;
StaticSemaphore_t g_key_slot_mutex_storage;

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
    if (osMutexNew != nullptr && osKernelLock != nullptr && osKernelRestoreLock != nullptr) {
        const int32_t lock = osKernelLock();
        g_key_slot_mutex = osMutexNew(nullptr);
        osKernelRestoreLock(lock);
    } else {
        vTaskSuspendAll();
        g_key_slot_mutex = xSemaphoreCreateMutexStatic(&g_key_slot_mutex_storage);
        (void)xTaskResumeAll();
    }
    configASSERT(g_key_slot_mutex != nullptr);
}

}  // extern "C"
