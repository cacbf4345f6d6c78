// The crash routine: every fatal condition of the system ends here. It masks
// interrupts, keeps the registers of the failure, writes the crash report
// straight to the log sinks and halts for ever.
#include "check.h"

#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "log.h"
#include "memmgr.h"
#include "vorn_hal_debug.h"
#include "vorn_hal_interrupt.h"

volatile uintptr_t __vorn_check_message;
volatile uint32_t __vorn_check_registers[13];

namespace {

// The report allocates nothing and formats only 32-bit numbers.
void crash_puts(const char* text) {
    vorn_log_tx_crash(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void crash_put_number(uint32_t value, uint32_t base) {
    char digits[12];
    size_t i = sizeof digits;
    digits[--i] = '\0';
    do {
        uint32_t d = value % base;
        digits[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0);
    crash_puts(&digits[i]);
}

void crash_put_origin(bool in_isr, uint32_t ipsr) {
    if (in_isr) {
        crash_puts("[ISR ");
        const char* name = vorn_hal_interrupt_get_name(static_cast<uint8_t>(ipsr & 0xFFu));
        if (name != nullptr) {
            crash_puts(name);
        } else {
            crash_put_number(ipsr, 10);
        }
        crash_puts("] ");
    } else if (xTaskGetCurrentTaskHandle() != nullptr) {
        crash_puts("[");
        crash_puts(pcTaskGetName(nullptr));
        crash_puts("] ");
    } else {
        crash_puts("[main] ");
    }
}

void crash_put_registers() {
    for (uint32_t r = 0; r < 12; r++) {
        crash_puts("\r\n\tr");
        crash_put_number(r, 10);
        crash_puts(" : ");
        crash_put_number(__vorn_check_registers[r], 16);
    }
    crash_puts("\r\n\tlr : ");
    crash_put_number(__vorn_check_registers[12], 16);
}

// The heap is set up by its first allocation; a crash before that must not
// ask for its size (which is itself a fatal check).
void crash_put_heap() {
    bool heap_ready = memmgr_heap_is_set_up();
    crash_puts("\r\n\t     heap total: ");
    crash_put_number(heap_ready ? static_cast<uint32_t>(xPortGetTotalHeapSize()) : 0, 10);
    crash_puts("\r\n\t      heap free: ");
    crash_put_number(static_cast<uint32_t>(xPortGetFreeHeapSize()), 10);
    crash_puts("\r\n\t heap watermark: ");
    crash_put_number(static_cast<uint32_t>(xPortGetMinimumEverFreeHeapSize()), 10);
    crash_puts("\r\n\n");
}

const char* crash_message_text(uintptr_t message) {
    switch (message) {
        case VORN_CRASH_CODE_FATAL:
            return "Fatal Error";
        case VORN_CRASH_CODE_ASSERT:
            return "vorn_assert failed";
        case VORN_CRASH_CODE_CHECK:
            return "vorn_check failed";
        default:
            return reinterpret_cast<const char*>(message);
    }
}

}  // namespace

extern "C" __attribute__((weak)) void vorn_crash_handler(void) {
    crash_puts("No additional crash handler defined.\r\n");
}

// Steps after the registers and the message are saved.
extern "C" __attribute__((noreturn, used)) void __vorn_crash_report(void) {
    uint32_t ipsr = vorn_cpu_get_ipsr();
    bool in_isr = ipsr != 0;
    __vorn_check_message = reinterpret_cast<uintptr_t>(crash_message_text(__vorn_check_message));

    crash_puts("\r\n\e[0;31m[CRASH]");
    crash_put_origin(in_isr, ipsr);
    crash_puts(reinterpret_cast<const char*>(__vorn_check_message));
    crash_put_registers();
    if (!in_isr && xTaskGetCurrentTaskHandle() != nullptr) {
        crash_puts("\r\n\tstack watermark: ");
        crash_put_number(static_cast<uint32_t>(uxTaskGetStackHighWaterMark(nullptr)) * 4u, 10);
    }
    crash_put_heap();
    vorn_crash_handler();
    bool debugger = vorn_cpu_debugger_attached();
    crash_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    crash_puts("\e[0m\r\n");

    vorn_hal_debug_enable();
    vorn_cpu_halt(debugger, __vorn_check_registers);
}

#if defined(__arm__)

// r12 holds the message. All of r0-r12 and lr go to the stack before any
// register is used as scratch, then into the shared words.
extern "C" __attribute__((naked, noreturn)) void __vorn_crash_implementation(void) {
    __asm__ volatile(
        "cpsid i\n"
        "push {r0-r12, lr}\n"
        "ldr r0, =__vorn_check_registers\n"
        "mov r1, sp\n"
        "ldmia r1!, {r2-r9}\n"  // r0..r7
        "stmia r0!, {r2-r9}\n"
        "ldmia r1!, {r2-r7}\n"  // r8..r12, lr
        "stmia r0!, {r2-r5}\n"  // r8..r11
        "str r7, [r0]\n"        // lr
        "ldr r0, =__vorn_check_message\n"
        "str r6, [r0]\n"  // r12: the message
        "add sp, sp, #56\n"
        "b __vorn_crash_report\n"
        ".ltorg\n");
}

extern "C" __attribute__((noreturn)) void __vorn_crash(uintptr_t message) {
    __VORN_CRASH_WITH(message);
}

#else

// The host has no r0-r11 of the failure; the report shows them as 0 and lr
// as the return address into the failing code.
extern "C" __attribute__((noreturn, noinline)) void __vorn_crash(uintptr_t message) {
    vorn_cpu_disable_irq();
    for (uint32_t r = 0; r < 12; r++) __vorn_check_registers[r] = 0;
    __vorn_check_registers[12] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    __vorn_check_message = message;
    __vorn_crash_report();
}

extern "C" __attribute__((noreturn)) void __vorn_crash_implementation(void) {
    __vorn_crash(VORN_CRASH_CODE_FATAL);
}

#endif

// Entry points that the rest of the image reaches without the runtime.
#if defined(__arm__)
extern "C" __attribute__((noreturn)) void abort(void) {
    vorn_crash("AbortHandler");
}
#endif

extern "C" void vorn_lwip_assert(const char* message) {
    vorn_crash(message);
}
