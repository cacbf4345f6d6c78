/*
 * lwIP's operating-system types, each wrapping one runtime object.
 *
 * The runtime's objects stay opaque here so that lwIP's C sources need no
 * runtime header; the port (lwip_glue) sees their full definitions. A null
 * pointer marks an object that has not been created, which is what the
 * *_valid and *_set_invalid macros below test and set.
 */
#ifndef KELU_LWIP_ARCH_SYS_ARCH_H
#define KELU_LWIP_ARCH_SYS_ARCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornMutex VornMutex;
typedef struct VornSemaphore VornSemaphore;
typedef struct VornMessageQueue VornMessageQueue;
typedef struct ThreadWrapper ThreadWrapper;

/* A normal runtime mutex (the core lock is one). */
typedef struct {
    VornMutex* mut;
} sys_mutex_t;

/* A runtime message queue whose items are single pointers. */
typedef struct {
    VornMessageQueue* mbx;
} sys_mbox_t;

/*
 * A binary runtime semaphore. The netconn layer needs the type to compile;
 * with no netconn allocated in this configuration none is ever created.
 */
typedef struct {
    VornSemaphore* sem;
} sys_sem_t;

/* The heap record that runs lwIP's thread function on a runtime thread. */
typedef struct {
    ThreadWrapper* thread_handle;
} sys_thread_t;

/* Light-weight protection is one recursive mutex; the level is unused. */
typedef uint32_t sys_prot_t;

#define sys_mutex_valid(m) ((m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)

#define sys_mbox_valid(m) ((m)->mbx != NULL)
#define sys_mbox_set_invalid(m) ((m)->mbx = NULL)
#define sys_mbox_valid_val(m) ((m).mbx != NULL)
#define sys_mbox_set_invalid_val(m) ((m).mbx = NULL)

#define sys_sem_valid(s) ((s)->sem != NULL)
#define sys_sem_set_invalid(s) ((s)->sem = NULL)
#define sys_sem_valid_val(s) ((s).sem != NULL)
#define sys_sem_set_invalid_val(s) ((s).sem = NULL)

#ifdef __cplusplus
}
#endif

#endif /* KELU_LWIP_ARCH_SYS_ARCH_H */
