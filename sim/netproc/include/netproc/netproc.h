// The simulated network processor: the second core of the chip that runs the radio, seen from the
// application core through the chip SDK's stand-ins (platform/chip_sdk/sim).
//
// One component with its own start and stop. Started by the SDK's start (sl_net_init / sl_wifi_init), it
// creates the SDK's two event threads through the CMSIS-RTOS2 calls of the OS adapter, as the real driver
// does: "sli_wifi_command_engine" (priority 26) and "si91x_async_rx_event" (27). Stopped by sl_wifi_deinit,
// it ends them and loses its state (the engines' too).
//
// Commands run one at a time on the command path: a stand-in opens a call (netproc_call_begin), which
// records it in the call log, applies an injected failure or stall, and charges the virtual latency; a
// command that the processor answers later waits for its response (netproc_response_wait). What the
// processor reports by itself (module states, scan results, later BLE and crypto events) arrives as events
// on the processor's interrupt, is picked up by the command engine and delivered to the engine's driver
// callback on the command engine or the asynchronous receive thread (netproc_config). Callbacks therefore
// never run inside the caller's call.
//
// Engines hang on the component: each is a model of one of the processor's functions (the Wi-Fi station
// now; the BLE controller, crypto accelerators, common flash and radio test engines later) with its own
// start and stop hooks, and a driver-side delivery function for its events.
//
// Host side (kelu-sim, tests, the control socket): netproc_configure, netproc_reset and the call log and
// fault functions of netproc_calls.h. Firmware side (a stand-in on a context's thread): the rest.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The network processor's interrupt line on the application core. */
#define NETPROC_IRQN 74

typedef enum {
    NetprocEngineWifi = 0,
    NetprocEngineCrypto = 1, /**< the crypto accelerators, the wrap engine, the generator, the common flash */
    NetprocEngineBle = 2,    /**< the BLE controller */
    NetprocEngineRadio = 3,  /**< the radio test engine (transmit test, statistics, calibration) */
    NetprocEngineCount,
} NetprocEngineId;

/** Which SDK thread delivers asynchronous events (module states, scan results). */
typedef enum {
    NetprocEventThreadAsyncRx = 0,       /**< "si91x_async_rx_event" */
    NetprocEventThreadCommandEngine = 1, /**< "sli_wifi_command_engine", which also completes commands */
} NetprocEventThread;

typedef struct {
    uint32_t latency_ms; /**< charged to every command; default 1 */
    NetprocEventThread event_thread;
} NetprocConfig;

#define NETPROC_EVENT_DATA_MAX 64u

/** One event of an engine, from the processor to the driver. */
typedef struct {
    NetprocEngineId engine;
    uint32_t event;
    uint16_t length;
    uint8_t data[NETPROC_EVENT_DATA_MAX];
} NetprocEvent;

/** An engine model's hooks. power_on: host side, from netproc_reset (the air and what outlives a stop);
 * on_start / on_stop: from netproc_start / netproc_stop on the calling context, without locks. */
typedef struct {
    const char* name;
    void (*power_on)(void);
    void (*on_start)(void);
    void (*on_stop)(void); /**< forget everything the processor held */
} NetprocEngine;

/** Driver side: gets each event of its engine on the configured SDK thread. */
typedef void (*NetprocDeliverFunction)(const NetprocEvent* event);

void netproc_config_default(NetprocConfig* config);
/** Host side, while the processor is stopped. */
void netproc_configure(const NetprocConfig* config);
const NetprocConfig* netproc_config(void);
/** Host side, with no firmware running (power-on): stopped, nothing queued, every engine's model at its
 * power-on state. The configuration, the call log and the faults stay (netproc_calls_reset forgets the
 * latter two). */
void netproc_reset(void);

void netproc_set_deliver(NetprocEngineId id, NetprocDeliverFunction deliver);

/** Boots the processor: its objects, its interrupt and the two SDK threads, then every engine's on_start.
 * false when it runs already. Firmware context. */
bool netproc_start(void);
/** Ends both threads, then every engine's on_stop; nothing is left. A command in flight (and one waiting
 * for its turn) ends first, answered as usual; a command opened once the stop has begun is answered
 * SL_STATUS_NOT_INITIALIZED without acting. Firmware context, not an SDK thread, not inside a command. */
void netproc_stop(void);
bool netproc_is_running(void);

/** Queues an event for the driver and raises the processor's interrupt; dropped while stopped. Any
 * context and host thread (models call it from their timed events). */
void netproc_post_event(const NetprocEvent* event);
/** Answers the command that waits in netproc_response_wait. Any context and host thread. */
void netproc_post_response(uint32_t status);

/** One stand-in call while it runs. */
typedef struct {
    const char* name;
    uint64_t seq;
    bool command;
    bool injected;
    uint32_t status;
    bool refused; /**< a command opened while the processor stops: answered without acting */
    void* mutex;  /**< the command mutex the call holds */
} NetprocCall;

/** Opens a call of the stand-in `name`: a command (on the command path, one at a time, with the latency)
 * or a call the driver answers itself. Records it with its arguments (printf format), the thread and the
 * simulated time; applies a stall. false when an injected failure (or a stop in progress) answers the
 * call: call->status holds the status and the stand-in must not act (it still ends the call). Firmware
 * context. */
bool netproc_call_begin(NetprocCall* call, const char* name, bool command, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/** Ends the call with its status (for an injected failure: the injected one); returns it. */
uint32_t netproc_call_end(NetprocCall* call, uint32_t status);

/** Inside a command: waits for the processor's answer; its status, or timeout_status when none came in
 * timeout_ms. An answer that comes later is dropped. */
uint32_t netproc_response_wait(uint32_t timeout_ms, uint32_t timeout_status);

/** The processor's own timing, in the firmware's ticks (the log's stamps), so that what a model times is
 * what the firmware measures. The function runs on "sli_wifi_command_engine" without the core's lock, and
 * may post events and add timers. Both forms work from any context and host thread; false when the timer
 * table is full or the processor is stopped. */
typedef void (*NetprocTimerFunction)(void* context);
/** delay_ms after the command engine takes the request (within the tick it is made in). */
bool netproc_timer_after(uint32_t delay_ms, NetprocTimerFunction fn, void* context);
/** At the firmware's tick `tick`, at once when it has passed. */
bool netproc_timer_at_tick(uint32_t tick, NetprocTimerFunction fn, void* context);

#ifdef __cplusplus
}
#endif
