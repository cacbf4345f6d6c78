// Constants shared by every kernel header.
#pragma once

typedef void (*TaskFunction_t)(void*);

// The product must fit in TickType_t, and the division rounds down: at 100 Hz, 15 ms gives 1500 /
// 1000 = 1 tick, 9 ms gives 0.
#define pdMS_TO_TICKS(ms) \
    ((TickType_t)(((TickType_t)(ms) * (TickType_t)configTICK_RATE_HZ) / (TickType_t)1000U))

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
