#pragma once

// The chip SDK's BLE host interface as the BLE service uses it: the local attribute database (services,
// attributes, local values). Declared here from what the service needs; on sim the stand-ins act on the
// simulated network processor's BLE controller, on the target the SDK provides them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_BLE_MAX_DATA_LEN 240u

typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

/** A UUID as the radio takes it: a size of 2 or 16, three reserved bytes, then the value. */
typedef struct uuid_s {
    uint8_t size;
    uint8_t reserved[3];
    union {
        uint16_t val16;
        uint32_t val32;
        uuid128_t val128;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler;    /**< the radio's handle of the service */
    uint16_t start_handle; /**< its declaration's attribute handle */
} rsi_ble_resp_add_serv_t;

typedef struct {
    void* serv_handler;
    uint16_t handle; /**< chosen by the caller */
    uint16_t reserved;
    uuid_t att_uuid; /**< the attribute's type */
    uint8_t property;
    uint8_t data[RSI_BLE_MAX_DATA_LEN];
    uint16_t data_len;
    uint8_t config_bitmap;
} rsi_ble_req_add_att_t;

typedef struct {
    uint16_t handle;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_DATA_LEN];
} rsi_ble_resp_local_att_value_t;

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* request);
int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response);
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data);

// ---- The link: advertising, lists, the connection, security, and the events the stack delivers ----------

#define RSI_DEV_ADDR_LEN 6u
#define RSI_DEV_ATT_LEN 240u
#define RSI_ADV_DATA_MAX 31u
/** An indication may not start while the previous one awaits its confirmation. */
#define RSI_ERROR_IN_PROGRESS ((int32_t)-39)
/** The peer's controller is busy with another procedure (a PHY request may be tried again). */
#define RSI_ERROR_BUSY_RETRY 0x4E0Cu

/** rsi_ble_req_adv_t.adv_type: connectable undirected advertising. */
#define RSI_BLE_ADV_TYPE_CONNECTABLE 0x80u

typedef struct {
    uint8_t status; /**< 1: start */
    uint8_t adv_type;
    uint8_t filter_type; /**< 0: anyone; 3: scans and connections from the accept list only */
    uint8_t direct_addr_type;
    uint8_t direct_addr[RSI_DEV_ADDR_LEN];
    uint16_t adv_int_min; /**< units of 0.625 ms */
    uint16_t adv_int_max;
    uint8_t own_addr_type; /**< 0 public, 1 random, 2/3 resolvable private (3: else random) */
    uint8_t adv_channel_map;
} rsi_ble_req_adv_t;

/** The events' records. Addresses are 6 bytes, least significant first. */
typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN]; /**< the identity when the controller resolved the peer's address */
    uint8_t local_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t peer_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t role;
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t supervision_timeout;
    uint8_t master_clock_accuracy;
    uint8_t status;
} rsi_ble_event_enhance_conn_status_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_type;
} rsi_ble_event_disconnect_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t TxPhy;
    uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {
    uint8_t remote_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8]; /**< the LE feature mask, least significant byte first */
} rsi_ble_event_remote_features_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t noOfPackets;
} rsi_ble_event_le_dev_buf_ind_t;

/** A phone's write: 251 bytes. pkt_type 1 write command, 2 write request, 3 notification, 4 indication. */
typedef struct __attribute__((packed)) {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t reserved;
    uint8_t pkt_type;
    uint8_t handle[2]; /**< little-endian */
    uint8_t length;
    uint8_t att_value[RSI_DEV_ATT_LEN];
} rsi_ble_event_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t mtu_size;
} rsi_ble_event_mtu_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t status;
} rsi_ble_set_att_resp_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint16_t error_code;
} rsi_ble_event_error_resp_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint16_t offset;
} rsi_ble_event_prepare_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t exeflag;
} rsi_ble_execute_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval_min;
    uint16_t conn_interval_max;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_remote_conn_param_req_t;

typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    int8_t rssi;
    uint8_t adv_data_len;
    uint8_t adv_data[RSI_ADV_DATA_MAX];
} rsi_ble_event_adv_report_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_addr_type;
} rsi_ble_event_directedadv_report_t;

/** The peer's pairing request as the stack reports it. */
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t io_cap;
    uint8_t oob;
    uint8_t auth_req;
    uint8_t min_req_key_size;
    uint8_t ini_key_distribution;
    uint8_t resp_key_distribution;
} rsi_bt_event_smp_resp_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t auth_req;
} rsi_bt_event_smp_req_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_bt_event_smp_passkey_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t status;
} rsi_bt_event_smp_failed_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t sc_method;
} rsi_bt_event_sc_method_t;

/** A reconnecting peer asks for encryption with the key that goes with EDIV and Rand. */
typedef struct __attribute__((packed)) {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t dev_addr_type;
} rsi_bt_event_le_ltk_request_t;

/** Encryption has started: 36 bytes. */
typedef struct __attribute__((packed)) {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t enabled;
    uint8_t sc_enable;
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
    uint8_t reserved;
} rsi_bt_event_encryption_enabled_t;

/** The keys the pairing distributed: 80 bytes. */
typedef struct __attribute__((packed)) {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_addr_type;
} rsi_bt_event_le_security_keys_t;

// The callbacks; a null entry is not called.
typedef void (*rsi_ble_on_adv_report_event_t)(rsi_ble_event_adv_report_t* report);
typedef void (*rsi_ble_on_connect_t)(rsi_ble_event_enhance_conn_status_t* status);
typedef void (*rsi_ble_on_enhance_connect_t)(rsi_ble_event_enhance_conn_status_t* status);
typedef void (*rsi_ble_on_disconnect_t)(rsi_ble_event_disconnect_t* event, uint16_t reason);
typedef void (*rsi_ble_on_le_ping_payload_timeout_t)(rsi_ble_event_disconnect_t* event);
typedef void (*rsi_ble_on_phy_update_complete_t)(rsi_ble_event_phy_update_t* event);
typedef void (*rsi_ble_on_data_length_update_t)(rsi_ble_event_data_length_update_t* event);
typedef void (*rsi_ble_on_directed_adv_report_event_t)(rsi_ble_event_directedadv_report_t* event);
typedef void (*rsi_ble_on_conn_update_complete_t)(rsi_ble_event_conn_update_t* event, uint16_t status);
typedef void (*rsi_ble_on_remote_conn_params_request_t)(rsi_ble_event_remote_conn_param_req_t* event,
                                                        uint16_t status);
typedef void (*rsi_ble_on_remote_features_t)(rsi_ble_event_remote_features_t* event);
typedef void (*rsi_ble_on_le_more_data_req_t)(rsi_ble_event_le_dev_buf_ind_t* event);
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id, rsi_ble_event_write_t* event);
typedef void (*rsi_ble_on_gatt_prepare_write_event_t)(uint16_t event_id,
                                                      rsi_ble_event_prepare_write_t* event);
typedef void (*rsi_ble_on_execute_write_event_t)(uint16_t event_id, rsi_ble_execute_write_t* event);
typedef void (*rsi_ble_on_mtu_event_t)(rsi_ble_event_mtu_t* event);
typedef void (*rsi_ble_on_gatt_error_resp_t)(uint16_t status, rsi_ble_event_error_resp_t* event);
typedef void (*rsi_ble_on_event_indication_confirmation_t)(uint16_t status, rsi_ble_set_att_resp_t* event);
typedef void (*rsi_ble_on_gatt_services_t)(uint16_t status, void* event);
typedef void (*rsi_ble_on_gatt_att_desc_t)(uint16_t status, void* event);
typedef void (*rsi_bt_on_smp_request_t)(rsi_bt_event_smp_req_t* event);
typedef void (*rsi_bt_on_smp_response_t)(rsi_bt_event_smp_resp_t* event);
typedef void (*rsi_bt_on_smp_passkey_t)(rsi_bt_event_smp_passkey_t* event);
typedef void (*rsi_bt_on_smp_passkey_display_t)(rsi_bt_event_smp_passkey_t* event);
typedef void (*rsi_bt_on_smp_failed_t)(uint16_t status, rsi_bt_event_smp_failed_t* event);
typedef void (*rsi_bt_on_encrypt_started_t)(uint16_t status, rsi_bt_event_encryption_enabled_t* event);
typedef void (*rsi_bt_on_sc_passkey_t)(rsi_bt_event_smp_passkey_t* event);
typedef void (*rsi_bt_on_le_ltk_req_event_t)(rsi_bt_event_le_ltk_request_t* event);
typedef void (*rsi_bt_on_le_security_keys_t)(rsi_bt_event_le_security_keys_t* event);
typedef void (*rsi_bt_on_cli_smp_response_t)(rsi_bt_event_smp_resp_t* event);
typedef void (*rsi_bt_on_sc_method_t)(rsi_bt_event_sc_method_t* event);

void rsi_ble_gap_register_callbacks(rsi_ble_on_adv_report_event_t adv_report, rsi_ble_on_connect_t connect,
                                    rsi_ble_on_disconnect_t disconnect,
                                    rsi_ble_on_le_ping_payload_timeout_t ping_timeout,
                                    rsi_ble_on_phy_update_complete_t phy_update,
                                    rsi_ble_on_data_length_update_t data_length_update,
                                    rsi_ble_on_enhance_connect_t enhance_connect,
                                    rsi_ble_on_directed_adv_report_event_t directed_adv_report,
                                    rsi_ble_on_conn_update_complete_t conn_update,
                                    rsi_ble_on_remote_conn_params_request_t remote_conn_params);
void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                             rsi_ble_on_le_more_data_req_t more_data_req);
void rsi_ble_gatt_register_callbacks(rsi_ble_on_gatt_services_t services_resp,
                                     rsi_ble_on_gatt_att_desc_t att_desc_resp,
                                     rsi_ble_on_gatt_write_event_t write,
                                     rsi_ble_on_gatt_prepare_write_event_t prepare_write,
                                     rsi_ble_on_execute_write_event_t execute_write,
                                     rsi_ble_on_mtu_event_t mtu, rsi_ble_on_gatt_error_resp_t error_resp,
                                     rsi_ble_on_event_indication_confirmation_t indication_confirmation);
void rsi_ble_smp_register_callbacks(
    rsi_bt_on_smp_request_t smp_request, rsi_bt_on_smp_response_t smp_response,
    rsi_bt_on_smp_passkey_t passkey, rsi_bt_on_smp_failed_t smp_failed,
    rsi_bt_on_encrypt_started_t encrypt_started, rsi_bt_on_smp_passkey_display_t passkey_display,
    rsi_bt_on_sc_passkey_t sc_passkey, rsi_bt_on_le_ltk_req_event_t ltk_request,
    rsi_bt_on_le_security_keys_t security_keys, rsi_bt_on_cli_smp_response_t cli_smp_response,
    rsi_bt_on_sc_method_t sc_method);

int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr);
int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len);
int32_t rsi_ble_start_advertising_with_values(void* request);
int32_t rsi_ble_stop_advertising(void);
int32_t rsi_ble_disconnect(uint8_t* dev_addr);
int32_t rsi_ble_clear_acceptlist(void);
int32_t rsi_ble_addto_acceptlist(int8_t* dev_addr, uint8_t dev_addr_type);
int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type);
/** Answers the peer's pending request with an ATT Error Response (Bluetooth Core 5.3 Vol 3 Part F 3.4.1.1).
 */
int32_t rsi_ble_att_error_response(uint8_t* dev_addr, uint16_t handle, uint8_t opcode, uint8_t error_code);
int32_t rsi_ble_indicate_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* data);
int32_t rsi_ble_indicate_confirm(uint8_t* dev_addr);
int32_t rsi_ble_setphy(int8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
int32_t rsi_ble_set_data_len(uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time);
int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt);
int32_t rsi_ble_smp_pair_response(uint8_t* dev_addr, uint8_t io_capability, uint8_t mitm_req);
/** reply_type 0: no key (negative reply); else bit 0 positive, bit 7 a Secure Connections key. */
int32_t rsi_ble_ltk_req_reply(uint8_t* dev_addr, uint8_t reply_type, const uint8_t* ltk);
int32_t rsi_ble_set_local_irk_value(uint8_t* irk);
int32_t rsi_ble_get_resolving_list_size(uint8_t* size);
/** process_type 1 add, 2 remove, 3 clear. */
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                           uint8_t* peer_irk, uint8_t* local_irk);
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout);
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                                 uint8_t privacy_mode);

// ---- Plain advertising, the link's tuning and notifications (the bench tools' calls) ---------------------

int32_t rsi_ble_set_scan_response_data(uint8_t* data, uint16_t data_len);
/** Connectable undirected advertising with the stack's default parameters. */
int32_t rsi_ble_start_advertising(void);
/** The controller's state: bit 0 advertising, bit 2 connected. */
int32_t rsi_ble_get_device_state(uint8_t* resp);
int32_t rsi_ble_notify_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data);
/** Asks the peer for an ATT_MTU of mtu_size; the agreed size comes as an Mtu event. */
int32_t rsi_ble_mtu_exchange_event(uint8_t* dev_addr, uint8_t mtu_size);
int32_t rsi_ble_conn_params_update(uint8_t* remote_dev_address, uint16_t min_int, uint16_t max_int,
                                   uint16_t latency, uint16_t timeout);

#ifdef __cplusplus
}
#endif
