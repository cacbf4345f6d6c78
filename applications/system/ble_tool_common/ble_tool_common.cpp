#include "ble_tool_common.h"

#include <stdio.h>

#include "check.h"
#include "radio_tool_hand_over.h"

extern "C" {

const char ble_tool_common_channel_usage[] =
    "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
const char ble_tool_common_phy_rate_usage[] =
    "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps";
const char ble_tool_common_payload_type_usage[] =
    "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, 4: "
    "11111111, 5: 00000000, 6: 00001111, 7: 01010101";

bool ble_tool_common_guard_setting(uint8_t state, uint8_t expected, VornString* args, uint8_t min,
                                   uint8_t max, const char* usage, uint8_t* result) {
    vorn_assert(usage != nullptr);
    if (radio_tool_guard_state(state, expected) && radio_tool_guard_number(args, min, max, result))
        return true;
    printf("%s\r\n", usage);
    return false;
}

void ble_tool_common_vnotify(CliShell* shell, VornString* text, const char* format, va_list args) {
    vorn_string_vprintf(text, format, args);
    (void)cli_shell_notification_print(shell, text);
}

void ble_tool_common_run_shell(PipeSide* pipe, const BLEToolShell* tool) {
    vorn_assert(tool != nullptr && tool->start != nullptr && tool->stop != nullptr);
    CliRegistry* registry = cli_registry_alloc();
    CliShell* shell = cli_shell_alloc(tool->motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, tool->prompt);
    // Keys typed ahead wait until the start step has ended and the sub-commands are there (or are not).
    cli_shell_hold_input(shell);
    cli_shell_start(shell);
    // The services stop using the radio before the app restarts the processor with its own configuration.
    // A radio that could not be had is not touched: no start, and no stop that would de-initialise the
    // services' processor.
    const bool lent = radio_tool_guard_take_radio_for_shell(shell, tool->name);
    void* app = lent ? tool->start(shell) : nullptr;
    if (app != nullptr)
        for (size_t i = 0; i < tool->command_count; ++i)
            cli_registry_add_command(registry, tool->commands[i].name, CliCommandFlagDefault,
                                     tool->commands[i].callback, app);
    cli_shell_release_input(shell);
    cli_shell_join(shell);
    if (lent) {
        tool->stop(app);  // after a failed start too: the radio is de-initialised again
        radio_tool_guard_give_back_radio(tool->name);  // the services start it again as they had it
    }
    cli_shell_free(shell);
    cli_registry_free(registry);
}

}  // extern "C"
