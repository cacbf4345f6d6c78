#pragma once

// Fixed-size message queues over the kernel's static queues: messages are
// copied in and out, first in first out. One heap block each: the kernel
// object, the event-loop link and the message storage. An event loop can
// subscribe them (In: a message to take, Out: room to put).
//
// "Interrupt context" here is vorn_kernel_is_irq_or_masked(): an exception
// handler, or interrupts masked once the scheduler has started. A thread
// inside a masked section therefore gets the non-blocking forms.

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornMessageQueue VornMessageQueue;

/** A queue of msg_count messages of msg_size bytes each (both non-zero).
 * Thread context only. */
VornMessageQueue* vorn_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);

/** Deletes the queue. Thread context only; crashes when an event loop is
 * still linked. */
void vorn_message_queue_free(VornMessageQueue* queue);

/** Copies msg_size bytes from message to the back of the queue. A thread
 * waits up to timeout ticks for room; interrupt context only allows 0.
 * @return VornStatusOk; VornStatusErrorResource when full with timeout 0
 *         (always, in interrupt context); VornStatusErrorTimeout when the
 *         wait ran out; VornStatusErrorParameter for a null message or a
 *         non-zero timeout in interrupt context. */
VornStatus vorn_message_queue_put(VornMessageQueue* queue, const void* message, uint32_t timeout);

/** Copies the front message out to message (msg_size bytes); the same
 * waiting rules and results as vorn_message_queue_put, "empty" for "full". */
VornStatus vorn_message_queue_get(VornMessageQueue* queue, void* message, uint32_t timeout);

/** Messages waiting. Any context. */
uint32_t vorn_message_queue_get_count(VornMessageQueue* queue);

/** Free slots. Any context. */
uint32_t vorn_message_queue_get_space(VornMessageQueue* queue);

/** Drops every message; a thread waiting to put is woken.
 * @return VornStatusOk, or VornStatusErrorISR in interrupt context. */
VornStatus vorn_message_queue_reset(VornMessageQueue* queue);

VornEventLoopLink* vorn_message_queue_event_loop_get_link(VornMessageQueue* queue);
/** In: a message waiting; Out: a free slot; another event crashes ("Fatal Error"). */
bool vorn_message_queue_event_loop_get_level(VornMessageQueue* queue, VornEventLoopEvent event);

/** How an event loop subscribes a message queue. */
extern const VornEventLoopContract vorn_message_queue_event_loop_contract;

#ifdef __cplusplus
}
#endif
