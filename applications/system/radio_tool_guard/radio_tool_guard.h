#pragma once

// The argument guards of the radio bench tools (`wifi_rf_test`,
// `wifi_calibration`, and the BLE test tools): one implementation with the
// texts the tools share, behind each tool's own name for it.
//
// A guard prints its refusal to standard output and returns false; the
// caller then does nothing more. The state test comes first and, when it
// fails, no variant list follows.
//
// Every tool also takes the radio from the services before it restarts the
// network processor and gives it back when it ends (radio_tool_hand_over.h).

#include <stdbool.h>
#include <stdint.h>

#include "cli_shell.h"
#include "radio_tool_hand_over.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One choice of a name argument; a table ends with {null, 0}. */
typedef struct {
    const char* str_val;
    uint16_t int_val;
} RadioToolOption;

/** "invalid state %d; expected to be in state %d" unless state == expected. */
bool radio_tool_guard_state(uint8_t state, uint8_t expected);

/** A signed decimal number (args_read_int_and_trim) within [min, max],
 * stored in 8 bits. */
bool radio_tool_guard_number(VornString* args, uint8_t min, uint8_t max, uint8_t* result);

/** The first word, matched exactly (case-sensitive) in table order; after a
 * refusal the table's names follow on one line. */
bool radio_tool_guard_name(VornString* args, const RadioToolOption* table, uint16_t* result);

/** Prints "available variants:", then every name of the table. */
void radio_tool_guard_print_variants(const RadioToolOption* table);

/** Takes the radio for a tool with a nested shell (radio_tool_guard_take_radio); when it cannot be had,
 * the busy line is the shell's notification. */
bool radio_tool_guard_take_radio_for_shell(CliShell* shell, const char* tool);

#ifdef __cplusplus
}
#endif
