#pragma once

// A two-sided byte pipe between two threads. The ends are Alice and Bob; what
// one end sends the other receives, in order, through one stream buffer per
// direction. An end can serve as a thread's standard input and output and can
// be attached to an event loop that calls its owner back when bytes arrive,
// when room to send appears and when the other end is gone.
//
// The pipe is broken from the moment either end is freed, for good. Sends and
// receives then return short counts, which callers take as the sign that the
// other side went away. The shared part is freed by whichever end goes last.
//
// Misuse (null end or loop, attaching twice, setting a callback or detaching
// while detached, a direction bit in a callback's event argument, freeing an
// attached end) stops the system with "vorn_check failed".

#include <stddef.h>

#include "event_loop.h"
#include "vorn_semaphore.h"
#include "vorn_stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

/** How the stream buffer that an end receives from is built. */
typedef struct {
    size_t capacity;      /**< bytes the buffer holds */
    size_t trigger_level; /**< bytes waiting before a blocked reader wakes */
} PipeSideReceiveSettings;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/** Both ends, open and detached. Alice receives with alice's settings, Bob with bob's. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/** pipe_alloc_ex with the same settings for both ends. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

/** Broken once either end has been freed; the same answer on both ends. Takes no lock. */
PipeState pipe_state(PipeSide* pipe);

/** Frees one end; the end must be detached. Any thread, in any order against the other end. */
void pipe_free(PipeSide* pipe);

/** Sends to the other end. Blocks until every byte is in, or until the pipe is
 * broken: a broken pipe takes nothing more (nobody would read it), and a send
 * blocked on a full buffer notices within the 100 ms state check period.
 * @return the bytes sent. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);

/** Receives from the other end. Blocks until length bytes came; on a broken pipe
 * it still takes what was sent before, and returns after one 100 ms wait that
 * brought nothing.
 * @return the bytes received. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);

/** Bytes waiting to be received on this end. */
size_t pipe_bytes_available(PipeSide* pipe);
/** Bytes this end can send without waiting. */
size_t pipe_spaces_available(PipeSide* pipe);

/** Makes the end the calling thread's standard output, then its standard input. */
void pipe_install_as_stdio(PipeSide* pipe);
/** Standard output adapter: sends size bytes; context is the end. */
void pipe_stdout_cb(const char* data, size_t size, void* context);
/** Standard input adapter: receives up to size bytes within timeout ticks; context is the end. */
size_t pipe_stdin_cb(char* buffer, size_t size, uint32_t timeout, void* context);

/** Records the loop the callbacks run in; the end must be detached. */
void pipe_attach_to_event_loop(PipeSide* pipe, VornEventLoop* loop);
/** Drops every subscription and forgets the loop; from the loop's own thread. */
void pipe_detach_from_event_loop(PipeSide* pipe);

/** The context given to all three callbacks. */
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* Each setter needs an attached end and takes only modifier flags in event (0
 * for a level subscription, VornEventLoopEventFlagEdge for an edge one); a null
 * callback removes the subscription. */
/** Called while bytes wait to be received. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    VornEventLoopEvent event);
/** Called while there is room to send. */
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   VornEventLoopEvent event);
/** Called once the other end is gone. */
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, VornEventLoopEvent event);

/* Internal: the dispatchers subscribed in the loop, and the object the broken callback watches. */
void pipe_receiving_buffer_callback(void* object, void* context);
void pipe_sending_buffer_callback(void* object, void* context);
void pipe_semaphore_callback(void* object, void* context);
VornSemaphore* pipe_get_instance_semaphore(PipeSide* pipe);

#ifdef __cplusplus
}
#endif
