// The BLE controller of the simulated network processor: its local attribute database, its advertising,
// its accept and resolving lists, one connection to a phone (the air's scripted central, netproc_ble_phone
// below) with its ATT and SMP bookkeeping, and the events it delivers to the chip SDK's callbacks. It
// exists while the processor runs: a start fills in the controller's own GAP and GATT services (handles 1
// to 9), a stop forgets everything, services, lists, keys and the connection included.
//
// UUIDs are kept as the radio got them: a size (2 or 16) and the value's bytes in memory order (a 16-bit
// UUID little-endian; a 128-bit one as the SDK's record lays it out). Characteristic declarations are kept
// in their standard form [properties, value handle LE, UUID], which is what a read returns: the SDK's add
// form carries a reserved byte after the properties, which the controller drops.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_BLE_VALUE_MAX 240u
#define NETPROC_BLE_ATTRIBUTES_MAX 128u

/** Statuses of the controller; nonzero is a refusal. */
#define NETPROC_BLE_OK 0
#define NETPROC_BLE_NOT_INITIALISED 0x4E01
#define NETPROC_BLE_INVALID_HANDLE 0x4A01
#define NETPROC_BLE_INVALID_PARAMETER 0x4A0D
#define NETPROC_BLE_DATABASE_FULL 0x4A0B
#define NETPROC_BLE_NOT_CONNECTED 0x4E02
#define NETPROC_BLE_NO_REQUEST 0x4E03 /**< nothing awaits this answer (no write, pairing or LTK request) */
#define NETPROC_BLE_LIST_FULL 0x4E07
#define NETPROC_BLE_IN_PROGRESS ((int32_t)-39) /**< an indication awaits its confirmation */

/** The controller's own services at start: GAP at 1 (Device Name 3, Appearance 5), GATT at 6. */
#define NETPROC_BLE_GAP_APPEARANCE_HANDLE 5u
#define NETPROC_BLE_OWN_LAST_HANDLE 9u

typedef struct {
    uint8_t size; /**< 2 or 16 */
    uint8_t bytes[16];
} NetprocBleUuid;

typedef struct {
    uint16_t handle;
    uint16_t service_start; /**< the service declaration it belongs to */
    NetprocBleUuid type;    /**< 0x2800 service, 0x2803 declaration, 0x2902 CCCD, else a value */
    uint8_t property;
    uint8_t config_bitmap;
    uint16_t length;
    uint8_t value[NETPROC_BLE_VALUE_MAX];
} NetprocBleAttribute;

// Firmware side (the chip SDK's stand-ins, on the caller's context).
int32_t netproc_ble_add_service(const NetprocBleUuid* uuid, uint16_t* start_handle);
int32_t netproc_ble_add_attribute(uint16_t service_start, uint16_t handle, const NetprocBleUuid* type,
                                  uint8_t property, const uint8_t* data, uint16_t length,
                                  uint8_t config_bitmap);
int32_t netproc_ble_get_value(uint16_t handle, uint8_t* out, uint16_t* length);
int32_t netproc_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t length);

/** The controller's events, in the order it queued them; the SDK's callbacks get record (an SDK event
 * record, rsi_ble.h) and status. */
typedef enum {
    NetprocBleEvtConnected = 1,
    NetprocBleEvtDisconnected,
    NetprocBleEvtPhyUpdate,
    NetprocBleEvtDataLength,
    NetprocBleEvtConnUpdate,
    NetprocBleEvtRemoteFeatures,
    NetprocBleEvtWrite,
    NetprocBleEvtMtu,
    NetprocBleEvtIndicationConfirm,
    NetprocBleEvtSmpResponse,
    NetprocBleEvtSmpFailed,
    NetprocBleEvtEncryptStarted,
    NetprocBleEvtLtkRequest,
    NetprocBleEvtSecurityKeys,
} NetprocBleEventKind;

#define NETPROC_BLE_EVENT_RECORD_MAX 256u

typedef struct {
    NetprocBleEventKind kind;
    uint16_t status; /**< the disconnection's reason; the callbacks' status */
    uint16_t length;
    uint8_t record[NETPROC_BLE_EVENT_RECORD_MAX];
} NetprocBleEvent;

/** Driver side: the oldest queued event; false when none. */
bool netproc_ble_event_take(NetprocBleEvent* out);

/** The link's calls, as the SDK's stand-ins make them (firmware side). */
int32_t netproc_ble_set_name(const char* name);
int32_t netproc_ble_set_random_address(const uint8_t address[6]);
int32_t netproc_ble_set_advertise_data(const uint8_t* data, uint16_t length);
typedef struct {
    uint8_t adv_type;
    uint8_t filter_type;
    uint8_t direct_addr_type;
    uint8_t direct_addr[6];
    uint16_t interval_min;
    uint16_t interval_max;
    uint8_t own_addr_type;
    uint8_t channel_map;
} NetprocBleAdvertising;
int32_t netproc_ble_start_advertising(const NetprocBleAdvertising* parameters);
int32_t netproc_ble_stop_advertising(void);
int32_t netproc_ble_clear_accept_list(void);
int32_t netproc_ble_add_accept_list(const uint8_t address[6], uint8_t type);
int32_t netproc_ble_set_local_irk(const uint8_t irk[16]);
uint8_t netproc_ble_resolving_list_capacity(void);
int32_t netproc_ble_resolving_list(uint8_t operation, uint8_t type, const uint8_t address[6],
                                   const uint8_t peer_irk[16], const uint8_t local_irk[16]);
int32_t netproc_ble_set_resolution(uint8_t enable, uint16_t timeout_s);
int32_t netproc_ble_set_privacy_mode(uint8_t type, const uint8_t address[6], uint8_t mode);
/** Every per-connection call names the peer: an address that is not the connected one is refused. */
int32_t netproc_ble_disconnect(const uint8_t peer[6]);
int32_t netproc_ble_write_response(const uint8_t peer[6]);
/** Refuses the pending Write Request with an ATT error code. */
int32_t netproc_ble_write_error(const uint8_t peer[6], uint16_t handle, uint8_t error);
int32_t netproc_ble_indicate(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length);
int32_t netproc_ble_set_phy(const uint8_t peer[6], uint8_t tx_phy, uint8_t rx_phy);
int32_t netproc_ble_set_data_length(const uint8_t peer[6], uint16_t tx_octets, uint16_t tx_time);
int32_t netproc_ble_set_buffer_mode(const uint8_t peer[6], uint8_t mode, uint8_t count);
/** The scan response a phone's active scan gets (at most 31 bytes). */
int32_t netproc_ble_set_scan_response_data(const uint8_t* data, uint16_t length);
/** Connectable undirected advertising from the public address at the default interval (0x100 units). */
int32_t netproc_ble_start_advertising_default(void);
/** The local name into out (NUL-terminated, at most size - 1 bytes); its length in *length. */
int32_t netproc_ble_get_name(char* out, size_t size, uint8_t* length);
/** The connected phone's signal strength as the controller measures it (the phone's scripted value). */
int32_t netproc_ble_rssi(const uint8_t peer[6], int8_t* rssi);
/** The controller's state: NETPROC_BLE_DEVICE_* bits. */
#define NETPROC_BLE_DEVICE_ADVERTISING 0x01u
#define NETPROC_BLE_DEVICE_CONNECTED 0x04u
int32_t netproc_ble_device_state(uint8_t* state);
/** A notification of handle's value, cut at the link's ATT_MTU - 3; the local value becomes data. */
int32_t netproc_ble_notify(const uint8_t peer[6], uint16_t handle, const uint8_t* data, uint16_t length);
/** The device's Exchange MTU Request: the link's MTU becomes the smaller of mtu and the phone's, reported
 * by an Mtu event to the firmware and to the phone. */
int32_t netproc_ble_mtu_exchange(const uint8_t peer[6], uint16_t mtu);
/** A connection parameter update the device asks for; a ConnUpdate event with the interval the phone
 * takes (interval_max). Units: 1.25 ms, 10 ms (Bluetooth Core 5.3 Vol 4 Part E 7.8.18). */
int32_t netproc_ble_conn_params_update(const uint8_t peer[6], uint16_t interval_min, uint16_t interval_max,
                                       uint16_t latency, uint16_t timeout);
int32_t netproc_ble_pair_response(const uint8_t peer[6], uint8_t io_capability, uint8_t mitm);
int32_t netproc_ble_ltk_reply(const uint8_t peer[6], uint8_t reply_type, const uint8_t ltk[16]);

// ---- The test modes: direct test mode (Bluetooth Core 5.3 Vol 6 Part F) and the chip's PER tests ------
//
// One test at a time, and only while the controller neither advertises nor holds a connection. A
// transmitter counts the packets it sent from the simulated time it ran: one every test-packet interval
// I(L) = ceil((L + 249) / 625) x 625 us of the packet's duration L on its PHY (Vol 6 Part F 4.1.6), a PER
// burst adding its inter-packet gap in milliseconds. A receiver counts what the air's test transmitter
// (netproc_ble_phone_peer_tx) sent on its channel and PHY with its access address. A processor stop ends
// the running test; what the last test did stays readable (netproc_ble_test_state).

#define NETPROC_BLE_COMMAND_DISALLOWED 0x4E0C /**< a test already runs, none runs, or the link is busy */
/** The access address of every test packet (Vol 6 Part F 4.1.1). */
#define NETPROC_BLE_TEST_ACCESS_ADDRESS 0x71764129u
#define NETPROC_BLE_TEST_CHANNELS 40u

/** PHYs as direct test mode numbers them. */
typedef enum {
    NetprocBlePhy1M = 1,
    NetprocBlePhy2M = 2,
    NetprocBlePhyCodedS8 = 3, /**< 125 kb/s */
    NetprocBlePhyCodedS2 = 4, /**< 500 kb/s */
} NetprocBlePhy;

typedef enum {
    NetprocBleTestNone = 0,
    NetprocBleTestDtmTx,
    NetprocBleTestDtmRx,
    NetprocBleTestPerTx,
    NetprocBleTestPerRx,
} NetprocBleTestKind;

/** The PER transmitter's modes. */
typedef enum {
    NetprocBlePerBurst = 0,
    NetprocBlePerContinuous = 1,
    NetprocBlePerCw = 2,
} NetprocBlePerMode;

typedef struct {
    uint8_t channel; /**< 0..39: 2402 + 2 x channel MHz */
    uint8_t phy;     /**< NetprocBlePhy */
    uint32_t access_address;
    uint16_t length; /**< payload bytes */
    uint8_t payload; /**< payload type 0..7 */
    uint8_t mode;    /**< NetprocBlePerMode (a DTM transmitter sends packets, as a burst) */
    uint8_t hopping; /**< recorded; the air does not hop */
    uint8_t power;
    uint8_t gap_ms;     /**< between a burst's packets */
    uint32_t count;     /**< a burst's packets; 0: until stopped */
    uint8_t record[32]; /**< the SDK record as the firmware handed it (PER only) */
    uint8_t record_length;
} NetprocBleTestParameters;

/** Firmware side. A start while a test runs, advertising or a connection is Command Disallowed. */
int32_t netproc_ble_test_start(NetprocBleTestKind kind, const NetprocBleTestParameters* parameters);
/** Ends the running test of kind (a DTM end names either DTM kind): the transmitter's packets sent or
 * the receiver's good packets, in 16 bits that stop at 0xFFFF. */
int32_t netproc_ble_test_end(NetprocBleTestKind kind, uint32_t* packets);
typedef struct {
    uint16_t tx_dones; /**< packets sent; the counters stop at 0xFFFF */
    uint16_t crc_pass;
    uint16_t crc_fail;
    int8_t rssi; /**< of the last packet received; 0 before any */
} NetprocBlePerStats;
/** The running PER test's counters since its start. */
int32_t netproc_ble_per_stats(NetprocBlePerStats* out);

/** Host side: the last test, running or ended. */
typedef struct {
    uint8_t kind; /**< NetprocBleTestKind; None: no test since power-on */
    bool running;
    NetprocBleTestParameters parameters;
    uint32_t start_tick;
    uint32_t end_tick; /**< when it ended (running: 0) */
    uint32_t sent;     /**< a transmitter's packets, as of its end or the last statistics read */
    uint32_t crc_pass; /**< a receiver's */
    uint32_t crc_fail;
    int8_t rssi;
    uint32_t interval_us; /**< a transmitter's packet interval */
} NetprocBleTestState;
void netproc_ble_test_state(NetprocBleTestState* out);

// ---- The phone: the scripted central on the air (host side; ble.sock speaks these) ----------------------

/** What the controller tells the phone. */
typedef enum {
    NetprocBlePhoneNotification = 1,
    NetprocBlePhoneIndication,
    NetprocBlePhoneWriteResponse,
    NetprocBlePhonePaired,
    NetprocBlePhonePairingFailed,
    NetprocBlePhoneEncrypted,
    NetprocBlePhoneEncryptionFailed,
    NetprocBlePhoneDisconnected,
    NetprocBlePhoneMtu,
    NetprocBlePhonePhy,
    NetprocBlePhoneDataLength,
} NetprocBlePhoneEventKind;

typedef struct {
    NetprocBlePhoneEventKind kind;
    uint16_t handle;
    uint16_t reason; /**< WriteResponse: the ATT error (0: written); disconnection reason (Bluetooth Core 5.3
                        Vol 1 Part F), failure code */
    uint16_t length;
    uint8_t value[NETPROC_BLE_VALUE_MAX];
    // Paired: the device's keys the phone keeps for a reconnection.
    bool secure_connections;
    uint8_t ltk[16];
    uint16_t ediv;
    uint8_t rand[8];
    uint8_t irk[16];     /**< the device's identity resolving key */
    uint8_t identity[6]; /**< the device's identity address (public) */
    uint16_t mtu;        /**< Mtu */
    uint8_t tx_phy;      /**< Phy */
    uint8_t rx_phy;
} NetprocBlePhoneEvent;

/** Gets the controller's messages to the phone; runs on any context with the controller's lock held: it
 * must only copy and hand on, never block. */
typedef void (*NetprocBlePhoneSink)(const NetprocBlePhoneEvent* event, void* context);
void netproc_ble_phone_set_sink(NetprocBlePhoneSink sink, void* context);

typedef struct {
    bool advertising;
    bool connectable;
    uint8_t filter_type;
    uint8_t address[6];   /**< as the phone sees it: public, the random address or a resolvable private one */
    uint8_t address_type; /**< 0 public, 1 random */
    uint8_t data[31];
    uint8_t length;
    uint8_t scan_response[31];
    uint8_t scan_response_length;
} NetprocBleScan;

typedef struct {
    uint8_t address[6]; /**< the phone's address on this connection */
    uint8_t address_type;
    int8_t rssi; /**< what the device measures of this phone */
} NetprocBlePhone;

/** Statuses of the phone's requests; a text for each (netproc_ble_phone_reason). */
typedef enum {
    NetprocBlePhoneOk = 0,
    NetprocBlePhoneNotRunning,
    NetprocBlePhoneNotAdvertising,
    NetprocBlePhoneRefused,
    NetprocBlePhoneConnected,
    NetprocBlePhoneNotConnected,
    NetprocBlePhoneNoAttribute,
    NetprocBlePhoneBadValue,
    NetprocBlePhoneBusy,
    NetprocBlePhoneNothingPending,
    NetprocBlePhoneNotPaired,
} NetprocBlePhoneStatus;
const char* netproc_ble_phone_reason(NetprocBlePhoneStatus status);

NetprocBlePhoneStatus netproc_ble_phone_scan(NetprocBleScan* out);
NetprocBlePhoneStatus netproc_ble_phone_connect(const NetprocBlePhone* phone);
/** reason: the code the device sees (0x13 remote user, 0x08 supervision time-out). */
NetprocBlePhoneStatus netproc_ble_phone_disconnect(uint16_t reason);
NetprocBlePhoneStatus netproc_ble_phone_mtu(uint16_t mtu);
NetprocBlePhoneStatus netproc_ble_phone_features(const uint8_t features[8]);
NetprocBlePhoneStatus netproc_ble_phone_data_length(uint16_t tx_octets, uint16_t tx_time);
NetprocBlePhoneStatus netproc_ble_phone_conn_update(uint16_t interval, uint16_t latency, uint16_t timeout);
/** The attribute as an ATT read returns it (a CCCD: this connection's value). */
NetprocBlePhoneStatus netproc_ble_phone_read(uint16_t handle, uint8_t* out, uint16_t* length);
/** with_response: a Write Request, answered by a WriteResponse event once the device responds. */
NetprocBlePhoneStatus netproc_ble_phone_write(uint16_t handle, const uint8_t* data, uint16_t length,
                                              bool with_response);
/** The Write Request that awaits the device's answer: true with its handle and how long ago the phone sent
 * it (ms of the host's clock); false when none does. */
bool netproc_ble_phone_outstanding_write(uint16_t* handle, uint32_t* age_ms);
/** A misbehaving phone: its Write Requests no longer wait for the answer to the one before (ATT allows one
 * at a time); the device's answer goes to the latest. */
void netproc_ble_phone_set_overlapping_writes(bool overlap);
/** Confirms the indication awaiting its confirmation. */
NetprocBlePhoneStatus netproc_ble_phone_confirm(void);
/** Pairs (Just Works): the phone's identity and IRK are distributed to the device; fail: the phone
 * aborts the pairing after the device's response (SMP failed, reason 0x08 unspecified). */
NetprocBlePhoneStatus netproc_ble_phone_pair(bool secure_connections, const uint8_t identity[6],
                                             uint8_t identity_type, const uint8_t irk[16], bool fail);
/** Asks for encryption with a key from an earlier pairing. */
NetprocBlePhoneStatus netproc_ble_phone_encrypt(const uint8_t ltk[16], uint16_t ediv, const uint8_t rand[8]);

/** The air's test transmitter: good packets with a correct CRC and bad ones with a corrupted one, each
 * heard at rssi, on channel and phy (NetprocBlePhy) with access_address. *heard: a receiver test on that
 * channel, PHY and address counted them. */
NetprocBlePhoneStatus netproc_ble_phone_peer_tx(uint8_t channel, uint8_t phy, uint32_t access_address,
                                                uint32_t good, uint32_t bad, int8_t rssi, bool* heard);

/** The Bluetooth `ah` function (Bluetooth Core 5.3 Vol 3 Part H 2.2.2): the 24-bit hash of prand under
 * irk; both little-endian as HCI carries them. */
uint32_t netproc_ble_ah(const uint8_t irk[16], uint32_t prand);

// Host side (tests, the control socket).
typedef struct {
    bool advertising;
    NetprocBleAdvertising parameters;
    uint8_t data[31];
    uint8_t data_length;
    char name[64];
    uint8_t local_irk[16];
    uint8_t accept_count;
    bool resolution;
    uint8_t resolving_count;
    bool connected;
    uint16_t mtu;
    bool encrypted;
    uint8_t scan_response[31];
    uint8_t scan_response_length;
    uint16_t conn_interval; /**< the link's parameters after the last update (1.25 ms units) */
    uint16_t conn_latency;
    uint16_t supervision_timeout;
} NetprocBleState;
void netproc_ble_state(NetprocBleState* out);
/** Copies the attributes in handle order into out (at most max); how many there are. */
size_t netproc_ble_database(NetprocBleAttribute* out, size_t max);
/** Leaves out the controller's Appearance at the next start (the search's not-found path). */
void netproc_ble_set_without_appearance(bool without);

#ifdef __cplusplus
}
#endif
