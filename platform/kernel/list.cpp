// Doubly linked lists of the scheduler.
#include "FreeRTOS.h"
#include "list.h"

// Keeps circular doubly linked lists closed by a marker embedded in the list itself, so linking
// and unlinking need no null checks. An item is either inserted in ascending value order or placed
// just behind the cursor pxIndex. Its pxContainer names the list holding it, which lets removal
// work from the item alone. Nothing here locks, so callers must serialise access.
void vListInitialise(List_t* pxList) {
    pxList->pxIndex = &pxList->xListEnd;
    pxList->xListEnd.xItemValue = portMAX_DELAY;
    pxList->xListEnd.pxNext = &pxList->xListEnd;
    pxList->xListEnd.pxPrevious = &pxList->xListEnd;
    pxList->xListEnd.pvOwner = NULL;
    pxList->xListEnd.pxContainer = NULL;
    pxList->uxNumberOfItems = 0;
}

void vListInitialiseItem(ListItem_t* pxItem) {
    pxItem->pxContainer = NULL;
    pxItem->pxNext = NULL;
    pxItem->pxPrevious = NULL;
}

/*-----------------------------------------------------------*/

void vListInsertEnd(List_t* pxList, ListItem_t* pxNewListItem) {
    configASSERT(pxNewListItem->pxContainer == NULL);
    // With the cursor on B in A, B, the new item N gives A, N, B: a walk starting at B reaches N
    // last.
    ListItem_t* const pxIndex = pxList->pxIndex;
    pxNewListItem->pxNext = pxIndex;
    pxNewListItem->pxPrevious = pxIndex->pxPrevious;
    pxIndex->pxPrevious->pxNext = pxNewListItem;
    pxIndex->pxPrevious = pxNewListItem;
    pxNewListItem->pxContainer = pxList;
    pxList->uxNumberOfItems = pxList->uxNumberOfItems + 1U;
}

/*-----------------------------------------------------------*/

void vListInsert(List_t* pxList, ListItem_t* pxNewListItem) {
    configASSERT(pxNewListItem->pxContainer == NULL);
    const TickType_t xValue = pxNewListItem->xItemValue;
    ListItem_t* pxIterator;
    // The search below would circle forever for this value, as even the marker passes its <= test.
    if (xValue == portMAX_DELAY) {
        // The end marker holds the same value: the new item goes last.
        pxIterator = pxList->xListEnd.pxPrevious;
    } else {
        pxIterator = &pxList->xListEnd;
        // Equal values keep insertion order: a new 5 in 3, 5, 9 lands after the old 5.
        while (pxIterator->pxNext->xItemValue <= xValue) {
            pxIterator = pxIterator->pxNext;
        }
    }
    pxNewListItem->pxNext = pxIterator->pxNext;
    pxNewListItem->pxNext->pxPrevious = pxNewListItem;
    pxNewListItem->pxPrevious = pxIterator;
    pxIterator->pxNext = pxNewListItem;
    pxNewListItem->pxContainer = pxList;
    pxList->uxNumberOfItems = pxList->uxNumberOfItems + 1U;
}

/*-----------------------------------------------------------*/

UBaseType_t uxListRemove(ListItem_t* pxItemToRemove) {
    List_t* const pxList = pxItemToRemove->pxContainer;
    configASSERT(pxList != NULL);
    pxItemToRemove->pxNext->pxPrevious = pxItemToRemove->pxPrevious;
    pxItemToRemove->pxPrevious->pxNext = pxItemToRemove->pxNext;
    // Stepping back keeps the cursor on a linked node, and its next advance reaches the removed
    // item's successor.
    if (pxList->pxIndex == pxItemToRemove) {
        pxList->pxIndex = pxItemToRemove->pxPrevious;
    }
    pxItemToRemove->pxContainer = NULL;
    pxList->uxNumberOfItems = pxList->uxNumberOfItems - 1U;
    return pxList->uxNumberOfItems;
}
