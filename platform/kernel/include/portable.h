// What every port supplies. The include path chooses the port: its portmacro.h is found first.
#pragma once

#include "portmacro.h"

#ifndef portBYTE_ALIGNMENT
#error "portmacro.h must define portBYTE_ALIGNMENT, the alignment of the initial stack pointer."
#endif
#define portBYTE_ALIGNMENT_MASK (portBYTE_ALIGNMENT - 1)

#ifdef __cplusplus
extern "C" {
#endif

// Lays out a task's first context below pxTopOfStack (the highest usable word) so that the first switch to
// the task calls pxCode(pvParameters); returns the new top of stack, which the kernel keeps in the TCB's
// first word. pxStackLimit is the lowest word of the stack.
StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, StackType_t* pxStackLimit,
                                   TaskFunction_t pxCode, void* pvParameters);

// Starts the tick and the first task (pxCurrentTCB). Returns only if the scheduler could not start or has
// been ended by vPortEndScheduler.
BaseType_t xPortStartScheduler(void);

// Stops the tick and returns to the caller of xPortStartScheduler (where the port supports it).
void vPortEndScheduler(void);

// The kernel has deleted the task whose saved context is at pxTopOfStack. xIsRunningTask: the task deleted
// itself and is switched away from at the next yield.
void vPortTaskDeleted(StackType_t* pxTopOfStack, BaseType_t xIsRunningTask);

#ifdef __cplusplus
}
#endif
