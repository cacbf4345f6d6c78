// Chip SDK: the Wi-Fi driver calls and records the firmware uses, declared as the firmware calls them.
// Records and constants the host protocol depends on carry the values it fixes (security codes, the 44-byte
// extended scan record, interface ids, event ids).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t sl_wifi_interface_t;
#define SL_WIFI_CLIENT_INTERFACE 1u
#define SL_WIFI_CLIENT_2_4GHZ_INTERFACE 5u

typedef uint8_t sl_wifi_security_t;
enum {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
};

typedef uint8_t sl_wifi_encryption_t;
#define SL_WIFI_DEFAULT_ENCRYPTION 0u

typedef uint8_t sl_wifi_band_t;
#define SL_WIFI_BAND_2_4GHZ 0u

typedef uint8_t sl_wifi_region_code_t;
#define SL_WIFI_REGION_WORLD_DOMAIN 4u

typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

typedef uint32_t sl_wifi_event_t;
/** Set in an event when it reports a failure; the data is then the 32-bit status. */
#define SL_WIFI_EVENT_FAIL_INDICATION 0x80000000u
#define SL_WIFI_SCAN_RESULT_EVENT 0x00000u
#define SL_WIFI_STATS_MODULE_STATE_EVENT 0x50004u

typedef uint32_t sl_wifi_event_group_t;
#define SL_WIFI_SCAN_RESULT_EVENTS 0u
#define SL_WIFI_STATS_RESPONSE_EVENTS 5u

/** Receives an event's data, valid only during the call; the result is the callback's status. */
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data, uint32_t data_length,
                                                   void* arg);

/** A buffer of the driver's pool (received data packets). */
typedef struct sl_wifi_buffer_t sl_wifi_buffer_t;
typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);
/** The driver's own event handler, passed to sl_wifi_init. */
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);

/** The network processor's boot configuration words. */
typedef struct {
    uint32_t oper_mode;
    uint32_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
} sl_si91x_boot_configuration_t;

/** Shares of the network processor's buffer pool. */
typedef struct {
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
} sl_si91x_dynamic_pool;

typedef struct {
    uint8_t boot_option;
    const sl_mac_address_t* mac_address; /**< null: the chip's own */
    sl_wifi_band_t band;
    sl_wifi_region_code_t region_code;
    sl_si91x_boot_configuration_t boot_config;
    sl_si91x_dynamic_pool ta_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

typedef struct sl_wifi_device_context_t sl_wifi_device_context_t;

/** How the station looks for its network again after losing it. */
typedef struct {
    uint32_t max_retry_attempts; /**< 0xFFFFFFFF: without limit */
    uint32_t scan_interval;      /**< seconds between attempts */
    uint32_t beacon_missed_count;
    uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

typedef uint8_t sl_wifi_scan_type_t;
#define SL_WIFI_SCAN_TYPE_ACTIVE 0u
#define SL_WIFI_SCAN_TYPE_PASSIVE 1u
#define SL_WIFI_SCAN_TYPE_EXTENDED 2u

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval;
    uint16_t channel_bitmap_2g4;
    uint32_t channel_bitmap_5g[8];
    uint8_t lp_mode;
} sl_wifi_scan_configuration_t;

/** The driver's default scan: every 2.4 and 5 GHz channel, one shot. */
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

/** One network of a scan, as the driver stores it: 44 bytes. */
typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode; /**< sl_wifi_security_t */
    uint8_t rssi;          /**< signal strength as a positive number: 45 for -45 dBm */
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    uint16_t* result_count;
    const uint8_t* channel_filter;
    const sl_wifi_security_t* security_mode_filter;
    const uint8_t* rssi_filter;
    const uint8_t* network_type_filter;
} sl_wifi_extended_scan_result_parameters_t;

typedef uint8_t sl_wifi_bss_type_t;
#define SL_WIFI_BSS_TYPE_INFRASTRUCTURE 0u

typedef uint32_t sl_wifi_credential_id_t;

typedef struct {
    sl_wifi_ssid_t ssid;
    uint8_t channel;        /**< 0: any */
    sl_mac_address_t bssid; /**< all zero: any */
    sl_wifi_bss_type_t bss_type;
    sl_wifi_security_t security;
    sl_wifi_encryption_t encryption;
    uint32_t client_options;
    sl_wifi_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

/** A module-state report of the network processor (event SL_WIFI_STATS_MODULE_STATE_EVENT). The upper four
 * bits of state_code say what happened (0x8_ associated, 0x9_ association lost or refused), reason_code why.
 */
typedef struct {
    uint32_t timestamp;
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;
    uint8_t bssid[6];
} sl_wifi_module_state_stats_response_t;

typedef struct {
    uint16_t wlan_state;
    uint16_t channel_number;
    uint8_t ssid[34];
    uint8_t mac_address[6];
    uint8_t bssid[6];
    uint8_t sec_type;
} sl_si91x_rsp_wireless_info_t;

sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                         sl_wifi_device_context_t* device_context, sl_wifi_event_handler_t event_handler);
sl_status_t sl_wifi_deinit(void);
sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration);
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                 void* arg);
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

/** The network processor's firmware release. */
typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
/** The SDK's helper: prints the version to the caller's standard output. */
void print_firmware_version(const sl_wifi_firmware_version_t* version);
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
void sli_wifi_flush_scan_results_database(void);
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration, uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);
sl_status_t sl_wifi_get_wireless_info(sl_si91x_rsp_wireless_info_t* info);
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length);

/** A received data packet in a driver buffer: the Ethernet frame starts at byte 16. */
typedef struct {
    uint16_t length;
    uint16_t command;
    uint8_t reserved[12];
    uint8_t data[];
} sl_si91x_packet_t;

/** The packet in a buffer, from offset; data_length (may be null) receives the bytes from there. */
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length);
/** The firmware's data hook: the driver calls it for every data packet from the air. */
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);

#ifdef __cplusplus
}
#endif
