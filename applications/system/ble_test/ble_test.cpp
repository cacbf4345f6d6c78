/*
 * Runs a nested shell for the radio's plain BLE transmit and receive test modes. Setting commands
 * change the channel, PHY, payload length and payload type held in the app while it is idle, and
 * the tx and rx commands pass them to the radio as arguments. The state follows the radio: it
 * leaves idle after an accepted start and returns after an accepted end. No thread runs here; the
 * packet count of a receive test arrives with the call that ends it.
 */
#include "ble_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ble_tool_common.h"
#include "check.h"
#include "chip_sdk/rsi_bt.h"
#include "chip_sdk/rsi_ble_test.h"
#include "cli_registry.h"
#include "log.h"

#define TAG "BLETestApp"

namespace {

// The upper limit in this text has to match the one ble_test_payload_len_command passes to its
// guard.
const char kLengthUsage[] = "Usage: payload_len <1..251>\r\n  Payload length";

BLETestApp* app_of(void* context) {
    vorn_assert(context != nullptr);
    return static_cast<BLETestApp*>(context);
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and its values start at 3.
void notify(BLETestApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void notify(BLETestApp* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ble_tool_common_vnotify(app->shell, app->msg, format, args);
    va_end(args);
}

// Looks up the name for a stored radio value, not for an index. The loop tests for the null name
// before it compares, so the closing row never matches; an unknown value gives "?".
const char* phy_name(uint8_t value) {
    for (const RadioToolOption* row = ble_test_phy_rate; row->str_val != nullptr; ++row)
        if (row->int_val == value) return row->str_val;
    return "?";
}

// Channels lie 2 MHz apart from 2402 MHz: channel 0 is 2402, the default 16 is 2434 and the
// highest, 39, is 2480.
uint32_t frequency_mhz(uint8_t channel) {
    return 2402u + 2u * channel;
}

}  // namespace

extern "C" {

// The coded rates have the values 3 and 4 here, while the table of ble_per_test uses 4 and 8 for
// them. The two tables belong to different radio calls and must not be swapped.
const RadioToolOption ble_test_phy_rate[] = {
    {"1Mbps", 1}, {"2Mbps", 2}, {"125Kbps", 3}, {"500Kbps", 4}, {nullptr, 0},
};

const RadioToolOption ble_test_payload_type[] = {BLE_TOOL_COMMON_PAYLOAD_TYPES};

// Differs from the configuration of ble_per_test in two fields, coex_mode and
// tcp_ip_feature_bit_map. The values are positional and have to keep the order of the structure's
// fields.
const sl_wifi_device_configuration_t ble_test_configuration = {
    49,       // boot_option
    nullptr,  // the chip's own MAC address
    0,        // band: 2.4 GHz
    1,        // region_code: US
    {
        0,           // oper_mode: client
        0x0C,        // coex_mode: BLE
        0xB0,        // feature_bit_map
        0x80000004,  // tcp_ip_feature_bit_map
        0x80000000,  // custom_feature_bit_map
        0xA0480000,  // ext_custom_feature_bit_map
        0xC0000000,  // bt_feature_bit_map
        0x80000000,  // ext_tcp_ip_feature_bit_map
        0xE81E1A50,  // ble_feature_bit_map
        0x4C02,      // ble_ext_feature_bit_map
        1,           // config_feature_bit_map
    },
    {0, 0, 0},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

void ble_test_motd(void* context) {
    (void)context;
    puts("\r\n+----------------------------+\r");
    puts("| Welcome to BLE Test shell! |\r");
    puts("+----------------------------+\r\n\r");
    puts("Tests the BLE GAP peripheral role.\r");
}

bool ble_test_generic_command_guard(BLETestApp* app, VornString* args, BLETestState expected, uint8_t min,
                                    uint8_t max, uint8_t* result) {
    vorn_assert(app != nullptr);
    return radio_tool_guard_state(app->state, expected) && radio_tool_guard_number(args, min, max, result);
}

// Sets the defaults, starts the radio and reads the device address. If the radio does not start or
// gives no address, the app is stopped and freed here and the caller gets null.
BLETestApp* ble_test_app_start(CliShell* shell) {
    vorn_check(shell != nullptr);
    VORN_LOG_I(TAG, "Starting");
    BLETestApp* app = ble_tool_common_app_alloc<BLETestApp>(shell);
    app->state = BLETestStateIdle;
    app->channel = 16;
    // This is the radio's value and not an index; 1 stands for 1Mbps in ble_test_phy_rate.
    app->phy = 1;
    app->payload_len = 32;
    app->payload_type = 0;
    const sl_status_t init = sl_wifi_init(&ble_test_configuration, nullptr, sl_wifi_default_event_handler);
    if (init != SL_STATUS_OK) {
        notify(app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", (unsigned long)init);
        ble_test_app_stop(app);
        return nullptr;
    }
    notify(app, "Wi-Fi initialization is successful");
    // The version is for display, so a failure here is notified and the start goes on, unlike a
    // failure to read the address below.
    const sl_status_t version = sl_wifi_get_firmware_version(&app->fw_version);
    if (version == SL_STATUS_OK) {
        const sl_wifi_firmware_version_t& v = app->fw_version;
        notify(app, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", v.chip_id, v.rom_id, v.major, v.minor,
               v.security_version, v.patch_num, v.customer_id, v.build_num);
    } else {
        notify(app, "Firmware version Failed, Error Code : 0x%lX", (unsigned long)version);
    }
    const int32_t address = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    if (address != 0) {
        notify(app, "Get local device address failed = %lx", (unsigned long)(uint32_t)address);
        ble_test_app_stop(app);
        return nullptr;
    }
    rsi_6byte_dev_address_to_ascii(app->local_dev_addr, app->rsi_app_resp_get_dev_addr);
    notify(app, "Local device address %s", (const char*)app->local_dev_addr);
    return app;
}

// Accepts null: the app's part is skipped, while the radio is shut down either way.
void ble_test_app_stop(BLETestApp* app) {
    if (app != nullptr) {
        VORN_LOG_I(TAG, "Stopping");
        ble_tool_common_app_free(app);
    }
    // Also ends a test that still runs.
    (void)sl_wifi_deinit();
}

// Starts a transmit test with the stored settings, which cannot change before the stop because
// their commands demand idle.
void ble_test_tx_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLETestApp* app = app_of(context);
    if (app->state != BLETestStateIdle) {
        printf("\e[31mInvalid state\e[0m");
        return;
    }
    // A refused start leaves the tool idle: the radio runs no test that a stop would have to end.
    if (rsi_ble_tx_test_mode(app->channel, app->phy, app->payload_len, app->payload_type) != 0) {
        printf("\e[31mFailed to start Tx test mode\e[0m");
        return;
    }
    app->state = BLETestStateTx;
    // The payload type is used directly as a row number, so it has to stay in the range its
    // command enforces. The PHY is stored as a radio value and needs the search in phy_name.
    printf("Tx test mode started. Channel:%dMhz, Phy:%s, Payload_len:%d, Payload_type:%s",
           (int)frequency_mhz(app->channel), phy_name(app->phy), app->payload_len,
           ble_test_payload_type[app->payload_type].str_val);
}

// Receiving takes the channel and the PHY from the app; the payload settings have no part in it.
void ble_test_rx_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLETestApp* app = app_of(context);
    if (app->state != BLETestStateIdle) {
        printf("\e[31mInvalid state\e[0m");
        return;
    }
    if (rsi_ble_rx_test_mode(app->channel, app->phy, 0) != 0) {
        printf("\e[31mFailed to start Rx test mode\e[0m");
        return;
    }
    app->state = BLETestStateRx;
    printf("Rx test mode started. Channel:%dMhz, Phy:%s", (int)frequency_mhz(app->channel),
           phy_name(app->phy));
}

// Ends either kind of test with the same radio call. The state, still unchanged after that call,
// selects the message, and the count is printed for a receive test alone.
void ble_test_stop_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLETestApp* app = app_of(context);
    if (app->state != BLETestStateTx && app->state != BLETestStateRx) {
        printf("\e[31mInvalid state\e[0m");
        return;
    }
    uint16_t packets = 0;
    // A refused end leaves the test running on the radio: the tool stays in its state, so another stop
    // can end it and no new test starts over it.
    if (rsi_ble_end_test_mode(&packets) != 0) {
        printf("\e[31mFailed to stop test mode\e[0m");
        return;
    }
    if (app->state == BLETestStateTx)
        printf("Tx mode stopped");
    else
        printf("Rx mode stopped, number of packets: %d", packets);
    app->state = BLETestStateIdle;
}

// Stores the channel for the next start and prints nothing itself on success. After a refused
// guard the old value stays.
void ble_test_channel_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLETestApp* app = app_of(context);
    uint8_t value = 0;
    if (ble_tool_common_guard_setting(app->state, BLETestStateIdle, args, 0, 39,
                                      ble_tool_common_channel_usage, &value))
        app->channel = value;
}

// Stores the radio's value from the chosen row, so index 2 is kept as 3. The limit of 3 keeps the
// index off the closing null row.
void ble_test_phy_rate_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLETestApp* app = app_of(context);
    uint8_t index = 0;
    if (ble_tool_common_guard_setting(app->state, BLETestStateIdle, args, 0, 3,
                                      ble_tool_common_phy_rate_usage, &index))
        app->phy = uint8_t(ble_test_phy_rate[index].int_val);
}

void ble_test_payload_len_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLETestApp* app = app_of(context);
    uint8_t value = 0;
    if (ble_tool_common_guard_setting(app->state, BLETestStateIdle, args, 1, 251, kLengthUsage, &value))
        app->payload_len = value;
}

// Keeps the index itself, unlike the PHY command, because the tx command both sends it to the
// radio and uses it to find the name.
void ble_test_payload_type_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLETestApp* app = app_of(context);
    uint8_t index = 0;
    if (ble_tool_common_guard_setting(app->state, BLETestStateIdle, args, 0, 7,
                                      ble_tool_common_payload_type_usage, &index))
        app->payload_type = index;
}

void ble_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // Static storage keeps the table alive for the tool description, which holds a pointer to it.
    static const BLEToolCommand commands[] = {
        {"tx", ble_test_tx_command},
        {"rx", ble_test_rx_command},
        {"stop", ble_test_stop_command},
        {"channel", ble_test_channel_command},
        {"phy_rate", ble_test_phy_rate_command},
        {"payload_len", ble_test_payload_len_command},
        {"payload_type", ble_test_payload_type_command},
    };
    // The same prompt as ble_per_test's: host scripts know both tools by it.
    static const BLEToolShell tool = {
        "ble_test",
        "ble_per",
        ble_test_motd,
        ble_tool_common_start<BLETestApp, ble_test_app_start>,
        ble_tool_common_stop<BLETestApp, ble_test_app_stop>,
        commands,
        sizeof commands / sizeof commands[0],
    };
    ble_tool_common_run_shell(pipe, &tool);
}

}  // extern "C"
