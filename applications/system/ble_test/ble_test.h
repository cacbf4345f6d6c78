#pragma once

// `ble_test`: a nested shell on the caller's pipe for the BLE direct test
// mode on a test bench. It starts the network processor with the BLE stack;
// the user sets channel, PHY and payload, then runs a test transmitter or
// receiver; stopping a receiver reports the packets it received. Leaving the
// shell de-initialises the network processor, which ends a running test.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_wifi.h"
#include "cli_shell.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BLETestState;
enum {
    BLETestStateIdle = 0,
    BLETestStateTx = 1,
    BLETestStateRx = 2,
};

typedef struct {
    VornString* msg;
    CliShell* shell;
    volatile BLETestState state;
    sl_wifi_firmware_version_t fw_version;
    uint8_t rsi_app_resp_get_dev_addr[6];
    uint8_t local_dev_addr[18];
    uint8_t channel;      /**< 0..39: 2402 + 2 x channel MHz */
    uint8_t phy;          /**< the value of a ble_test_phy_rate row */
    uint8_t payload_len;  /**< 1..251 */
    uint8_t payload_type; /**< an index of ble_test_payload_type */
} BLETestApp;

/** {name, value} rows, ending with {null, 0}. */
extern const RadioToolOption ble_test_phy_rate[];
extern const RadioToolOption ble_test_payload_type[];
extern const sl_wifi_device_configuration_t ble_test_configuration;

void ble_test_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_motd(void* context);
/** The app, or null when the radio did not start (then already stopped). */
BLETestApp* ble_test_app_start(CliShell* shell);
/** With or without an app: de-initialises the radio. */
void ble_test_app_stop(BLETestApp* app);

/** The numeric guard: the state test, then a number within [min, max]. */
bool ble_test_generic_command_guard(BLETestApp* app, VornString* args, BLETestState expected, uint8_t min,
                                    uint8_t max, uint8_t* result);

/** Sub-commands; context is the app. */
void ble_test_tx_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_rx_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_stop_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_channel_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_phy_rate_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_payload_len_command(PipeSide* pipe, VornString* args, void* context);
void ble_test_payload_type_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
