// What the kernel test image's start-up and cases share: semihosting output and exit, the test interrupt
// lines, and the core registers the cases touch.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- semihosting
void test_out(const char* text);
void test_out_u32(uint32_t value);
__attribute__((noreturn)) void test_exit(bool success);

// ---------------------------------------------------------------- interrupts
// Unused external lines of the machine, pended by software. Each runs the handler a case installs.
enum TestIrq : uint32_t {
    TestIrqAbove = 0,  // level 4: above the kernel ceiling
    TestIrqCeiling,    // level 5: the ceiling itself
    TestIrqWake,       // level 6: readies tasks
    TestIrqFpu,        // level 7: uses the FPU
    TestIrqCount,
};
#define TEST_IRQ_FIRST_LINE 24U

typedef void (*TestIsr)(void);
extern volatile TestIsr test_isr[TestIrqCount];
extern volatile uint32_t test_isr_count[TestIrqCount];

// Pends the line and returns once a handler it may preempt into has run.
void test_irq_pend(TestIrq irq);
uint8_t test_irq_level(TestIrq irq);

#define TEST_NVIC_ISPR0 0xE000E200UL
#define TEST_SYSTICK_LOAD (*(volatile uint32_t*)0xE000E014UL)
#define TEST_SYSTICK_VAL (*(volatile uint32_t*)0xE000E018UL)

// The test's main, called by the reset handler.
int test_main(void);

#ifdef __cplusplus
}
#endif
