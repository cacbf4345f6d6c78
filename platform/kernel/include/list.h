// Doubly linked lists of the scheduler: ready, delayed and event lists.
//
// A list is circular around its end marker, whose value is portMAX_DELAY, so a sorted insertion always stops.
// Items sorted by value keep FIFO order among equal values. pxIndex walks the list for round-robin selection:
// vListInsertEnd puts an item where the walk reaches it last.
#pragma once

#ifndef INC_FREERTOS_H
#include "FreeRTOS.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct xLIST;

typedef struct xLIST_ITEM {
    TickType_t xItemValue;  // sort key (wake time, inverted priority, event bits)
    struct xLIST_ITEM* pxNext;
    struct xLIST_ITEM* pxPrevious;
    void* pvOwner;              // the object the item belongs to (a TCB)
    struct xLIST* pxContainer;  // the list it is in, NULL when in none
} ListItem_t;

typedef struct xLIST {
    volatile UBaseType_t uxNumberOfItems;
    ListItem_t* pxIndex;  // the last item returned by listGET_OWNER_OF_NEXT_ENTRY
    ListItem_t xListEnd;  // end marker, value portMAX_DELAY
} List_t;

#define listSET_LIST_ITEM_OWNER(pxListItem, pxOwner) ((pxListItem)->pvOwner = (void*)(pxOwner))
#define listGET_LIST_ITEM_OWNER(pxListItem) ((pxListItem)->pvOwner)
#define listSET_LIST_ITEM_VALUE(pxListItem, xValue) ((pxListItem)->xItemValue = (xValue))
#define listGET_LIST_ITEM_VALUE(pxListItem) ((pxListItem)->xItemValue)
#define listGET_ITEM_VALUE_OF_HEAD_ENTRY(pxList) (((pxList)->xListEnd).pxNext->xItemValue)
#define listGET_HEAD_ENTRY(pxList) (((pxList)->xListEnd).pxNext)
#define listGET_NEXT(pxListItem) ((pxListItem)->pxNext)
#define listGET_END_MARKER(pxList) (&((pxList)->xListEnd))
#define listLIST_IS_EMPTY(pxList) (((pxList)->uxNumberOfItems == (UBaseType_t)0) ? pdTRUE : pdFALSE)
#define listCURRENT_LIST_LENGTH(pxList) ((pxList)->uxNumberOfItems)
#define listGET_OWNER_OF_HEAD_ENTRY(pxList) ((&((pxList)->xListEnd))->pxNext->pvOwner)
#define listIS_CONTAINED_WITHIN(pxList, pxListItem) \
    (((pxListItem)->pxContainer == (pxList)) ? pdTRUE : pdFALSE)
#define listLIST_ITEM_CONTAINER(pxListItem) ((pxListItem)->pxContainer)
#define listLIST_IS_INITIALISED(pxList) ((pxList)->xListEnd.xItemValue == portMAX_DELAY)

// Moves pxIndex on (skipping the end marker) and sets pxTCB to the owner of the item it lands on.
#define listGET_OWNER_OF_NEXT_ENTRY(pxTCB, pxList)                  \
    do {                                                            \
        List_t* const pxConstList = (pxList);                       \
        pxConstList->pxIndex = pxConstList->pxIndex->pxNext;        \
        if (pxConstList->pxIndex == &pxConstList->xListEnd) {       \
            pxConstList->pxIndex = pxConstList->pxIndex->pxNext;    \
        }                                                           \
        (pxTCB) = (__typeof__(pxTCB))pxConstList->pxIndex->pvOwner; \
    } while (0)

void vListInitialise(List_t* pxList);
void vListInitialiseItem(ListItem_t* pxItem);
// Inserts in value order, after the items of equal value.
void vListInsert(List_t* pxList, ListItem_t* pxNewListItem);
// Inserts where the round-robin walk reaches it last.
void vListInsertEnd(List_t* pxList, ListItem_t* pxNewListItem);
// Removes the item from its list; returns the number of items left there.
UBaseType_t uxListRemove(ListItem_t* pxItemToRemove);

#ifdef __cplusplus
}
#endif
