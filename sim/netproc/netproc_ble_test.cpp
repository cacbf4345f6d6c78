// The BLE controller's radio test modes (netproc_ble.h): direct test mode and the chip's PER tests, and
// the air's test transmitter that a receiver test hears.
#include <string.h>

#include <mutex>

#include "FreeRTOS.h"
#include "netproc/netproc_ble.h"
#include "netproc_ble_internal.h"
#include "task.h"

namespace netproc_ble_internal {

namespace {

// The largest count handed to the firmware. Totals are kept in 32 bits and clamped by counter16 on
// the way out, so a long test reads 65535 instead of wrapping round to a small number.
constexpr uint32_t kCounterMax = 0xFFFF;

// packet_us treats every value it does not name as the 1M PHY, so a value outside this range has
// to be refused before a test starts.
bool valid_phy(uint8_t phy) {
    return phy >= NetprocBlePhy1M && phy <= NetprocBlePhyCodedS2;
}

// A test packet's time on the air in microseconds: preamble, access address, header, payload and CRC
// (Bluetooth Core 5.3 Vol 6 Part B 2.1 and 2.2; the coded PHY's FEC blocks 1 and 2 with their terms).
uint32_t packet_us(uint8_t phy, uint32_t length) {
    // Worked for 37 payload bytes: 1M gives 8 * 47 = 376 us, 2M gives 4 * 48 = 192 us, S8 gives
    // 376 + 336 * 8 + 24 = 3088 us and S2 gives 376 + 336 * 2 + 6 = 1054 us.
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
    // Adding 624 before the integer division rounds up to a whole slot. A 376 us packet needs
    // exactly 625 and gets one slot; a 384 us packet needs 633 and gets 1250. The gap is added
    // after the rounding.
    return (l + 249u + 624u) / 625u * 625u + 1000u * p.gap_ms;
}

bool is_transmitter(uint8_t kind) {
    return kind == NetprocBleTestDtmTx || kind == NetprocBleTestPerTx;
}

// A transmitter's packets up to now: continuous and CW transmissions are no packets.
void count_sent_locked(uint32_t now) {
    NetprocBleTestState& t = g.test;
    // Receivers must leave here: their interval_us is 0 and would be the divisor below.
    if (!t.running || !is_transmitter(t.kind) || t.parameters.mode != NetprocBlePerBurst) return;
    // The difference is taken in 32 bits so that it survives a wrap of the tick counter: from
    // 0xFFFFFFF0 to 0x10 is 32 ticks. A tick counts as one millisecond, and the product needs 64
    // bits because 32 bits of microseconds run out after about 71 minutes.
    const uint64_t elapsed_us = uint64_t(uint32_t(now - t.start_tick)) * 1000u;
    // Recomputed from the start of the test each time, not accumulated, so reading twice does not
    // count twice. At a 625 us interval, 10 ticks make 16 packets.
    uint64_t sent = elapsed_us / t.interval_us;
    // A count of 0 means no limit; otherwise the total stays at the requested number however long
    // the test is left running.
    if (t.parameters.count != 0 && sent > t.parameters.count) sent = t.parameters.count;
    t.sent = uint32_t(sent);
}

uint16_t counter16(uint32_t value) {
    return uint16_t(value > kCounterMax ? kCounterMax : value);
}

}  // namespace

// The caller holds g.lock. Packets are counted before running is cleared, because
// count_sent_locked does nothing for a stopped test. The kind and the counters stay in place for
// netproc_ble_test_end to report.
void test_ended_locked(uint32_t now) {
    count_sent_locked(now);
    g.test.running = false;
    g.test.end_tick = now;
}

}  // namespace netproc_ble_internal

using namespace netproc_ble_internal;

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
    // A test needs the radio to itself, so another test, advertising or a connection refuses it.
    if (g.test.running || g.advertising || g.link.connected) return NETPROC_BLE_COMMAND_DISALLOWED;
    NetprocBleTestState& t = g.test;
    // Drops the previous test's counters and end tick; it has to come before the fields are filled
    // in.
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
    // Either direct test mode kind ends whichever of the two is running, while a PER test must be
    // named exactly.
    const bool same = dtm ? t.kind == NetprocBleTestDtmTx || t.kind == NetprocBleTestDtmRx : t.kind == kind;
    if (!t.running || !same) return NETPROC_BLE_COMMAND_DISALLOWED;
    test_ended_locked(now);
    // The running kind picks the counter, not the argument: ending with DtmTx while DtmRx runs
    // returns the packets received.
    if (packets != nullptr) *packets = counter16(is_transmitter(t.kind) ? t.sent : t.crc_pass);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_per_stats(NetprocBlePerStats* out) {
    if (out == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    // Cleared ahead of the state checks, so a refused call leaves zeros and not old figures.
    memset(out, 0, sizeof *out);
    const uint32_t now = uint32_t(xTaskGetTickCount());
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    NetprocBleTestState& t = g.test;
    if (!t.running || (t.kind != NetprocBleTestPerTx && t.kind != NetprocBleTestPerRx))
        return NETPROC_BLE_COMMAND_DISALLOWED;
    // Brings the sent count up to this moment; it changes nothing for a receiver.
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
    // A transmission the receiver is not tuned to is no error: the status is still Ok and only
    // heard stays false.
    if (!listening || t.parameters.channel != channel || t.parameters.phy != phy ||
        t.parameters.access_address != access_address)
        return NetprocBlePhoneOk;
    *heard = true;
    // Counted in 32 bits; what the firmware reads stops at the SDK's 16.
    const uint64_t pass = uint64_t(t.crc_pass) + good;
    const uint64_t fail = uint64_t(t.crc_fail) + bad;
    t.crc_pass = uint32_t(pass > 0xFFFFFFFFu ? 0xFFFFFFFFu : pass);
    t.crc_fail = uint32_t(fail > 0xFFFFFFFFu ? 0xFFFFFFFFu : fail);
    // A transmission without packets leaves the last signal strength as it was.
    if (good + bad != 0) t.rssi = rssi;
    return NetprocBlePhoneOk;
}

// Copies the state as it stands. The sent count is not brought up to date here, so during a
// transmitter test it dates from the last time it was counted.
void netproc_ble_test_state(NetprocBleTestState* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    *out = g.test;
}

}  // extern "C"
