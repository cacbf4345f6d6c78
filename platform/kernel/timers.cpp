// Software timers and deferred calls: the timer task and its command queue.
//
// Only the timer task touches the active list. Expiry times are kept on a 64-bit count of ticks that the
// timer task extends from the 32-bit tick count, so the list needs no overflow handling; the task never
// sleeps longer than half the tick range, so it sees every wrap.
#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"
#include "timers.h"

#if configUSE_TIMERS == 1

#ifdef __cplusplus
extern "C" {
#endif
// Supplied by the application: memory of the timer task.
void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                    StackType_t** ppxTimerTaskStackBuffer,
                                    configSTACK_DEPTH_TYPE* puxTimerTaskStackSize);
#ifdef __cplusplus
}
#endif

// Set while the timer is linked in the active list. prvInsertActive sets it; prvRemoveActive and
// the one-shot path of prvProcessExpiredTimers clear it.
#define tmrSTATUS_IS_ACTIVE ((uint8_t)0x01)
#define tmrSTATUS_IS_AUTORELOAD ((uint8_t)0x04)
// Half the range of a 32-bit tick count. prvSampleTime works from the difference between two
// samples, so at least one sample must be taken per wrap; this cap on sleeping leaves ample
// margin.
#define tmrMAX_SLEEP ((TickType_t)0x7FFFFFFFUL)

// Lives in the caller's StaticTimer_t buffer, and the handle is simply its address. The buffer
// must therefore stay valid for as long as the timer is in the active list or a queued command
// still names it.
typedef struct tmrTimerControl {
    const char* pcTimerName;
    struct tmrTimerControl* pxNext;  // in the active list, by expiry
    uint64_t ullExpiry;              // on the timer task's 64-bit tick count
    TickType_t xTimerPeriodInTicks;
    void* pvTimerID;
    TimerCallbackFunction_t pxCallbackFunction;
    uint8_t ucStatus;
} Timer_t;

// xTimerCreateStatic casts the caller's StaticTimer_t to Timer_t, so a field added here must be
// matched in the public type or writes would run past the caller's buffer.
static_assert(sizeof(StaticTimer_t) == sizeof(Timer_t), "StaticTimer_t must match the timer");
static_assert(alignof(StaticTimer_t) == alignof(Timer_t), "StaticTimer_t must match the timer");

// One queue item. The sign of xMessageID tells which union member is valid: negative for a pended
// call, otherwise a timer command.
typedef struct {
    BaseType_t xMessageID;
    union {
        struct {
            // The meaning depends on the command: the tick at which a start or reset was issued,
            // or the new period for a period change. Stop and delete ignore it.
            TickType_t xMessageValue;
            Timer_t* pxTimer;
        } xTimerParameters;
        struct {
            PendedFunction_t pxCallbackFunction;
            void* pvParameter1;
            uint32_t ulParameter2;
        } xCallbackParameters;
    } u;
} DaemonTaskMessage_t;

static QueueHandle_t xTimerQueue = NULL;
static StaticQueue_t xStaticTimerQueue;
static uint8_t ucStaticTimerQueueStorage[(size_t)configTIMER_QUEUE_LENGTH * sizeof(DaemonTaskMessage_t)];
static TaskHandle_t xTimerTaskHandle = NULL;
static Timer_t* pxActiveTimers = NULL;
// Since it starts at 0 together with xLastSampledTick, its low 32 bits equal the tick count at the
// last sample.
static uint64_t ullTimerNow = 0;  // the 64-bit tick count as last sampled
static TickType_t xLastSampledTick = 0;

// Creates the command queue once (timers and pended calls may come before the scheduler starts).
static void prvCheckForValidListAndQueue(void);
static void prvTimerTask(void* pvParameters);
// Extends the tick count to 64 bits.
static uint64_t prvSampleTime(void);
static void prvInsertActive(Timer_t* pxTimer, uint64_t ullExpiry);
static void prvRemoveActive(Timer_t* pxTimer);
static void prvProcessExpiredTimers(uint64_t ullNow);
static void prvProcessCommand(const DaemonTaskMessage_t* pxMessage);
static TickType_t prvTicksUntilNextExpiry(uint64_t ullNow);

/*-----------------------------------------------------------*/

static void prvCheckForValidListAndQueue(void) {
    // The test and the creation must be one step, otherwise two tasks creating their first timers
    // could both set up the queue over the same static storage.
    taskENTER_CRITICAL();
    if (xTimerQueue == NULL) {
        xTimerQueue = xQueueCreateStatic((UBaseType_t)configTIMER_QUEUE_LENGTH, sizeof(DaemonTaskMessage_t),
                                         ucStaticTimerQueueStorage, &xStaticTimerQueue);
        pxActiveTimers = NULL;
    }
    taskEXIT_CRITICAL();
}

BaseType_t xTimerCreateTimerTask(void) {
    prvCheckForValidListAndQueue();
    StaticTask_t* pxTimerTaskTCBBuffer = NULL;
    StackType_t* pxTimerTaskStackBuffer = NULL;
    configSTACK_DEPTH_TYPE uxTimerTaskStackSize = 0;
    vApplicationGetTimerTaskMemory(&pxTimerTaskTCBBuffer, &pxTimerTaskStackBuffer, &uxTimerTaskStackSize);
    xTimerTaskHandle = xTaskCreateStatic(prvTimerTask, configTIMER_SERVICE_TASK_NAME, uxTimerTaskStackSize,
                                         NULL, (UBaseType_t)configTIMER_TASK_PRIORITY, pxTimerTaskStackBuffer,
                                         pxTimerTaskTCBBuffer);
    return (xTimerTaskHandle != NULL) ? pdPASS : pdFAIL;
}

void vTimerResetState(void) {
    // Only forgets the handles and clock; no task or queue is deleted. The next
    // prvCheckForValidListAndQueue sees NULL and builds the queue afresh in the same static
    // storage.
    xTimerQueue = NULL;
    xTimerTaskHandle = NULL;
    pxActiveTimers = NULL;
    ullTimerNow = 0;
    xLastSampledTick = 0;
}

// With no timer active the daemon's own sleep only watches for a wrap of the tick count: nothing waits on it.
BaseType_t xTimerTaskIsIdle(TaskHandle_t xTask) {
    return (xTask != NULL && xTask == xTimerTaskHandle && pxActiveTimers == NULL) ? pdTRUE : pdFALSE;
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    configASSERT(xTimerTaskHandle != NULL);
    return xTimerTaskHandle;
}

/*-----------------------------------------------------------*/

TimerHandle_t xTimerCreateStatic(const char* pcTimerName, TickType_t xTimerPeriodInTicks,
                                 BaseType_t xAutoReload, void* pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction, StaticTimer_t* pxTimerBuffer) {
    configASSERT(pxTimerBuffer != NULL);
    configASSERT(xTimerPeriodInTicks > 0U);
    prvCheckForValidListAndQueue();
    Timer_t* const pxNewTimer = (Timer_t*)pxTimerBuffer;
    pxNewTimer->pcTimerName = pcTimerName;
    pxNewTimer->pxNext = NULL;
    pxNewTimer->ullExpiry = 0;
    pxNewTimer->xTimerPeriodInTicks = xTimerPeriodInTicks;
    pxNewTimer->pvTimerID = pvTimerID;
    pxNewTimer->pxCallbackFunction = pxCallbackFunction;
    // A new timer is dormant: the active bit is clear and nothing is linked until the timer task
    // handles a start, reset or period change.
    pxNewTimer->ucStatus = (xAutoReload != pdFALSE) ? tmrSTATUS_IS_AUTORELOAD : (uint8_t)0;
    return pxNewTimer;
}

void* pvTimerGetTimerID(TimerHandle_t xTimer) {
    configASSERT(xTimer != NULL);
    taskENTER_CRITICAL();
    void* const pvReturn = xTimer->pvTimerID;
    taskEXIT_CRITICAL();
    return pvReturn;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    configASSERT(xTimer != NULL);
    taskENTER_CRITICAL();
    xTimer->pvTimerID = pvNewID;
    taskEXIT_CRITICAL();
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
    configASSERT(xTimer != NULL);
    return xTimer->pcTimerName;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    configASSERT(xTimer != NULL);
    return xTimer->xTimerPeriodInTicks;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    configASSERT(xTimer != NULL);
    // Truncating the 64-bit expiry gives back a value on the ordinary tick count, because the low
    // halves of both counts agree. It is 0 until the timer is first started, and changes only once
    // the timer task has handled the command.
    return (TickType_t)xTimer->ullExpiry;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    configASSERT(xTimer != NULL);
    taskENTER_CRITICAL();
    // Reflects commands already processed, not those still queued: right after a start is posted
    // this can still read pdFALSE.
    const BaseType_t xReturn = ((xTimer->ucStatus & tmrSTATUS_IS_ACTIVE) != 0U) ? pdTRUE : pdFALSE;
    taskEXIT_CRITICAL();
    return xReturn;
}

/*-----------------------------------------------------------*/

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, BaseType_t xCommandID, TickType_t xOptionalValue,
                                BaseType_t* pxHigherPriorityTaskWoken, TickType_t xTicksToWait) {
    configASSERT(xTimer != NULL);
    if (xTimerQueue == NULL) return pdFAIL;
    if (xCommandID == tmrCOMMAND_CHANGE_PERIOD || xCommandID == tmrCOMMAND_CHANGE_PERIOD_FROM_ISR) {
        configASSERT(xOptionalValue > 0U);
    }
    // A local is enough, since the queue copies the item.
    DaemonTaskMessage_t xMessage;
    xMessage.xMessageID = xCommandID;
    xMessage.u.xTimerParameters.xMessageValue = xOptionalValue;
    xMessage.u.xTimerParameters.pxTimer = xTimer;
    // Command IDs from tmrFIRST_FROM_ISR_COMMAND upwards come from interrupts, which cannot block,
    // so xTicksToWait is not used on this path.
    if (xCommandID >= tmrFIRST_FROM_ISR_COMMAND) {
        return xQueueSendToBackFromISR(xTimerQueue, &xMessage, pxHigherPriorityTaskWoken);
    }
    // Before the scheduler runs, or while it is suspended, the caller cannot block, so a full
    // queue must fail at once. A timer callback should also pass 0: it runs in the very task that
    // empties the queue, so waiting for space there gains nothing.
    if (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) xTicksToWait = 0;
    return xQueueSendToBack(xTimerQueue, &xMessage, xTicksToWait);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1,
                                         uint32_t ulParameter2, BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT(xTimerQueue != NULL);
    DaemonTaskMessage_t xMessage;
    xMessage.xMessageID = tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR;
    xMessage.u.xCallbackParameters.pxCallbackFunction = xFunctionToPend;
    xMessage.u.xCallbackParameters.pvParameter1 = pvParameter1;
    xMessage.u.xCallbackParameters.ulParameter2 = ulParameter2;
    return xQueueSendFromISR(xTimerQueue, &xMessage, pxHigherPriorityTaskWoken);
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
                                  TickType_t xTicksToWait) {
    configASSERT(xTimerQueue != NULL);
    DaemonTaskMessage_t xMessage;
    xMessage.xMessageID = tmrCOMMAND_EXECUTE_CALLBACK;
    xMessage.u.xCallbackParameters.pxCallbackFunction = xFunctionToPend;
    xMessage.u.xCallbackParameters.pvParameter1 = pvParameter1;
    xMessage.u.xCallbackParameters.ulParameter2 = ulParameter2;
    return xQueueSendToBack(xTimerQueue, &xMessage, xTicksToWait);
}

/*-----------------------------------------------------------*/

static uint64_t prvSampleTime(void) {
    const TickType_t xNow = xTaskGetTickCount();
    // Unsigned subtraction stays right across a wrap: from 0xFFFFFFF0 to 0x00000010 it gives 0x20,
    // so 32 ticks are added. The module's clock is unlocked, so only the timer task may call this.
    ullTimerNow += (uint64_t)(TickType_t)(xNow - xLastSampledTick);
    xLastSampledTick = xNow;
    return ullTimerNow;
}

static void prvInsertActive(Timer_t* pxTimer, uint64_t ullExpiry) {
    // Unlinking first makes this work for a running timer too; linking one twice would corrupt the
    // list.
    prvRemoveActive(pxTimer);
    pxTimer->ullExpiry = ullExpiry;
    pxTimer->ucStatus |= tmrSTATUS_IS_ACTIVE;
    // Walking by link address needs no special case for the head. Passing over equal expiries puts
    // the new timer after them, so timers due on the same tick fire in the order they were
    // inserted.
    Timer_t** ppxLink = &pxActiveTimers;
    while (*ppxLink != NULL && (*ppxLink)->ullExpiry <= ullExpiry) ppxLink = &(*ppxLink)->pxNext;
    pxTimer->pxNext = *ppxLink;
    *ppxLink = pxTimer;
}

static void prvRemoveActive(Timer_t* pxTimer) {
    // A timer that is not in the list is simply not found, so stopping a dormant timer is
    // harmless.
    for (Timer_t** ppxLink = &pxActiveTimers; *ppxLink != NULL; ppxLink = &(*ppxLink)->pxNext) {
        if (*ppxLink == pxTimer) {
            *ppxLink = pxTimer->pxNext;
            break;
        }
    }
    pxTimer->pxNext = NULL;
    pxTimer->ucStatus &= (uint8_t)~tmrSTATUS_IS_ACTIVE;
}

static void prvProcessExpiredTimers(uint64_t ullNow) {
    while (pxActiveTimers != NULL && pxActiveTimers->ullExpiry <= ullNow) {
        Timer_t* const pxTimer = pxActiveTimers;
        pxActiveTimers = pxTimer->pxNext;
        pxTimer->pxNext = NULL;
        // With period 10, expiry 100 and ullNow 125, the timer is reinserted at 110, 120 and then
        // 130, so its callback runs three times before the loop moves on.
        if ((pxTimer->ucStatus & tmrSTATUS_IS_AUTORELOAD) != 0U) {
            // Keeps the phase: a timer that fell behind comes round again at once, once per missed period.
            prvInsertActive(pxTimer, pxTimer->ullExpiry + pxTimer->xTimerPeriodInTicks);
        } else {
            pxTimer->ucStatus &= (uint8_t)~tmrSTATUS_IS_ACTIVE;
        }
        // The list and status are settled before the call, so the callback sees a one-shot timer
        // as inactive. Commands it posts are only queued and take effect after this loop. A
        // callback that blocks delays every other timer and pended call.
        pxTimer->pxCallbackFunction(pxTimer);
    }
}

static void prvProcessCommand(const DaemonTaskMessage_t* pxMessage) {
    // Pended calls run here, in the timer task, and return before the other union member is read.
    if (pxMessage->xMessageID < (BaseType_t)0) {
        const PendedFunction_t pxFunction = pxMessage->u.xCallbackParameters.pxCallbackFunction;
        pxFunction(pxMessage->u.xCallbackParameters.pvParameter1,
                   pxMessage->u.xCallbackParameters.ulParameter2);
        return;
    }
    Timer_t* const pxTimer = pxMessage->u.xTimerParameters.pxTimer;
    const TickType_t xValue = pxMessage->u.xTimerParameters.xMessageValue;
    // Also refreshes xLastSampledTick, which the start and reset case subtracts from.
    const uint64_t ullNow = prvSampleTime();
    switch (pxMessage->xMessageID) {
        case tmrCOMMAND_START:
        case tmrCOMMAND_START_FROM_ISR:
        case tmrCOMMAND_RESET:
        case tmrCOMMAND_RESET_FROM_ISR: {
            // Counted from when the command was given.
            const uint64_t ullIssued = ullNow - (uint64_t)(TickType_t)(xLastSampledTick - xValue);
            // Time spent in the queue does not lengthen the period: issued at tick 1000, handled
            // at 1005 with period 100, it expires at 1100. If the wait exceeded the period, the
            // expiry is already past and the timer fires on the task's next pass.
            prvInsertActive(pxTimer, ullIssued + pxTimer->xTimerPeriodInTicks);
            break;
        }
        case tmrCOMMAND_STOP:
        case tmrCOMMAND_STOP_FROM_ISR:
        // Same as a stop: the memory belongs to the caller, who may reuse it only once this
        // command has been handled.
        case tmrCOMMAND_DELETE:
            prvRemoveActive(pxTimer);
            break;
        case tmrCOMMAND_CHANGE_PERIOD:
        case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
            configASSERT(xValue > 0U);
            pxTimer->xTimerPeriodInTicks = xValue;
            // The message value carries the period, leaving no issue time, so the new period
            // counts from now. This also starts a dormant timer.
            prvInsertActive(pxTimer, ullNow + xValue);
            break;
        default:
            break;
    }
}

static TickType_t prvTicksUntilNextExpiry(uint64_t ullNow) {
    if (pxActiveTimers == NULL) return portMAX_DELAY;
    // Became due while callbacks ran; a zero wait makes the task poll the queue and go straight
    // back to the expired timers.
    if (pxActiveTimers->ullExpiry <= ullNow) return 0;
    const uint64_t ullWait = pxActiveTimers->ullExpiry - ullNow;
    return (ullWait > (uint64_t)tmrMAX_SLEEP) ? tmrMAX_SLEEP : (TickType_t)ullWait;
}

static void prvTimerTask(void* pvParameters) {
    (void)pvParameters;
    (void)prvSampleTime();
    for (;;) {
        prvProcessExpiredTimers(prvSampleTime());
        // Sampled again because the callbacks just run may have taken many ticks.
        const TickType_t xWait = prvTicksUntilNextExpiry(prvSampleTime());
        // Never sleep through a wrap of the tick count unseen.
        const TickType_t xSleep = (xWait > tmrMAX_SLEEP) ? tmrMAX_SLEEP : xWait;
        DaemonTaskMessage_t xMessage;
        // A command ends the sleep early, and the next pass works out a new wait from the changed
        // list. On a timeout the pass just repeats, which fires what is due or merely samples the
        // clock.
        if (xQueueReceive(xTimerQueue, &xMessage, xSleep) != pdFAIL) {
            do {
                prvProcessCommand(&xMessage);
            } while (xQueueReceive(xTimerQueue, &xMessage, 0) != pdFAIL);
        }
    }
}

#endif /* configUSE_TIMERS == 1 */
