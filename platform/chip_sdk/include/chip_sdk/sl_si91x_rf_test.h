// Chip SDK: the network processor's radio test calls (transmit test, receive statistics, calibration,
// antenna) and the scan result record that the scan callback receives, declared as the bench tools call
// them. Values the SDK does not fix for us are this stand-in's own.
#pragma once

#include <stdint.h>

#include "chip_sdk/sl_status.h"
#include "chip_sdk/sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The operating mode of a network processor started for radio tests. */
#define SL_WIFI_TRANSMIT_TEST_MODE 8u

/** Receive statistics report (event group SL_WIFI_STATS_RESPONSE_EVENTS). */
#define SL_WIFI_STATS_ASYNC_EVENT 0x20004u

typedef uint8_t sl_wifi_antenna_t;
#define SL_WIFI_ANTENNA_INTERNAL 0u
#define SL_WIFI_ANTENNA_EXTERNAL 1u

/** One transmit test: `mode` 0 burst, 1 continuous, 2 CW, 3 CW low, 4 CW high. */
typedef struct {
    uint8_t enable;
    uint16_t power;
    uint32_t rate;
    uint16_t length;
    uint16_t mode;
    uint16_t channel;
    uint16_t rate_flags;
    uint16_t channel_bw;
    uint16_t aggr_enable;
    uint16_t reserved;
    uint16_t no_of_pkts;
    uint32_t delay;
    uint8_t er_enable;
    uint8_t bss_color;
    uint16_t ru_index;
} sl_si91x_request_tx_test_info_t;

/** A calibration record for a target: 0 the e-fuse, 1 the flash. */
typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    uint32_t flags;
    int8_t gain_offset[3];
    int8_t xo_ctune;
    int8_t gain_offset_ch14;
} sl_si91x_calibration_write_t;

typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    int8_t gain_offset[3];
    int8_t xo_ctune;
    int8_t gain_offset_ch14;
} sl_si91x_calibration_read_t;

typedef struct {
    int32_t frequency_offset_in_khz;
} sl_si91x_freq_offset_t;

typedef struct {
    int8_t evm_offset_val;
    uint8_t evm_index;
} sl_si91x_evm_offset_t;

typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    uint32_t flags;
    uint8_t evm_offset_11B;
    uint8_t evm_offset_11G_36M_54M_11N_MCS3_MCS7;
    uint8_t evm_offset_11G_6M_24M_11N_MCS0_MCS2;
    uint8_t evm_offset_11N_MCS0;
    uint8_t evm_offset_11N_MCS7;
} sl_si91x_evm_write_t;

typedef struct {
    uint16_t dpd_power_index;
} sl_si91x_get_dpd_calib_data_t;

/** One receive statistics report (60 bytes). */
typedef struct {
    uint16_t tx_pkts;
    uint8_t reserved_1[2];
    uint16_t tx_retries;
    uint16_t crc_pass;
    uint16_t crc_fail;
    uint16_t cca_stk;
    uint16_t cca_not_stk;
    uint16_t pkt_abort;
    uint16_t fls_rx_start;
    uint16_t cca_idle;
    uint8_t reserved_2[26];
    uint16_t rx_retries;
    uint8_t reserved_3[2];
    uint16_t cal_rssi;
    uint8_t reserved_4[4];
    uint16_t xretries;
    uint16_t max_cons_pkts_dropped;
} sl_wifi_async_stats_response_t;

/** A scan's result as the scan callback receives it: the count, then that many 46-byte records. */
typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode;
    uint8_t rssi_val;
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
    uint8_t reserved[2];
} sl_wifi_scan_result_record_t;

typedef struct {
    uint32_t scan_count;
    uint32_t reserved;
    sl_wifi_scan_result_record_t scan_info[];
} sl_wifi_scan_result_t;

sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* tx_test_info);
sl_status_t sl_si91x_transmit_test_stop(void);
sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t calib_write);
sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target,
                                      sl_si91x_calibration_read_t* calibration_data);
sl_status_t sl_si91x_frequency_offset(const sl_si91x_freq_offset_t* frequency_calibration);
sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* evm_offset);
sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* evm_write);
sl_status_t sl_si91x_dpd_calibration(const sl_si91x_get_dpd_calib_data_t* dpd_calib_data);
sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface, sl_wifi_antenna_t antenna);
/** Starts the periodic receive statistics: SL_STATUS_IN_PROGRESS, then SL_WIFI_STATS_ASYNC_EVENT reports. */
sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface, uint16_t channel, uint8_t band,
                                           uint8_t bandwidth);
sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface);

#define SL_WIFI_CLIENT_MODE 0u
#define SL_WIFI_BAND_MODE_2_4GHZ 1u
#define SL_WIFI_REGION_US 1u
sl_status_t sl_si91x_set_device_region(uint32_t operation_mode, uint8_t band, uint8_t region);
sl_status_t sl_si91x_disable_radio(void);

#ifdef __cplusplus
}
#endif
