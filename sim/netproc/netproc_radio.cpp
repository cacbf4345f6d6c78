// The network processor's radio test engine (netproc_radio.h).
//
// The calibration store is a log of 16-byte entries in the processor's private flash sector, after the
// wrap engine's secret: [0xCA, target, 0, 0, flags LE 4, gain offsets 3, xo_ctune, gain_offset_ch14,
// 0, 0, check], the newest entry of a target being its record. A full log is compacted in place, the
// secret's bytes rewritten first. Without a flash (unit tests) the records live in memory only.
#include "netproc/netproc_radio.h"

#include <string.h>

#include <mutex>

#include "netproc/netproc.h"
#include "netproc/netproc_wifi.h"
#include "netproc_internal.h"
#include "sim_models/flash.h"

namespace {

constexpr uint8_t kEntryMark = 0xCA;
constexpr uint32_t kEntryBytes = 16;
// Size of what lies in the sector at 0xF000 before the log. An erase takes the whole 0x1000-byte
// sector, so log_compact has to carry these bytes across.
constexpr uint32_t kSecretKeep = NETPROC_RADIO_CALIBRATION_ADDRESS - 0xF000u;
constexpr uint32_t kDefaultPeriodMs = 1000;

// The engine's whole state, guarded by lock. power_on clears state apart from its calibration; the
// scripted reports and scan answers stand outside it and so survive a power cycle.
struct Radio {
    std::mutex lock;
    NetprocRadioState state;
    NetprocRadioCalibration memory[NETPROC_RADIO_TARGETS];  // when no flash is open
    NetprocRadioReport reports[NETPROC_RADIO_REPORTS_MAX];
    size_t report_count;
    uint32_t period_ms = kDefaultPeriodMs;
    // Index of the report the next timer sends. It stops at report_count, which is how the code
    // knows that the last report now repeats.
    size_t next_report;
    uint64_t generation;  // of the running report; a timer of an older one does nothing
    NetprocRadioScanMode scan_mode;
    sl_wifi_scan_result_record_t scan_records[NETPROC_RADIO_SCAN_RECORDS_MAX];
    size_t scan_count;
    uint32_t scan_status;
    uint64_t scan_generation;
};

Radio g;

// Rotates the running byte left by one and XORs in each of the first 15 bytes, so their order
// counts as well as their values. The seed 0x5A rotates to 0xB4, and the mark 0xCA turns that into
// 0x7E before the target byte is taken in.
uint8_t entry_check(const uint8_t* e) {
    uint8_t c = 0x5A;
    for (uint32_t i = 0; i + 1 < kEntryBytes; ++i) c = uint8_t((c << 1 | c >> 7) ^ e[i]);
    return c;
}

// Flags go lowest byte first, so 0x0102 is stored as 02 01 00 00. The check has to be computed
// last because it covers all bytes before it, the zero padding included.
void entry_encode(uint8_t target, const NetprocRadioCalibration& r, uint8_t e[kEntryBytes]) {
    memset(e, 0, kEntryBytes);
    e[0] = kEntryMark;
    e[1] = target;
    for (int i = 0; i < 4; ++i) e[4 + i] = uint8_t(r.flags >> (8 * i));
    memcpy(&e[8], r.gain_offset, 3);
    e[11] = uint8_t(r.xo_ctune);
    e[12] = uint8_t(r.gain_offset_ch14);
    e[15] = entry_check(e);
}

// Leaves both outputs untouched when the mark, check or target is wrong. The target bound matters
// because log_scan uses the value as an array index.
bool entry_decode(const uint8_t e[kEntryBytes], uint8_t* target, NetprocRadioCalibration* r) {
    if (e[0] != kEntryMark || e[15] != entry_check(e) || e[1] >= NETPROC_RADIO_TARGETS) return false;
    *target = e[1];
    r->present = true;
    r->flags = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
    memcpy(r->gain_offset, &e[8], 3);
    r->xo_ctune = int8_t(e[11]);
    r->gain_offset_ch14 = int8_t(e[12]);
    return true;
}

// One byte other than 0xFF makes a slot used, so a partly written slot is passed over instead of
// being written again before an erase.
bool is_erased(const uint8_t* e) {
    for (uint32_t i = 0; i < kEntryBytes; ++i)
        if (e[i] != 0xFF) return false;
    return true;
}

// The log's records and the address of its first free entry (END when full); false without a flash.
bool log_scan(NetprocRadioCalibration out[NETPROC_RADIO_TARGETS], uint32_t* free_at) {
    for (uint32_t t = 0; t < NETPROC_RADIO_TARGETS; ++t) out[t] = NetprocRadioCalibration{};
    *free_at = NETPROC_RADIO_CALIBRATION_END;
    // Entries are appended without gaps, so the first erased slot ends the log. Walking from
    // oldest to newest lets a later entry replace an earlier one: with target 1 stored twice,
    // out[1] holds the second.
    for (uint32_t a = NETPROC_RADIO_CALIBRATION_ADDRESS; a < NETPROC_RADIO_CALIBRATION_END;
         a += kEntryBytes) {
        uint8_t e[kEntryBytes];
        if (!sim_flash_read(a, e, kEntryBytes)) return false;
        if (is_erased(e)) {
            *free_at = a;
            return true;
        }
        uint8_t target = 0;
        NetprocRadioCalibration r;
        if (entry_decode(e, &target, &r)) out[target] = r;  // a torn entry is skipped
    }
    return true;
}

// Rewrites the sector with only the newest records; false when the flash refuses.
bool log_compact(const NetprocRadioCalibration records[NETPROC_RADIO_TARGETS]) {
    uint8_t secret[kSecretKeep];
    if (!sim_flash_read(0xF000u, secret, kSecretKeep) || !sim_flash_erase(0xF000u, 0x1000u) ||
        !sim_flash_write(0xF000u, secret, kSecretKeep))
        return false;
    // Packs the records from the log's start in target order. With records for targets 0 and 2
    // only, they take the first two slots and the next append goes to the third.
    uint32_t a = NETPROC_RADIO_CALIBRATION_ADDRESS;
    for (uint32_t t = 0; t < NETPROC_RADIO_TARGETS; ++t) {
        if (!records[t].present) continue;
        uint8_t e[kEntryBytes];
        entry_encode(uint8_t(t), records[t], e);
        if (!sim_flash_write(a, e, kEntryBytes)) return false;
        a += kEntryBytes;
    }
    return true;
}

// Needs g.lock held. The target's older entry is left in place, since log_scan lets the newer one
// win by its position.
void calibration_store(uint8_t target, const NetprocRadioCalibration& r) {
    NetprocRadioCalibration records[NETPROC_RADIO_TARGETS];
    uint32_t free_at = 0;
    if (!log_scan(records, &free_at)) {
        g.memory[target] = r;
        return;
    }
    if (free_at == NETPROC_RADIO_CALIBRATION_END) {
        // The new record joins the scanned set before compaction, so the rewritten log already
        // holds it and no append follows.
        records[target] = r;
        (void)log_compact(records);
        return;
    }
    uint8_t e[kEntryBytes];
    entry_encode(target, r, e);
    (void)sim_flash_write(free_at, e, kEntryBytes);
}

// Needs g.lock held. Scans the log on each call, so there is no cached copy to keep in step; a
// target without an entry gives an empty record.
NetprocRadioCalibration calibration_load(uint8_t target) {
    NetprocRadioCalibration records[NETPROC_RADIO_TARGETS];
    uint32_t free_at = 0;
    if (!log_scan(records, &free_at)) return g.memory[target];
    return records[target];
}

void post_report(void* context);

// Schedules the next scripted report of the running statistics; lock held.
void schedule_locked() {
    // The delay is the next report's after_ms while unsent ones remain, then period_ms. Two
    // reports with after_ms 100 and 200 and a period of 1000 go out 100 and 300 ms after the
    // start, and the second repeats at 1300, 2300 and so on.
    const NetprocRadioReport* next =
        g.report_count == 0 ? nullptr
                            : &g.reports[g.next_report < g.report_count ? g.next_report : g.report_count - 1];
    const uint32_t delay = next != nullptr && g.next_report < g.report_count ? next->after_ms : g.period_ms;
    // The generation travels as the context, so callers raise it before scheduling. post_report
    // takes g.lock, which is held here, so the timer must not run its callback inside this call.
    netproc_timer_after(delay, post_report, reinterpret_cast<void*>(uintptr_t(g.generation)));
}

// One report on the processor's timer: the script's next (its last repeats), then the next timer.
void post_report(void* context) {
    NetprocEvent e = {};
    e.engine = NetprocEngineWifi;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        // A stale timer ends here without setting another, which is what breaks the chain after a
        // stop or a restart.
        if (!g.state.statistics || uintptr_t(context) != g.generation) return;
        NetprocRadioReport r = {};
        if (g.report_count != 0)
            r = g.reports[g.next_report < g.report_count ? g.next_report : g.report_count - 1];
        if (g.next_report < g.report_count) ++g.next_report;
        if (r.fail) {
            e.event = SL_WIFI_STATS_ASYNC_EVENT | SL_WIFI_EVENT_FAIL_INDICATION;
            memcpy(e.data, &r.status, sizeof r.status);
            e.length = sizeof r.status;
        } else {
            sl_wifi_async_stats_response_t s;
            static_assert(sizeof s <= NETPROC_EVENT_DATA_MAX, "a report fits an event");
            memset(&s, 0, sizeof s);
            s.crc_pass = r.crc_pass;
            s.crc_fail = r.crc_fail;
            s.cal_rssi = r.cal_rssi;
            e.event = SL_WIFI_STATS_ASYNC_EVENT;
            memcpy(e.data, &s, sizeof s);
            e.length = sizeof s;
        }
        ++g.state.reports_sent;
        // Comes after next_report has moved on, so the delay chosen belongs to the report that
        // follows.
        schedule_locked();
    }
    // Posted outside the lock's scope, because g.lock is not recursive and code reached from here
    // may call back into this engine.
    netproc_post_event(&e);
}

// Mode, status and count are read when the timer fires, so a script set while the scan runs
// decides its answer.
void scan_done(void* context) {
    NetprocEvent e = {};
    e.engine = NetprocEngineWifi;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (uintptr_t(context) != g.scan_generation) return;
        if (g.scan_mode == NetprocRadioScanFail) {
            e.event = SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION;
            memcpy(e.data, &g.scan_status, sizeof g.scan_status);
            e.length = sizeof g.scan_status;
        } else {
            const uint32_t words[2] = {uint32_t(g.scan_count), NETPROC_RADIO_SCAN_MAGIC};
            e.event = SL_WIFI_SCAN_RESULT_EVENT;
            memcpy(e.data, words, sizeof words);
            e.length = sizeof words;
        }
    }
    netproc_post_event(&e);
}

bool transmit_mode_locked() {
    return g.state.oper_mode == SL_WIFI_TRANSMIT_TEST_MODE;
}

// Drops the settings, counters and have_ flags given so far. A report timer still pending finds
// statistics off and gives up.
void power_on() {
    std::lock_guard<std::mutex> lk(g.lock);
    const NetprocRadioState kept = g.state;
    g.state = NetprocRadioState{};
    memcpy(g.state.calibration, kept.calibration, sizeof kept.calibration);
}

void on_start() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.transmitting = false;
    g.state.statistics = false;
    g.state.transmitted_channel = 0;  // what the radio measured before its restart is gone
    ++g.generation;
}

// Unlike on_start, this also forgets the operating mode and retires a pending scripted scan
// through scan_generation.
void on_stop() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.transmitting = false;
    g.state.statistics = false;
    g.state.oper_mode = 0;
    ++g.generation;
    ++g.scan_generation;
}

}  // namespace

extern const NetprocEngine netproc_radio_engine = {"radio_test", power_on, on_start, on_stop};

extern "C" {

// Supplies the mode that transmit_mode_locked checks. on_stop clears it, so it has to be reported
// again after a stop before transmit tests or pre-distortion are accepted.
void netproc_radio_started(uint32_t oper_mode) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.oper_mode = oper_mode;
}

// Transmission and reception exclude each other: this refuses while statistics run, and
// netproc_radio_statistics_start refuses while transmitting.
uint32_t netproc_radio_tx_start(const sl_si91x_request_tx_test_info_t* info) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!transmit_mode_locked()) return NETPROC_RADIO_NOT_TEST_MODE;
    if (g.state.statistics) return SL_STATUS_BUSY;  // the radio receives
    // A start while a test runs replaces it, as a new record for the transmitter.
    g.state.tx = *info;
    g.state.transmitting = true;
    // Survives netproc_radio_tx_stop, so pre-distortion can follow a stopped test.
    g.state.transmitted_channel = info->channel;
    ++g.state.tx_starts;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_tx_stop(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!transmit_mode_locked()) return NETPROC_RADIO_NOT_TEST_MODE;
    // Stopping while nothing transmits is allowed: the tools stop before every start.
    g.state.transmitting = false;
    ++g.state.tx_stops;
    return SL_STATUS_OK;
}

// Replaces the target's whole record without merging: the flags are stored with the offsets and do
// not select among them.
uint32_t netproc_radio_calibration_write(const sl_si91x_calibration_write_t* record) {
    if (record->target >= NETPROC_RADIO_TARGETS) return SL_STATUS_INVALID_PARAMETER;
    NetprocRadioCalibration r = {};
    r.present = true;
    r.flags = record->flags;
    memcpy(r.gain_offset, record->gain_offset, 3);
    r.xo_ctune = record->xo_ctune;
    r.gain_offset_ch14 = record->gain_offset_ch14;
    std::lock_guard<std::mutex> lk(g.lock);
    calibration_store(record->target, r);
    g.state.calibration[record->target] = r;
    return SL_STATUS_OK;
}

// A target without a record reads as zero offsets with SL_STATUS_OK. Only the present field in
// netproc_radio_state tells the two cases apart.
uint32_t netproc_radio_calibration_read(uint8_t target, sl_si91x_calibration_read_t* out) {
    if (target >= NETPROC_RADIO_TARGETS) return SL_STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    const NetprocRadioCalibration r = calibration_load(target);
    memset(out, 0, sizeof *out);
    out->target = target;
    memcpy(out->gain_offset, r.gain_offset, 3);
    out->xo_ctune = r.xo_ctune;
    out->gain_offset_ch14 = r.gain_offset_ch14;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_frequency_offset(int32_t khz) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.have_frequency_offset = true;
    g.state.frequency_offset_khz = khz;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_evm_offset(const sl_si91x_evm_offset_t* offset) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.have_evm_offset = true;
    g.state.evm_offset = *offset;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_evm_write(const sl_si91x_evm_write_t* record) {
    if (record->target >= NETPROC_RADIO_TARGETS) return SL_STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.have_evm_write = true;
    g.state.evm_write = *record;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_dpd(uint16_t power_index) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!transmit_mode_locked()) return NETPROC_RADIO_NOT_TEST_MODE;
    // The pre-distortion is computed from the transmitter's own signal on the channel: without a
    // transmission there is nothing to measure.
    if (g.state.transmitted_channel == 0) return NETPROC_RADIO_DPD_NO_TRANSMISSION;
    ++g.state.dpd_calls;
    g.state.dpd_power_index = power_index;
    g.state.dpd_channel = g.state.transmitted_channel;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_antenna(uint8_t antenna) {
    if (antenna > SL_WIFI_ANTENNA_EXTERNAL) return SL_STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.have_antenna = true;
    g.state.antenna = antenna;
    return SL_STATUS_OK;
}

uint32_t netproc_radio_region(uint8_t region) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.have_region = true;
    g.state.region = region;
    return SL_STATUS_OK;
}

// radio_disabled stays set until power_on, the one place that clears it.
uint32_t netproc_radio_disable(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.radio_disabled = true;
    g.state.transmitting = false;
    return SL_STATUS_OK;
}

// A call during a running reception restarts it: the script begins again at its first report and
// the raised generation retires the old timer. No operating mode is required here, unlike for a
// transmit test.
uint32_t netproc_radio_statistics_start(uint16_t channel) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.state.transmitting) return SL_STATUS_BUSY;
    g.state.statistics = true;
    g.state.statistics_channel = channel;
    g.next_report = 0;
    ++g.generation;
    schedule_locked();
    return SL_STATUS_IN_PROGRESS;
}

uint32_t netproc_radio_statistics_stop(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.state.statistics = false;
    ++g.generation;
    return SL_STATUS_OK;
}

// False means that no script is set; *status is then untouched and the scan is left to the caller.
// In silent mode the scan is accepted but gets no timer, so no event ends it.
bool netproc_radio_scan_start(uint32_t* status) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.scan_mode == NetprocRadioScanAir) return false;
    // Retires the timer of a scan still running, so two starts in quick succession end in one
    // event.
    ++g.scan_generation;
    if (g.scan_mode != NetprocRadioScanSilent)
        netproc_timer_after(NETPROC_WIFI_SCAN_MS, scan_done,
                            reinterpret_cast<void*>(uintptr_t(g.scan_generation)));
    *status = SL_STATUS_IN_PROGRESS;
    return true;
}

size_t netproc_radio_scan_records(sl_wifi_scan_result_record_t* out, size_t max) {
    std::lock_guard<std::mutex> lk(g.lock);
    const size_t n = g.scan_count < max ? g.scan_count : max;
    memcpy(out, g.scan_records, n * sizeof *out);
    return n;
}

// A script set during a reception does not restart it. The timer already set keeps its delay, and
// next_report keeps its place: after two reports, the new list goes on at index 2, or with its
// last report if it is shorter.
bool netproc_radio_set_reports(const NetprocRadioReport* reports, size_t count, uint32_t period_ms) {
    if (count > NETPROC_RADIO_REPORTS_MAX) return false;
    std::lock_guard<std::mutex> lk(g.lock);
    if (count != 0) memcpy(g.reports, reports, count * sizeof *reports);
    g.report_count = count;
    g.period_ms = period_ms;
    return true;
}

// The count is kept only in records mode, so netproc_radio_scan_records returns none in the others
// and records may be null there.
bool netproc_radio_set_scan(NetprocRadioScanMode mode, const sl_wifi_scan_result_record_t* records,
                            size_t count, uint32_t status) {
    if (count > NETPROC_RADIO_SCAN_RECORDS_MAX) return false;
    std::lock_guard<std::mutex> lk(g.lock);
    g.scan_mode = mode;
    g.scan_count = mode == NetprocRadioScanRecords ? count : 0;
    if (g.scan_count != 0) memcpy(g.scan_records, records, count * sizeof *records);
    g.scan_status = status;
    return true;
}

void netproc_radio_state(NetprocRadioState* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    *out = g.state;
    // Taken from the store instead of the copy in state, so the snapshot agrees with what
    // netproc_radio_calibration_read returns.
    for (uint8_t t = 0; t < NETPROC_RADIO_TARGETS; ++t) out->calibration[t] = calibration_load(t);
}

}  // extern "C"
