#pragma once

// Byte streams over the kernel's static stream buffers, for one writer and
// one reader at a time. One heap block each: the kernel object, the
// event-loop link and the storage. A blocked reader wakes once the trigger
// level of bytes is waiting; the same level gates the event loop's In.
//
// "Exception handler" here is the active exception number alone: a thread
// with interrupts masked still gets the thread forms.

#include <stddef.h>

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornStreamBuffer VornStreamBuffer;

/** A buffer that holds exactly size bytes (non-zero); trigger_level at most
 * size (0 counts as 1). Thread context only (the heap refuses handlers). */
VornStreamBuffer* vorn_stream_buffer_alloc(size_t size, size_t trigger_level);

/** Deletes the buffer. Thread context only; crashes when an event loop is
 * still linked. */
void vorn_stream_buffer_free(VornStreamBuffer* stream);

/** Copies up to length bytes in. In a thread, when the free space is short,
 * it waits up to timeout ticks for room for all of them, then copies what
 * fits. In an exception handler it copies what fits at once (timeout is
 * ignored). Returns the bytes copied. */
size_t vorn_stream_buffer_send(VornStreamBuffer* stream, const void* data, size_t length, uint32_t timeout);

/** Copies up to length bytes out. Returns at once with what is there when
 * the buffer is not empty; when empty, a thread waits up to timeout ticks
 * until a send leaves the trigger level waiting, and takes what is there
 * then (or at the time-out). A handler never waits. Returns the bytes
 * copied. */
size_t vorn_stream_buffer_receive(VornStreamBuffer* stream, void* data, size_t length, uint32_t timeout);

/** Bytes waiting. Any context. */
size_t vorn_stream_buffer_bytes_available(VornStreamBuffer* stream);

/** Bytes that can be sent without waiting. Any context. */
size_t vorn_stream_buffer_spaces_available(VornStreamBuffer* stream);

/** Empties the buffer. Thread context only.
 * @return VornStatusOk, or VornStatusError while a task is blocked on it. */
VornStatus vorn_stream_buffer_reset(VornStreamBuffer* stream);

VornEventLoopLink* vorn_stream_buffer_event_loop_get_link(VornStreamBuffer* stream);
/** In: bytes waiting; Out: room for a byte; another event crashes ("Fatal Error"). */
bool vorn_stream_buffer_event_loop_get_level(VornStreamBuffer* stream, VornEventLoopEvent event);

/** How an event loop subscribes a stream buffer. */
extern const VornEventLoopContract vorn_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif
