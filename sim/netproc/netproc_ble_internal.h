// Inside the BLE controller (netproc_ble.h): the state its files share and the helpers they call on it.
// The controller is split by subject: its state, start and stop and the event queue (netproc_ble.cpp), the
// attribute database (netproc_ble_database.cpp), advertising (netproc_ble_advertising.cpp), the accept and
// resolving lists with address resolution (netproc_ble_lists.cpp), the connection's ATT and SMP
// (netproc_ble_connection.cpp), the phone's side (netproc_ble_central.cpp) and the radio test modes
// (netproc_ble_test.cpp). A helper named _locked is called with g.lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <random>

#include "netproc/netproc_ble.h"

namespace netproc_ble_internal {

constexpr size_t kEvents = 32;
constexpr size_t kAcceptMax = 8;
constexpr size_t kResolvingMax = 4;
constexpr uint16_t kDefaultMtu = 23;
constexpr uint16_t kMaxMtu = 517;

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
    uint16_t pending_write;          // a Write Request awaiting the device's response
    uint64_t pending_write_sent_ms;  // when the phone sent it, on the host's steady clock
    uint16_t pending_length;         // its value, stored when the device accepts it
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

extern Ble g;

// ---- The controller (netproc_ble.cpp) --------------------------------------------------------------------

/** Forgets everything the firmware set up: services, identity, advertising, lists, the link, the queue. */
void clear_locked();
bool same_address(const uint8_t a[6], const uint8_t b[6]);
/** Fills out with bytes of the controller's own random sequence (deterministic per run). */
void fill_random(uint8_t* out, size_t size);
bool all_zero(const uint8_t* data, size_t size);
/** Queues an SDK event; the processor is told once the lock is released (PostAfter), one processor event
 * per record, so the order holds. Dropped while stopped or when the queue is full. */
void post_locked(NetprocBleEventKind kind, uint16_t status, const void* record, size_t length);
/** Hands a message to the phone's sink, if one is set. */
void tell_phone_locked(const NetprocBlePhoneEvent& event);
void tell_phone_locked(NetprocBlePhoneEventKind kind, uint16_t handle = 0, uint16_t reason = 0);

/** Declared before a function's lock guard, so it runs after the lock is released: tells the processor of
 * the events queued meanwhile. */
struct PostAfter {
    ~PostAfter();
};

// ---- The attribute database (netproc_ble_database.cpp) ---------------------------------------------------

NetprocBleUuid uuid16(uint16_t value);
bool is_uuid16(const NetprocBleUuid& uuid, uint16_t value);
NetprocBleAttribute* find_locked(uint16_t handle);
/** Clears the controller and puts in its own services, present before the firmware adds any. */
void populate_locked();

// ---- The lists and address resolution (netproc_ble_lists.cpp) --------------------------------------------

/** A resolvable private address from irk: prand in the upper three bytes (top bits 01), its hash below. */
void make_rpa(const uint8_t irk[16], uint8_t out[6]);
bool is_rpa(const uint8_t address[6], uint8_t type);
/** Whether address is a resolvable private address made from irk (never for an all-zero irk). */
bool resolves(const uint8_t irk[16], const uint8_t address[6]);
bool accepted_locked(const uint8_t address[6], uint8_t type);

// ---- The connection (netproc_ble_connection.cpp) ---------------------------------------------------------

/** Notifies the phone of a local value update when the value's CCCD has notifications on. */
void notify_phone_locked(const NetprocBleAttribute& value);
/** CCCDs are per connection: a new connection starts with every one at 0. */
void reset_cccds_locked();
/** Ends the link with reason: a Disconnected event to the firmware and to the phone. */
void phone_disconnected_locked(uint16_t reason);
bool is_peer_locked(const uint8_t* peer);
/** Reports the link's new ATT_MTU: an Mtu event to the firmware and to the phone. */
void mtu_changed_locked();
/** The link takes new connection parameters (units of 1.25 ms, 10 ms): a ConnUpdate event. */
void conn_updated_locked(uint16_t interval, uint16_t latency, uint16_t timeout);

// ---- The test modes (netproc_ble_test.cpp) ---------------------------------------------------------------

/** Ends the running test at now (in ticks), counting what a transmitter sent. */
void test_ended_locked(uint32_t now);

}  // namespace netproc_ble_internal

/** Opens a firmware-side call: the processor is told of the events it queues, the lock is held, and a
 * stopped controller refuses. */
#define BLE_RUNNING_OR_FAIL()                                     \
    netproc_ble_internal::PostAfter post_after;                   \
    std::lock_guard<std::mutex> lk(netproc_ble_internal::g.lock); \
    if (!netproc_ble_internal::g.running) return NETPROC_BLE_NOT_INITIALISED
