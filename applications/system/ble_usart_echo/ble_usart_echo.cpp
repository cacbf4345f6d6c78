/*
 * Runs a nested shell that makes the device a BLE serial port which sends back what a phone writes
 * to it. Starting the tool creates an app and a worker thread; the worker initialises the radio,
 * registers the service and its callbacks, and then advertises. The radio's callbacks copy their
 * records into a queue through ble_usart_echo_app_instance, and the worker takes them out one at a
 * time, so radio commands and notifications on the shell come from the worker's thread. A write to
 * the RX value is printed, acknowledged and notified back on the TX value. Stopping sets the exit
 * flag, wakes the worker with an exit event and joins it before the queue and the app are freed.
 */
#include "ble_usart_echo.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ble_worker_util.h"
#include "ble_tool_common.h"
#include "check.h"
#include "chip_sdk/sl_wifi.h"
#include "cli_registry.h"
#include "kernel.h"
#include "log.h"

// The radio's callbacks carry no context argument, so they find the app here. It is set before the
// worker starts and cleared after the worker is joined, which allows one running app at a time.
BLEUsartEchoApp* ble_usart_echo_app_instance = nullptr;

namespace {

const char TAG[] = "BLE_USART_Echo_App";
const uint32_t kWorkerStack = 2048;
// Counted in whole Event records. Events that arrive while the worker is busy, for instance during
// the PHY delay, wait here; a ninth one is dropped by post().
const uint32_t kEventsQueued = 8;
// 251 octets is the largest link-layer payload that the data length extension allows.
const uint16_t kDataLengthOctets = 251;
const uint16_t kDataLengthTime = 17040;  // microseconds
const uint32_t kPhyDelayMs = 500;
// A peer that keeps refusing data length or PHY changes is left at what it has after this many tries.
const uint8_t kTuneTries = 3;
const uint16_t kUuidCccd = 0x2902;
const uint8_t kPropRead = 0x02;
const uint8_t kPropWrite = 0x08;
const uint8_t kPropNotify = 0x10;

// Nordic UART service layout: the service, RX (the phone writes) and TX (the device notifies).
const uint8_t kServiceUuid[16] = {0x6e, 0x40, 0x00, 0x01, 0xb5, 0xa3, 0xf3, 0x93,
                                  0xe0, 0xa9, 0xe5, 0x0e, 0x24, 0xdc, 0xca, 0x9e};
// The three UUIDs differ in their fourth byte alone: 01 for the service, 02 for RX, 03 for TX.
// Phone apps find the characteristics by these values, so a change here breaks the match.
const uint8_t kRxUuid[16] = {0x6e, 0x40, 0x00, 0x02, 0xb5, 0xa3, 0xf3, 0x93,
                             0xe0, 0xa9, 0xe5, 0x0e, 0x24, 0xdc, 0xca, 0x9e};
const uint8_t kTxUuid[16] = {0x6e, 0x40, 0x00, 0x03, 0xb5, 0xa3, 0xf3, 0x93,
                             0xe0, 0xa9, 0xe5, 0x0e, 0x24, 0xdc, 0xca, 0x9e};
// These 18 characters are copied without a bound into a buffer of BLE_USART_ECHO_ATT_SIZE bytes,
// so a longer text must still fit there.
const char kInitialValue[] = "hlx_ble_sampletest";

// The worker passes this to sl_wifi_init. ble_tool_common_run_shell has taken the radio from the
// services before that, so the processor comes up with these settings and not with theirs.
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
        0x00000001,  // config_feature_bit_map
    },
    {0, 0, 0},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

// One queue record, copied by value. kind tells which member of the union is valid; the members
// are plain radio structs, so memset and memcpy are enough to fill them.
typedef struct {
    // A BLEUsartEchoEvent value. The exit event has no record.
    uint16_t kind;
    // The disconnect reason or the connection update's status; 0 for the other kinds.
    uint16_t status;
    union {
        rsi_ble_event_enhance_conn_status_t connected;
        rsi_ble_event_disconnect_t disconnected;
        rsi_ble_event_phy_update_t phy;
        rsi_ble_event_data_length_update_t data_length;
        rsi_ble_event_conn_update_t conn_update;
        rsi_ble_event_remote_features_t features;
        rsi_ble_event_write_t write;
        rsi_ble_event_mtu_t mtu;
    } record;
} Event;

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition. With it the compiler checks the arguments from the third on against
// the format, the second.
void notify(BLEUsartEchoApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A notification on the tool's shell, unless the tool is ending (nobody would print it); the shell's own
// time-out bounds the wait.
void notify(BLEUsartEchoApp* app, const char* format, ...) {
    // The text goes into app->msg, which handle_write fills as well. Both run on the worker's
    // thread, so the string needs no lock.
    if (app->exit) return;
    va_list args;
    va_start(args, format);
    ble_tool_common_vnotify(app->shell, app->msg, format, args);
    va_end(args);
}

// Called from the radio's callbacks and, for a PHY retry, from the worker itself. The zero
// time-out matters there too: the worker is the one that empties the queue, so if it waited for
// room it would wait for itself.
void post(Event* event) {
    BLEUsartEchoApp* app = ble_usart_echo_app_instance;
    if (app == nullptr) return;
    // The radio's thread never waits on the tool: a full queue drops the newest event.
    if (vorn_message_queue_put(app->events, event, 0) != VornStatusOk)
        VORN_LOG_W(TAG, "Event %u dropped", (unsigned)event->kind);
}

// Copies the callback's record into a zeroed Event, so that the worker does not depend on the
// radio's buffer once the callback has returned. Record is deduced from the argument, and the
// assertion keeps the copy within the union.
template <typename Record>
void post_record(uint16_t kind, uint16_t status, const Record& record) {
    static_assert(sizeof(Record) <= sizeof(Event::record), "the event's record holds every kind");
    Event e;
    memset(&e, 0, sizeof e);
    e.kind = kind;
    e.status = status;
    memcpy(&e.record, &record, sizeof record);
    post(&e);
}

// bring_up registers this in two of the GAP callback slots, so a connection reported through
// either gives the same event.
void on_connected(rsi_ble_event_enhance_conn_status_t* status) {
    post_record(BLEUsartEchoEventConnected, 0, *status);
}
void on_disconnected(rsi_ble_event_disconnect_t* event, uint16_t reason) {
    post_record(BLEUsartEchoEventDisconnected, reason, *event);
}
void on_phy_update(rsi_ble_event_phy_update_t* event) {
    post_record(BLEUsartEchoEventPhyUpdateComplete, 0, *event);
}
void on_data_length(rsi_ble_event_data_length_update_t* event) {
    post_record(BLEUsartEchoEventDataLengthChange, 0, *event);
}
void on_conn_update(rsi_ble_event_conn_update_t* event, uint16_t status) {
    post_record(BLEUsartEchoEventConnUpdate, status, *event);
}
void on_remote_features(rsi_ble_event_remote_features_t* event) {
    post_record(BLEUsartEchoEventReceveRemoteFeatures, 0, *event);
}
void on_more_data(rsi_ble_event_le_dev_buf_ind_t* event) {
    (void)event;  // notifications go one at a time; nothing waits for buffers
}
void on_write(uint16_t event_id, rsi_ble_event_write_t* event) {
    (void)event_id;
    post_record(BLEUsartEchoEventWrite, 0, *event);
}
void on_mtu(rsi_ble_event_mtu_t* event) {
    post_record(BLEUsartEchoEventMtu, 0, *event);
}
void on_adv_report(rsi_ble_event_adv_report_t* report) {
    (void)report;  // the tool does not scan
}

// Bit 5 of the peer's LE feature mask: the data length extension. The mask is zeroed on connect
// and on disconnect, so the answer is false until the features event has arrived.
bool has_dle(const BLEUsartEchoApp* app) {
    return (app->remote_features[0] & 0x20) != 0;
}
// Bit 8 of the same mask, which is bit 0 of the second byte: the 2M PHY. A peer whose mask begins
// 0x20 0x01 has both features.
bool has_2m(const BLEUsartEchoApp* app) {
    return (app->remote_features[1] & 0x01) != 0;
}

// Needed at the start and again after each disconnect, because connectable advertising ends when a
// peer connects. A failure is reported and the worker goes on.
void advertise(BLEUsartEchoApp* app) {
    const int32_t result = rsi_ble_start_advertising();
    if (result == 0)
        notify(app, "Start advertising ... Local Name : %s", BLE_USART_ECHO_LOCAL_NAME);
    else
        notify(app, "\e[31mFailed to start advertising, error code : 0x%08lx\e[0m",
               (unsigned long)(uint32_t)result);
}

// 2M PHY both ways. A busy peer (0x4E0C) is only reported; another refusal tries again through the
// data-length path, a bounded number of times.
void set_phy(BLEUsartEchoApp* app) {
    // Both PHY arguments are bit masks in which 2 stands for 2M; the final 0 asks for no coded-PHY
    // option.
    const int32_t result = rsi_ble_setphy((int8_t*)app->remote_dev_address, 2, 2, 0);
    if (result == 0) return;
    if ((uint32_t)result == RSI_ERROR_BUSY_RETRY) {
        notify(app, "\e[31mFailed to set phy, error code : 0x%08lx\e[0m", (unsigned long)(uint32_t)result);
        return;
    }
    // With kTuneTries at 3, the first and second refusals make the counter 1 and 2 and queue
    // another try; the third makes it 3 and is reported. The counter restarts with the next
    // connection.
    if (++app->phy_tries < kTuneTries) {
        // The retry goes through the queue: events already waiting are handled first, and the
        // data-length case sleeps for kPhyDelayMs before it calls set_phy again. If the queue is
        // full, the event is dropped and the retry with it.
        Event e;
        memset(&e, 0, sizeof e);
        e.kind = BLEUsartEchoEventDataLengthChange;
        memcpy(e.record.data_length.dev_addr, app->remote_dev_address, RSI_DEV_ADDR_LEN);
        post(&e);
    } else {
        notify(app, "\e[31mFailed to set phy, error code : 0x%08lx\e[0m", (unsigned long)(uint32_t)result);
    }
}

// Tries again at once after a refusal, and reports each one. The PHY is not touched here; that
// step follows when the radio reports the changed data length.
void set_data_length(BLEUsartEchoApp* app) {
    for (;;) {
        const int32_t result =
            rsi_ble_set_data_len(app->remote_dev_address, kDataLengthOctets, kDataLengthTime);
        if (result == 0) return;
        notify(app, "\e[31mFailed to set data length, error code : 0x%08lx\e[0m",
               (unsigned long)(uint32_t)result);
        // Leaves after the third refusal. The exit test keeps a stop from waiting for the
        // remaining tries.
        if (++app->data_length_tries >= kTuneTries || app->exit) return;
    }
}

// What a phone wrote, as text the operator's terminal cannot take for control sequences: printable
// ASCII as it is, everything else as \xHH, never past the record's length.
void append_escaped(VornString* out, const uint8_t* data, uint8_t length) {
    // The bytes 41 5C 0A come out as A\x5C\x0A.
    for (uint8_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        // The backslash is escaped too, so a phone that sends the four characters \x0A cannot be
        // confused with one that sends a line feed.
        if (c >= 0x20 && c < 0x7F && c != '\\')
            vorn_string_cat_printf(out, "%c", (char)c);
        else
            vorn_string_cat_printf(out, "\\x%02X", (unsigned)c);
    }
}

// Echoes a write to the RX value; a write to another handle is just acknowledged. The peer gets
// its write response before the echo, so its request is complete when the notification arrives.
void handle_write(BLEUsartEchoApp* app, rsi_ble_event_write_t* write) {
    notify(app, "Received packet type = %u", (unsigned)write->pkt_type);
    // The handle comes low byte first: 0x12, 0x00 gives 0x0012.
    const uint16_t handle = (uint16_t)(write->handle[0] | (write->handle[1] << 8));
    uint8_t length = write->length;
    // The length comes with the radio's record and may be larger than the array. The cut bounds
    // both the printed text and the echoed value, so the peer gets back at most RSI_DEV_ATT_LEN
    // bytes.
    if (length > RSI_DEV_ATT_LEN) length = RSI_DEV_ATT_LEN;
    if (handle == app->ble_att1_val_hndl) {
        // The same test as in notify(), which cannot be used here because the text is put together
        // piece by piece.
        if (!app->exit) {
            vorn_string_set_str(app->msg, "Received data: ");
            append_escaped(app->msg, write->att_value, length);
            (void)cli_shell_notification_print(app->shell, app->msg);
        }
        (void)rsi_ble_gatt_write_response(app->remote_dev_address, 0);
        (void)rsi_ble_notify_value(app->remote_dev_address, app->ble_att2_val_hndl, length, write->att_value);
    } else {
        (void)rsi_ble_gatt_write_response(app->remote_dev_address, 0);
    }
}

// false when the worker must end.
bool handle(BLEUsartEchoApp* app, Event* e) {
    switch (e->kind) {
        case BLEUsartEchoEventConnected: {
            const rsi_ble_event_enhance_conn_status_t& c = e->record.connected;
            // The later radio commands take their peer address from here, so it is stored before
            // the first of them.
            memcpy(app->remote_dev_address, c.dev_addr, RSI_DEV_ADDR_LEN);
            rsi_6byte_dev_address_to_ascii(app->str_remote_address, c.dev_addr);
            // Features and try counters belong to one connection; values left from the previous
            // peer would start the wrong tuning or use up the new peer's tries.
            memset(app->remote_features, 0, sizeof app->remote_features);
            app->data_length_tries = 0;
            app->phy_tries = 0;
            notify(app, "Connected, str_remote_address : %s", (const char*)app->str_remote_address);
            // A refused MTU request is reported and the connection goes on with the MTU it has.
            int32_t result = rsi_ble_mtu_exchange_event(app->remote_dev_address, BLE_USART_ECHO_MTU);
            if (result != 0)
                notify(app, "\e[31mMTU request cmd failed with error code = 0x%08lx\e[0m",
                       (unsigned long)(uint32_t)result);
            // In BLE units: an interval of 8 x 1.25 ms = 10 ms, no latency, and a supervision
            // time-out of 2000 x 10 ms = 20 s.
            result = rsi_ble_conn_params_update(app->remote_dev_address, 8, 8, 0, 2000);
            if (result != 0) {
                notify(app, "\e[31mFailed to update connection parameters, error code : 0x%08lx\e[0m",
                       (unsigned long)(uint32_t)result);
                // Unlike the MTU request, this failure ends the worker and de-initialises the
                // radio. The shell stays open until the user leaves it.
                return false;
            }
            return true;
        }
        case BLEUsartEchoEventDisconnected:
            rsi_6byte_dev_address_to_ascii(app->str_remote_address, e->record.disconnected.dev_addr);
            notify(app, "Disconnected, str_remote_address : %s", (const char*)app->str_remote_address);
            app->conn_params_updated = false;
            memset(app->remote_features, 0, sizeof app->remote_features);
            // Without this the tool could not be found again after the first peer has gone.
            advertise(app);
            return true;
        case BLEUsartEchoEventReceveRemoteFeatures:
            memcpy(app->remote_features, e->record.features.remote_features, sizeof app->remote_features);
            notify(app, "Feature received is 0x%x", (unsigned)app->remote_features[0]);
            // Data length comes before PHY. A peer with both features gets its PHY change from the
            // data-length event that follows, a peer with 2M alone gets it now, and a peer with
            // neither keeps what it has.
            if (has_dle(app))
                set_data_length(app);
            else if (has_2m(app))
                set_phy(app);
            return true;
        case BLEUsartEchoEventDataLengthChange: {
            const rsi_ble_event_data_length_update_t& d = e->record.data_length;
            notify(app, "Max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
                   (int)d.MaxTxOctets, (int)d.MaxTxTime, (int)d.MaxRxOctets, (int)d.MaxRxTime);
            if (has_2m(app)) {
                // The worker sleeps here, so events pile up in the queue meanwhile and a stop can
                // take this much longer.
                vorn_delay_ms(kPhyDelayMs);
                // The tool may have been stopped during the sleep.
                if (!app->exit) set_phy(app);
            }
            return true;
        }
        case BLEUsartEchoEventPhyUpdateComplete:
            notify(app, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x", (unsigned)e->record.phy.TxPhy,
                   (unsigned)e->record.phy.RxPhy);
            return true;
        case BLEUsartEchoEventConnUpdate:
            notify(app,
                   "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, "
                   "Supervision Timeout = %d",
                   (int)e->record.conn_update.conn_interval, (int)e->record.conn_update.conn_latency,
                   (int)e->record.conn_update.timeout);
            return true;
        case BLEUsartEchoEventMtu: {
            // An address as text, such as AA:BB:CC:DD:EE:FF, takes 17 characters and the closing
            // null.
            uint8_t text[18];
            rsi_6byte_dev_address_to_ascii(text, e->record.mtu.dev_addr);
            notify(app, "MTU size received from remote device(%s) is %u", (const char*)text,
                   (unsigned)e->record.mtu.mtu_size);
            const int32_t result = rsi_ble_set_wo_resp_notify_buf_info(app->remote_dev_address, 1, 1);
            if (result == 0)
                notify(app,
                       "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count "
                       "=%d",
                       1, 1);
            else
                notify(app, "\e[31mFailed to set the buffer configuration mode, error: 0x%08lx\e[0m",
                       (unsigned long)(uint32_t)result);
            return true;
        }
        case BLEUsartEchoEventWrite:
            handle_write(app, &e->record.write);
            return true;
        // Unknown kinds are ignored and do not end the worker.
        default:
            return true;
    }
}

// Steps 2 to 6 of the start, after the radio is up; false when the worker must end.
bool bring_up(BLEUsartEchoApp* app) {
    // An unreadable firmware version is only reported. A failure to read the device address or to
    // set the local name returns false, and the worker then skips its event loop.
    sl_wifi_firmware_version_t version = {};
    const sl_status_t fw = sl_wifi_get_firmware_version(&version);
    if (fw == SL_STATUS_OK)
        notify(app, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", version.chip_id, version.rom_id,
               version.major, version.minor, version.security_version, version.patch_num, version.customer_id,
               version.build_num);
    else
        notify(app, "\e[31mFirmware version Failed, Error Code : 0x0x%08lx\e[0m", (unsigned long)fw);
    uint8_t address[RSI_DEV_ADDR_LEN];
    int32_t result = rsi_bt_get_local_device_address(address);
    if (result != 0) {
        notify(app, "\e[31mGet local device address failed = 0x%08lx\e[0m", (unsigned long)(uint32_t)result);
        return false;
    }
    uint8_t text[18];
    rsi_6byte_dev_address_to_ascii(text, address);
    notify(app, "Local device address %s", (const char*)text);
    // The callbacks are in place before the service is added and advertising starts, so no
    // connection or write arrives without a receiver.
    rsi_ble_gap_register_callbacks(on_adv_report, on_connected, on_disconnected, nullptr, on_phy_update,
                                   on_data_length, on_connected, nullptr, on_conn_update, nullptr);
    rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, on_write, nullptr, nullptr, on_mtu, nullptr, nullptr);
    // Also stores the value handles that handle_write compares, which must be known before a peer
    // can write.
    ble_usart_echo_app_add_simple_chat_serv(app);
    result = rsi_bt_set_local_name((uint8_t*)BLE_USART_ECHO_LOCAL_NAME);
    if (result != 0) {
        notify(app, "\e[31mFailed to set local name, error code : 0x%08lx\e[0m",
               (unsigned long)(uint32_t)result);
        return false;
    }
    // Flags (LE general discoverable, BR/EDR not supported), then the complete local name.
    uint8_t adv[BLE_USART_ECHO_ADV_DATA_SIZE] = {0x02, 0x01, 0x06, 0x0F, 0x09};
    // The name starts after the 3 bytes of the flags field and the 2-byte header of the name
    // field. That header's 0x0F counts the type byte and 14 name bytes, so a name of another
    // length needs a new count there and a matching BLE_USART_ECHO_ADV_DATA_SIZE.
    memcpy(&adv[5], BLE_USART_ECHO_LOCAL_NAME, strlen(BLE_USART_ECHO_LOCAL_NAME));
    (void)rsi_ble_set_advertise_data(adv, BLE_USART_ECHO_ADV_DATA_SIZE);
    // Comes last, because from here on a peer can connect.
    advertise(app);
    return true;
}

}  // namespace

extern "C" {

void ble_usart_echo_app_prepare_128bit_uuid(const uint8_t bytes[16], uuid_t* out) {
    ble_worker_prepare_128bit_uuid(bytes, out);
}

// Adds a characteristic's declaration, which tells a client the value's properties, handle and
// UUID. The value itself is a separate attribute, added by ble_usart_echo_app_add_char_val_att.
void ble_usart_echo_app_add_char_serv_att(void* serv_handler, uint16_t handle, uint8_t val_prop,
                                          uint16_t att_val_handle, uuid_t att_val_uuid) {
    (void)ble_worker_add_char_serv_att(serv_handler, handle, val_prop, att_val_handle, &att_val_uuid);
}

// Adds a value or descriptor attribute. data_len must not exceed the request's data array, since
// the copy takes it as given.
void ble_usart_echo_app_add_char_val_att(void* serv_handler, uint16_t handle, uuid_t att_type_uuid,
                                         uint8_t val_prop, const uint8_t* data, uint8_t data_len,
                                         uint8_t config_bitmap) {
    rsi_ble_req_add_att_t request;
    memset(&request, 0, sizeof request);
    request.serv_handler = serv_handler;
    request.handle = handle;
    request.att_uuid = att_type_uuid;
    request.property = val_prop;
    request.config_bitmap = config_bitmap;
    // Null data gives an initial value of data_len zero bytes.
    if (data != nullptr) memcpy(request.data, data, data_len);
    request.data_len = data_len;
    (void)rsi_ble_add_attribute(&request);
}

// Lays the service out in consecutive handles from its start handle s: RX declaration s+1, RX
// value s+2, TX declaration s+3, TX value s+4, TX's client configuration s+5. With s = 10, the
// phone writes to 12, echoes leave from 14 and the phone subscribes at 15.
void ble_usart_echo_app_add_simple_chat_serv(BLEUsartEchoApp* app) {
    vorn_check(app != nullptr);
    uuid_t uuid;
    ble_usart_echo_app_prepare_128bit_uuid(kServiceUuid, &uuid);
    rsi_ble_resp_add_serv_t service;
    memset(&service, 0, sizeof service);
    (void)rsi_ble_add_service(uuid, &service);
    // The radio assigns the start handle while adding the service, so it can be read only after
    // that call.
    const uint16_t s = service.start_handle;
    uint8_t value[BLE_USART_ECHO_ATT_SIZE];
    memset(value, 0, sizeof value);
    memcpy(value, kInitialValue, strlen(kInitialValue));
    uuid_t rx;
    ble_usart_echo_app_prepare_128bit_uuid(kRxUuid, &rx);
    ble_usart_echo_app_add_char_serv_att(service.serv_handler, (uint16_t)(s + 1), kPropRead | kPropWrite,
                                         (uint16_t)(s + 2), rx);
    ble_usart_echo_app_add_char_val_att(service.serv_handler, (uint16_t)(s + 2), rx, kPropRead | kPropWrite,
                                        value, BLE_USART_ECHO_ATT_SIZE, 1);
    uuid_t tx;
    ble_usart_echo_app_prepare_128bit_uuid(kTxUuid, &tx);
    ble_usart_echo_app_add_char_serv_att(service.serv_handler, (uint16_t)(s + 3), kPropRead | kPropNotify,
                                         (uint16_t)(s + 4), tx);
    ble_usart_echo_app_add_char_val_att(service.serv_handler, (uint16_t)(s + 4), tx, kPropRead | kPropNotify,
                                        value, BLE_USART_ECHO_ATT_SIZE, 0);
    // The client configuration descriptor must follow the TX value directly, since GATT assigns a
    // descriptor to the characteristic declared before it. It is writable so that the peer can
    // switch notifications on, and starts at zero, which is off.
    uuid_t cccd;
    memset(&cccd, 0, sizeof cccd);
    cccd.size = 2;
    cccd.val.val16 = kUuidCccd;
    const uint8_t zero[2] = {0, 0};
    ble_usart_echo_app_add_char_val_att(service.serv_handler, (uint16_t)(s + 5), cccd, kPropRead | kPropWrite,
                                        zero, sizeof zero, 0);
    // handle_write recognises RX writes by the first handle and sends the echo from the second.
    app->ble_att1_val_hndl = (uint16_t)(s + 2);
    app->ble_att2_val_hndl = (uint16_t)(s + 4);
}

// The worker's thread: radio up, service up, then events until the exit flag, an exit event or a
// failed step ends it.
int32_t ble_usart_echo_app_thread_callback(void* context) {
    BLEUsartEchoApp* app = static_cast<BLEUsartEchoApp*>(context);
    vorn_check(app != nullptr);
    const sl_status_t init = sl_wifi_init(&kConfig, nullptr, sl_wifi_default_event_handler);
    if (init != SL_STATUS_OK) {
        notify(app, "\e[31mWi-Fi Initialization Failed, Error Code : 0x0x%08lx\e[0m", (unsigned long)init);
        // Tells ble_tool_common_worker_stop that no exit event is needed; it then just joins the
        // thread.
        app->running = false;
        return 0;
    }
    notify(app, "Wireless Initialization Success");
    // After a false result the loop is skipped, but the radio is still de-initialised below.
    bool go_on = bring_up(app);
    if (go_on) VORN_LOG_D(TAG, "Worker Start");
    // The flag is tested between events, so after a stop the events still queued are left
    // unhandled.
    while (go_on && !app->exit) {
        Event e;
        // Waits without limit, which is why a stop has to queue an exit event as well as set the
        // flag.
        if (vorn_message_queue_get(app->events, &e, VornWaitForever) != VornStatusOk) continue;
        if (e.kind == BLEUsartEchoEventExit) break;
        go_on = handle(app, &e);
    }
    (void)sl_wifi_deinit();
    VORN_LOG_D(TAG, "Worker Stop");
    // Cleared last, after the radio is down.
    app->running = false;
    return 0;
}

// Returns as soon as the thread is started, without waiting for the radio. The result is not null
// even if the radio then fails; the user learns of that from the worker's notification.
BLEUsartEchoApp* ble_usart_echo_app_start(CliShell* shell) {
    vorn_check(shell != nullptr);
    VORN_LOG_I(TAG, "Starting");
    BLEUsartEchoApp* app = ble_tool_common_app_alloc<BLEUsartEchoApp>(shell);
    // The name as the product has always shown it in thread lists.
    ble_tool_common_worker_start<Event>(app, &ble_usart_echo_app_instance, kEventsQueued,
                                        "BLEUssartEchoAppWorker", kWorkerStack,
                                        ble_usart_echo_app_thread_callback);
    return app;
}

// Blocks until the worker has ended. The exit flag is set before the event is queued, so the
// worker prints nothing more, and the app is freed only after the join, when the worker no longer
// uses it.
void ble_usart_echo_app_stop(BLEUsartEchoApp* app) {
    vorn_check(app != nullptr);
    VORN_LOG_I(TAG, "Stopping");
    Event exit_event;
    memset(&exit_event, 0, sizeof exit_event);
    exit_event.kind = BLEUsartEchoEventExit;
    ble_tool_common_worker_stop(app, &ble_usart_echo_app_instance, exit_event);
    ble_tool_common_app_free(app);
}

void ble_usart_echo_motd(void* context) {
    (void)context;
    // puts() adds the line feed, so the trailing \r makes the line end in \r\n, as a raw terminal
    // needs.
    puts("\r\n+-----------------------------+\r");
    puts("| Welcome to BLE USART shell! |\r");
    puts("+-----------------------------+\r\n\r");
    printf("This application emulates an BLE USART named \"%s\" with the ability to connect to it.\r\n",
           BLE_USART_ECHO_LOCAL_NAME);
}

void ble_usart_echo_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // The app's own commands: none; the shell's built-in ones only.
    static const BLEToolShell tool = {
        "ble_usart_echo",
        "ble_usart",
        ble_usart_echo_motd,
        ble_tool_common_start<BLEUsartEchoApp, ble_usart_echo_app_start>,
        ble_tool_common_stop<BLEUsartEchoApp, ble_usart_echo_app_stop>,
        nullptr,
        0,
    };
    // Returns when the user has left the shell, with the tool stopped and the radio handed back.
    // If the radio could not be had, neither start nor stop is called.
    ble_tool_common_run_shell(pipe, &tool);
}

}  // extern "C"
