#pragma once

// The system's common shell commands: `log`, `uptime`, `top`, `free`,
// `free_blocks` and `echo`. Each runs in a thread of its own with the shell's
// pipe as its standard input and output.

#include <stdint.h>

#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_COMMANDS_POLL_MS 100u
#define CLI_COMMANDS_TOP_INTERVAL_MS 1000

/** `log [level]`: streams the log records to the shell until Ctrl+C, at the
 * level given for as long as it runs. */
void cli_command_log(PipeSide* pipe, VornString* args, void* context);
/** `uptime`: days, hours, minutes and seconds since start, no line end. */
void cli_command_uptime(PipeSide* pipe, VornString* args, void* context);
/** `top [interval]`: the threads with their states and figures, redrawn
 * every interval ms (1000) until Ctrl+C; once when interval is 0 or less. */
void cli_command_top(PipeSide* pipe, VornString* args, void* context);
/** `free`: the heap's and the pool's figures. */
void cli_command_free(PipeSide* pipe, VornString* args, void* context);
/** `free_blocks`: one line per free heap block. */
void cli_command_free_blocks(PipeSide* pipe, VornString* args, void* context);
/** `echo [text]`: the arguments as given, then a line end. */
void cli_command_echo(PipeSide* pipe, VornString* args, void* context);

/** The `log` sink: copies what fits into the pipe (context) and never waits;
 * in an interrupt or with interrupts masked it does nothing. */
void cli_command_log_tx_callback(const uint8_t* data, size_t size, void* context);

/** Sleeps ms in slices of at most CLI_COMMANDS_POLL_MS, watching for Ctrl+C
 * and a broken pipe; true when either ended the sleep. */
bool cli_commands_sleep_or_stop(PipeSide* pipe, uint32_t ms);

#ifdef __cplusplus
}
#endif
