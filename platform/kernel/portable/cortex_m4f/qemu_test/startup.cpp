// Start-up of the kernel test image on mps2-an386: vector table, reset (data and RAM code copied, bss
// cleared, FPU and cycle counter on), fault handlers that report and stop QEMU, semihosting output.
#include <stddef.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"
#include "test_support.h"

extern "C" {
extern uint32_t __data_start__[], __data_end__[], __data_load__[], __bss_start__[], __bss_end__[];
extern uint32_t __stack_top[];
void Reset_Handler(void);
}

// The machine's core clock: SysTick counts it.
uint32_t SystemCoreClock = 25000000UL;  // declared extern "C" by the kernel configuration

volatile TestIsr test_isr[TestIrqCount];
volatile uint32_t test_isr_count[TestIrqCount];

// ---------------------------------------------------------------- semihosting
#define SEMIHOSTING_SYS_WRITE0 0x04
#define SEMIHOSTING_SYS_EXIT 0x18
#define SEMIHOSTING_APPLICATION_EXIT 0x20026
#define SEMIHOSTING_RUNTIME_ERROR 0x20023

static uint32_t prvSemihost(uint32_t ulOp, const void* pvArg) {
    register uint32_t r0 __asm__("r0") = ulOp;
    register const void* r1 __asm__("r1") = pvArg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void test_out(const char* text) {
    (void)prvSemihost(SEMIHOSTING_SYS_WRITE0, text);
}

void test_out_u32(uint32_t value) {
    char buf[11];
    size_t i = sizeof buf - 1;
    buf[i] = '\0';
    do {
        buf[--i] = (char)('0' + value % 10U);
        value /= 10U;
    } while (value != 0U);
    test_out(&buf[i]);
}

void test_exit(bool success) {
    // The 32-bit form: the reason alone, which QEMU turns into exit status 0 or 1.
    (void)prvSemihost(SEMIHOSTING_SYS_EXIT, (const void*)(uintptr_t)(success ? SEMIHOSTING_APPLICATION_EXIT
                                                                             : SEMIHOSTING_RUNTIME_ERROR));
    for (;;) {
    }
}

// ---------------------------------------------------------------- interrupts
static const uint8_t ucTestLevel[TestIrqCount] = {4, 5, 6, 7};

uint8_t test_irq_level(TestIrq irq) {
    return ucTestLevel[irq];
}

void test_irq_pend(TestIrq irq) {
    *(volatile uint32_t*)TEST_NVIC_ISPR0 = 1UL << (TEST_IRQ_FIRST_LINE + (uint32_t)irq);
    __asm volatile("dsb" ::: "memory");
    __asm volatile("isb");
}

template <TestIrq irq>
static void prvTestIrqHandler(void) {
    test_isr_count[irq] = test_isr_count[irq] + 1U;
    const TestIsr isr = test_isr[irq];
    if (isr != nullptr) isr();
}

// ---------------------------------------------------------------- faults
static void prvFault(const char* name) {
    test_out("\nFAULT: ");
    test_out(name);
    test_out("\n");
    test_exit(false);
}
static void prvNmi(void) {
    prvFault("NMI");
}
static void prvHardFault(void) {
    prvFault("HardFault");
}
static void prvMemManage(void) {
    prvFault("MemManage");
}
static void prvBusFault(void) {
    prvFault("BusFault");
}
static void prvUsageFault(void) {
    prvFault("UsageFault");
}
static void prvUnexpected(void) {
    prvFault("unexpected exception");
}
static void prvSysTick(void) {
    xPortSysTickHandler();
}

typedef void (*Vector)(void);

__attribute__((section(".isr_vector"), used)) const Vector xVectors[16 + 32] = {
    (Vector)(uintptr_t)__stack_top,
    Reset_Handler,
    prvNmi,
    prvHardFault,
    prvMemManage,
    prvBusFault,
    prvUsageFault,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    SVC_Handler,
    prvUnexpected,
    prvUnexpected,
    PendSV_Handler,
    prvSysTick,
    // external lines 0..23: unused
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    // lines 24..27: the test lines
    prvTestIrqHandler<TestIrqAbove>,
    prvTestIrqHandler<TestIrqCeiling>,
    prvTestIrqHandler<TestIrqWake>,
    prvTestIrqHandler<TestIrqFpu>,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
    prvUnexpected,
};

// ---------------------------------------------------------------- reset
extern "C" void Reset_Handler(void) {
    // Copy and clear word by word: nothing here may use the FPU before it is switched on.
    for (uint32_t *pulSrc = __data_load__, *pulDst = __data_start__; pulDst < __data_end__;)
        *pulDst++ = *pulSrc++;
    for (uint32_t* pulDst = __bss_start__; pulDst < __bss_end__;) *pulDst++ = 0U;

    *(volatile uint32_t*)0xE000ED88UL |= 0xFUL << 20;  // CPACR: CP10 and CP11 full access
    *(volatile uint32_t*)0xE000EDFCUL |= 1UL << 24;    // DEMCR.TRCENA
    *(volatile uint32_t*)0xE0001000UL |= 1UL;          // DWT CYCCNTENA
    __asm volatile("dsb\n isb" ::: "memory");

    for (uint32_t i = 0; i < TestIrqCount; i++) {
        const uint32_t ulLine = TEST_IRQ_FIRST_LINE + i;
        ((volatile uint8_t*)0xE000E400UL)[ulLine] = (uint8_t)(ucTestLevel[i] << (8 - configPRIO_BITS));
        *(volatile uint32_t*)0xE000E100UL = 1UL << ulLine;  // ISER0
    }
    test_exit(test_main() == 0);
}
