#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What a critical section saved at entry, given back at exit. */
typedef struct {
    uint32_t isrm;       /**< BASEPRI before entry (only with from_isr) */
    bool from_isr;       /**< entered in a handler or with PRIMASK set */
    bool kernel_running; /**< the scheduler was running at entry */
} __VornCriticalInfo;

/** A critical section that works from any context: BASEPRI at the kernel's
 * ceiling in handlers, the kernel's nesting section in threads, PRIMASK
 * before the scheduler runs. */
__VornCriticalInfo __vorn_critical_enter(void);
void __vorn_critical_exit(__VornCriticalInfo info);

#define VORN_CRITICAL_ENTER() __VornCriticalInfo __vorn_critical_info = __vorn_critical_enter()
#define VORN_CRITICAL_EXIT() __vorn_critical_exit(__vorn_critical_info)

/** BASEPRI value of the kernel's interrupt ceiling (level 5 of 6 bits). */
#define VORN_KERNEL_BASEPRI_CEILING 0x14u

#ifdef __cplusplus
}
#endif
