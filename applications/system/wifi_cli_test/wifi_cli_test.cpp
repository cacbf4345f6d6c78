/*
 * Reads the first word of the command line and runs one driver action for it: start, stop or scan.
 * The radio is shared with the services, so start and stop first claim it under this tool's name;
 * a refusal prints why and leaves the processor alone. A started processor stays claimed from one
 * call to the next until `wifi_deinit` hands it back. The scan makes no claim and runs on whatever
 * processor is up.
 */
#include "wifi_cli_test.h"

#include <stdio.h>
#include <string.h>

#include "args.h"
#include "cli_command.h"
#include "radio_tool_hand_over.h"
#include "strint.h"

namespace {

const char kInitUsage[] =
    "wifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", \"client_ipv6\", "
    "\"eap-3\", \"transmit_test-6\"\r\n";
const uint32_t kDefaultMode = 2;

void init_command(VornString* args) {
    console_args_t parsed;
    memset(&parsed, 0, sizeof parsed);
    // 127 sets bits 0 to 6, so arg[0] counts as given and the handler reads the mode preset here.
    parsed.bitmap = 127;
    parsed.arg[0] = kDefaultMode;
    if (!vorn_string_empty(args)) {
        const char* text = vorn_string_get_cstr(args);
        char* end = nullptr;
        uint32_t mode = 0;
        // The whole text must be a number: "6" passes, while "6x" leaves end on the x and the
        // preset mode stays.
        if (strint_to_uint32(text, &end, &mode, 10) == StrintParseNoError && *end == '\0') {
            parsed.arg[0] = mode;
        } else {
            cli_print_usage("wifi_cli_test wifi_init", kInitUsage, text);
        }
    }
    bool refused = false;
    const sl_status_t status = wifi_cli_test_init(&parsed, &refused);
    // A refused take has said why in its own line.
    if (status != SL_STATUS_OK && !refused)
        printf("Failed to start Wi-Fi interface: 0x%lx\r\n", (unsigned long)status);
}

// Stops the processor, then gives the radio back: the services start it again with their own
// configuration (taken first when no `wifi_init` took it, so that they never lose it unasked).
void deinit_command() {
    if (!wifi_cli_test_take_radio()) return;  // the services keep their processor
    const sl_status_t status = sl_wifi_deinit();
    if (status != SL_STATUS_OK) printf("Failed to stop Wi-Fi interface: 0x%lx\r\n", (unsigned long)status);
    radio_tool_guard_give_back_radio(WIFI_CLI_TEST_TOOL_NAME);
}

void scan_command(VornString* args) {
    if (!vorn_string_empty(args)) puts("wifi_cli_test wifi_scan not used arg\r");
    // Null arguments make the handler fall back to its default interface and channels.
    const sl_status_t status = wifi_scan_command_handler(nullptr);
    if (status != SL_STATUS_OK) printf("Failed to scan Wi-Fi: 0x%lx\r\n", (unsigned long)status);
}

}  // namespace

extern "C" {

bool wifi_cli_test_take_radio(void) {
    RadioToolBusy busy;
    if (radio_tool_guard_take_radio(WIFI_CLI_TEST_TOOL_NAME, &busy)) return true;
    VornString* line = vorn_string_alloc();
    radio_tool_guard_busy_line(&busy, line);
    printf("%s\r\n", vorn_string_get_cstr(line));
    vorn_string_free(line);
    return false;
}

void wifi_cli_test_command_print_usage(void) {
    puts("Usage:\r");
    puts("wifi_cli_test <cmd> <args>\r");
    puts("Cmd list:\r");
    puts(
        "\twifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", "
        "\"client_ipv6\", "
        "\"eap-3\", \"transmit_test-6\"\r");
    puts("\twifi_deinit Deinit Wi-Fi interface\r");
    puts("\twifi_scan Start Wi-Fi scanning\r");
}

void wifi_cli_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)context;
    VornString* word = vorn_string_alloc();
    // Takes the sub-command off the front; what remains in args is that sub-command's own
    // argument.
    const bool given = args_read_string_and_trim(args, word);
    // cmd points into word, so word is freed after the last comparison.
    const char* cmd = vorn_string_get_cstr(word);
    if (given && strcmp(cmd, "wifi_init") == 0) {
        init_command(args);
    } else if (given && strcmp(cmd, "wifi_deinit") == 0) {
        deinit_command();
    } else if (given && strcmp(cmd, "wifi_scan") == 0) {
        scan_command(args);
    } else {
        wifi_cli_test_command_print_usage();
    }
    vorn_string_free(word);
}

}  // extern "C"
