// Thread body of "CliIntercomSrv": one shell session at a time over channel
// Cli, with three threads on the object. The link's receive thread checks the
// host's messages, queues Spawn and Disconnect and stores keystrokes; the
// service thread owns the session (pipe, shell, worker) and moves keystrokes
// into the pipe; the worker "CliIntercomTx" relays the shell's output to the
// host in Data messages.

#include "cli_intercom_i.h"

#include <stdlib.h>

#include "check.h"
#include "cli_main_shell.h"
#include "log.h"
#include "record.h"

namespace {

// Raised by threads other than the service thread, which handles them in its
// loop: a custom event never fails to post, unlike a full queue.
enum : uint32_t {
    // One bit for each cause, so a single callback can carry both and custom_event_callback tests
    // them separately.
    CliIntercomEventTxFailed = 1u << 0,
    CliIntercomEventDesync = 1u << 1,
};

// The type goes to bits 7-6 and the length to bits 5-0: Data (2) with 5 bytes gives 0x80 | 5 =
// 0x85. A length above 63 would spill into the type bits, so callers keep within
// CLI_INTERCOM_PAYLOAD_MAX.
uint8_t status_byte(CliIntercomMessageType type, size_t length) {
    return (uint8_t)(((uint32_t)type << CLI_INTERCOM_TYPE_SHIFT) | (uint32_t)length);
}

// Called from the link's receive thread, hence the zero timeout: with four events already pending
// the new one is logged and lost, not waited for.
void post_event(CliIntercom* instance, CliIntercomInternalEventType type) {
    const CliIntercomInternalEvent event = {type};
    if (vorn_message_queue_put(instance->msg_queue, &event, 0) != VornStatusOk)
        VORN_LOG_E(CLI_INTERCOM_TAG, "Event queue full, event dropped");
}

// Keystrokes never block the link's receive thread for long: every channel
// waits while it does. With no session they are kept as far as the buffer
// goes, for the next shell.
void store_keystrokes(CliIntercom* instance, const uint8_t* data, size_t size) {
    // Waiting helps only while a session exists, because only then does the service thread empty
    // the stream into a pipe.
    const uint32_t wait = instance->session ? CLI_INTERCOM_RX_WAIT_MS : 0u;
    const size_t stored = vorn_stream_buffer_send(instance->intercom_rx_stream, data, size, wait);
    if (stored < size)
        VORN_LOG_E(CLI_INTERCOM_TAG, "Input buffer full, %u bytes dropped", (unsigned)(size - stored));
}

// Reading, not vorn_stream_buffer_reset: a reset is refused while the
// receive thread waits for room.
void discard_keystrokes(CliIntercom* instance) {
    // Reads without waiting until the stream comes up empty. Bytes stored after that last read
    // stay, which is why handle_disconnect calls this a second time.
    uint8_t chunk[CLI_INTERCOM_DRAIN_CHUNK];
    while (vorn_stream_buffer_receive(instance->intercom_rx_stream, chunk, sizeof chunk, 0) > 0) {
    }
}

void custom_event_callback(uint32_t events, void* context) {
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    // The event may be handled after its session has already ended. Attaching a new pipe clears
    // tx_failed, so a late event does not end the session that followed.
    if ((events & CliIntercomEventTxFailed) && instance->tx_thread != NULL && instance->tx_failed)
        cli_intercom_handle_disconnect(instance, false);
    // Needs no session check: with none, or right after the branch above, handle_disconnect finds
    // its pointers NULL and just empties the leftovers.
    if (events & CliIntercomEventDesync) cli_intercom_handle_disconnect(instance, false);
}

void handle_spawn(CliIntercom* instance) {
    VORN_LOG_D(CLI_INTERCOM_TAG, "ProtocolSpawn");
    if (instance->own_pipe != NULL || instance->cli_shell != NULL) {
        VORN_LOG_W(CLI_INTERCOM_TAG, "Shell already running, spawn ignored");
        return;
    }
    // The service thread keeps alices_side and the shell gets bobs_side, which it gives up on
    // exit; that is how the service learns that the shell ended.
    PipeSideBundle bundle = pipe_alloc(CLI_INTERCOM_PIPE_SIZE, 1);
    instance->session = true;
    // Attached before the shell is created, so the callbacks and the worker are in place when the
    // first output arrives, and early keystrokes already wait in the pipe.
    cli_intercom_attach_own_pipe(instance, bundle.alices_side);
    instance->cli_shell = cli_shell_alloc(cli_main_motd, NULL, bundle.bobs_side, instance->registry, NULL);
    cli_shell_free_pipe_on_exit(instance->cli_shell);
    cli_shell_set_prompt(instance->cli_shell, "917");
    cli_shell_start(instance->cli_shell);
}

}  // namespace

// malloc leaves the memory unset, and later code tells "no session" by NULL pointers and false
// flags, so every field is given a value here. The queue, stream and loop are created by
// cli_intercom_srv.
CliIntercom* cli_intercom_alloc(void) {
    CliIntercom* instance = (CliIntercom*)malloc(sizeof(CliIntercom));
    instance->intercom = NULL;
    instance->intercom_ch = NULL;
    instance->registry = NULL;
    instance->msg_queue = NULL;
    instance->intercom_rx_stream = NULL;
    instance->event_loop = NULL;
    instance->cli_shell = NULL;
    instance->own_pipe = NULL;
    instance->tx_thread = NULL;
    instance->tx_data_available = NULL;
    instance->tx_shutdown = false;
    instance->tx_drain = false;
    instance->tx_failed = false;
    instance->session = false;
    return instance;
}

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* instance = cli_intercom_alloc();
    instance->registry = (CliRegistry*)vorn_record_open("cli");
    instance->intercom = (Intercom*)vorn_record_open("intercom");

    instance->event_loop = vorn_event_loop_alloc();
    instance->msg_queue =
        vorn_message_queue_alloc(CLI_INTERCOM_QUEUE_DEPTH, sizeof(CliIntercomInternalEvent));
    // Subscribed without the edge flag, unlike the stream below: the handler takes one event per
    // call and relies on being called again while more are queued.
    vorn_event_loop_subscribe_message_queue(instance->event_loop, instance->msg_queue, VornEventLoopEventIn,
                                            cli_intercom_msg_handler, instance);
    instance->intercom_rx_stream = vorn_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    // Edge-triggered because bytes may stay in the stream for long, with no session or a full
    // pipe; a level trigger would keep calling a handler that can move nothing. Attaching a pipe
    // and the space-freed callback pick up what was left.
    vorn_event_loop_subscribe_stream_buffer(
        instance->event_loop, instance->intercom_rx_stream,
        (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge),
        cli_intercom_intercom_rx_handler, instance);
    // Holds at most one count, so several arrivals can merge into one wake-up; the worker
    // therefore reads until the pipe is empty.
    instance->tx_data_available = vorn_semaphore_alloc(1, 0);
    vorn_event_loop_set_custom_event_callback(instance->event_loop, custom_event_callback, instance);

    // Opened after the queue, stream and semaphore exist, since the receive callback may run from
    // another thread as soon as the channel is open.
    instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdCli,
                                                  cli_intercom_intercom_rx_callback, instance);
    (void)vorn_state_subscribe(intercom_get_state(instance->intercom), cli_intercom_intercom_state_callback,
                               instance);
    vorn_record_create(CLI_INTERCOM_RECORD, instance);
    vorn_event_loop_run(instance->event_loop);
    vorn_crash("Fatal Error");
}

// Checks the frame before acting on it and drops a bad one with a log line but no answer to the
// host. Session work is only queued here; the service thread does it.
void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context) {
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    const uint8_t* bytes = (const uint8_t*)data;
    if (size == 0) {
        VORN_LOG_E(CLI_INTERCOM_TAG, "Bad message size %u, dropped", 0u);
        return;
    }
    const size_t length = bytes[0] & CLI_INTERCOM_LENGTH_MASK;
    const uint32_t type = (uint32_t)bytes[0] >> CLI_INTERCOM_TYPE_SHIFT;
    // The frame must match its status byte exactly: 0x83 announces three bytes, so only a size of
    // 4 passes.
    if (size != 1 + length) {
        VORN_LOG_E(CLI_INTERCOM_TAG, "Bad message size %u, dropped", (unsigned)size);
        return;
    }
    // Two bits hold 0 to 3, so this one comparison covers every value that is not a message type.
    if (type == CliIntercomMessageTypeMAX) {
        VORN_LOG_E(CLI_INTERCOM_TAG, "Bad message type %u, dropped", (unsigned)type);
        return;
    }
    if (type != CliIntercomMessageTypeData && length != 0) {
        VORN_LOG_E(CLI_INTERCOM_TAG, "Unexpected payload, dropped");
        return;
    }
    switch (type) {
        case CliIntercomMessageTypeSpawn:
            post_event(instance, CliIntercomInternalEventTypeProtocolSpawn);
            break;
        case CliIntercomMessageTypeDisconnect:
            post_event(instance, CliIntercomInternalEventTypeProtocolDisconnect);
            break;
        // Only Data can get here, the other types being handled or refused above. An empty Data
        // message does nothing.
        default:
            if (length > 0) store_keystrokes(instance, bytes + 1, length);
            break;
    }
}

void cli_intercom_msg_handler(void* object, void* context) {
    (void)object;
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    CliIntercomInternalEvent event;
    // The loop calls this when an event is waiting and nothing else reads the queue, so a get
    // without a wait must succeed.
    vorn_check(vorn_message_queue_get(instance->msg_queue, &event, 0) == VornStatusOk);
    switch (event.type) {
        case CliIntercomInternalEventTypeProtocolSpawn:
            handle_spawn(instance);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            VORN_LOG_D(CLI_INTERCOM_TAG, "ProtocolDisconnect");
            cli_intercom_handle_disconnect(instance, false);
            break;
        // Only the two protocol events are ever queued. The shell's end arrives through the pipe's
        // broken callback and a lost link through a custom event.
        default:
            vorn_crash("Fatal Error");
    }
}

void cli_intercom_intercom_rx_handler(void* object, void* context) {
    (void)object;
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    cli_intercom_drain_rx_to_pipe(instance);
}

// Each round moves the smallest of what waits, what the pipe has room for and the chunk size. With
// 300 bytes waiting and room for 200, it moves 126, then 74, and leaves 100 in the stream if the
// shell reads nothing meanwhile.
void cli_intercom_drain_rx_to_pipe(CliIntercom* instance) {
    vorn_check(instance != NULL);
    if (instance->own_pipe == NULL) return;
    uint8_t chunk[CLI_INTERCOM_DRAIN_CHUNK];
    for (;;) {
        size_t n = vorn_stream_buffer_bytes_available(instance->intercom_rx_stream);
        // Room is measured before bytes leave the stream: once taken out they could not be put
        // back, and a send larger than the room could hold up the service thread.
        const size_t space = pipe_spaces_available(instance->own_pipe);
        if (n > space) n = space;
        if (n > sizeof chunk) n = sizeof chunk;
        if (n == 0) return;
        n = vorn_stream_buffer_receive(instance->intercom_rx_stream, chunk, n, 0);
        if (n == 0) return;
        (void)pipe_send(instance->own_pipe, chunk, n);
    }
}

void cli_intercom_attach_own_pipe(CliIntercom* instance, PipeSide* pipe) {
    vorn_check(instance != NULL && pipe != NULL && instance->tx_thread == NULL);
    instance->own_pipe = pipe;
    pipe_attach_to_event_loop(pipe, instance->event_loop);
    pipe_set_callback_context(pipe, instance);
    pipe_set_data_arrived_callback(pipe, cli_intercom_data_from_pipe, VornEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, cli_intercom_pipe_space_freed, VornEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, cli_intercom_pipe_broken, VornEventLoopEventFlagEdge);
    // The previous session left tx_shutdown set; the flags are cleared before the thread starts,
    // or the new worker would quit at once.
    instance->tx_shutdown = false;
    instance->tx_drain = false;
    instance->tx_failed = false;
    instance->tx_thread =
        vorn_thread_alloc_ex("CliIntercomTx", CLI_INTERCOM_TX_STACK, cli_intercom_tx_worker, instance);
    vorn_thread_start(instance->tx_thread);
    // What the host typed before its Spawn goes to the new shell.
    cli_intercom_drain_rx_to_pipe(instance);
    (void)vorn_semaphore_release(instance->tx_data_available);
}

// Only wakes the worker. Sending to the host can take up to two seconds, which the event loop must
// not spend here.
void cli_intercom_data_from_pipe(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    (void)vorn_semaphore_release(instance->tx_data_available);
}

// Resumes a drain that stopped at a full pipe; bytes already in the stream raise no new edge of
// their own.
void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    cli_intercom_drain_rx_to_pipe(instance);
}

void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    // The shell ended (exit, Ctrl+D): what it printed last still goes out.
    cli_intercom_handle_disconnect(instance, true);
}

// The order matters: the worker is joined before the pipe it reads is freed, and the pipe is freed
// before the shell is joined, so that a shell waiting on it can end. Runs on the service thread
// and blocks it until both have finished.
void cli_intercom_handle_disconnect(CliIntercom* instance, bool drain) {
    vorn_check(instance != NULL);
    if (instance->tx_thread != NULL) {
        // Set before tx_shutdown, so a worker that sees the shutdown also sees the right drain
        // choice. The semaphore release then wakes it without waiting out its poll.
        instance->tx_drain = drain;
        instance->tx_shutdown = true;
        (void)vorn_semaphore_release(instance->tx_data_available);
        vorn_thread_join(instance->tx_thread);
        vorn_thread_free(instance->tx_thread);
        instance->tx_thread = NULL;
    }
    if (instance->own_pipe != NULL) {
        pipe_detach_from_event_loop(instance->own_pipe);
        pipe_free(instance->own_pipe);
        instance->own_pipe = NULL;
    }
    // Cleared before the discard, so new keystrokes no longer wait for room, and the discard frees
    // a receive thread that is already waiting.
    instance->session = false;
    discard_keystrokes(instance);
    if (instance->cli_shell != NULL) {
        cli_shell_join(instance->cli_shell);
        cli_shell_free(instance->cli_shell);
        instance->cli_shell = NULL;
    }
    // Typed while the shell was finishing: no session takes it.
    discard_keystrokes(instance);
    // A semaphore count left by the old session's last output.
    (void)vorn_semaphore_acquire(instance->tx_data_available, 0);
}

void cli_intercom_intercom_state_callback(const void* value, void* context) {
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL && value != NULL);
    // Runs in the thread that wrote the status, holding the cell: never waits.
    if (*(const IntercomStatus*)value > IntercomStatusUnknown) {
        VORN_LOG_W(CLI_INTERCOM_TAG, "Intercom lost sync, signaling death");
        // Passes the teardown to the service thread, as joining the worker and the shell here
        // would block the status writer.
        vorn_event_loop_set_custom_event(instance->event_loop, CliIntercomEventDesync);
    }
}

// Cuts the shell's output into messages of at most 63 bytes: 150 bytes go out as 63, 63 and 24,
// with status bytes 0xBF, 0xBF and 0x98.
int32_t cli_intercom_tx_worker(void* context) {
    CliIntercom* instance = (CliIntercom*)context;
    vorn_check(instance != NULL);
    uint8_t message[1 + CLI_INTERCOM_PAYLOAD_MAX];
    for (;;) {
        if (!instance->tx_shutdown)
            (void)vorn_semaphore_acquire(instance->tx_data_available, CLI_INTERCOM_TX_POLL_MS);
        // Sampled once per round. A shutdown that arrives during the inner loop leads to one more
        // round, so with drain set the output left in the pipe is still read.
        const bool shutdown = instance->tx_shutdown;
        if (shutdown && !instance->tx_drain) break;
        for (;;) {
            // Checked again before each message, so a shutdown without drain does not wait for a
            // full pipe to be sent.
            if (instance->tx_shutdown && !instance->tx_drain) break;
            size_t n = pipe_bytes_available(instance->own_pipe);
            if (n == 0) break;
            if (n > CLI_INTERCOM_PAYLOAD_MAX) n = CLI_INTERCOM_PAYLOAD_MAX;
            // These bytes were already counted and this worker is the side's only reader, so a
            // short read means a broken assumption. Offset 1 leaves room for the status byte.
            vorn_check(pipe_receive(instance->own_pipe, message + 1, n) == n);
            message[0] = status_byte(CliIntercomMessageTypeData, n);
            if (intercom_tx(instance->intercom_ch, message, 1 + n, CLI_INTERCOM_TX_TIMEOUT_MS) != 1 + n) {
                // The service thread is already ending this session and waiting in the join, so no
                // event is needed.
                if (instance->tx_shutdown) return 0;
                VORN_LOG_E(CLI_INTERCOM_TAG, "TX failed, disconnecting");
                // Set before the event is raised, because the callback ignores the event unless it
                // finds the flag.
                instance->tx_failed = true;
                vorn_event_loop_set_custom_event(instance->event_loop, CliIntercomEventTxFailed);
                // A host that is only slow still learns that the session ended.
                message[0] = status_byte(CliIntercomMessageTypeDisconnect, 0);
                (void)intercom_tx(instance->intercom_ch, message, 1, CLI_INTERCOM_DISCONNECT_TIMEOUT_MS);
                return 0;
            }
        }
        if (shutdown) break;
    }
    // Reached on every shutdown that met no send failure, including one the host asked for. The
    // short timeout limits how long the join can be held up.
    message[0] = status_byte(CliIntercomMessageTypeDisconnect, 0);
    (void)intercom_tx(instance->intercom_ch, message, 1, CLI_INTERCOM_DISCONNECT_TIMEOUT_MS);
    return 0;
}
