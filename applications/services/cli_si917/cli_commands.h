#pragma once

// The main command registry: built by the start-up hook, filled with
// `device_info` and the build-time command table, then published as record
// "cli" for the shell over the link.

#include "cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_COMMANDS_RECORD "cli"
#define CLI_COMMANDS_DEVICE_INFO_STACK 4096u

/** Start-up hook: allocates the registry, fills it, creates record "cli". */
void cli_on_system_start(void);

/** Registers `device_info`, then every row of the command table in order. */
void cli_commands_init(CliRegistry* registry);

/** `device_info`: the device's description, one "key: value" line a pair;
 * the arguments are ignored. */
void cli_command_device_info(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
