// The driver calls of `wifi_cli_test`: the start in an operating mode and the scan with its callback.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "radio_tool_hand_over.h"
#include "thread.h"
#include "wifi_cli_test.h"

namespace {

// One row per operating mode: the number the operator types, the line printed once the start
// succeeds, and the region and boot settings that go into the driver's configuration.
struct Mode {
    uint32_t mode;
    const char* started;
    sl_wifi_region_code_t region;
    sl_si91x_boot_configuration_t boot;
};

// The typed number is a lookup key, not a value for the driver: typing 2 selects a boot record
// that begins with 9. The keys have gaps, so 4 and 5 are refused as unsupported.
const Mode kModes[] = {
    {0,
     "Started client mode",
     1,
     {0, 0, 0x81, 0x80020D0Cu, 0x80000000u, 0x28480000u, 0, 0x8000A100u, 0, 0, 0x4000001u}},
    {1, "Started AP mode", 1, {6, 0, 1, 0x10, 0x80000000u, 0x80000u, 0, 0, 0, 0, 0}},
    {2,
     "Started STA + AP mode",
     1,
     {9, 0, 4, 0x80000814u, 0x80000000u, 0x20480000u, 0, 0x80000000u, 0, 0, 1}},
    {3,
     "Started enterprise client mode",
     1,
     {2, 0, 5, 0x80000804u, 0x80000000u, 0x28480000u, 0, 0xA100u, 0, 0, 0}},
    {6,
     "Started Transmit Test mode",
     4,
     {8, 0, 0x81, 0x80000004u, 0x80000000u, 0x20000000u, 0x40000000u, 0x80000000u, 0, 0, 1}},
};

// Shared with the scan callback on the driver's thread; reset at each scan.
volatile bool scan_results_complete;
volatile uint32_t callback_status;

const uint8_t kInterface2g4Bit = 1u << 4;

// An SSID as the terminal may show it: bytes outside printable ASCII as \xNN, so that a network's name
// cannot move the cursor or recolour the operator's screen.
void ssid_text(const uint8_t* ssid, size_t size, char* out, size_t out_size) {
    size_t n = 0;
    for (size_t i = 0; i < size && ssid[i] != '\0'; ++i) {
        const uint8_t c = ssid[i];
        // One byte can take four characters plus the terminator, so the loop stops while five
        // still fit.
        if (n + 5 > out_size) break;
        // The backslash is escaped as well (as \x5c), so a name that contains the text \x41 cannot
        // be mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out[n++] = char(c);
        } else {
            n += size_t(snprintf(out + n, out_size - n, "\\x%02x", c));
        }
    }
    out[n] = '\0';
}

}  // namespace

extern "C" {

// Drops the refused flag; such a caller sees a refusal as SL_STATUS_BUSY alone.
sl_status_t wifi_init_command_handler(const console_args_t* args) {
    bool refused = false;
    return wifi_cli_test_init(args, &refused);
}

sl_status_t wifi_cli_test_init(const console_args_t* args, bool* refused) {
    vorn_check(args != nullptr && refused != nullptr);
    *refused = false;
    const uint32_t mode = (args->bitmap & 1u) != 0 ? args->arg[0] : 2u;
    const Mode* chosen = nullptr;
    // The lookup comes before the radio is claimed, so an unsupported mode disturbs neither the
    // services nor the processor.
    for (const Mode& m : kModes)
        if (m.mode == mode) chosen = &m;
    if (chosen == nullptr) {
        printf("Selected Wi-Fi mode is not supported. Try 'help'");
        return WIFI_CLI_TEST_MODE_UNSUPPORTED_STATUS;
    }
    sl_wifi_device_configuration_t configuration;
    // Fields not set below stay zero or null.
    memset(&configuration, 0, sizeof configuration);
    configuration.boot_option = 49;
    configuration.band = SL_WIFI_BAND_2_4GHZ;
    configuration.region_code = chosen->region;
    configuration.boot_config = chosen->boot;
    // The radio stays this tool's until `wifi_deinit` gives it back to the services.
    if (!wifi_cli_test_take_radio()) {
        *refused = true;
        return SL_STATUS_BUSY;
    }
    const sl_status_t status = sl_wifi_init(&configuration, nullptr, sl_wifi_default_event_handler);
    // The claim on the radio outlasts a failed start; `wifi_deinit` is what returns it.
    if (status != SL_STATUS_OK) return status;
    printf("%s", chosen->started);
    return SL_STATUS_OK;
}

// Copies the driver's result into the buffer that wifi_scan_command_handler registered as context,
// then wakes its polling loop through the shared flag. A failure leaves the buffer as it was,
// which is zeroed, so the waiter prints zero records and returns the failure status.
sl_status_t scan_callback_handler(sl_wifi_event_t event, void* result, uint32_t length, void* context) {
    vorn_assert(context != nullptr);
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        uint32_t status = SL_STATUS_FAIL;
        // The payload of a failure event is its status code; one too short to hold a code is
        // reported as SL_STATUS_FAIL.
        if (result != nullptr && length >= sizeof status) memcpy(&status, result, sizeof status);
        callback_status = status;
        scan_results_complete = true;
        return 1;
    }
    sl_wifi_scan_result_t* out = static_cast<sl_wifi_scan_result_t*>(context);
    // Clears the header, so a result that is missing or too short reads as zero records.
    memset(out, 0, sizeof *out);
    if (result != nullptr && length >= sizeof(sl_wifi_scan_result_t)) {
        const sl_wifi_scan_result_t* in = static_cast<const sl_wifi_scan_result_t*>(result);
        uint32_t count = in->scan_count;
        // Two limits apply: the room in our buffer, then the records that length really covers. A
        // result announcing 20 records with bytes for 12 goes from 20 to 16 to 12.
        if (count > WIFI_CLI_TEST_SCAN_RECORDS_MAX) count = WIFI_CLI_TEST_SCAN_RECORDS_MAX;
        const uint32_t fit = uint32_t((length - sizeof *in) / sizeof(sl_wifi_scan_result_record_t));
        if (count > fit) count = fit;
        out->scan_count = count;
        memcpy(out->scan_info, in->scan_info, count * sizeof(sl_wifi_scan_result_record_t));
    }
    callback_status = SL_STATUS_OK;
    // Set last: the waiter reads the status and the records as soon as it sees this flag.
    scan_results_complete = true;
    return 0;
}

sl_status_t show_scan_results(const sl_wifi_scan_result_t* result) {
    if (result == nullptr) return WIFI_CLI_TEST_NO_RECORD_STATUS;
    printf("%lu scan results:\r\n", (unsigned long)result->scan_count);
    if (result->scan_count != 0) printf("\r\n   %s %24s %s", "SSID", "SECURITY", "NETWORK");
    printf("%12s %12s %s\r\n", "BSSID", "CHANNEL", "RSSI");
    for (uint32_t i = 0; i < result->scan_count; ++i) {
        const sl_wifi_scan_result_record_t& r = result->scan_info[i];
        // Four characters for each SSID byte plus the terminator, so even a name made up of
        // escapes is shown whole.
        char ssid[sizeof r.ssid * 4 + 1];
        ssid_text(r.ssid, sizeof r.ssid, ssid, sizeof ssid);
        printf("%-24s %4u,  %4u, ", ssid, unsigned(r.security_mode), unsigned(r.network_type));
        // rssi_val holds the magnitude without its sign: 52 is printed as -52.
        printf("  %02x:%02x:%02x:%02x:%02x:%02x, %4u,  -%u\r\n", r.bssid[0], r.bssid[1], r.bssid[2],
               r.bssid[3], r.bssid[4], r.bssid[5], unsigned(r.rf_channel), unsigned(r.rssi_val));
    }
    printf("End");
    return SL_STATUS_OK;
}

// Runs one scan from start to end: registers the callback, starts the scan, polls for the
// callback's flag, prints, then unregisters and frees. Null args mean all defaults; otherwise bit
// 1 selects the interface from arg[1] and bit 3 the channel from arg[3].
sl_status_t wifi_scan_command_handler(const console_args_t* args) {
    // Every option at its default: no SSID, the 2.4 GHz interface, a plain asynchronous scan of all channels.
    const uint32_t bitmap = args != nullptr ? args->bitmap : 0;
    const sl_wifi_interface_t interface =
        (bitmap & (1u << 1)) != 0 ? sl_wifi_interface_t(args->arg[1]) : SL_WIFI_CLIENT_2_4GHZ_INTERFACE;
    const uint32_t channel = (bitmap & (1u << 3)) != 0 ? args->arg[3] : 0;
    // Cleared before the scan starts, or the flag of the previous scan would end the wait at once.
    scan_results_complete = false;
    callback_status = SL_STATUS_OK;
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    // Bit 0 stands for channel 1, so channel 6 gives 1 << 5 = 0x20. Channel 0 or one above 14
    // keeps the default mask.
    if (channel >= 1 && channel <= 14 && (interface & kInterface2g4Bit) != 0)
        configuration.channel_bitmap_2g4 = uint16_t(1u << (channel - 1));

    uint8_t* buffer = static_cast<uint8_t*>(calloc(1, WIFI_CLI_TEST_SCAN_BUFFER_SIZE));
    vorn_check(buffer != nullptr);
    sl_status_t status = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, scan_callback_handler, buffer);
    if (status == SL_STATUS_OK) status = sl_wifi_start_scan(interface, nullptr, &configuration);
    // An asynchronous scan answers "in progress" when it has started; another status skips the
    // wait and goes straight to the clean-up.
    if (status == SL_STATUS_IN_PROGRESS) {
        puts("Scanning...\r");
        const uint32_t start = vorn_get_tick();
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x100 it is 0x200, or 512 ticks.
        while (!scan_results_complete && vorn_get_tick() - start < WIFI_CLI_TEST_SCAN_WAIT_MS)
            vorn_thread_yield();
        if (scan_results_complete) {
            status = callback_status;
            const sl_status_t shown = show_scan_results(reinterpret_cast<sl_wifi_scan_result_t*>(buffer));
            // A failure reported by the callback takes precedence over the result of printing.
            if (status == SL_STATUS_OK) status = shown;
        } else {
            status = WIFI_CLI_TEST_SCAN_TIMEOUT_STATUS;
        }
    }
    // The buffer goes: a result that comes late must find no callback pointing at it. A scan on the
    // services' processor (no `wifi_init` before) hands the Wi-Fi service its own callback back.
    (void)sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, nullptr, nullptr);
    // Must follow the call that clears the callback, which would otherwise wipe out the one
    // restored here.
    radio_tool_guard_restore_callbacks();
    free(buffer);
    return status;
}

}  // extern "C"
