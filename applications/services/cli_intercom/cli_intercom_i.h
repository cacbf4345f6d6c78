#pragma once

// Internals of the shell over the link, shared with its tests.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cli_intercom.h"
#include "cli_registry.h"
#include "cli_shell.h"
#include "event_loop.h"
#include "intercom.h"
#include "message_queue.h"
#include "pipe.h"
#include "thread.h"
#include "vorn_semaphore.h"
#include "vorn_stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_INTERCOM_TAG "CliIntercom"
#define CLI_INTERCOM_RECORD "cli_intercom"

#define CLI_INTERCOM_PAYLOAD_MAX 63u
#define CLI_INTERCOM_LENGTH_MASK 0x3Fu
#define CLI_INTERCOM_TYPE_SHIFT 6u

#define CLI_INTERCOM_QUEUE_DEPTH 4u
#define CLI_INTERCOM_RX_STREAM_SIZE 4096u
#define CLI_INTERCOM_PIPE_SIZE 1024u
#define CLI_INTERCOM_DRAIN_CHUNK 126u
#define CLI_INTERCOM_TX_STACK 1024u
#define CLI_INTERCOM_TX_TIMEOUT_MS 2000u
#define CLI_INTERCOM_DISCONNECT_TIMEOUT_MS 100u
#define CLI_INTERCOM_TX_POLL_MS 100u
/** Longest the link's receive thread waits for room for a session's
 * keystrokes before they are dropped: every channel waits meanwhile. */
#define CLI_INTERCOM_RX_WAIT_MS 100u

typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    /** The shell ended by itself (its pipe broke): its last output is sent
     * before the Disconnect. */
    CliIntercomInternalEventTypeShellEnded = 2,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
} CliIntercomInternalEvent;

typedef struct {
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    VornMessageQueue* msg_queue;
    VornStreamBuffer* intercom_rx_stream;
    VornEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    VornThread* tx_thread;
    VornSemaphore* tx_data_available;
    /** Written by the service thread, polled by the worker. */
    volatile bool tx_shutdown;
    /** With tx_shutdown: relay what the shell left before the Disconnect. */
    volatile bool tx_drain;
    /** Set by the session's worker when a send failed: the service thread
     * then ends that session, and only that one. */
    volatile bool tx_failed;
    /** A session exists; read by the receive thread. */
    volatile bool session;
} CliIntercom;

CliIntercom* cli_intercom_alloc(void);
void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context);
void cli_intercom_msg_handler(void* object, void* context);
void cli_intercom_intercom_rx_handler(void* object, void* context);
void cli_intercom_drain_rx_to_pipe(CliIntercom* instance);
void cli_intercom_attach_own_pipe(CliIntercom* instance, PipeSide* pipe);
void cli_intercom_data_from_pipe(PipeSide* pipe, void* context);
void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context);
void cli_intercom_pipe_broken(PipeSide* pipe, void* context);
/** Ends the session; drain sends the shell's last output first. */
void cli_intercom_handle_disconnect(CliIntercom* instance, bool drain);
void cli_intercom_intercom_state_callback(const void* value, void* context);
int32_t cli_intercom_tx_worker(void* context);

#ifdef __cplusplus
}
#endif
