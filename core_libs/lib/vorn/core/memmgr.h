#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One free block of the heap, as the free-block snapshot reports it. */
typedef struct {
    uint32_t addr; /**< address of the block header */
    uint32_t size; /**< block size, header included */
} MemmgrHeapBlockInfo;

/* The allocator. Never returns null: exhaustion stops the system ("out of
 * memory"), a zero-byte request too ("malloc(0)"). Blocks are zeroed when
 * handed out and again when given back. Not allowed in interrupts. */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

/* The C allocator's entry points over the same heap. On the chip these are
 * `malloc` and friends themselves; on the simulator the host's allocator
 * forwards firmware calls here. */
void* memmgr_malloc(size_t size);
void memmgr_free(void* pointer);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* pointer, size_t size);
char* memmgr_strdup(const char* string);

/** Memory that is never given back (service threads, kernel tasks): the
 * board's extra pool when it has one, else the heap. */
void* memmgr_alloc_from_pool(size_t size);

size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
/** The heap region's size; the heap must have been set up. */
size_t xPortGetTotalHeapSize(void);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_get_total_heap(void);
/** Largest free block (header included), 0 when there is none. */
size_t memmgr_heap_get_max_free_block(void);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);
/** One line "A %p S %lu\r\n" per free block to the caller's standard output. */
void memmgr_heap_printf_free_blocks(void);

/* Per-thread allocation trace. */
void memmgr_heap_init_trace(void);
void memmgr_heap_enable_thread_trace(VornThreadId thread_id);
void memmgr_heap_disable_thread_trace(VornThreadId thread_id);
/** Bytes (headers included) the thread still holds; SIZE_MAX when not traced. */
size_t memmgr_heap_get_thread_memory(VornThreadId thread_id);

/** The first allocation has set the heap up. */
bool memmgr_heap_is_set_up(void);
/** True when the pointer lies inside the heap region (the heap is set up). */
bool memmgr_heap_owns(const void* pointer);

#ifdef __cplusplus
}
#endif
