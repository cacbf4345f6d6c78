// Architecture facts of the Cortex-M4F (ARMv7-M with the single-precision FPU): types, yield through PendSV,
// critical sections on BASEPRI, and the core registers the kernel and the runtime read.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portSTACK_GROWTH (-1)
// AAPCS: the stack pointer is 8-byte aligned at every public interface, and so at a task's first entry.
#define portBYTE_ALIGNMENT 8
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portTICK_TYPE_IS_ATOMIC 1

// ---------------------------------------------------------------- core registers
#define portNVIC_ICSR_REG (*(volatile uint32_t*)0xE000ED04UL)
#define portNVIC_PENDSVSET_BIT (1UL << 28)
#define portNVIC_VECTACTIVE_MASK 0x1FFUL
#define portDWT_CYCCNT_REG (*(volatile uint32_t*)0xE0001004UL)

// ---------------------------------------------------------------- scheduling
// A yield pends PendSV, the least urgent exception: it is taken as soon as nothing masks it, so a yield asked
// inside a critical section or an ISR happens when that ends. The barriers make it take effect before the
// next instruction when nothing masks it.
#define portYIELD()                                 \
    do {                                            \
        portNVIC_ICSR_REG = portNVIC_PENDSVSET_BIT; \
        __asm volatile("dsb" ::: "memory");         \
        __asm volatile("isb");                      \
    } while (0)
#define portYIELD_WITHIN_API() portYIELD()
#define portEND_SWITCHING_ISR(xSwitchRequired)         \
    do {                                               \
        if ((xSwitchRequired) != pdFALSE) portYIELD(); \
    } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

// ---------------------------------------------------------------- critical sections
// Kernel-aware interrupts (level 5 and below in urgency) are masked by BASEPRI, never by PRIMASK: the levels
// 0 to 4 keep running inside every kernel critical section.
void vPortEnterCritical(void);
void vPortExitCritical(void);
void vPortValidateInterruptPriority(void);

static inline __attribute__((always_inline)) uint32_t ulPortRaiseBASEPRI(void) {
    uint32_t ulOriginal;
    uint32_t ulNew = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    __asm volatile(
        "mrs %0, basepri\n"
        "msr basepri, %1\n"
        "isb\n"
        "dsb\n"
        : "=&r"(ulOriginal)
        : "r"(ulNew)
        : "memory");
    return ulOriginal;
}

static inline __attribute__((always_inline)) void vPortSetBASEPRI(uint32_t ulNewMaskValue) {
    __asm volatile("msr basepri, %0" ::"r"(ulNewMaskValue) : "memory");
}

static inline __attribute__((always_inline)) void vPortRaiseBASEPRI(void) {
    (void)ulPortRaiseBASEPRI();
}

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portDISABLE_INTERRUPTS() vPortRaiseBASEPRI()
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() vPortValidateInterruptPriority()

// The active exception number (IPSR): non-zero in any handler.
static inline __attribute__((always_inline)) BaseType_t xPortIsInsideInterrupt(void) {
    uint32_t ulIpsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ulIpsr));
    return (BaseType_t)(ulIpsr != 0U);
}

// ---------------------------------------------------------------- the rest
// DWT CYCCNT; the hardware layer starts it before the scheduler runs.
#define portREAD_CYCLE_COUNTER() (portDWT_CYCCNT_REG)
#define portIDLE_TASK_WAIT()                \
    do {                                    \
        __asm volatile("dsb" ::: "memory"); \
        __asm volatile("wfi");              \
        __asm volatile("isb");              \
    } while (0)
#define portNOP() __asm volatile("nop")
#define portMEMORY_BARRIER() __asm volatile("" ::: "memory")
#define portGET_HIGHEST_PRIORITY(uxTopPriority, uxReadyPriorities) \
    uxTopPriority = (31UL - (UBaseType_t)__builtin_clz((uint32_t)(uxReadyPriorities)))

// The tick: called by the SysTick handler of the hardware layer once the scheduler has started.
void xPortSysTickHandler(void);
// The kernel's exception handlers, named as the vector table names them.
void SVC_Handler(void);
void PendSV_Handler(void);

#ifdef __cplusplus
}
#endif
