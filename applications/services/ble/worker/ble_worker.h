#pragma once

// What the BLE service asks of its worker, the radio side: create it (on the system Init), start and stop
// advertising, the bond, the device name, registering a service in the radio's attribute database,
// sending a value to the phone and answering the phone's pending write.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BleServiceObject BleServiceObject;

typedef uint8_t BleWorkerState;
enum {
    BleWorkerStateIdle = 0,
    BleWorkerStateAdvertising = 1,
    BleWorkerStateConnected = 2,
    BleWorkerStateError = 3,
};

/** The status push: connected or not, and the peer's address as text. */
typedef void (*BleConnectionStateChanged)(void* context, bool connected, const char* address);

/** Creates the worker and configures the radio; false when the radio could not be set up. */
bool ble_worker_init(BleConnectionStateChanged callback, void* context);
/** True once ble_worker_init has created the worker. */
bool ble_worker_exists(void);
BleWorkerState ble_worker_get_state(void);
void ble_worker_start(void);
void ble_worker_stop(void);
bool ble_worker_pairing_exists(void);
bool ble_worker_forget_pairing(void);
/** False when the radio refused the name. */
bool ble_worker_set_name(const char* name);
bool ble_worker_register_service(BleServiceObject* service);
void ble_worker_send(uint16_t handle, uint8_t size, const uint8_t* data, uint8_t cccd_value);
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
/** A radio tool takes the processor: stops the worker (a connected phone is disconnected). Whether it
 * was advertising or connected. */
bool ble_worker_release_radio(void);
/** The processor is the service's again, restarted: the radio's set-up, callbacks and attribute database
 * again, as the system Init and the services' Inits made them. False when the set-up failed. */
bool ble_worker_retake_radio(void);

#ifdef __cplusplus
}
#endif
