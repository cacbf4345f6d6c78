// Tasks and the scheduler: ready, delayed, suspended and pending-ready lists, the tick, context selection,
// scheduler suspension, notifications, thread-local pointers, priority inheritance and task statistics.
//
// Locking: the lists are changed inside critical sections, or with the scheduler suspended by code that only
// tasks run. Interrupts never touch the ready, delayed or suspended lists while the scheduler is suspended: a
// task they wake goes to the pending-ready list, which xTaskResumeAll empties.
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif
// Supplied by the application: memory of the idle task.
void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer, StackType_t** ppxIdleTaskStackBuffer,
                                   configSTACK_DEPTH_TYPE* puxIdleTaskStackSize);
#ifdef __cplusplus
}
#endif

// Notification slot states.
#define taskNOT_WAITING_NOTIFICATION ((uint8_t)0)
// A notify call that finds this state has to make the task ready as well as update the slot.
#define taskWAITING_NOTIFICATION ((uint8_t)1)
// Set by every notify call whatever its action, so eNoAction also ends a wait.
#define taskNOTIFICATION_RECEIVED ((uint8_t)2)

// Set in an event item's value while event groups use it for their wait bits.
#define taskEVENT_LIST_ITEM_VALUE_IN_USE ((TickType_t)0x80000000UL)

// One block per task, placed in memory the creator supplies. The two list items let a task sit in
// a state list and in an object's wait list at once, so a timeout and an event can each find it
// and take it out of the other list.
typedef struct tskTaskControlBlock {
    volatile StackType_t* pxTopOfStack;  // first: the port finds its saved context here
    ListItem_t xStateListItem;           // in a ready, delayed, suspended or termination list
    // Its value is normally configMAX_PRIORITIES minus the priority, which sorts wait lists with
    // the highest priority first. Event groups borrow the value for their bits.
    ListItem_t xEventListItem;           // in an object's wait list, or in the pending-ready list
    UBaseType_t uxPriority;              // current priority, including inheritance
    UBaseType_t uxBasePriority;          // priority without inheritance
    // An inherited priority is dropped by a give only when this count reaches 0.
    UBaseType_t uxMutexesHeld;
    StackType_t* pxStack;       // lowest word of the stack
    StackType_t* pxEndOfStack;  // highest usable word of the stack
    char pcTaskName[configMAX_TASK_NAME_LEN];
    void* pvThreadLocalStoragePointers[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    // Each index is a separate slot made of a value here and a state in ucNotifyState.
    volatile uint32_t ulNotifiedValue[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    volatile uint8_t ucNotifyState[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    // Set once by vTaskDelete; a second delete of the same block trips an assertion.
    uint8_t ucDeleted;
    UBaseType_t uxTCBNumber;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;
} TCB_t;

// The creator allocates a StaticTask_t, and xTaskCreateStatic uses that memory as a TCB_t, so both
// types have to change together.
static_assert(sizeof(StaticTask_t) == sizeof(TCB_t), "StaticTask_t must match the task control block");
static_assert(alignof(StaticTask_t) == alignof(TCB_t), "StaticTask_t must match the task control block");

// The running task; the port reads its saved context through it.
extern "C" {
TCB_t* volatile pxCurrentTCB = NULL;
}

// One list per priority; tasks of equal priority take turns within their list. The running task
// stays in its ready list while it runs.
static List_t pxReadyTasksLists[configMAX_PRIORITIES];
static List_t xDelayedTaskList1;
static List_t xDelayedTaskList2;
static List_t* volatile pxDelayedTaskList;          // wake times at or after the current tick count
static List_t* volatile pxOverflowDelayedTaskList;  // wake times past the next tick-count overflow
static List_t xPendingReadyList;                    // made ready while the scheduler was suspended
static List_t xTasksWaitingTermination;             // deleted themselves; the idle task lets them go
static List_t xSuspendedTaskList;                   // suspended, or waiting without a time limit

// Also tells uxTaskGetSystemState whether the lists can be walked at all.
static BaseType_t xListsInitialised = pdFALSE;
static volatile UBaseType_t uxCurrentNumberOfTasks = 0;
// Lets the idle task see whether there is work without entering a critical section on each loop.
static volatile UBaseType_t uxDeletedTasksWaitingCleanUp = 0;
static volatile TickType_t xTickCount = (TickType_t)configINITIAL_TICK_COUNT;
static volatile UBaseType_t uxTopReadyPriority = 0;  // bit n set: ready list n may hold tasks
static volatile BaseType_t xSchedulerRunning = pdFALSE;
// Ticks that arrived while the scheduler was suspended. xTaskResumeAll replays them one at a time,
// so no wake time is skipped.
static volatile TickType_t xPendedTicks = 0;
// Remembers that a switch is due when it cannot be made at once. The next context selection clears
// it.
static volatile BaseType_t xYieldPending = pdFALSE;
// Together with xTickCount it lets a timeout tell a wrapped count from a wait that has run a full
// round.
static volatile BaseType_t xNumOfOverflows = 0;
// Where the next scheduler start puts the tick count (vTaskSetInitialTickCount).
static TickType_t xInitialTickCount = (TickType_t)configINITIAL_TICK_COUNT;
static UBaseType_t uxTaskNumber = 0;
// Lets the tick skip the delayed list until a wake time is due. A value earlier than the real
// first wake time costs only one extra look at the list.
static volatile TickType_t xNextTaskUnblockTime = portMAX_DELAY;
static TaskHandle_t xIdleTaskHandle = NULL;
// A nesting count: switching is allowed again when as many resumes as suspends have been made.
static volatile UBaseType_t uxSchedulerSuspended = 0;
static configRUN_TIME_COUNTER_TYPE ulTaskSwitchedInTime = 0;

// Initialises every list once, at the first task creation.
static void prvInitialiseTaskLists(void);
// Puts the task at the end of the ready list of its priority.
static void prvAddTaskToReadyList(TCB_t* pxTCB);
// Clears the priority's ready bit when its list has become empty.
static void prvResetReadyPriority(UBaseType_t uxPriority);
// Moves the running task to the delayed list (or the suspended list for an unlimited wait).
static void prvAddCurrentTaskToDelayedList(TickType_t xTicksToWait, BaseType_t xCanBlockIndefinitely);
static void prvResetNextTaskUnblockTime(void);
static void prvSwitchDelayedLists(void);
static void prvSelectHighestPriorityTask(void);
static TCB_t* prvGetTCBFromHandle(TaskHandle_t xTask);
static void prvIdleTask(void* pvParameters);
static void prvCheckTasksWaitingTermination(void);
// Makes a task that waits on a notification ready (ISR form: via the pending-ready list when suspended).
static void prvUnblockNotifiedTask(TCB_t* pxTCB, BaseType_t xFromISR);
static uint32_t prvApplyNotifyAction(TCB_t* pxTCB, UBaseType_t uxIndex, uint32_t ulValue,
                                     eNotifyAction eAction, uint8_t ucOriginalState, BaseType_t* pxResult);
static configSTACK_DEPTH_TYPE prvStackHighWaterMark(const TCB_t* pxTCB);
static UBaseType_t prvListTasksWithinSingleList(TaskStatus_t* pxTaskStatusArray, List_t* pxList,
                                                eTaskState eState);
static void prvChangePriority(TCB_t* pxTCB, UBaseType_t uxNewPriority);

/*-----------------------------------------------------------*/

static void prvInitialiseTaskLists(void) {
    for (UBaseType_t uxPriority = 0; uxPriority < (UBaseType_t)configMAX_PRIORITIES; uxPriority++) {
        vListInitialise(&pxReadyTasksLists[uxPriority]);
    }
    vListInitialise(&xDelayedTaskList1);
    vListInitialise(&xDelayedTaskList2);
    vListInitialise(&xPendingReadyList);
    vListInitialise(&xTasksWaitingTermination);
    vListInitialise(&xSuspendedTaskList);
    // The two pointers trade places at each tick-count overflow; the lists themselves stay where
    // they are.
    pxDelayedTaskList = &xDelayedTaskList1;
    pxOverflowDelayedTaskList = &xDelayedTaskList2;
    xListsInitialised = pdTRUE;
}

static void prvAddTaskToReadyList(TCB_t* pxTCB) {
    // The ready bit and the list are updated together, because prvSelectHighestPriorityTask trusts
    // the bit and asserts that the list has an entry. Priority 3 sets bit 3, the value 8.
    // uxPriority must already be the final one, as it picks both the bit and the list.
    uxTopReadyPriority |= (1UL << pxTCB->uxPriority);
    vListInsertEnd(&pxReadyTasksLists[pxTCB->uxPriority], &pxTCB->xStateListItem);
}

static void prvResetReadyPriority(UBaseType_t uxPriority) {
    // Other tasks of the same priority may remain, and then the bit has to stay set.
    if (listCURRENT_LIST_LENGTH(&pxReadyTasksLists[uxPriority]) == 0U) {
        uxTopReadyPriority &= ~(1UL << uxPriority);
    }
}

// Takes the task out of whichever state list holds it, or does nothing if it is in none. The
// container is read before the removal, because afterwards the item no longer tells which list it
// was in.
static void prvRemoveFromStateList(TCB_t* pxTCB) {
    if (listLIST_ITEM_CONTAINER(&pxTCB->xStateListItem) != NULL) {
        List_t* const pxList = listLIST_ITEM_CONTAINER(&pxTCB->xStateListItem);
        (void)uxListRemove(&pxTCB->xStateListItem);
        // Only leaving a ready list can empty one, so the bit is left alone for tasks that were
        // delayed or suspended.
        if (pxList == &pxReadyTasksLists[pxTCB->uxPriority]) prvResetReadyPriority(pxTCB->uxPriority);
    }
}

// Takes the running task out of the ready lists but does not switch; the caller has to yield. It
// must run in a critical section or with the scheduler suspended, so that the tick cannot walk the
// lists halfway through.
static void prvAddCurrentTaskToDelayedList(TickType_t xTicksToWait, BaseType_t xCanBlockIndefinitely) {
    const TickType_t xConstTickCount = xTickCount;
    TCB_t* const pxTCB = pxCurrentTCB;
    if (uxListRemove(&pxTCB->xStateListItem) == 0U) prvResetReadyPriority(pxTCB->uxPriority);
    // Without a time limit there is no wake time to sort by, so the tick never looks at this task.
    // vTaskDelay passes pdFALSE here, so there portMAX_DELAY is an ordinary long delay.
    if (xTicksToWait == portMAX_DELAY && xCanBlockIndefinitely != pdFALSE) {
        vListInsertEnd(&xSuspendedTaskList, &pxTCB->xStateListItem);
        return;
    }
    // The sum may wrap, and a result below the current count shows that it did. With a 32-bit
    // count of 0xFFFFFFF0 and a wait of 0x20 the wake time is 0x10, which belongs to the time
    // after the overflow and goes to the overflow list.
    const TickType_t xTimeToWake = xConstTickCount + xTicksToWait;
    listSET_LIST_ITEM_VALUE(&pxTCB->xStateListItem, xTimeToWake);
    if (xTimeToWake < xConstTickCount) {
        vListInsert(pxOverflowDelayedTaskList, &pxTCB->xStateListItem);
    } else {
        vListInsert(pxDelayedTaskList, &pxTCB->xStateListItem);
        // A wake time in the overflow list does not count here; it is taken into account when the
        // lists swap.
        if (xTimeToWake < xNextTaskUnblockTime) xNextTaskUnblockTime = xTimeToWake;
    }
}

// Called after a task may have left the delayed list early, when the stored time could belong to a
// task no longer there. The list is sorted by wake time, so its head has the earliest.
static void prvResetNextTaskUnblockTime(void) {
    if (listLIST_IS_EMPTY(pxDelayedTaskList) != pdFALSE) {
        xNextTaskUnblockTime = portMAX_DELAY;
    } else {
        xNextTaskUnblockTime = listGET_ITEM_VALUE_OF_HEAD_ENTRY(pxDelayedTaskList);
    }
}

static void prvSwitchDelayedLists(void) {
    // Every wake time before the overflow has been reached by now, so a task left here would be
    // carried into the wrong round.
    configASSERT(listLIST_IS_EMPTY(pxDelayedTaskList) != pdFALSE);
    List_t* const pxTemp = pxDelayedTaskList;
    pxDelayedTaskList = pxOverflowDelayedTaskList;
    pxOverflowDelayedTaskList = pxTemp;
    xNumOfOverflows = xNumOfOverflows + 1;
    prvResetNextTaskUnblockTime();
}

// Picks the highest priority with a ready bit, then the next task in that list. Taking the next
// entry moves the list's own position forward, which makes equal priorities take turns. With tasks
// A and B in one list, successive calls give A, B, A. The idle task keeps at least one bit set
// once the scheduler runs.
static void prvSelectHighestPriorityTask(void) {
    UBaseType_t uxTopPriority;
    configASSERT(uxTopReadyPriority != 0U);
    portGET_HIGHEST_PRIORITY(uxTopPriority, uxTopReadyPriority);
    configASSERT(listCURRENT_LIST_LENGTH(&pxReadyTasksLists[uxTopPriority]) > 0U);
    TCB_t* pxNext;
    listGET_OWNER_OF_NEXT_ENTRY(pxNext, &pxReadyTasksLists[uxTopPriority]);
    pxCurrentTCB = pxNext;
}

// A NULL handle stands for the calling task, so before the first task is created the result is
// NULL too.
static TCB_t* prvGetTCBFromHandle(TaskHandle_t xTask) {
    return (xTask == NULL) ? pxCurrentTCB : xTask;
}

/*-----------------------------------------------------------*/

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer) {
    configASSERT(puxStackBuffer != NULL);
    configASSERT(pxTaskBuffer != NULL);
    configASSERT(pxTaskCode != NULL);
    configASSERT(ulStackDepth > 16U);
    configASSERT(uxPriority < (UBaseType_t)configMAX_PRIORITIES);
    // Takes effect where configASSERT lets execution go on; a larger priority would index past the
    // ready lists.
    if (uxPriority >= (UBaseType_t)configMAX_PRIORITIES) uxPriority = (UBaseType_t)configMAX_PRIORITIES - 1U;

    TCB_t* const pxNewTCB = (TCB_t*)pxTaskBuffer;
    // Zeroing also sets the notification slots to not waiting, the thread-local pointers to NULL
    // and the name to an empty string.
    memset((void*)pxNewTCB, 0, sizeof(TCB_t));
    pxNewTCB->pxStack = puxStackBuffer;
    // The fill pattern is what prvStackHighWaterMark later looks for, so it has to be laid down
    // before the initial context is written.
    memset(puxStackBuffer, (int)tskSTACK_FILL_BYTE, (size_t)ulStackDepth * sizeof(StackType_t));
    StackType_t* pxTopOfStack = &puxStackBuffer[ulStackDepth - 1U];
    // Rounds the top down to the port's alignment. With a mask of 7 an address ending in C becomes
    // one ending in 8, and the word above is left unused.
    pxTopOfStack = (StackType_t*)((uintptr_t)pxTopOfStack & ~((uintptr_t)portBYTE_ALIGNMENT_MASK));
    pxNewTCB->pxEndOfStack = pxTopOfStack;

    if (pcName != NULL) {
        size_t x = 0;
        // Longer names are cut to configMAX_TASK_NAME_LEN - 1 characters, leaving room for the
        // terminator.
        for (; x < (size_t)configMAX_TASK_NAME_LEN - 1U && pcName[x] != '\0'; x++) {
            pxNewTCB->pcTaskName[x] = pcName[x];
        }
        pxNewTCB->pcTaskName[x] = '\0';
    }
    pxNewTCB->uxPriority = uxPriority;
    pxNewTCB->uxBasePriority = uxPriority;
    vListInitialiseItem(&pxNewTCB->xStateListItem);
    vListInitialiseItem(&pxNewTCB->xEventListItem);
    listSET_LIST_ITEM_OWNER(&pxNewTCB->xStateListItem, pxNewTCB);
    // Smaller values sort first, so a higher priority needs a smaller value. With 8 priorities,
    // priority 5 gives 3 and priority 1 gives 7.
    listSET_LIST_ITEM_VALUE(&pxNewTCB->xEventListItem,
                            (TickType_t)configMAX_PRIORITIES - (TickType_t)uxPriority);
    listSET_LIST_ITEM_OWNER(&pxNewTCB->xEventListItem, pxNewTCB);
    pxNewTCB->pxTopOfStack = pxPortInitialiseStack(pxTopOfStack, puxStackBuffer, pxTaskCode, pvParameters);

    // The block is complete before this point; from here on other tasks and interrupts can see the
    // task.
    taskENTER_CRITICAL();
    {
        if (xListsInitialised == pdFALSE) prvInitialiseTaskLists();
        uxCurrentNumberOfTasks = uxCurrentNumberOfTasks + 1U;
        uxTaskNumber++;
        pxNewTCB->uxTCBNumber = uxTaskNumber;
        // Before the scheduler starts, pxCurrentTCB is just the candidate to run first. Of several
        // tasks with the highest priority, the one created last wins, because the comparison
        // accepts equality.
        if (pxCurrentTCB == NULL) {
            pxCurrentTCB = pxNewTCB;
        } else if (xSchedulerRunning == pdFALSE && pxCurrentTCB->uxPriority <= pxNewTCB->uxPriority) {
            pxCurrentTCB = pxNewTCB;
        }
        prvAddTaskToReadyList(pxNewTCB);
        // A running system switches only for a strictly higher priority; an equal one waits for
        // its turn.
        if (xSchedulerRunning != pdFALSE && pxCurrentTCB->uxPriority < pxNewTCB->uxPriority) {
            portYIELD_WITHIN_API();
        }
    }
    taskEXIT_CRITICAL();
    return pxNewTCB;
}

/*-----------------------------------------------------------*/

void vTaskDelete(TaskHandle_t xTaskToDelete) {
    BaseType_t xSelf = pdFALSE;
    taskENTER_CRITICAL();
    {
        TCB_t* const pxTCB = prvGetTCBFromHandle(xTaskToDelete);
        configASSERT(pxTCB != NULL);
        configASSERT(pxTCB->ucDeleted == 0U);
        prvRemoveFromStateList(pxTCB);
        // The task may be waiting on an object or sit in the pending-ready list; leaving the item
        // there would let a later wake-up bring the task back.
        if (listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem) != NULL)
            (void)uxListRemove(&pxTCB->xEventListItem);
        uxTaskNumber++;
        pxTCB->ucDeleted = 1U;
        if (pxTCB == pxCurrentTCB && xSchedulerRunning != pdFALSE) {
            // Still running on its own stack: it leaves at the next switch, the idle task lets it go.
            vListInsertEnd(&xTasksWaitingTermination, &pxTCB->xStateListItem);
            uxDeletedTasksWaitingCleanUp = uxDeletedTasksWaitingCleanUp + 1U;
            xSelf = pdTRUE;
        } else {
            uxCurrentNumberOfTasks = uxCurrentNumberOfTasks - 1U;
            // The task may have been the one with the earliest wake time.
            prvResetNextTaskUnblockTime();
            if (pxTCB == pxCurrentTCB) {
                // Before the scheduler starts: the next candidate to run first.
                if (uxTopReadyPriority != 0U) {
                    prvSelectHighestPriorityTask();
                } else {
                    pxCurrentTCB = NULL;
                }
            }
        }
        // The port is told while the critical section is still held, and xSelf says whether the
        // task's stack is still in use.
        vPortTaskDeleted((StackType_t*)pxTCB->pxTopOfStack, xSelf);
    }
    taskEXIT_CRITICAL();
    if (xSelf != pdFALSE) {
        // With the scheduler suspended the yield would only be remembered, and the deleted task
        // would go on running.
        configASSERT(uxSchedulerSuspended == 0U);
        portYIELD_WITHIN_API();
    }
}

/*-----------------------------------------------------------*/

void vTaskDelay(TickType_t xTicksToDelay) {
    BaseType_t xAlreadyYielded = pdFALSE;
    if (xTicksToDelay > 0U) {
        configASSERT(uxSchedulerSuspended == 0U);
        configASSERT(xSchedulerRunning != pdFALSE);
        // Suspending the scheduler keeps the tick out of the lists while the task moves; ticks
        // that arrive meanwhile are counted and replayed by xTaskResumeAll.
        vTaskSuspendAll();
        prvAddCurrentTaskToDelayedList(xTicksToDelay, pdFALSE);
        xAlreadyYielded = xTaskResumeAll();
    }
    // The task is no longer ready, so it has to give up the processor even if xTaskResumeAll found
    // no other reason to switch.
    if (xAlreadyYielded == pdFALSE) portYIELD_WITHIN_API();
}

/*-----------------------------------------------------------*/

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    TCB_t* pxTCB;
    taskENTER_CRITICAL();
    {
        pxTCB = prvGetTCBFromHandle(xTaskToSuspend);
        configASSERT(pxTCB != NULL);
        prvRemoveFromStateList(pxTCB);
        if (listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem) != NULL)
            (void)uxListRemove(&pxTCB->xEventListItem);
        vListInsertEnd(&xSuspendedTaskList, &pxTCB->xStateListItem);
        // A waiting slot would make prvTaskState report the task as blocked, and a notification
        // would make it ready in spite of the suspension.
        for (UBaseType_t x = 0; x < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES; x++) {
            if (pxTCB->ucNotifyState[x] == taskWAITING_NOTIFICATION) {
                pxTCB->ucNotifyState[x] = taskNOT_WAITING_NOTIFICATION;
            }
        }
        prvResetNextTaskUnblockTime();
    }
    taskEXIT_CRITICAL();

    // Suspending another task needs no switch, as the caller is still the one to run.
    if (pxTCB != pxCurrentTCB) return;
    if (xSchedulerRunning != pdFALSE) {
        configASSERT(uxSchedulerSuspended == 0U);
        portYIELD_WITHIN_API();
    } else if (listCURRENT_LIST_LENGTH(&xSuspendedTaskList) == uxCurrentNumberOfTasks) {
        pxCurrentTCB = NULL;
    } else {
        prvSelectHighestPriorityTask();
    }
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    TCB_t* const pxTCB = xTaskToResume;
    configASSERT(pxTCB != NULL);
    if (pxTCB == pxCurrentTCB) return;
    taskENTER_CRITICAL();
    {
        // A task on this list with a linked event item is either in an unlimited wait on an object
        // or already in the pending-ready list, so it is left alone.
        if (listIS_CONTAINED_WITHIN(&xSuspendedTaskList, &pxTCB->xStateListItem) != pdFALSE &&
            listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem) == NULL) {
            (void)uxListRemove(&pxTCB->xStateListItem);
            prvAddTaskToReadyList(pxTCB);
            if (xSchedulerRunning != pdFALSE && pxTCB->uxPriority > pxCurrentTCB->uxPriority) {
                portYIELD_WITHIN_API();
            }
        }
    }
    taskEXIT_CRITICAL();
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    taskENTER_CRITICAL();
    const UBaseType_t uxReturn = prvGetTCBFromHandle(xTask)->uxPriority;
    taskEXIT_CRITICAL();
    return uxReturn;
}

/*-----------------------------------------------------------*/

static eTaskState prvTaskState(const TCB_t* pxTCB) {
    if (pxTCB->ucDeleted != 0U) return eDeleted;
    if (pxTCB == pxCurrentTCB && xSchedulerRunning != pdFALSE) return eRunning;
    const List_t* const pxStateList = listLIST_ITEM_CONTAINER(&pxTCB->xStateListItem);
    const List_t* const pxEventList = listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem);
    // Woken while the scheduler was suspended; just the move to the ready list is outstanding.
    if (pxEventList == &xPendingReadyList) return eReady;
    if (pxStateList == pxDelayedTaskList || pxStateList == pxOverflowDelayedTaskList) return eBlocked;
    if (pxStateList == &xSuspendedTaskList) {
        // An unlimited wait parks the task on the suspended list; it is still blocked.
        if (pxEventList != NULL) return eBlocked;
        for (UBaseType_t x = 0; x < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES; x++) {
            // A notification wait uses no event list, so the slot state is the only sign that the
            // task is blocked and not suspended.
            if (pxTCB->ucNotifyState[x] == taskWAITING_NOTIFICATION) return eBlocked;
        }
        return eSuspended;
    }
    if (pxStateList == &xTasksWaitingTermination) return eDeleted;
    if (pxStateList == NULL) return eInvalid;
    return eReady;
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    configASSERT(xTask != NULL);
    taskENTER_CRITICAL();
    const eTaskState eState = prvTaskState(xTask);
    taskEXIT_CRITICAL();
    return eState;
}

/*-----------------------------------------------------------*/

void vTaskStartScheduler(void) {
    StaticTask_t* pxIdleTaskTCBBuffer = NULL;
    StackType_t* pxIdleTaskStackBuffer = NULL;
    configSTACK_DEPTH_TYPE uxIdleTaskStackSize = 0;
    vApplicationGetIdleTaskMemory(&pxIdleTaskTCBBuffer, &pxIdleTaskStackBuffer, &uxIdleTaskStackSize);
    xIdleTaskHandle = xTaskCreateStatic(prvIdleTask, configIDLE_TASK_NAME, uxIdleTaskStackSize, NULL,
                                        tskIDLE_PRIORITY, pxIdleTaskStackBuffer, pxIdleTaskTCBBuffer);
    if (xIdleTaskHandle == NULL) return;
#if configUSE_TIMERS == 1
    if (xTimerCreateTimerTask() != pdPASS) return;
#endif
    // The first task unmasks interrupts; no tick may come before it runs.
    portDISABLE_INTERRUPTS();
    xNextTaskUnblockTime = portMAX_DELAY;
    // Set before the port starts the first task, since that task may at once call functions that
    // depend on it.
    xSchedulerRunning = pdTRUE;
    xTickCount = xInitialTickCount;
    portCONFIGURE_TIMER_FOR_RUN_TIME_STATS();
    ulTaskSwitchedInTime = portGET_RUN_TIME_COUNTER_VALUE();
    (void)xPortStartScheduler();
    // Here only after vTaskEndScheduler: nothing of the old run survives.
    vTaskResetState();
#if configUSE_TIMERS == 1
    vTimerResetState();
#endif
}

void vTaskEndScheduler(void) {
    portDISABLE_INTERRUPTS();
    xSchedulerRunning = pdFALSE;
    vPortEndScheduler();
}

// The value is kept aside until vTaskStartScheduler applies it, and the reset after a run puts it
// back to the default. It has to be set again before each start.
void vTaskSetInitialTickCount(TickType_t xCount) {
    configASSERT(xSchedulerRunning == pdFALSE);
    xInitialTickCount = xCount;
}

void vTaskResetState(void) {
    pxCurrentTCB = NULL;
    // The list heads are not touched here; the next task creation builds them anew and sets the
    // two delayed-list pointers.
    xListsInitialised = pdFALSE;
    uxCurrentNumberOfTasks = 0;
    uxDeletedTasksWaitingCleanUp = 0;
    xTickCount = (TickType_t)configINITIAL_TICK_COUNT;
    xInitialTickCount = (TickType_t)configINITIAL_TICK_COUNT;
    uxTopReadyPriority = 0;
    xSchedulerRunning = pdFALSE;
    xPendedTicks = 0;
    xYieldPending = pdFALSE;
    xNumOfOverflows = 0;
    uxTaskNumber = 0;
    xNextTaskUnblockTime = portMAX_DELAY;
    xIdleTaskHandle = NULL;
    uxSchedulerSuspended = 0;
    ulTaskSwitchedInTime = 0;
}

/*-----------------------------------------------------------*/

void vTaskSuspendAll(void) {
    uxSchedulerSuspended = uxSchedulerSuspended + 1U;
    portMEMORY_BARRIER();
}

// Undoes one vTaskSuspendAll. The outermost call catches up on what was held back: first the tasks
// woken by interrupts, then the missed ticks, then the switch. The result tells the caller whether
// a yield was already made, so that vTaskDelay does not yield twice.
BaseType_t xTaskResumeAll(void) {
    BaseType_t xAlreadyYielded = pdFALSE;
    configASSERT(uxSchedulerSuspended != 0U);
    taskENTER_CRITICAL();
    {
        uxSchedulerSuspended = uxSchedulerSuspended - 1U;
        if (uxSchedulerSuspended == 0U && xSchedulerRunning != pdFALSE) {
            BaseType_t xMoved = pdFALSE;
            while (listLIST_IS_EMPTY(&xPendingReadyList) == pdFALSE) {
                // Pending tasks hang on this list by their event item, while the state item is
                // still in the list they waited in. Both have to be unlinked before the task
                // becomes ready.
                TCB_t* const pxTCB = (TCB_t*)listGET_OWNER_OF_HEAD_ENTRY(&xPendingReadyList);
                (void)uxListRemove(&pxTCB->xEventListItem);
                prvRemoveFromStateList(pxTCB);
                prvAddTaskToReadyList(pxTCB);
                if (pxTCB->uxPriority > pxCurrentTCB->uxPriority) xYieldPending = pdTRUE;
                xMoved = pdTRUE;
            }
            // A task woken early may have left the delayed list, so the stored wake time may be
            // out of date.
            if (xMoved != pdFALSE) prvResetNextTaskUnblockTime();
            TickType_t xPendedCounts = xPendedTicks;
            while (xPendedCounts > 0U) {
                // The count is already 0 here, so each call does a full tick. Three pended ticks
                // advance the time by three and wake tasks in the order they were due.
                if (xTaskIncrementTick() != pdFALSE) xYieldPending = pdTRUE;
                --xPendedCounts;
            }
            xPendedTicks = 0;
            if (xYieldPending != pdFALSE) {
                xAlreadyYielded = pdTRUE;
                portYIELD_WITHIN_API();
            }
        }
    }
    taskEXIT_CRITICAL();
    return xAlreadyYielded;
}

// The state "not started" takes precedence, even if vTaskSuspendAll was called before the start.
BaseType_t xTaskGetSchedulerState(void) {
    if (xSchedulerRunning == pdFALSE) return taskSCHEDULER_NOT_STARTED;
    return (uxSchedulerSuspended == 0U) ? taskSCHEDULER_RUNNING : taskSCHEDULER_SUSPENDED;
}

/*-----------------------------------------------------------*/

TickType_t xTaskGetTickCount(void) {
    return xTickCount;
}

TickType_t xTaskGetTickCountFromISR(void) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    return xTickCount;
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    return uxCurrentNumberOfTasks;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    TCB_t* const pxTCB = prvGetTCBFromHandle(xTaskToQuery);
    configASSERT(pxTCB != NULL);
    // The pointer leads into the task's own block, so it is good only as long as that memory is.
    return &pxTCB->pcTaskName[0];
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return pxCurrentTCB;
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    configASSERT(xIdleTaskHandle != NULL);
    return xIdleTaskHandle;
}

// Counts the fill bytes still intact from the low end, where a downward-growing stack arrives
// last. The result is the smallest free space so far, in words: 400 untouched bytes with 4-byte
// words give 100. The scan grows with the unused stack.
static configSTACK_DEPTH_TYPE prvStackHighWaterMark(const TCB_t* pxTCB) {
    const uint8_t* pucStackByte = (const uint8_t*)pxTCB->pxStack;
    const uint8_t* const pucEnd = (const uint8_t*)(pxTCB->pxEndOfStack + 1);
    size_t xCount = 0;
    while (pucStackByte < pucEnd && *pucStackByte == (uint8_t)tskSTACK_FILL_BYTE) {
        pucStackByte++;
        xCount++;
    }
    return (configSTACK_DEPTH_TYPE)(xCount / sizeof(StackType_t));
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    return (UBaseType_t)prvStackHighWaterMark(prvGetTCBFromHandle(xTask));
}

// Fills one array entry per task in the list and returns the number written. It walks the links
// directly, so the list's position for taking turns is not moved. Passing eInvalid asks for the
// state to be worked out for each task.
static UBaseType_t prvListTasksWithinSingleList(TaskStatus_t* pxTaskStatusArray, List_t* pxList,
                                                eTaskState eState) {
    UBaseType_t uxTask = 0;
    if (listCURRENT_LIST_LENGTH(pxList) == 0U) return 0;
    const ListItem_t* const pxEnd = listGET_END_MARKER(pxList);
    for (ListItem_t* pxItem = listGET_HEAD_ENTRY(pxList); pxItem != pxEnd; pxItem = listGET_NEXT(pxItem)) {
        TCB_t* const pxTCB = (TCB_t*)listGET_LIST_ITEM_OWNER(pxItem);
        TaskStatus_t* const pxStatus = &pxTaskStatusArray[uxTask++];
        pxStatus->xHandle = pxTCB;
        pxStatus->pcTaskName = &pxTCB->pcTaskName[0];
        pxStatus->xTaskNumber = pxTCB->uxTCBNumber;
        pxStatus->eCurrentState = (eState == eInvalid) ? prvTaskState(pxTCB) : eState;
        // Marks the current task as running even before the scheduler starts, when prvTaskState
        // would not.
        if (pxTCB == pxCurrentTCB && pxStatus->eCurrentState != eDeleted) pxStatus->eCurrentState = eRunning;
        pxStatus->uxCurrentPriority = pxTCB->uxPriority;
        pxStatus->uxBasePriority = pxTCB->uxBasePriority;
        pxStatus->ulRunTimeCounter = pxTCB->ulRunTimeCounter;
        pxStatus->pxStackBase = pxTCB->pxStack;
        pxStatus->pxTopOfStack = (StackType_t*)pxTCB->pxTopOfStack;
        pxStatus->pxEndOfStack = pxTCB->pxEndOfStack;
        pxStatus->usStackHighWaterMark = prvStackHighWaterMark(pxTCB);
    }
    return uxTask;
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* pxTaskStatusArray, UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* pulTotalRunTime) {
    UBaseType_t uxTask = 0;
    // Suspension keeps tasks in their lists during the walk without holding off interrupts for its
    // whole length.
    vTaskSuspendAll();
    {
        // All or nothing: an array too small for every task gives 0 and leaves the run time
        // unwritten.
        if (uxArraySize >= uxCurrentNumberOfTasks && xListsInitialised != pdFALSE) {
            UBaseType_t uxQueue = (UBaseType_t)configMAX_PRIORITIES;
            // Goes from the highest priority down to the idle priority, testing at the end so that
            // the unsigned index does not pass below 0.
            do {
                uxQueue--;
                uxTask += prvListTasksWithinSingleList(&pxTaskStatusArray[uxTask],
                                                       &pxReadyTasksLists[uxQueue], eInvalid);
            } while (uxQueue > (UBaseType_t)tskIDLE_PRIORITY);
            uxTask += prvListTasksWithinSingleList(&pxTaskStatusArray[uxTask], pxDelayedTaskList, eInvalid);
            uxTask +=
                prvListTasksWithinSingleList(&pxTaskStatusArray[uxTask], pxOverflowDelayedTaskList, eInvalid);
            uxTask +=
                prvListTasksWithinSingleList(&pxTaskStatusArray[uxTask], &xTasksWaitingTermination, eDeleted);
            // Tasks in the pending-ready list need no pass of their own, since their state item is
            // still in one of the lists walked here.
            uxTask += prvListTasksWithinSingleList(&pxTaskStatusArray[uxTask], &xSuspendedTaskList, eInvalid);
            if (pulTotalRunTime != NULL) *pulTotalRunTime = portGET_RUN_TIME_COUNTER_VALUE();
        }
    }
    (void)xTaskResumeAll();
    return uxTask;
}

/*-----------------------------------------------------------*/

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    configASSERT(xIndex >= 0 && xIndex < (BaseType_t)configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    prvGetTCBFromHandle(xTaskToSet)->pvThreadLocalStoragePointers[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    configASSERT(xIndex >= 0 && xIndex < (BaseType_t)configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    return prvGetTCBFromHandle(xTaskToQuery)->pvThreadLocalStoragePointers[xIndex];
}

/*-----------------------------------------------------------*/

void vTaskSetTimeOutState(TimeOut_t* pxTimeOut) {
    configASSERT(pxTimeOut != NULL);
    // The tick count and the overflow count have to come from the same moment, or a wait starting
    // at an overflow would be misjudged.
    taskENTER_CRITICAL();
    vTaskInternalSetTimeOutState(pxTimeOut);
    taskEXIT_CRITICAL();
}

// Takes no lock itself; the caller has to keep the tick out between the two reads.
void vTaskInternalSetTimeOutState(TimeOut_t* pxTimeOut) {
    pxTimeOut->xOverflowCount = xNumOfOverflows;
    pxTimeOut->xTimeOnEntering = xTickCount;
}

// Returns pdTRUE when the wait is over. Otherwise it lowers *pxTicksToWait to what is left and
// restarts the measurement. With 100 ticks from tick 50, a call at tick 80 leaves 70 and counts on
// from 80.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait) {
    BaseType_t xReturn;
    configASSERT(pxTimeOut != NULL);
    configASSERT(pxTicksToWait != NULL);
    taskENTER_CRITICAL();
    {
        const TickType_t xConstTickCount = xTickCount;
        // The unsigned difference is right across one overflow: from 0xFFFFFFF0 to 0x10 it gives
        // 0x20 for a 32-bit count.
        const TickType_t xElapsedTime = xConstTickCount - pxTimeOut->xTimeOnEntering;
        // An unlimited wait does not expire, and its value is not reduced.
        if (*pxTicksToWait == portMAX_DELAY) {
            xReturn = pdFALSE;
        } else if (xNumOfOverflows != pxTimeOut->xOverflowCount &&
                   xConstTickCount >= pxTimeOut->xTimeOnEntering) {
            // The count has gone all the way round since the wait began.
            *pxTicksToWait = 0;
            xReturn = pdTRUE;
        } else if (xElapsedTime < *pxTicksToWait) {
            *pxTicksToWait -= xElapsedTime;
            vTaskInternalSetTimeOutState(pxTimeOut);
            xReturn = pdFALSE;
        } else {
            *pxTicksToWait = 0;
            xReturn = pdTRUE;
        }
    }
    taskEXIT_CRITICAL();
    return xReturn;
}

/*-----------------------------------------------------------*/

BaseType_t xTaskIncrementTick(void) {
    BaseType_t xSwitchRequired = pdFALSE;
    if (uxSchedulerSuspended != 0U) {
        // The lists may be in use by the task that suspended the scheduler, so the tick is only
        // counted.
        xPendedTicks = xPendedTicks + 1U;
        return pdFALSE;
    }
    const TickType_t xConstTickCount = xTickCount + 1U;
    xTickCount = xConstTickCount;
    // The swap comes before the wake-up check, so tasks due at tick 0 are found in the list that
    // has just become current.
    if (xConstTickCount == 0U) prvSwitchDelayedLists();
    if (xConstTickCount >= xNextTaskUnblockTime) {
        for (;;) {
            if (listLIST_IS_EMPTY(pxDelayedTaskList) != pdFALSE) {
                xNextTaskUnblockTime = portMAX_DELAY;
                break;
            }
            TCB_t* const pxTCB = (TCB_t*)listGET_OWNER_OF_HEAD_ENTRY(pxDelayedTaskList);
            const TickType_t xItemValue = listGET_LIST_ITEM_VALUE(&pxTCB->xStateListItem);
            // The list is sorted, so the first task not yet due ends the search and gives the next
            // time to look.
            if (xConstTickCount < xItemValue) {
                xNextTaskUnblockTime = xItemValue;
                break;
            }
            (void)uxListRemove(&pxTCB->xStateListItem);
            // The task was also waiting on an object and has run out of time, so a later event
            // must not find it there.
            if (listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem) != NULL) {
                (void)uxListRemove(&pxTCB->xEventListItem);
            }
            prvAddTaskToReadyList(pxTCB);
#if configUSE_PREEMPTION == 1
            if (pxTCB->uxPriority > pxCurrentTCB->uxPriority) xSwitchRequired = pdTRUE;
#endif
        }
    }
#if configUSE_PREEMPTION == 1 && configUSE_TIME_SLICING == 1
    // The running task counts as one entry in its list, so a second entry means another task of
    // equal priority is owed a turn.
    if (listCURRENT_LIST_LENGTH(&pxReadyTasksLists[pxCurrentTCB->uxPriority]) > 1U) xSwitchRequired = pdTRUE;
#endif
#if configUSE_PREEMPTION == 1
    // Picks up a switch requested earlier, for instance by an interrupt whose caller ignored the
    // woken flag.
    if (xYieldPending != pdFALSE) xSwitchRequired = pdTRUE;
#endif
    return xSwitchRequired;
}

void vTaskSwitchContext(void) {
    if (uxSchedulerSuspended != 0U) {
        // The current task keeps running; xTaskResumeAll makes the switch that is skipped here.
        xYieldPending = pdTRUE;
        return;
    }
    xYieldPending = pdFALSE;
#if configGENERATE_RUN_TIME_STATS == 1
    const configRUN_TIME_COUNTER_TYPE ulNow = portGET_RUN_TIME_COUNTER_VALUE();
    // Charges the time since the last switch to the outgoing task, so this has to come before the
    // new task is selected. The unsigned difference also holds across one wrap of the counter.
    pxCurrentTCB->ulRunTimeCounter += ulNow - ulTaskSwitchedInTime;
    ulTaskSwitchedInTime = ulNow;
#endif
    prvSelectHighestPriorityTask();
}

/*-----------------------------------------------------------*/

void vTaskPlaceOnEventList(List_t* pxEventList, TickType_t xTicksToWait) {
    configASSERT(pxEventList != NULL);
    vListInsert(pxEventList, &pxCurrentTCB->xEventListItem);
    prvAddCurrentTaskToDelayedList(xTicksToWait, pdTRUE);
}

void vTaskPlaceOnUnorderedEventList(List_t* pxEventList, TickType_t xItemValue, TickType_t xTicksToWait) {
    configASSERT(pxEventList != NULL);
    configASSERT(uxSchedulerSuspended != 0U);
    // The item carries the caller's wait bits instead of a priority. The top bit marks this, so
    // prvChangePriority leaves the value alone.
    listSET_LIST_ITEM_VALUE(&pxCurrentTCB->xEventListItem, xItemValue | taskEVENT_LIST_ITEM_VALUE_IN_USE);
    vListInsertEnd(pxEventList, &pxCurrentTCB->xEventListItem);
    prvAddCurrentTaskToDelayedList(xTicksToWait, pdTRUE);
}

// Wakes the first task of the list, which is the one with the highest priority if the list was
// filled by vTaskPlaceOnEventList. The list must not be empty. pdTRUE means the woken task should
// run before the current one.
BaseType_t xTaskRemoveFromEventList(const List_t* pxEventList) {
    TCB_t* const pxUnblockedTCB = (TCB_t*)listGET_OWNER_OF_HEAD_ENTRY(pxEventList);
    configASSERT(pxUnblockedTCB != NULL);
    (void)uxListRemove(&pxUnblockedTCB->xEventListItem);
    if (uxSchedulerSuspended == 0U) {
        prvRemoveFromStateList(pxUnblockedTCB);
        prvAddTaskToReadyList(pxUnblockedTCB);
    } else {
        // While the scheduler is suspended the state lists are off limits to an interrupt. The
        // event item has just been freed, so it can carry the task until xTaskResumeAll.
        vListInsertEnd(&xPendingReadyList, &pxUnblockedTCB->xEventListItem);
    }
    if (pxUnblockedTCB->uxPriority > pxCurrentTCB->uxPriority) {
        xYieldPending = pdTRUE;
        return pdTRUE;
    }
    return pdFALSE;
}

// Hands the woken task a value through its event item, which the task fetches with
// uxTaskResetEventItemValue. The ready list is changed directly, since interrupts keep off it
// while the scheduler is suspended.
void vTaskRemoveFromUnorderedEventList(ListItem_t* pxEventListItem, TickType_t xItemValue) {
    configASSERT(uxSchedulerSuspended != 0U);
    listSET_LIST_ITEM_VALUE(pxEventListItem, xItemValue | taskEVENT_LIST_ITEM_VALUE_IN_USE);
    TCB_t* const pxUnblockedTCB = (TCB_t*)listGET_LIST_ITEM_OWNER(pxEventListItem);
    configASSERT(pxUnblockedTCB != NULL);
    (void)uxListRemove(pxEventListItem);
    prvRemoveFromStateList(pxUnblockedTCB);
    prvAddTaskToReadyList(pxUnblockedTCB);
    if (pxUnblockedTCB->uxPriority > pxCurrentTCB->uxPriority) xYieldPending = pdTRUE;
}

// Reads the value left by the waker and restores the priority order value. Without that the in-use
// mark would stay, and the next ordinary wait would be sorted wrongly.
TickType_t uxTaskResetEventItemValue(void) {
    const TickType_t uxReturn = listGET_LIST_ITEM_VALUE(&pxCurrentTCB->xEventListItem);
    listSET_LIST_ITEM_VALUE(&pxCurrentTCB->xEventListItem,
                            (TickType_t)configMAX_PRIORITIES - (TickType_t)pxCurrentTCB->uxPriority);
    return uxReturn;
}

void vTaskAssertBlockCompleted(void) {
    configASSERT(listLIST_ITEM_CONTAINER(&pxCurrentTCB->xEventListItem) == NULL);
}

/*-----------------------------------------------------------*/

static void prvChangePriority(TCB_t* pxTCB, UBaseType_t uxNewPriority) {
    // Keeps the event value in step with the priority, unless event groups are using it for bits.
    if ((listGET_LIST_ITEM_VALUE(&pxTCB->xEventListItem) & taskEVENT_LIST_ITEM_VALUE_IN_USE) == 0U) {
        listSET_LIST_ITEM_VALUE(&pxTCB->xEventListItem,
                                (TickType_t)configMAX_PRIORITIES - (TickType_t)uxNewPriority);
    }
    // A ready task has to change lists. The removal and the ready bit go by the old priority, so
    // uxPriority is changed between removing and adding.
    if (listIS_CONTAINED_WITHIN(&pxReadyTasksLists[pxTCB->uxPriority], &pxTCB->xStateListItem) != pdFALSE) {
        if (uxListRemove(&pxTCB->xStateListItem) == 0U) prvResetReadyPriority(pxTCB->uxPriority);
        pxTCB->uxPriority = uxNewPriority;
        prvAddTaskToReadyList(pxTCB);
    } else {
        pxTCB->uxPriority = uxNewPriority;
    }
}

// Raises the holder of a mutex to the priority of the task about to wait for it. The base priority
// stays, so the raise can be undone. pdTRUE means the holder is running on inherited priority on
// this task's account.
BaseType_t xTaskPriorityInherit(TaskHandle_t pxMutexHolder) {
    TCB_t* const pxTCB = pxMutexHolder;
    if (pxTCB == NULL) return pdFALSE;
    if (pxTCB->uxPriority < pxCurrentTCB->uxPriority) {
        prvChangePriority(pxTCB, pxCurrentTCB->uxPriority);
        return pdTRUE;
    }
    // An earlier waiter may already have raised the holder far enough; this still reports
    // inheritance, so the caller knows a timeout may have to undo it.
    return (pxTCB->uxBasePriority < pxCurrentTCB->uxPriority) ? pdTRUE : pdFALSE;
}

BaseType_t xTaskPriorityDisinherit(TaskHandle_t pxMutexHolder) {
    TCB_t* const pxTCB = pxMutexHolder;
    if (pxTCB == NULL) return pdFALSE;
    // Only the holder gives a mutex back.
    configASSERT(pxTCB == pxCurrentTCB);
    configASSERT(pxTCB->uxMutexesHeld != 0U);
    pxTCB->uxMutexesHeld--;
    // A holder with base priority 1 raised to 5 and holding two mutexes stays at 5 after the first
    // give and returns to 1 with the second. Which mutex caused the raise is not recorded.
    if (pxTCB->uxPriority != pxTCB->uxBasePriority && pxTCB->uxMutexesHeld == 0U) {
        prvChangePriority(pxTCB, pxTCB->uxBasePriority);
        return pdTRUE;
    }
    return pdFALSE;
}

// A waiter has given up, so the holder needs no more than the highest priority still waiting, or
// its base if that is higher. With base 2 and a remaining waiter at 4 it runs at 4; with the
// remaining waiter at 1 it returns to 2.
void vTaskPriorityDisinheritAfterTimeout(TaskHandle_t pxMutexHolder,
                                         UBaseType_t uxHighestPriorityWaitingTask) {
    TCB_t* const pxTCB = pxMutexHolder;
    if (pxTCB == NULL) return;
    configASSERT(pxTCB->uxMutexesHeld != 0U);
    const UBaseType_t uxPriorityToUse = (pxTCB->uxBasePriority < uxHighestPriorityWaitingTask)
                                            ? uxHighestPriorityWaitingTask
                                            : pxTCB->uxBasePriority;
    // With more than one mutex held the holder keeps its priority until it gives the others back.
    if (pxTCB->uxPriority != uxPriorityToUse && pxTCB->uxMutexesHeld == 1U) {
        configASSERT(pxTCB != pxCurrentTCB);
        prvChangePriority(pxTCB, uxPriorityToUse);
    }
}

// Called when the running task takes a mutex; the returned handle identifies the holder. Before
// any task exists nothing is counted and the result is NULL.
TaskHandle_t pvTaskIncrementMutexHeldCount(void) {
    if (pxCurrentTCB != NULL) pxCurrentTCB->uxMutexesHeld++;
    return pxCurrentTCB;
}

/*-----------------------------------------------------------*/

static void prvUnblockNotifiedTask(TCB_t* pxTCB, BaseType_t xFromISR) {
    // A notification wait links only the state item, which leaves the event item free for the
    // pending-ready list below.
    configASSERT(listLIST_ITEM_CONTAINER(&pxTCB->xEventListItem) == NULL);
    if (xFromISR == pdFALSE || uxSchedulerSuspended == 0U) {
        prvRemoveFromStateList(pxTCB);
        prvAddTaskToReadyList(pxTCB);
        prvResetNextTaskUnblockTime();
    } else {
        vListInsertEnd(&xPendingReadyList, &pxTCB->xEventListItem);
    }
}

// Works out the new slot value without storing it. The state is passed in because the caller has
// already overwritten the slot's state with taskNOTIFICATION_RECEIVED.
static uint32_t prvApplyNotifyAction(TCB_t* pxTCB, UBaseType_t uxIndex, uint32_t ulValue,
                                     eNotifyAction eAction, uint8_t ucOriginalState, BaseType_t* pxResult) {
    uint32_t ulNew = pxTCB->ulNotifiedValue[uxIndex];
    *pxResult = pdPASS;
    switch (eAction) {
        case eSetBits:
            ulNew |= ulValue;
            break;
        case eIncrement:
            ulNew++;
            break;
        case eSetValueWithOverwrite:
            ulNew = ulValue;
            break;
        case eSetValueWithoutOverwrite:
            // An unread notification keeps its value, and the sender learns of it by pdFAIL.
            if (ucOriginalState != taskNOTIFICATION_RECEIVED) {
                ulNew = ulValue;
            } else {
                *pxResult = pdFAIL;
            }
            break;
        case eNoAction:
            break;
        default:
            configASSERT(pdFALSE);
            break;
    }
    return ulNew;
}

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                              eNotifyAction eAction, uint32_t* pulPreviousNotificationValue) {
    BaseType_t xReturn;
    TCB_t* const pxTCB = xTaskToNotify;
    configASSERT(pxTCB != NULL);
    configASSERT(uxIndexToNotify < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    taskENTER_CRITICAL();
    {
        if (pulPreviousNotificationValue != NULL)
            *pulPreviousNotificationValue = pxTCB->ulNotifiedValue[uxIndexToNotify];
        // Whether the task has to be woken, and whether a value may be overwritten, depends on the
        // state before this call, so it is saved first.
        const uint8_t ucOriginalState = pxTCB->ucNotifyState[uxIndexToNotify];
        pxTCB->ucNotifyState[uxIndexToNotify] = taskNOTIFICATION_RECEIVED;
        pxTCB->ulNotifiedValue[uxIndexToNotify] =
            prvApplyNotifyAction(pxTCB, uxIndexToNotify, ulValue, eAction, ucOriginalState, &xReturn);
        if (ucOriginalState == taskWAITING_NOTIFICATION) {
            prvUnblockNotifiedTask(pxTCB, pdFALSE);
            if (xSchedulerRunning != pdFALSE && pxTCB->uxPriority > pxCurrentTCB->uxPriority) {
                portYIELD_WITHIN_API();
            }
        }
    }
    taskEXIT_CRITICAL();
    return xReturn;
}

// Does the same as xTaskGenericNotify but never yields. The caller switches on leaving the
// interrupt if *pxHigherPriorityTaskWoken was set; the flag is never cleared here, so one variable
// can collect the result of several calls.
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    BaseType_t xReturn;
    TCB_t* const pxTCB = xTaskToNotify;
    configASSERT(pxTCB != NULL);
    configASSERT(uxIndexToNotify < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    const UBaseType_t uxSavedInterruptStatus = (UBaseType_t)taskENTER_CRITICAL_FROM_ISR();
    {
        if (pulPreviousNotificationValue != NULL)
            *pulPreviousNotificationValue = pxTCB->ulNotifiedValue[uxIndexToNotify];
        const uint8_t ucOriginalState = pxTCB->ucNotifyState[uxIndexToNotify];
        pxTCB->ucNotifyState[uxIndexToNotify] = taskNOTIFICATION_RECEIVED;
        pxTCB->ulNotifiedValue[uxIndexToNotify] =
            prvApplyNotifyAction(pxTCB, uxIndexToNotify, ulValue, eAction, ucOriginalState, &xReturn);
        if (ucOriginalState == taskWAITING_NOTIFICATION) {
            prvUnblockNotifiedTask(pxTCB, pdTRUE);
            if (pxTCB->uxPriority > pxCurrentTCB->uxPriority) {
                if (pxHigherPriorityTaskWoken != NULL) *pxHigherPriorityTaskWoken = pdTRUE;
                xYieldPending = pdTRUE;
            }
        }
    }
    taskEXIT_CRITICAL_FROM_ISR((uint32_t)uxSavedInterruptStatus);
    return xReturn;
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
    BaseType_t xReturn;
    configASSERT(uxIndexToWaitOn < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    // A task cannot block while it keeps the scheduler from switching; a call with 0 ticks only
    // polls and is allowed.
    configASSERT(!(uxSchedulerSuspended != 0U && xTicksToWait != 0U));
    taskENTER_CRITICAL();
    {
        TCB_t* const pxTCB = pxCurrentTCB;
        // A notification that came before the call is consumed at once, without blocking and
        // without clearing the entry bits.
        if (pxTCB->ucNotifyState[uxIndexToWaitOn] != taskNOTIFICATION_RECEIVED) {
            pxTCB->ulNotifiedValue[uxIndexToWaitOn] &= ~ulBitsToClearOnEntry;
            // Marking the slot and leaving the ready list share a critical section, so a
            // notification cannot fall between them and be lost.
            pxTCB->ucNotifyState[uxIndexToWaitOn] = taskWAITING_NOTIFICATION;
            if (xTicksToWait > 0U) {
                configASSERT(xSchedulerRunning != pdFALSE);
                prvAddCurrentTaskToDelayedList(xTicksToWait, pdTRUE);
                portYIELD_WITHIN_API();
            }
        }
    }
    taskEXIT_CRITICAL();

    // The slot is read in a second section, after the task has been woken or has timed out. The
    // yield above therefore has to take effect before this point.
    taskENTER_CRITICAL();
    {
        TCB_t* const pxTCB = pxCurrentTCB;
        if (pulNotificationValue != NULL) *pulNotificationValue = pxTCB->ulNotifiedValue[uxIndexToWaitOn];
        // Still waiting means that time ran out. The value has been handed out anyway, but the
        // exit bits stay uncleared.
        if (pxTCB->ucNotifyState[uxIndexToWaitOn] != taskNOTIFICATION_RECEIVED) {
            xReturn = pdFALSE;
        } else {
            pxTCB->ulNotifiedValue[uxIndexToWaitOn] &= ~ulBitsToClearOnExit;
            xReturn = pdTRUE;
        }
        pxTCB->ucNotifyState[uxIndexToWaitOn] = taskNOT_WAITING_NOTIFICATION;
    }
    taskEXIT_CRITICAL();
    return xReturn;
}

// Uses the slot as a light semaphore: it waits while the value is 0, then takes one or all. Unlike
// xTaskGenericNotifyWait it decides by the value, not by the state.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
    uint32_t ulReturn;
    configASSERT(uxIndexToWaitOn < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    configASSERT(!(uxSchedulerSuspended != 0U && xTicksToWait != 0U));
    taskENTER_CRITICAL();
    {
        TCB_t* const pxTCB = pxCurrentTCB;
        if (pxTCB->ulNotifiedValue[uxIndexToWaitOn] == 0U) {
            pxTCB->ucNotifyState[uxIndexToWaitOn] = taskWAITING_NOTIFICATION;
            if (xTicksToWait > 0U) {
                configASSERT(xSchedulerRunning != pdFALSE);
                prvAddCurrentTaskToDelayedList(xTicksToWait, pdTRUE);
                portYIELD_WITHIN_API();
            }
        }
    }
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    {
        TCB_t* const pxTCB = pxCurrentTCB;
        ulReturn = pxTCB->ulNotifiedValue[uxIndexToWaitOn];
        if (ulReturn != 0U) {
            // A value of 3 becomes 0 when clearing and 2 when counting; the caller gets 3 either
            // way. A result of 0 means that time ran out.
            pxTCB->ulNotifiedValue[uxIndexToWaitOn] = (xClearCountOnExit != pdFALSE) ? 0U : ulReturn - 1U;
        }
        pxTCB->ucNotifyState[uxIndexToWaitOn] = taskNOT_WAITING_NOTIFICATION;
    }
    taskEXIT_CRITICAL();
    return ulReturn;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    BaseType_t xReturn = pdFAIL;
    configASSERT(uxIndexToClear < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* const pxTCB = prvGetTCBFromHandle(xTask);
    taskENTER_CRITICAL();
    // Only an unread notification is dropped. A waiting slot is kept, because resetting it would
    // leave the blocked task unreachable for later notifications. The value does not change.
    if (pxTCB->ucNotifyState[uxIndexToClear] == taskNOTIFICATION_RECEIVED) {
        pxTCB->ucNotifyState[uxIndexToClear] = taskNOT_WAITING_NOTIFICATION;
        xReturn = pdPASS;
    }
    taskEXIT_CRITICAL();
    return xReturn;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear) {
    configASSERT(uxIndexToClear < (UBaseType_t)configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* const pxTCB = prvGetTCBFromHandle(xTask);
    taskENTER_CRITICAL();
    const uint32_t ulReturn = pxTCB->ulNotifiedValue[uxIndexToClear];
    // Clears just the named bits and returns the value from before: 0x0F with bits 0x03 leaves
    // 0x0C and returns 0x0F.
    pxTCB->ulNotifiedValue[uxIndexToClear] &= ~ulBitsToClear;
    taskEXIT_CRITICAL();
    return ulReturn;
}

/*-----------------------------------------------------------*/

static void prvCheckTasksWaitingTermination(void) {
    while (uxDeletedTasksWaitingCleanUp > 0U) {
        // The section is entered anew for each task, which keeps interrupts held off only briefly
        // when several tasks wait to be let go.
        taskENTER_CRITICAL();
        {
            TCB_t* const pxTCB = (TCB_t*)listGET_OWNER_OF_HEAD_ENTRY(&xTasksWaitingTermination);
            (void)uxListRemove(&pxTCB->xStateListItem);
            uxCurrentNumberOfTasks = uxCurrentNumberOfTasks - 1U;
            uxDeletedTasksWaitingCleanUp = uxDeletedTasksWaitingCleanUp - 1U;
        }
        taskEXIT_CRITICAL();
    }
}

// Tells whether a task waits with a time limit. Unlimited waits are on the suspended list and do
// not count, nor does the timer task while it reports itself idle.
BaseType_t xTaskAnyTimedWait(void) {
    List_t* const pxLists[2] = {pxDelayedTaskList, pxOverflowDelayedTaskList};
    for (List_t* pxList : pxLists) {
        for (ListItem_t* pxItem = listGET_HEAD_ENTRY(pxList); pxItem != listGET_END_MARKER(pxList);
             pxItem = listGET_NEXT(pxItem)) {
#if configUSE_TIMERS == 1
            if (xTimerTaskIsIdle((TaskHandle_t)listGET_LIST_ITEM_OWNER(pxItem)) != pdFALSE) continue;
#endif
            return pdTRUE;
        }
    }
    return pdFALSE;
}

// Gives the number of ticks for which the idle task could sleep, or 0 if other work is ready or
// outstanding. At tick 100 with the next wake time at 130 the result is 30.
TickType_t xTaskGetExpectedIdleTicks(void) {
    if (pxCurrentTCB->uxPriority > tskIDLE_PRIORITY) return 0;
    if (listCURRENT_LIST_LENGTH(&pxReadyTasksLists[tskIDLE_PRIORITY]) > 1U) return 0;
    // Pended ticks or a pending switch mean the kernel is behind, so the wake time cannot be
    // relied on yet.
    if (uxSchedulerSuspended != 0U || xPendedTicks != 0U || xYieldPending != pdFALSE) return 0;
    if (listLIST_IS_EMPTY(&xPendingReadyList) == pdFALSE) return 0;
    // With no delayed task in the current list the limit is the overflow, where the lists swap.
    const TickType_t xNext = xNextTaskUnblockTime;
    return xNext > xTickCount ? xNext - xTickCount : 0;
}

// Moves the time forward after a sleep without running the tick work. The jump has to stop short
// of the next wake time, so that an ordinary tick reaches it and wakes the task. At tick 100 with
// a wake time of 130 the largest jump is 29.
void vTaskStepTick(TickType_t xTicksToJump) {
    configASSERT(xTicksToJump < xNextTaskUnblockTime - xTickCount);
    xTickCount = xTickCount + xTicksToJump;
}

static void prvIdleTask(void* pvParameters) {
    (void)pvParameters;
    for (;;) {
        prvCheckTasksWaitingTermination();
#if configUSE_PREEMPTION == 1 && configIDLE_SHOULD_YIELD == 1
        // The idle task is one entry itself, so more than one means another task shares its
        // priority and gets the processor before any waiting.
        if (listCURRENT_LIST_LENGTH(&pxReadyTasksLists[tskIDLE_PRIORITY]) > 1U) {
            taskYIELD();
            continue;
        }
#endif
        portIDLE_TASK_WAIT();
    }
}
