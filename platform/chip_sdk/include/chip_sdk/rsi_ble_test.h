#pragma once

// The chip SDK's BLE test calls as the bench tools use them: the direct test mode (Bluetooth Core 5.3
// Vol 6 Part F) and the chip's packet-error-rate transmitter and receiver with their statistics. On sim
// the stand-ins act on the simulated network processor's BLE controller, on the target the SDK provides
// them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A direct test mode transmitter on channel (0..39: 2402 + 2 x channel MHz), phy (1 1M, 2 2M, 3 coded
 * S=8, 4 coded S=2), tx_len payload bytes of payload type mode (0..7). */
int32_t rsi_ble_tx_test_mode(uint8_t tx_rx_channel, uint8_t phy, uint8_t tx_len, uint8_t mode);
/** A direct test mode receiver; modulation 0 standard, 1 stable modulation index. */
int32_t rsi_ble_rx_test_mode(uint8_t rx_channel, uint8_t phy, uint8_t modulation);
/** Ends the running test: the packets a receiver received with a good CRC (a transmitter's: sent). */
int32_t rsi_ble_end_test_mode(uint16_t* num_of_pkts);

/** rsi_ble_per_transmit_t.cmd_ix and rsi_ble_per_receive_t.cmd_ix. */
#define RSI_BLE_PER_TRANSMIT_CMD 19u
#define RSI_BLE_PER_RECEIVE_CMD 20u
/** rsi_bt_per_stats's command for the BLE PER counters. */
#define RSI_BLE_PER_STATS_CMD 8u

/** PER PHY rates: 1 1M, 2 2M, 4 coded S=8 (125 kb/s), 8 coded S=2 (500 kb/s). Multi-byte fields are
 * little-endian byte arrays, as the command carries them. */
typedef struct {
    uint8_t cmd_ix;
    uint8_t transmit_enable; /**< 1 start, 0 stop */
    uint8_t access_addr[4];
    uint8_t phy_rate;
    uint8_t rx_chnl_num;
    uint8_t tx_chnl_num;
    uint8_t scrambler_seed;
    uint8_t le_chnl_type;
    uint8_t freq_hop_en; /**< 0 none, 1 fixed, 2 random */
    uint8_t ant_sel;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
    uint8_t pkt_len[2];
    uint8_t payload_type;
    uint8_t tx_power;      /**< dBm, 127 the region's maximum */
    uint8_t transmit_mode; /**< 0 burst, 1 continuous, 2 CW */
    uint8_t inter_pkt_gap; /**< ms between a burst's packets */
    uint8_t num_pkts[4];   /**< a burst's packets; 0 until stopped */
} rsi_ble_per_transmit_t;

typedef struct {
    uint8_t cmd_ix;
    uint8_t receive_enable; /**< 1 start, 0 stop */
    uint8_t access_addr[4];
    uint8_t ext_data_len_indication;
    uint8_t phy_rate;
    uint8_t rx_chnl_num;
    uint8_t tx_chnl_num;
    uint8_t scrambler_seed;
    uint8_t le_chnl_type;
    uint8_t loop_back_mode;
    uint8_t freq_hop_en;
    uint8_t ant_sel;
    uint8_t duty_cycling_en;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
} rsi_ble_per_receive_t;

/** The PER counters since the test started; they stop at 0xFFFF. */
typedef struct {
    uint16_t crc_fail_cnt;
    uint16_t crc_pass_cnt;
    uint16_t tx_dones;
    int8_t rssi; /**< dBm of the last packet received */
} rsi_bt_per_stats_t;

int32_t rsi_ble_per_transmit(rsi_ble_per_transmit_t* rsi_ble_per_tx);
int32_t rsi_ble_per_receive(rsi_ble_per_receive_t* rsi_ble_per_rx);
int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* per_stats);

#ifdef __cplusplus
}
#endif
