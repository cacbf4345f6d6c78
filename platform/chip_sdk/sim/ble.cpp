// Simulator stand-ins of the chip SDK's BLE calls, over the simulated network processor's BLE controller
// (sim/netproc). Each is a command on the processor's command path, so it is in the call log, waits its
// turn and its latency, and can be failed or stalled by name. The controller's events reach the registered
// callbacks on the SDK's event thread, one record per event, in the order the controller queued them.
#include <string.h>

#include "chip_sdk/rsi_ble.h"
#include "chip_sdk/rsi_bt.h"
#include "netproc/netproc.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_calls.h"

namespace {

// Carries the SDK's calls down to the netproc_ble_* functions and the controller's events back up.
// Going down, a call opens a NetprocCall with its arguments, runs its body only if
// netproc_call_begin returns true, and returns what netproc_call_end makes of the status. Coming
// up, the register functions fill one shared table, g_callbacks, and install deliver, which takes
// one record per run and passes it to the matching entry. An event whose entry is null is taken
// and dropped, so callbacks must be registered before the events they are meant for.
const char* const kCalls[] = {
    "rsi_ble_add_service",
    "rsi_ble_add_attribute",
    "rsi_ble_get_local_att_value",
    "rsi_ble_set_local_att_value",
    "rsi_bt_set_local_name",
    "rsi_ble_set_random_address_with_value",
    "rsi_ble_set_advertise_data",
    "rsi_ble_start_advertising_with_values",
    "rsi_ble_stop_advertising",
    "rsi_ble_disconnect",
    "rsi_ble_clear_acceptlist",
    "rsi_ble_addto_acceptlist",
    "rsi_ble_gatt_write_response",
    "rsi_ble_att_error_response",
    "rsi_ble_indicate_value",
    "rsi_ble_indicate_confirm",
    "rsi_ble_setphy",
    "rsi_ble_set_data_len",
    "rsi_ble_set_wo_resp_notify_buf_info",
    "rsi_ble_smp_pair_response",
    "rsi_ble_ltk_req_reply",
    "rsi_ble_set_local_irk_value",
    "rsi_ble_get_resolving_list_size",
    "rsi_ble_resolvlist",
    "rsi_ble_set_addr_resolution_enable",
    "rsi_ble_set_privacy_mode",
    "rsi_ble_set_scan_response_data",
    "rsi_ble_start_advertising",
    "rsi_ble_get_device_state",
    "rsi_ble_notify_value",
    "rsi_ble_mtu_exchange_event",
    "rsi_ble_conn_params_update",
    "rsi_bt_get_local_name",
    "rsi_bt_get_rssi",
};
// Runs during static initialisation, so the names are declared without a set-up call; the bool's
// value is not read. Each name in kCalls is spelt as the string its function gives to
// netproc_call_begin, so a new call needs both.
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

// Converts an SDK UUID to the controller's form and checks its size: 2 and 16 are accepted, any
// other size returns false with *out zeroed. Both callers turn false into
// NETPROC_BLE_INVALID_PARAMETER before the controller sees the UUID.
bool to_controller(const uuid_t& uuid, NetprocBleUuid* out) {
    memset(out, 0, sizeof *out);
    if (uuid.size == 2) {
        out->size = 2;
        // Low byte first: 0x180F becomes 0F 18.
        out->bytes[0] = (uint8_t)uuid.val.val16;
        out->bytes[1] = (uint8_t)(uuid.val.val16 >> 8);
        return true;
    }
    if (uuid.size == 16) {
        out->size = 16;
        // The 16 bytes keep the order val128 has in memory; nothing is reordered here.
        memcpy(out->bytes, &uuid.val.val128, 16);
        return true;
    }
    return false;
}

// For the call log: a 16-bit UUID as its number, a 128-bit one by its first word.
unsigned long uuid_word(const uuid_t& uuid) {
    // Runs while the log line is built, before to_controller has checked the size, so a UUID of an
    // unsupported size is logged through data1 too.
    return uuid.size == 2 ? (unsigned long)uuid.val.val16 : (unsigned long)uuid.val.val128.data1;
}

// The first six entries are set by the GAP registration, remote_features by the extended one, the
// next three by the GATT one and the last five by the SMP one. Each registration overwrites its
// whole group and leaves the others alone, so passing null switches a callback off.
struct Callbacks {
    rsi_ble_on_enhance_connect_t enhance_connect;
    rsi_ble_on_connect_t connect;
    rsi_ble_on_disconnect_t disconnect;
    rsi_ble_on_phy_update_complete_t phy_update;
    rsi_ble_on_data_length_update_t data_length_update;
    rsi_ble_on_conn_update_complete_t conn_update;
    rsi_ble_on_remote_features_t remote_features;
    rsi_ble_on_gatt_write_event_t write;
    rsi_ble_on_mtu_event_t mtu;
    rsi_ble_on_event_indication_confirmation_t indication_confirmation;
    rsi_bt_on_smp_response_t smp_response;
    rsi_bt_on_smp_failed_t smp_failed;
    rsi_bt_on_encrypt_started_t encrypt_started;
    rsi_bt_on_le_ltk_req_event_t ltk_request;
    rsi_bt_on_le_security_keys_t security_keys;
};
// Static storage makes the entries null until a registration sets them, which the null tests in
// deliver rely on.
Callbacks g_callbacks;

// On the SDK's event thread: one queued record to its callback. The record is this thread's copy.
void deliver(const NetprocEvent* event) {
    (void)event;
    // Callbacks get a pointer into this one buffer and the next delivery overwrites it, so a
    // callback that needs the data later must copy it before returning.
    static NetprocBleEvent e;  // only this thread delivers
    if (!netproc_ble_event_take(&e)) return;
    const Callbacks& c = g_callbacks;
    void* r = e.record;
    // The kind decides which struct the raw record is read as, so the controller must have filled
    // in the struct named in that case. A kind without a case is consumed silently; a new one
    // needs a case, an entry in Callbacks and a registration that sets it.
    switch (e.kind) {
        case NetprocBleEvtConnected:
            // A connection is reported once: with both callbacks registered only enhance_connect
            // runs, and connect is the fallback that gets the same enhanced record.
            if (c.enhance_connect != nullptr)
                c.enhance_connect((rsi_ble_event_enhance_conn_status_t*)r);
            else if (c.connect != nullptr)
                c.connect((rsi_ble_event_enhance_conn_status_t*)r);
            break;
        case NetprocBleEvtDisconnected:
            // The status comes from the event, beside the record, and its place differs: after the
            // record for disconnect and conn_update, before it for indication_confirmation,
            // smp_failed and encrypt_started.
            if (c.disconnect != nullptr) c.disconnect((rsi_ble_event_disconnect_t*)r, e.status);
            break;
        case NetprocBleEvtPhyUpdate:
            if (c.phy_update != nullptr) c.phy_update((rsi_ble_event_phy_update_t*)r);
            break;
        case NetprocBleEvtDataLength:
            if (c.data_length_update != nullptr) c.data_length_update((rsi_ble_event_data_length_update_t*)r);
            break;
        case NetprocBleEvtConnUpdate:
            if (c.conn_update != nullptr) c.conn_update((rsi_ble_event_conn_update_t*)r, e.status);
            break;
        case NetprocBleEvtRemoteFeatures:
            if (c.remote_features != nullptr) c.remote_features((rsi_ble_event_remote_features_t*)r);
            break;
        case NetprocBleEvtWrite:
            // The first argument is 0 for each write, so a callback has to tell writes apart by
            // the record.
            if (c.write != nullptr) c.write(0, (rsi_ble_event_write_t*)r);
            break;
        case NetprocBleEvtMtu:
            if (c.mtu != nullptr) c.mtu((rsi_ble_event_mtu_t*)r);
            break;
        case NetprocBleEvtIndicationConfirm:
            if (c.indication_confirmation != nullptr)
                c.indication_confirmation(e.status, (rsi_ble_set_att_resp_t*)r);
            break;
        case NetprocBleEvtSmpResponse:
            if (c.smp_response != nullptr) c.smp_response((rsi_bt_event_smp_resp_t*)r);
            break;
        case NetprocBleEvtSmpFailed:
            if (c.smp_failed != nullptr) c.smp_failed(e.status, (rsi_bt_event_smp_failed_t*)r);
            break;
        case NetprocBleEvtEncryptStarted:
            if (c.encrypt_started != nullptr)
                c.encrypt_started(e.status, (rsi_bt_event_encryption_enabled_t*)r);
            break;
        case NetprocBleEvtLtkRequest:
            if (c.ltk_request != nullptr) c.ltk_request((rsi_bt_event_le_ltk_request_t*)r);
            break;
        case NetprocBleEvtSecurityKeys:
            if (c.security_keys != nullptr) c.security_keys((rsi_bt_event_le_security_keys_t*)r);
            break;
    }
}

// Called last in each registration, once the entries are stored, so the callbacks are in place
// when deliver is first installed. Later registrations pass the same function again, so the four
// can come in any order.
void hook_deliver() {
    netproc_set_deliver(NetprocEngineBle, deliver);
}

// For the call log: an address as the conversion writes it.
struct AddressText {
    // Twelve hex digits, five colons and the terminator make 18.
    uint8_t text[18];
    // The conversion reads the address without a null test, so the test is made here. The 5 bytes
    // copied for "none" include its terminator.
    explicit AddressText(const uint8_t* address) {
        if (address == nullptr)
            memcpy(text, "none", 5);
        else
            rsi_6byte_dev_address_to_ascii(text, address);
    }
    // Points into the object. The calls below use a temporary inside the if condition, which lives
    // until netproc_call_begin has returned, so the pointer must not be kept past that.
    const char* c_str() const {
        return (const char*)text;
    }
};

// The calls that do one thing on the controller: log, act, end.
#define BLE_CALL(name, format, ...)  \
    NetprocCall call;                \
    int32_t status = NETPROC_BLE_OK; \
    if (netproc_call_begin(&call, name, true, format, __VA_ARGS__))

// Also reached when netproc_call_begin returned false and the body was skipped; status is then
// still NETPROC_BLE_OK, and the caller gets whatever netproc_call_end returns. It uses the
// variables BLE_CALL declares, so the pair belongs in one scope, once. BLE_CALL needs an argument
// after the format, hence "%s" with an empty string where there is nothing to log.
#define BLE_END() return (int32_t)netproc_call_end(&call, (uint32_t)status)

}  // namespace

extern "C" {

void rsi_ble_gap_register_callbacks(rsi_ble_on_adv_report_event_t adv_report, rsi_ble_on_connect_t connect,
                                    rsi_ble_on_disconnect_t disconnect,
                                    rsi_ble_on_le_ping_payload_timeout_t ping_timeout,
                                    rsi_ble_on_phy_update_complete_t phy_update,
                                    rsi_ble_on_data_length_update_t data_length_update,
                                    rsi_ble_on_enhance_connect_t enhance_connect,
                                    rsi_ble_on_directed_adv_report_event_t directed_adv_report,
                                    rsi_ble_on_conn_update_complete_t conn_update,
                                    rsi_ble_on_remote_conn_params_request_t remote_conn_params) {
    // No scans, directed reports, pings or parameter requests come from this controller.
    (void)adv_report;
    (void)ping_timeout;
    (void)directed_adv_report;
    (void)remote_conn_params;
    g_callbacks.connect = connect;
    g_callbacks.disconnect = disconnect;
    g_callbacks.phy_update = phy_update;
    g_callbacks.data_length_update = data_length_update;
    g_callbacks.enhance_connect = enhance_connect;
    g_callbacks.conn_update = conn_update;
    hook_deliver();
}

// Touches only remote_features, so it can run before or after rsi_ble_gap_register_callbacks
// without losing what that one set.
void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                             rsi_ble_on_le_more_data_req_t more_data_req) {
    (void)more_data_req;
    g_callbacks.remote_features = remote_features;
    hook_deliver();
}

void rsi_ble_gatt_register_callbacks(rsi_ble_on_gatt_services_t services_resp,
                                     rsi_ble_on_gatt_att_desc_t att_desc_resp,
                                     rsi_ble_on_gatt_write_event_t write,
                                     rsi_ble_on_gatt_prepare_write_event_t prepare_write,
                                     rsi_ble_on_execute_write_event_t execute_write,
                                     rsi_ble_on_mtu_event_t mtu, rsi_ble_on_gatt_error_resp_t error_resp,
                                     rsi_ble_on_event_indication_confirmation_t indication_confirmation) {
    // The device is a GATT server only: no client responses, and long writes are not modelled.
    (void)services_resp;
    (void)att_desc_resp;
    (void)prepare_write;
    (void)execute_write;
    (void)error_resp;
    g_callbacks.write = write;
    g_callbacks.mtu = mtu;
    g_callbacks.indication_confirmation = indication_confirmation;
    hook_deliver();
}

void rsi_ble_smp_register_callbacks(
    rsi_bt_on_smp_request_t smp_request, rsi_bt_on_smp_response_t smp_response,
    rsi_bt_on_smp_passkey_t passkey, rsi_bt_on_smp_failed_t smp_failed,
    rsi_bt_on_encrypt_started_t encrypt_started, rsi_bt_on_smp_passkey_display_t passkey_display,
    rsi_bt_on_sc_passkey_t sc_passkey, rsi_bt_on_le_ltk_req_event_t ltk_request,
    rsi_bt_on_le_security_keys_t security_keys, rsi_bt_on_cli_smp_response_t cli_smp_response,
    rsi_bt_on_sc_method_t sc_method) {
    // Just Works only: no passkeys and no method choice are reported.
    (void)smp_request;
    (void)passkey;
    (void)passkey_display;
    (void)sc_passkey;
    (void)cli_smp_response;
    (void)sc_method;
    g_callbacks.smp_response = smp_response;
    g_callbacks.smp_failed = smp_failed;
    g_callbacks.encrypt_started = encrypt_started;
    g_callbacks.ltk_request = ltk_request;
    g_callbacks.security_keys = security_keys;
    hook_deliver();
}

// Writes the address last byte first: bytes 01 02 03 04 05 06 give "06:05:04:03:02:01". ascii must
// have room for 18 bytes, and the returned pointer is ascii itself.
int8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii, const uint8_t* address) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
        const uint8_t b = address[5 - i];
        ascii[3 * i] = (uint8_t)kHex[b >> 4];
        ascii[3 * i + 1] = (uint8_t)kHex[b & 15];
        // For i = 5 this is index 17, where a zero ends the string in place of a colon.
        ascii[3 * i + 2] = i == 5 ? 0 : ':';
    }
    return (int8_t*)ascii;
}

// Printing a null through %s is undefined, so the log gets "(null)" instead, while the controller
// gets the pointer as it came. The log shows at most 63 characters of the name.
int32_t rsi_bt_set_local_name(uint8_t* name) {
    BLE_CALL("rsi_bt_set_local_name", "name=%.63s", name != nullptr ? (const char*)name : "(null)") {
        status = netproc_ble_set_name((const char*)name);
    }
    BLE_END();
}

int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr) {
    BLE_CALL("rsi_ble_set_random_address_with_value", "address=%s", AddressText(random_addr).c_str()) {
        status = netproc_ble_set_random_address(random_addr);
    }
    BLE_END();
}

// Only the length is logged, so the payload can't be checked from the call log.
int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len) {
    BLE_CALL("rsi_ble_set_advertise_data", "length=%u", (unsigned)data_len) {
        status = netproc_ble_set_advertise_data(data, data_len);
    }
    BLE_END();
}

// The log arguments are evaluated before the body can refuse anything, so each field read has its
// own null test. A null request is logged as type 0, filter 0, own 0 and peer none, and then
// refused.
int32_t rsi_ble_start_advertising_with_values(void* request) {
    const rsi_ble_req_adv_t* r = (const rsi_ble_req_adv_t*)request;
    BLE_CALL("rsi_ble_start_advertising_with_values", "type=0x%02X filter=%u own=%u peer=%s",
             r != nullptr ? (unsigned)r->adv_type : 0u, r != nullptr ? (unsigned)r->filter_type : 0u,
             r != nullptr ? (unsigned)r->own_addr_type : 0u,
             AddressText(r != nullptr ? r->direct_addr : nullptr).c_str()) {
        // status in the request must be 1; any other value is refused here without calling the
        // controller. Stopping goes through rsi_ble_stop_advertising.
        if (r == nullptr || r->status != 1) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            // Zeroed first, so a field that is not copied below reaches the controller as zero.
            NetprocBleAdvertising p = {};
            p.adv_type = r->adv_type;
            p.filter_type = r->filter_type;
            p.direct_addr_type = r->direct_addr_type;
            memcpy(p.direct_addr, r->direct_addr, 6);
            p.interval_min = r->adv_int_min;
            p.interval_max = r->adv_int_max;
            p.own_addr_type = r->own_addr_type;
            p.channel_map = r->adv_channel_map;
            status = netproc_ble_start_advertising(&p);
        }
    }
    BLE_END();
}

int32_t rsi_ble_stop_advertising(void) {
    BLE_CALL("rsi_ble_stop_advertising", "%s", "") {
        status = netproc_ble_stop_advertising();
    }
    BLE_END();
}

int32_t rsi_ble_disconnect(uint8_t* dev_addr) {
    BLE_CALL("rsi_ble_disconnect", "peer=%s", AddressText(dev_addr).c_str()) {
        status = netproc_ble_disconnect(dev_addr);
    }
    BLE_END();
}

int32_t rsi_ble_clear_acceptlist(void) {
    BLE_CALL("rsi_ble_clear_acceptlist", "%s", "") {
        status = netproc_ble_clear_accept_list();
    }
    BLE_END();
}

// The casts only bridge signed and unsigned bytes. A null address is refused here, after being
// logged as none.
int32_t rsi_ble_addto_acceptlist(int8_t* dev_addr, uint8_t dev_addr_type) {
    BLE_CALL("rsi_ble_addto_acceptlist", "peer=%s type=%u", AddressText((const uint8_t*)dev_addr).c_str(),
             (unsigned)dev_addr_type) {
        status = dev_addr == nullptr ? NETPROC_BLE_INVALID_PARAMETER
                                     : netproc_ble_add_accept_list((const uint8_t*)dev_addr, dev_addr_type);
    }
    BLE_END();
}

// Only type 0 is accepted; any other value is logged and refused without touching the pending
// write.
int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type) {
    BLE_CALL("rsi_ble_gatt_write_response", "peer=%s type=%u", AddressText(dev_addr).c_str(),
             (unsigned)type) {
        status = type != 0 ? NETPROC_BLE_INVALID_PARAMETER : netproc_ble_write_response(dev_addr);
    }
    BLE_END();
}

// Takes only opcode 0x12, the ATT Write Request, with a non-zero error code. Opcode 0x12 with
// error 0x03 goes to the controller; opcode 0x0A, or error 0, is refused. The opcode is not passed
// on, as after the test it can only be 0x12.
int32_t rsi_ble_att_error_response(uint8_t* dev_addr, uint16_t handle, uint8_t opcode, uint8_t error_code) {
    BLE_CALL("rsi_ble_att_error_response", "peer=%s handle=%u opcode=0x%02X error=0x%02X",
             AddressText(dev_addr).c_str(), (unsigned)handle, (unsigned)opcode, (unsigned)error_code) {
        status = (opcode != 0x12 || error_code == 0) ? NETPROC_BLE_INVALID_PARAMETER
                                                     : netproc_ble_write_error(dev_addr, handle, error_code);
    }
    BLE_END();
}

// This signature has length before data, the controller's has data before length, so the two are
// swapped. The peer's confirmation is reported separately, through indication_confirmation.
int32_t rsi_ble_indicate_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* data) {
    BLE_CALL("rsi_ble_indicate_value", "peer=%s handle=%u length=%u", AddressText(dev_addr).c_str(),
             (unsigned)handle, (unsigned)data_len) {
        status = netproc_ble_indicate(dev_addr, handle, data, data_len);
    }
    BLE_END();
}

int32_t rsi_ble_indicate_confirm(uint8_t* dev_addr) {
    // The device as a client confirming a server's indication: it never subscribes to anything, so there is
    // nothing to confirm; the controller answers the call like a write response to the pending write.
    BLE_CALL("rsi_ble_indicate_confirm", "peer=%s", AddressText(dev_addr).c_str()) {
        status = netproc_ble_write_response(dev_addr);
    }
    BLE_END();
}

// coded_phy is logged but not passed on; the controller acts on the two PHY values alone.
int32_t rsi_ble_setphy(int8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy) {
    BLE_CALL("rsi_ble_setphy", "peer=%s tx=%u rx=%u coded=%u", AddressText((const uint8_t*)dev_addr).c_str(),
             (unsigned)tx_phy, (unsigned)rx_phy, (unsigned)coded_phy) {
        status = netproc_ble_set_phy((const uint8_t*)dev_addr, tx_phy, rx_phy);
    }
    BLE_END();
}

int32_t rsi_ble_set_data_len(uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time) {
    BLE_CALL("rsi_ble_set_data_len", "peer=%s octets=%u time=%u", AddressText(dev_addr).c_str(),
             (unsigned)tx_octets, (unsigned)tx_time) {
        status = netproc_ble_set_data_length(dev_addr, tx_octets, tx_time);
    }
    BLE_END();
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt) {
    BLE_CALL("rsi_ble_set_wo_resp_notify_buf_info", "peer=%s mode=%u count=%u", AddressText(dev_addr).c_str(),
             (unsigned)buf_mode, (unsigned)buf_cnt) {
        status = netproc_ble_set_buffer_mode(dev_addr, buf_mode, buf_cnt);
    }
    BLE_END();
}

int32_t rsi_ble_smp_pair_response(uint8_t* dev_addr, uint8_t io_capability, uint8_t mitm_req) {
    BLE_CALL("rsi_ble_smp_pair_response", "peer=%s io=%u mitm=%u", AddressText(dev_addr).c_str(),
             (unsigned)io_capability, (unsigned)mitm_req) {
        status = netproc_ble_pair_response(dev_addr, io_capability, mitm_req);
    }
    BLE_END();
}

int32_t rsi_ble_ltk_req_reply(uint8_t* dev_addr, uint8_t reply_type, const uint8_t* ltk) {
    // The key itself never goes into the log.
    BLE_CALL("rsi_ble_ltk_req_reply", "peer=%s type=0x%02X", AddressText(dev_addr).c_str(),
             (unsigned)reply_type) {
        status = netproc_ble_ltk_reply(dev_addr, reply_type, ltk);
    }
    BLE_END();
}

// The key is kept out of the log line, which shows only that the call was made.
int32_t rsi_ble_set_local_irk_value(uint8_t* irk) {
    BLE_CALL("rsi_ble_set_local_irk_value", "%s", "") {
        status = netproc_ble_set_local_irk(irk);
    }
    BLE_END();
}

// The capacity comes back as a plain value with no status, so a null pointer is the one error set
// here. If the body is skipped, *size stays as it was, so check the result before using it.
int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
    BLE_CALL("rsi_ble_get_resolving_list_size", "%s", "") {
        if (size == nullptr)
            status = NETPROC_BLE_INVALID_PARAMETER;
        else
            *size = netproc_ble_resolving_list_capacity();
    }
    BLE_END();
}

// process_type selects the operation and goes to the controller uninterpreted. Both IRKs are
// handed over but not logged.
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                           uint8_t* peer_irk, uint8_t* local_irk) {
    BLE_CALL("rsi_ble_resolvlist", "op=%u type=%u peer=%s", (unsigned)process_type,
             (unsigned)remote_dev_addr_type, AddressText(remote_dev_address).c_str()) {
        status = netproc_ble_resolving_list(process_type, remote_dev_addr_type, remote_dev_address, peer_irk,
                                            local_irk);
    }
    BLE_END();
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout) {
    BLE_CALL("rsi_ble_set_addr_resolution_enable", "enable=%u timeout=%u", (unsigned)enable, (unsigned)tout) {
        status = netproc_ble_set_resolution(enable, tout);
    }
    BLE_END();
}

int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                                 uint8_t privacy_mode) {
    BLE_CALL("rsi_ble_set_privacy_mode", "type=%u peer=%s mode=%u", (unsigned)remote_dev_addr_type,
             AddressText(remote_dev_address).c_str(), (unsigned)privacy_mode) {
        status = netproc_ble_set_privacy_mode(remote_dev_addr_type, remote_dev_address, privacy_mode);
    }
    BLE_END();
}

int32_t rsi_ble_set_scan_response_data(uint8_t* data, uint16_t data_len) {
    BLE_CALL("rsi_ble_set_scan_response_data", "length=%u", (unsigned)data_len) {
        status = netproc_ble_set_scan_response_data(data, data_len);
    }
    BLE_END();
}

// Takes no request, so nothing given earlier to rsi_ble_start_advertising_with_values is passed
// along here.
int32_t rsi_ble_start_advertising(void) {
    BLE_CALL("rsi_ble_start_advertising", "%s", "") {
        status = netproc_ble_start_advertising_default();
    }
    BLE_END();
}

int32_t rsi_ble_get_device_state(uint8_t* resp) {
    BLE_CALL("rsi_ble_get_device_state", "%s", "") {
        status = netproc_ble_device_state(resp);
    }
    BLE_END();
}

// Swaps data and length like rsi_ble_indicate_value. Callbacks has no entry for a notification's
// outcome, so the returned status is what the caller has to go by.
int32_t rsi_ble_notify_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data) {
    BLE_CALL("rsi_ble_notify_value", "peer=%s handle=%u length=%u", AddressText(dev_addr).c_str(),
             (unsigned)handle, (unsigned)data_len) {
        status = netproc_ble_notify(dev_addr, handle, p_data, data_len);
    }
    BLE_END();
}

// mtu_size is one byte, so 255 is the largest value that can be asked for.
int32_t rsi_ble_mtu_exchange_event(uint8_t* dev_addr, uint8_t mtu_size) {
    BLE_CALL("rsi_ble_mtu_exchange_event", "peer=%s mtu=%u", AddressText(dev_addr).c_str(),
             (unsigned)mtu_size) {
        status = netproc_ble_mtu_exchange(dev_addr, mtu_size);
    }
    BLE_END();
}

// The four numbers share one type, so swapping two would still compile; keep the order min, max,
// latency, timeout.
int32_t rsi_ble_conn_params_update(uint8_t* remote_dev_address, uint16_t min_int, uint16_t max_int,
                                   uint16_t latency, uint16_t timeout) {
    BLE_CALL("rsi_ble_conn_params_update", "peer=%s min=%u max=%u latency=%u timeout=%u",
             AddressText(remote_dev_address).c_str(), (unsigned)min_int, (unsigned)max_int, (unsigned)latency,
             (unsigned)timeout) {
        status = netproc_ble_conn_params_update(remote_dev_address, min_int, max_int, latency, timeout);
    }
    BLE_END();
}

int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* response) {
    BLE_CALL("rsi_bt_get_local_name", "%s", "") {
        if (response == nullptr) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            // Clears the whole response before the read, so old text does not linger behind a
            // shorter name. The array's size goes along to tell the controller how much room there
            // is.
            memset(response, 0, sizeof *response);
            status = netproc_ble_get_name((char*)response->name, sizeof response->name, &response->name_len);
        }
    }
    BLE_END();
}

int32_t rsi_bt_get_rssi(uint8_t* dev_addr, int8_t* resp) {
    BLE_CALL("rsi_bt_get_rssi", "peer=%s", AddressText(dev_addr).c_str()) {
        status = netproc_ble_rssi(dev_addr, resp);
    }
    BLE_END();
}

// Writes serv_handler and start_handle only on success; after a failure they keep what the caller
// had there.
int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_add_service", true, "uuid_size=%u uuid=%08lX",
                           (unsigned)service_uuid.size, uuid_word(service_uuid))) {
        NetprocBleUuid uuid;
        uint16_t start = 0;
        // The null test comes first, and uuid is read only after to_controller has filled it.
        if (response == nullptr || !to_controller(service_uuid, &uuid)) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            status = netproc_ble_add_service(&uuid, &start);
            if (status == NETPROC_BLE_OK) {
                // The service's handle for later calls is its start handle, as a token.
                response->serv_handler = (void*)(uintptr_t)start;
                // The same number as the token: a service starting at handle 12 gives serv_handler
                // (void*)12 and start_handle 12.
                response->start_handle = start;
            }
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

// Needs the serv_handler that rsi_ble_add_service returned, so the service must be added first. A
// null request is logged as zeroes and then refused.
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* request) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_add_attribute", true,
                           "handle=%u type_size=%u type=%08lX property=0x%02X length=%u bitmap=0x%02X",
                           request != nullptr ? (unsigned)request->handle : 0u,
                           request != nullptr ? (unsigned)request->att_uuid.size : 0u,
                           request != nullptr ? uuid_word(request->att_uuid) : 0ul,
                           request != nullptr ? (unsigned)request->property : 0u,
                           request != nullptr ? (unsigned)request->data_len : 0u,
                           request != nullptr ? (unsigned)request->config_bitmap : 0u)) {
        NetprocBleUuid type;
        if (request == nullptr || !to_controller(request->att_uuid, &type)) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            // Turns the token back into the start handle; the narrowing loses nothing, since the
            // value began as a uint16_t.
            status = netproc_ble_add_attribute((uint16_t)(uintptr_t)request->serv_handler, request->handle,
                                               &type, request->property, request->data, request->data_len,
                                               request->config_bitmap);
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_get_local_att_value", true, "handle=%u", (unsigned)handle)) {
        if (response == nullptr) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            // Zeroed before the read, so handle and data_len stay 0 when the controller reports an
            // error.
            memset(response, 0, sizeof *response);
            uint16_t length = 0;
            // No capacity is passed, so response->data has to hold the longest value the
            // controller can return.
            status = netproc_ble_get_value(handle, response->data, &length);
            if (status == NETPROC_BLE_OK) {
                response->handle = handle;
                response->data_len = length;
            }
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

// Logs the handle and length but not the bytes, and gives the controller data before length, the
// reverse of its own parameters.
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_set_local_att_value", true, "handle=%u length=%u",
                           (unsigned)handle, (unsigned)data_len)) {
        status = netproc_ble_set_value(handle, data, data_len);
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

}  // extern "C"
