// Event groups.
//
// Only tasks change a group (interrupts defer to the timer task), so a group's waiters are walked with the
// scheduler suspended, not inside a critical section.
#include "FreeRTOS.h"
#include "event_groups.h"
#include "task.h"
#include "timers.h"

// The top byte of a waiter's event item value carries these flags beside the bits it waits for.
#define eventCLEAR_EVENTS_ON_EXIT_BIT ((EventBits_t)0x01000000UL)
// Put into a waiter's item value by a set or a delete. Its absence after a wait is how the waiter
// recognises a timeout.
#define eventUNBLOCKED_DUE_TO_BIT_SET ((EventBits_t)0x02000000UL)
// Without this flag any one of the awaited bits is enough.
#define eventWAIT_FOR_ALL_BITS ((EventBits_t)0x04000000UL)
// Masks the flag byte, leaving the low 24 bits (0x00FFFFFF) for events. Callers' bits are asserted
// to stay out of it, since they share one word with the flags.
#define eventEVENT_BITS_CONTROL_BYTES ((EventBits_t)0xFF000000UL)

typedef struct EventGroupDef_t {
    // Changed with the scheduler suspended when setting or when a wait is met at once, and in a
    // critical section when clearing or after a timeout.
    EventBits_t uxEventBits;
    List_t xTasksWaitingForBits;  // unordered: every waiter is tested at each set
    uint8_t ucStaticallyAllocated;
} EventGroup_t;

// Creation casts the caller's buffer straight to EventGroup_t, so size and alignment must agree; a
// field added here needs its match in StaticEventGroup_t.
static_assert(sizeof(StaticEventGroup_t) == sizeof(EventGroup_t),
              "StaticEventGroup_t must match the event group");
static_assert(alignof(StaticEventGroup_t) == alignof(EventGroup_t),
              "StaticEventGroup_t must match the event group");

static BaseType_t prvTestWaitCondition(EventBits_t uxCurrentEventBits, EventBits_t uxBitsToWaitFor,
                                       BaseType_t xWaitForAllBits);

/*-----------------------------------------------------------*/

static BaseType_t prvTestWaitCondition(EventBits_t uxCurrentEventBits, EventBits_t uxBitsToWaitFor,
                                       BaseType_t xWaitForAllBits) {
    // With bits 0x05 and a wait for 0x03, the overlap is 0x01: enough for a wait on any bit, not
    // for a wait on all.
    if (xWaitForAllBits == pdFALSE) return ((uxCurrentEventBits & uxBitsToWaitFor) != 0U) ? pdTRUE : pdFALSE;
    return ((uxCurrentEventBits & uxBitsToWaitFor) == uxBitsToWaitFor) ? pdTRUE : pdFALSE;
}

// The handle is the caller's buffer itself, so the buffer must outlive every use of the group.
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    configASSERT(pxEventGroupBuffer != NULL);
    EventGroup_t* const pxEventBits = (EventGroup_t*)pxEventGroupBuffer;
    pxEventBits->uxEventBits = 0;
    vListInitialise(&pxEventBits->xTasksWaitingForBits);
    pxEventBits->ucStaticallyAllocated = pdTRUE;
    return pxEventBits;
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    EventGroup_t* const pxEventBits = xEventGroup;
    configASSERT(pxEventBits != NULL);
    vTaskSuspendAll();
    // Each removal shortens the list, so the head is read afresh every time. The waiters are given
    // the flag with no event bits, so their wait returns 0 instead of looking like a timeout.
    while (listCURRENT_LIST_LENGTH(&pxEventBits->xTasksWaitingForBits) > 0U) {
        vTaskRemoveFromUnorderedEventList(listGET_HEAD_ENTRY(&pxEventBits->xTasksWaitingForBits),
                                          eventUNBLOCKED_DUE_TO_BIT_SET);
    }
    (void)xTaskResumeAll();
}

/*-----------------------------------------------------------*/

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet) {
    // Example: the group holds 0x01 and a task waits for all of 0x03 with clear on exit, so its
    // item value is 0x05000003. Setting 0x02 makes 0x03, the task is woken with 0x02000003 and its
    // wait returns 0x03, while the group ends at 0.
    EventGroup_t* const pxEventBits = xEventGroup;
    EventBits_t uxBitsToClear = 0;
    configASSERT(pxEventBits != NULL);
    configASSERT((uxBitsToSet & eventEVENT_BITS_CONTROL_BYTES) == 0U);
    vTaskSuspendAll();
    {
        List_t* const pxList = &pxEventBits->xTasksWaitingForBits;
        const ListItem_t* const pxListEnd = listGET_END_MARKER(pxList);
        ListItem_t* pxListItem = listGET_HEAD_ENTRY(pxList);
        pxEventBits->uxEventBits |= uxBitsToSet;
        while (pxListItem != pxListEnd) {
            // Taken before the waiter may be removed, because removal unlinks the item and its
            // next pointer could no longer be followed.
            ListItem_t* const pxNext = listGET_NEXT(pxListItem);
            const EventBits_t uxWait = listGET_LIST_ITEM_VALUE(pxListItem);
            const EventBits_t uxBitsWaitedFor = uxWait & ~eventEVENT_BITS_CONTROL_BYTES;
            const BaseType_t xAll = ((uxWait & eventWAIT_FOR_ALL_BITS) != 0U) ? pdTRUE : pdFALSE;
            if (prvTestWaitCondition(pxEventBits->uxEventBits, uxBitsWaitedFor, xAll) != pdFALSE) {
                // Clears are gathered, not applied here: otherwise one waiter's clear would hide
                // the bits from waiters later in the list.
                if ((uxWait & eventCLEAR_EVENTS_ON_EXIT_BIT) != 0U) uxBitsToClear |= uxBitsWaitedFor;
                // The waiter learns the bits as they are now, before anyone's clear.
                vTaskRemoveFromUnorderedEventList(pxListItem,
                                                  pxEventBits->uxEventBits | eventUNBLOCKED_DUE_TO_BIT_SET);
            }
            pxListItem = pxNext;
        }
        pxEventBits->uxEventBits &= ~uxBitsToClear;
    }
    (void)xTaskResumeAll();
    // Read after the clears, so bits just set may be missing from the result if a waiter consumed
    // them.
    return pxEventBits->uxEventBits;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
    EventGroup_t* const pxEventBits = xEventGroup;
    configASSERT(pxEventBits != NULL);
    configASSERT((uxBitsToClear & eventEVENT_BITS_CONTROL_BYTES) == 0U);
    // Clearing can satisfy no waiter, so the list is not walked and a short critical section is
    // enough. The value returned is the one from before the clear.
    taskENTER_CRITICAL();
    const EventBits_t uxReturn = pxEventBits->uxEventBits;
    pxEventBits->uxEventBits &= ~uxBitsToClear;
    taskEXIT_CRITICAL();
    return uxReturn;
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
    EventGroup_t* const pxEventBits = xEventGroup;
    EventBits_t uxReturn;
    BaseType_t xWaitConditionMet;
    configASSERT(pxEventBits != NULL);
    configASSERT((uxBitsToWaitFor & eventEVENT_BITS_CONTROL_BYTES) == 0U);
    // An empty mask would never satisfy a wait on any bit and would satisfy a wait on all at once.
    configASSERT(uxBitsToWaitFor != 0U);
    // A task cannot block while the scheduler is suspended; such a caller may still poll with zero
    // ticks.
    configASSERT(!(xTaskGetSchedulerState() == taskSCHEDULER_SUSPENDED && xTicksToWait != 0U));
    // The test and the placing on the list happen under one suspension, so no other task can set
    // the bits between them and leave this one asleep.
    vTaskSuspendAll();
    {
        const EventBits_t uxCurrentEventBits = pxEventBits->uxEventBits;
        xWaitConditionMet = prvTestWaitCondition(uxCurrentEventBits, uxBitsToWaitFor, xWaitForAllBits);
        uxReturn = uxCurrentEventBits;
        if (xWaitConditionMet != pdFALSE) {
            // Zero also marks, for the check after the resume, that the task was not put on the
            // list.
            xTicksToWait = 0;
            // The whole awaited mask is cleared, even when a wait on any bit was met by just one
            // of them.
            if (xClearOnExit != pdFALSE) pxEventBits->uxEventBits &= ~uxBitsToWaitFor;
        } else if (xTicksToWait != 0U) {
            configASSERT(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED);
            EventBits_t uxControlBits = 0;
            if (xClearOnExit != pdFALSE) uxControlBits |= eventCLEAR_EVENTS_ON_EXIT_BIT;
            if (xWaitForAllBits != pdFALSE) uxControlBits |= eventWAIT_FOR_ALL_BITS;
            vTaskPlaceOnUnorderedEventList(&pxEventBits->xTasksWaitingForBits,
                                           uxBitsToWaitFor | uxControlBits, xTicksToWait);
        }
    }
    const BaseType_t xAlreadyYielded = xTaskResumeAll();
    // Covers both a met condition and a poll that failed. The bits are those from before the
    // clear, so the caller tests them to tell which it was.
    if (xTicksToWait == 0U) return uxReturn & ~eventEVENT_BITS_CONTROL_BYTES;

    // Resuming the scheduler may already have switched tasks; a yield is asked for just when it
    // has not.
    if (xAlreadyYielded == pdFALSE) portYIELD_WITHIN_API();
    vTaskAssertBlockCompleted();
    // Fetches the value the setter stored and gives the event item back its normal priority-based
    // value, which other kernel lists depend on.
    uxReturn = uxTaskResetEventItemValue();
    if ((uxReturn & eventUNBLOCKED_DUE_TO_BIT_SET) == 0U) {
        // Timed out; the bits may have come meanwhile all the same.
        taskENTER_CRITICAL();
        uxReturn = pxEventBits->uxEventBits;
        // Testing and clearing in one critical section lets a late arrival still be consumed as a
        // normal success would be.
        if (prvTestWaitCondition(uxReturn, uxBitsToWaitFor, xWaitForAllBits) != pdFALSE &&
            xClearOnExit != pdFALSE) {
            pxEventBits->uxEventBits &= ~uxBitsToWaitFor;
        }
        taskEXIT_CRITICAL();
    }
    return uxReturn & ~eventEVENT_BITS_CONTROL_BYTES;
}

/*-----------------------------------------------------------*/

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    (void)xEventGroupSetBits((EventGroupHandle_t)pvEventGroup, (EventBits_t)ulBitsToSet);
}

// Adapts the clear to the argument types of a pended timer call; the old bits it returns have
// nobody to go to.
void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    (void)xEventGroupClearBits((EventGroupHandle_t)pvEventGroup, (EventBits_t)ulBitsToClear);
}

// The result says whether the request was queued to the timer task, not that the bits are set: the
// waiters are walked later, in that task. It fails when the timer queue is full.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT((uxBitsToSet & eventEVENT_BITS_CONTROL_BYTES) == 0U);
    return xTimerPendFunctionCallFromISR(vEventGroupSetBitsCallback, (void*)xEventGroup,
                                         (uint32_t)uxBitsToSet, pxHigherPriorityTaskWoken);
}

// Deferred through the same queue as the set, so the two keep their order. A read straight
// afterwards in the interrupt can still show the old bits.
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
    configASSERT((uxBitsToClear & eventEVENT_BITS_CONTROL_BYTES) == 0U);
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, (void*)xEventGroup,
                                         (uint32_t)uxBitsToClear, NULL);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    configASSERT(xEventGroup != NULL);
    // The previous mask is saved and put back, so the read can nest inside code that has already
    // masked interrupts.
    const uint32_t ulSaved = (uint32_t)portSET_INTERRUPT_MASK_FROM_ISR();
    const EventBits_t uxReturn = xEventGroup->uxEventBits;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(ulSaved);
    return uxReturn;
}
