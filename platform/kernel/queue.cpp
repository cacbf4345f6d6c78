// Queues, and the semaphores and mutexes built on them.
//
// Every operation from a task runs inside one critical section; a task that must wait puts itself on the wait
// list there and asks for the switch, which happens as the section closes. Interrupt forms mask up to the
// kernel ceiling. So both see each queue's lists and storage whole.
#include <string.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"

// Moves fixed-size items through a circular buffer, and reuses the same record with an item size
// of zero as a semaphore or mutex, where only the message count matters. Creation goes through one
// initialiser that fills caller-supplied memory. A send or receive loops: it finishes at once if
// the count allows, else it joins a wait list, sleeps and tests again, since being woken reserves
// nothing. Each success wakes at most one task from the opposite list. Mutexes add a holder, whose
// priority is raised by waiters and put back on the give or when a wait times out.
typedef struct QueueDefinition {
    int8_t* pcStorage;           // uxLength * uxItemSize bytes, NULL for semaphores
    UBaseType_t uxReadIndex;     // next item to receive
    UBaseType_t uxWriteIndex;    // next free slot at the back
    List_t xTasksWaitingToSend;  // by priority, FIFO among equals
    List_t xTasksWaitingToReceive;
    // Items stored, or the semaphore's available count; for a mutex, 1 means free and 0 means
    // held.
    volatile UBaseType_t uxMessagesWaiting;
    UBaseType_t uxLength;
    // Zero marks a semaphore or mutex: the copy helpers then skip the storage and both indexes.
    UBaseType_t uxItemSize;
    TaskHandle_t xMutexHolder;  // mutexes only
    // Depth of recursive takes. It changes outside any critical section, which works because only
    // the holding task touches it.
    UBaseType_t uxRecursiveCallCount;
    uint8_t ucQueueType;
    // Set to 1 by creation and back to 0 by vQueueDelete.
    uint8_t ucValid;
} Queue_t;

// Gives never wait: a mutex is given by its holder, which cannot find it full.
#define queueMUTEX_GIVE_BLOCK_TIME ((TickType_t)0U)

// Creation casts the caller's StaticQueue_t to Queue_t, so a field added to one needs the same
// room in the other; otherwise the memset there would run past the caller's object.
static_assert(sizeof(StaticQueue_t) == sizeof(Queue_t), "StaticQueue_t must match the queue");
static_assert(alignof(StaticQueue_t) == alignof(Queue_t), "StaticQueue_t must match the queue");

static BaseType_t prvIsMutex(const Queue_t* pxQueue);
// Stores an item (or, for a mutex, the give); pdTRUE when the give lowered the caller's priority.
static BaseType_t prvCopyDataToQueue(Queue_t* pxQueue, const void* pvItemToQueue, BaseType_t xPosition);
static void prvCopyDataFromQueue(Queue_t* pxQueue, void* pvBuffer);
// Blocking precondition: never with the scheduler suspended.
static void prvAssertMayWait(TickType_t xTicksToWait);
// Inside the caller's critical section: starts or checks the time-out; pdTRUE when it has run out.
static BaseType_t prvTimedOut(TimeOut_t* pxTimeOut, BaseType_t* pxEntryTimeSet, TickType_t* pxTicksToWait);
// Inside the caller's critical section: waits on the list; the switch happens when the section closes.
static void prvBlockOn(List_t* pxList, TickType_t xTicksToWait);
static UBaseType_t prvHighestWaitingPriority(const Queue_t* pxQueue);

/*-----------------------------------------------------------*/

static BaseType_t prvIsMutex(const Queue_t* pxQueue) {
    return (pxQueue->ucQueueType == queueQUEUE_TYPE_MUTEX ||
            pxQueue->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX)
               ? pdTRUE
               : pdFALSE;
}

// The caller must hold the critical section or interrupt mask and must already have checked for
// room, because nothing here tests for a full queue.
static BaseType_t prvCopyDataToQueue(Queue_t* pxQueue, const void* pvItemToQueue, BaseType_t xPosition) {
    BaseType_t xReturn = pdFALSE;
    UBaseType_t uxMessagesWaiting = pxQueue->uxMessagesWaiting;
    if (pxQueue->uxItemSize == 0U) {
        if (prvIsMutex(pxQueue) != pdFALSE) {
            // The holder is handed over before the field is cleared on the next step; in the other
            // order there would be no task left to disinherit.
            xReturn = xTaskPriorityDisinherit(pxQueue->xMutexHolder);
            pxQueue->xMutexHolder = NULL;
        }
    } else if (xPosition == queueSEND_TO_BACK) {
        memcpy(pxQueue->pcStorage + pxQueue->uxWriteIndex * pxQueue->uxItemSize, pvItemToQueue,
               pxQueue->uxItemSize);
        // The index wraps at the end of the storage: with a length of 3, slot 2 is followed by (2
        // + 1) % 3 = 0.
        pxQueue->uxWriteIndex = (pxQueue->uxWriteIndex + 1U) % pxQueue->uxLength;
    } else if (xPosition == queueOVERWRITE && uxMessagesWaiting > 0U) {
        // Overwriting replaces the item next in line to be received, so neither index moves.
        memcpy(pxQueue->pcStorage + pxQueue->uxReadIndex * pxQueue->uxItemSize, pvItemToQueue,
               pxQueue->uxItemSize);
        // Cancels the increment below: with one item stored, 1 - 1 + 1 leaves the count at 1.
        --uxMessagesWaiting;
    } else {
        // Sending to the front steps the read index back and writes there, so this item is
        // received next. Adding the length first keeps the unsigned value from going below zero:
        // length 4 and index 0 give (0 + 4 - 1) % 4 = 3. An overwrite of an empty queue also lands
        // here, and with its length of 1 the index stays 0.
        pxQueue->uxReadIndex = (pxQueue->uxReadIndex + pxQueue->uxLength - 1U) % pxQueue->uxLength;
        memcpy(pxQueue->pcStorage + pxQueue->uxReadIndex * pxQueue->uxItemSize, pvItemToQueue,
               pxQueue->uxItemSize);
    }
    // For a semaphore this increment is the whole give.
    pxQueue->uxMessagesWaiting = uxMessagesWaiting + 1U;
    return xReturn;
}

// The caller must have seen a count above zero under the same mask; on an empty queue the unsigned
// decrement would wrap.
static void prvCopyDataFromQueue(Queue_t* pxQueue, void* pvBuffer) {
    if (pxQueue->uxItemSize != 0U) {
        memcpy(pvBuffer, pxQueue->pcStorage + pxQueue->uxReadIndex * pxQueue->uxItemSize,
               pxQueue->uxItemSize);
        pxQueue->uxReadIndex = (pxQueue->uxReadIndex + 1U) % pxQueue->uxLength;
    }
    pxQueue->uxMessagesWaiting = pxQueue->uxMessagesWaiting - 1U;
}

static void prvAssertMayWait(TickType_t xTicksToWait) {
    // With the scheduler suspended no other task could run to end the wait, so only a wait of zero
    // ticks is allowed.
    configASSERT(!(xTaskGetSchedulerState() == taskSCHEDULER_SUSPENDED && xTicksToWait != 0U));
}

// The start time is recorded once per call, on the first pass that finds it must wait. Later
// passes measure against that same start and reduce the caller's ticks to what remains, so
// repeated wake-ups do not stretch the total wait.
static BaseType_t prvTimedOut(TimeOut_t* pxTimeOut, BaseType_t* pxEntryTimeSet, TickType_t* pxTicksToWait) {
    if (*pxEntryTimeSet == pdFALSE) {
        vTaskInternalSetTimeOutState(pxTimeOut);
        *pxEntryTimeSet = pdTRUE;
    }
    return xTaskCheckForTimeOut(pxTimeOut, pxTicksToWait);
}

static void prvBlockOn(List_t* pxList, TickType_t xTicksToWait) {
    // A wait before the scheduler runs could never end.
    configASSERT(xTaskGetSchedulerState() == taskSCHEDULER_RUNNING);
    // The task leaves the ready list before the switch is requested, so the scheduler will pick
    // another one.
    vTaskPlaceOnEventList(pxList, xTicksToWait);
    portYIELD_WITHIN_API();
}

// Event list items hold configMAX_PRIORITIES minus the priority, so ascending order puts the most
// urgent task at the head. With 8 priorities, a head value of 3 means priority 5. With no waiters
// the result is the idle priority, which lends the holder nothing.
static UBaseType_t prvHighestWaitingPriority(const Queue_t* pxQueue) {
    if (listCURRENT_LIST_LENGTH(&pxQueue->xTasksWaitingToReceive) == 0U) return tskIDLE_PRIORITY;
    return (UBaseType_t)configMAX_PRIORITIES -
           (UBaseType_t)listGET_ITEM_VALUE_OF_HEAD_ENTRY(&pxQueue->xTasksWaitingToReceive);
}

/*-----------------------------------------------------------*/

QueueHandle_t xQueueGenericCreateStatic(UBaseType_t uxQueueLength, UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        uint8_t ucQueueType) {
    configASSERT(uxQueueLength > 0U);
    configASSERT(pxStaticQueue != NULL);
    // Storage and item size go together: a queue has both, a semaphore has neither.
    configASSERT(!(pucQueueStorage != NULL && uxItemSize == 0U));
    configASSERT(!(pucQueueStorage == NULL && uxItemSize != 0U));
    Queue_t* const pxNewQueue = (Queue_t*)pxStaticQueue;
    // Clears the holder, the recursion count and anything left from earlier use; the lists still
    // need the reset below, which initialises them.
    memset((void*)pxNewQueue, 0, sizeof(Queue_t));
    pxNewQueue->pcStorage = (int8_t*)pucQueueStorage;
    pxNewQueue->uxLength = uxQueueLength;
    pxNewQueue->uxItemSize = uxItemSize;
    pxNewQueue->ucQueueType = ucQueueType;
    pxNewQueue->ucValid = 1U;
    (void)xQueueGenericReset(pxNewQueue, pdTRUE);
    return pxNewQueue;
}

// Frees nothing, as the memory came from the caller.
void vQueueDelete(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    xQueue->ucValid = 0U;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    Queue_t* const pxQueue = xQueue;
    configASSERT(pxQueue != NULL);
    taskENTER_CRITICAL();
    {
        pxQueue->uxReadIndex = 0;
        pxQueue->uxWriteIndex = 0;
        pxQueue->uxMessagesWaiting = 0;
        if (xNewQueue == pdFALSE) {
            // A queue in use keeps its lists. Emptying it makes room, so one blocked sender is
            // woken; blocked receivers stay, as there is still nothing to receive.
            if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToSend) == pdFALSE &&
                xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToSend) != pdFALSE) {
                portYIELD_WITHIN_API();
            }
        } else {
            vListInitialise(&pxQueue->xTasksWaitingToSend);
            vListInitialise(&pxQueue->xTasksWaitingToReceive);
        }
    }
    taskEXIT_CRITICAL();
    return pdPASS;
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    // One slot of zero bytes: the count can only be 0 or 1.
    Queue_t* const pxNewQueue = xQueueGenericCreateStatic(1, 0, NULL, pxStaticQueue, ucQueueType);
    pxNewQueue->xMutexHolder = NULL;
    pxNewQueue->uxRecursiveCallCount = 0;
    // A new mutex is free: one give's worth of count.
    pxNewQueue->uxMessagesWaiting = 1U;
    return pxNewQueue;
}

// The maximum count becomes the queue length, so the ordinary full test limits the gives: with a
// maximum of 5 and an initial count of 2, three gives succeed and a fourth finds it full.
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
    configASSERT(uxMaxCount != 0U);
    configASSERT(uxInitialCount <= uxMaxCount);
    Queue_t* const pxNewQueue =
        xQueueGenericCreateStatic(uxMaxCount, 0, NULL, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    pxNewQueue->uxMessagesWaiting = uxInitialCount;
    return pxNewQueue;
}

/*-----------------------------------------------------------*/

BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* pvItemToQueue, TickType_t xTicksToWait,
                             BaseType_t xCopyPosition) {
    Queue_t* const pxQueue = xQueue;
    TimeOut_t xTimeOut;
    BaseType_t xEntryTimeSet = pdFALSE;
    configASSERT(pxQueue != NULL);
    configASSERT(!(pvItemToQueue == NULL && pxQueue->uxItemSize != 0U));
    // Overwrite skips the full test below, and its count stays right only for a queue of length 1.
    configASSERT(!(xCopyPosition == queueOVERWRITE && pxQueue->uxLength != 1U));
    prvAssertMayWait(xTicksToWait);
    for (;;) {
        taskENTER_CRITICAL();
        if (pxQueue->uxMessagesWaiting < pxQueue->uxLength || xCopyPosition == queueOVERWRITE) {
            // The result is pdTRUE when giving a mutex dropped the caller's inherited priority; a
            // switch may then be due even if the woken receiver alone does not call for one.
            BaseType_t xYield = prvCopyDataToQueue(pxQueue, pvItemToQueue, xCopyPosition);
            if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToReceive) == pdFALSE &&
                xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToReceive) != pdFALSE) {
                xYield = pdTRUE;
            }
            if (xYield != pdFALSE) portYIELD_WITHIN_API();
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        // Zero ticks is tested first, so a call that does not wait never touches the uninitialised
        // xTimeOut.
        if (xTicksToWait == 0U || prvTimedOut(&xTimeOut, &xEntryTimeSet, &xTicksToWait) != pdFALSE) {
            taskEXIT_CRITICAL();
            return errQUEUE_FULL;
        }
        prvBlockOn(&pxQueue->xTasksWaitingToSend, xTicksToWait);
        taskEXIT_CRITICAL();
        // Reached only after the task has been switched out and resumed; the loop then tests for
        // room again, because another task or an interrupt may have filled the slot first.
        vTaskAssertBlockCompleted();
    }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* pvItemToQueue,
                                    BaseType_t* pxHigherPriorityTaskWoken, BaseType_t xCopyPosition) {
    Queue_t* const pxQueue = xQueue;
    BaseType_t xReturn = errQUEUE_FULL;
    configASSERT(pxQueue != NULL);
    configASSERT(!(pvItemToQueue == NULL && pxQueue->uxItemSize != 0U));
    configASSERT(!(xCopyPosition == queueOVERWRITE && pxQueue->uxLength != 1U));
    // An interrupt above the kernel ceiling is not held off by the mask taken next, so it could
    // break into a half-finished list update.
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    if (pxQueue->uxMessagesWaiting < pxQueue->uxLength || xCopyPosition == queueOVERWRITE) {
        (void)prvCopyDataToQueue(pxQueue, pvItemToQueue, xCopyPosition);
        // The pointer test comes last on purpose: the receiver must be woken even when the caller
        // passes NULL. The flag is only ever set, never cleared, so the caller starts it at
        // pdFALSE and can share it between several calls.
        if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToReceive) == pdFALSE &&
            xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToReceive) != pdFALSE &&
            pxHigherPriorityTaskWoken != NULL) {
            *pxHigherPriorityTaskWoken = pdTRUE;
        }
        xReturn = pdPASS;
    }
    // Restores the earlier mask instead of zero, so a caller that was already masked stays masked.
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
    return xReturn;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT(xQueue != NULL);
    configASSERT(xQueue->uxItemSize == 0U);
    // A held mutex cannot be given from an interrupt: it has no task to disinherit.
    configASSERT(!(prvIsMutex(xQueue) != pdFALSE && xQueue->xMutexHolder != NULL));
    return xQueueGenericSendFromISR(xQueue, NULL, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

/*-----------------------------------------------------------*/

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    Queue_t* const pxQueue = xQueue;
    TimeOut_t xTimeOut;
    BaseType_t xEntryTimeSet = pdFALSE;
    configASSERT(pxQueue != NULL);
    configASSERT(!(pvBuffer == NULL && pxQueue->uxItemSize != 0U));
    prvAssertMayWait(xTicksToWait);
    for (;;) {
        taskENTER_CRITICAL();
        if (pxQueue->uxMessagesWaiting > 0U) {
            prvCopyDataFromQueue(pxQueue, pvBuffer);
            // The freed slot lets one blocked sender try again.
            if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToSend) == pdFALSE &&
                xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToSend) != pdFALSE) {
                portYIELD_WITHIN_API();
            }
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (xTicksToWait == 0U || prvTimedOut(&xTimeOut, &xEntryTimeSet, &xTicksToWait) != pdFALSE) {
            taskEXIT_CRITICAL();
            return errQUEUE_EMPTY;
        }
        prvBlockOn(&pxQueue->xTasksWaitingToReceive, xTicksToWait);
        taskEXIT_CRITICAL();
        vTaskAssertBlockCompleted();
    }
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    Queue_t* const pxQueue = xQueue;
    TimeOut_t xTimeOut;
    BaseType_t xEntryTimeSet = pdFALSE;
    BaseType_t xInheritanceOccurred = pdFALSE;
    configASSERT(pxQueue != NULL);
    configASSERT(pxQueue->uxItemSize == 0U);
    prvAssertMayWait(xTicksToWait);
    for (;;) {
        taskENTER_CRITICAL();
        if (pxQueue->uxMessagesWaiting > 0U) {
            pxQueue->uxMessagesWaiting = pxQueue->uxMessagesWaiting - 1U;
            // Records the calling task as holder and counts the mutex against it, in the same
            // critical section as the decrement, so no other task sees a taken mutex without its
            // holder.
            if (prvIsMutex(pxQueue) != pdFALSE) pxQueue->xMutexHolder = pvTaskIncrementMutexHeldCount();
            if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToSend) == pdFALSE &&
                xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToSend) != pdFALSE) {
                portYIELD_WITHIN_API();
            }
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (xTicksToWait == 0U || prvTimedOut(&xTimeOut, &xEntryTimeSet, &xTicksToWait) != pdFALSE) {
            // Only a call that raised the holder's priority has something to undo. This task is
            // off the wait list by now, so the helper sees just the tasks still waiting.
            if (xInheritanceOccurred != pdFALSE) {
                // The holder keeps only what the remaining waiters lend it.
                vTaskPriorityDisinheritAfterTimeout(pxQueue->xMutexHolder,
                                                    prvHighestWaitingPriority(pxQueue));
            }
            taskEXIT_CRITICAL();
            return errQUEUE_EMPTY;
        }
        if (prvIsMutex(pxQueue) != pdFALSE) {
            // Done on every pass, since the mutex may have passed to another holder while this
            // task slept.
            if (xTaskPriorityInherit(pxQueue->xMutexHolder) != pdFALSE) xInheritanceOccurred = pdTRUE;
        }
        prvBlockOn(&pxQueue->xTasksWaitingToReceive, xTicksToWait);
        taskEXIT_CRITICAL();
        vTaskAssertBlockCompleted();
    }
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken) {
    Queue_t* const pxQueue = xQueue;
    // An interrupt cannot wait, so an empty queue returns pdFAIL immediately.
    BaseType_t xReturn = pdFAIL;
    configASSERT(pxQueue != NULL);
    configASSERT(!(pvBuffer == NULL && pxQueue->uxItemSize != 0U));
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    if (pxQueue->uxMessagesWaiting > 0U) {
        prvCopyDataFromQueue(pxQueue, pvBuffer);
        if (listLIST_IS_EMPTY(&pxQueue->xTasksWaitingToSend) == pdFALSE &&
            xTaskRemoveFromEventList(&pxQueue->xTasksWaitingToSend) != pdFALSE &&
            pxHigherPriorityTaskWoken != NULL) {
            *pxHigherPriorityTaskWoken = pdTRUE;
        }
        xReturn = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
    return xReturn;
}

/*-----------------------------------------------------------*/

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    taskENTER_CRITICAL();
    const UBaseType_t uxReturn = xQueue->uxMessagesWaiting;
    taskEXIT_CRITICAL();
    return uxReturn;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    // A single read needs no mask; the count may change as soon as it is returned.
    return xQueue->uxMessagesWaiting;
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    taskENTER_CRITICAL();
    // Length 8 with 3 items waiting gives 5.
    const UBaseType_t uxReturn = xQueue->uxLength - xQueue->uxMessagesWaiting;
    taskEXIT_CRITICAL();
    return uxReturn;
}

UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    // The length is fixed at creation, so no critical section is needed.
    return xQueue->uxLength;
}

UBaseType_t uxQueueGetQueueItemSize(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    return xQueue->uxItemSize;
}

uint8_t ucQueueGetQueueType(QueueHandle_t xQueue) {
    configASSERT(xQueue != NULL);
    return xQueue->ucQueueType;
}

/*-----------------------------------------------------------*/

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    configASSERT(xSemaphore != NULL);
    taskENTER_CRITICAL();
    // Unless the caller is itself the holder, the answer may be out of date once the section
    // closes.
    const TaskHandle_t xReturn = (prvIsMutex(xSemaphore) != pdFALSE) ? xSemaphore->xMutexHolder : NULL;
    taskEXIT_CRITICAL();
    return xReturn;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    configASSERT(xSemaphore != NULL);
    return (prvIsMutex(xSemaphore) != pdFALSE) ? xSemaphore->xMutexHolder : NULL;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    Queue_t* const pxMutex = xMutex;
    configASSERT(pxMutex != NULL);
    // Needs no critical section: only the running task can make itself the holder or stop being
    // it, so this comparison cannot change underneath it.
    if (pxMutex->xMutexHolder == xTaskGetCurrentTaskHandle()) {
        pxMutex->uxRecursiveCallCount++;
        return pdPASS;
    }
    const BaseType_t xReturn = xQueueSemaphoreTake(pxMutex, xTicksToWait);
    // The first take brings the depth to 1; a timed-out take leaves it alone, as the mutex belongs
    // to someone else.
    if (xReturn != pdFAIL) pxMutex->uxRecursiveCallCount++;
    return xReturn;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    Queue_t* const pxMutex = xMutex;
    configASSERT(pxMutex != NULL);
    // A task that is not the holder is refused before the depth is touched.
    if (pxMutex->xMutexHolder != xTaskGetCurrentTaskHandle()) return pdFAIL;
    pxMutex->uxRecursiveCallCount--;
    // Only the outermost give releases the mutex: two takes bring the depth to 2, the first give
    // leaves 1 and keeps it held, the second reaches 0 and sends.
    if (pxMutex->uxRecursiveCallCount == 0U) {
        (void)xQueueGenericSend(pxMutex, NULL, queueMUTEX_GIVE_BLOCK_TIME, queueSEND_TO_BACK);
    }
    return pdPASS;
}
