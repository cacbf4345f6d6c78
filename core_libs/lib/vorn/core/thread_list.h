#pragma once

// A snapshot of every kernel task for `top`: the runtime's threads and the
// kernel's and chip SDK's tasks alike, with each task's share of processor
// time between the last two refreshes. Rows keep their order of first
// appearance; rows of tasks that have gone are dropped at the next refresh.
//
// Run times are 32-bit core-cycle counters, so a refresh interval longer than
// 2^32 cycles (23.86 s at 180 MHz) gives wrong shares. The list belongs to
// one thread.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Room for a kernel task name (31 characters) or an application id. */
#define VORN_THREAD_LIST_TEXT_SIZE 32

typedef struct {
    VornThreadId thread;
    /** Copies, so a row stays printable after its task has gone. */
    char app_id[VORN_THREAD_LIST_TEXT_SIZE];
    char name[VORN_THREAD_LIST_TEXT_SIZE];
    uint32_t priority;       /**< current, inheritance included */
    uintptr_t stack_address; /**< lowest address of the stack */
    size_t heap;             /**< bytes held by a traced thread, else 0 */
    uint32_t stack_size;     /**< bytes */
    uint32_t stack_min_free; /**< bytes */
    const char* state;       /**< "Running", "Ready", "Blocked", ... */
    float cpu;               /**< percent of the last interval */
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick; /**< the refresh that last saw the task */
} VornThreadListItem;

typedef struct VornThreadList VornThreadList;

VornThreadList* vorn_thread_list_alloc(void);
void vorn_thread_list_free(VornThreadList* list);
size_t vorn_thread_list_size(VornThreadList* list);
VornThreadListItem* vorn_thread_list_get_at(VornThreadList* list, size_t position);
/** The thread's row; a new zeroed one appended at the end when absent. */
VornThreadListItem* vorn_thread_list_get_or_insert(VornThreadList* list, VornThreadId thread);

/** Refreshes the list from the kernel with the scheduler suspended. False,
 * and nothing changed, when the kernel's task status cannot be had. Not in an
 * interrupt. */
bool vorn_thread_enumerate(VornThreadList* list);
/** The second half of a refresh: takes the new totals, drops rows not seen at
 * tick and computes each row's share. */
void vorn_thread_list_process(VornThreadList* list, uint32_t runtime, uint32_t tick);
/** The fraction (not percent: 0.05 is 5 %) of the last interval spent in
 * interrupts; 0 when the interval is empty. */
float vorn_thread_list_get_isr_time(VornThreadList* list);

/** The name of a kernel task state (eRunning 0 ... eInvalid 5), "?" otherwise. */
const char* vorn_thread_list_state_name(uint32_t state);

#ifdef __cplusplus
}
#endif
