#pragma once

// lwIP's operating-system port on the runtime: mutexes, semaphores and
// mailboxes are runtime objects, lwIP's threads are runtime threads, the
// light-weight protection is one recursive mutex and lwIP's clock is the
// kernel tick. The sys_* calls themselves are declared by lwip/sys.h; this
// header adds what the port keeps beside them.

#include <stdint.h>

#include "lwip/sys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornThread VornThread;

/** One thread lwIP started: a heap record the runtime thread runs on. */
struct ThreadWrapper {
    VornThread* thread;      /**< the runtime thread */
    lwip_thread_fn function; /**< lwIP's thread function */
    void* arg;               /**< its argument */
};

/** The body of every thread lwIP starts: calls function(arg). lwIP's threads
 * never end here; one that returns frees its record and stops the system.
 * A null wrapper stops the system ("vorn_check failed"). */
int32_t sys_thread_wrapper(void* wrapper);

/** The recursive mutex behind sys_arch_protect, made by sys_init; null before. */
extern VornMutex* lwip_protect_mutex;

#ifdef __cplusplus
}
#endif
