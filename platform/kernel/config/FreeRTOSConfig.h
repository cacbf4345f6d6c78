// Kernel configuration of the firmware: the application's choices (the kernel's defaults are in FreeRTOS.h).
#pragma once

#ifndef __ASSEMBLER__
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// The core clock in Hz (180 MHz after the clock set-up); SysTick's reload is computed from it.
extern uint32_t SystemCoreClock;
// A failed kernel assertion; the runtime supplies it and crashes with "FreeRTOS Assert".
void vorn_kernel_assert_failed(const char* file, int line);
#ifdef __cplusplus
}
#endif
#endif

// ---------------------------------------------------------------- scheduling
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configIDLE_SHOULD_YIELD 1
#define configMAX_PRIORITIES 32
#define configTICK_RATE_HZ 1000
#define configCPU_CLOCK_HZ (SystemCoreClock)
#define configMAX_TASK_NAME_LEN 32
#define configMINIMAL_STACK_SIZE 512
#define configSTACK_DEPTH_TYPE uint32_t

// ---------------------------------------------------------------- per-task slots
// Notification index 0: stream buffers; 1: thread flags; 2: event loop.
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
// Slot 2 holds the runtime's thread object.
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3

// ---------------------------------------------------------------- memory
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 0

// ---------------------------------------------------------------- kernel tasks
#define configIDLE_TASK_NAME "(-_-)"
#define configUSE_TIMERS 1
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configTIMER_TASK_PRIORITY 30
#define configTIMER_QUEUE_LENGTH 32
#define configTIMER_TASK_STACK_DEPTH 512

// ---------------------------------------------------------------- hooks (none)
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_MALLOC_FAILED_HOOK 0

// ---------------------------------------------------------------- statistics
#define configUSE_TRACE_FACILITY 1
#define configRECORD_STACK_HIGH_ADDRESS 1
#define configGENERATE_RUN_TIME_STATS 1
// Task run times are in core cycles: the counter is the DWT cycle counter, which runs from reset.
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
#define portGET_RUN_TIME_COUNTER_VALUE() portREAD_CYCLE_COUNTER()

// ---------------------------------------------------------------- interrupts
// 6 priority bits; priorities are register values (level << 2). The kernel's own exceptions (PendSV, SysTick)
// sit at level 15; kernel calls are allowed from level 5 (BASEPRI 0x14) and below in urgency.
#define configPRIO_BITS 6
#define configKERNEL_INTERRUPT_PRIORITY (15 << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))

// ---------------------------------------------------------------- assertions
#define configASSERT(x)                                          \
    do {                                                         \
        if (!(x)) vorn_kernel_assert_failed(__FILE__, __LINE__); \
    } while (0)
