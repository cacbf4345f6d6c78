#pragma once

// `ble_ibeacon`: brings the radio up by itself in Wi-Fi/BLE coexistence
// mode, advertises an iBeacon frame with a scan response naming the device
// "iBeaconHLX", reports the centrals that connect, and takes the radio down
// when the user leaves its nested shell (built-ins only).
//
// The radio's events reach a worker thread through a queue, in the order the
// radio reported them; the worker prints them as notifications.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/rsi_ble.h"
#include "chip_sdk/rsi_bt.h"
#include "cli_shell.h"
#include "message_queue.h"
#include "pipe.h"
#include "thread.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_IBEACON_ADV_DATA_SIZE 30u
#define BLE_IBEACON_SCAN_RESPONSE_SIZE 31u
#define BLE_IBEACON_LOCAL_NAME "iBeaconHLX"

/** The worker's event kinds. */
typedef enum {
    BLEiBeaconEventConnected = 1,
    BLEiBeaconEventDisconnected = 2,
    BLEiBeaconEventExit = 4,
} BLEiBeaconEvent;

typedef struct {
    uint8_t state; /**< always Idle (0): the tool has no test to run */
    VornString* msg;
    CliShell* shell;
    VornThread* thread;
    VornMessageQueue* events;
    rsi_bt_resp_get_local_name_t rsi_app_resp_get_local_name;
    uint8_t rsi_app_resp_get_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t rsi_app_resp_device_state;
    int8_t rsi_app_resp_rssi;
    rsi_ble_event_enhance_conn_status_t rsi_app_connected_device;
    rsi_ble_event_disconnect_t rsi_app_disconnected_device;
    uint8_t str_remote_address[18];
    volatile bool exit;
    volatile bool running; /**< the worker has not ended */
} BLETiBeaconApp;

/** The running tool's app, for the radio's callbacks (they carry no context). */
extern BLETiBeaconApp* ble_ibeacon_app_instance;

void ble_ibeacon_command(PipeSide* pipe, VornString* args, void* context);
void ble_ibeacon_motd(void* context);
/** Creates the app and starts its worker, which notifies on shell. */
BLETiBeaconApp* ble_ibeacon_app_start(CliShell* shell);
/** Ends the worker (it takes the radio down) and frees the app. */
void ble_ibeacon_app_stop(BLETiBeaconApp* app);
int32_t ble_ibeacon_app_thread_callback(void* context);

void rsi_ble_simple_peripheral_on_conn_status_event(rsi_ble_event_enhance_conn_status_t* status);
void rsi_ble_simple_peripheral_on_enhance_conn_status_event(rsi_ble_event_enhance_conn_status_t* status);
void rsi_ble_simple_peripheral_on_disconnect_event(rsi_ble_event_disconnect_t* event, uint16_t reason);

#ifdef __cplusplus
}
#endif
