/*
 * Builds a two-way byte channel from two stream buffers that the two ends hold crosswise, so what
 * one end sends into is what the other receives from. Both ends point to one shared record, whose
 * semaphore count tells whether the pipe is still whole. Blocking sends and receives wait in short
 * slices and look at that count between them, which is how a blocked thread learns that its peer
 * has gone. For event-driven use, an end is attached to a loop, given callbacks through the
 * setters, detached and then freed, in that order.
 */
#include "pipe.h"

#include "check.h"
#include "kernel.h"
#include "memmgr.h"
#include "mutex.h"
#include "thread.h"

namespace {
// The longest single wait of a send or receive before the state is looked at again.
constexpr uint32_t kStateCheckPeriodMs = 100;
}  // namespace

// One per pipe, reached from both ends. It outlives the first end to be freed, since the survivor
// still reads its counts and locks its mutex.
struct PipeShared {
    VornSemaphore* instance_count;       // Alice's liveness; its count tells the pipe's state
    VornSemaphore* bobs_instance_count;  // Bob's; taken when Alice goes, so Bob's loop hears of it
    VornMutex* state_transition;         // orders the two frees
    int sides_alive;
};

// One end of the pipe. The survivor can keep using its buffers after the peer is freed; a null
// event_loop means detached, and the setters, detaching and freeing all check it.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    VornStreamBuffer* sending;
    VornStreamBuffer* receiving;
    VornEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, VornStreamBuffer* sending,
                     VornStreamBuffer* receiving) {
    // Zeroed memory is what makes a new end start detached, with no callbacks and a null context.
    PipeSide* side = static_cast<PipeSide*>(memmgr_calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = vorn_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

bool is_broken(PipeSide* pipe) {
    // The count starts at 1 and drops to 0 in the first pipe_free. Nothing here gives it back, so
    // a broken pipe stays broken. Both roles read the same semaphore and so get the same answer.
    return vorn_semaphore_get_count(pipe->shared->instance_count) != 1;
}

// Receives until length bytes came, the pipe broke with nothing more to take,
// or timeout ticks passed (VornWaitForever: no limit).
size_t receive_within(PipeSide* pipe, void* data, size_t length, uint32_t timeout) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t count = 0;
    uint32_t start = vorn_get_tick();
    while (length != 0) {
        uint32_t wait = pipe->state_check_period;
        if (timeout != VornWaitForever) {
            // Unsigned subtraction keeps this right when the tick counter wraps: from start
            // 0xFFFFFFF0 to now 0x10, elapsed is 0x20, or 32 ticks.
            uint32_t elapsed = vorn_get_tick() - start;
            if (elapsed >= timeout) break;
            // The last slice is cut to what is left: with a period of 100 ticks and a timeout of
            // 250, the waits are at most 100, 100 and 50.
            if (timeout - elapsed < wait) wait = timeout - elapsed;
        }
        size_t moved = vorn_stream_buffer_receive(pipe->receiving, bytes + count, length, wait);
        // The state is looked at only after a wait that brought nothing, so bytes sent before the
        // break are drained first. Testing it ahead of the receive would lose them.
        if (moved != 0) {
            count += moved;
            length -= moved;
        } else if (is_broken(pipe)) {
            break;
        }
    }
    return count;
}

// Sets or clears one of the end's subscriptions: the setters share everything but the object.
void resubscribe(PipeSide* pipe, void* object, VornEventLoopEvent event, VornEventLoopEvent direction,
                 bool subscribe, VornEventLoopEventCallback dispatcher) {
    vorn_check(pipe != nullptr);
    vorn_check(pipe->event_loop != nullptr);
    // The caller may pass modifier flags only; the direction bit is added below, because it
    // depends on which object is watched.
    vorn_check((event & VornEventLoopEventMask) == 0);
    // The old subscription goes first, so calling a setter again replaces the callback or its
    // flags, and a null callback simply stops here with nothing subscribed.
    if (vorn_event_loop_is_subscribed(pipe->event_loop, object))
        vorn_event_loop_unsubscribe(pipe->event_loop, object);
    if (!subscribe) return;
    VornEventLoopEvent full = static_cast<VornEventLoopEvent>(event | direction);
    if (object == pipe->receiving || object == pipe->sending) {
        vorn_event_loop_subscribe_stream_buffer(pipe->event_loop, static_cast<VornStreamBuffer*>(object),
                                                full, dispatcher, pipe);
    } else {
        vorn_event_loop_subscribe_semaphore(pipe->event_loop, static_cast<VornSemaphore*>(object), full,
                                            dispatcher, pipe);
    }
}

void unsubscribe_if(VornEventLoop* loop, void* object) {
    if (vorn_event_loop_is_subscribed(loop, object)) vorn_event_loop_unsubscribe(loop, object);
}

}  // namespace

extern "C" PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    // Each buffer is built with the settings of the end that reads it. With bob.capacity 64 and
    // alice.capacity 16, Alice can have 64 bytes waiting for Bob, but Bob only 16 for Alice.
    VornStreamBuffer* alice_to_bob = vorn_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    VornStreamBuffer* bob_to_alice = vorn_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    PipeShared* shared = static_cast<PipeShared*>(memmgr_calloc(1, sizeof(PipeShared)));
    shared->instance_count = vorn_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vorn_semaphore_alloc(1, 1);
    shared->state_transition = vorn_mutex_alloc(VornMutexTypeNormal);
    shared->sides_alive = 2;

    PipeSideBundle bundle;
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
    return bundle;
}

extern "C" PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

extern "C" PipeState pipe_state(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    return is_broken(pipe) ? PipeStateBroken : PipeStateOpen;
}

extern "C" void pipe_free(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    // The loop's subscriptions carry this end as their context, so they must be gone before its
    // memory is.
    vorn_check(pipe->event_loop == nullptr);
    PipeShared* shared = pipe->shared;
    vorn_check(vorn_mutex_acquire(shared->state_transition, VornWaitForever) == VornStatusOk);

    // The first end to go takes both counts: the other end then reads Broken,
    // and its instance semaphore, now below its maximum, fires its broken
    // callback. The second end finds them taken; its failures mean nothing.
    (void)vorn_semaphore_acquire(shared->instance_count, 0);
    (void)vorn_semaphore_acquire(shared->bobs_instance_count, 0);

    // Counted under the mutex, so when both ends are freed at once exactly one sees 0. The first
    // goes from 2 to 1 and frees only its own PipeSide, leaving the buffers for the peer to drain.
    shared->sides_alive--;
    if (shared->sides_alive > 0) {
        vorn_check(vorn_mutex_release(shared->state_transition) == VornStatusOk);
        memmgr_free(pipe);
        return;
    }

    // The ends hold the same two buffers crosswise, so the last end's pair is all there is and
    // each is freed once.
    vorn_stream_buffer_free(pipe->sending);
    vorn_stream_buffer_free(pipe->receiving);
    vorn_semaphore_free(shared->instance_count);
    vorn_semaphore_free(shared->bobs_instance_count);
    vorn_mutex_free(shared->state_transition);
    memmgr_free(shared);
    memmgr_free(pipe);
}

extern "C" size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    vorn_check(pipe != nullptr);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t count = 0;
    // Bytes put into a broken pipe would never be read: the caller learns at
    // once that its output goes nowhere instead of being told it was sent.
    while (length != 0 && !is_broken(pipe)) {
        size_t moved =
            vorn_stream_buffer_send(pipe->sending, bytes + count, length, pipe->state_check_period);
        // A slice that ends with the buffer still full moves 0 bytes, and the loop goes back to
        // the state test. If the pipe breaks midway, the caller gets the count moved so far.
        count += moved;
        length -= moved;
    }
    return count;
}

extern "C" size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    vorn_check(pipe != nullptr);
    return receive_within(pipe, data, length, VornWaitForever);
}

extern "C" size_t pipe_bytes_available(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    return vorn_stream_buffer_bytes_available(pipe->receiving);
}

extern "C" size_t pipe_spaces_available(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    return vorn_stream_buffer_spaces_available(pipe->sending);
}

extern "C" void pipe_stdout_cb(const char* data, size_t size, void* context) {
    vorn_assert(context != nullptr);
    // The callback returns nothing, so the short count of a broken pipe is dropped here.
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

extern "C" size_t pipe_stdin_cb(char* buffer, size_t size, uint32_t timeout, void* context) {
    vorn_assert(context != nullptr);
    return receive_within(static_cast<PipeSide*>(context), buffer, size, timeout);
}

extern "C" void pipe_install_as_stdio(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    // The thread keeps the bare pointer as callback context, so the end must stay allocated while
    // the thread can still use its standard streams.
    vorn_thread_set_stdout_callback(pipe_stdout_cb, pipe);
    vorn_thread_set_stdin_callback(pipe_stdin_cb, pipe);
}

extern "C" void pipe_attach_to_event_loop(PipeSide* pipe, VornEventLoop* loop) {
    vorn_check(pipe != nullptr);
    vorn_check(loop != nullptr);
    vorn_check(pipe->event_loop == nullptr);
    pipe->event_loop = loop;
}

extern "C" void pipe_detach_from_event_loop(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    vorn_check(pipe->event_loop != nullptr);
    // Any of the three may never have been subscribed, hence the test in the helper. The callback
    // fields keep their values, but after a new attach nothing fires until the setters are called
    // again.
    unsubscribe_if(pipe->event_loop, pipe->receiving);
    unsubscribe_if(pipe->event_loop, pipe->sending);
    unsubscribe_if(pipe->event_loop, pipe_get_instance_semaphore(pipe));
    pipe->event_loop = nullptr;
}

extern "C" void pipe_set_callback_context(PipeSide* pipe, void* context) {
    vorn_check(pipe != nullptr);
    pipe->callback_context = context;
}

extern "C" void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                               VornEventLoopEvent event) {
    vorn_check(pipe != nullptr);
    resubscribe(pipe, pipe->receiving, event, VornEventLoopEventIn, callback != nullptr,
                pipe_receiving_buffer_callback);
    pipe->on_data_arrived = callback;
}

extern "C" void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                              VornEventLoopEvent event) {
    vorn_check(pipe != nullptr);
    resubscribe(pipe, pipe->sending, event, VornEventLoopEventOut, callback != nullptr,
                pipe_sending_buffer_callback);
    pipe->on_space_freed = callback;
}

extern "C" void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                                         VornEventLoopEvent event) {
    vorn_check(pipe != nullptr);
    // Each role watches its own semaphore. Out means room to release: at 1 of 1 there is none, and
    // once pipe_free has taken it, 0 of 1 makes the event true.
    resubscribe(pipe, pipe_get_instance_semaphore(pipe), event, VornEventLoopEventOut, callback != nullptr,
                pipe_semaphore_callback);
    pipe->on_pipe_broken = callback;
}

namespace {
// The three callbacks share one type; each dispatcher names its field.
void dispatch(void* context, PipeSideDataArrivedCallback PipeSide::*callback) {
    vorn_assert(context != nullptr);
    PipeSide* pipe = static_cast<PipeSide*>(context);
    // The setters subscribe before they store the callback, so a dispatch that finds the field
    // still null does nothing.
    if (pipe->*callback != nullptr) (pipe->*callback)(pipe, pipe->callback_context);
}
}  // namespace

extern "C" void pipe_receiving_buffer_callback(void* object, void* context) {
    (void)object;
    dispatch(context, &PipeSide::on_data_arrived);
}

extern "C" void pipe_sending_buffer_callback(void* object, void* context) {
    (void)object;
    dispatch(context, &PipeSide::on_space_freed);
}

extern "C" void pipe_semaphore_callback(void* object, void* context) {
    (void)object;
    dispatch(context, &PipeSide::on_pipe_broken);
}

extern "C" VornSemaphore* pipe_get_instance_semaphore(PipeSide* pipe) {
    vorn_check(pipe != nullptr);
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count : pipe->shared->bobs_instance_count;
}
