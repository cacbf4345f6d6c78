#pragma once

// Helpers for command bodies.

#include <stdbool.h>

#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The byte Ctrl+C sends. */
#define CLI_COMMAND_ETX 0x03

/** For long-running commands to poll: true when the pipe is broken or the
 * next waiting character is Ctrl+C. Never waits; a waiting character other
 * than Ctrl+C is consumed and lost. Call from the thread whose standard input
 * is the pipe. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side);

/** Prints "usage: cmd usage", or with arg "cmd: illegal option -- arg\r\n"
 * before it. No line end follows. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

#ifdef __cplusplus
}
#endif
