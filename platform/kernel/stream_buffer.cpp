// Stream buffers.
//
// A blocked reader or writer waits on notification index 0 and is woken with an eNoAction notification there;
// one slot each for the waiting reader and writer is all the bookkeeping there is.
#include <string.h>

#include "FreeRTOS.h"
#include "stream_buffer.h"
#include "task.h"

#define sbNOTIFICATION_INDEX ((UBaseType_t)tskDEFAULT_INDEX_TO_NOTIFY)

// The control block is laid over the caller's StaticStreamBuffer_t. xHead and xTail are indexes
// from 0 to xLength - 1. Equal indexes mean an empty buffer, so a full one has to keep a byte free
// to look different.
typedef struct StreamBufferDef_t {
    size_t xLength;  // storage size; one byte always stays free
    // Bytes that must be stored in total before a send wakes the blocked reader. Creation turns 0
    // into 1.
    size_t xTriggerLevelBytes;
    volatile size_t xTail;  // next byte to read
    volatile size_t xHead;  // next byte to write
    // The waiting task fills its own slot, and the slot is cleared by the waker or by that task
    // after its wait. A filled slot also makes xStreamBufferReset refuse.
    volatile TaskHandle_t xTaskWaitingToReceive;
    volatile TaskHandle_t xTaskWaitingToSend;
    uint8_t* pucBuffer;
    uint8_t ucFlags;
} StreamBuffer_t;

// xStreamBufferCreateStatic casts the caller's memory to StreamBuffer_t, so a field added to one
// type needs its counterpart in the other.
static_assert(sizeof(StaticStreamBuffer_t) == sizeof(StreamBuffer_t), "StaticStreamBuffer_t must match");
static_assert(alignof(StaticStreamBuffer_t) == alignof(StreamBuffer_t), "StaticStreamBuffer_t must match");

static size_t prvBytesInBuffer(const StreamBuffer_t* pxStreamBuffer);
static size_t prvSpaces(const StreamBuffer_t* pxStreamBuffer);
static size_t prvWriteBytes(StreamBuffer_t* pxStreamBuffer, const uint8_t* pucData, size_t xCount);
static size_t prvReadBytes(StreamBuffer_t* pxStreamBuffer, uint8_t* pucData, size_t xCount);
// Wakes the blocked reader (after a send) or writer (after a receive).
static void prvWakeWaiter(volatile TaskHandle_t* pxWaiter);
static void prvWakeWaiterFromISR(volatile TaskHandle_t* pxWaiter, BaseType_t* pxHigherPriorityTaskWoken);

/*-----------------------------------------------------------*/

static size_t prvBytesInBuffer(const StreamBuffer_t* pxStreamBuffer) {
    // Adding xLength first keeps the unsigned result from wrapping when the head lies behind the
    // tail. With xLength 10, xHead 2 and xTail 7 the sum is 5, already the count. With xHead 7 and
    // xTail 2 it is 15, and one xLength comes off to give 5. Equal indexes give 10, which becomes
    // 0.
    size_t xCount = pxStreamBuffer->xLength + pxStreamBuffer->xHead - pxStreamBuffer->xTail;
    if (xCount >= pxStreamBuffer->xLength) xCount -= pxStreamBuffer->xLength;
    return xCount;
}

static size_t prvSpaces(const StreamBuffer_t* pxStreamBuffer) {
    // The capacity is xLength - 1, so an empty buffer with xLength 10 has 9 spaces.
    return pxStreamBuffer->xLength - 1U - prvBytesInBuffer(pxStreamBuffer);
}

// Copies in up to two pieces: to the end of the storage, then on from its start. Nothing is
// checked here: the caller limits xCount to prvSpaces and keeps other users out. With xLength 10,
// xHead 8 and xCount 5, two bytes go to indexes 8 and 9, three to 0 to 2, and xHead becomes 13 %
// 10 = 3.
static size_t prvWriteBytes(StreamBuffer_t* pxStreamBuffer, const uint8_t* pucData, size_t xCount) {
    const size_t xHead = pxStreamBuffer->xHead;
    const size_t xFirst =
        (xCount < pxStreamBuffer->xLength - xHead) ? xCount : pxStreamBuffer->xLength - xHead;
    memcpy(&pxStreamBuffer->pucBuffer[xHead], pucData, xFirst);
    if (xCount > xFirst) memcpy(pxStreamBuffer->pucBuffer, &pucData[xFirst], xCount - xFirst);
    pxStreamBuffer->xHead = (xHead + xCount) % pxStreamBuffer->xLength;
    return xCount;
}

// Mirrors prvWriteBytes on the tail side. The caller limits xCount to prvBytesInBuffer; a larger
// count would return stale bytes and carry the tail past the head.
static size_t prvReadBytes(StreamBuffer_t* pxStreamBuffer, uint8_t* pucData, size_t xCount) {
    const size_t xTail = pxStreamBuffer->xTail;
    const size_t xFirst =
        (xCount < pxStreamBuffer->xLength - xTail) ? xCount : pxStreamBuffer->xLength - xTail;
    memcpy(pucData, &pxStreamBuffer->pucBuffer[xTail], xFirst);
    if (xCount > xFirst) memcpy(&pucData[xFirst], pxStreamBuffer->pucBuffer, xCount - xFirst);
    pxStreamBuffer->xTail = (xTail + xCount) % pxStreamBuffer->xLength;
    return xCount;
}

static void prvWakeWaiter(volatile TaskHandle_t* pxWaiter) {
    // With the scheduler suspended the woken task cannot run before the slot is cleared. Otherwise
    // it could register for another wait and have that new entry wiped. The switch to it happens
    // in xTaskResumeAll.
    vTaskSuspendAll();
    if (*pxWaiter != NULL) {
        (void)xTaskNotifyIndexed(*pxWaiter, sbNOTIFICATION_INDEX, 0, eNoAction);
        *pxWaiter = NULL;
    }
    (void)xTaskResumeAll();
}

static void prvWakeWaiterFromISR(volatile TaskHandle_t* pxWaiter, BaseType_t* pxHigherPriorityTaskWoken) {
    // An interrupt masks other interrupts instead of suspending the scheduler. The previous mask
    // is saved and restored, so this nests inside the mask the FromISR callers already hold.
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    if (*pxWaiter != NULL) {
        (void)xTaskNotifyIndexedFromISR(*pxWaiter, sbNOTIFICATION_INDEX, 0, eNoAction,
                                        pxHigherPriorityTaskWoken);
        *pxWaiter = NULL;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
}

/*-----------------------------------------------------------*/

StreamBufferHandle_t xStreamBufferCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
                                               uint8_t* pucStreamBufferStorageArea,
                                               StaticStreamBuffer_t* pxStaticStreamBuffer) {
    configASSERT(pucStreamBufferStorageArea != NULL);
    configASSERT(pxStaticStreamBuffer != NULL);
    configASSERT(xBufferSizeBytes > 0U);
    configASSERT(xTriggerLevelBytes <= xBufferSizeBytes);
    if (xTriggerLevelBytes == 0U) xTriggerLevelBytes = 1U;
    StreamBuffer_t* const pxStreamBuffer = (StreamBuffer_t*)pxStaticStreamBuffer;
    // Zeroed fields make a valid empty buffer: both indexes 0 and no waiting task.
    memset((void*)pxStreamBuffer, 0, sizeof(StreamBuffer_t));
    pxStreamBuffer->pucBuffer = pucStreamBufferStorageArea;
    // The size is used as given, so a 64-byte area holds at most 63 bytes.
    pxStreamBuffer->xLength = xBufferSizeBytes;
    pxStreamBuffer->xTriggerLevelBytes = xTriggerLevelBytes;
    return pxStreamBuffer;
}

void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != NULL);
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    StreamBuffer_t* const pxStreamBuffer = xStreamBuffer;
    BaseType_t xReturn = pdFAIL;
    configASSERT(pxStreamBuffer != NULL);
    taskENTER_CRITICAL();
    // The test and both stores share one critical section, so no task can register as a waiter
    // between them. With a waiter present the contents stay as they are and pdFAIL is returned.
    if (pxStreamBuffer->xTaskWaitingToReceive == NULL && pxStreamBuffer->xTaskWaitingToSend == NULL) {
        pxStreamBuffer->xHead = 0;
        pxStreamBuffer->xTail = 0;
        xReturn = pdPASS;
    }
    taskEXIT_CRITICAL();
    return xReturn;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != NULL);
    // The count is a snapshot; a task or interrupt may change it right after the read.
    return prvBytesInBuffer(xStreamBuffer);
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != NULL);
    return prvSpaces(xStreamBuffer);
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    return (xStreamBufferBytesAvailable(xStreamBuffer) == 0U) ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    return (xStreamBufferSpacesAvailable(xStreamBuffer) == 0U) ? pdTRUE : pdFALSE;
}

/*-----------------------------------------------------------*/

size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
                         TickType_t xTicksToWait) {
    StreamBuffer_t* const pxStreamBuffer = xStreamBuffer;
    configASSERT(pxStreamBuffer != NULL);
    configASSERT(pvTxData != NULL);
    // Waiting for more room than the buffer has would never end: wait for an empty buffer instead.
    const size_t xRequiredSpace =
        (xDataLengthBytes < pxStreamBuffer->xLength - 1U) ? xDataLengthBytes : pxStreamBuffer->xLength - 1U;
    if (xTicksToWait != 0U) {
        TimeOut_t xTimeOut;
        // The start time is taken once. xTaskCheckForTimeOut then takes the elapsed ticks off
        // xTicksToWait after each wake-up, so repeated wake-ups do not lengthen the total wait.
        vTaskSetTimeOutState(&xTimeOut);
        do {
            // Checking the space, clearing an old notification and registering form one step. A
            // receive that comes after the section finds the slot filled, and its notification
            // ends the wait even if it arrives before the task blocks.
            taskENTER_CRITICAL();
            if (prvSpaces(pxStreamBuffer) >= xRequiredSpace) {
                taskEXIT_CRITICAL();
                break;
            }
            (void)xTaskNotifyStateClearIndexed(NULL, sbNOTIFICATION_INDEX);
            // One blocked writer at a time.
            configASSERT(pxStreamBuffer->xTaskWaitingToSend == NULL);
            pxStreamBuffer->xTaskWaitingToSend = xTaskGetCurrentTaskHandle();
            taskEXIT_CRITICAL();
            (void)xTaskNotifyWaitIndexed(sbNOTIFICATION_INDEX, 0, 0, NULL, xTicksToWait);
            // After a timeout nobody else has cleared the slot, and a stale entry would trip the
            // assertion on the next wait.
            pxStreamBuffer->xTaskWaitingToSend = NULL;
        } while (xTaskCheckForTimeOut(&xTimeOut, &xTicksToWait) == pdFALSE);
    }
    taskENTER_CRITICAL();
    // The space is measured again because the wait may have timed out. Whatever fits is written:
    // with 3 spaces and 5 bytes to send, 3 are stored and returned.
    const size_t xSpace = prvSpaces(pxStreamBuffer);
    const size_t xCount = (xDataLengthBytes < xSpace) ? xDataLengthBytes : xSpace;
    const size_t xWritten = prvWriteBytes(pxStreamBuffer, (const uint8_t*)pvTxData, xCount);
    // The trigger level is compared with all stored bytes, not just this send. With a level of 4
    // and 3 bytes stored, sending 1 more wakes the reader.
    const BaseType_t xWake =
        (xWritten > 0U && prvBytesInBuffer(pxStreamBuffer) >= pxStreamBuffer->xTriggerLevelBytes) ? pdTRUE
                                                                                                  : pdFALSE;
    taskEXIT_CRITICAL();
    if (xWake != pdFALSE) prvWakeWaiter(&pxStreamBuffer->xTaskWaitingToReceive);
    return xWritten;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                                size_t xDataLengthBytes, BaseType_t* pxHigherPriorityTaskWoken) {
    StreamBuffer_t* const pxStreamBuffer = xStreamBuffer;
    configASSERT(pxStreamBuffer != NULL);
    configASSERT(pvTxData != NULL);
    // The mask covers measuring, copying and waking. An interrupt cannot wait, so bytes that do
    // not fit are left to the caller, who sees the shorter count.
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    const size_t xSpace = prvSpaces(pxStreamBuffer);
    const size_t xCount = (xDataLengthBytes < xSpace) ? xDataLengthBytes : xSpace;
    const size_t xWritten = prvWriteBytes(pxStreamBuffer, (const uint8_t*)pvTxData, xCount);
    if (xWritten > 0U && prvBytesInBuffer(pxStreamBuffer) >= pxStreamBuffer->xTriggerLevelBytes) {
        prvWakeWaiterFromISR(&pxStreamBuffer->xTaskWaitingToReceive, pxHigherPriorityTaskWoken);
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
    return xWritten;
}

/*-----------------------------------------------------------*/

size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
                            TickType_t xTicksToWait) {
    StreamBuffer_t* const pxStreamBuffer = xStreamBuffer;
    configASSERT(pxStreamBuffer != NULL);
    configASSERT(pvRxData != NULL);
    if (xTicksToWait != 0U) {
        taskENTER_CRITICAL();
        const size_t xAvailable = prvBytesInBuffer(pxStreamBuffer);
        // Only an empty buffer makes the reader wait; stored bytes are returned at once even below
        // the trigger level. The wait is not repeated, so a timeout may return 0.
        if (xAvailable == 0U) {
            (void)xTaskNotifyStateClearIndexed(NULL, sbNOTIFICATION_INDEX);
            // One blocked reader at a time.
            configASSERT(pxStreamBuffer->xTaskWaitingToReceive == NULL);
            pxStreamBuffer->xTaskWaitingToReceive = xTaskGetCurrentTaskHandle();
        }
        taskEXIT_CRITICAL();
        if (xAvailable == 0U) {
            (void)xTaskNotifyWaitIndexed(sbNOTIFICATION_INDEX, 0, 0, NULL, xTicksToWait);
            pxStreamBuffer->xTaskWaitingToReceive = NULL;
        }
    }
    taskENTER_CRITICAL();
    // Counted afresh, because the first count was taken before the wait.
    const size_t xAvailable = prvBytesInBuffer(pxStreamBuffer);
    const size_t xCount = (xBufferLengthBytes < xAvailable) ? xBufferLengthBytes : xAvailable;
    const size_t xRead = prvReadBytes(pxStreamBuffer, (uint8_t*)pvRxData, xCount);
    taskEXIT_CRITICAL();
    // Freeing even one byte wakes the writer, which checks for enough room itself and waits again
    // if there is too little.
    if (xRead > 0U) prvWakeWaiter(&pxStreamBuffer->xTaskWaitingToSend);
    return xRead;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                                   size_t xBufferLengthBytes, BaseType_t* pxHigherPriorityTaskWoken) {
    StreamBuffer_t* const pxStreamBuffer = xStreamBuffer;
    configASSERT(pxStreamBuffer != NULL);
    configASSERT(pvRxData != NULL);
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    const size_t xAvailable = prvBytesInBuffer(pxStreamBuffer);
    const size_t xCount = (xBufferLengthBytes < xAvailable) ? xBufferLengthBytes : xAvailable;
    const size_t xRead = prvReadBytes(pxStreamBuffer, (uint8_t*)pvRxData, xCount);
    if (xRead > 0U) prvWakeWaiterFromISR(&pxStreamBuffer->xTaskWaitingToSend, pxHigherPriorityTaskWoken);
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
    return xRead;
}
