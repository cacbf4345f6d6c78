// The runtime's crash routine on an emulated Cortex-M4 (QEMU mps2-an386): a failed check made with known
// values in r0-r11 must report exactly those registers and the return address of the failing call, then
// halt with interrupts masked, its registers reloaded with the failure's.
//
// Two images: CRASH_TEST_DEBUGGER 0 halts in a wait-for-interrupt loop. Only a non-maskable interrupt can
// still run there: the board's watchdog raises one, and its handler checks where and how the core sleeps.
// CRASH_TEST_DEBUGGER 1 sets the debugger-attached bit (a word of this image stands in for DHCSR, see
// VORN_CPU_DHCSR_ADDRESS) and halts at a breakpoint; with no debugger present that becomes a HardFault,
// whose handler sees what a debugger would: the breakpoint and the registers of the failure.
// Output and exit status go through semihosting.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "cpu.h"

#ifndef CRASH_TEST_DEBUGGER
#error "CRASH_TEST_DEBUGGER must be 0 or 1"
#endif

extern "C" {
extern uint32_t __data_start__[], __data_end__[], __data_load__[], __bss_start__[], __bss_end__[];
extern uint32_t __stack_top[];
void Reset_Handler(void);
void crash_test_fail(void);
extern const uint16_t crash_test_return[];
}

namespace {

constexpr uint32_t kRegisterBase = 0xC0DE0000u;  // r<n> holds kRegisterBase + n at the failure

// ---------------------------------------------------------------- semihosting
uint32_t semihost(uint32_t op, const void* argument) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void out(const char* text) {
    (void)semihost(0x04, text);  // SYS_WRITE0
}

void out_hex(uint32_t value) {
    char buf[9];
    for (int i = 7; i >= 0; i--) {
        buf[i] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
    buf[8] = '\0';
    out(buf);
}

[[noreturn]] void finish(bool success) {
    (void)semihost(0x18, (const void*)(uintptr_t)(success ? 0x20026u : 0x20023u));  // SYS_EXIT
    for (;;) {
    }
}

// ---------------------------------------------------------------- what the crash routine calls
char g_report[2048];
size_t g_report_size;
volatile bool g_halting;  // vorn_hal_debug_enable ran: the next instructions are the halt
uint32_t g_failures;

void check(bool condition, const char* what) {
    out(condition ? "ok   " : "FAIL ");
    out(what);
    out("\n");
    if (!condition) g_failures++;
}

bool report_has(const char* text) {
    g_report[g_report_size < sizeof g_report ? g_report_size : sizeof g_report - 1] = '\0';
    return strstr(g_report, text) != nullptr;
}

// ---------------------------------------------------------------- the board's watchdog (CMSDK APB)
constexpr uintptr_t kWatchdog = 0x40008000u;
volatile uint32_t& watchdog(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(kWatchdog + offset);
}

void watchdog_start(uint32_t cycles) {
    watchdog(0xC00) = 0x1ACCE551u;  // unlock
    watchdog(0x00) = cycles;        // LOAD
    watchdog(0x08) = 1u;            // CTRL: interrupt (the board's NMI), no reset
}

}  // namespace

extern "C" {

void vorn_log_tx_crash(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && g_report_size < sizeof g_report - 1; i++)
        g_report[g_report_size++] = char(data[i]);
}
void* xTaskGetCurrentTaskHandle(void) {
    return &g_report;  // a task exists
}
const char* pcTaskGetName(void*) {
    return "QemuCrash";
}
uint32_t uxTaskGetStackHighWaterMark(void*) {
    return 100;
}
bool memmgr_heap_is_set_up(void) {
    return true;
}
size_t xPortGetTotalHeapSize(void) {
    return 205172;
}
size_t xPortGetFreeHeapSize(void) {
    return 1000;
}
size_t xPortGetMinimumEverFreeHeapSize(void) {
    return 900;
}
const char* vorn_hal_interrupt_get_name(uint8_t) {
    return nullptr;
}
void vorn_hal_debug_enable(void) {
    g_halting = true;
}

// The failing code: known values in r0-r11, then what vorn_check does (the code in r12, a call).
__attribute__((naked, noreturn)) void crash_test_fail(void) {
    __asm__ volatile(
        "ldr r0, =0xC0DE0000\n"
        "adds r1, r0, #1\n"
        "adds r2, r0, #2\n"
        "adds r3, r0, #3\n"
        "adds r4, r0, #4\n"
        "adds r5, r0, #5\n"
        "adds r6, r0, #6\n"
        "adds r7, r0, #7\n"
        "add r8, r0, #8\n"
        "add r9, r0, #9\n"
        "add r10, r0, #10\n"
        "add r11, r0, #11\n"
        "mov r12, #2\n"  // VORN_CRASH_CODE_CHECK
        "bl __vorn_crash_implementation\n"
        ".global crash_test_return\n"
        "crash_test_return:\n"
        "b crash_test_return\n"
        ".ltorg\n");
}

// At the halt: r4-r11 are still the halting code's, the others and the return address are stacked.
// frame: r0, r1, r2, r3, r12, lr, pc, xpsr; live: r4..r11.
void crash_test_at_halt(const uint32_t* frame, const uint32_t* live, bool breakpoint) {
    if (!g_halting) {
        watchdog(0x0C) = 1u;  // INTCLR: still reporting, look again later
        return;
    }
    watchdog(0x08) = 0u;
    const uint32_t pc = frame[6];
    const uint16_t* at = reinterpret_cast<const uint16_t*>(pc);
    check(breakpoint == (CRASH_TEST_DEBUGGER != 0), breakpoint
                                                        ? "halted at the breakpoint (debugger attached)"
                                                        : "halted in the wait loop (no debugger)");
    if (breakpoint) {
        check(at[0] == 0xBE00u, "the stopped instruction is bkpt #0");
    } else {
        check(at[0] == 0xBF30u || at[-1] == 0xBF30u, "the core sleeps in wfi");
    }
    check(vorn_cpu_get_primask(), "interrupts stay masked");
    bool reloaded = true;
    for (uint32_t n = 0; n < 4; n++) reloaded = reloaded && frame[n] == kRegisterBase + n;
    for (uint32_t n = 4; n < 12; n++) reloaded = reloaded && live[n - 4] == kRegisterBase + n;
    check(reloaded, "r0-r11 at the halt are the failure's (a debugger sees them)");
    check(frame[5] == (reinterpret_cast<uint32_t>(crash_test_return) | 1u),
          "lr at the halt is the failure's");

    check(report_has("\r\n\x1b[0;31m[CRASH][QemuCrash] vorn_check failed"), "report origin and message");
    char line[40];
    bool registers = true;
    for (uint32_t n = 0; n < 12; n++) {
        static const char* const names[] = {"r0", "r1", "r2", "r3", "r4",  "r5",
                                            "r6", "r7", "r8", "r9", "r10", "r11"};
        char hex[9];
        uint32_t v = kRegisterBase + n;
        for (int i = 7; i >= 0; i--, v >>= 4) hex[i] = "0123456789abcdef"[v & 0xFu];
        hex[8] = '\0';
        strcpy(line, "\r\n\t");
        strcat(line, names[n]);
        strcat(line, " : ");
        strcat(line, hex);
        registers = registers && report_has(line);
    }
    check(registers, "the report prints r0-r11 as the failing code had them");
    check(__vorn_check_registers[12] == (reinterpret_cast<uint32_t>(crash_test_return) | 1u),
          "the saved lr is the return address of the failing call");
    out("saved lr ");
    out_hex(__vorn_check_registers[12]);
    out("\n");
    check(strcmp(reinterpret_cast<const char*>(__vorn_check_message), "vorn_check failed") == 0,
          "the message word points to the printed text");
    check(report_has("\r\n\tstack watermark: 400\r\n\t     heap total: 205172"), "watermark and heap lines");
    check(report_has("No additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more "
                     "info\r\n\x1b[0m\r\n"),
          "hook, halt line and colour reset end the report");
    finish(g_failures == 0);
}

__attribute__((naked)) void crash_test_nmi(void) {
    __asm__ volatile(
        "push {r4-r11}\n"
        "mov r1, sp\n"
        "add r0, sp, #32\n"  // the hardware frame above the pushed registers
        "movs r2, #0\n"
        "push {lr}\n"
        "sub sp, #4\n"
        "bl crash_test_at_halt\n"
        "add sp, #4\n"
        "pop {lr}\n"
        "pop {r4-r11}\n"
        "bx lr\n");
}

__attribute__((naked)) void crash_test_hard_fault(void) {
    __asm__ volatile(
        "push {r4-r11}\n"
        "mov r1, sp\n"
        "add r0, sp, #32\n"
        "movs r2, #1\n"
        "bl crash_test_at_halt\n"
        "b .\n");
}

void crash_test_unexpected(void) {
    out("FAIL unexpected exception\n");
    finish(false);
}

}  // extern "C"

typedef void (*Vector)(void);

__attribute__((section(".isr_vector"), used)) const Vector crash_test_vectors[16] = {
    (Vector)(uintptr_t)__stack_top, Reset_Handler,         crash_test_nmi,        crash_test_hard_fault,
    crash_test_unexpected,          crash_test_unexpected, crash_test_unexpected, crash_test_unexpected,
    crash_test_unexpected,          crash_test_unexpected, crash_test_unexpected, crash_test_unexpected,
    crash_test_unexpected,          crash_test_unexpected, crash_test_unexpected, crash_test_unexpected,
};

extern "C" void Reset_Handler(void) {
    for (uint32_t *src = __data_load__, *dst = __data_start__; dst < __data_end__;) *dst++ = *src++;
    for (uint32_t* dst = __bss_start__; dst < __bss_end__;) *dst++ = 0u;
    // The word the crash routine reads as DHCSR (VORN_CPU_DHCSR_ADDRESS, in RAM far from data and stack).
    *reinterpret_cast<volatile uint32_t*>(VORN_CPU_DHCSR_ADDRESS) = CRASH_TEST_DEBUGGER ? 1u : 0u;
    // The watchdog's interrupt is the board's NMI: the one thing that still runs once the core halts.
    if (!CRASH_TEST_DEBUGGER) watchdog_start(2500000u);  // 0.1 s at 25 MHz, again and again until halted
    crash_test_fail();
}
