#include "cli_command.h"

#include <stdio.h>

#include "check.h"

extern "C" bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side) {
    if (pipe_state(side) == PipeStateBroken) return true;
    if (pipe_bytes_available(side) == 0) return false;
    return getchar() == CLI_COMMAND_ETX;
}

extern "C" void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vorn_check(cmd != nullptr);
    vorn_check(usage != nullptr);
    if (arg == nullptr) {
        printf("usage: %s %s", cmd, usage);
    } else {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    }
}
