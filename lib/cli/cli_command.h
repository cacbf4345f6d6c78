#pragma once

// Helpers for command bodies.

#include <stdbool.h>

#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The byte Ctrl+C sends. */
#define CLI_COMMAND_ETX 0x03

/** Keys one pipe end keeps for the shell while a command polls (the rest are lost). */
#define CLI_COMMAND_HELD_KEYS_MAX 64
/** Pipe ends that can have kept keys at once. */
#define CLI_COMMAND_HELD_PIPES_MAX 4

/** For long-running commands to poll: true when the pipe is broken or the
 * next waiting character is Ctrl+C. Never waits; reads at most one character.
 * A character other than Ctrl+C is kept for the next reader of the pipe (the
 * shell, once the command returned: cli_command_take_held_key); Ctrl+C itself
 * is the command's. Call from the thread whose standard input is the pipe. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side);

/** True while keys kept by cli_is_pipe_broken_or_is_etx_next_char wait for this end's reader. */
bool cli_command_has_held_keys(PipeSide* side);
/** Takes the oldest kept key into *key; false when none waits. The reader of the pipe calls it, before
 * reading the pipe itself, so that keys come in the order they were typed. */
bool cli_command_take_held_key(PipeSide* side, char* key);

/** Prints "usage: cmd usage", or with arg "cmd: illegal option -- arg\r\n"
 * before it. No line end follows. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

#ifdef __cplusplus
}
#endif
