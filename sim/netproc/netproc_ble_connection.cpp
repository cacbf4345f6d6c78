// The BLE controller's one connection (netproc_ble.h): the device's side of its ATT (writes, notifications,
// indications, MTU) and SMP (pairing, encryption) bookkeeping, and its link-layer updates.
#include <string.h>

#include <mutex>

#include "chip_sdk/rsi_ble.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_info.h"
#include "netproc_ble_internal.h"

namespace netproc_ble_internal {

namespace {

// Finds the CCCD only directly behind the value, for example at 11 for a value at 10. The
// service_start check keeps the last value of one service from being matched with an attribute of
// the next. Null means that the value has no CCCD in that place.
NetprocBleAttribute* cccd_of_locked(uint16_t value_handle) {
    NetprocBleAttribute* value = find_locked(value_handle);
    NetprocBleAttribute* next = find_locked((uint16_t)(value_handle + 1));
    if (value == nullptr || next == nullptr || next->service_start != value->service_start ||
        !is_uuid16(next->type, 0x2902))
        return nullptr;
    return next;
}

// A value the device sends the connected peer (a notification, or an indication the phone must confirm
// before the next): it becomes handle's local value, cut where ATT cuts it, at the link's ATT_MTU - 3.
int32_t send_value(NetprocBlePhoneEventKind kind, const uint8_t peer[6], uint16_t handle, const uint8_t* data,
                   uint16_t length) {
    if (length > NETPROC_BLE_VALUE_MAX || (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    const bool indication = kind == NetprocBlePhoneIndication;
    // Checked before anything is stored, so a refused indication leaves the attribute's value as
    // it was.
    if (indication && g.link.pending_indication != 0) return NETPROC_BLE_IN_PROGRESS;
    // At an ATT_MTU of 100, a value of 120 octets goes out as 97. The caller is not told of the
    // cut; the result is still NETPROC_BLE_OK.
    if (length > g.link.mtu - 3u) length = (uint16_t)(g.link.mtu - 3u);
    memcpy(a->value, data, length);
    a->length = length;
    if (indication) g.link.pending_indication = handle;
    NetprocBlePhoneEvent event = {};
    event.kind = kind;
    event.handle = handle;
    event.length = length;
    memcpy(event.value, data, length);
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

}  // namespace

// Only the copy sent to the phone is cut to the MTU; the stored value stays whole. This path asks
// the CCCD first, whereas send_value sends without looking at it. Without a link or a subscription
// it does nothing.
void notify_phone_locked(const NetprocBleAttribute& value) {
    const NetprocBleAttribute* cccd = cccd_of_locked(value.handle);
    if (!g.link.connected || cccd == nullptr || (cccd->value[0] & 0x01) == 0) return;
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneNotification;
    event.handle = value.handle;
    event.length = value.length < g.link.mtu - 3u ? value.length : (uint16_t)(g.link.mtu - 3u);
    memcpy(event.value, value.value, event.length);
    tell_phone_locked(event);
}

// Two zero octets switch both notifications and indications off. The length is set as well, so a
// phone that reads the descriptor gets the two octets a CCCD has.
void reset_cccds_locked() {
    for (size_t i = 0; i < g.count; ++i) {
        NetprocBleAttribute& a = g.attributes[i];
        if (is_uuid16(a.type, 0x2902)) {
            memset(a.value, 0, sizeof a.value);
            a.length = 2;
        }
    }
}

// The one way a link ends, whichever side or cause ends it. g.bond is kept, and advertising does
// not resume by itself: the firmware has to start it again. When the radio stops, g.running is
// already false, so post_locked drops the firmware's event and only the phone's side hears of it.
void phone_disconnected_locked(uint16_t reason) {
    rsi_ble_event_disconnect_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.dev_type = g.link.peer_type;
    // The record has to be filled before this line, which wipes the peer's address together with
    // any pending write, indication or pairing.
    g.link = Link{};
    reset_cccds_locked();
    post_locked(NetprocBleEvtDisconnected, reason, &record, sizeof record);
    tell_phone_locked(NetprocBlePhoneDisconnected, 0, reason);
}

// The match is against the address stored at connection, which is the identity when a private
// address was resolved. The firmware therefore has to pass the dev_addr of the connected event. A
// null peer matches nothing.
bool is_peer_locked(const uint8_t* peer) {
    return peer != nullptr && g.link.connected && same_address(peer, g.link.peer);
}

// Call it after g.link.mtu is set: both the firmware's event and the phone's message take the
// value from there.
void mtu_changed_locked() {
    rsi_ble_event_mtu_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.mtu_size = g.link.mtu;
    post_locked(NetprocBleEvtMtu, 0, &record, sizeof record);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneMtu;
    event.mtu = g.link.mtu;
    tell_phone_locked(event);
}

// Shared by the phone's request and the device's own. The new values apply at once and are
// reported by an event to the firmware; the sink gets no message.
void conn_updated_locked(uint16_t interval, uint16_t latency, uint16_t timeout) {
    rsi_ble_event_conn_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.conn_interval = interval;
    record.conn_latency = latency;
    record.timeout = timeout;
    g.link.conn_interval = interval;
    g.link.conn_latency = latency;
    g.link.supervision_timeout = timeout;
    post_locked(NetprocBleEvtConnUpdate, 0, &record, sizeof record);
}

}  // namespace netproc_ble_internal

using namespace netproc_ble_internal;

extern "C" {

// A second call finds no link any more and returns NETPROC_BLE_NOT_CONNECTED.
int32_t netproc_ble_disconnect(const uint8_t peer[6]) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // The device ends the link: local host terminated (0x16).
    phone_disconnected_locked(0x16);
    return NETPROC_BLE_OK;
}

// Completes the parked Write Request: only now does the phone's value enter the attribute, where
// reads can see it. The caller gives no handle, as at most one request is held at a time.
int32_t netproc_ble_write_response(const uint8_t peer[6]) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (g.link.pending_write == 0) return NETPROC_BLE_NO_REQUEST;
    const uint16_t handle = g.link.pending_write;
    g.link.pending_write = 0;
    NetprocBleAttribute* a = find_locked(handle);
    // The phone gets its response even if the attribute is not found, so that its request does not
    // stay open.
    if (a != nullptr) {
        memcpy(a->value, g.link.pending_value, g.link.pending_length);
        a->length = g.link.pending_length;
    }
    tell_phone_locked(NetprocBlePhoneWriteResponse, handle);
    return NETPROC_BLE_OK;
}

// Refuses the parked request. The attribute keeps its earlier value, as the phone's data never
// left the link. The handle must be that of the waiting request; any other leaves the request
// waiting.
int32_t netproc_ble_write_error(const uint8_t peer[6], uint16_t handle, uint8_t error) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (g.link.pending_write == 0 || g.link.pending_write != handle) return NETPROC_BLE_NO_REQUEST;
    g.link.pending_write = 0;
    tell_phone_locked(NetprocBlePhoneWriteResponse, handle, error);
    return NETPROC_BLE_OK;
}

// One at a time: a further indication is refused until netproc_ble_phone_confirm or the end of the
// link clears the pending one.
int32_t netproc_ble_indicate(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length) {
    return send_value(NetprocBlePhoneIndication, peer, handle, data, length);
}

int32_t netproc_ble_set_phy(const uint8_t peer[6], uint8_t tx_phy, uint8_t rx_phy) {
    if (tx_phy < 1 || tx_phy > 3 || rx_phy < 1 || rx_phy > 3) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // A peer without LE 2M (feature bit 8) stays on 1M.
    const bool has_2m = (g.link.features[1] & 0x01) != 0;
    rsi_ble_event_phy_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    // Each direction is decided on its own, and only a wish for 2M is lowered: tx 2 and rx 3 with
    // a peer lacking 2M give 1 and 3.
    record.TxPhy = (tx_phy == 2 && !has_2m) ? 1 : tx_phy;
    record.RxPhy = (rx_phy == 2 && !has_2m) ? 1 : rx_phy;
    post_locked(NetprocBleEvtPhyUpdate, 0, &record, sizeof record);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhonePhy;
    event.tx_phy = record.TxPhy;
    event.rx_phy = record.RxPhy;
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_data_length(const uint8_t peer[6], uint16_t tx_octets, uint16_t tx_time) {
    if (tx_octets < 27 || tx_octets > 251 || tx_time < 328 || tx_time > 17040)
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // Bit 5 of the feature mask is LE Data Packet Length Extension. A peer without it stays at 27
    // octets and 328 microseconds in both directions, whatever was asked. With it, the request
    // sets only the transmit side, and receiving is reported at the maximum.
    const bool has_dle = (g.link.features[0] & 0x20) != 0;
    rsi_ble_event_data_length_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.MaxTxOctets = has_dle ? tx_octets : 27;
    record.MaxTxTime = has_dle ? tx_time : 328;
    record.MaxRxOctets = has_dle ? 251 : 27;
    record.MaxRxTime = has_dle ? 17040 : 328;
    post_locked(NetprocBleEvtDataLength, 0, &record, sizeof record);
    // The message has no field of its own for this: the transmit octets travel in the event's
    // reason.
    tell_phone_locked(NetprocBlePhoneDataLength, 0, record.MaxTxOctets);
    return NETPROC_BLE_OK;
}

// The mode and count are checked and then dropped; the simulated link behaves the same with any of
// them.
int32_t netproc_ble_set_buffer_mode(const uint8_t peer[6], uint8_t mode, uint8_t count) {
    if (mode > 1 || count == 0) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    return is_peer_locked(peer) ? NETPROC_BLE_OK : NETPROC_BLE_NOT_CONNECTED;
}

// The value is the one the phone gave when it connected, not a measurement.
int32_t netproc_ble_rssi(const uint8_t peer[6], int8_t* rssi) {
    if (rssi == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    *rssi = g.link.rssi;
    return NETPROC_BLE_OK;
}

// Needs no confirmation, so notifications may follow one another without waiting, also while an
// indication is pending.
int32_t netproc_ble_notify(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length) {
    return send_value(NetprocBlePhoneNotification, peer, handle, data, length);
}

int32_t netproc_ble_mtu_exchange(const uint8_t peer[6], uint16_t mtu) {
    if (mtu < kDefaultMtu || mtu > kMaxMtu) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // Both sides use the smaller of the two (Bluetooth Core 5.3 Vol 3 Part F 3.4.2.2).
    g.link.mtu = mtu < g.link.phone_mtu ? mtu : g.link.phone_mtu;
    mtu_changed_locked();
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_conn_params_update(const uint8_t peer[6], uint16_t interval_min, uint16_t interval_max,
                                       uint16_t latency, uint16_t timeout) {
    // The ranges of the LE Connection Update command (Bluetooth Core 5.3 Vol 4 Part E 7.8.18).
    if (interval_min < 6 || interval_max > 3200 || interval_min > interval_max || latency > 499 ||
        timeout < 10 || timeout > 3200)
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // The phone always agrees, and to the longest interval of the range: 24 to 40 gives 40, which
    // is 50 ms.
    conn_updated_locked(interval_max, latency, timeout);
    return NETPROC_BLE_OK;
}

// The second half of pairing, after netproc_ble_phone_pair. On success the firmware gets two
// events, first encryption started and then the security keys, and the phone one message with the
// keys it needs to come back later. The I/O capability is only checked for range and does not
// change the method.
int32_t netproc_ble_pair_response(const uint8_t peer[6], uint8_t io_capability, uint8_t mitm) {
    (void)mitm;
    if (io_capability > 4) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (!g.link.pairing) return NETPROC_BLE_NO_REQUEST;
    Link& l = g.link;
    // Cleared for success and failure alike, so a second answer gets NETPROC_BLE_NO_REQUEST and
    // the phone may try to pair again.
    l.pairing = false;
    if (l.pairing_fails) {
        // The phone gives up after the device's answer (unspecified reason, 0x08).
        rsi_bt_event_smp_failed_t failed = {};
        memcpy(failed.dev_addr, l.peer, 6);
        failed.status = 0x08;
        post_locked(NetprocBleEvtSmpFailed, 0x08, &failed, sizeof failed);
        tell_phone_locked(NetprocBlePhonePairingFailed, 0, 0x08);
        return NETPROC_BLE_OK;
    }
    // Just Works: the controller makes the keys. Secure Connections derives one LTK for both sides with
    // EDIV and Rand zero; legacy pairing distributes the device's LTK with its EDIV and Rand.
    Keys keys = {};
    keys.valid = true;
    keys.secure_connections = l.pairing_sc;
    fill_random(keys.ltk, 16);
    if (!l.pairing_sc) {
        keys.ediv = (uint16_t)g.random();
        fill_random(keys.rand, 8);
    }
    // The bond lies outside g.link, so it survives a disconnection; stopping the radio clears it.
    g.bond = keys;
    l.encrypted = true;
    l.offered = keys;
    rsi_bt_event_encryption_enabled_t enc = {};
    memcpy(enc.dev_addr, l.peer, 6);
    enc.enabled = 1;
    enc.sc_enable = keys.secure_connections ? 1 : 0;
    enc.localediv = keys.ediv;
    memcpy(enc.localrand, keys.rand, 8);
    memcpy(enc.localltk, keys.ltk, 16);
    enc.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtEncryptStarted, 0, &enc, sizeof enc);
    rsi_bt_event_le_security_keys_t k = {};
    memcpy(k.dev_addr, l.peer, 6);
    memcpy(k.local_irk, g.local_irk, 16);
    memcpy(k.remote_irk, l.phone_irk, 16);
    if (!keys.secure_connections) {
        // The phone's own LTK for the reverse direction, never used by a peripheral.
        k.remote_ediv = (uint16_t)g.random();
        fill_random(k.remote_rand, 8);
        fill_random(k.remote_ltk, 16);
    }
    // dev_addr is the address the link goes by, Identity_addr the one the phone gave for pairing.
    // They differ when it connected with a private address that no list entry resolved, so the
    // firmware needs both to know the phone again.
    k.Identity_addr_type = l.phone_identity_type;
    memcpy(k.Identity_addr, l.phone_identity, 6);
    k.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtSecurityKeys, 0, &k, sizeof k);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhonePaired;
    event.secure_connections = keys.secure_connections;
    // The phone's side keeps these and later hands the LTK, EDIV and Rand to
    // netproc_ble_phone_encrypt. The IRK lets it recognise the device behind a resolvable address.
    memcpy(event.ltk, keys.ltk, 16);
    event.ediv = keys.ediv;
    memcpy(event.rand, keys.rand, 8);
    memcpy(event.irk, g.local_irk, 16);
    netproc_info_get_ble_address(event.identity);
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

// Answers netproc_ble_phone_encrypt in one of three ways: no key, a wrong key or the right key.
// The reply is compared with the key the phone offered on this link, not with g.bond, so the
// firmware's own key storage is what gets tested.
int32_t netproc_ble_ltk_reply(const uint8_t peer[6], uint8_t reply_type, const uint8_t ltk[16]) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (!g.link.ltk_requested) return NETPROC_BLE_NO_REQUEST;
    Link& l = g.link;
    l.ltk_requested = false;
    if ((reply_type & 0x01) == 0 || ltk == nullptr) {
        // Negative reply: the phone hears PIN or key missing (0x06) and stays unencrypted.
        tell_phone_locked(NetprocBlePhoneEncryptionFailed, 0, 0x06);
        return NETPROC_BLE_OK;
    }
    if (memcmp(ltk, l.offered.ltk, 16) != 0) {
        // Different keys on the two sides: the link fails its MIC check and drops (0x3D).
        tell_phone_locked(NetprocBlePhoneEncryptionFailed, 0, 0x3D);
        phone_disconnected_locked(0x3D);
        return NETPROC_BLE_OK;
    }
    l.encrypted = true;
    rsi_bt_event_encryption_enabled_t enc = {};
    memcpy(enc.dev_addr, l.peer, 6);
    enc.enabled = 1;
    // Bit 0x80 of the reply type marks a Secure Connections key: 0x81 is a positive reply with
    // such a key, 0x01 one with a legacy key. The flag is taken from the firmware as given.
    enc.sc_enable = (reply_type & 0x80) != 0 ? 1 : 0;
    enc.localediv = l.offered.ediv;
    memcpy(enc.localrand, l.offered.rand, 8);
    memcpy(enc.localltk, ltk, 16);
    enc.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtEncryptStarted, 0, &enc, sizeof enc);
    tell_phone_locked(NetprocBlePhoneEncrypted);
    return NETPROC_BLE_OK;
}

}  // extern "C"
