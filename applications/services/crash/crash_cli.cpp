#include "crash_cli.h"

#include <stdio.h>

#include "check.h"
#include "kernel.h"

void crash_cli_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    printf("No regrets.");
    fflush(stdout);
    // A moment for the shell's reader to pass the text on before the halt.
    (void)pipe;
    vorn_delay_ms(CRASH_CLI_FLUSH_WAIT_MS);
    vorn_crash("Crash CLI command invoked");
}
