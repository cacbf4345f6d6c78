// The control socket's side of the radio test engine (README "Fault injection"):
//   {"op": "radio_test"}  what the radio was given: operating mode, transmit test, calibration records,
//       offsets, pre-distortion, antenna, region, statistics;
//   {"op": "fault", "kind": "stats_reports", "reports": [...], "period_ms": P}  the reports of every
//       reception from its start: {"crc_pass", "crc_fail", "rssi", "after_ms"} or {"fail": status}; the
//       last one repeats every P ms (default 1000); no "reports": zero counts;
//   {"op": "fault", "kind": "scan_script", "records": [...] | "fail": status | "silent": true}  what the
//       scans answer from now on; none of the three: the air again.
#include <stdio.h>
#include <string.h>

#include <string>

#include "netproc/netproc_control.h"
#include "netproc/netproc_radio.h"
#include "sim_endpoints/control_ops.h"
#include "sim_endpoints/request.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

// An argument of the request, or of one of its list's items (`where` names the item in the refusal).
bool get_uint(const json& r, const char* key, uint64_t max, bool required, uint64_t* out, std::string* error,
              const std::string& where = "") {
    // Callers preset *out with a default and rely on it staying when an optional key is absent.
    // The prefix makes a refusal start with the item's place, such as "reports[2]: ".
    if (sim_request_uint(r, key, 0, max, required, out, error)) return true;
    *error = where + *error;
    return false;
}

// An item of one of the request's lists: an object of only these keys.
bool only_keys(const json& item, const char* const* keys, const std::string& where, std::string* error) {
    return sim_request_only_keys(item, where.c_str(), keys, error);
}

// Builds the script in a local array and installs it only after the last item passed, so a refused
// request leaves the earlier script in force.
bool kind_reports(const json& r, Reply*, std::string* error) {
    NetprocRadioReport reports[NETPROC_RADIO_REPORTS_MAX] = {};
    size_t count = 0;
    uint64_t period = 1000;
    // Read before the list because it is the default for each item's after_ms. The upper bound is
    // one hour.
    if (!get_uint(r, "period_ms", 3600000, false, &period, error)) return false;
    const json* list = sim_request_arg(r, "reports", false, error);
    if (list != nullptr) {
        // This size check is what keeps reports[count++] inside the local array.
        if (!list->is_array() || list->size() > NETPROC_RADIO_REPORTS_MAX) {
            *error = "\"reports\" must be an array of at most " + std::to_string(NETPROC_RADIO_REPORTS_MAX);
            return false;
        }
        static const char* const kReportKeys[] = {"crc_pass", "crc_fail", "rssi",
                                                  "after_ms", "fail",     nullptr};
        for (const json& item : *list) {
            const std::string name = "reports[" + std::to_string(count) + "]";
            const std::string where = name + ": ";
            if (!only_keys(item, kReportKeys, name, error)) return false;
            NetprocRadioReport& rep = reports[count++];
            // UINT64_MAX marks a missing "fail". The largest status accepted is UINT32_MAX, so no
            // given value equals the marker, and {"fail": 0} is still a failure, with status 0.
            uint64_t status = UINT64_MAX, crc_pass = 0, crc_fail = 0, rssi = 0, after_ms = period;
            if (!get_uint(item, "fail", UINT32_MAX, false, &status, error, where) ||
                !get_uint(item, "crc_pass", 0xFFFF, false, &crc_pass, error, where) ||
                !get_uint(item, "crc_fail", 0xFFFF, false, &crc_fail, error, where) ||
                !get_uint(item, "rssi", 0xFFFF, false, &rssi, error, where) ||
                !get_uint(item, "after_ms", 3600000, false, &after_ms, error, where))
                return false;
            // Counts given beside "fail" are checked and stored, but post_report sends only the
            // status of a failed report.
            rep.fail = status != UINT64_MAX;
            rep.status = rep.fail ? uint32_t(status) : 0;
            rep.crc_pass = uint16_t(crc_pass);
            rep.crc_fail = uint16_t(crc_fail);
            rep.cal_rssi = uint16_t(rssi);
            rep.after_ms = uint32_t(after_ms);
        }
    }
    return netproc_radio_set_reports(reports, count, uint32_t(period));
}

// The closing %c detects trailing text: six bytes alone give 6 conversions, while
// "aa:bb:cc:01:02:03x" gives 7 and is refused. A byte may have a single digit, so "a:b:c:1:2:3"
// reads as 0a:0b:0c:01:02:03.
bool parse_bssid(const std::string& text, uint8_t out[6]) {
    unsigned b[6];
    char tail;
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) !=
        6)
        return false;
    for (int i = 0; i < 6; ++i) out[i] = uint8_t(b[i]);
    return true;
}

// One scripted scan record; `where` names it in the refusal.
bool scan_record(const json& item, const std::string& name, sl_wifi_scan_result_record_t* rec,
                 std::string* error) {
    static const char* const kRecordKeys[] = {"ssid", "bssid",        "channel", "security",
                                              "rssi", "network_type", nullptr};
    const std::string where = name + ": ";
    if (!only_keys(item, kRecordKeys, name, error)) return false;
    *rec = sl_wifi_scan_result_record_t{};
    std::string ssid;
    if (!sim_request_string(item, "ssid", true, &ssid, error) || ssid.size() > 32) {
        *error = where + "\"ssid\" must be a string of at most 32 bytes";
        return false;
    }
    // The record was cleared above, so the bytes after a shorter name are zero.
    memcpy(rec->ssid, ssid.data(), ssid.size());
    std::string bssid;
    // Looked up first because the address is optional; without it the record's bssid stays all
    // zero.
    const bool has_bssid = sim_request_arg(item, "bssid", false, error) != nullptr;
    if (has_bssid &&
        (!sim_request_string(item, "bssid", true, &bssid, error) || !parse_bssid(bssid, rec->bssid))) {
        *error = where + "\"bssid\" must read like \"aa:bb:cc:01:02:03\"";
        return false;
    }
    // What an item gets that names only its ssid. The rssi here is an unsigned 0..255, unlike the
    // scenario file's, which runs from -255 to 0.
    uint64_t channel = 1, security = 0, rssi = 50, network_type = 1;
    if (!get_uint(item, "channel", 255, false, &channel, error, where) ||
        !get_uint(item, "security", 255, false, &security, error, where) ||
        !get_uint(item, "rssi", 255, false, &rssi, error, where) ||
        !get_uint(item, "network_type", 255, false, &network_type, error, where))
        return false;
    rec->rf_channel = uint8_t(channel);
    rec->security_mode = uint8_t(security);
    rec->rssi_val = uint8_t(rssi);
    rec->network_type = uint8_t(network_type);
    return true;
}

// Each accepted request replaces the earlier scan script whole, as it ends in a single
// netproc_radio_set_scan call; a refused one returns before that call.
bool kind_scan(const json& r, Reply*, std::string* error) {
    const json* records = sim_request_arg(r, "records", false, error);
    const json* fail = sim_request_arg(r, "fail", false, error);
    const json* silent = sim_request_arg(r, "silent", false, error);
    // Counts the keys present. Two or more are refused as ambiguous, while none is valid and falls
    // through to the air.
    if (int(records != nullptr) + int(fail != nullptr) + int(silent != nullptr) > 1) {
        *error = "give one of \"records\", \"fail\" and \"silent\"";
        return false;
    }
    if (fail != nullptr) {
        uint64_t status = 0;
        if (!get_uint(r, "fail", UINT32_MAX, true, &status, error)) return false;
        return netproc_radio_set_scan(NetprocRadioScanFail, nullptr, 0, uint32_t(status));
    }
    if (silent != nullptr) {
        bool value = false;
        // "silent": false is refused; the way back to the air is to leave out all three keys.
        if (!sim_request_bool(r, "silent", true, &value, error) || !value) {
            *error = sim_request_must_be("silent", "true");
            return false;
        }
        return netproc_radio_set_scan(NetprocRadioScanSilent, nullptr, 0, 0);
    }
    if (records == nullptr) return netproc_radio_set_scan(NetprocRadioScanAir, nullptr, 0, 0);
    // An empty array passes and gives scans that end with a count of 0, which is not the same as
    // leaving "records" out.
    if (!records->is_array() || records->size() > NETPROC_RADIO_SCAN_RECORDS_MAX) {
        *error = "\"records\" must be an array of at most " + std::to_string(NETPROC_RADIO_SCAN_RECORDS_MAX);
        return false;
    }
    // Entries may still hold an earlier request's values. scan_record clears each one before
    // filling it, and only the first n are handed on.
    static sl_wifi_scan_result_record_t list[NETPROC_RADIO_SCAN_RECORDS_MAX];  // the control thread's
    size_t n = 0;
    for (const json& item : *records) {
        if (!scan_record(item, "records[" + std::to_string(n) + "]", &list[n], error)) return false;
        ++n;
    }
    return netproc_radio_set_scan(NetprocRadioScanRecords, list, n, 0);
}

// Works from one snapshot taken under the engine's lock, so the values belong to the same moment
// and the reply is built without holding it.
bool op_radio_test(const json&, Reply* reply, std::string*) {
    NetprocRadioState s;
    netproc_radio_state(&s);
    Reply& o = *reply;
    o["oper_mode"] = s.oper_mode;
    o["transmitting"] = s.transmitting;
    o["tx"] = {{"enable", s.tx.enable}, {"power", s.tx.power}, {"rate", s.tx.rate},
               {"length", s.tx.length}, {"mode", s.tx.mode},   {"channel", s.tx.channel}};
    o["tx_starts"] = s.tx_starts;
    o["tx_stops"] = s.tx_stops;
    // The position in the array is the target, so a target without a record becomes null instead
    // of being left out. With only target 1 written, the first element is null and the second is
    // its record.
    Reply calibration = Reply::array();
    for (uint32_t t = 0; t < NETPROC_RADIO_TARGETS; ++t) {
        const NetprocRadioCalibration& c = s.calibration[t];
        if (!c.present) {
            calibration.push_back(nullptr);
            continue;
        }
        calibration.push_back({{"flags", c.flags},
                               {"gain_offset", {c.gain_offset[0], c.gain_offset[1], c.gain_offset[2]}},
                               {"xo_ctune", c.xo_ctune},
                               {"gain_offset_ch14", c.gain_offset_ch14}});
    }
    o["calibration"] = calibration;
    // null tells "not given since power-on" from an offset of 0. Both branches are wrapped in
    // Reply because a number and nullptr have no common type for the conditional operator.
    o["frequency_offset_khz"] = s.have_frequency_offset ? Reply(s.frequency_offset_khz) : Reply(nullptr);
    o["evm_offset"] =
        s.have_evm_offset
            ? Reply({{"index", s.evm_offset.evm_index}, {"offset", s.evm_offset.evm_offset_val}})
            : Reply(nullptr);
    // The offsets go out as a plain list without names, so a reader depends on this order.
    o["evm_write"] =
        s.have_evm_write
            ? Reply({{"target", s.evm_write.target},
                     {"flags", s.evm_write.flags},
                     {"offsets",
                      {s.evm_write.evm_offset_11B, s.evm_write.evm_offset_11G_36M_54M_11N_MCS3_MCS7,
                       s.evm_write.evm_offset_11G_6M_24M_11N_MCS0_MCS2, s.evm_write.evm_offset_11N_MCS0,
                       s.evm_write.evm_offset_11N_MCS7}}})
            : Reply(nullptr);
    // Refused pre-distortion calls are not counted; the index and channel are those of the last
    // accepted one.
    o["dpd"] = {{"calls", s.dpd_calls}, {"power_index", s.dpd_power_index}, {"channel", s.dpd_channel}};
    o["transmitted_channel"] = s.transmitted_channel;
    o["antenna"] = s.have_antenna ? Reply(s.antenna) : Reply(nullptr);
    o["region"] = s.have_region ? Reply(s.region) : Reply(nullptr);
    o["radio_disabled"] = s.radio_disabled;
    o["statistics"] = s.statistics;
    o["statistics_channel"] = s.statistics_channel;
    o["reports_sent"] = s.reports_sent;
    return true;
}

// The argument lists carry no length; the closing nullptr ends them.
const char* const kReportsArgs[] = {"reports", "period_ms", nullptr};
const char* const kScanArgs[] = {"records", "fail", "silent", nullptr};
// The entries are handed over by address, so they are constants that live as long as the program.
const NetprocFaultKindOp kKinds[] = {
    {"stats_reports", kReportsArgs, kind_reports},
    {"scan_script", kScanArgs, kind_scan},
};
const char* const kNoArgs[] = {nullptr};
const SimControlOp kRadioOp = {"radio_test", op_radio_test, kNoArgs};

}  // namespace

void netproc_radio_control_install(void) {
    for (const NetprocFaultKindOp& k : kKinds) netproc_control_add_fault_kind(&k);
    sim_endpoint_control_add_op(&kRadioOp);
}
