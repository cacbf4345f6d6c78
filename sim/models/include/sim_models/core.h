// Test and fault-injection interface of the Cortex-M4 core peripheral models (NVIC, SCB, SysTick, DWT).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimFaultNmi = 2,
    SimFaultHardFault = 3,
    SimFaultMemManage = 4,
    SimFaultBusFault = 5,
    SimFaultUsageFault = 6,
} SimFault;

/** Sets CFSR (OR), MMFAR and BFAR as the fault would, then raises it. A configurable fault whose SHCSR enable
 * bit is clear escalates to HardFault (HFSR.FORCED), as the core does. Call from a firmware context: the
 * handler runs at once unless masked. */
void sim_core_inject_fault(SimFault fault, uint32_t cfsr, uint32_t mmfar, uint32_t bfar);

void sim_core_reset(void);
void sim_core_map(void);

#ifdef __cplusplus
}
#endif
