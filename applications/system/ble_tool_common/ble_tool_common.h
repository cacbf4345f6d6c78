#pragma once

// What the BLE bench tools (`ble_test`, `ble_per_test`, `ble_ibeacon`,
// `ble_usart_echo`) have in common: the texts and tables of the settings
// both test tools take, and the run of a tool's nested shell around the
// radio hand-over.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cli_registry.h"
#include "cli_shell.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The rows of a payload-type table: the radio's test patterns, by their
 * number, each tool's table starts with the same names. */
#define BLE_TOOL_COMMON_PAYLOAD_TYPES                                                                     \
    {"PRBS9", 0}, {"Four Ones Four Zeros", 1}, {"Alt Ones and Zeros", 2}, {"PRBS15", 3}, {"All Ones", 4}, \
        {"All Zeros", 5}, {"Four Zeros Four Ones", 6}, {"Alt Zero Alt One", 7}, {                         \
        NULL, 0                                                                                           \
    }

/** Usage texts of the settings the test tools share. */
extern const char ble_tool_common_channel_usage[];
extern const char ble_tool_common_phy_rate_usage[];
extern const char ble_tool_common_payload_type_usage[];

/** A setting's guards (radio_tool_guard.h): the tool in state `expected`, then
 * a number within [min, max]; after a refusal the setting's usage text. */
bool ble_tool_common_guard_setting(uint8_t state, uint8_t expected, VornString* args, uint8_t min,
                                   uint8_t max, const char* usage, uint8_t* result);

/** A command of a tool's nested shell, registered with the tool's app as context. */
typedef struct {
    const char* name;
    CliCommandExecuteCallback callback;
} BLEToolCommand;

typedef struct {
    const char* name;   /**< the tool's name in the radio hand-over */
    const char* prompt; /**< the nested shell's prompt */
    CliShellMotd motd;
    /** Brings the tool up on the shell; null when that failed (the reason already notified). */
    void* (*start)(CliShell* shell);
    /** Ends the tool, after a failed start too (app null then). */
    void (*stop)(void* app);
    const BLEToolCommand* commands; /**< registered only after a start that succeeded */
    size_t command_count;
} BLEToolShell;

/** Runs the tool's nested shell on the caller's pipe until the user leaves it:
 * the services lend the radio while the tool runs and get it back after its stop. */
void ble_tool_common_run_shell(PipeSide* pipe, const BLEToolShell* tool);

#ifdef __cplusplus
}
#endif
