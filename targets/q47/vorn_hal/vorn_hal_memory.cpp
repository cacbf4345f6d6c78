#include "vorn_hal_memory.h"

#include "check.h"

#if defined(__arm__)
// All RAM between the static data and the main stack (linker script).
extern "C" uint8_t __heap_start__[];
extern "C" uint8_t __heap_end__[];

static VornHalMemoryRegion memory_regions[1];

const VornHalMemoryRegion* vorn_hal_memory_get_region(uint32_t index) {
    vorn_check(index == VornHalMemoryRegionIdHeap);
    memory_regions[0].start = __heap_start__;
    memory_regions[0].size_bytes = static_cast<size_t>(__heap_end__ - __heap_start__);
    return &memory_regions[0];
}

VornHalMemoryHeapTrackMode vorn_hal_memory_get_heap_track_mode(void) {
    return VornHalMemoryHeapTrackModeNone;
}
#else
#if defined(KELU_SIM_CHIP_HEAP_BYTES)
// Built with the chip's widths (the 32-bit simulator), the firmware does its work in the chip's own region,
// as the q47 image links it: same size, same start alignment.
static constexpr size_t kSimHeapBytes = KELU_SIM_CHIP_HEAP_BYTES;
static constexpr size_t kSimHeapStartOffset = KELU_SIM_CHIP_HEAP_START % 8;
#else
// Host code needs more heap than Thumb-2 code for the same work (64-bit
// pointers, host containers), so the simulator's region is the chip's scaled.
static constexpr size_t kSimHeapChipBytes = 205172;
static constexpr size_t kSimHeapScale = 8;
static constexpr size_t kSimHeapBytes = kSimHeapChipBytes * kSimHeapScale;
// Like the chip's region the start is only 4-byte aligned.
static constexpr size_t kSimHeapStartOffset = 4;
#endif
alignas(8) static uint8_t sim_heap_storage[kSimHeapBytes + kSimHeapStartOffset];

static VornHalMemoryRegion memory_regions[1] = {{sim_heap_storage + kSimHeapStartOffset, kSimHeapBytes}};
static VornHalMemoryHeapTrackMode sim_heap_track_mode = VornHalMemoryHeapTrackModeNone;

const VornHalMemoryRegion* vorn_hal_memory_get_region(uint32_t index) {
    vorn_check(index == VornHalMemoryRegionIdHeap);
    return &memory_regions[0];
}

VornHalMemoryHeapTrackMode vorn_hal_memory_get_heap_track_mode(void) {
    return sim_heap_track_mode;
}

void vorn_hal_memory_sim_set_region(void* start, size_t size_bytes) {
    memory_regions[0].start = start;
    memory_regions[0].size_bytes = size_bytes;
}

void vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackMode mode) {
    sim_heap_track_mode = mode;
}
#endif

void vorn_hal_memory_init(void) {}

void* vorn_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t vorn_hal_memory_get_free(void) {
    return 0;
}

size_t vorn_hal_memory_max_pool_block(void) {
    return 0;
}
