// Architecture facts of the simulator's virtual Cortex-M4: the same types and interrupt model as the chip,
// with the core registers reached through the virtual CPU.
#pragma once

#include <stdint.h>

#include "vcpu/vcpu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portSTACK_GROWTH (-1)
#define portBYTE_ALIGNMENT 8
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portTICK_TYPE_IS_ATOMIC 1

// ---------------------------------------------------------------- scheduling
// A yield pends PendSV; it is taken as soon as nothing masks it, so a yield asked inside a critical section
// or an ISR happens when that ends.
#define portYIELD() vcpu_pend_sv()
#define portYIELD_WITHIN_API() portYIELD()
#define portEND_SWITCHING_ISR(xSwitchRequired)         \
    do {                                               \
        if ((xSwitchRequired) != pdFALSE) portYIELD(); \
    } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

// ---------------------------------------------------------------- critical sections
void vPortEnterCritical(void);
void vPortExitCritical(void);
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t ulNewMaskValue);
void vPortValidateInterruptPriority(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portDISABLE_INTERRUPTS() vPortSetBASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY)
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() vPortValidateInterruptPriority()
#define xPortIsInsideInterrupt() ((BaseType_t)(vcpu_get_ipsr() != 0))

// ---------------------------------------------------------------- the rest
#define portREAD_CYCLE_COUNTER() vcpu_dwt_cyccnt()
// Sleeps until an interrupt; in stepped time a wait that nothing can end is reported as a deadlock.
void vPortIdleWait(void);
#define portIDLE_TASK_WAIT() vPortIdleWait()
#define portNOP()
#define portMEMORY_BARRIER() __asm volatile("" ::: "memory")
#define portGET_HIGHEST_PRIORITY(uxTopPriority, uxReadyPriorities) \
    uxTopPriority = (31UL - (UBaseType_t)__builtin_clz((uint32_t)(uxReadyPriorities)))

// The tick: called by the SysTick handler once the scheduler has started.
void xPortSysTickHandler(void);

#ifdef __cplusplus
}
#endif
