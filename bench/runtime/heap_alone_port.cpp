// What the heap's second copy (heap_alone.h) calls instead of the kernel and the virtual CPU. On the chip,
// suspending the scheduler is one increment and resuming it with nothing pending is a decrement and a
// test; reading the active exception number is one instruction. Built with the same renames as the heap,
// so the kernel's and the hardware layer's declarations check these definitions.
#include <stdint.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "vorn_hal_memory.h"

namespace {

volatile uint32_t g_suspended;

// Below 4 GiB like every heap region (the links are 32-bit) and, like the chip's, only 4-byte aligned.
constexpr size_t kRegionBytes = 256 * 1024;
alignas(8) uint8_t g_storage[kRegionBytes + 4];
const VornHalMemoryRegion g_region = {g_storage + 4, kRegionBytes};

}  // namespace

extern "C" {

void heap_alone_suspend_all(void) {
    g_suspended = g_suspended + 1;
}

BaseType_t heap_alone_resume_all(void) {
    g_suspended = g_suspended - 1;
    return 0;
}

uint32_t heap_alone_get_ipsr(void) {
    return 0;
}

const VornHalMemoryRegion* heap_alone_get_region(uint32_t index) {
    (void)index;
    return &g_region;
}

}  // extern "C"
