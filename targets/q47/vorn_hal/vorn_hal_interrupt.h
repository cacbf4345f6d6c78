#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Interrupt lines that other modules register at run time. */
typedef enum {
    VornHalInterruptIdTimer0 = 0,
    VornHalInterruptIdTimer1 = 1,
    VornHalInterruptIdTimer2 = 2,
    VornHalInterruptIdTimer3 = 3,
    VornHalInterruptIdQEI = 4,
    VornHalInterruptIdMax = 5,
} VornHalInterruptId;

/** Relative priority; the preemption level is 10 - priority (smaller
 * preempts). KamiSama (level 4) runs above the kernel's mask and must not
 * call the runtime. */
typedef enum {
    VornHalInterruptPriorityLowest = -3,
    VornHalInterruptPriorityLower = -2,
    VornHalInterruptPriorityLow = -1,
    VornHalInterruptPriorityNormal = 0,
    VornHalInterruptPriorityHigh = 1,
    VornHalInterruptPriorityHigher = 2,
    VornHalInterruptPriorityHighest = 3,
    VornHalInterruptPriorityKamiSama = 6,
} VornHalInterruptPriority;

typedef void (*VornHalInterruptISR)(void* context);

typedef struct {
    VornHalInterruptISR isr;
    void* context;
} VornHalInterruptISRPair;

/** Interrupt line of each id. */
extern const uint8_t vorn_hal_interrupt_irqn[VornHalInterruptIdMax];

/** SVCall level 0, PendSV level 15, usage/bus/memory-management faults on;
 * logs "Init OK". Once, in "Init". */
void vorn_hal_interrupt_init(void);

/** Registers (isr non-null) or removes (isr null) a slot's handler. Thread
 * context. Fatal: id above 4, a priority outside -3..3 that is not KamiSama,
 * registering into a filled slot. */
void vorn_hal_interrupt_set_isr_ex(VornHalInterruptId id, VornHalInterruptPriority priority,
                                   VornHalInterruptISR isr, void* context);
/** The same at priority Normal. */
void vorn_hal_interrupt_set_isr(VornHalInterruptId id, VornHalInterruptISR isr, void* context);

/** Processor cycles spent in the dispatched handlers (SysTick and the
 * slots; wraps). Any context, no lock. */
uint32_t vorn_hal_interrupt_get_time_in_isr_total(void);

/** The name of an exception number (interrupt line n is n + 16), or null. */
const char* vorn_hal_interrupt_get_name(uint8_t exception_number);

/** Handlers, named as the vector table names them. */
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void SysTick_Handler(void);
void IRQ002_Handler(void);
void IRQ003_Handler(void);
void IRQ004_Handler(void);
void IRQ005_Handler(void);
void IRQ049_Handler(void);

#ifdef __cplusplus
}
#endif
