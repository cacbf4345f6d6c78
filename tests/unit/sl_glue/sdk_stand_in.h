#pragma once

// A stand-in for the chip SDK's command engine, written against the
// CMSIS-RTOS2 calls only, the way the SDK uses them: two threads, event flags
// that the network processor's interrupt sets, mutexes around the command
// queue and the buffer pool, semaphores on the BLE and crypto paths, and one
// scheduler lock. All its bookkeeping is static, so it allocates only
// through the adapter.

#include <stdint.h>

#include "cmsis_os2.h"

#define SDK_COMMAND_ENGINE_NAME "sli_wifi_command_engine"
#define SDK_ASYNC_RX_NAME "si91x_async_rx_event"
#define SDK_COMMAND_ENGINE_STACK 1636u
#define SDK_ASYNC_RX_STACK 1536u
#define SDK_COMMAND_ENGINE_PRIORITY 26
#define SDK_ASYNC_RX_PRIORITY 27

typedef struct {
    osThreadId_t command_engine;
    osThreadId_t async_rx;
    osEventFlagsId_t nwp_events;
    osEventFlagsId_t async_events;
    osEventFlagsId_t command_response;
    volatile uint32_t engine_wakes;  /**< times the command engine woke */
    volatile uint32_t commands_sent; /**< commands handed to the network processor */
    volatile uint32_t packets;       /**< interrupts served */
    volatile uint32_t async_events_seen;
    volatile bool engine_ended;
    volatile bool async_rx_ended;
} SdkStandInState;

extern SdkStandInState sdk_state;

/** Network-processor start: objects, then the two threads. */
void sdk_init(void);
/** De-init: tells both threads to end and terminates them; deletes the objects. */
void sdk_deinit(void);

/** Queues a command for the engine to send. */
void sdk_command_start(uint32_t command);
/** Waits for the network processor's answer: osOK, or osErrorTimeout. */
osStatus_t sdk_command_wait(uint32_t timeout);

/** The network processor's interrupt handler: a packet is waiting. */
void sdk_nwp_interrupt(void);

/** The BLE command path and the crypto accelerator, each behind its
 * semaphore; the status of the take. */
osStatus_t sdk_ble_command(uint32_t timeout);
osStatus_t sdk_crypto_run(uint32_t timeout);
