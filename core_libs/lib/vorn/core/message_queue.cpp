/*
 * Wraps a FreeRTOS static queue, its message storage and an event-loop link in one heap block. Put
 * and get choose the blocking or the FromISR kernel call by context, and after a success they
 * notify the link: a put raises In, a get raises Out, as does a reset. The contract adapters at
 * the top give an event loop the link and the current level through untyped pointers. The link has
 * to be detached from its loop before the queue is freed.
 */
#include "message_queue.h"

#include <stdint.h>
#include <stdlib.h>

#include "FreeRTOS.h"
#include "queue.h"

#include "check.h"
#include "kernel.h"

// The message storage follows this header in the same block.
struct VornMessageQueue {
    StaticQueue_t container; /**< the kernel object; first, so handle == object */
    VornEventLoopLink link;
};

// The handle is derived from the object's address instead of being stored; alloc checks that the
// kernel returned this same address.
static QueueHandle_t message_queue_handle(VornMessageQueue* queue) {
    return (QueueHandle_t)(void*)&queue->container;
}

// The contract passes objects as void*, so the cast is right only for a pointer that came from
// vorn_message_queue_alloc.
static VornEventLoopLink* message_queue_contract_get_link(void* object) {
    return vorn_message_queue_event_loop_get_link((VornMessageQueue*)object);
}

static bool message_queue_contract_get_level(void* object, VornEventLoopEvent event) {
    return vorn_message_queue_event_loop_get_level((VornMessageQueue*)object, event);
}

const VornEventLoopContract vorn_message_queue_event_loop_contract = {
    message_queue_contract_get_link,
    message_queue_contract_get_level,
};

VornMessageQueue* vorn_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    // A non-zero msg_count also keeps the division in the next check defined.
    vorn_check(msg_count > 0 && msg_size > 0);
    // The storage size must not wrap on the 32-bit target.
    vorn_check((size_t)msg_size <= (SIZE_MAX - sizeof(VornMessageQueue)) / msg_count);

    // Ten messages of 12 bytes need 120 bytes of storage, placed after the header.
    size_t storage_size = (size_t)msg_count * msg_size;
    VornMessageQueue* queue = (VornMessageQueue*)malloc(sizeof(VornMessageQueue) + storage_size);
    vorn_event_loop_link_init(&queue->link);
    // queue + 1 is the first byte past the header, where the storage begins.
    uint8_t* storage = (uint8_t*)(queue + 1);
    // The kernel works in the two buffers given here and allocates nothing itself, so a single
    // free releases everything.
    QueueHandle_t handle = xQueueCreateStatic(msg_count, msg_size, storage, &queue->container);
    vorn_check(handle == message_queue_handle(queue));
    return queue;
}

void vorn_message_queue_free(VornMessageQueue* queue) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(queue != NULL);
    // A loop still linked would be left with a pointer into freed memory.
    vorn_check(!vorn_event_loop_link_is_linked(&queue->link));
    // The kernel must let go of the queue before its memory goes; for a static queue this call
    // does not free the block.
    vQueueDelete(message_queue_handle(queue));
    free(queue);
}

// A failure with timeout 0 means the queue was full or empty at the call; with any other timeout,
// the wait ran out.
static VornStatus message_queue_thread_result(BaseType_t done, uint32_t timeout) {
    if (done == pdPASS) return VornStatusOk;
    return timeout == 0 ? VornStatusErrorResource : VornStatusErrorTimeout;
}

static VornStatus message_queue_send(VornMessageQueue* queue, const void* message, uint32_t timeout) {
    QueueHandle_t handle = message_queue_handle(queue);
    if (!vorn_kernel_is_irq_or_masked()) {
        return message_queue_thread_result(xQueueSendToBack(handle, message, timeout), timeout);
    }
    // A handler or a masked section cannot block, so a wait is refused before the queue is
    // touched.
    if (timeout != 0) return VornStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    BaseType_t sent = xQueueSendToBackFromISR(handle, message, &woken);
    // The kernel sets woken when the send unblocked a task of higher priority; the switch is then
    // requested here, not left to the next tick.
    portYIELD_FROM_ISR(woken);
    return sent == pdPASS ? VornStatusOk : VornStatusErrorResource;
}

static VornStatus message_queue_receive(VornMessageQueue* queue, void* message, uint32_t timeout) {
    QueueHandle_t handle = message_queue_handle(queue);
    if (!vorn_kernel_is_irq_or_masked()) {
        return message_queue_thread_result(xQueueReceive(handle, message, timeout), timeout);
    }
    if (timeout != 0) return VornStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    BaseType_t received = xQueueReceiveFromISR(handle, message, &woken);
    portYIELD_FROM_ISR(woken);
    return received == pdPASS ? VornStatusOk : VornStatusErrorResource;
}

VornStatus vorn_message_queue_put(VornMessageQueue* queue, const void* message, uint32_t timeout) {
    vorn_check(queue != NULL);
    if (message == NULL) return VornStatusErrorParameter;
    VornStatus status = message_queue_send(queue, message, timeout);
    // Notified only once the message is in the queue; a failed put changes no level.
    if (status == VornStatusOk) vorn_event_loop_link_notify(&queue->link, VornEventLoopEventIn);
    return status;
}

VornStatus vorn_message_queue_get(VornMessageQueue* queue, void* message, uint32_t timeout) {
    vorn_check(queue != NULL);
    if (message == NULL) return VornStatusErrorParameter;
    VornStatus status = message_queue_receive(queue, message, timeout);
    if (status == VornStatusOk) vorn_event_loop_link_notify(&queue->link, VornEventLoopEventOut);
    return status;
}

uint32_t vorn_message_queue_get_count(VornMessageQueue* queue) {
    vorn_check(queue != NULL);
    QueueHandle_t handle = message_queue_handle(queue);
    return (uint32_t)(vorn_kernel_is_irq_or_masked() ? uxQueueMessagesWaitingFromISR(handle)
                                                     : uxQueueMessagesWaiting(handle));
}

uint32_t vorn_message_queue_get_space(VornMessageQueue* queue) {
    vorn_check(queue != NULL);
    QueueHandle_t handle = message_queue_handle(queue);
    if (!vorn_kernel_is_irq_or_masked()) return (uint32_t)uxQueueSpacesAvailable(handle);
    // Length and count read together under the kernel's ceiling.
    UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
    // With a length of 8 and 3 messages waiting, the space is 5.
    UBaseType_t space = uxQueueGetQueueLength(handle) - uxQueueMessagesWaitingFromISR(handle);
    taskEXIT_CRITICAL_FROM_ISR(mask);
    return (uint32_t)space;
}

VornStatus vorn_message_queue_reset(VornMessageQueue* queue) {
    vorn_check(queue != NULL);
    if (vorn_kernel_is_irq_or_masked()) return VornStatusErrorISR;
    (void)xQueueReset(message_queue_handle(queue));
    // Raised even if the queue was already empty, since the count is not looked at first.
    vorn_event_loop_link_notify(&queue->link, VornEventLoopEventOut);
    return VornStatusOk;
}

VornEventLoopLink* vorn_message_queue_event_loop_get_link(VornMessageQueue* queue) {
    vorn_assert(queue != NULL);
    return &queue->link;
}

bool vorn_message_queue_event_loop_get_level(VornMessageQueue* queue, VornEventLoopEvent event) {
    vorn_assert(queue != NULL);
    if (event == VornEventLoopEventIn) return vorn_message_queue_get_count(queue) > 0;
    if (event == VornEventLoopEventOut) return vorn_message_queue_get_space(queue) > 0;
    vorn_crash(NULL);
}
