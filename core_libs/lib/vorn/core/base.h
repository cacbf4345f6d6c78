#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Result of blocking runtime operations. */
typedef enum {
    VornStatusOk = 0,
    VornStatusError = -1,
    VornStatusErrorTimeout = -2,
    VornStatusErrorResource = -3,
    VornStatusErrorParameter = -4,
    VornStatusErrorNoMemory = -5,
    VornStatusErrorISR = -6,
} VornStatus;

/** Time-outs are kernel ticks of 1 ms; this one waits without limit. */
#define VornWaitForever 0xFFFFFFFFu

/** Wait options and error results of thread flags and event flags. */
typedef enum {
    VornFlagWaitAny = 0x00000000u,
    VornFlagWaitAll = 0x00000001u,
    VornFlagNoClear = 0x00000002u,
    VornFlagError = 0x80000000u,
    VornFlagErrorUnknown = 0xFFFFFFFFu,
    VornFlagErrorTimeout = 0xFFFFFFFEu,
    VornFlagErrorResource = 0xFFFFFFFDu,
    VornFlagErrorParameter = 0xFFFFFFFCu,
    VornFlagErrorISR = 0xFFFFFFFAu,
} VornFlag;

/** The kernel task handle of a thread (the kernel's own handle type). */
typedef struct tskTaskControlBlock* VornThreadId;

#ifdef __cplusplus
}
#endif
