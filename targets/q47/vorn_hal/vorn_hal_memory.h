#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} VornHalMemoryRegion;

typedef enum {
    VornHalMemoryRegionIdHeap = 0,
} VornHalMemoryRegionId;

typedef enum {
    VornHalMemoryHeapTrackModeNone = 0,
    VornHalMemoryHeapTrackModeMain = 1,
    VornHalMemoryHeapTrackModeTree = 2,
    VornHalMemoryHeapTrackModeAll = 3,
} VornHalMemoryHeapTrackMode;

/** Sets up the extra memory pool; this board has none. */
void vorn_hal_memory_init(void);
/** Never-freed memory from the extra pool: always null here. */
void* vorn_hal_memory_alloc(size_t size);
size_t vorn_hal_memory_get_free(void);
size_t vorn_hal_memory_max_pool_block(void);
/** The heap region (index 0, the only one); any other index is fatal. */
const VornHalMemoryRegion* vorn_hal_memory_get_region(uint32_t index);
VornHalMemoryHeapTrackMode vorn_hal_memory_get_heap_track_mode(void);

#if !defined(__arm__)
/** Simulator: heap region and tracking mode for tests, set before the first
 * allocation. */
void vorn_hal_memory_sim_set_region(void* start, size_t size_bytes);
void vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackMode mode);
#endif

#ifdef __cplusplus
}
#endif
