#include "cli_commands.h"

#include <stdio.h>

#include "applications.h"
#include "check.h"
#include "log.h"
#include "record.h"
#include "version.h"

namespace {

void print_pair(const char* key, const char* value) {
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

// The network processor's and the boot record's part of the description is
// not available to this image: those keys show "unknown", as they would
// after a network processor that never answered.
void cli_command_device_info(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const Version* version = version_get();
    if (version == NULL) return;
    VORN_LOG_E("VornHalInfo", "Failed to get NWP info");
    char target[8];
    snprintf(target, sizeof target, "%d", (int)version_get_target(version));
    print_pair("sl_firmware_commit", version_get_githash(version));
    print_pair("sl_firmware_commit_dirty", version_get_dirty_flag(version) ? "true" : "false");
    print_pair("sl_firmware_branch", version_get_gitbranch(version));
    print_pair("sl_firmware_version", version_get_version(version));
    print_pair("sl_firmware_builddate", version_get_builddate(version));
    print_pair("sl_firmware_target", target);
    print_pair("sl_firmware_api_major", "0");
    print_pair("sl_firmware_api_minor", "0");
    print_pair("sl_firmware_origin_fork", version_get_firmware_origin(version));
    print_pair("sl_firmware_origin_git", version_get_git_origin(version));
    static const char* const unknown_keys[] = {
        "sl_wifi_mac",          "sl_ble_mac",     "sl_nwp_firmware",   "sl_nwp_antirollback",
        "sl_nwp_signature",     "sl_nwp_encrypt", "sl_nwp_secureboot", "sl_m4_antirollback",
        "sl_m4_signature",      "sl_m4_encrypt",  "sl_m4_secureboot",  "sl_m4_encryptionmode",
        "sl_m4_accessfromtass", "sl_m4_debug",    "sl_nwp_debug",      "sl_mbr_variant",
    };
    for (const char* key : unknown_keys) print_pair(key, "unknown");
}
