// Simulator stand-ins of the chip SDK's BLE test calls (chip_sdk/rsi_ble_test.h) over the simulated
// network processor's BLE controller: commands on the processor's command path, so each is in the call
// log with its arguments, waits its latency and can be failed or stalled by name. Also the SDK's helper
// that prints the firmware version.
#include <stdio.h>
#include <string.h>

#include "chip_sdk/rsi_ble_test.h"
#include "chip_sdk/sl_wifi.h"
#include "netproc/netproc.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_calls.h"

namespace {

// Starts, stops and reads out two kinds of radio test: direct test mode, set by plain arguments,
// and packet error rate (PER) runs, set by a caller's record. Inside a NetprocCall, a start turns
// its input into NetprocBleTestParameters for netproc_ble_test_start. A direct test is ended by
// rsi_ble_end_test_mode, which hands back a packet count; a PER run is ended by the call that
// started it, with enable 0, and rsi_bt_per_stats reads the counters. No test state is kept here.
const char* const kCalls[] = {
    "rsi_ble_tx_test_mode", "rsi_ble_rx_test_mode", "rsi_ble_end_test_mode",
    "rsi_ble_per_transmit", "rsi_ble_per_receive",  "rsi_bt_per_stats",
};
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

// Least significant byte first: 78 56 34 12 gives 0x12345678. Each byte is widened before the
// shift, as b[3] << 24 in int would overflow from 0x80 up.
uint32_t le32(const uint8_t b[4]) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// PER rates 1, 2, 4, 8 as the controller's PHYs; 0 for anything else.
uint8_t per_phy(uint8_t rate) {
    // The rates are codes, not speeds in rising order: 4 is the slower coded PHY, S=8, and 8 the
    // faster, S=2.
    switch (rate) {
        case 1:
            return NetprocBlePhy1M;
        case 2:
            return NetprocBlePhy2M;
        case 4:
            return NetprocBlePhyCodedS8;
        case 8:
            return NetprocBlePhyCodedS2;
        default:
            return 0;
    }
}

// A PER receiver or transmitter listens and sends on its own channel of the record.
int32_t per_start(NetprocBleTestKind kind, NetprocBleTestParameters* p, uint8_t rate, const void* record,
                  size_t size) {
    // Adds only the PHY and the raw record; the caller must have set the other parameters. A 0
    // from per_phy marks a bad rate and is caught before anything is copied or started.
    p->phy = per_phy(rate);
    if (p->phy == 0) return NETPROC_BLE_INVALID_PARAMETER;
    static_assert(sizeof(rsi_ble_per_transmit_t) <= sizeof p->record, "record fits");
    memcpy(p->record, record, size);
    // The length goes into one byte, so a record may be at most 255 bytes long.
    p->record_length = uint8_t(size);
    return netproc_ble_test_start(kind, p);
}

}  // namespace

extern "C" {

// phy goes to the controller as given, not through per_phy. The zeroed struct leaves the fields
// used for PER runs, such as hopping, gap_ms and count, at 0.
int32_t rsi_ble_tx_test_mode(uint8_t tx_rx_channel, uint8_t phy, uint8_t tx_len, uint8_t mode) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_tx_test_mode", true, "channel=%u phy=%u length=%u payload=%u",
                           (unsigned)tx_rx_channel, (unsigned)phy, (unsigned)tx_len, (unsigned)mode)) {
        NetprocBleTestParameters p = {};
        p.channel = tx_rx_channel;
        p.phy = phy;
        p.access_address = NETPROC_BLE_TEST_ACCESS_ADDRESS;
        p.length = tx_len;
        p.payload = mode;
        status = netproc_ble_test_start(NetprocBleTestDtmTx, &p);
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_rx_test_mode(uint8_t rx_channel, uint8_t phy, uint8_t modulation) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_rx_test_mode", true, "channel=%u phy=%u modulation=%u",
                           (unsigned)rx_channel, (unsigned)phy, (unsigned)modulation)) {
        NetprocBleTestParameters p = {};
        p.channel = rx_channel;
        p.phy = phy;
        p.access_address = NETPROC_BLE_TEST_ACCESS_ADDRESS;
        // modulation must be 0 or 1; it is checked and logged but is not part of the parameters.
        status =
            modulation > 1 ? NETPROC_BLE_INVALID_PARAMETER : netproc_ble_test_start(NetprocBleTestDtmRx, &p);
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_end_test_mode(uint16_t* num_of_pkts) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    uint32_t packets = 0;
    if (netproc_call_begin(&call, "rsi_ble_end_test_mode", true, "%s", "")) {
        // Tested before the controller is asked, so a call refused for a null pointer does not end
        // the test.
        if (num_of_pkts == nullptr) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            status = netproc_ble_test_end(NetprocBleTestDtmTx, &packets);
            if (status == NETPROC_BLE_OK) *num_of_pkts = uint16_t(packets);
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_per_transmit(rsi_ble_per_transmit_t* r) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(
            &call, "rsi_ble_per_transmit", true,
            "enable=%u channel=%u phy_rate=%u length=%u payload=%u power=%u mode=%u hopping=%u",
            r != nullptr ? (unsigned)r->transmit_enable : 0u, r != nullptr ? (unsigned)r->tx_chnl_num : 0u,
            r != nullptr ? (unsigned)r->phy_rate : 0u,
            r != nullptr ? (unsigned)(r->pkt_len[0] | r->pkt_len[1] << 8) : 0u,
            r != nullptr ? (unsigned)r->payload_type : 0u, r != nullptr ? (unsigned)r->tx_power : 0u,
            r != nullptr ? (unsigned)r->transmit_mode : 0u, r != nullptr ? (unsigned)r->freq_hop_en : 0u)) {
        // Null is tested first because the other checks read the record; then the command code
        // must match and the enable flag must be 0 or 1.
        if (r == nullptr || r->cmd_ix != RSI_BLE_PER_TRANSMIT_CMD || r->transmit_enable > 1) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else if (r->transmit_enable == 0) {
            // A stop uses none of the remaining fields and asks for no count, as rsi_bt_per_stats
            // reads the counters.
            status = netproc_ble_test_end(NetprocBleTestPerTx, nullptr);
        } else {
            NetprocBleTestParameters p = {};
            p.channel = r->tx_chnl_num;
            p.access_address = le32(r->access_addr);
            // Low byte first: 0x25, 0x01 gives 0x0125, which is 293.
            p.length = uint16_t(r->pkt_len[0] | r->pkt_len[1] << 8);
            p.payload = r->payload_type;
            p.mode = r->transmit_mode;
            p.hopping = r->freq_hop_en;
            p.power = r->tx_power;
            p.gap_ms = r->inter_pkt_gap;
            p.count = le32(r->num_pkts);
            status = per_start(NetprocBleTestPerTx, &p, r->phy_rate, r, sizeof *r);
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_per_receive(rsi_ble_per_receive_t* r) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(
            &call, "rsi_ble_per_receive", true, "enable=%u channel=%u phy_rate=%u hopping=%u",
            r != nullptr ? (unsigned)r->receive_enable : 0u, r != nullptr ? (unsigned)r->rx_chnl_num : 0u,
            r != nullptr ? (unsigned)r->phy_rate : 0u, r != nullptr ? (unsigned)r->freq_hop_en : 0u)) {
        if (r == nullptr || r->cmd_ix != RSI_BLE_PER_RECEIVE_CMD || r->receive_enable > 1) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else if (r->receive_enable == 0) {
            status = netproc_ble_test_end(NetprocBleTestPerRx, nullptr);
        } else {
            // A receiver sets only channel, access address and hopping here; length, payload,
            // mode, power, gap and count stay 0.
            NetprocBleTestParameters p = {};
            p.channel = r->rx_chnl_num;
            p.access_address = le32(r->access_addr);
            p.hopping = r->freq_hop_en;
            status = per_start(NetprocBleTestPerRx, &p, r->phy_rate, r, sizeof *r);
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* per_stats) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_bt_per_stats", true, "cmd=%u", (unsigned)cmd_type)) {
        // Left unset, so it may be read only after netproc_ble_per_stats has returned
        // NETPROC_BLE_OK.
        NetprocBlePerStats s;
        if (per_stats == nullptr || cmd_type != RSI_BLE_PER_STATS_CMD) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            status = netproc_ble_per_stats(&s);
            if (status == NETPROC_BLE_OK) {
                // Cleared only on success: after an error the caller's struct is untouched, and
                // after a success the fields not filled below are 0.
                memset(per_stats, 0, sizeof *per_stats);
                per_stats->crc_fail_cnt = s.crc_fail;
                per_stats->crc_pass_cnt = s.crc_pass;
                per_stats->tx_dones = s.tx_dones;
                per_stats->rssi = s.rssi;
            }
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

void print_firmware_version(const sl_wifi_firmware_version_t* version) {
    if (version == nullptr) return;
    // chip_id and rom_id are printed in hex with nothing between them, the rest in decimal with
    // dots: ids 0x17 and 0xB start the version as 17b.
    printf("Firmware version: %x%x.%d.%d.%d.%d.%d.%d\r\n", version->chip_id, version->rom_id, version->major,
           version->minor, version->security_version, version->patch_num, version->customer_id,
           version->build_num);
}

}  // extern "C"
