// Semaphores and mutexes: queues of zero-size items, by macro.
//
// Mutexes apply priority inheritance: the holder runs at the priority of its most urgent waiter, and returns
// to its own priority when it gives the mutex back holding no other, or when that waiter times out. Only the
// holder may give a mutex (a give by another task is a kernel assertion); a give of a mutex that is not taken
// fails.
#pragma once

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before semphr.h"
#endif

#include "queue.h"

typedef QueueHandle_t SemaphoreHandle_t;

#define semGIVE_BLOCK_TIME ((TickType_t)0U)

// Created empty.
#define xSemaphoreCreateBinaryStatic(pxBuffer) \
    xQueueGenericCreateStatic((UBaseType_t)1, 0, NULL, (pxBuffer), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(uxMaxCount, uxInitialCount, pxBuffer) \
    xQueueCreateCountingSemaphoreStatic((uxMaxCount), (uxInitialCount), (pxBuffer))
#define xSemaphoreCreateMutexStatic(pxBuffer) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (pxBuffer))
#define xSemaphoreCreateRecursiveMutexStatic(pxBuffer) \
    xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (pxBuffer))
#define vSemaphoreDelete(xSemaphore) vQueueDelete((QueueHandle_t)(xSemaphore))

#define xSemaphoreTake(xSemaphore, xBlockTime) xQueueSemaphoreTake((xSemaphore), (xBlockTime))
#define xSemaphoreTakeFromISR(xSemaphore, pxWoken) \
    xQueueReceiveFromISR((QueueHandle_t)(xSemaphore), NULL, (pxWoken))
// Fails (pdFAIL) at the maximum count, and for a mutex that is not taken.
#define xSemaphoreGive(xSemaphore) \
    xQueueGenericSend((QueueHandle_t)(xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreGiveFromISR(xSemaphore, pxWoken) xQueueGiveFromISR((QueueHandle_t)(xSemaphore), (pxWoken))
#define xSemaphoreTakeRecursive(xMutex, xBlockTime) xQueueTakeMutexRecursive((xMutex), (xBlockTime))
// Fails when the caller does not hold the mutex.
#define xSemaphoreGiveRecursive(xMutex) xQueueGiveMutexRecursive((xMutex))

#define uxSemaphoreGetCount(xSemaphore) uxQueueMessagesWaiting((QueueHandle_t)(xSemaphore))
#define uxSemaphoreGetCountFromISR(xSemaphore) uxQueueMessagesWaitingFromISR((QueueHandle_t)(xSemaphore))
#define xSemaphoreGetMutexHolder(xSemaphore) xQueueGetMutexHolder((xSemaphore))
#define xSemaphoreGetMutexHolderFromISR(xSemaphore) xQueueGetMutexHolderFromISR((xSemaphore))
