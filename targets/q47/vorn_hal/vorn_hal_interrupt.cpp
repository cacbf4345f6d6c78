/*
 * Connects the processor's exceptions to the rest of the system. Five interrupt lines go through a
 * table of handler and context pairs: vorn_hal_interrupt_set_isr_ex fills a slot and enables its
 * line, and the line's IRQ handler then calls interrupt_dispatch with the slot's id. Fault
 * handlers read the status registers, name the cause and end in vorn_crash. SysTick and the
 * dispatched handlers add their cycles to one shared counter.
 */
#include "vorn_hal_interrupt.h"

#include "check.h"
#include "log.h"
#include "vorn_hal_core.h"
#include "vorn_hal_cortex.h"
#include "vorn_hal_os.h"
#include "vorn_hal_ramfunc.h"

#define VORN_HAL_INTERRUPT_TAG "VornHalInterrupt"

namespace {

// The spelling is the module's historical one; other code knows the name.
struct VornHalIterrupt {
    // Indexed by VornHalInterruptId; a null isr marks a free slot. Static storage starts zeroed,
    // so every slot is free before the first registration.
    VornHalInterruptISRPair isr[VornHalInterruptIdMax];
    uint32_t counter_time_in_isr_total;
};

VornHalIterrupt vorn_hal_interrupt;

// Registered handlers get levels 4 to 13, so SVCall at 0 can preempt them all and PendSV at 15
// waits until they are done.
constexpr uint32_t kLevelSvcall = 0;
constexpr uint32_t kLevelPendsv = 15;
constexpr int32_t kLevelOfNormal = 10;
// Every RAM address lies below this, so a valid MemManage address below it
// is reported as a null dereference.
constexpr uint32_t kNullRegionEnd = 0x100000u;

VORN_HAL_RAMFUNC void interrupt_dispatch(VornHalInterruptId id);
// Text of each set CFSR bit, in the order the fault report lists them.
struct FaultBit {
    uint32_t mask;
    const char* text;
};

constexpr FaultBit bus_fault_bits[] = {
    {SCB_CFSR_LSPERR, " - lazy stacking for exception entry\r\n"},
    {SCB_CFSR_STKERR, " - stacking for exception entry\r\n"},
    {SCB_CFSR_UNSTKERR, " - unstacking for exception return\r\n"},
    {SCB_CFSR_IMPRECISERR, " - imprecise data access\r\n"},
    {SCB_CFSR_PRECISERR, " - precise data access\r\n"},
    {SCB_CFSR_IBUSERR, " - instruction\r\n"},
};

constexpr FaultBit usage_fault_bits[] = {
    {SCB_CFSR_DIVBYZERO, " - division by zero\r\n"}, {SCB_CFSR_UNALIGNED, " - unaligned access\r\n"},
    {SCB_CFSR_NOCP, " - no coprocessor\r\n"},        {SCB_CFSR_INVPC, " - invalid PC\r\n"},
    {SCB_CFSR_INVSTATE, " - invalid state\r\n"},     {SCB_CFSR_UNDEFINSTR, " - undefined instruction\r\n"},
};

// Several bits can be set at once, and each prints its own line; with none set nothing is printed.
VORN_HAL_RAMFUNC void interrupt_put_fault_bits(uint32_t cfsr, const FaultBit* bits, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if ((cfsr & bits[i].mask) != 0) vorn_log_puts(bits[i].text);
    }
}

VORN_HAL_RAMFUNC void interrupt_dispatch(VornHalInterruptId id) {
    // Works on a copy of the pair, so a handler that removes its own slot does not change the call
    // in progress.
    const VornHalInterruptISRPair pair = vorn_hal_interrupt.isr[id];
    vorn_check(pair.isr != nullptr);
    // The unsigned difference stays right when the cycle counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 0x20.
    const uint32_t start = vorn_hal_cortex_get_cycles();
    pair.isr(pair.context);
    vorn_hal_interrupt.counter_time_in_isr_total += vorn_hal_cortex_get_cycles() - start;
}

}  // namespace

const uint8_t vorn_hal_interrupt_irqn[VornHalInterruptIdMax] = {2, 3, 4, 5, 49};

void vorn_hal_interrupt_init(void) {
    vorn_hal_core_scb_set_level(SCB_EXC_SVCALL, kLevelSvcall);
    vorn_hal_core_scb_set_level(SCB_EXC_PENDSV, kLevelPendsv);
    // Without these enable bits the three faults would escalate to HardFault, and their detailed
    // reports would never run.
    vorn_hal_reg_set32(SCB_SHCSR, SCB_SHCSR_USGFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_MEMFAULTENA);
    vorn_log_print_format(VornLogLevelInfo, VORN_HAL_INTERRUPT_TAG, "Init OK");
}

void vorn_hal_interrupt_set_isr_ex(VornHalInterruptId id, VornHalInterruptPriority priority,
                                   VornHalInterruptISR isr, void* context) {
    vorn_check((unsigned)id < VornHalInterruptIdMax);
    // The values 4 and 5 lie between Highest and KamiSama and are refused.
    vorn_check((priority >= VornHalInterruptPriorityLowest && priority <= VornHalInterruptPriorityHighest) ||
               priority == VornHalInterruptPriorityKamiSama);
    const uint32_t line = vorn_hal_interrupt_irqn[id];
    // Signed arithmetic, as priorities may be negative: Lowest gives 10 - (-3) = 13, Highest 10 -
    // 3 = 7, KamiSama 10 - 6 = 4.
    const uint32_t level = (uint32_t)(kLevelOfNormal - (int32_t)priority);
    if (isr == nullptr) {
        // The line is silenced before the slot is emptied, because interrupt_dispatch treats a
        // null isr as fatal.
        vorn_hal_core_nvic_disable(line);
        vorn_hal_core_nvic_clear_pending(line);
        vorn_hal_interrupt.isr[id].isr = nullptr;
        vorn_hal_interrupt.isr[id].context = context;
        return;
    }
    // Replacing a handler takes two calls: remove the old one with a null isr, then register the
    // new one.
    vorn_check(vorn_hal_interrupt.isr[id].isr == nullptr);
    vorn_hal_interrupt.isr[id].isr = isr;
    vorn_hal_interrupt.isr[id].context = context;
    // The pair has to be in memory before the line is enabled, since the interrupt may fire at
    // once.
    vorn_hal_core_dmb();
    // Drops a request left from before the registration, so the new handler does not start with a
    // stale event.
    vorn_hal_core_nvic_clear_pending(line);
    vorn_hal_core_nvic_set_level(line, level);
    vorn_hal_core_nvic_enable(line);
}

void vorn_hal_interrupt_set_isr(VornHalInterruptId id, VornHalInterruptISR isr, void* context) {
    vorn_hal_interrupt_set_isr_ex(id, VornHalInterruptPriorityNormal, isr, context);
}

uint32_t vorn_hal_interrupt_get_time_in_isr_total(void) {
    return vorn_hal_interrupt.counter_time_in_isr_total;
}

extern "C" {

VORN_HAL_RAMFUNC void NMI_Handler(void) {
    vorn_crash("NMIHandler");
}

VORN_HAL_RAMFUNC void HardFault_Handler(void) {
    vorn_crash("HardFault");
}

// The checks have no else branches and rely on vorn_crash not returning. A valid address of 0x10
// is below kNullRegionEnd and counts as a null dereference; 0x20001000 is reported as an MPU
// fault.
VORN_HAL_RAMFUNC void MemManage_Handler(void) {
    const uint32_t cfsr = vorn_hal_reg_read32(SCB_CFSR);
    if ((cfsr & SCB_CFSR_MMARVALID) != 0) {
        if (vorn_hal_reg_read32(SCB_MMFAR) < kNullRegionEnd) vorn_crash("NULL pointer dereference");
        vorn_crash("MPU fault, possibly stack overflow");
    }
    if ((cfsr & SCB_CFSR_MSTKERR) != 0) vorn_crash("MemManage fault, possibly stack overflow");
    vorn_crash("MemManage");
}

VORN_HAL_RAMFUNC void BusFault_Handler(void) {
    const uint32_t cfsr = vorn_hal_reg_read32(SCB_CFSR);
    vorn_log_puts("\r\n\e[0;31mBus fault:\r\n");
    interrupt_put_fault_bits(cfsr, bus_fault_bits, sizeof bus_fault_bits / sizeof bus_fault_bits[0]);
    // BFAR holds the faulting address only while this bit is set.
    if ((cfsr & SCB_CFSR_BFARVALID) != 0) {
        const uint32_t bfar = vorn_hal_reg_read32(SCB_BFAR);
        vorn_log_puts(" -- at 0x");
        vorn_log_puthex32(bfar);
        vorn_log_puts("\r\n");
        if (bfar == 0) vorn_log_puts(" -- NULL pointer dereference");
    }
    vorn_log_puts("\e[0m\r\n");
    vorn_crash("BusFault");
}

VORN_HAL_RAMFUNC void UsageFault_Handler(void) {
    const uint32_t cfsr = vorn_hal_reg_read32(SCB_CFSR);
    vorn_log_puts("\r\n\e[0;31mUsage fault\r\n");
    interrupt_put_fault_bits(cfsr, usage_fault_bits, sizeof usage_fault_bits / sizeof usage_fault_bits[0]);
    // Printed for every usage fault, a division by zero included.
    vorn_log_puts("possible stack overflow\r\n");
    vorn_log_puts("\e[0m");
    vorn_crash("UsageFault");
}

VORN_HAL_RAMFUNC void DebugMon_Handler(void) {}

// SysTick has no slot, so it does its own cycle count instead of going through interrupt_dispatch.
VORN_HAL_RAMFUNC void SysTick_Handler(void) {
    const uint32_t start = vorn_hal_cortex_get_cycles();
    vorn_hal_os_tick();
    vorn_hal_interrupt.counter_time_in_isr_total += vorn_hal_cortex_get_cycles() - start;
}

VORN_HAL_RAMFUNC void IRQ002_Handler(void) {
    interrupt_dispatch(VornHalInterruptIdTimer0);
}

VORN_HAL_RAMFUNC void IRQ003_Handler(void) {
    interrupt_dispatch(VornHalInterruptIdTimer1);
}

VORN_HAL_RAMFUNC void IRQ004_Handler(void) {
    interrupt_dispatch(VornHalInterruptIdTimer2);
}

VORN_HAL_RAMFUNC void IRQ005_Handler(void) {
    interrupt_dispatch(VornHalInterruptIdTimer3);
}

VORN_HAL_RAMFUNC void IRQ049_Handler(void) {
    interrupt_dispatch(VornHalInterruptIdQEI);
}

// Lines the system does not use: they return at once.
#define VORN_HAL_EMPTY_HANDLER(name) \
    VORN_HAL_RAMFUNC void name(void) {}
// The number is pasted as text, never evaluated, so 008 is fine here and the leading zeros reach
// the name: IRQ008_Handler.
#define VORN_HAL_EMPTY_LINE(n) VORN_HAL_EMPTY_HANDLER(IRQ##n##_Handler)
VORN_HAL_EMPTY_LINE(006)
VORN_HAL_EMPTY_LINE(007)
VORN_HAL_EMPTY_LINE(008)
VORN_HAL_EMPTY_LINE(009)
VORN_HAL_EMPTY_LINE(011)
VORN_HAL_EMPTY_LINE(013)
VORN_HAL_EMPTY_LINE(014)
VORN_HAL_EMPTY_LINE(015)
VORN_HAL_EMPTY_LINE(016)
VORN_HAL_EMPTY_LINE(017)
VORN_HAL_EMPTY_LINE(020)
VORN_HAL_EMPTY_LINE(022)
VORN_HAL_EMPTY_LINE(023)
VORN_HAL_EMPTY_LINE(024)
VORN_HAL_EMPTY_LINE(025)
VORN_HAL_EMPTY_LINE(026)
VORN_HAL_EMPTY_LINE(027)
VORN_HAL_EMPTY_LINE(028)
VORN_HAL_EMPTY_LINE(029)
VORN_HAL_EMPTY_LINE(034)
VORN_HAL_EMPTY_HANDLER(HIF1_IRQHandler) /* line 35 */
VORN_HAL_EMPTY_HANDLER(HIF2_IRQHandler) /* line 36 */
VORN_HAL_EMPTY_LINE(037)
VORN_HAL_EMPTY_LINE(041)
VORN_HAL_EMPTY_LINE(042)
VORN_HAL_EMPTY_LINE(044)
VORN_HAL_EMPTY_LINE(046)
VORN_HAL_EMPTY_LINE(048)
VORN_HAL_EMPTY_LINE(060)
VORN_HAL_EMPTY_LINE(061)
VORN_HAL_EMPTY_LINE(062)
VORN_HAL_EMPTY_LINE(064)
VORN_HAL_EMPTY_LINE(066)
VORN_HAL_EMPTY_LINE(068)
VORN_HAL_EMPTY_LINE(069)
VORN_HAL_EMPTY_LINE(071)
VORN_HAL_EMPTY_LINE(072)
VORN_HAL_EMPTY_LINE(073)

}  // extern "C"
