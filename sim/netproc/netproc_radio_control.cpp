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

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

bool get_uint(const json& r, const char* key, uint64_t max, bool required, uint64_t* out, std::string* error,
              const std::string& where = "") {
    const auto it = r.find(key);
    if (it == r.end()) {
        if (required) *error = where + "missing argument \"" + key + "\"";
        return !required;
    }
    if (!it->is_number_unsigned() || it->get<uint64_t>() > max) {
        *error = where + "\"" + key + "\" must be an integer in 0.." + std::to_string(max);
        return false;
    }
    *out = it->get<uint64_t>();
    return true;
}

bool only_keys(const json& o, std::initializer_list<const char*> keys, const std::string& where,
               std::string* error) {
    if (!o.is_object()) {
        *error = where + "must be an object";
        return false;
    }
    for (auto a = o.begin(); a != o.end(); ++a) {
        bool known = false;
        for (const char* k : keys) known = known || a.key() == k;
        if (!known) {
            *error = where + "unexpected key " + json(a.key()).dump();
            return false;
        }
    }
    return true;
}

bool kind_reports(const json& r, Reply*, std::string* error) {
    NetprocRadioReport reports[NETPROC_RADIO_REPORTS_MAX] = {};
    size_t count = 0;
    uint64_t period = 1000;
    if (!get_uint(r, "period_ms", 3600000, false, &period, error)) return false;
    if (r.contains("reports")) {
        const json& list = r["reports"];
        if (!list.is_array() || list.size() > NETPROC_RADIO_REPORTS_MAX) {
            *error = "\"reports\" must be an array of at most " + std::to_string(NETPROC_RADIO_REPORTS_MAX);
            return false;
        }
        for (const json& item : list) {
            const std::string where = "reports[" + std::to_string(count) + "]: ";
            if (!only_keys(item, {"crc_pass", "crc_fail", "rssi", "after_ms", "fail"}, where, error))
                return false;
            NetprocRadioReport& rep = reports[count++];
            uint64_t v = 0;
            rep.after_ms = uint32_t(period);
            if (item.contains("fail")) {
                if (!get_uint(item, "fail", UINT32_MAX, true, &v, error, where)) return false;
                rep.fail = true;
                rep.status = uint32_t(v);
            }
            if (!get_uint(item, "crc_pass", 0xFFFF, false, &v, error, where)) return false;
            rep.crc_pass = item.contains("crc_pass") ? uint16_t(v) : 0;
            if (!get_uint(item, "crc_fail", 0xFFFF, false, &v, error, where)) return false;
            rep.crc_fail = item.contains("crc_fail") ? uint16_t(v) : 0;
            if (!get_uint(item, "rssi", 0xFFFF, false, &v, error, where)) return false;
            rep.cal_rssi = item.contains("rssi") ? uint16_t(v) : 0;
            if (!get_uint(item, "after_ms", 3600000, false, &v, error, where)) return false;
            if (item.contains("after_ms")) rep.after_ms = uint32_t(v);
        }
    }
    return netproc_radio_set_reports(reports, count, uint32_t(period));
}

bool parse_bssid(const json& v, uint8_t out[6]) {
    if (!v.is_string()) return false;
    unsigned b[6];
    char tail;
    if (sscanf(v.get_ref<const std::string&>().c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
               &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) out[i] = uint8_t(b[i]);
    return true;
}

bool kind_scan(const json& r, Reply*, std::string* error) {
    const int given = int(r.contains("records")) + int(r.contains("fail")) + int(r.contains("silent"));
    if (given > 1) {
        *error = "give one of \"records\", \"fail\" and \"silent\"";
        return false;
    }
    if (r.contains("fail")) {
        uint64_t status = 0;
        if (!get_uint(r, "fail", UINT32_MAX, true, &status, error)) return false;
        return netproc_radio_set_scan(NetprocRadioScanFail, nullptr, 0, uint32_t(status));
    }
    if (r.contains("silent")) {
        if (r["silent"] != true) {
            *error = "\"silent\" must be true";
            return false;
        }
        return netproc_radio_set_scan(NetprocRadioScanSilent, nullptr, 0, 0);
    }
    if (!r.contains("records")) return netproc_radio_set_scan(NetprocRadioScanAir, nullptr, 0, 0);
    const json& list = r["records"];
    if (!list.is_array() || list.size() > NETPROC_RADIO_SCAN_RECORDS_MAX) {
        *error = "\"records\" must be an array of at most " + std::to_string(NETPROC_RADIO_SCAN_RECORDS_MAX);
        return false;
    }
    static sl_wifi_scan_result_record_t records[NETPROC_RADIO_SCAN_RECORDS_MAX];  // the control thread's
    size_t n = 0;
    for (const json& item : list) {
        const std::string where = "records[" + std::to_string(n) + "]: ";
        if (!only_keys(item, {"ssid", "bssid", "channel", "security", "rssi", "network_type"}, where, error))
            return false;
        sl_wifi_scan_result_record_t& rec = records[n++];
        rec = sl_wifi_scan_result_record_t{};
        const auto ssid = item.find("ssid");
        if (ssid == item.end() || !ssid->is_string() || ssid->get_ref<const std::string&>().size() > 32) {
            *error = where + "\"ssid\" must be a string of at most 32 bytes";
            return false;
        }
        memcpy(rec.ssid, ssid->get_ref<const std::string&>().data(),
               ssid->get_ref<const std::string&>().size());
        if (item.contains("bssid") && !parse_bssid(item["bssid"], rec.bssid)) {
            *error = where + "\"bssid\" must read like \"aa:bb:cc:01:02:03\"";
            return false;
        }
        uint64_t v = 0;
        if (!get_uint(item, "channel", 255, false, &v, error, where)) return false;
        rec.rf_channel = item.contains("channel") ? uint8_t(v) : 1;
        if (!get_uint(item, "security", 255, false, &v, error, where)) return false;
        rec.security_mode = item.contains("security") ? uint8_t(v) : 0;
        if (!get_uint(item, "rssi", 255, false, &v, error, where)) return false;
        rec.rssi_val = item.contains("rssi") ? uint8_t(v) : 50;
        if (!get_uint(item, "network_type", 255, false, &v, error, where)) return false;
        rec.network_type = item.contains("network_type") ? uint8_t(v) : 1;
    }
    return netproc_radio_set_scan(NetprocRadioScanRecords, records, n, 0);
}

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
    o["frequency_offset_khz"] = s.have_frequency_offset ? Reply(s.frequency_offset_khz) : Reply(nullptr);
    o["evm_offset"] =
        s.have_evm_offset
            ? Reply({{"index", s.evm_offset.evm_index}, {"offset", s.evm_offset.evm_offset_val}})
            : Reply(nullptr);
    o["evm_write"] =
        s.have_evm_write
            ? Reply({{"target", s.evm_write.target},
                     {"flags", s.evm_write.flags},
                     {"offsets",
                      {s.evm_write.evm_offset_11B, s.evm_write.evm_offset_11G_36M_54M_11N_MCS3_MCS7,
                       s.evm_write.evm_offset_11G_6M_24M_11N_MCS0_MCS2, s.evm_write.evm_offset_11N_MCS0,
                       s.evm_write.evm_offset_11N_MCS7}}})
            : Reply(nullptr);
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

const char* const kReportsArgs[] = {"reports", "period_ms", nullptr};
const char* const kScanArgs[] = {"records", "fail", "silent", nullptr};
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
