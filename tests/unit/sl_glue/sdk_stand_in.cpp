/*
 * Imitates the SDK's two threads and the signals between them. A command or an interrupt sets a
 * bit in nwp_events; command_engine wakes, empties the queue or counts a packet, and for a packet
 * signals both async_rx and whoever is in sdk_command_wait. sdk_init has to come before the other
 * calls, and sdk_deinit ends both threads before it deletes the objects they wait on. The counters
 * in sdk_state are how a test sees what the threads have done.
 */
#include "sdk_stand_in.h"

#include <string.h>

SdkStandInState sdk_state;

namespace {

// Network-processor events (the engine waits on these).
constexpr uint32_t kNwpEventRx = 1u << 0;
constexpr uint32_t kNwpEventTx = 1u << 1;
constexpr uint32_t kNwpEventTerminate = 1u << 2;
// Asynchronous events (the receive thread waits on these).
constexpr uint32_t kAsyncEvent = 1u << 0;
constexpr uint32_t kAsyncTerminate = 1u << 1;
// May share its value with kAsyncEvent because it is set in a different flags object,
// command_response.
constexpr uint32_t kCommandDone = 1u << 0;

constexpr uint32_t kQueueSize = 8;

osMutexId_t g_queue_mutex;
osMutexId_t g_buffer_mutex;
osSemaphoreId_t g_ble_semaphore;
osSemaphoreId_t g_crypto_semaphore;
uint32_t g_queue[kQueueSize];
uint32_t g_queue_count;

void engine_send_queued(void) {
    osMutexAcquire(g_queue_mutex, osWaitForever);
    // Takes the whole queue at once: several commands may set the same bit before the engine runs,
    // and they then cause a single wake.
    sdk_state.commands_sent += g_queue_count;
    g_queue_count = 0;
    osMutexRelease(g_queue_mutex);
}

void engine_receive(void) {
    osMutexAcquire(g_buffer_mutex, osWaitForever);
    sdk_state.packets++;
    osMutexRelease(g_buffer_mutex);
    // Can switch to async_rx at once, as its priority 27 is above the engine's 26, so the buffer
    // mutex is given back first.
    osEventFlagsSet(sdk_state.async_events, kAsyncEvent);
    osEventFlagsSet(sdk_state.command_response, kCommandDone);
}

void command_engine(void* argument) {
    (void)argument;
    for (;;) {
        uint32_t bits = osEventFlagsWait(sdk_state.nwp_events, kNwpEventRx | kNwpEventTx | kNwpEventTerminate,
                                         osFlagsWaitAny, osWaitForever);
        // Counted before the check below, so the wake that ends the thread is included.
        sdk_state.engine_wakes++;
        // Error results have the top bit set and most low bits too, so they must be ruled out
        // before single event bits are read. Terminate wins over work signalled in the same wake.
        if ((bits & osFlagsError) != 0 || (bits & kNwpEventTerminate) != 0) break;
        if ((bits & kNwpEventTx) != 0) engine_send_queued();
        if ((bits & kNwpEventRx) != 0) engine_receive();
    }
    // Reached only when the loop is left, so it tells a function that returned from a thread that
    // was killed.
    sdk_state.engine_ended = true;
}

void async_rx(void* argument) {
    (void)argument;
    for (;;) {
        uint32_t bits = osEventFlagsWait(sdk_state.async_events, kAsyncEvent | kAsyncTerminate,
                                         osFlagsWaitAny, osWaitForever);
        if ((bits & osFlagsError) != 0 || (bits & kAsyncTerminate) != 0) break;
        sdk_state.async_events_seen++;
    }
    sdk_state.async_rx_ended = true;
}

// A successful take is given back at once, so the count is unchanged afterwards; after a failed
// one there is nothing to release.
osStatus_t guarded_run(osSemaphoreId_t semaphore, uint32_t timeout) {
    osStatus_t status = osSemaphoreAcquire(semaphore, timeout);
    if (status == osOK) osSemaphoreRelease(semaphore);
    return status;
}

}  // namespace

void sdk_init(void) {
    // The bookkeeping is reset with no thread of the SDK's able to run.
    int32_t lock = osKernelLock();
    // Clears the ids along with the counters, so a previous session must have gone through
    // sdk_deinit first.
    memset(&sdk_state, 0, sizeof sdk_state);
    g_queue_count = 0;
    osKernelRestoreLock(lock);

    // The objects come before the threads, since each thread starts by waiting on its flags and
    // may run as soon as it is created.
    sdk_state.nwp_events = osEventFlagsNew(nullptr);
    sdk_state.async_events = osEventFlagsNew(nullptr);
    sdk_state.command_response = osEventFlagsNew(nullptr);
    g_queue_mutex = osMutexNew(nullptr);
    g_buffer_mutex = osMutexNew(nullptr);
    g_ble_semaphore = osSemaphoreNew(1, 1, nullptr);
    g_crypto_semaphore = osSemaphoreNew(1, 1, nullptr);

    osThreadAttr_t engine = {};
    engine.name = SDK_COMMAND_ENGINE_NAME;
    engine.stack_size = SDK_COMMAND_ENGINE_STACK;
    engine.priority = SDK_COMMAND_ENGINE_PRIORITY;
    sdk_state.command_engine = osThreadNew(command_engine, nullptr, &engine);

    osThreadAttr_t rx = {};
    rx.name = SDK_ASYNC_RX_NAME;
    rx.stack_size = SDK_ASYNC_RX_STACK;
    rx.priority = SDK_ASYNC_RX_PRIORITY;
    sdk_state.async_rx = osThreadNew(async_rx, nullptr, &rx);
}

void sdk_deinit(void) {
    // osThreadTerminate waits for the thread function to return, so both loops are told to end
    // first. Only then may the objects be deleted.
    osEventFlagsSet(sdk_state.nwp_events, kNwpEventTerminate);
    osEventFlagsSet(sdk_state.async_events, kAsyncTerminate);
    osThreadTerminate(sdk_state.command_engine);
    osThreadTerminate(sdk_state.async_rx);
    osSemaphoreDelete(g_crypto_semaphore);
    osSemaphoreDelete(g_ble_semaphore);
    osMutexDelete(g_buffer_mutex);
    osMutexDelete(g_queue_mutex);
    osEventFlagsDelete(sdk_state.command_response);
    osEventFlagsDelete(sdk_state.async_events);
    osEventFlagsDelete(sdk_state.nwp_events);
}

void sdk_command_start(uint32_t command) {
    osMutexAcquire(g_queue_mutex, osWaitForever);
    // With eight commands waiting the new one is not stored, though the engine is still woken. The
    // mutex is released before the flag is set, so the engine does not wake just to block on it.
    if (g_queue_count < kQueueSize) g_queue[g_queue_count++] = command;
    osMutexRelease(g_queue_mutex);
    osEventFlagsSet(sdk_state.nwp_events, kNwpEventTx);
}

osStatus_t sdk_command_wait(uint32_t timeout) {
    uint32_t bits = osEventFlagsWait(sdk_state.command_response, kCommandDone, osFlagsWaitAny, timeout);
    // The timeout code also carries the error bit, so it is compared first; other errors become
    // osError. A successful wait clears the bit, so one answer serves one wait.
    return bits == osFlagsErrorTimeout ? osErrorTimeout : (bits & osFlagsError) != 0 ? osError : osOK;
}

void sdk_nwp_interrupt(void) {
    // Sets a flag and nothing more, because a mutex cannot be taken in an interrupt; the counting
    // is left to the engine.
    osEventFlagsSet(sdk_state.nwp_events, kNwpEventRx);
}

osStatus_t sdk_ble_command(uint32_t timeout) {
    return guarded_run(g_ble_semaphore, timeout);
}

osStatus_t sdk_crypto_run(uint32_t timeout) {
    return guarded_run(g_crypto_semaphore, timeout);
}
