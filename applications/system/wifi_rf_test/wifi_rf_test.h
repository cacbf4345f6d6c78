#pragma once

// `wifi_rf_test`: a nested shell on the caller's pipe for radio bench tests.
// It restarts the network processor in its transmit-test mode; the user sets
// channel, power, rate and transmit mode, starts and stops a test
// transmission, or receives and counts packets over a number of the
// processor's statistics reports. Leaving the shell stops what runs and
// de-initialises the network processor.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_si91x_rf_test.h"
#include "cli_shell.h"
#include "mutex.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "thread.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t WifiTestState;
enum {
    WifiTestStateIdle = 0,
    WifiTestStateReceive = 1,
    WifiTestStateTransmit = 2,
};

typedef RadioToolOption WifiRfTestOption;

/** Reports a reception takes by default, and the most it accepts (the count
 * of seen reports must reach the maximum plus one in 8 bits). */
#define WIFI_RF_TEST_RECEIVE_STATS_DEFAULT 10u
#define WIFI_RF_TEST_RECEIVE_STATS_MAX 254u

typedef struct {
    VornString* msg; /**< report text for the status thread, under msg_lock */
    VornMutex* msg_lock;
    CliShell* shell;
    volatile WifiTestState state;
    float pass_avg;
    float fail_avg;
    volatile uint8_t stats_count;
    volatile bool exit;
    volatile uint32_t callback_status;
    uint32_t total_crc_pass;
    uint32_t total_crc_fail;
    uint16_t max_receive_stats_count;
    sl_si91x_request_tx_test_info_t tx_test_info;
    volatile bool msg_send;
    VornThread* thread;
    volatile bool thread_running; /**< until the status thread's Stopped callback */
} WifiRfTestApp;

extern const WifiRfTestOption wifi_rf_test_mode_options[];
extern const WifiRfTestOption wifi_rf_test_rate_options[];
extern const sl_si91x_request_tx_test_info_t tx_test_info_default;
extern const sl_wifi_device_configuration_t wifi_rf_test_configuration;

void wifi_rf_test_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_motd(void* context);
/** The app, or null when the radio did not start (then already stopped). */
WifiRfTestApp* wifi_rf_test_app_start(CliShell* shell);
/** With or without an app: stops what runs and de-initialises the radio. */
void wifi_rf_test_app_stop(WifiRfTestApp* app);

/** The numeric guard: the state test, then a number within [min, max]. */
bool wifi_rf_test_generic_command_guard(WifiRfTestApp* app, VornString* args, WifiTestState expected,
                                        uint8_t min, uint8_t max, uint8_t* result);
/** The name guard: the state test, then a name of the table. */
bool wifi_rf_test_generic_enum_arg_command_guard(WifiRfTestApp* app, VornString* args, WifiTestState expected,
                                                 const WifiRfTestOption* table, uint16_t* result);

sl_status_t wifi_rf_test_stats_receive_handler(sl_wifi_event_t event, void* report, uint32_t length,
                                               void* context);
void wifi_rf_test_app_show_status_start(WifiRfTestApp* app);

/** Sub-commands; context is the app. */
void wifi_rf_test_rx_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_tx_start_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_tx_stop_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_set_power_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_set_channel_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_set_mode_command(PipeSide* pipe, VornString* args, void* context);
void wifi_rf_test_set_rate_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
