/*
 * Picks one of three masking methods at entry from the processor and scheduler state, and records
 * the choice so that exit undoes that same one.
 */
#include "critical.h"

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"

// Placed in RAM-resident code on the chip, beside the interrupt code.
#if defined(__arm__)
#define VORN_RAMFUNC __attribute__((section(".ramfunc")))
#else
#define VORN_RAMFUNC
#endif

VORN_RAMFUNC __VornCriticalInfo __vorn_critical_enter(void) {
    __VornCriticalInfo info;
    info.isrm = 0;
    info.from_isr = vorn_cpu_get_ipsr() != 0 || vorn_cpu_get_primask();
    info.kernel_running = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;

    if (info.from_isr) {
        info.isrm = vorn_cpu_get_basepri();
        vorn_cpu_set_basepri(VORN_KERNEL_BASEPRI_CEILING);
        vorn_cpu_isb();
        vorn_cpu_dsb();
    } else if (info.kernel_running) {
        vPortEnterCritical();
    } else {
        vorn_cpu_disable_irq();
    }
    return info;
}

VORN_RAMFUNC void __vorn_critical_exit(__VornCriticalInfo info) {
    if (info.from_isr) {
        vorn_cpu_set_basepri(info.isrm);
    } else if (info.kernel_running) {
        vPortExitCritical();
    } else {
        // This path was entered with PRIMASK clear, so enabling restores that state. A section
        // nested inside sees PRIMASK set, uses BASEPRI instead and leaves interrupts masked for
        // the outer one.
        vorn_cpu_enable_irq();
    }
}
