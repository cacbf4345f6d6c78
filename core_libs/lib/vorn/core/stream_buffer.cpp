/*
 * Wraps a FreeRTOS stream buffer in one heap block that holds the kernel object, an event loop
 * link and the byte storage. Send and receive choose the task or the interrupt form of the kernel
 * call by the exception number, then notify the link, so an event loop can wait on the buffer as
 * well as a blocked task. The contract table gives that loop the link and the current level
 * through untyped pointers.
 */
#include "vorn_stream_buffer.h"

#include <stdint.h>
#include <stdlib.h>

#include "FreeRTOS.h"
#include "stream_buffer.h"

#include "check.h"
#include "cpu.h"

// The storage follows this header in the same block.
struct VornStreamBuffer {
    StaticStreamBuffer_t container; /**< the kernel object; first, so handle == object */
    VornEventLoopLink link;
    // Kept beside the kernel object because send compares it with the fill level after each write.
    size_t trigger_level;
};

static StreamBufferHandle_t stream_buffer_handle(VornStreamBuffer* stream) {
    return (StreamBufferHandle_t)(void*)&stream->container;
}

static bool stream_buffer_in_isr(void) {
    return vorn_cpu_get_ipsr() != 0;
}

static VornEventLoopLink* stream_buffer_contract_get_link(void* object) {
    return vorn_stream_buffer_event_loop_get_link((VornStreamBuffer*)object);
}

static bool stream_buffer_contract_get_level(void* object, VornEventLoopEvent event) {
    return vorn_stream_buffer_event_loop_get_level((VornStreamBuffer*)object, event);
}

const VornEventLoopContract vorn_stream_buffer_event_loop_contract = {
    stream_buffer_contract_get_link,
    stream_buffer_contract_get_level,
};

VornStreamBuffer* vorn_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vorn_check(size > 0);
    // The largest size let through is SIZE_MAX minus the header minus 1, so header + size + 1
    // below reaches SIZE_MAX at most and cannot wrap to a small block.
    vorn_check(size < SIZE_MAX - sizeof(VornStreamBuffer));
    // A level the buffer can never hold would leave readers asleep for good.
    vorn_check(trigger_level <= size);

    // The kernel keeps one byte of its buffer free, so it gets one more.
    VornStreamBuffer* stream = (VornStreamBuffer*)malloc(sizeof(VornStreamBuffer) + size + 1);
    vorn_event_loop_link_init(&stream->link);
    uint8_t* storage = (uint8_t*)(stream + 1);
    StreamBufferHandle_t handle =
        xStreamBufferCreateStatic(size + 1, trigger_level, storage, &stream->container);
    // Later calls rebuild the handle from the header's address, so the kernel's own handle has to
    // be that same address.
    vorn_check(handle == stream_buffer_handle(stream));
    stream->trigger_level = trigger_level;
    return stream;
}

void vorn_stream_buffer_free(VornStreamBuffer* stream) {
    vorn_check(!stream_buffer_in_isr());
    vorn_check(stream != NULL);
    // The link lives in this block, so it must be out of any event loop before the memory goes.
    vorn_check(!vorn_event_loop_link_is_linked(&stream->link));
    vStreamBufferDelete(stream_buffer_handle(stream));
    free(stream);
}

size_t vorn_stream_buffer_send(VornStreamBuffer* stream, const void* data, size_t length, uint32_t timeout) {
    vorn_check(stream != NULL);
    vorn_check(data != NULL || length == 0);
    StreamBufferHandle_t handle = stream_buffer_handle(stream);

    size_t sent;
    // An interrupt cannot block: timeout is ignored here and only what fits at once is sent. The
    // yield lets a reader woken by the data run as soon as the interrupt ends.
    if (stream_buffer_in_isr()) {
        BaseType_t woken = pdFALSE;
        sent = xStreamBufferSendFromISR(handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        sent = xStreamBufferSend(handle, data, length, timeout);
    }
    // With a trigger level of 4, two bytes sent to an empty buffer notify nobody; two more bring
    // it to 4 and do.
    if (sent > 0 && xStreamBufferBytesAvailable(handle) >= stream->trigger_level) {
        vorn_event_loop_link_notify(&stream->link, VornEventLoopEventIn);
    }
    return sent;
}

size_t vorn_stream_buffer_receive(VornStreamBuffer* stream, void* data, size_t length, uint32_t timeout) {
    vorn_check(stream != NULL);
    vorn_check(data != NULL || length == 0);
    StreamBufferHandle_t handle = stream_buffer_handle(stream);

    size_t received;
    if (stream_buffer_in_isr()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        received = xStreamBufferReceive(handle, data, length, timeout);
    }
    // Any byte taken frees room for a writer, so no threshold applies on this side.
    if (received > 0) vorn_event_loop_link_notify(&stream->link, VornEventLoopEventOut);
    return received;
}

size_t vorn_stream_buffer_bytes_available(VornStreamBuffer* stream) {
    vorn_check(stream != NULL);
    return xStreamBufferBytesAvailable(stream_buffer_handle(stream));
}

size_t vorn_stream_buffer_spaces_available(VornStreamBuffer* stream) {
    vorn_check(stream != NULL);
    return xStreamBufferSpacesAvailable(stream_buffer_handle(stream));
}

VornStatus vorn_stream_buffer_reset(VornStreamBuffer* stream) {
    vorn_check(stream != NULL);
    // The kernel's reset takes its thread-level critical section.
    vorn_check(!stream_buffer_in_isr());
    // The kernel refuses the reset while a task is blocked on the buffer; the contents then stay
    // as they were.
    if (xStreamBufferReset(stream_buffer_handle(stream)) != pdPASS) return VornStatusError;
    vorn_event_loop_link_notify(&stream->link, VornEventLoopEventOut);
    return VornStatusOk;
}

VornEventLoopLink* vorn_stream_buffer_event_loop_get_link(VornStreamBuffer* stream) {
    vorn_assert(stream != NULL);
    return &stream->link;
}

bool vorn_stream_buffer_event_loop_get_level(VornStreamBuffer* stream, VornEventLoopEvent event) {
    vorn_assert(stream != NULL);
    // One byte is enough to count as readable here; the trigger level only holds back the notice
    // in send.
    if (event == VornEventLoopEventIn) return vorn_stream_buffer_bytes_available(stream) > 0;
    if (event == VornEventLoopEventOut) return vorn_stream_buffer_spaces_available(stream) > 0;
    vorn_crash(NULL);
}
