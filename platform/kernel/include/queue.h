// Queues: copies of fixed-size items, FIFO. Semaphores and mutexes are queues too (semphr.h).
#pragma once

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before queue.h"
#endif

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QueueDefinition;
typedef struct QueueDefinition* QueueHandle_t;

// Object kinds, as ucQueueGetQueueType reports them.
#define queueQUEUE_TYPE_BASE ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4U)

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

// Creates a queue of uxQueueLength items of uxItemSize bytes in the caller's memory; pxStaticQueue is the
// handle.
QueueHandle_t xQueueGenericCreateStatic(UBaseType_t uxQueueLength, UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        uint8_t ucQueueType);
#define xQueueCreateStatic(uxLength, uxItemSize, pucStorage, pxBuffer) \
    xQueueGenericCreateStatic((uxLength), (uxItemSize), (pucStorage), (pxBuffer), queueQUEUE_TYPE_BASE)
// Nothing to free for a static queue; the handle must not be used afterwards.
void vQueueDelete(QueueHandle_t xQueue);
// Empties the queue; a task waiting to send is woken. Always pdPASS.
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);
#define xQueueReset(xQueue) xQueueGenericReset((xQueue), pdFALSE)

// Copies an item in, waiting up to xTicksToWait for room (portMAX_DELAY: no limit): pdPASS or errQUEUE_FULL.
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* pvItemToQueue, TickType_t xTicksToWait,
                             BaseType_t xCopyPosition);
#define xQueueSend(xQueue, pvItem, xTicks) xQueueGenericSend((xQueue), (pvItem), (xTicks), queueSEND_TO_BACK)
#define xQueueSendToBack(xQueue, pvItem, xTicks) \
    xQueueGenericSend((xQueue), (pvItem), (xTicks), queueSEND_TO_BACK)
#define xQueueSendToFront(xQueue, pvItem, xTicks) \
    xQueueGenericSend((xQueue), (pvItem), (xTicks), queueSEND_TO_FRONT)
#define xQueueOverwrite(xQueue, pvItem) xQueueGenericSend((xQueue), (pvItem), 0, queueOVERWRITE)
BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* pvItemToQueue,
                                    BaseType_t* pxHigherPriorityTaskWoken, BaseType_t xCopyPosition);
#define xQueueSendFromISR(xQueue, pvItem, pxWoken) \
    xQueueGenericSendFromISR((xQueue), (pvItem), (pxWoken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(xQueue, pvItem, pxWoken) \
    xQueueGenericSendFromISR((xQueue), (pvItem), (pxWoken), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(xQueue, pvItem, pxWoken) \
    xQueueGenericSendFromISR((xQueue), (pvItem), (pxWoken), queueSEND_TO_FRONT)
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken);

// Copies the front item out, waiting up to xTicksToWait: pdPASS or errQUEUE_EMPTY.
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken);
// Semaphore and mutex take (priority inheritance for mutexes).
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue);
UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue);
UBaseType_t uxQueueGetQueueItemSize(QueueHandle_t xQueue);
uint8_t ucQueueGetQueueType(QueueHandle_t xQueue);

// Mutex internals behind semphr.h.
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);

#ifdef __cplusplus
}
#endif
