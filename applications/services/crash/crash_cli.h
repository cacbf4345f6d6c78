#pragma once

// `crash`: stops the system through the crash routine, for trying the crash
// report. Anyone with a shell can run it; the host is the trust boundary.

#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How long `crash` lets its last words travel before the halt, ms. */
#define CRASH_CLI_FLUSH_WAIT_MS 100u

/** Prints "No regrets." and crashes with "Crash CLI command invoked". */
void crash_cli_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
