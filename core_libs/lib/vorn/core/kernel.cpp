#include "kernel.h"

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "vorn_hal_cortex.h"

static bool kernel_in_handler_or_masked(void) {
    return vorn_cpu_get_ipsr() != 0 || vorn_cpu_get_primask();
}

bool vorn_kernel_is_irq_or_masked(void) {
    if (vorn_cpu_get_ipsr() != 0) return true;
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && vorn_cpu_get_primask();
}

bool vorn_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

int32_t vorn_kernel_lock(void) {
    vorn_check(!kernel_in_handler_or_masked());
    switch (xTaskGetSchedulerState()) {
        case taskSCHEDULER_RUNNING:
            vTaskSuspendAll();
            return 0;
        case taskSCHEDULER_SUSPENDED:
            return 1;
        default:
            return VornStatusError;
    }
}

// Puts the scheduler back into the state a lock reported. Restoring 1 never
// adds a level to a suspension that is already there, and restoring 0 to a
// running scheduler changes nothing: either would leave nested lock/restore
// pairs unbalanced.
int32_t vorn_kernel_restore_lock(int32_t lock) {
    vorn_check(!kernel_in_handler_or_masked());
    BaseType_t state = xTaskGetSchedulerState();
    if (state == taskSCHEDULER_NOT_STARTED) return VornStatusError;

    if (lock == 1) {
        if (state == taskSCHEDULER_RUNNING) vTaskSuspendAll();
        return 1;
    }
    if (lock == 0) {
        if (state == taskSCHEDULER_SUSPENDED) (void)xTaskResumeAll();
        return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 0 : VornStatusError;
    }
    return VornStatusError;
}

uint32_t vorn_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t vorn_get_tick(void) {
    return vorn_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint32_t vorn_ms_to_ticks(uint32_t ms) {
    return ms;
}

void vorn_delay_tick(uint32_t ticks) {
    vorn_check(!kernel_in_handler_or_masked());
    vorn_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

// The spin is cut into whole seconds: the cycle counter's spin has a bound
// and ms * 1000 would wrap in 32 bits.
static void kernel_spin_ms(uint32_t ms) {
    while (ms > 1000) {
        vorn_delay_us(1000u * 1000u);
        ms -= 1000;
    }
    if (ms != 0) vorn_delay_us(ms * 1000u);
}

void vorn_delay_ms(uint32_t ms) {
    if (kernel_in_handler_or_masked() || !vorn_kernel_is_running()) {
        kernel_spin_ms(ms);
        return;
    }
    uint32_t ticks = ms;
    if (ms != 0 && ms != 0xFFFFFFFEu && ms != 0xFFFFFFFFu) {
        ticks = vorn_ms_to_ticks(ms) + 1;
    }
    vorn_delay_tick(ticks);
}

void vorn_delay_us(uint32_t us) {
    vorn_hal_cortex_delay_us(us);
}
