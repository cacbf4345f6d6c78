#pragma once

// `ble_per_test`: a nested shell on the caller's pipe for BLE packet-error-
// rate measurements on a test bench. It starts the network processor with the
// BLE stack and the Wi-Fi radio off; the user sets channel, PHY, payload,
// transmit mode, hopping and power, then runs a PER transmitter or receiver
// whose counters a status thread shows every 500 ms as notifications.
// Leaving the shell de-initialises the network processor, which ends a
// running test.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/rsi_ble_test.h"
#include "chip_sdk/rsi_bt.h"
#include "chip_sdk/sl_wifi.h"
#include "cli_shell.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "thread.h"
#include "vorn_semaphore.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BLEPerTestState;
enum {
    BLEPerTestStateIdle = 0,
    BLEPerTestStateTx = 1,
    BLEPerTestStateRx = 2,
};

/** The status thread's period. */
#define BLE_PER_TEST_STATUS_PERIOD_MS 500u

typedef struct {
    VornString* msg;
    CliShell* shell;
    volatile BLEPerTestState state;
    rsi_bt_resp_get_local_name_t rsi_app_resp_get_local_name;
    uint8_t rsi_app_resp_get_dev_addr[6];
    rsi_ble_per_transmit_t rsi_ble_per_tx;
    rsi_ble_per_receive_t rsi_ble_per_rx;
    rsi_bt_per_stats_t per_stats; /**< written by the status thread only */
    VornThread* thread;           /**< the status thread, or null */
    volatile bool exit;
    VornSemaphore* wake; /**< ends the status thread's wait at once */
} BLEPerTestApp;

/** {name, value} rows, ending with {null, 0}. */
extern const RadioToolOption ble_per_test_phy_rate[];
extern const RadioToolOption ble_per_test_payload_type[];
extern const RadioToolOption ble_per_test_transmit_mode[];
extern const RadioToolOption ble_per_test_hopping_mode[];
extern const sl_wifi_device_configuration_t ble_per_test_configuration;
extern const rsi_ble_per_transmit_t ble_per_test_transmit_default;
extern const rsi_ble_per_receive_t ble_per_test_receive_default;

void ble_per_test_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_motd(void* context);
/** The app, or null when the radio did not start (then already stopped). */
BLEPerTestApp* ble_per_test_app_start(CliShell* shell);
/** With or without an app: ends the status thread and de-initialises the radio. */
void ble_per_test_app_stop(BLEPerTestApp* app);

/** The numeric guard: the state test, then a number within [min, max]. */
bool ble_per_test_generic_command_guard(BLEPerTestApp* app, VornString* args, BLEPerTestState expected,
                                        uint8_t min, uint8_t max, uint8_t* result);
void ble_per_test_app_show_status_start(BLEPerTestApp* app);
/** Ends and frees the status thread, if one runs; it ends within one notification's time-out. */
void ble_per_test_app_show_status_stop(BLEPerTestApp* app);

/** Sub-commands; context is the app. */
void ble_per_test_tx_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_rx_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_stop_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_channel_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_phy_rate_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_payload_len_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_payload_type_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_mode_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_hopping_command(PipeSide* pipe, VornString* args, void* context);
void ble_per_test_tx_power_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
