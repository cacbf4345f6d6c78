#pragma once

// `wifi_cli_test <cmd> <args>`: the Wi-Fi driver driven directly for bench
// tests, one sub-command a call: `wifi_init [mode]` starts the network
// processor in one of its operating modes, `wifi_deinit` stops it,
// `wifi_scan` scans and prints what it found.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_si91x_rf_test.h"
#include "chip_sdk/sl_wifi.h"
#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Arguments of a handler: bit n of bitmap set = arg[n] given. */
typedef struct {
    uint32_t bitmap;
    uint32_t arg[10];
} console_args_t;

/** The handler's own results. */
/** The name under which the tool holds the radio. */
#define WIFI_CLI_TEST_TOOL_NAME "wifi_cli_test"
#define WIFI_CLI_TEST_SCAN_TIMEOUT_STATUS 0x7u
#define WIFI_CLI_TEST_NO_RECORD_STATUS 34u
#define WIFI_CLI_TEST_MODE_UNSUPPORTED_STATUS 0xB36u

#define WIFI_CLI_TEST_SCAN_WAIT_MS 10000u
#define WIFI_CLI_TEST_SCAN_RECORDS_MAX 16u
/** The result buffer: the header, then at most 16 records (744 bytes). */
#define WIFI_CLI_TEST_SCAN_BUFFER_SIZE \
    (sizeof(sl_wifi_scan_result_t) + WIFI_CLI_TEST_SCAN_RECORDS_MAX * sizeof(sl_wifi_scan_result_record_t))

void wifi_cli_test_command(PipeSide* pipe, VornString* args, void* context);
void wifi_cli_test_command_print_usage(void);

sl_status_t wifi_init_command_handler(const console_args_t* args);
/** Takes the radio for the tool; when it cannot be had, prints the busy line and returns false. */
bool wifi_cli_test_take_radio(void);
/** wifi_init_command_handler, telling also whether the radio was refused (the busy line printed, the
 * processor untouched; the result is then SL_STATUS_BUSY). */
sl_status_t wifi_cli_test_init(const console_args_t* args, bool* refused);
sl_status_t wifi_scan_command_handler(const console_args_t* args);
sl_status_t scan_callback_handler(sl_wifi_event_t event, void* result, uint32_t length, void* context);
/** Prints the records; WIFI_CLI_TEST_NO_RECORD_STATUS (nothing printed) without a result. */
sl_status_t show_scan_results(const sl_wifi_scan_result_t* result);

#ifdef __cplusplus
}
#endif
