// The BLE worker "BleWorker" (ble_worker.h): the radio side of the BLE service. It configures the stack at
// the system Init, turns the stack's callbacks into ordered work on its thread (connections,
// disconnections, link tuning, MTU, phone writes, pairing and encryption), and offers "BleSrv" the
// operations that reach the phone.
//
// The callbacks run on the SDK's event thread and only queue a copy of their record: the worker handles
// the records one by one in the order the stack delivered them, so a disconnection and a new connection,
// or a write command after a write request, are never merged or reordered. The one exception is an
// indication's confirmation, which gives the sender's semaphore at once: the sender may hold a service
// lock the worker would wait for.
#include "ble_worker.h"

#include <stdlib.h>
#include <string.h>

#include "ble_advertise.h"
#include "ble_characteristic.h"
#include "ble_security.h"
#include "ble_service.h"
#include "ble_service_entry_dict.h"
#include "ble_worker_util.h"
#include "check.h"
#include "chip_sdk/rsi_ble.h"
#include "chip_sdk/rsi_bt.h"
#include "kernel.h"
#include "log.h"
#include "message_queue.h"
#include "mutex.h"
#include "thread.h"
#include "timer.h"
#include "util/ble_canary.h"
#include "vorn_semaphore.h"

namespace {

// The largest single object, an event record, is kept off this stack: the thread function holds it
// in a static.
constexpr uint32_t kStackSize = 3072;
// Callbacks put with no wait, so with 16 events already waiting the next one is dropped and
// logged.
constexpr uint32_t kEventQueueLength = 16;
// How long the worker waits for the host's answer to the previous write. It waits on its own
// thread, so later events stay in the queue meanwhile.
constexpr uint32_t kReceiveSemMs = 10000;
// The wait for the phone's confirmation of one chunk. It starts after the stack accepted the
// indication, so an indication accepted at the fourth try may have spent 3 x 100 ms on retries
// before this second begins.
constexpr uint32_t kIndicationMs = 1000;
constexpr uint32_t kIndicateTries = 4;
constexpr uint32_t kIndicateRetryMs = 100;
// With kPhyRetriesMax this bounds the effort: 10 retries, 500 ms apart, end after about 5 s.
constexpr uint32_t kPhyRetryMs = 500;
/** The PHY request is tried again while the peer is busy, but not for ever. */
constexpr uint32_t kPhyRetriesMax = 10;
/** ATT's default MTU leaves 20 bytes; the largest this side offers is 247. */
constexpr uint16_t kDefaultPayload = 20;
// Bounds for the MTU a phone reports. Less the 3 bytes of ATT header they give payloads of 20 to
// 244 bytes.
constexpr uint16_t kMtuMin = 23;
constexpr uint16_t kMtuMax = 247;
/** The services the radio's database holds, in the order they were added. */
constexpr uint32_t kServicesMax = 8;
/** Longer names are refused (the stack's limit for a local name). */
constexpr size_t kNameMax = 248;
// Used twice: for the advertising data when the worker is allocated, and for the stack's local
// name when the radio is configured.
const char kDefaultName[] = "KELU Pane";

// Thread flags.
constexpr uint32_t kFlagExit = 0x1;
// One flag stands for any number of queued events, which is why the thread empties the queue after
// a wake-up instead of taking one event.
constexpr uint32_t kFlagEvent = 0x2;

// ATT error codes (Bluetooth Core 5.3 Vol 3 Part F 3.4.1.1) and the Write Request opcode.
constexpr uint8_t kAttWriteRequest = 0x12;
// Sent when the written handle is not in the service dictionary.
constexpr uint8_t kAttInvalidHandle = 0x01;
// Sent when the characteristic's properties lack the Write bit.
constexpr uint8_t kAttWriteNotPermitted = 0x03;
// Sent for an empty value or one longer than the characteristic's max_data_size. A CCCD write is
// answered before this test.
constexpr uint8_t kAttInvalidLength = 0x0D;
// Sent when the fault is on this side: the service's lock was not obtained, or the characteristic
// did not take the value.
constexpr uint8_t kAttUnlikely = 0x0E;

// The Write bit of the GATT characteristic properties. It governs the value handle; a CCCD write
// is handled before it is tested.
constexpr uint8_t kPropertyWrite = 0x08;

// The kind is one byte while the enumerators are plain constants. They start at 1, so a zeroed
// event matches no case of the dispatcher.
typedef uint8_t BleWorkerEventKind;
enum {
    BleWorkerEvtConnected = 1,
    BleWorkerEvtDisconnected,
    BleWorkerEvtPhyUpdateComplete,
    BleWorkerEvtConnUpdate,
    BleWorkerEvtDataLengthChange,
    BleWorkerEvtReceiveRemoteFeatures,
    BleWorkerEvtWrite,
    BleWorkerEvtMtu,
    BleWorkerSmpResponse,
    BleWorkerSmpFailed,
    BleWorkerSmpEncryptStarted,
    BleWorkerSmpLtkRequest,
    BleWorkerSmpSecurityKeys,
    BleWorkerAdjustConnectionRequest,
};

// A tagged record, copied by value into the queue and out again, so no pointer to the stack's own
// record outlives its callback. The kind decides which union member may be read. A larger member
// makes all 16 queue slots larger.
typedef struct {
    BleWorkerEventKind kind;
    union {
        rsi_ble_event_enhance_conn_status_t connected;
        rsi_ble_event_disconnect_t disconnected;
        rsi_ble_event_phy_update_t phy;
        rsi_ble_event_data_length_update_t data_length;
        rsi_ble_event_conn_update_t conn_update;
        rsi_ble_event_remote_features_t features;
        rsi_ble_event_write_t write;
        rsi_ble_event_mtu_t mtu;
        rsi_bt_event_smp_resp_t smp_response;
        rsi_bt_event_encryption_enabled_t encryption;
        rsi_bt_event_le_ltk_request_t ltk_request;
        rsi_bt_event_le_security_keys_t keys;
    } record;
} BleWorkerEvent;

// The state of the one worker. Three sides touch it: the SDK's callbacks (running, the queue and
// tx_pending_handle), the worker thread (connection, pairing and bond) and callers of the public
// functions (sending, confirming, naming, starting and stopping). The two semaphores and the
// pending handles are what ties a phone's answer or a host's answer to the waiting side.
typedef struct {
    VornThread* thread;
    volatile bool running;  // the thread handles events: callbacks queue only then
    VornMessageQueue* events;
    // Free (1) when no write request is open. The worker takes it for a write; it comes back when
    // the write is refused, when the host answers, or when the connection ends.
    VornSemaphore* receive_sem;
    // Empty (0) at rest. A confirmation gives it, and so does the end of a connection, to wake a
    // sender that would otherwise wait out its second.
    VornSemaphore* indication_sem;
    VornTimer* retry_phy_timer;
    // Counts busy replies since the last success or new connection. After giving up it stays at
    // the limit, so a further data-length event gets one try and no new series of retries.
    uint32_t phy_retries;
    // Whether security_data holds a usable bond. It selects bonded or open advertising and is
    // required before a stored key is given out.
    bool pairing_info_available;
    // The handle of the write that the host still has to answer, 0 for none. Handle 0 is not valid
    // in ATT, so it can serve as the empty mark.
    volatile uint16_t rx_pending_handle;
    // The handle of the indication awaiting confirmation, 0 for none. The confirmation callback
    // gives the semaphore while this is set.
    volatile uint16_t tx_pending_handle;
    bool connected;
    bool encrypted;
    bool features_known;   // this connection's features have arrived
    bool adjust_deferred;  // a bonded reconnection's tuning waits for them
    // The canaries fire once and are re-armed at each connection, which keeps the log to one line
    // of each sort per connection instead of one per chunk.
    BleDebugCanary* first_tx_pack_canary;
    BleDebugCanary* first_tx_method_canary;
    BleDebugCanary* indicate_error_canary;
    // Volatile because other threads read it through ble_worker_get_state while the worker thread
    // changes it.
    volatile BleWorkerState state;
    // The MTU less 3. It sets the chunk size of indications; attribute updates ignore it.
    uint16_t max_payload_size;
    // Six bytes as "XX:XX:XX:XX:XX:XX" take 17 characters and the terminator.
    char str_remote_address[18];
    uint8_t remote_dev_address[6];
    rsi_ble_event_data_length_update_t data_length;
    rsi_ble_event_remote_features_t features;
    BleSecurityData* security_data;
    // A pairing in progress collects its records here; the bond changes only when it completes.
    bool pairing;
    // The encryption record of the running pairing has arrived. The key distribution alone does
    // not make a bond: without this mark it is ignored.
    bool staged_ltk;
    // Filled in two steps, the encryption record first and the distributed keys second, then
    // copied over security_data in one piece. A pairing that breaks off in between leaves the bond
    // in use untouched.
    BleSecurityData staging;
    BleAdvertiseContext* advertise;
    // Maps an attribute handle to its service and the index of the characteristic in it. A
    // characteristic can appear under its value handle and under its CCCD handle.
    BleServiceEntryDict service_dict;
    // Borrowed pointers: a registered service must stay alive, since the list is walked again when
    // the radio is set up anew.
    BleServiceObject* services[kServicesMax];
    uint32_t service_count;
    // Called on the worker thread. A handler that stopped the worker from here would wait for the
    // very thread it runs on.
    BleConnectionStateChanged on_connection_changed_cb;
    void* context;
} BleWorker;

// What the first-chunk log needs, valid during the call only: it is built on the sender's stack
// and data points into the caller's buffer.
typedef struct {
    uint8_t chunk_num;
    const uint8_t* data;
    uint16_t handle;
    uint16_t data_size;
    uint16_t cccd_value;
} BleCanaryFirstPackCtx;

// The callbacks get no context from the SDK, so they find the worker here. It is set once, by the
// first ble_worker_init.
BleWorker* ble_worker_instance;
// Separate from the instance, because the worker can exist while the radio's set-up has failed; a
// later ble_worker_init then tries the set-up again.
bool ble_worker_configured;

// Both pointers must give 16 readable bytes, the length of an AES-128 key.
bool same_key(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, 16) == 0;
}

// ---- The callbacks: on the SDK's event thread -------------------------------------------------------------

void ble_worker_queue(BleWorkerEventKind kind, const void* record, size_t size) {
    BleWorker* w = ble_worker_instance;
    if (w == NULL || !w->running) return;  // no thread to handle it: the stop cleans up itself
    BleWorkerEvent event;
    // Most records are shorter than the union. Clearing it first keeps stack leftovers out of the
    // queue.
    memset(&event, 0, sizeof event);
    event.kind = kind;
    // The size is not checked against the union, so a record type added to the callbacks has to
    // fit it.
    memcpy(&event.record, record, size);
    // A wait of 0 keeps the SDK's event thread from blocking behind a worker that may itself be
    // waiting for the host.
    if (vorn_message_queue_put(w->events, &event, 0) != VornStatusOk) {
        VORN_LOG_W(BLE_WORKER_TAG, "Event %u lost", (unsigned)kind);
        return;
    }
    // Set after the put, so that the woken thread finds the event. Set before it, the thread could
    // empty the queue, go back to waiting and leave this event until the next one.
    vorn_thread_flags_set(vorn_thread_get_id(w->thread), kFlagEvent);
}

void ble_worker_on_enhance_connect(rsi_ble_event_enhance_conn_status_t* r) {
    ble_worker_queue(BleWorkerEvtConnected, r, sizeof *r);
}
// The reason is dropped: every disconnection gets the same clean-up and a restart of advertising.
void ble_worker_on_disconnect(rsi_ble_event_disconnect_t* r, uint16_t reason) {
    (void)reason;
    ble_worker_queue(BleWorkerEvtDisconnected, r, sizeof *r);
}
void ble_worker_on_phy_update(rsi_ble_event_phy_update_t* r) {
    ble_worker_queue(BleWorkerEvtPhyUpdateComplete, r, sizeof *r);
}
void ble_worker_on_data_length(rsi_ble_event_data_length_update_t* r) {
    ble_worker_queue(BleWorkerEvtDataLengthChange, r, sizeof *r);
}
void ble_worker_on_conn_update(rsi_ble_event_conn_update_t* r, uint16_t status) {
    (void)status;
    ble_worker_queue(BleWorkerEvtConnUpdate, r, sizeof *r);
}
void ble_worker_on_remote_features(rsi_ble_event_remote_features_t* r) {
    ble_worker_queue(BleWorkerEvtReceiveRemoteFeatures, r, sizeof *r);
}
void ble_worker_on_more_data(rsi_ble_event_le_dev_buf_ind_t* r) {
    (void)r;
}
void ble_worker_on_write(uint16_t event_id, rsi_ble_event_write_t* r) {
    (void)event_id;
    ble_worker_queue(BleWorkerEvtWrite, r, sizeof *r);
}
void ble_worker_on_mtu(rsi_ble_event_mtu_t* r) {
    ble_worker_queue(BleWorkerEvtMtu, r, sizeof *r);
}
void ble_worker_on_indication_confirm(uint16_t status, rsi_ble_set_att_resp_t* r) {
    (void)r;
    if (status != 0) VORN_LOG_W(BLE_WORKER_TAG, "Indicate_CB: %d", (int)status);
    BleWorker* w = ble_worker_instance;
    // Only a confirmation of the indication in flight counts; a late one finds nothing pending.
    if (w != NULL && w->tx_pending_handle != 0) vorn_semaphore_release(w->indication_sem);
}
// The pairing steps that merely log here need no action from the worker; the bond is built from
// the response, encryption and security-keys events.
void ble_worker_on_smp_request(rsi_bt_event_smp_req_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_smp_request");
}
void ble_worker_on_smp_response(rsi_bt_event_smp_resp_t* r) {
    ble_worker_queue(BleWorkerSmpResponse, r, sizeof *r);
}
void ble_worker_on_smp_passkey(rsi_bt_event_smp_passkey_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_smp_passkey");
}
// Goes through the queue although it carries nothing the worker reads, so that the staged records
// are dropped on the thread that fills them.
void ble_worker_on_smp_failed(uint16_t status, rsi_bt_event_smp_failed_t* r) {
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_smp_failed status: %X", (unsigned)status);
    ble_worker_queue(BleWorkerSmpFailed, r, sizeof *r);
}
void ble_worker_on_encrypt_started(uint16_t status, rsi_bt_event_encryption_enabled_t* r) {
    (void)status;
    ble_worker_queue(BleWorkerSmpEncryptStarted, r, sizeof *r);
}
void ble_worker_on_ltk_request(rsi_bt_event_le_ltk_request_t* r) {
    ble_worker_queue(BleWorkerSmpLtkRequest, r, sizeof *r);
}
void ble_worker_on_security_keys(rsi_bt_event_le_security_keys_t* r) {
    ble_worker_queue(BleWorkerSmpSecurityKeys, r, sizeof *r);
}
void ble_worker_on_cli_smp_response(rsi_bt_event_smp_resp_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "ble_on_cli_smp_response_event");
}
void ble_worker_on_sc_method(rsi_bt_event_sc_method_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_sc_method");
}
void ble_worker_on_adv_report(rsi_ble_event_adv_report_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "ble_worker_on_adv_report_event");
}
void ble_worker_on_directed_adv_report(rsi_ble_event_directedadv_report_t* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_directed_adv_report_event");
}
void ble_worker_on_remote_conn_params(rsi_ble_event_remote_conn_param_req_t* r, uint16_t status) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_remote_conn_params_request: %04X", (unsigned)status);
}
void ble_worker_on_services(uint16_t status, void* r) {
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_char_services_resp status: %04X", (unsigned)status);
}
void ble_worker_on_att_desc(uint16_t status, void* r) {
    (void)status;
    (void)r;
    VORN_LOG_W(BLE_WORKER_TAG, "rsi_ble_on_att_desc_resp_t");
}
void ble_worker_on_error_resp(uint16_t status, rsi_ble_event_error_resp_t* r) {
    VORN_LOG_W(BLE_WORKER_TAG, "Status: %04X, err: %04X, handle: %04X", (unsigned)status,
               (unsigned)r->error_code, (unsigned)r->handle);
}
// Prepared writes are logged and go no further, as is their execution: neither queues an event, so
// no value is assembled from parts.
void ble_worker_on_prepare_write(uint16_t event_id, rsi_ble_event_prepare_write_t* r) {
    (void)event_id;
    VORN_LOG_W(BLE_WORKER_TAG, "Prep: %04X", (unsigned)r->handle);
}
void ble_worker_on_execute_write(uint16_t event_id, rsi_ble_execute_write_t* r) {
    (void)event_id;
    VORN_LOG_W(BLE_WORKER_TAG, "Exec: %04X", (unsigned)r->exeflag);
}

// Runs in the timer's context, so it does not call the radio. It queues an all-zero data-length
// record instead, and the worker tries the PHY again in turn with its other events.
void ble_worker_retry_phy(void* context) {
    (void)context;
    rsi_ble_event_data_length_update_t none;
    memset(&none, 0, sizeof none);
    ble_worker_queue(BleWorkerEvtDataLengthChange, &none, sizeof none);
}

// The first value sent in each connection: logged by handle and size only, since values (serial data)
// are the user's.
void ble_canary_first_pack_callback(void* context) {
    const BleCanaryFirstPackCtx* ctx = (const BleCanaryFirstPackCtx*)context;
    VORN_LOG_I(BLE_UTIL_TAG, "H[%04X] C[%d] S[%d]", (unsigned)ctx->handle, (int)ctx->chunk_num,
               (int)ctx->data_size);
}

// ---- Advertising ------------------------------------------------------------------------------------------

bool ble_worker_advertise(bool bonded) {
    BleWorker* w = ble_worker_instance;
    // The identity keys are passed for bonded advertising alone; with NULL the advertising is open
    // to everyone.
    return ble_worker_start_advertising(bonded, bonded ? &w->security_data->irk : NULL, w);
}

// ---- Events on the worker thread
// ---------------------------------------------------------------------------

void ble_worker_write_error(BleWorker* w, uint16_t handle, uint8_t error) {
    // The phone has a write request open and ATT lets it send no other until it is answered, so a
    // refusal is sent as an error response naming the handle.
    const int32_t status = rsi_ble_att_error_response(w->remote_dev_address, handle, kAttWriteRequest, error);
    if (status != 0) VORN_LOG_W(BLE_WORKER_TAG, "Recv fail %08lX", (unsigned long)(uint32_t)status);
}

void ble_worker_write_ok(BleWorker* w) {
    const int32_t status = rsi_ble_gatt_write_response(w->remote_dev_address, 0);
    if (status != 0) VORN_LOG_W(BLE_WORKER_TAG, "Recv fail %08lX", (unsigned long)(uint32_t)status);
}

// A good value write leaves here unanswered: it is stored, its handle noted and the service queued
// to run. The host's answer comes back through ble_worker_receive_confirm, which responds to the
// phone and returns receive_sem. Paths that end the write here return the semaphore themselves
// once they hold it; a new branch must do one or the other.
void ble_worker_handle_write(BleWorker* w, const rsi_ble_event_write_t* r) {
    // Only type 2 goes on to the characteristic. The other types end here without an ATT reply and
    // before the semaphore is touched.
    switch (r->pkt_type) {
        case 2:
            break;
        case 3:
            VORN_LOG_W(BLE_WORKER_TAG, "Notification event");
            return;
        case 4:
            VORN_LOG_W(BLE_WORKER_TAG, "Indication event");
            return;
        case 1:
            VORN_LOG_W(BLE_WORKER_TAG, "CMD event");
            return;
        default:
            return;
    }
    // The handle arrives low byte first: bytes 2A 00 give 0x002A.
    const uint16_t handle = (uint16_t)(r->handle[0] | r->handle[1] << 8);
    const uint8_t length = r->length;
    BleServiceEntry entry;
    if (!ble_service_entry_dict_get(&w->service_dict, handle, &entry)) {
        VORN_LOG_W(BLE_WORKER_TAG, "Not found: %04X", (unsigned)handle);
        ble_worker_write_error(w, handle, kAttInvalidHandle);
        return;
    }
    // One write at a time: the previous one may still be with the host. It is taken before the
    // service's lock, so that a long wait here does not keep others out of the service.
    if (vorn_semaphore_acquire(w->receive_sem, kReceiveSemMs) != VornStatusOk) {
        VORN_LOG_W(BLE_WORKER_TAG, "receive_sem timeout!");
        return;
    }
    BleServiceObject* service = entry.service;
    // Without the lock the characteristic may not be touched. The semaphore goes back first, since
    // no host answer will return it for this write.
    if (!ble_service_lock(service)) {
        vorn_semaphore_release(w->receive_sem);
        ble_worker_write_error(w, handle, kAttUnlikely);
        return;
    }
    BleCharacteristicObject* c = service->chars[entry.char_index];
    // Tested before the Write property, because a subscription is allowed on a characteristic
    // whose value the phone may not write.
    if (ble_characteristic_is_cccd_handle(c, handle)) {
        // The low byte carries the flags: 01 00 stores 1 (notifications), 02 00 stores 2
        // (indications). An empty write stores 0, which ends the subscription.
        ble_characteristic_set_cccd_value(c, length > 0 ? r->att_value[0] : 0);
        // A subscription concerns this side alone, so it is answered at once instead of waiting
        // for the host.
        ble_worker_write_ok(w);
        vorn_semaphore_release(w->receive_sem);
    } else if ((ble_characteristic_get_config(c)->char_properties & kPropertyWrite) == 0) {
        // The radio passes every write on: what the characteristic does not allow is refused here.
        VORN_LOG_W(BLE_WORKER_TAG, "Write refused: %04X, %u bytes", (unsigned)handle, (unsigned)length);
        ble_worker_write_error(w, handle, kAttWriteNotPermitted);
        vorn_semaphore_release(w->receive_sem);
    } else if (length >= 1 && length <= c->max_data_size) {
        if (ble_characteristic_set_data(c, r->att_value, length)) {
            // Noted before the service is queued: an answer that came back first would find no
            // pending write, be ignored and leave receive_sem taken.
            w->rx_pending_handle = handle;
            ble_service_enqueue_run(service);
        } else {
            // Nothing was stored, so nothing goes to the host: the phone hears of it now, not at its
            // ATT time-out.
            ble_worker_write_error(w, handle, kAttUnlikely);
            vorn_semaphore_release(w->receive_sem);
        }
    } else {
        VORN_LOG_W(BLE_WORKER_TAG, "Write refused: %04X, %u bytes", (unsigned)handle, (unsigned)length);
        ble_worker_write_error(w, handle, kAttInvalidLength);
        vorn_semaphore_release(w->receive_sem);
    }
    ble_service_unlock(service);
}

// Starts the new connection with a clean slate. The service is not told yet: a connected phone may
// be a stranger, and the change callback waits until the link is encrypted with the bond's key or
// a new pairing is stored.
void ble_worker_handle_connected(BleWorker* w, const rsi_ble_event_enhance_conn_status_t* r) {
    // Kept in binary form as well as text, since the stack's calls for responses, indications and
    // link tuning take the six bytes.
    memcpy(w->remote_dev_address, r->dev_addr, 6);
    rsi_6byte_dev_address_to_ascii((uint8_t*)w->str_remote_address, r->dev_addr);
    VORN_LOG_I(BLE_WORKER_TAG, "Connected, str_remote_address : %s", w->str_remote_address);
    w->state = BleWorkerStateConnected;
    w->connected = true;
    w->encrypted = false;
    w->pairing = false;
    w->staged_ltk = false;
    // Nothing of the previous peer carries over.
    memset(&w->features, 0, sizeof w->features);
    memset(&w->data_length, 0, sizeof w->data_length);
    w->features_known = false;
    w->adjust_deferred = false;
    w->phy_retries = 0;
    // The payload that is valid before an MTU exchange; ble_worker_handle_mtu raises it. A larger
    // value left from the last phone would make chunks this one cannot take.
    w->max_payload_size = kDefaultPayload;
    ble_debug_canary_reset(w->first_tx_pack_canary);
    ble_debug_canary_reset(w->first_tx_method_canary);
    ble_debug_canary_reset(w->indicate_error_canary);
}

// What every end of a connection cleans: pending answers, subscriptions, the pairing in progress.
void ble_worker_connection_cleanup(BleWorker* w) {
    // Cleared before the semaphore is given below: the woken sender returns this flag as its
    // result, and must see that the chunk was not confirmed.
    w->connected = false;
    w->encrypted = false;
    w->pairing = false;
    if (w->tx_pending_handle != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "No Tx confirm!");
        w->tx_pending_handle = 0;
        vorn_semaphore_release(w->indication_sem);
    }
    // Each characteristic once, by its value handle, under its service's lock: a write waiting on the
    // host is dropped (the next phone's write must find it Idle and unlocked), and the subscription ends.
    // A lock held past the wait leaves that to its next holder, so that the host's late answer to the
    // write confirms nothing to the next phone.
    for (uint32_t i = 0; i < BLE_SERVICE_ENTRY_DICT_SLOTS; ++i) {
        // The dictionary is walked by slot, and a handle of 0 marks an empty one.
        const uint16_t handle = w->service_dict.handles[i];
        if (handle == 0) continue;
        const BleServiceEntry& entry = w->service_dict.entries[i];
        BleCharacteristicObject* c = entry.service->chars[entry.char_index];
        // Skips the slot of a CCCD handle, which leads to the same characteristic and would end
        // its connection twice.
        if (ble_characteristic_get_handle(c) != handle) continue;
        if (!ble_service_lock(entry.service)) {
            ble_characteristic_defer_connection_end(c);
            continue;
        }
        ble_characteristic_end_connection(c);
        ble_service_unlock(entry.service);
    }
    // After the loop: an acknowledgement that "BleSrv" was handling meanwhile has answered by now.
    if (w->rx_pending_handle != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "Rx confirm not sent!");
        // Cleared before the semaphore is given, so an answer from the host that comes later no
        // longer matches. Without the release the next phone's first write would wait the full 10
        // s and be dropped.
        w->rx_pending_handle = 0;
        vorn_semaphore_release(w->receive_sem);
    }
}

// Clean-up comes before advertising, so that a phone which reconnects at once meets no leftovers.
// With a bond present the advertising is for that phone alone, otherwise for everyone. If it
// cannot be started the state becomes Error.
void ble_worker_handle_disconnected(BleWorker* w) {
    VORN_LOG_I(BLE_WORKER_TAG, "Disconnected, str_remote_address : %s", w->str_remote_address);
    ble_worker_connection_cleanup(w);
    w->state =
        ble_worker_advertise(w->pairing_info_available) ? BleWorkerStateAdvertising : BleWorkerStateError;
    // Cleared before the callback, which therefore gets an empty string with its false.
    memset(w->str_remote_address, 0, sizeof w->str_remote_address);
    w->on_connection_changed_cb(w->context, false, w->str_remote_address);
}

void ble_worker_try_2m_phy(BleWorker* w) {
    // Bit 0 of byte 1 is bit 8 of the LE feature set, the 2M PHY.
    if ((w->features.remote_features[1] & 0x01) == 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "[BLEWorkerEvtDataLengthChange] 2M Phy not supported");
        return;
    }
    VORN_LOG_I(BLE_WORKER_TAG, "[BLEWorkerEvtDataLengthChange] rsi_ble_setphy");
    // 2 for both directions asks for the 2M PHY to send and to receive. Success means that the
    // request was accepted; the PHY in use is reported by the later update event.
    const int32_t status = rsi_ble_setphy((int8_t*)w->remote_dev_address, 2, 2, 0);
    if (status == 0) {
        w->phy_retries = 0;
        VORN_LOG_I(
            BLE_WORKER_TAG,
            "PHY set done max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
            (int)w->data_length.MaxTxOctets, (int)w->data_length.MaxTxTime, (int)w->data_length.MaxRxOctets,
            (int)w->data_length.MaxRxTime);
    } else if ((uint32_t)status == RSI_ERROR_BUSY_RETRY && w->phy_retries < kPhyRetriesMax) {
        // Example: with phy_retries at 9 a busy reply makes it 10 and starts the timer once more;
        // busy again, it fails the test and goes to the error log.
        ++w->phy_retries;
        VORN_LOG_W(BLE_WORKER_TAG, "Retry setphy");
        // A one-shot timer, started anew for each retry. Waiting here instead would hold up the
        // phone's writes for half a second.
        vorn_timer_start(w->retry_phy_timer, kPhyRetryMs);
    } else {
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set phy, error code : 0x%08lx",
                   (unsigned long)(uint32_t)status);
    }
}

// Link tuning runs as a chain of events: the data length is requested here, the stack reports the
// change, and that event leads to the PHY request. Asking for both at once is avoided this way.
void ble_worker_adjust_connection(BleWorker* w) {
    if (!w->features_known) {
        // The decision needs this peer's features: it is taken when they arrive.
        w->adjust_deferred = true;
        return;
    }
    // Bit 5 of byte 0 is the data length extension. Without it no request is made here, so the PHY
    // is tried directly instead of waiting for a length event.
    if ((w->features.remote_features[0] & 0x20) == 0) {
        ble_worker_try_2m_phy(w);
        return;
    }
    VORN_LOG_I(BLE_WORKER_TAG, "[BLEWorkerReconfigure] rsi_ble_set_data_len");
    // 251 bytes and 17040 microseconds are the largest values the Bluetooth standard allows for a
    // data packet; the two controllers settle on what both support.
    const int32_t status = rsi_ble_set_data_len(w->remote_dev_address, 251, 17040);
    if (status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set data length, error code : 0x%08lx",
                   (unsigned long)(uint32_t)status);
    else
        VORN_LOG_I(BLE_WORKER_TAG, "LEN set done");
}

void ble_worker_handle_mtu(BleWorker* w, const rsi_ble_event_mtu_t* r) {
    VORN_LOG_I(BLE_WORKER_TAG, "MTU size received from remote device(%s) is %u", w->str_remote_address,
               (unsigned)r->mtu_size);
    // A phone that reports 517 gets 247 and so a payload of 244; a report of 10 is lifted to 23
    // and a payload of 20. The lower bound also keeps the subtraction below from wrapping.
    const uint16_t mtu = r->mtu_size < kMtuMin ? kMtuMin : r->mtu_size > kMtuMax ? kMtuMax : r->mtu_size;
    // The 3 bytes are the opcode and the handle in front of the value in an indication.
    w->max_payload_size = (uint16_t)(mtu - 3);
    VORN_LOG_I(BLE_WORKER_TAG, "Max payload size: %u", (unsigned)w->max_payload_size);
    const int32_t status = rsi_ble_set_wo_resp_notify_buf_info(w->remote_dev_address, 1, 1);
    if (status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set the buffer configuration mode, error: 0x%08lx",
                   (unsigned long)(uint32_t)status);
    else
        VORN_LOG_I(BLE_WORKER_TAG,
                   "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d",
                   1, 1);
}

// ---- Pairing and encryption
// ---------------------------------------------------------------------------------

void ble_worker_handle_smp_response(BleWorker* w) {
    VORN_LOG_I(BLE_WORKER_TAG, "BLEWorkerSmpResponse");
    // If the response cannot be sent, no pairing is opened, and an encryption or keys record that
    // still arrives cannot turn into a bond.
    const int32_t status = rsi_ble_smp_pair_response(w->remote_dev_address, 3, 1);
    if (status != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "Passkey Status: %lX", (unsigned long)(uint32_t)status);
        return;
    }
    // The stored bond stays in use until this pairing has completed.
    w->pairing = true;
    // Staging starts empty each time, so a pairing that broke off earlier lends nothing to this
    // one.
    w->staged_ltk = false;
    memset(&w->staging, 0, sizeof w->staging);
}

// The same event has two meanings. During a pairing it brings the new key, which is staged.
// Otherwise it reports that a known phone's link is encrypted, and this is where a reconnection
// becomes a connection for the service.
void ble_worker_handle_encrypt_started(BleWorker* w, const rsi_bt_event_encryption_enabled_t* r) {
    VORN_LOG_I(BLE_WORKER_TAG, "BLEWorkerSmpEncryptStarted");
    if (w->pairing) {
        ble_security_set_pairing_data(&w->staging, r);
        w->staged_ltk = true;
        return;
    }
    // An encrypted link alone is not enough: the key in use must be the one in the bond. The flag
    // is tested first, so an empty record is not compared.
    if (!w->pairing_info_available || !same_key(r->localltk, w->security_data->ltk.localltk)) return;
    // A bonded phone's link is encrypted with the stored key: only now is it the bonded phone.
    w->encrypted = true;
    VORN_LOG_I(BLE_WORKER_TAG, "Paired device");
    w->on_connection_changed_cb(w->context, true, w->str_remote_address);
    // If the phone's features have not arrived yet, this just marks the tuning as deferred and the
    // features event resumes it.
    ble_worker_adjust_connection(w);
}

// A reconnecting phone asks for encryption. Only the bonded phone (its identity, which the controller
// resolved from its private address, and for a legacy bond the EDIV and Rand given with the key) gets the
// stored key; anyone else gets the negative reply.
void ble_worker_handle_ltk_request(BleWorker* w, const rsi_bt_event_le_ltk_request_t* r) {
    VORN_LOG_I(BLE_WORKER_TAG, "BLEWorkerSmpLtkRequest");
    const BleSecurityData* bond = w->security_data;
    // The identity address is compared, not the address of the link, because a phone's private
    // address changes between connections.
    bool match = w->pairing_info_available && memcmp(r->dev_addr, bond->irk.Identity_addr, 6) == 0;
    // A legacy key is one of possibly several and is named by EDIV and Rand, so both must match as
    // well. Secure Connections keys do not use them, so there the identity decides.
    if (match && bond->ltk.sc_enable == 0)
        match = r->localediv == bond->ltk.localediv && memcmp(r->localrand, bond->ltk.localrand, 8) == 0;
    if (!match) {
        VORN_LOG_I(BLE_WORKER_TAG, "Not paired device");
        // Type 0 without a key is the negative reply. It is sent to let the phone's request end
        // instead of hanging.
        const int32_t status = rsi_ble_ltk_req_reply(w->remote_dev_address, 0, NULL);
        if (status != 0)
            VORN_LOG_W(BLE_WORKER_TAG, "ltk negative req reply cmd failed with reason = %lx \n",
                       (unsigned long)(uint32_t)status);
        return;
    }
    // Bit 0 says that a key follows and is forced on, so this cannot equal the negative reply's 0.
    // Bit 7 marks Secure Connections: enabled 1 with sc_enable 1 gives 0x81, with sc_enable 0 it
    // gives 0x01.
    const uint8_t type = (uint8_t)(bond->ltk.enabled | (bond->ltk.sc_enable * 0x80) | 1);
    // Success changes no state here. The encryption event that follows, with the same key, is what
    // makes the phone count as the bonded one.
    const int32_t status = rsi_ble_ltk_req_reply(w->remote_dev_address, type, bond->ltk.localltk);
    if (status != 0) {
        // No key was given: the link is not the bonded phone's, and the host hears nothing.
        VORN_LOG_W(BLE_WORKER_TAG, "ltk req reply cmd failed with reason = %lx",
                   (unsigned long)(uint32_t)status);
    }
}

// The pairing's keys have been distributed: the staged records become the bond, saved once, whole.
void ble_worker_handle_security_keys(BleWorker* w, const rsi_bt_event_le_security_keys_t* r) {
    VORN_LOG_I(BLE_WORKER_TAG, "BLEWorkerSmpSecurityKeys");
    // Both parts are needed: an open pairing and its encryption record. Otherwise an unexpected
    // keys event would replace a good bond with half of one.
    if (!w->pairing || !w->staged_ltk) {
        VORN_LOG_W(BLE_WORKER_TAG, "Keys without a pairing ignored");
        return;
    }
    // Closes the pairing first, so a repeated keys event is ignored by the test above.
    w->pairing = false;
    ble_security_set_rpa_data(&w->staging, r);
    memcpy(w->security_data, &w->staging, sizeof w->staging);
    // The keys now live in security_data; the copy is wiped.
    memset(&w->staging, 0, sizeof w->staging);
    w->pairing_info_available = ble_security_pairing_present(w->security_data);
    w->encrypted = true;
    if (!ble_security_rpa_enable(w->security_data)) return;
    if (!ble_security_save_data(w->security_data)) {
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to save Security");
        return;
    }
    // Reached when address resolution is on and the bond is stored, so the service hears of a new
    // phone that can also be recognised after a restart.
    w->on_connection_changed_cb(w->context, true, w->str_remote_address);
    VORN_LOG_I(BLE_WORKER_TAG, "Security keys saved");
}

// Runs on the worker thread for one event at a time, so the handlers need no lock between
// themselves. What they share with other threads goes through the service locks, semaphores and
// volatile fields.
void ble_worker_handle(BleWorker* w, const BleWorkerEvent* e) {
    switch (e->kind) {
        case BleWorkerEvtWrite:
            ble_worker_handle_write(w, &e->record.write);
            break;
        case BleWorkerEvtConnected:
            ble_worker_handle_connected(w, &e->record.connected);
            break;
        case BleWorkerEvtDisconnected:
            ble_worker_handle_disconnected(w);
            break;
        case BleWorkerEvtReceiveRemoteFeatures:
            w->features = e->record.features;
            w->features_known = true;
            VORN_LOG_I(BLE_WORKER_TAG, "Feature received is 0x%04X",
                       (unsigned)(w->features.remote_features[0] | w->features.remote_features[1] << 8));
            // Completes a bonded reconnection in which encryption came before the features: the
            // mark is cleared first, so the tuning runs once.
            if (w->adjust_deferred) {
                w->adjust_deferred = false;
                ble_worker_adjust_connection(w);
            }
            break;
        case BleWorkerEvtDataLengthChange:
            // The retry timer's event carries no record: the last one stays.
            if (e->record.data_length.MaxTxOctets != 0) w->data_length = e->record.data_length;
            // The retry timer may fire after the phone has gone; its event must not lead to a PHY
            // request for a closed link.
            if (w->connected) ble_worker_try_2m_phy(w);
            break;
        case BleWorkerAdjustConnectionRequest:
            ble_worker_adjust_connection(w);
            break;
        case BleWorkerEvtPhyUpdateComplete:
            VORN_LOG_I(BLE_WORKER_TAG, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x",
                       (unsigned)e->record.phy.TxPhy, (unsigned)e->record.phy.RxPhy);
            break;
        case BleWorkerEvtConnUpdate:
            VORN_LOG_I(BLE_WORKER_TAG,
                       "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, "
                       "Supervision Timeout = %d",
                       (int)e->record.conn_update.conn_interval, (int)e->record.conn_update.conn_latency,
                       (int)e->record.conn_update.timeout);
            break;
        case BleWorkerEvtMtu:
            ble_worker_handle_mtu(w, &e->record.mtu);
            break;
        case BleWorkerSmpResponse:
            ble_worker_handle_smp_response(w);
            break;
        case BleWorkerSmpFailed:
            // The pairing is over without keys: the bond in use stays as it was.
            w->pairing = false;
            // Discards the keys collected so far. With pairing false, a keys event that still
            // arrives is ignored.
            memset(&w->staging, 0, sizeof w->staging);
            break;
        case BleWorkerSmpEncryptStarted:
            ble_worker_handle_encrypt_started(w, &e->record.encryption);
            break;
        case BleWorkerSmpLtkRequest:
            ble_worker_handle_ltk_request(w, &e->record.ltk_request);
            break;
        case BleWorkerSmpSecurityKeys:
            ble_worker_handle_security_keys(w, &e->record.keys);
            break;
        default:
            break;
    }
}

// Sleeps until a callback or ble_worker_stop sets a flag, then handles whatever is queued. On exit
// it shuts the radio side down itself, so whoever joined the thread finds the connection closed
// and cleaned.
int32_t ble_worker_thread_callback(void* context) {
    BleWorker* w = (BleWorker*)context;
    VORN_LOG_D(BLE_WORKER_TAG, "Worker Thread Start");
    static BleWorkerEvent event;  // one worker thread
    for (;;) {
        const uint32_t flags =
            vorn_thread_flags_wait(kFlagExit | kFlagEvent, VornFlagWaitAny, VornWaitForever);
        // An error value has its bits set without a flag having been raised, so it must not be
        // read as an exit request.
        if ((flags & VornFlagError) != 0) continue;
        // Exit goes before queued work. Events left in the queue are thrown away at the next
        // start.
        if ((flags & kFlagExit) != 0) break;
        while (vorn_message_queue_get(w->events, &event, 0) == VornStatusOk) ble_worker_handle(w, &event);
    }
    // Cleared before advertising stops: callbacks queue nothing more, and
    // ble_worker_stop_advertising sees that it must clean up the connection itself.
    w->running = false;
    ble_worker_stop_advertising();
    // Set last, since Idle is what allows ble_worker_start to begin again.
    w->state = BleWorkerStateIdle;
    return 0;
}

// The arguments are positional, so a handler in the wrong place is caught by its type at best.
// NULL marks an event this side does not take.
void ble_worker_register_callbacks(void) {
    rsi_ble_gap_register_callbacks(ble_worker_on_adv_report, NULL, ble_worker_on_disconnect, NULL,
                                   ble_worker_on_phy_update, ble_worker_on_data_length,
                                   ble_worker_on_enhance_connect, ble_worker_on_directed_adv_report,
                                   ble_worker_on_conn_update, ble_worker_on_remote_conn_params);
    rsi_ble_smp_register_callbacks(
        ble_worker_on_smp_request, ble_worker_on_smp_response, ble_worker_on_smp_passkey,
        ble_worker_on_smp_failed, ble_worker_on_encrypt_started, NULL, NULL, ble_worker_on_ltk_request,
        ble_worker_on_security_keys, ble_worker_on_cli_smp_response, ble_worker_on_sc_method);
    rsi_ble_gap_extended_register_callbacks(ble_worker_on_remote_features, ble_worker_on_more_data);
    rsi_ble_gatt_register_callbacks(ble_worker_on_services, ble_worker_on_att_desc, ble_worker_on_write,
                                    ble_worker_on_prepare_write, ble_worker_on_execute_write,
                                    ble_worker_on_mtu, ble_worker_on_error_resp,
                                    ble_worker_on_indication_confirm);
}

// The radio's set-up; false when the controller's address cannot be read (the BLE service then stays in
// error and the rest of the device runs on).
bool ble_hw_config(BleWorker* w) {
    // Loads the bond and prepares the local IRK and address resolution; the result decides how the
    // device advertises.
    w->pairing_info_available = ble_security_init(w->security_data);
    uint8_t address[6];
    const int32_t status = rsi_bt_get_local_device_address(address);
    if (status != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "Get local device address failed = 0x%08lx",
                   (unsigned long)(uint32_t)status);
        return false;
    }
    uint8_t text[18];
    rsi_6byte_dev_address_to_ascii(text, address);
    VORN_LOG_I(BLE_WORKER_TAG, "Local device address %s", (const char*)text);
    ble_worker_register_callbacks();
    // A refused name is not fatal: it is logged and the set-up goes on, unlike a failure to read
    // the address.
    int32_t name_status = rsi_bt_set_local_name((uint8_t*)kDefaultName);
    if (name_status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set default local name, error code : 0x%08lx",
                   (unsigned long)(uint32_t)name_status);
    ble_advertise_print_data(w->advertise);
    // Gives the controller a random address to fall back on, here the value of its own address,
    // for when it has no resolving-list entry to build a private one from.
    const int32_t random_status = rsi_ble_set_random_address_with_value(address);
    if (random_status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set address: %08lX", (unsigned long)(uint32_t)random_status);
    return true;
}

// Builds the worker without touching the radio's callbacks or starting the thread. The zeroed
// memory is part of the set-up: no pending handles, no connection, no services, not running.
BleWorker* ble_worker_alloc(BleConnectionStateChanged callback, void* context) {
    BleWorker* w = (BleWorker*)calloc(1, sizeof(BleWorker));
    vorn_check(w != NULL);
    w->state = BleWorkerStateIdle;
    w->thread = vorn_thread_alloc_ex("BleWorker", kStackSize, ble_worker_thread_callback, w);
    w->first_tx_pack_canary = ble_debug_canary_alloc(BleCanaryTypeHitOnce);
    w->first_tx_method_canary = ble_debug_canary_alloc(BleCanaryTypeHitOnce);
    w->indicate_error_canary = ble_debug_canary_alloc(BleCanaryTypeHitOnce);
    ble_debug_canary_set_hit_callback(w->first_tx_pack_canary, ble_canary_first_pack_callback);
    w->on_connection_changed_cb = callback;
    w->context = context;
    w->events = vorn_message_queue_alloc(kEventQueueLength, sizeof(BleWorkerEvent));
    // Starts empty, so a sender blocks until something confirms.
    w->indication_sem = vorn_semaphore_alloc(1, 0);
    // Starts full, so the first write passes at once.
    w->receive_sem = vorn_semaphore_alloc(1, 1);
    w->max_payload_size = kDefaultPayload;
    w->security_data = ble_security_alloc();
    w->advertise = ble_advertise_alloc();
    ble_advertise_set_name(w->advertise, kDefaultName);
    ble_service_entry_dict_init(&w->service_dict);
    // Fires once per start; the retry count, not the timer, decides whether there is another
    // round.
    w->retry_phy_timer = vorn_timer_alloc(ble_worker_retry_phy, VornTimerTypeOnce, w);
    return w;
}

}  // namespace

// ---- Advertising (ble_advertise.h's worker side)
// --------------------------------------------------------------

bool ble_worker_start_advertising(bool bonded, const rsi_bt_event_le_security_keys_t* keys, void* context) {
    BleWorker* w = (BleWorker*)context;
    vorn_check(w != NULL);
    // Emptied first, so that a phone whose bond was replaced or deleted is not let in by an old
    // entry.
    rsi_ble_clear_acceptlist();
    rsi_ble_req_adv_t request;
    memset(&request, 0, sizeof request);
    request.status = 1;
    request.adv_type = RSI_BLE_ADV_TYPE_CONNECTABLE;
    // In units of 0.625 ms: 0x100 is 160 ms and 0x200 is 320 ms.
    request.adv_int_min = 0x100;
    request.adv_int_max = 0x200;
    // One bit for each of the three advertising channels.
    request.adv_channel_map = 7;
    // With a bond, the accept list holds that phone's identity and filter type 3 limits both scan
    // and connection requests to it. The controller can match the identity because it resolves the
    // phone's private address.
    if (bonded && keys != NULL) {
        rsi_ble_addto_acceptlist((int8_t*)keys->Identity_addr, keys->Identity_addr_type);
        request.filter_type = 3;
        request.direct_addr_type = keys->Identity_addr_type;
        memcpy(request.direct_addr, keys->Identity_addr, 6);
        // Type 3 lets the controller use a private address made from the resolving-list entry of
        // the peer named in direct_addr, with the random address as the fallback. This is why the
        // identity is copied there too.
        request.own_addr_type = 3;
    }
    ble_advertise_refresh_data(w->advertise);
    const int32_t status = rsi_ble_start_advertising_with_values(&request);
    if (status != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to start advertising, error code : 0x%08lx",
                   (unsigned long)(uint32_t)status);
        return false;
    }
    VORN_LOG_I(BLE_WORKER_TAG, "Start advertising...");
    return true;
}

// Also closes an open connection, so it serves as the radio's full stop. Failures are logged and
// the result stays true: callers go on with their work either way.
bool ble_worker_stop_advertising(void) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    if (w->connected) {
        const int32_t status = rsi_ble_disconnect(w->remote_dev_address);
        if (status != 0)
            VORN_LOG_W(BLE_WORKER_TAG, "Failed to disconnect, error code : 0x%08lx",
                       (unsigned long)(uint32_t)status);
        else
            VORN_LOG_I(BLE_WORKER_TAG, "Disconnected");
        // The thread that would handle the disconnection has ended (or is this one): clean up here.
        if (!w->running) ble_worker_connection_cleanup(w);
    }
    const int32_t status = rsi_ble_stop_advertising();
    if (status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to stop advertising, error code : 0x%08lx",
                   (unsigned long)(uint32_t)status);
    else
        VORN_LOG_I(BLE_WORKER_TAG, "Stop advertising...");
    return true;
}

// ---- The service's side (ble_worker.h)
// ------------------------------------------------------------------------

bool ble_worker_init(BleConnectionStateChanged callback, void* context) {
    vorn_check(callback != NULL);
    vorn_check(context != NULL);
    // A second call keeps the first worker with its callback and context; the new arguments are
    // not taken over.
    if (ble_worker_instance == NULL) ble_worker_instance = ble_worker_alloc(callback, context);
    if (!ble_worker_configured) {
        // The worker stays allocated on failure but is not marked configured, so ble_worker_exists
        // reports false.
        if (!ble_hw_config(ble_worker_instance)) return false;
        ble_worker_configured = true;
        ble_worker_util_set_gap_appearance();
    }
    return true;
}

bool ble_worker_exists(void) {
    return ble_worker_instance != NULL && ble_worker_configured;
}

BleWorkerState ble_worker_get_state(void) {
    return ble_worker_instance != NULL ? (BleWorkerState)ble_worker_instance->state
                                       : (BleWorkerState)BleWorkerStateIdle;
}

void ble_worker_start(void) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    // Besides a double start this refuses the Error state; ble_worker_release_radio is what resets
    // that to Idle.
    if (w->state != BleWorkerStateIdle) {
        VORN_LOG_W(BLE_WORKER_TAG, "BLE not in Idle state, skip advertise start");
        return;
    }
    // Events of an earlier run are stale.
    BleWorkerEvent stale;
    while (vorn_message_queue_get(w->events, &stale, 0) == VornStatusOk) {
    }
    ble_worker_advertise(w->pairing_info_available);
    // Set before the thread runs. Afterwards it could overwrite the Connected state of a phone
    // that was handled at once.
    w->state = BleWorkerStateAdvertising;
    w->running = true;
    vorn_thread_start(w->thread);
}

// Returns when the thread has ended and its shutdown is done. It joins the thread, so it must not
// be called from the worker thread, including the connection callback.
void ble_worker_stop(void) {
    BleWorker* w = ble_worker_instance;
    if (w == NULL || vorn_thread_get_state(w->thread) != VornThreadStateRunning) return;
    vorn_thread_flags_set(vorn_thread_get_id(w->thread), kFlagExit);
    vorn_thread_join(w->thread);
    VORN_LOG_I(BLE_WORKER_TAG, "BLE Stopped");
}

bool ble_worker_pairing_exists(void) {
    BleWorker* w = ble_worker_instance;
    return w != NULL && w->pairing_info_available && ble_security_pairing_present(w->security_data);
}

// Works in a fixed order: advertising off, resolution off, bond deleted, advertising on again for
// everyone. While a phone is connected the link stays up, and the open advertising follows when it
// disconnects.
bool ble_worker_forget_pairing(void) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    const bool advertising = w->state == BleWorkerStateAdvertising;
    // A controller refuses changes to address resolution while it is advertising, so this has to
    // come first.
    if (advertising) ble_worker_stop_advertising();
    ble_security_rpa_disable();
    const bool result = ble_security_delete_data(w->security_data);
    // Cleared whatever the delete returned, so that the old phone's key is not given out again in
    // this run.
    w->pairing_info_available = false;
    if (advertising) ble_worker_advertise(false);
    if (result) VORN_LOG_I(BLE_SECURITY_TAG, "Security data removed");
    return result;
}

bool ble_worker_set_name(const char* name) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    vorn_check(name != NULL);
    // 248 bytes pass, 249 are refused. The test comes first, so a refused name does not interrupt
    // advertising.
    if (strlen(name) > kNameMax) {
        VORN_LOG_W(BLE_WORKER_TAG, "Name of %u bytes refused", (unsigned)strlen(name));
        return false;
    }
    const bool advertising = w->state == BleWorkerStateAdvertising;
    if (advertising) ble_worker_stop_advertising();
    // The name lives in two places, the advertising data and the stack's local name, and both are
    // changed while advertising is off.
    ble_advertise_set_name(w->advertise, name);
    const int32_t status = rsi_bt_set_local_name((uint8_t*)name);
    if (status != 0)
        VORN_LOG_W(BLE_WORKER_TAG, "Failed to set local name, error code : 0x%08lx",
                   (unsigned long)(uint32_t)status);
    // The same mode as Enable: a rename never opens a bonded device to everyone.
    if (advertising) ble_worker_advertise(w->pairing_info_available);
    return status == 0;
}

bool ble_worker_register_service(BleServiceObject* service) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    // On failure the service is not added to the list, so it is not tried again when the radio is
    // retaken.
    if (!ble_worker_util_register_service(&w->service_dict, service)) return false;
    // Kept to add them again after a radio tool restarted the processor.
    vorn_check(w->service_count < kServicesMax);
    // The order matters: services are added again in the same sequence.
    w->services[w->service_count++] = service;
    return true;
}

bool ble_worker_release_radio(void) {
    BleWorker* w = ble_worker_instance;
    if (w == NULL) return false;
    // Read before the stop, which sets the state to Idle. The caller learns from it whether BLE
    // was in use.
    const bool was_active = w->state == BleWorkerStateAdvertising || w->state == BleWorkerStateConnected;
    ble_worker_stop();
    // Needed when the thread was not running, for then the stop returns early and an Error state
    // would remain and block the next start.
    w->state = BleWorkerStateIdle;
    memset(w->str_remote_address, 0, sizeof w->str_remote_address);
    return was_active;
}

bool ble_worker_retake_radio(void) {
    BleWorker* w = ble_worker_instance;
    // A radio that was not configured has nothing to restore, which counts as success.
    if (w == NULL || !ble_worker_configured) return true;
    // The processor's restart cleared the controller: its name, address, resolving list, callbacks (a
    // tool registered its own) and the services' attributes.
    if (!ble_hw_config(w)) return false;
    // Old handles mean nothing in the new attribute database. The dictionary is emptied here and
    // the characteristics' handles are cleared below before the stack assigns new ones.
    ble_service_entry_dict_init(&w->service_dict);
    bool all = true;
    for (uint32_t i = 0; i < w->service_count; ++i) {
        BleServiceObject* service = w->services[i];
        for (uint8_t c = 0; c < service->config->char_count; ++c)
            ble_characteristic_clear_handles(service->chars[c]);
        if (!ble_worker_util_register_service(&w->service_dict, w->services[i])) {
            VORN_LOG_W(BLE_WORKER_TAG, "Failed to add service %s again", w->services[i]->config->name);
            // One failed service does not stop the rest; the result reports it at the end.
            all = false;
        }
    }
    ble_worker_util_set_gap_appearance();
    return all;
}

namespace {

// Sends one piece and returns whether it arrived: for an indication, that the phone confirmed it
// on a live link; for an attribute update, that the stack stored it. It blocks the caller, who
// must not be the worker thread, since the disconnection that could wake it is handled there.
bool ble_worker_send_chunk(BleWorker* w, uint16_t handle, uint16_t size, const uint8_t* data,
                           uint8_t cccd_value) {
    // 0x02 is the indication bit of the CCCD. Without it, or without a connection, the value is
    // just stored in the radio's attribute.
    if (w->connected && (cccd_value & 0x02) != 0) {
        ble_debug_canary_test_log(w->first_tx_method_canary, BLE_WORKER_TAG, "INDICATE: %04X",
                                  (unsigned)handle);
        // A confirmation left over from a timed-out indication must not count for this one.
        while (vorn_semaphore_acquire(w->indication_sem, 0) == VornStatusOk) {
        }
        // Set before the call, because the confirmation may arrive before the call returns and the
        // callback ignores it when nothing is pending.
        w->tx_pending_handle = handle;
        int32_t status = 0;
        for (uint32_t attempt = 0; attempt < kIndicateTries; ++attempt) {
            status = rsi_ble_indicate_value(w->remote_dev_address, handle, size, data);
            // Only "in progress" is worth another try; success and other errors end the loop. The
            // last status decides below.
            if (status != RSI_ERROR_IN_PROGRESS) break;
            ble_debug_canary_test_log(w->indicate_error_canary, BLE_WORKER_TAG, "Indicate retry: %04X",
                                      (unsigned)handle);
            vorn_delay_ms(kIndicateRetryMs);
        }
        if (status != 0) {
            VORN_LOG_W(BLE_WORKER_TAG, "Indication failed: %08lX", (unsigned long)(uint32_t)status);
            w->tx_pending_handle = 0;
            return false;
        }
        if (vorn_semaphore_acquire(w->indication_sem, kIndicationMs) != VornStatusOk) {
            VORN_LOG_W(BLE_WORKER_TAG, "Indicate timeout expired");
            // From here a late confirmation finds nothing pending and gives no semaphore.
            w->tx_pending_handle = 0;
            return false;
        }
        w->tx_pending_handle = 0;
        // A disconnection gives the semaphore too: the phone never confirmed this chunk.
        return w->connected;
    }
    ble_debug_canary_test_log(w->first_tx_method_canary, BLE_WORKER_TAG, "SET_VALUE: %04X", (unsigned)handle);
    const int32_t status = rsi_ble_set_local_att_value(handle, size, data);
    if (status != 0) {
        VORN_LOG_W(BLE_WORKER_TAG, "Send fail %08lX", (unsigned long)(uint32_t)status);
        return false;
    }
    return true;
}

}  // namespace

// Runs on the caller's thread and returns when the whole value is out or a chunk has failed. There
// is no result: a failure shows in the log alone.
void ble_worker_send(uint16_t handle, uint8_t size, const uint8_t* data, uint8_t cccd_value) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    const bool indicate = w->connected && (cccd_value & 0x02) != 0;
    // An attribute update stores the whole value (a phone reads it whole); only indications go in chunks.
    const uint16_t chunk_size = indicate ? w->max_payload_size : size;
    uint16_t offset = 0;
    uint8_t chunk = 0;
    // Runs at least once, so an empty value is still sent as one empty chunk. An indication of 50
    // bytes with a payload of 20 goes as 20, 20 and 10; with a payload of 244, 255 bytes go as 244
    // and 11.
    do {
        const uint16_t left = (uint16_t)(size - offset);
        const uint16_t n = left < chunk_size ? left : chunk_size;
        // Carries the size of the whole value, not of this chunk.
        BleCanaryFirstPackCtx ctx = {chunk, data + offset, handle, size, 0};
        ble_debug_canary_test(w->first_tx_pack_canary, &ctx);
        // The rest is dropped after a failure: later chunks without this one would give the phone
        // a value with a gap.
        if (!ble_worker_send_chunk(w, handle, n, data + offset, cccd_value)) {
            VORN_LOG_W(BLE_WORKER_TAG, "Tx terminated!");
            return;
        }
        offset = (uint16_t)(offset + n);
        ++chunk;
    } while (offset < size);
}

// The host's answer to the write that ble_worker_handle_write left open. It closes the exchange
// with the phone and lets the worker take the next write.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    BleWorker* w = ble_worker_instance;
    vorn_check(w != NULL);
    // An answer that comes after the phone has gone finds the pending handle at 0 or at another
    // write. Releasing the semaphore for it would let two writes be open at once.
    if (handle == 0 || handle != w->rx_pending_handle) {
        VORN_LOG_W(BLE_WORKER_TAG, "No pending write for %04X", (unsigned)handle);
        return;
    }
    const int32_t status = (w->connected && (cccd_value & 0x02) != 0)
                               ? rsi_ble_indicate_confirm(w->remote_dev_address)
                               : rsi_ble_gatt_write_response(w->remote_dev_address, 0);
    // Cleared before the release: the worker may take the semaphore at once and note its next
    // handle, which a later clearing would erase.
    w->rx_pending_handle = 0;
    // Given even if the response failed, so that one lost reply does not block the following
    // writes.
    vorn_semaphore_release(w->receive_sem);
    if (status != 0) VORN_LOG_W(BLE_WORKER_TAG, "Recv fail %08lX", (unsigned long)(uint32_t)status);
}
