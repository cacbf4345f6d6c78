// The kernel's first header: the application's configuration, the port, the defaults and the static object
// types.
//
// This kernel is the project's own; it offers the subset of the FreeRTOS API that the firmware calls, with
// the same names, arguments and behaviour, so that sources written against that API build on it unchanged.
#pragma once
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "projdefs.h"
#include "portable.h"

// ---------------------------------------------------------------- mandatory configuration
#ifndef configUSE_PREEMPTION
#error \
    "FreeRTOSConfig.h must define configUSE_PREEMPTION (1: a task made ready at a higher priority runs at once)."
#endif
#ifndef configMAX_PRIORITIES
#error "FreeRTOSConfig.h must define configMAX_PRIORITIES, the number of task priorities (at most 32)."
#endif
#ifndef configTICK_RATE_HZ
#error "FreeRTOSConfig.h must define configTICK_RATE_HZ, the tick frequency in Hz."
#endif
#ifndef configCPU_CLOCK_HZ
#error "FreeRTOSConfig.h must define configCPU_CLOCK_HZ, the core clock that drives the tick."
#endif
#ifndef configMAX_SYSCALL_INTERRUPT_PRIORITY
#error \
    "FreeRTOSConfig.h must define configMAX_SYSCALL_INTERRUPT_PRIORITY, the most urgent level that may call the kernel."
#endif
#if configSUPPORT_STATIC_ALLOCATION != 1
#error "This kernel creates objects statically only: set configSUPPORT_STATIC_ALLOCATION to 1."
#endif
#if configMAX_PRIORITIES > 32
#error "configMAX_PRIORITIES must not exceed 32: the ready priorities are one 32-bit map."
#endif

// ---------------------------------------------------------------- optional configuration and defaults
#ifndef configASSERT
#define configASSERT(x)
#endif
#ifndef configUSE_TIME_SLICING
#define configUSE_TIME_SLICING 1
#endif
#ifndef configIDLE_SHOULD_YIELD
#define configIDLE_SHOULD_YIELD 1
#endif
#ifndef configMAX_TASK_NAME_LEN
#define configMAX_TASK_NAME_LEN 16
#endif
#ifndef configSTACK_DEPTH_TYPE
#define configSTACK_DEPTH_TYPE uint32_t
#endif
#ifndef configTASK_NOTIFICATION_ARRAY_ENTRIES
// Stream buffers block on slot 0, so a task that uses them as well as notifications of its own
// needs at least 2 slots to keep the two apart.
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 1
#endif
#ifndef configNUM_THREAD_LOCAL_STORAGE_POINTERS
// With 0, pvDummy6 in StaticTask_t is a zero-length array, a GNU extension that adds no storage.
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 0
#endif
#ifndef configIDLE_TASK_NAME
#define configIDLE_TASK_NAME "IDLE"
#endif
#ifndef configUSE_TIMERS
#define configUSE_TIMERS 0
#endif
#ifndef configTIMER_SERVICE_TASK_NAME
#define configTIMER_SERVICE_TASK_NAME "Tmr Svc"
#endif
#ifndef configGENERATE_RUN_TIME_STATS
#define configGENERATE_RUN_TIME_STATS 0
#endif
#ifndef configRUN_TIME_COUNTER_TYPE
#define configRUN_TIME_COUNTER_TYPE uint32_t
#endif
#if configGENERATE_RUN_TIME_STATS == 0
#undef portGET_RUN_TIME_COUNTER_VALUE
// Discards the port's counter, if it defined one, so with statistics off a read through this macro
// costs nothing and gives 0.
#define portGET_RUN_TIME_COUNTER_VALUE() 0U
#undef portCONFIGURE_TIMER_FOR_RUN_TIME_STATS
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
#endif
#ifndef configINITIAL_TICK_COUNT
#define configINITIAL_TICK_COUNT 0
#endif
#ifndef portIDLE_TASK_WAIT
// The port's header is included above, so a port that needs this hook has already defined it;
// otherwise a use of it expands to nothing.
#define portIDLE_TASK_WAIT()
#endif
#ifndef portASSERT_IF_INTERRUPT_PRIORITY_INVALID
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID()
#endif
#ifndef portASSERT_IF_IN_ISR
#define portASSERT_IF_IN_ISR()
#endif
#ifndef mtCOVERAGE_TEST_MARKER
#define mtCOVERAGE_TEST_MARKER()
#endif
#ifndef portTICK_TYPE_IS_ATOMIC
#define portTICK_TYPE_IS_ATOMIC 1
#endif

// Written over a stack at creation. The high-water mark counts the bytes still equal to it from
// the low end: with 4-byte words, 400 untouched bytes give 100 words free.
#define tskSTACK_FILL_BYTE (0xA5U)

// ---------------------------------------------------------------- static object types
// Opaque stand-ins of the kernel's private structures: same size and alignment, checked where each is
// defined.
#ifdef __cplusplus
extern "C" {
#endif

// Matches ListItem_t member for member: the sort value, then the next, previous, owner and
// container pointers. A field added there must be added here too.
typedef struct xSTATIC_LIST_ITEM {
    TickType_t xDummy1;
    void* pvDummy2[4];
} StaticListItem_t;

typedef struct xSTATIC_LIST {
    UBaseType_t uxDummy1;
    void* pvDummy2;
    StaticListItem_t xDummy3;
} StaticList_t;

// The configuration sets the array lengths and the counter type, so sources that share a
// StaticTask_t must be built with the same FreeRTOSConfig.h, or its size and offsets differ.
typedef struct xSTATIC_TCB {
    // Holds the place of the saved top of stack, which has to stay the control block's first word.
    void* pxDummy1;
    StaticListItem_t xDummy2[2];
    UBaseType_t uxDummy3[3];
    void* pxDummy4[2];
    char ucDummy5[configMAX_TASK_NAME_LEN];
    void* pvDummy6[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t ulDummy7[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucDummy8[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucDummy9;
    UBaseType_t uxDummy10;
    configRUN_TIME_COUNTER_TYPE ulDummy11;
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    void* pvDummy1;
    UBaseType_t uxDummy2[2];
    StaticList_t xDummy3[2];
    UBaseType_t uxDummy4[3];
    void* pvDummy5;
    UBaseType_t uxDummy6;
    uint8_t ucDummy7[2];
} StaticQueue_t;
// Semaphores and mutexes are queues of zero-size items, created without a storage area, so the
// queue structure is all the memory one needs.
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    TickType_t xDummy1;
    StaticList_t xDummy2;
    uint8_t ucDummy3;
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    size_t uxDummy1[4];
    void* pvDummy2[3];
    uint8_t ucDummy3;
} StaticStreamBuffer_t;

typedef struct xSTATIC_TIMER {
    const void* pvDummy1;
    void* pvDummy2;
    // A 64-bit member can raise the alignment of the whole structure to 8, so narrowing it could
    // break the match in alignment as well as in size.
    uint64_t ullDummy3;
    TickType_t xDummy4;
    void* pvDummy5[2];
    uint8_t ucDummy6;
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
