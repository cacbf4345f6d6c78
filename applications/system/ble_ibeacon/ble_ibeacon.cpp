#include "ble_ibeacon.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ble_tool_common.h"
#include "check.h"
#include "chip_sdk/sl_wifi.h"
#include "cli_registry.h"
#include "kernel.h"
#include "log.h"

BLETiBeaconApp* ble_ibeacon_app_instance = nullptr;

namespace {

const char TAG[] = "BLEiBeaconApp";
const uint32_t kWorkerStack = 2048;
const uint32_t kEventsQueued = 8;
// Restarting advertising after a disconnection: a stack may refuse while the link winds down, so a few
// spaced tries instead of an endless tight loop.
const uint32_t kAdvertiseTries = 10;
const uint32_t kAdvertiseBackoffMs = 100;

const sl_wifi_device_configuration_t kConfig = {
    49,       // boot_option
    nullptr,  // the chip's own MAC address
    0,        // band: 2.4 GHz
    1,        // region_code: US
    {
        0,           // oper_mode: client
        13,          // coex_mode: Wi-Fi and BLE
        0xB0,        // feature_bit_map
        0x80000004,  // tcp_ip_feature_bit_map
        0x80000000,  // custom_feature_bit_map
        0xA0480000,  // ext_custom_feature_bit_map
        0xC0000000,  // bt_feature_bit_map
        0x80000000,  // ext_tcp_ip_feature_bit_map
        0xE81E1A50,  // ble_feature_bit_map
        0x4C02,      // ble_ext_feature_bit_map
        0x04000001,  // config_feature_bit_map
    },
    {0, 0, 0},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

// Flags AD (LE general discoverable, BR/EDR not supported), then the Apple iBeacon manufacturer element:
// company 0x004C, type 0x02, length 0x15, the 16-byte proximity UUID, major, minor and the measured power.
// The major 11 22, minor 33 44 and power 0x33 are the beacon's identity as shipped: scanners and the host's
// scripts know it by these bytes.
const uint8_t kAdvData[BLE_IBEACON_ADV_DATA_SIZE] = {
    0x02, 0x01, 0x02, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0xFB, 0x0B, 0x57, 0xA2, 0x82, 0x28,
    0x44, 0xCD, 0x91, 0x3A, 0x94, 0xA1, 0x22, 0xBA, 0x12, 0x06, 0x11, 0x22, 0x33, 0x44, 0x33,
};

typedef struct {
    uint8_t kind;
    union {
        rsi_ble_event_enhance_conn_status_t connected;
        rsi_ble_event_disconnect_t disconnected;
    } record;
} Event;

// Prints a notification on the tool's shell, unless the tool is ending (nobody would print it). The
// shell's own time-out bounds the wait.
void notify(BLETiBeaconApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void notify(BLETiBeaconApp* app, const char* format, ...) {
    if (app->exit) return;
    va_list args;
    va_start(args, format);
    ble_tool_common_vnotify(app->shell, app->msg, format, args);
    va_end(args);
}

void post(const Event& event) {
    BLETiBeaconApp* app = ble_ibeacon_app_instance;
    if (app == nullptr) return;
    // The radio's thread never waits on the tool: a full queue drops the newest event.
    if (vorn_message_queue_put(app->events, &event, 0) != VornStatusOk)
        VORN_LOG_W(TAG, "Event %u dropped", (unsigned)event.kind);
}

void on_connected(const rsi_ble_event_enhance_conn_status_t* status) {
    Event e = {};
    e.kind = BLEiBeaconEventConnected;
    e.record.connected = *status;
    post(e);
}

// false when the worker must end.
bool handle_connected(BLETiBeaconApp* app, const rsi_ble_event_enhance_conn_status_t& status) {
    app->rsi_app_connected_device = status;
    rsi_6byte_dev_address_to_ascii(app->str_remote_address, status.dev_addr);
    const int32_t result = rsi_bt_get_rssi(app->rsi_app_connected_device.dev_addr, &app->rsi_app_resp_rssi);
    if (result != 0) {
        notify(app, "Get RSSI failed, error code : %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    notify(app, "Connected to address : %s RSSI : %d", (const char*)app->str_remote_address,
           (int)app->rsi_app_resp_rssi);
    return true;
}

bool handle_disconnected(BLETiBeaconApp* app, const rsi_ble_event_disconnect_t& event) {
    app->rsi_app_disconnected_device = event;
    notify(app, "Disconnected");
    const int32_t state = rsi_ble_get_device_state(&app->rsi_app_resp_device_state);
    if (state != 0) {
        notify(app, "Get device state failed, error code : %lx", (unsigned long)(uint32_t)state);
        return false;
    }
    for (uint32_t attempt = 0; attempt < kAdvertiseTries && !app->exit; ++attempt) {
        if (attempt != 0) vorn_delay_ms(kAdvertiseBackoffMs);
        const int32_t result = rsi_ble_start_advertising();
        if (result == 0) {
            notify(app, "Start advertising ...");
            return true;
        }
        notify(app, "Failed to start advertising, error code : %lx", (unsigned long)(uint32_t)result);
    }
    // A radio that keeps refusing leaves the beacon silent: the worker ends rather than spin.
    return false;
}

// Steps 2 to 8 of the start, after the radio is up; false when the worker must end.
bool bring_up(BLETiBeaconApp* app) {
    sl_wifi_firmware_version_t version = {};
    const sl_status_t fw = sl_wifi_get_firmware_version(&version);
    if (fw == SL_STATUS_OK) {
        notify(app, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", version.chip_id, version.rom_id,
               version.major, version.minor, version.security_version, version.patch_num, version.customer_id,
               version.build_num);
    } else {
        notify(app, "Firmware version Failed, Error Code : 0x%lX", (unsigned long)fw);
    }
    rsi_ble_gap_register_callbacks(nullptr, rsi_ble_simple_peripheral_on_conn_status_event,
                                   rsi_ble_simple_peripheral_on_disconnect_event, nullptr, nullptr, nullptr,
                                   rsi_ble_simple_peripheral_on_enhance_conn_status_event, nullptr, nullptr,
                                   nullptr);
    int32_t result = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    if (result != 0) {
        notify(app, "Get local device address failed = %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    uint8_t text[18];
    rsi_6byte_dev_address_to_ascii(text, app->rsi_app_resp_get_dev_addr);
    notify(app, "Local device address %s", (const char*)text);
    result = rsi_bt_set_local_name((uint8_t*)BLE_IBEACON_LOCAL_NAME);
    if (result != 0) {
        notify(app, "Failed to set local name, error code : %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    result = rsi_bt_get_local_name(&app->rsi_app_resp_get_local_name);
    if (result != 0) {
        notify(app, "Failed to get local name, error code : %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    notify(app, "Local name set to: %.*s", (int)app->rsi_app_resp_get_local_name.name_len,
           (const char*)app->rsi_app_resp_get_local_name.name);
    notify(app, "Start advertising ...");
    (void)rsi_ble_set_advertise_data((uint8_t*)kAdvData, BLE_IBEACON_ADV_DATA_SIZE);
    notify(app, "Set Advertise Data Success");
    // Flags, then the complete local name; the rest stays zero.
    uint8_t scan_response[BLE_IBEACON_SCAN_RESPONSE_SIZE] = {0x02, 0x01, 0x06, 0x0B, 0x09};
    memcpy(&scan_response[5], BLE_IBEACON_LOCAL_NAME, strlen(BLE_IBEACON_LOCAL_NAME));
    result = rsi_ble_set_scan_response_data(scan_response, BLE_IBEACON_SCAN_RESPONSE_SIZE);
    if (result != 0) {
        notify(app, "Set Scan Response Data Failed, error code : %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    notify(app, "Set Scan Response Data Success");
    result = rsi_ble_start_advertising();
    if (result != 0) {
        notify(app, "Failed to start advertising, error code : %lx", (unsigned long)(uint32_t)result);
        return false;
    }
    notify(app, "Start advertising ...");
    return true;
}

}  // namespace

extern "C" {

void rsi_ble_simple_peripheral_on_conn_status_event(rsi_ble_event_enhance_conn_status_t* status) {
    on_connected(status);
}

void rsi_ble_simple_peripheral_on_enhance_conn_status_event(rsi_ble_event_enhance_conn_status_t* status) {
    on_connected(status);
}

void rsi_ble_simple_peripheral_on_disconnect_event(rsi_ble_event_disconnect_t* event, uint16_t reason) {
    (void)reason;
    Event e = {};
    e.kind = BLEiBeaconEventDisconnected;
    e.record.disconnected = *event;
    post(e);
}

int32_t ble_ibeacon_app_thread_callback(void* context) {
    BLETiBeaconApp* app = static_cast<BLETiBeaconApp*>(context);
    vorn_check(app != nullptr);
    const sl_status_t init = sl_wifi_init(&kConfig, nullptr, sl_wifi_default_event_handler);
    if (init != SL_STATUS_OK) {
        notify(app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", (unsigned long)init);
        app->running = false;
        return 0;
    }
    notify(app, "Wi-Fi coex mode initialization is successful");
    bool go_on = bring_up(app);
    if (go_on) VORN_LOG_D(TAG, "Worker Start");
    // Events in the order the radio reported them (a quick reconnection stays connect-after-disconnect).
    while (go_on && !app->exit) {
        Event e;
        if (vorn_message_queue_get(app->events, &e, VornWaitForever) != VornStatusOk) continue;
        if (e.kind == BLEiBeaconEventExit) break;
        if (e.kind == BLEiBeaconEventConnected)
            go_on = handle_connected(app, e.record.connected);
        else if (e.kind == BLEiBeaconEventDisconnected)
            go_on = handle_disconnected(app, e.record.disconnected);
    }
    (void)sl_wifi_deinit();
    VORN_LOG_D(TAG, "Worker Stop");
    app->running = false;
    return 0;
}

BLETiBeaconApp* ble_ibeacon_app_start(CliShell* shell) {
    vorn_check(shell != nullptr);
    VORN_LOG_I(TAG, "Starting");
    BLETiBeaconApp* app = ble_tool_common_app_alloc<BLETiBeaconApp>(shell);
    ble_tool_common_worker_start<Event>(app, &ble_ibeacon_app_instance, kEventsQueued, "BLEiBeaconAppWorker",
                                        kWorkerStack, ble_ibeacon_app_thread_callback);
    return app;
}

void ble_ibeacon_app_stop(BLETiBeaconApp* app) {
    vorn_check(app != nullptr);
    VORN_LOG_I(TAG, "Stopping");
    Event exit_event = {};
    exit_event.kind = BLEiBeaconEventExit;
    ble_tool_common_worker_stop(app, &ble_ibeacon_app_instance, exit_event);
    ble_tool_common_app_free(app);
}

void ble_ibeacon_motd(void* context) {
    (void)context;
    puts("\r\n+-------------------------------+\r");
    puts("| Welcome to BLE iBeacon shell! |\r");
    puts("+-------------------------------+\r\n\r");
    puts(
        "This application emulates an iBeacon beacon named \"iBeaconHLX\" with the ability to connect to "
        "it\r");
}

void ble_ibeacon_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // The app's own commands: none; the shell's built-in ones only.
    static const BLEToolShell tool = {
        "ble_ibeacon",
        "ibeacon",
        ble_ibeacon_motd,
        ble_tool_common_start<BLETiBeaconApp, ble_ibeacon_app_start>,
        ble_tool_common_stop<BLETiBeaconApp, ble_ibeacon_app_stop>,
        nullptr,
        0,
    };
    ble_tool_common_run_shell(pipe, &tool);
}

}  // extern "C"
