// Tasks, the scheduler, time, task notifications and thread-local pointers.
#pragma once

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before task.h"
#endif

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;

// Task states as eTaskGetState and uxTaskGetSystemState report them.
typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

// What a notification does to the receiving slot's value.
typedef enum {
    eNoAction = 0,             // value unchanged; the slot is still marked received
    eSetBits,                  // value |= ulValue
    eIncrement,                // value += 1
    eSetValueWithOverwrite,    // value = ulValue
    eSetValueWithoutOverwrite  // value = ulValue unless a notification is pending (then fails)
} eNotifyAction;

// A time-out in progress (vTaskSetTimeOutState / xTaskCheckForTimeOut).
typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;   // tick-count overflows when the wait began
    TickType_t xTimeOnEntering;  // tick count when the wait began
} TimeOut_t;

// One task's record in uxTaskGetSystemState.
typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;  // creation order
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;  // including inheritance
    UBaseType_t uxBasePriority;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;  // cycles, added at each switch-out
    StackType_t* pxStackBase;                      // lowest address of the stack
    StackType_t* pxTopOfStack;                     // saved stack pointer
    StackType_t* pxEndOfStack;                     // highest word of the stack
    configSTACK_DEPTH_TYPE usStackHighWaterMark;   // minimum free stack ever, in words
} TaskStatus_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY (0)

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

// ---------------------------------------------------------------- creation and deletion
// Creates a task in the caller's memory: pxTaskBuffer becomes the control block and is the returned handle.
// ulStackDepth is in words. Before the scheduler starts the task is only made ready; after, it preempts the
// caller when its priority is higher. Not from an ISR.
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer);
// Deletes a task (NULL: the caller). The control block and stack stay the caller's memory, and the
// thread-local pointers of a deleted task can still be read and written. Not from an ISR.
void vTaskDelete(TaskHandle_t xTaskToDelete);

// ---------------------------------------------------------------- control
// Blocks the caller for xTicksToDelay ticks; portMAX_DELAY is a finite delay here. 0 yields.
void vTaskDelay(TickType_t xTicksToDelay);
// Suspends a task (NULL: the caller) until vTaskResume; a task waiting for a notification stops waiting.
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
eTaskState eTaskGetState(TaskHandle_t xTask);

// ---------------------------------------------------------------- scheduler
// Creates the idle task and the timer task (memory from the application's hooks) and starts the first task.
// Returns only when the scheduler cannot start or has been ended.
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
// Stops task switches (not interrupts); nests; usable before the scheduler starts and inside critical
// sections.
void vTaskSuspendAll(void);
// Undoes one vTaskSuspendAll. At the outermost level: readies the tasks made ready meanwhile, replays the
// ticks that came meanwhile, and yields when a task of higher priority became ready (returns pdTRUE then).
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);

// ---------------------------------------------------------------- queries
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
// The task's name as the kernel keeps it (cut at configMAX_TASK_NAME_LEN - 1 characters); NULL: the caller.
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
// Before the scheduler starts: the highest-priority task created so far (the last of equal ones).
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
// Minimum free stack ever, in words: the bytes still holding the creation fill, counted from the low end.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
// Fills one record per task; returns the number filled, 0 when uxArraySize is too small. *pulTotalRunTime
// (may be NULL) gets the run-time counter now.
// Our own: pdTRUE while some task waits with a time-out, so the tick can still wake one (the simulator's idle
// tells a deadlock from a wait for an interrupt with it).
BaseType_t xTaskAnyTimedWait(void);
// Our own, for the simulator's idle wait: how many ticks from now the next delay or time-out ends (at most
// up to the tick-count overflow), or 0 when a task besides the idle task is ready or a switch or a tick is
// pending. Called by the idle task with interrupts masked.
TickType_t xTaskGetExpectedIdleTicks(void);
// Moves the tick count on by ticks that passed untaken in the idle wait; never up to the next time-out,
// which the next tick ends as usual.
void vTaskStepTick(TickType_t xTicksToJump);
UBaseType_t uxTaskGetSystemState(TaskStatus_t* pxTaskStatusArray, UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* pulTotalRunTime);

// ---------------------------------------------------------------- thread-local pointers
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);

// ---------------------------------------------------------------- time-outs
void vTaskSetTimeOutState(TimeOut_t* pxTimeOut);
// pdTRUE when the time-out has run out; otherwise lowers *pxTicksToWait by the time passed and restarts the
// count. A wait of portMAX_DELAY never runs out.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait);

// ---------------------------------------------------------------- notifications
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                              eNotifyAction eAction, uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken);
// Waits for a notification on one slot. A slot already received returns at once. The exit clear applies only
// when a notification was received; pdFALSE on a time-out.
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait);
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait);
// Clears the "received" state; pdPASS when it was set.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
// Clears bits of the value; returns the value before.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear);

#define xTaskNotify(xTask, ulValue, eAction) \
    xTaskGenericNotify((xTask), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL)
#define xTaskNotifyIndexed(xTask, uxIndex, ulValue, eAction) \
    xTaskGenericNotify((xTask), (uxIndex), (ulValue), (eAction), NULL)
#define xTaskNotifyAndQueryIndexed(xTask, uxIndex, ulValue, eAction, pulPrevious) \
    xTaskGenericNotify((xTask), (uxIndex), (ulValue), (eAction), (pulPrevious))
#define xTaskNotifyFromISR(xTask, ulValue, eAction, pxWoken) \
    xTaskGenericNotifyFromISR((xTask), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL, (pxWoken))
#define xTaskNotifyIndexedFromISR(xTask, uxIndex, ulValue, eAction, pxWoken) \
    xTaskGenericNotifyFromISR((xTask), (uxIndex), (ulValue), (eAction), NULL, (pxWoken))
#define xTaskNotifyAndQueryIndexedFromISR(xTask, uxIndex, ulValue, eAction, pulPrevious, pxWoken) \
    xTaskGenericNotifyFromISR((xTask), (uxIndex), (ulValue), (eAction), (pulPrevious), (pxWoken))
#define xTaskNotifyWait(ulEntry, ulExit, pulValue, xTicks) \
    xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ulEntry), (ulExit), (pulValue), (xTicks))
#define xTaskNotifyWaitIndexed(uxIndex, ulEntry, ulExit, pulValue, xTicks) \
    xTaskGenericNotifyWait((uxIndex), (ulEntry), (ulExit), (pulValue), (xTicks))
#define xTaskNotifyGiveIndexed(xTask, uxIndex) xTaskGenericNotify((xTask), (uxIndex), 0, eIncrement, NULL)
#define ulTaskNotifyTakeIndexed(uxIndex, xClear, xTicks) \
    ulTaskGenericNotifyTake((uxIndex), (xClear), (xTicks))
#define xTaskNotifyStateClear(xTask) xTaskGenericNotifyStateClear((xTask), tskDEFAULT_INDEX_TO_NOTIFY)
#define xTaskNotifyStateClearIndexed(xTask, uxIndex) xTaskGenericNotifyStateClear((xTask), (uxIndex))
#define ulTaskNotifyValueClearIndexed(xTask, uxIndex, ulBits) \
    ulTaskGenericNotifyValueClear((xTask), (uxIndex), (ulBits))

// ---------------------------------------------------------------- for the port and the other kernel files
// only
BaseType_t xTaskIncrementTick(void);
void vTaskSwitchContext(void);
void vTaskPlaceOnEventList(List_t* pxEventList, TickType_t xTicksToWait);
void vTaskPlaceOnUnorderedEventList(List_t* pxEventList, TickType_t xItemValue, TickType_t xTicksToWait);
BaseType_t xTaskRemoveFromEventList(const List_t* pxEventList);
void vTaskRemoveFromUnorderedEventList(ListItem_t* pxEventListItem, TickType_t xItemValue);
TickType_t uxTaskResetEventItemValue(void);
void vTaskInternalSetTimeOutState(TimeOut_t* pxTimeOut);
// Checks that a task which blocked really was switched away from (blocking inside a critical section or an
// ISR cannot be).
void vTaskAssertBlockCompleted(void);
BaseType_t xTaskPriorityInherit(TaskHandle_t pxMutexHolder);
BaseType_t xTaskPriorityDisinherit(TaskHandle_t pxMutexHolder);
void vTaskPriorityDisinheritAfterTimeout(TaskHandle_t pxMutexHolder,
                                         UBaseType_t uxHighestPriorityWaitingTask);
TaskHandle_t pvTaskIncrementMutexHeldCount(void);
// Puts the kernel back to its state before any task existed (after the scheduler has ended).
void vTaskResetState(void);
// The tick count the next vTaskStartScheduler begins at, in place of configINITIAL_TICK_COUNT, so that
// code living across the 32-bit wrap can be run near it. Before the scheduler starts only; the next
// vTaskResetState puts the default back.
void vTaskSetInitialTickCount(TickType_t xCount);

#ifdef __cplusplus
}
#endif
