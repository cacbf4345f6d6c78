// The simulated network processor's BLE controller (netproc_ble.h): its attribute database, advertising,
// lists, the one connection with its ATT and SMP bookkeeping, and the event queue towards the SDK's
// callbacks. Host memory under one mutex, fixed in size; nothing is allocated while the firmware runs.
//
// Decisions a real stack makes its own way: a local value update notifies the phone when its CCCD (the
// attribute after the value) has bit 0x01; properties are not enforced on the phone's writes (the
// firmware's checks are what is tested); long writes and the peer's connection parameter requests are not
// modelled; a reconnection's encryption-started record repeats the pairing's key and flags; RPAs are made
// at each advertising start (the 900 s rotation is longer than any run here).
#include "netproc/netproc_ble.h"

#include <string.h>

#include <mutex>
#include <random>

#include "mbedtls/aes.h"
#include "chip_sdk/rsi_ble.h"
#include "netproc/netproc_info.h"
#include "vcpu/vcpu.h"

#include "FreeRTOS.h"
#include "netproc/netproc.h"
#include "netproc_internal.h"
#include "task.h"

namespace {

constexpr size_t kEvents = 32;
constexpr size_t kAcceptMax = 8;
constexpr size_t kResolvingMax = 4;
constexpr uint16_t kDefaultMtu = 23;
constexpr uint16_t kMaxMtu = 517;
constexpr int32_t kConnectionExists = 0x4E0D;
constexpr uint16_t kPhoneMtu = 247;  // a phone's usual ATT_MTU (a 251-octet PDU less the L2CAP header)

struct ListEntry {
    uint8_t type;
    uint8_t address[6];
    uint8_t peer_irk[16];
    uint8_t local_irk[16];
};

struct Keys {
    bool valid;
    bool secure_connections;
    uint8_t ltk[16];
    uint16_t ediv;
    uint8_t rand[8];
};

struct Link {
    bool connected;
    uint8_t peer[6];  // what the firmware names the peer by: the identity when resolved
    uint8_t peer_type;
    uint8_t features[8];
    uint16_t mtu;
    bool encrypted;
    uint16_t pending_write;   // a Write Request awaiting the device's response
    uint16_t pending_length;  // its value, stored when the device accepts it
    uint8_t pending_value[NETPROC_BLE_VALUE_MAX];
    uint16_t pending_indication;  // an indication awaiting the phone's confirmation
    bool pairing;                 // the phone asked to pair; the device has not answered
    bool pairing_fails;
    bool pairing_sc;
    uint8_t phone_identity[6];
    uint8_t phone_identity_type;
    uint8_t phone_irk[16];
    bool ltk_requested;  // the phone asked for encryption; the device has not answered
    Keys offered;        // the key the phone encrypts with
    int8_t rssi;         // what the controller measures of the phone
    uint16_t phone_mtu;  // the largest ATT_MTU the phone takes (its own request raises it)
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t supervision_timeout;
};

struct Ble {
    std::mutex lock;
    bool running;
    bool without_appearance;
    bool phone_overlaps;  // the phone sends Write Requests without waiting for the answers
    NetprocBleAttribute attributes[NETPROC_BLE_ATTRIBUTES_MAX];
    size_t count;  // kept in handle order
    uint16_t last_handle;
    // Identity and advertising.
    char name[64];
    uint8_t random_address[6];
    uint8_t local_irk[16];
    uint8_t adv_data[31];
    uint8_t adv_length;
    uint8_t scan_rsp[31];
    uint8_t scan_rsp_length;
    bool advertising;
    NetprocBleAdvertising adv;
    uint8_t adv_address[6];
    uint8_t adv_address_type;
    ListEntry accept[kAcceptMax];
    size_t accept_count;
    ListEntry resolving[kResolvingMax];
    size_t resolving_count;
    bool resolution;
    Link link;
    Keys bond;  // what the last pairing gave this run (a reconnection's encryption record)
    NetprocBleEvent events[kEvents];
    size_t event_head;
    size_t event_count;
    size_t unposted;  // queued events the processor has not been told of yet
    std::mt19937 random{0x4B454C55u};
    NetprocBlePhoneSink sink;
    void* sink_context;
    NetprocBleTestState test;  // the running or last test; survives a processor stop
};

Ble g;

NetprocBleUuid uuid16(uint16_t value) {
    NetprocBleUuid uuid = {};
    uuid.size = 2;
    uuid.bytes[0] = (uint8_t)value;
    uuid.bytes[1] = (uint8_t)(value >> 8);
    return uuid;
}

bool is_uuid16(const NetprocBleUuid& uuid, uint16_t value) {
    return uuid.size == 2 && uuid.bytes[0] == (uint8_t)value && uuid.bytes[1] == (uint8_t)(value >> 8);
}

NetprocBleAttribute* find_locked(uint16_t handle) {
    for (size_t i = 0; i < g.count; ++i)
        if (g.attributes[i].handle == handle) return &g.attributes[i];
    return nullptr;
}

int32_t insert_locked(const NetprocBleAttribute& attribute) {
    if (attribute.handle == 0 || find_locked(attribute.handle) != nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (g.count == NETPROC_BLE_ATTRIBUTES_MAX) return NETPROC_BLE_DATABASE_FULL;
    size_t at = g.count;
    while (at > 0 && g.attributes[at - 1].handle > attribute.handle) {
        g.attributes[at] = g.attributes[at - 1];
        --at;
    }
    g.attributes[at] = attribute;
    ++g.count;
    if (attribute.handle > g.last_handle) g.last_handle = attribute.handle;
    return NETPROC_BLE_OK;
}

void put_locked(uint16_t handle, uint16_t service, const NetprocBleUuid& type, uint8_t property,
                const uint8_t* data, uint16_t length) {
    NetprocBleAttribute a = {};
    a.handle = handle;
    a.service_start = service;
    a.type = type;
    a.property = property;
    a.length = length;
    if (length != 0) memcpy(a.value, data, length);
    insert_locked(a);
}

// A standard characteristic declaration: [properties, value handle LE, 16-bit UUID LE].
void put_declaration_locked(uint16_t handle, uint16_t service, uint8_t properties, uint16_t uuid) {
    const uint8_t value[5] = {properties, (uint8_t)(handle + 1), (uint8_t)((handle + 1) >> 8), (uint8_t)uuid,
                              (uint8_t)(uuid >> 8)};
    put_locked(handle, service, uuid16(0x2803), 0x02, value, sizeof value);
}

void clear_locked() {
    g.count = 0;
    g.last_handle = 0;
    memset(g.name, 0, sizeof g.name);
    memset(g.random_address, 0, sizeof g.random_address);
    memset(g.local_irk, 0, sizeof g.local_irk);
    g.adv_length = 0;
    g.scan_rsp_length = 0;
    g.advertising = false;
    g.adv = NetprocBleAdvertising{};
    g.accept_count = 0;
    g.resolving_count = 0;
    g.resolution = false;
    g.link = Link{};
    g.bond = Keys{};
    g.event_head = 0;
    g.event_count = 0;
    g.unposted = 0;
}

// The controller's own services, present before the firmware adds any.
void populate_locked() {
    clear_locked();
    const uint8_t gap[2] = {0x00, 0x18};
    const uint8_t gatt[2] = {0x01, 0x18};
    const char name[] = "KELU Pane";
    const uint8_t zero[4] = {0, 0, 0, 0};
    put_locked(1, 1, uuid16(0x2800), 0x02, gap, 2);
    put_declaration_locked(2, 1, 0x02, 0x2A00);
    put_locked(3, 1, uuid16(0x2A00), 0x02, (const uint8_t*)name, sizeof name - 1);
    if (!g.without_appearance) {
        put_declaration_locked(4, 1, 0x02, 0x2A01);
        put_locked(5, 1, uuid16(0x2A01), 0x02, zero, 2);
    }
    put_locked(6, 6, uuid16(0x2800), 0x02, gatt, 2);
    put_declaration_locked(7, 6, 0x20, 0x2A05);
    put_locked(8, 6, uuid16(0x2A05), 0x20, zero, 4);
    put_locked(9, 6, uuid16(0x2902), 0x0A, zero, 2);
    g.last_handle = NETPROC_BLE_OWN_LAST_HANDLE;
}

void ble_power_on() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = false;
    clear_locked();
    g.test = NetprocBleTestState{};
}

void test_ended_locked(uint32_t now);

void ble_on_start() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = true;
    populate_locked();
}

void phone_disconnected_locked(uint16_t reason);
void notify_phone_locked(const NetprocBleAttribute& value);

// Tells the processor of the queued events. Only on a context of the virtual CPU: a host thread (ble.sock's
// reader) hands this to the core as a posted event, since scheduling on the core from outside, or while
// holding the controller's lock that a running context may wait for, is not allowed.
void tell_processor(void* context) {
    (void)context;
    size_t n;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        n = g.unposted;
        g.unposted = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        NetprocEvent event = {};
        event.engine = NetprocEngineBle;
        netproc_post_event(&event);
    }
}

// Declared before a function's lock guard, so it runs after the lock is released.
struct PostAfter {
    ~PostAfter() {
        if (vcpu_in_firmware_context())
            tell_processor(nullptr);
        else
            vcpu_event_post(tell_processor, nullptr);
    }
};

void ble_on_stop() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = false;
    // The radio goes quiet: a connected phone loses its link as by a supervision time-out, and a test
    // ends.
    if (g.link.connected) phone_disconnected_locked(0x08);
    if (g.test.running) test_ended_locked(uint32_t(xTaskGetTickCount()));
    clear_locked();
}

}  // namespace

const NetprocEngine netproc_ble_engine = {"ble", ble_power_on, ble_on_start, ble_on_stop};

extern "C" {

int32_t netproc_ble_add_service(const NetprocBleUuid* uuid, uint16_t* start_handle) {
    if (uuid == nullptr || start_handle == nullptr || (uuid->size != 2 && uuid->size != 16))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    const uint16_t start = (uint16_t)(g.last_handle + 1);
    NetprocBleAttribute a = {};
    a.handle = start;
    a.service_start = start;
    a.type = uuid16(0x2800);
    a.property = 0x02;
    a.length = uuid->size;
    memcpy(a.value, uuid->bytes, uuid->size);
    const int32_t status = insert_locked(a);
    if (status == NETPROC_BLE_OK) *start_handle = start;
    return status;
}

int32_t netproc_ble_add_attribute(uint16_t service_start, uint16_t handle, const NetprocBleUuid* type,
                                  uint8_t property, const uint8_t* data, uint16_t length,
                                  uint8_t config_bitmap) {
    if (type == nullptr || (type->size != 2 && type->size != 16) || length > NETPROC_BLE_VALUE_MAX ||
        (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    // Only into a service the firmware added, after its declaration.
    const NetprocBleAttribute* service = find_locked(service_start);
    if (service == nullptr || !is_uuid16(service->type, 0x2800) ||
        service_start <= NETPROC_BLE_OWN_LAST_HANDLE || handle <= service_start)
        return NETPROC_BLE_INVALID_HANDLE;
    NetprocBleAttribute a = {};
    a.handle = handle;
    a.service_start = service_start;
    a.type = *type;
    a.property = property;
    a.config_bitmap = config_bitmap;
    if (is_uuid16(*type, 0x2803)) {
        // [properties, reserved, value handle LE, UUID of 2 or 16 bytes] -> the standard form.
        if ((length != 6 && length != 20) || data[1] != 0) return NETPROC_BLE_INVALID_PARAMETER;
        a.value[0] = data[0];
        memcpy(a.value + 1, data + 2, length - 2u);
        a.length = (uint16_t)(length - 1);
    } else {
        a.length = length;
        if (length != 0) memcpy(a.value, data, length);
    }
    return insert_locked(a);
}

int32_t netproc_ble_get_value(uint16_t handle, uint8_t* out, uint16_t* length) {
    if (out == nullptr || length == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    const NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    memcpy(out, a->value, a->length);
    *length = a->length;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t length) {
    if (length > NETPROC_BLE_VALUE_MAX || (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (length != 0) memcpy(a->value, data, length);
    a->length = length;
    notify_phone_locked(*a);
    return NETPROC_BLE_OK;
}

size_t netproc_ble_database(NetprocBleAttribute* out, size_t max) {
    std::lock_guard<std::mutex> lk(g.lock);
    for (size_t i = 0; i < g.count && i < max; ++i) out[i] = g.attributes[i];
    return g.count;
}

void netproc_ble_phone_set_overlapping_writes(bool overlap) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.phone_overlaps = overlap;
}

void netproc_ble_set_without_appearance(bool without) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.without_appearance = without;
}

}  // extern "C"

// ---- The link --------------------------------------------------------------------------------------------

namespace {

bool same_address(const uint8_t a[6], const uint8_t b[6]) {
    return memcmp(a, b, 6) == 0;
}

void fill_random(uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = (uint8_t)g.random();
}

bool all_zero(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

// Queues an SDK event; the processor is told once the lock is released (PostAfter), one processor event
// per record, so the order holds.
void post_locked(NetprocBleEventKind kind, uint16_t status, const void* record, size_t length) {
    if (!g.running || g.event_count == kEvents || length > NETPROC_BLE_EVENT_RECORD_MAX) return;
    NetprocBleEvent& e = g.events[(g.event_head + g.event_count) % kEvents];
    e.kind = kind;
    e.status = status;
    e.length = (uint16_t)length;
    memcpy(e.record, record, length);
    ++g.event_count;
    ++g.unposted;
}

void tell_phone_locked(const NetprocBlePhoneEvent& event) {
    if (g.sink != nullptr) g.sink(&event, g.sink_context);
}

void tell_phone_locked(NetprocBlePhoneEventKind kind, uint16_t handle = 0, uint16_t reason = 0) {
    NetprocBlePhoneEvent event = {};
    event.kind = kind;
    event.handle = handle;
    event.reason = reason;
    tell_phone_locked(event);
}

NetprocBleAttribute* cccd_of_locked(uint16_t value_handle) {
    NetprocBleAttribute* value = find_locked(value_handle);
    NetprocBleAttribute* next = find_locked((uint16_t)(value_handle + 1));
    if (value == nullptr || next == nullptr || next->service_start != value->service_start ||
        !is_uuid16(next->type, 0x2902))
        return nullptr;
    return next;
}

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

// CCCDs are per connection: a new connection starts with every one at 0.
void reset_cccds_locked() {
    for (size_t i = 0; i < g.count; ++i) {
        NetprocBleAttribute& a = g.attributes[i];
        if (is_uuid16(a.type, 0x2902)) {
            memset(a.value, 0, sizeof a.value);
            a.length = 2;
        }
    }
}

void phone_disconnected_locked(uint16_t reason) {
    rsi_ble_event_disconnect_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.dev_type = g.link.peer_type;
    g.link = Link{};
    reset_cccds_locked();
    post_locked(NetprocBleEvtDisconnected, reason, &record, sizeof record);
    tell_phone_locked(NetprocBlePhoneDisconnected, 0, reason);
}

bool is_peer_locked(const uint8_t* peer) {
    return peer != nullptr && g.link.connected && same_address(peer, g.link.peer);
}

void aes_msb(const uint8_t key_lsb[16], const uint8_t in_msb[16], uint8_t out_msb[16]) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = key_lsb[15 - i];
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in_msb, out_msb);
    mbedtls_aes_free(&aes);
}

// A resolvable private address from irk: prand in the upper three bytes (top bits 01), its hash below.
void make_rpa(const uint8_t irk[16], uint8_t out[6]) {
    const uint32_t prand = (((uint32_t)g.random() & 0x3FFFFFu) | 0x400000u);
    const uint32_t hash = netproc_ble_ah(irk, prand);
    for (int i = 0; i < 3; ++i) {
        out[i] = (uint8_t)(hash >> (8 * i));
        out[3 + i] = (uint8_t)(prand >> (8 * i));
    }
}

bool is_rpa(const uint8_t address[6], uint8_t type) {
    return type == 1 && (address[5] & 0xC0) == 0x40;
}

bool resolves(const uint8_t irk[16], const uint8_t address[6]) {
    if (all_zero(irk, 16)) return false;
    const uint32_t prand = address[3] | (uint32_t)address[4] << 8 | (uint32_t)address[5] << 16;
    const uint32_t hash = address[0] | (uint32_t)address[1] << 8 | (uint32_t)address[2] << 16;
    return netproc_ble_ah(irk, prand) == hash;
}

bool accepted_locked(const uint8_t address[6], uint8_t type) {
    for (size_t i = 0; i < g.accept_count; ++i)
        if (g.accept[i].type == type && same_address(g.accept[i].address, address)) return true;
    return false;
}

}  // namespace

extern "C" {

uint32_t netproc_ble_ah(const uint8_t irk[16], uint32_t prand) {
    uint8_t in[16] = {};
    in[13] = (uint8_t)(prand >> 16);
    in[14] = (uint8_t)(prand >> 8);
    in[15] = (uint8_t)prand;
    uint8_t out[16];
    aes_msb(irk, in, out);
    return (uint32_t)out[15] | (uint32_t)out[14] << 8 | (uint32_t)out[13] << 16;
}

bool netproc_ble_event_take(NetprocBleEvent* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.event_count == 0) return false;
    *out = g.events[g.event_head];
    g.event_head = (g.event_head + 1) % kEvents;
    --g.event_count;
    return true;
}

#define BLE_RUNNING_OR_FAIL()               \
    PostAfter post_after;                   \
    std::lock_guard<std::mutex> lk(g.lock); \
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED

int32_t netproc_ble_set_name(const char* name) {
    if (name == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    strncpy(g.name, name, sizeof g.name - 1);
    g.name[sizeof g.name - 1] = 0;
    NetprocBleAttribute* device_name = find_locked(3);
    if (device_name != nullptr) {
        device_name->length = (uint16_t)strlen(g.name);
        memcpy(device_name->value, g.name, device_name->length);
    }
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_random_address(const uint8_t address[6]) {
    if (address == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.random_address, address, 6);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_advertise_data(const uint8_t* data, uint16_t length) {
    if (length > sizeof g.adv_data || (length != 0 && data == nullptr)) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.adv_data, data, length);
    g.adv_length = (uint8_t)length;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_start_advertising(const NetprocBleAdvertising* parameters) {
    if (parameters == nullptr || parameters->own_addr_type > 3 || parameters->filter_type > 3 ||
        parameters->interval_min > parameters->interval_max || (parameters->channel_map & 7) == 0)
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (g.link.connected) return kConnectionExists;  // one link only
    g.adv = *parameters;
    g.advertising = true;
    // The address the phone sees: a resolvable private one when asked and a local IRK is in the list.
    const ListEntry* entry = nullptr;
    for (size_t i = 0; i < g.resolving_count && entry == nullptr; ++i)
        if (!all_zero(g.resolving[i].local_irk, 16)) entry = &g.resolving[i];
    uint8_t public_address[6];
    netproc_info_get_ble_address(public_address);
    if (parameters->own_addr_type >= 2 && g.resolution && entry != nullptr) {
        make_rpa(entry->local_irk, g.adv_address);
        g.adv_address_type = 1;
    } else if (parameters->own_addr_type == 1 || parameters->own_addr_type == 3) {
        memcpy(g.adv_address, g.random_address, 6);
        g.adv_address_type = 1;
    } else {
        memcpy(g.adv_address, public_address, 6);
        g.adv_address_type = 0;
    }
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_stop_advertising(void) {
    BLE_RUNNING_OR_FAIL();
    g.advertising = false;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_clear_accept_list(void) {
    BLE_RUNNING_OR_FAIL();
    g.accept_count = 0;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_add_accept_list(const uint8_t address[6], uint8_t type) {
    if (address == nullptr || type > 1) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (accepted_locked(address, type)) return NETPROC_BLE_OK;
    if (g.accept_count == kAcceptMax) return NETPROC_BLE_LIST_FULL;
    ListEntry& e = g.accept[g.accept_count++];
    e = ListEntry{};
    e.type = type;
    memcpy(e.address, address, 6);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_local_irk(const uint8_t irk[16]) {
    if (irk == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.local_irk, irk, 16);
    return NETPROC_BLE_OK;
}

uint8_t netproc_ble_resolving_list_capacity(void) {
    return (uint8_t)kResolvingMax;
}

int32_t netproc_ble_resolving_list(uint8_t operation, uint8_t type, const uint8_t address[6],
                                   const uint8_t peer_irk[16], const uint8_t local_irk[16]) {
    BLE_RUNNING_OR_FAIL();
    if (operation == 3) {
        g.resolving_count = 0;
        return NETPROC_BLE_OK;
    }
    if ((operation != 1 && operation != 2) || address == nullptr || type > 1)
        return NETPROC_BLE_INVALID_PARAMETER;
    size_t at = g.resolving_count;
    for (size_t i = 0; i < g.resolving_count; ++i)
        if (g.resolving[i].type == type && same_address(g.resolving[i].address, address)) at = i;
    if (operation == 2) {
        if (at == g.resolving_count) return NETPROC_BLE_INVALID_PARAMETER;
        g.resolving[at] = g.resolving[--g.resolving_count];
        return NETPROC_BLE_OK;
    }
    if (peer_irk == nullptr || local_irk == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    if (at == g.resolving_count) {
        if (g.resolving_count == kResolvingMax) return NETPROC_BLE_LIST_FULL;
        ++g.resolving_count;
    }
    ListEntry& e = g.resolving[at];
    e.type = type;
    memcpy(e.address, address, 6);
    memcpy(e.peer_irk, peer_irk, 16);
    memcpy(e.local_irk, local_irk, 16);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_resolution(uint8_t enable, uint16_t timeout_s) {
    if (enable > 1 || timeout_s == 0) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    g.resolution = enable == 1;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_privacy_mode(uint8_t type, const uint8_t address[6], uint8_t mode) {
    if (address == nullptr || type > 1 || mode > 1) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_disconnect(const uint8_t peer[6]) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // The device ends the link: local host terminated (0x16).
    phone_disconnected_locked(0x16);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_write_response(const uint8_t peer[6]) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (g.link.pending_write == 0) return NETPROC_BLE_NO_REQUEST;
    const uint16_t handle = g.link.pending_write;
    g.link.pending_write = 0;
    NetprocBleAttribute* a = find_locked(handle);
    if (a != nullptr) {
        memcpy(a->value, g.link.pending_value, g.link.pending_length);
        a->length = g.link.pending_length;
    }
    tell_phone_locked(NetprocBlePhoneWriteResponse, handle);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_write_error(const uint8_t peer[6], uint16_t handle, uint8_t error) {
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (g.link.pending_write == 0 || g.link.pending_write != handle) return NETPROC_BLE_NO_REQUEST;
    g.link.pending_write = 0;
    tell_phone_locked(NetprocBlePhoneWriteResponse, handle, error);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_indicate(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length) {
    if (length > NETPROC_BLE_VALUE_MAX || (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (g.link.pending_indication != 0) return NETPROC_BLE_IN_PROGRESS;
    if (length > g.link.mtu - 3u) length = (uint16_t)(g.link.mtu - 3u);  // ATT cuts at ATT_MTU - 3
    memcpy(a->value, data, length);
    a->length = length;
    g.link.pending_indication = handle;
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneIndication;
    event.handle = handle;
    event.length = length;
    memcpy(event.value, data, length);
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_phy(const uint8_t peer[6], uint8_t tx_phy, uint8_t rx_phy) {
    if (tx_phy < 1 || tx_phy > 3 || rx_phy < 1 || rx_phy > 3) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // A peer without LE 2M (feature bit 8) stays on 1M.
    const bool has_2m = (g.link.features[1] & 0x01) != 0;
    rsi_ble_event_phy_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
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
    const bool has_dle = (g.link.features[0] & 0x20) != 0;
    rsi_ble_event_data_length_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.MaxTxOctets = has_dle ? tx_octets : 27;
    record.MaxTxTime = has_dle ? tx_time : 328;
    record.MaxRxOctets = has_dle ? 251 : 27;
    record.MaxRxTime = has_dle ? 17040 : 328;
    post_locked(NetprocBleEvtDataLength, 0, &record, sizeof record);
    tell_phone_locked(NetprocBlePhoneDataLength, 0, record.MaxTxOctets);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_buffer_mode(const uint8_t peer[6], uint8_t mode, uint8_t count) {
    if (mode > 1 || count == 0) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    return is_peer_locked(peer) ? NETPROC_BLE_OK : NETPROC_BLE_NOT_CONNECTED;
}

int32_t netproc_ble_set_scan_response_data(const uint8_t* data, uint16_t length) {
    if (length > sizeof g.scan_rsp || (length != 0 && data == nullptr)) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.scan_rsp, data, length);
    g.scan_rsp_length = (uint8_t)length;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_start_advertising_default(void) {
    NetprocBleAdvertising p = {};
    p.adv_type = RSI_BLE_ADV_TYPE_CONNECTABLE;
    p.interval_min = 0x100;
    p.interval_max = 0x100;
    p.channel_map = 7;
    return netproc_ble_start_advertising(&p);
}

int32_t netproc_ble_get_name(char* out, size_t size, uint8_t* length) {
    if (out == nullptr || size == 0 || length == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    size_t n = strlen(g.name);
    if (n > size - 1) n = size - 1;
    memcpy(out, g.name, n);
    out[n] = 0;
    *length = (uint8_t)n;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_rssi(const uint8_t peer[6], int8_t* rssi) {
    if (rssi == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    *rssi = g.link.rssi;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_device_state(uint8_t* state) {
    if (state == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    *state = (uint8_t)((g.advertising ? NETPROC_BLE_DEVICE_ADVERTISING : 0u) |
                       (g.link.connected ? NETPROC_BLE_DEVICE_CONNECTED : 0u));
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_notify(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length) {
    if (length > NETPROC_BLE_VALUE_MAX || (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (length > g.link.mtu - 3u) length = (uint16_t)(g.link.mtu - 3u);  // ATT cuts at ATT_MTU - 3
    memcpy(a->value, data, length);
    a->length = length;
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneNotification;
    event.handle = handle;
    event.length = length;
    memcpy(event.value, data, length);
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_mtu_exchange(const uint8_t peer[6], uint16_t mtu) {
    if (mtu < kDefaultMtu || mtu > kMaxMtu) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    // Both sides use the smaller of the two (Bluetooth Core 5.3 Vol 3 Part F 3.4.2.2).
    g.link.mtu = mtu < g.link.phone_mtu ? mtu : g.link.phone_mtu;
    rsi_ble_event_mtu_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.mtu_size = g.link.mtu;
    post_locked(NetprocBleEvtMtu, 0, &record, sizeof record);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneMtu;
    event.mtu = g.link.mtu;
    tell_phone_locked(event);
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
    rsi_ble_event_conn_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.conn_interval = interval_max;
    record.conn_latency = latency;
    record.timeout = timeout;
    g.link.conn_interval = interval_max;
    g.link.conn_latency = latency;
    g.link.supervision_timeout = timeout;
    post_locked(NetprocBleEvtConnUpdate, 0, &record, sizeof record);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_pair_response(const uint8_t peer[6], uint8_t io_capability, uint8_t mitm) {
    (void)mitm;
    if (io_capability > 4) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (!is_peer_locked(peer)) return NETPROC_BLE_NOT_CONNECTED;
    if (!g.link.pairing) return NETPROC_BLE_NO_REQUEST;
    Link& l = g.link;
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
    k.Identity_addr_type = l.phone_identity_type;
    memcpy(k.Identity_addr, l.phone_identity, 6);
    k.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtSecurityKeys, 0, &k, sizeof k);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhonePaired;
    event.secure_connections = keys.secure_connections;
    memcpy(event.ltk, keys.ltk, 16);
    event.ediv = keys.ediv;
    memcpy(event.rand, keys.rand, 8);
    memcpy(event.irk, g.local_irk, 16);
    netproc_info_get_ble_address(event.identity);
    tell_phone_locked(event);
    return NETPROC_BLE_OK;
}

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
    enc.sc_enable = (reply_type & 0x80) != 0 ? 1 : 0;
    enc.localediv = l.offered.ediv;
    memcpy(enc.localrand, l.offered.rand, 8);
    memcpy(enc.localltk, ltk, 16);
    enc.dev_addr_type = l.peer_type;
    post_locked(NetprocBleEvtEncryptStarted, 0, &enc, sizeof enc);
    tell_phone_locked(NetprocBlePhoneEncrypted);
    return NETPROC_BLE_OK;
}

// ---- The phone's side ------------------------------------------------------------------------------------

void netproc_ble_phone_set_sink(NetprocBlePhoneSink sink, void* context) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.sink = sink;
    g.sink_context = context;
}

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

#define PHONE_CONNECTED_OR_FAIL()                     \
    PostAfter post_after;                             \
    std::lock_guard<std::mutex> lk(g.lock);           \
    if (!g.running) return NetprocBlePhoneNotRunning; \
    if (!g.link.connected) return NetprocBlePhoneNotConnected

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
    if (g.resolution && is_rpa(phone->address, phone->address_type)) {
        for (size_t i = 0; i < g.resolving_count && !resolved; ++i) {
            if (resolves(g.resolving[i].peer_irk, phone->address)) {
                memcpy(identity, g.resolving[i].address, 6);
                identity_type = g.resolving[i].type;
                resolved = true;
            }
        }
    }
    if ((g.adv.filter_type & 2) != 0 && !accepted_locked(identity, identity_type))
        return NetprocBlePhoneRefused;
    g.advertising = false;  // connectable advertising ends with the connection
    Link& l = g.link;
    l = Link{};
    l.connected = true;
    memcpy(l.peer, identity, 6);
    l.peer_type = identity_type;
    l.mtu = kDefaultMtu;
    l.rssi = phone->rssi;
    l.phone_mtu = kPhoneMtu;
    l.conn_interval = 24;
    l.supervision_timeout = 400;
    reset_cccds_locked();
    rsi_ble_event_enhance_conn_status_t record = {};
    record.dev_addr_type = identity_type;
    memcpy(record.dev_addr, identity, 6);
    if (resolved) memcpy(record.peer_resolvlable_addr, phone->address, 6);
    record.role = 1;  // the device is the peripheral
    record.conn_interval = 24;
    record.supervision_timeout = 400;
    post_locked(NetprocBleEvtConnected, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_disconnect(uint16_t reason) {
    PHONE_CONNECTED_OR_FAIL();
    phone_disconnected_locked(reason);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_mtu(uint16_t mtu) {
    if (mtu < kDefaultMtu) return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    g.link.mtu = mtu < kMaxMtu ? mtu : kMaxMtu;
    if (g.link.mtu > g.link.phone_mtu) g.link.phone_mtu = g.link.mtu;
    rsi_ble_event_mtu_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.mtu_size = g.link.mtu;
    post_locked(NetprocBleEvtMtu, 0, &record, sizeof record);
    NetprocBlePhoneEvent event = {};
    event.kind = NetprocBlePhoneMtu;
    event.mtu = g.link.mtu;
    tell_phone_locked(event);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_features(const uint8_t features[8]) {
    PHONE_CONNECTED_OR_FAIL();
    memcpy(g.link.features, features, 8);
    rsi_ble_event_remote_features_t record = {};
    memcpy(record.remote_dev_addr, g.link.peer, 6);
    memcpy(record.remote_features, features, 8);
    post_locked(NetprocBleEvtRemoteFeatures, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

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

NetprocBlePhoneStatus netproc_ble_phone_conn_update(uint16_t interval, uint16_t latency, uint16_t timeout) {
    if (interval < 6 || interval > 3200 || latency > 499 || timeout < 10 || timeout > 3200)
        return NetprocBlePhoneBadValue;
    PHONE_CONNECTED_OR_FAIL();
    rsi_ble_event_conn_update_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.conn_interval = interval;
    record.conn_latency = latency;
    record.timeout = timeout;
    g.link.conn_interval = interval;
    g.link.conn_latency = latency;
    g.link.supervision_timeout = timeout;
    post_locked(NetprocBleEvtConnUpdate, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_read(uint16_t handle, uint8_t* out, uint16_t* length) {
    PHONE_CONNECTED_OR_FAIL();
    const NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NetprocBlePhoneNoAttribute;
    memcpy(out, a->value, a->length);
    *length = a->length;
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_write(uint16_t handle, const uint8_t* data, uint16_t length,
                                              bool with_response) {
    PHONE_CONNECTED_OR_FAIL();
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NetprocBlePhoneNoAttribute;
    if (length > g.link.mtu - 3u || length > RSI_DEV_ATT_LEN) return NetprocBlePhoneBadValue;
    // ATT allows one request at a time; commands may follow one another freely.
    if (with_response && g.link.pending_write != 0 && !g.phone_overlaps) return NetprocBlePhoneBusy;
    if (with_response) {
        g.link.pending_write = handle;
        memcpy(g.link.pending_value, data, length);
        g.link.pending_length = length;
    } else {
        memcpy(a->value, data, length);
        a->length = length;
    }
    rsi_ble_event_write_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    record.pkt_type = with_response ? 2 : 1;
    record.handle[0] = (uint8_t)handle;
    record.handle[1] = (uint8_t)(handle >> 8);
    record.length = (uint8_t)length;
    memcpy(record.att_value, data, length);
    post_locked(NetprocBleEvtWrite, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

NetprocBlePhoneStatus netproc_ble_phone_confirm(void) {
    PHONE_CONNECTED_OR_FAIL();
    if (g.link.pending_indication == 0) return NetprocBlePhoneNothingPending;
    g.link.pending_indication = 0;
    rsi_ble_set_att_resp_t record = {};
    memcpy(record.dev_addr, g.link.peer, 6);
    post_locked(NetprocBleEvtIndicationConfirm, 0, &record, sizeof record);
    return NetprocBlePhoneOk;
}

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

void netproc_ble_state(NetprocBleState* out) {
    memset(out, 0, sizeof *out);
    std::lock_guard<std::mutex> lk(g.lock);
    out->advertising = g.advertising;
    out->parameters = g.adv;
    memcpy(out->data, g.adv_data, g.adv_length);
    out->data_length = g.adv_length;
    memcpy(out->name, g.name, sizeof out->name);
    memcpy(out->local_irk, g.local_irk, 16);
    out->accept_count = (uint8_t)g.accept_count;
    out->resolution = g.resolution;
    out->resolving_count = (uint8_t)g.resolving_count;
    out->connected = g.link.connected;
    out->mtu = g.link.mtu;
    out->encrypted = g.link.encrypted;
    memcpy(out->scan_response, g.scan_rsp, g.scan_rsp_length);
    out->scan_response_length = g.scan_rsp_length;
    out->conn_interval = g.link.conn_interval;
    out->conn_latency = g.link.conn_latency;
    out->supervision_timeout = g.link.supervision_timeout;
}

}  // extern "C"

// ---- The test modes ---------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kCounterMax = 0xFFFF;

bool valid_phy(uint8_t phy) {
    return phy >= NetprocBlePhy1M && phy <= NetprocBlePhyCodedS2;
}

// A test packet's time on the air in microseconds: preamble, access address, header, payload and CRC
// (Bluetooth Core 5.3 Vol 6 Part B 2.1 and 2.2; the coded PHY's FEC blocks 1 and 2 with their terms).
uint32_t packet_us(uint8_t phy, uint32_t length) {
    switch (phy) {
        case NetprocBlePhy2M:
            return 4u * (2u + 4u + 2u + length + 3u);
        case NetprocBlePhyCodedS8:
            return 80u + 256u + 16u + 24u + (16u + 8u * length + 24u) * 8u + 3u * 8u;
        case NetprocBlePhyCodedS2:
            return 80u + 256u + 16u + 24u + (16u + 8u * length + 24u) * 2u + 3u * 2u;
        default:
            return 8u * (1u + 4u + 2u + length + 3u);
    }
}

// Vol 6 Part F 4.1.6: the next packet starts on the 625 us grid after the packet and 249 us.
uint32_t interval_us(const NetprocBleTestParameters& p) {
    const uint32_t l = packet_us(p.phy, p.length);
    return (l + 249u + 624u) / 625u * 625u + 1000u * p.gap_ms;
}

bool is_transmitter(uint8_t kind) {
    return kind == NetprocBleTestDtmTx || kind == NetprocBleTestPerTx;
}

// A transmitter's packets up to now: continuous and CW transmissions are no packets.
void count_sent_locked(uint32_t now) {
    NetprocBleTestState& t = g.test;
    if (!t.running || !is_transmitter(t.kind) || t.parameters.mode != NetprocBlePerBurst) return;
    const uint64_t elapsed_us = uint64_t(uint32_t(now - t.start_tick)) * 1000u;
    uint64_t sent = elapsed_us / t.interval_us;
    if (t.parameters.count != 0 && sent > t.parameters.count) sent = t.parameters.count;
    t.sent = uint32_t(sent);
}

uint16_t counter16(uint32_t value) {
    return uint16_t(value > kCounterMax ? kCounterMax : value);
}

void test_ended_locked(uint32_t now) {
    count_sent_locked(now);
    g.test.running = false;
    g.test.end_tick = now;
}

}  // namespace

extern "C" {

int32_t netproc_ble_test_start(NetprocBleTestKind kind, const NetprocBleTestParameters* parameters) {
    if (parameters == nullptr || kind == NetprocBleTestNone || kind > NetprocBleTestPerRx ||
        parameters->channel >= NETPROC_BLE_TEST_CHANNELS || !valid_phy(parameters->phy) ||
        parameters->payload > 7 || parameters->mode > NetprocBlePerCw || parameters->length > 255 ||
        parameters->record_length > sizeof parameters->record)
        return NETPROC_BLE_INVALID_PARAMETER;
    const uint32_t now = uint32_t(xTaskGetTickCount());
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    if (g.test.running || g.advertising || g.link.connected) return NETPROC_BLE_COMMAND_DISALLOWED;
    NetprocBleTestState& t = g.test;
    t = NetprocBleTestState{};
    t.kind = uint8_t(kind);
    t.running = true;
    t.parameters = *parameters;
    t.start_tick = now;
    t.interval_us = is_transmitter(kind) ? interval_us(*parameters) : 0;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_test_end(NetprocBleTestKind kind, uint32_t* packets) {
    const uint32_t now = uint32_t(xTaskGetTickCount());
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    NetprocBleTestState& t = g.test;
    const bool dtm = kind == NetprocBleTestDtmTx || kind == NetprocBleTestDtmRx;
    const bool same = dtm ? t.kind == NetprocBleTestDtmTx || t.kind == NetprocBleTestDtmRx : t.kind == kind;
    if (!t.running || !same) return NETPROC_BLE_COMMAND_DISALLOWED;
    test_ended_locked(now);
    if (packets != nullptr) *packets = counter16(is_transmitter(t.kind) ? t.sent : t.crc_pass);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_per_stats(NetprocBlePerStats* out) {
    if (out == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    memset(out, 0, sizeof *out);
    const uint32_t now = uint32_t(xTaskGetTickCount());
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    NetprocBleTestState& t = g.test;
    if (!t.running || (t.kind != NetprocBleTestPerTx && t.kind != NetprocBleTestPerRx))
        return NETPROC_BLE_COMMAND_DISALLOWED;
    count_sent_locked(now);
    out->tx_dones = counter16(t.sent);
    out->crc_pass = counter16(t.crc_pass);
    out->crc_fail = counter16(t.crc_fail);
    out->rssi = t.rssi;
    return NETPROC_BLE_OK;
}

NetprocBlePhoneStatus netproc_ble_phone_peer_tx(uint8_t channel, uint8_t phy, uint32_t access_address,
                                                uint32_t good, uint32_t bad, int8_t rssi, bool* heard) {
    *heard = false;
    if (channel >= NETPROC_BLE_TEST_CHANNELS || !valid_phy(phy)) return NetprocBlePhoneBadValue;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NetprocBlePhoneNotRunning;
    NetprocBleTestState& t = g.test;
    const bool listening = t.running && (t.kind == NetprocBleTestDtmRx || t.kind == NetprocBleTestPerRx);
    if (!listening || t.parameters.channel != channel || t.parameters.phy != phy ||
        t.parameters.access_address != access_address)
        return NetprocBlePhoneOk;
    *heard = true;
    // Counted in 32 bits; what the firmware reads stops at the SDK's 16.
    const uint64_t pass = uint64_t(t.crc_pass) + good;
    const uint64_t fail = uint64_t(t.crc_fail) + bad;
    t.crc_pass = uint32_t(pass > 0xFFFFFFFFu ? 0xFFFFFFFFu : pass);
    t.crc_fail = uint32_t(fail > 0xFFFFFFFFu ? 0xFFFFFFFFu : fail);
    if (good + bad != 0) t.rssi = rssi;
    return NetprocBlePhoneOk;
}

void netproc_ble_test_state(NetprocBleTestState* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    *out = g.test;
}

}  // extern "C"
