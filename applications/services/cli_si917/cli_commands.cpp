/*
 * Builds the command registry at start-up and publishes it for the shells. The hook allocates it,
 * has cli_commands_init add device_info and the build-time table, and creates the record last.
 * When device_info runs, the hardware layer hands its pairs to print_pair.
 */
#include "cli_commands.h"

#include <stdio.h>

#include "applications.h"
#include "check.h"
#include "log.h"
#include "record.h"
#include "vorn_hal_info.h"

namespace {

// Keys are padded to 30 columns so the values line up; a longer key is printed whole and shifts
// its value right.
void print_pair(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf("%-30s: %s\r\n", key, value);
}

}  // namespace

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    // Only now: every shell sees the whole table.
    vorn_record_create(CLI_COMMANDS_RECORD, registry);
}

void cli_commands_init(CliRegistry* registry) {
    vorn_check(registry != NULL);
    cli_registry_add_command_ex(registry, "device_info", CliCommandFlagParallelSafe, cli_command_device_info,
                                NULL, CLI_COMMANDS_DEVICE_INFO_STACK);
    for (size_t i = 0; i < MELLRAX_CLI_COMMANDS_COUNT; ++i) {
        const MellraxInternalCommandApplication* row = &MELLRAX_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row->name, row->flags, row->callback, NULL, row->stack_size);
    }
}

void cli_command_device_info(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    vorn_hal_info_get(print_pair, '_', NULL);
}
