// The phone's side of the BLE controller (netproc_ble.h): what the scripted central on the air does, its
// scan, connection, ATT requests and pairing, as ble.sock asks for them (netproc_ble_phone.cpp), and the
// sink that takes the controller's messages to it.
#include <string.h>

#include <chrono>
#include <mutex>

#include "chip_sdk/rsi_ble.h"
#include "netproc/netproc_ble.h"
#include "netproc_ble_internal.h"

using namespace netproc_ble_internal;

namespace {

constexpr uint16_t kPhoneMtu = 247;       // a phone's usual ATT_MTU (a 251-octet PDU less the L2CAP header)
constexpr uint8_t kPropertyWrite = 0x08;  // a characteristic property: Write Requests taken
constexpr uint16_t kAttWriteNotPermitted = 0x03;  // the ATT error code

// The phone's own clock: how long a request has waited is the phone's view, not the device's.
uint64_t host_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

// The common start of a call on the link: it holds the lock to the end of the calling function, or
// returns from that function when there is no link. post_after must be declared before lk, since
// destructors run in reverse: the lock is released first, and only then does ~PostAfter announce
// the queued events. In a firmware context that step takes g.lock itself, so the other order would
// lock the mutex twice on one thread.
#define PHONE_CONNECTED_OR_FAIL()                     \
    PostAfter post_after;                             \
    std::lock_guard<std::mutex> lk(g.lock);           \
    if (!g.running) return NetprocBlePhoneNotRunning; \
    if (!g.link.connected) return NetprocBlePhoneNotConnected

extern "C" {

// The sink runs with g.lock held, so it must not call back into functions that take this lock. A
// null sink drops the messages. Neither power-on nor a stop clears it, so it can be set once
// before the radio starts.
void netproc_ble_phone_set_sink(NetprocBlePhoneSink sink, void* context) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.sink = sink;
    g.sink_context = context;
}

// The texts are string literals, which the caller must not free. The return after the switch
// answers values outside the enumeration.
const char* netproc_ble_phone_reason(NetprocBlePhoneStatus status) {
    switch (status) {
        case NetprocBlePhoneOk:
            return "ok";
        case NetprocBlePhoneNotRunning:
            return "the radio is off";
        case NetprocBlePhoneNotAdvertising:
            return "the device is not advertising";
        case NetprocBlePhoneRefused:
            return "the device's filter policy refused the connection";
        case NetprocBlePhoneConnected:
            return "already connected";
        case NetprocBlePhoneNotConnected:
            return "not connected";
        case NetprocBlePhoneNoAttribute:
            return "no attribute at this handle";
        case NetprocBlePhoneBadValue:
            return "value out of range";
        case NetprocBlePhoneBusy:
            return "a request of this kind is outstanding";
        case NetprocBlePhoneNothingPending:
            return "nothing awaits this";
        case NetprocBlePhoneNotPaired:
            return "the link is not encrypted";
    }
    return "unknown";
}

// With overlap on, a Write Request is taken while another still waits, and the newer one replaces
// the pending handle and value. The setting outlives a restart of the radio, as clear_locked
// leaves it alone.
void netproc_ble_phone_set_overlapping_writes(bool overlap) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.phone_overlaps = overlap;
}

// A device that is on but silent is not an error: the result is Ok with advertising false and the
// rest zero. Advertising of a type other than connectable is still seen, with connectable false.
NetprocBlePhoneStatus netproc_ble_phone_scan(NetprocBleScan* out) {
    memset(out, 0, sizeof *out);
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NetprocBlePhoneNotRunning;
    out->advertising = g.advertising;
    if (!g.advertising) return NetprocBlePhoneOk;
    out->connectable = g.adv.adv_type == RSI_BLE_ADV_TYPE_CONNECTABLE;
    out->filter_type = g.adv.filter_type;
    memcpy(out->address, g.adv_address, 6);
    out->address_type = g.adv_address_type;
    memcpy(out->data, g.adv_data, g.adv_length);
    out->length = g.adv_length;
    memcpy(out->scan_response, g.scan_rsp, g.scan_rsp_length);
    out->scan_response_length = g.scan_rsp_length;
    return NetprocBlePhoneOk;
}

// Turns the running advertising into the one link. The phone's address is resolved first, then
// filtered, and only an accepted phone changes any state, so a refused one leaves the device
// advertising.
NetprocBlePhoneStatus netproc_ble_phone_connect(const NetprocBlePhone* phone) {
    PostAfter post_after;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NetprocBlePhoneNotRunning;
    if (g.link.connected) return NetprocBlePhoneConnected;
    if (!g.advertising || g.adv.adv_type != RSI_BLE_ADV_TYPE_CONNECTABLE)
        return NetprocBlePhoneNotAdvertising;
    // The identity behind a resolvable private address, when the resolving list knows the phone.
    uint8_t identity[6];
    uint8_t identity_type = phone->address_type;
    memcpy(identity, phone->address, 6);
    bool resolved = false;
    // If no entry's peer IRK fits, identity keeps the private address as the phone gave it, and
    // the filter and the connection record go by that.
    if (g.resolution && is_rpa(phone->address, phone->address_type)) {
        for (size_t i = 0; i < g.resolving_count && !resolved; ++i) {
            if (resolves(g.resolving[i].peer_irk, phone->address)) {
                memcpy(identity, g.resolving[i].address, 6);
                identity_type = g.resolving[i].type;
                resolved = true;
            }
        }
    }
    // Bit 0x02 of the filter type is the one that concerns connections: 2 and 3 ask the accept
    // list, 0 and 1 let any phone in. The list is searched by identity, which is why resolving has
    // to come before this.
    if ((g.adv.filter_type & 2) != 0 && !accepted_locked(identity, identity_type))
        return NetprocBlePhoneRefused;
    g.advertising = false;  // connectable advertising ends with the connection
    Link& l = g.link;
    // Starting from a fresh Link drops a pending write, indication or pairing that belonged to an
    // earlier connection.
    l = Link{};
    l.connected = true;
    memcpy(l.peer, identity, 6);
    l.peer_type = identity_type;
    l.mtu = kDefaultMtu;
    l.rssi = phone->rssi;
    l.phone_mtu = kPhoneMtu;
    // Units of 1.25 ms and 10 ms: an interval of 30 ms and a supervision time-out of 4 s. The
    // record below repeats both numbers, so they must change together.
    l.conn_interval = 24;
    l.supervision_timeout = 400;
    // Every link starts with notifications and indications off, also for a phone that paired
    // before; it has to write the CCCDs again.
    reset_cccds_locked();
    rsi_ble_event_enhance_conn_status_t record = {};
    record.dev_addr_type = identity_type;
    memcpy(record.dev_addr, identity, 6);
    // The firmware gets the private address only next to a resolved identity; otherwise the field
    // stays zero.
    if (resolved) memcpy(record.peer_resolvlable_addr, phone->address, 6);
    record.role = 1;  // the device is the peripheral
    record.conn_interval = 24;
    record.supervision_timeout = 400;
    post_locked(NetprocBleEvtConnected, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

// The reason goes to the firmware's event and to the sink alike, so the phone's side also gets a
// disconnected message for a link it ended itself.
NetprocBlePhoneStatus netproc_ble_phone_disconnect(uint16_t reason) {
    PHONE_CONNECTED_OR_FAIL();
    phone_disconnected_locked(reason);
    return NetprocBlePhoneOk;
}

// The phone's MTU request is applied directly, cut to kMaxMtu. phone_mtu can rise here but not
// fall: after a request for 100 it is still 247, and that remains the phone's limit in a later
// netproc_ble_mtu_exchange.
NetprocBlePhoneStatus netproc_ble_phone_mtu(uint16_t mtu) {
    if (mtu < kDefaultMtu) return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    g.link.mtu = mtu < kMaxMtu ? mtu : kMaxMtu;
    if (g.link.mtu > g.link.phone_mtu) g.link.phone_mtu = g.link.mtu;
    mtu_changed_locked();
    return NetprocBlePhoneOk;
}

// The feature bits are kept in the link because netproc_ble_set_phy and
// netproc_ble_set_data_length decide by them. They have to arrive before those calls to have an
// effect on them.
NetprocBlePhoneStatus netproc_ble_phone_features(const uint8_t features[8]) {
    PHONE_CONNECTED_OR_FAIL();
    memcpy(g.link.features, features, 8);
    rsi_ble_event_remote_features_t record = {};
    memcpy(record.remote_dev_addr, g.link.peer, 6);
    memcpy(record.remote_features, features, 8);
    post_locked(NetprocBleEvtRemoteFeatures, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

// The limits are those of LE data length extension, 27 to 251 octets and 328 to 17040
// microseconds. The phone's one pair of numbers is reported for both directions, and the link
// keeps no copy.
NetprocBlePhoneStatus netproc_ble_phone_data_length(uint16_t tx_octets, uint16_t tx_time) {
    if (tx_octets < 27 || tx_octets > 251 || tx_time < 328 || tx_time > 17040) return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    rsi_ble_event_data_length_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.MaxTxOctets = tx_octets;
    record.MaxTxTime = tx_time;
    record.MaxRxOctets = tx_octets;
    record.MaxRxTime = tx_time;
    post_locked(NetprocBleEvtDataLength, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

// The limits in time: intervals from 7.5 ms (6 units of 1.25 ms) to 4 s, and time-outs from 100 ms
// (10 units of 10 ms) to 32 s.
NetprocBlePhoneStatus netproc_ble_phone_conn_update(uint16_t interval, uint16_t latency, uint16_t timeout) {
    if (interval < 6 || interval > 3200 || latency > 499 || timeout < 10 || timeout > 3200)
        return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    conn_updated_locked(interval, latency, timeout);
    return NetprocBlePhoneOk;
}

// Answered from the attribute table without an event to the firmware. A Write Request still
// waiting for its response does not show here yet. The whole stored value is copied, so out must
// have room for it.
NetprocBlePhoneStatus netproc_ble_phone_read(uint16_t handle, uint8_t* out, uint16_t* length) {
    PHONE_CONNECTED_OR_FAIL();
    const NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NetprocBlePhoneNoAttribute;
    memcpy(out, a->value, a->length);
    *length = a->length;
    return NetprocBlePhoneOk;
}

// A Write Command changes the attribute at once. A Write Request is only parked in the link until
// the firmware answers with netproc_ble_write_response, which stores it, or
// netproc_ble_write_error, which drops it. The firmware gets the same event for both, told apart
// by pkt_type.
NetprocBlePhoneStatus netproc_ble_phone_write(uint16_t handle, const uint8_t* data, uint16_t length,
                                              bool with_response) {
    PHONE_CONNECTED_OR_FAIL();
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NetprocBlePhoneNoAttribute;
    // Three octets of each ATT write are the opcode and the handle, so at an MTU of 247 at most
    // 244 octets of value fit.
    if (length > g.link.mtu - 3u || length > RSI_DEV_ATT_LEN) return NetprocBlePhoneBadValue;
    // ATT allows one request at a time; commands may follow one another freely.
    if (with_response && g.link.pending_write != 0 && !g.phone_overlaps) return NetprocBlePhoneBusy;
    // The controller's own services are its own to answer for: a Write Request to an attribute there that
    // may not be written is refused with Write Not Permitted (Bluetooth Core 5.3, Vol 3, Part F, 3.4.1.1),
    // and the firmware, which knows none of those handles, never hears of it.
    if (with_response && handle <= NETPROC_BLE_OWN_LAST_HANDLE && (a->property & kPropertyWrite) == 0) {
        // The call itself returns Ok, since the request did reach the device; the refusal comes to
        // the phone through the sink, like any other write response.
        tell_phone_locked(NetprocBlePhoneWriteResponse, handle, kAttWriteNotPermitted);
        return NetprocBlePhoneOk;
    }
    if (with_response) {
        // Zero is not a valid attribute handle, so pending_write also serves as the flag that a
        // request is waiting.
        g.link.pending_write = handle;
        g.link.pending_write_sent_ms = host_ms();
        memcpy(g.link.pending_value, data, length);
        g.link.pending_length = length;
    } else {
        memcpy(a->value, data, length);
        a->length = length;
    }
    rsi_ble_event_write_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    // Type 2 tells the firmware that the phone waits for a response, type 1 that it does not.
    record.pkt_type = with_response ? 2 : 1;
    // Low octet first: handle 0x0123 becomes 0x23, 0x01.
    record.handle[0] = (uint8_t)handle;
    record.handle[1] = (uint8_t)(handle >> 8);
    record.length = (uint8_t)length;
    memcpy(record.att_value, data, length);
    post_locked(NetprocBleEvtWrite, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

// Tells how long the firmware has left a Write Request unanswered. On false, neither output is
// touched. The age comes from a steady host clock, so changes of the wall clock do not disturb it.
bool netproc_ble_phone_outstanding_write(uint16_t* handle, uint32_t* age_ms) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running || !g.link.connected || g.link.pending_write == 0) return false;
    *handle = g.link.pending_write;
    *age_ms = uint32_t(host_ms() - g.link.pending_write_sent_ms);
    return true;
}

// Clearing pending_indication is what allows the next indication; until then netproc_ble_indicate
// answers NETPROC_BLE_IN_PROGRESS.
NetprocBlePhoneStatus netproc_ble_phone_confirm(void) {
    PHONE_CONNECTED_OR_FAIL();
    if (g.link.pending_indication == 0) return NetprocBlePhoneNothingPending;
    g.link.pending_indication = 0;
    rsi_ble_set_att_resp_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    post_locked(NetprocBleEvtIndicationConfirm, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

// The first half of pairing: the phone's wishes and identity are parked in the link, and the
// firmware is asked to answer. netproc_ble_pair_response does the rest, including the failure when
// fail is set, so nothing is encrypted yet on return.
NetprocBlePhoneStatus netproc_ble_phone_pair(bool secure_connections, const uint8_t identity[6],
                                             uint8_t identity_type, const uint8_t irk[16], bool fail) {
    if (identity_type > 1) return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    if (g.link.pairing || g.link.ltk_requested) return NetprocBlePhoneBusy;
    Link& l = g.link;
    l.pairing = true;
    l.pairing_fails = fail;
    l.pairing_sc = secure_connections;
    memcpy(l.phone_identity, identity, 6);
    l.phone_identity_type = identity_type;
    memcpy(l.phone_irk, irk, 16);
    rsi_bt_event_smp_resp_t record = {};
    memcpy(record.dev_addr, l.peer, 6);
    // Capability 3 is NoInputNoOutput, which leads to Just Works. The distribution masks 0x03 ask
    // for encryption and identity keys from both sides.
    record.io_cap = 3;
    record.auth_req = secure_connections ? 0x09 : 0x01;  // bonding, SC flag
    record.min_req_key_size = 16;
    record.ini_key_distribution = 0x03;
    record.resp_key_distribution = 0x03;
    post_locked(NetprocBleEvtSmpResponse, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_encrypt(const uint8_t ltk[16], uint16_t ediv, const uint8_t rand[8]) {
    PHONE_CONNECTED_OR_FAIL();
    if (g.link.pairing || g.link.ltk_requested) return NetprocBlePhoneBusy;
    Link& l = g.link;
    l.ltk_requested = true;
    l.offered = Keys{};
    l.offered.valid = true;
    memcpy(l.offered.ltk, ltk, 16);
    l.offered.ediv = ediv;
    memcpy(l.offered.rand, rand, 8);
    rsi_bt_event_le_ltk_request_t record = {};
    memcpy(record.dev_addr, l.peer, 6);
    record.localediv = ediv;
    memcpy(record.localrand, rand, 8);
    record.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtLtkRequest, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

}  // extern "C"
