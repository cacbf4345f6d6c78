// What the heap's second copy (heap_alone.h) calls instead of the kernel and the virtual CPU. On the chip,
// suspending the scheduler is one increment and resuming it with nothing pending is a decrement and a
// test inside a critical section (two writes of the interrupt mask); reading the active exception number is
// one instruction. Built with the same renames as the heap, so the kernel's and the hardware layer's
// declarations check these definitions.
#include <stdint.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "vorn_hal_memory.h"

namespace {

volatile uint32_t g_suspended;
volatile uint32_t g_basepri;  // the interrupt mask the chip's critical section raises and lowers
volatile uint32_t g_pending;  // tasks readied while suspended: none here, but the chip looks

// Below 4 GiB like every heap region (the links are 32-bit) and, like the chip's, only 4-byte aligned
// (4 bytes past a page: the pairs' blocks then lie within one page wherever the linker puts the buffer,
// as they happen to in the firmware heap; a host store across two pages costs more).
constexpr size_t kRegionBytes = 256 * 1024;
alignas(4096) uint8_t g_storage[kRegionBytes + 4];
const VornHalMemoryRegion g_region = {g_storage + 4, kRegionBytes};

}  // namespace

extern "C" {

void heap_alone_suspend_all(void) {
    g_suspended = g_suspended + 1;
}

BaseType_t heap_alone_resume_all(void) {
    g_basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    g_suspended = g_suspended - 1;
    const BaseType_t yielded = g_suspended == 0 && g_pending != 0 ? pdTRUE : pdFALSE;
    g_basepri = 0;
    return yielded;
}

uint32_t heap_alone_get_ipsr(void) {
    return 0;
}

const VornHalMemoryRegion* heap_alone_get_region(uint32_t index) {
    (void)index;
    return &g_region;
}

}  // extern "C"
