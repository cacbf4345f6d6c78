// The scenario file: checked whole before anything is set up, so a file with any fault changes nothing and
// is reported with the place of the fault ("access_points[3].rssi: ...").
#include "netproc/netproc_scenario.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "netproc/netproc.h"
#include "netproc/netproc_info.h"
#include "sim_endpoints/request.h"

namespace {

using json = nlohmann::json;

// The checks for one scenario. Each returns false after writing *error, so callers chain them with
// || and the first fault is the one reported. An absent optional key returns true and leaves the
// output alone, so callers preset their defaults.
struct Checker {
    std::string* error;

    // Returns false in every case, so a check can end with "return fail(...)". An empty where adds
    // no prefix.
    bool fail(const std::string& where, const std::string& text) {
        *error = (where.empty() ? "" : where + ": ") + text;
        return false;
    }

    // Unknown fields are refused so that a misspelt one, such as "chanel", is reported instead of
    // quietly leaving the default in force.
    bool only(const json& object, const std::string& where, std::initializer_list<const char*> known) {
        if (!object.is_object()) return fail(where, "must be an object");
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool ok = false;
            for (const char* k : known) ok = ok || it.key() == k;
            if (!ok) return fail(where, "unknown field \"" + it.key() + "\"");
        }
        return true;
    }

    // min and max count bytes, not characters: an accented letter in UTF-8 usually takes two.
    bool string(const json& object, const char* key, const std::string& where, size_t min, size_t max,
                bool required, std::string* out) {
        const auto it = object.find(key);
        if (it == object.end()) return required ? fail(where, std::string("missing \"") + key + "\"") : true;
        if (!it->is_string()) return fail(where + "." + key, "must be a string");
        const std::string& s = it->get_ref<const std::string&>();
        if (s.size() < min || s.size() > max)
            return fail(where + "." + key,
                        "must have " + std::to_string(min) + " to " + std::to_string(max) + " bytes");
        *out = s;
        return true;
    }

    bool integer(const json& object, const char* key, const std::string& where, int64_t min, int64_t max,
                 bool required, int64_t* out) {
        const auto it = object.find(key);
        if (it == object.end()) return required ? fail(where, std::string("missing \"") + key + "\"") : true;
        // The parser holds non-negative numbers as unsigned and negative ones as signed, so each
        // kind is compared in its own type. For a range of 1..14 a 0 fails at the lower end; for
        // -255..0 a 0 passes and a 5 fails at the upper end. A value written as 1.0 is refused, as
        // it is not held as an integer.
        const bool in_range =
            it->is_number_integer() &&
            // Both ends for the values the parser holds as unsigned too, or a 0 passes a range from 1.
            (it->is_number_unsigned() ? max >= 0 && (min <= 0 || it->get<uint64_t>() >= uint64_t(min)) &&
                                            it->get<uint64_t>() <= uint64_t(max)
                                      : it->get<int64_t>() >= min && it->get<int64_t>() <= max);
        if (!in_range)
            return fail(where + "." + key,
                        "must be an integer in " + std::to_string(min) + ".." + std::to_string(max));
        *out = it->get<int64_t>();
        return true;
    }

    bool boolean(const json& object, const char* key, const std::string& where, bool* out) {
        const auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_boolean()) return fail(where + "." + key, "must be true or false");
        *out = it->get<bool>();
        return true;
    }

    // sscanf alone would take one-digit bytes: "2:0:0:0:0:1" gives six conversions but has 11
    // characters, so the required length of 17 refuses it. An absent key leaves out unchanged.
    bool mac(const json& object, const char* key, const std::string& where, bool required, uint8_t out[6]) {
        std::string text;
        if (!string(object, key, where, 0, 64, required, &text)) return false;
        if (text.empty()) return true;
        unsigned b[6];
        char tail;
        if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                   &tail) != 6 ||
            text.size() != 17)
            return fail(where + "." + key, "must be six hex bytes like 02:00:00:00:00:01");
        for (int i = 0; i < 6; ++i) out[i] = uint8_t(b[i]);
        return true;
    }
};

// parse_security stores the position in this list as the security code, so "open" is 0 and "wpa2"
// is 2. Inserting or reordering names changes the codes.
const char* const kSecurityNames[] = {
    "open",
    "wpa",
    "wpa2",
    "wep",
    "wpa_enterprise",
    "wpa2_enterprise",
    "wpa_wpa2_mixed",
    "wpa3",
    "wpa3_transition",
    "wpa3_enterprise",
    "wpa3_transition_enterprise",
};

// parse_event casts the position to NetprocWifiAirType, so the order has to follow that enum. Its
// error text spells out the same names and must be changed along with this list.
const char* const kEventTypes[] = {"appear",         "disappear",  "beacons_stop",
                                   "beacons_resume", "passphrase", "rssi"};

// Takes a name or a number. A number up to 255 is stored as it is, even when no name belongs to
// it. Without the field *out keeps the default the caller put there.
bool parse_security(Checker& c, const json& ap, const std::string& where, uint8_t* out) {
    const auto it = ap.find("security");
    if (it == ap.end()) return true;
    if (it->is_number_integer()) {
        int64_t code = 0;
        if (!c.integer(ap, "security", where, 0, 255, true, &code)) return false;
        *out = uint8_t(code);
        return true;
    }
    if (it->is_string()) {
        for (size_t i = 0; i < sizeof kSecurityNames / sizeof *kSecurityNames; ++i) {
            if (*it == kSecurityNames[i]) {
                *out = uint8_t(i);
                return true;
            }
        }
    }
    // Reached by an unknown name and also by a value that is neither a string nor an integer.
    std::string names;
    for (const char* n : kSecurityNames) names += std::string(names.empty() ? "" : ", ") + n;
    return c.fail(where + ".security", "must be one of " + names + " or a code 0..255");
}

bool parse_ap(Checker& c, const json& value, const std::string& where, size_t index, NetprocWifiAp* ap) {
    if (!c.only(value, where,
                {"ssid", "security", "passphrase", "bssid", "channel", "rssi", "present", "tap"}))
        return false;
    memset(ap, 0, sizeof *ap);
    std::string ssid, passphrase, tap;
    int64_t channel = 1, rssi = -50;
    bool present = true;
    // With this default an entry that gives only an ssid is refused further down for want of a
    // passphrase; an open network has to say so.
    ap->security = SL_WIFI_WPA2;
    // The default address depends on the place in the list: the first entry gets
    // 02:00:00:00:00:01, the fifth 02:00:00:00:00:05. The 0x02 marks a locally administered
    // address. A given bssid overwrites all six bytes.
    ap->bssid[0] = 0x02;
    ap->bssid[4] = uint8_t(index >> 8);
    ap->bssid[5] = uint8_t(index + 1);
    if (!c.string(value, "ssid", where, 1, NETPROC_WIFI_SSID_MAX, true, &ssid) ||
        !parse_security(c, value, where, &ap->security) ||
        !c.string(value, "passphrase", where, 0, NETPROC_WIFI_PASSPHRASE_MAX, false, &passphrase) ||
        !c.mac(value, "bssid", where, false, ap->bssid) ||
        !c.integer(value, "channel", where, 1, 14, false, &channel) ||
        !c.integer(value, "rssi", where, -255, 0, false, &rssi) ||
        !c.boolean(value, "present", where, &present) ||
        !c.string(value, "tap", where, 1, NETPROC_WIFI_TAP_NAME_MAX - 1, false, &tap))
        return false;
    // A name the kernel takes as it is: no path separators, blanks or aliases ("eth0:1").
    for (const char ch : tap)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
            return c.fail(where + ".tap", "may hold only letters, digits, '-', '_' and '.'");
    // Both names pass the character test above, so they need a refusal of their own.
    if (tap == "." || tap == "..") return c.fail(where + ".tap", "is not a device name");
    if (ap->security != SL_WIFI_OPEN && passphrase.empty())
        return c.fail(where, "a secured network needs a \"passphrase\"");
    memcpy(ap->ssid, ssid.data(), ssid.size());
    ap->ssid_length = uint8_t(ssid.size());
    memcpy(ap->passphrase, passphrase.data(), passphrase.size());
    ap->passphrase_length = uint8_t(passphrase.size());
    ap->channel = uint8_t(channel);
    ap->rssi = int32_t(rssi);
    ap->present = present;
    // No scenario field sets this; an access point starts out beaconing even when it is not
    // present.
    ap->beaconing = true;
    memcpy(ap->tap, tap.data(), tap.size());
    return true;
}

bool parse_config(Checker& c, const json& value, NetprocConfig* config) {
    const std::string where = "netproc";
    if (!c.only(value, where, {"latency_ms", "event_thread"})) return false;
    // Starts from the caller's value, so a missing latency_ms keeps it.
    int64_t latency = config->latency_ms;
    if (!c.integer(value, "latency_ms", where, 0, 10000, false, &latency)) return false;
    config->latency_ms = uint32_t(latency);
    std::string thread;
    if (!c.string(value, "event_thread", where, 0, 64, false, &thread)) return false;
    // A missing event_thread leaves the string empty and selects async_rx, whatever config held
    // before.
    if (thread == "command_engine") {
        config->event_thread = NetprocEventThreadCommandEngine;
    } else if (thread == "async_rx" || thread.empty()) {
        config->event_thread = NetprocEventThreadAsyncRx;
    } else {
        return c.fail(where + ".event_thread", "must be \"async_rx\" or \"command_engine\"");
    }
    return true;
}

// aps is the list from the file being checked, whose access points are not installed yet. With
// null the ssid is looked up through netproc_wifi_ap_find instead.
bool parse_event(Checker& c, const json& value, const std::string& where,
                 const std::vector<NetprocWifiAp>* aps, NetprocWifiAirEvent* e) {
    if (!c.only(value, where, {"at_ms", "name", "type", "ssid", "passphrase", "rssi"})) return false;
    memset(e, 0, sizeof *e);
    e->at_ms = -1;
    std::string name, type, ssid, passphrase;
    // -1 stands for an event without a time. A given at_ms starts at 0, so the two cannot be
    // confused.
    int64_t at = -1, rssi = 0;
    if (!c.integer(value, "at_ms", where, 0, INT32_MAX, false, &at) ||
        !c.string(value, "name", where, 0, NETPROC_WIFI_EVENT_NAME_MAX - 1, false, &name) ||
        !c.string(value, "type", where, 1, 64, true, &type) ||
        !c.string(value, "ssid", where, 1, NETPROC_WIFI_SSID_MAX, true, &ssid))
        return false;
    // t ends as the type's index, or as the array's length when nothing matches.
    size_t t = 0;
    while (t < sizeof kEventTypes / sizeof *kEventTypes && type != kEventTypes[t]) ++t;
    if (t == sizeof kEventTypes / sizeof *kEventTypes)
        return c.fail(where + ".type",
                      "unknown type \"" + type +
                          "\"; types: appear, disappear, beacons_stop, beacons_resume, passphrase, rssi");
    e->type = NetprocWifiAirType(t);
    int32_t ap = -1;
    if (aps != nullptr) {
        // Of several access points with the same ssid, the first one gets the event. Length and
        // bytes are both compared, so "lab" does not match "lab2".
        for (size_t i = 0; i < aps->size() && ap < 0; ++i)
            if ((*aps)[i].ssid_length == ssid.size() && memcmp((*aps)[i].ssid, ssid.data(), ssid.size()) == 0)
                ap = int32_t(i);
    } else {
        ap = netproc_wifi_ap_find(ssid.c_str());
    }
    if (ap < 0) return c.fail(where + ".ssid", "no access point \"" + ssid + "\"");
    e->ap = uint32_t(ap);
    // Each flag makes a field required for its own type. The two tests after the reads refuse the
    // field for other types, so a stray one is reported and not ignored.
    const bool needs_passphrase = e->type == NetprocWifiAirPassphrase;
    const bool needs_rssi = e->type == NetprocWifiAirRssi;
    if (!c.string(value, "passphrase", where, 0, NETPROC_WIFI_PASSPHRASE_MAX, needs_passphrase,
                  &passphrase) ||
        !c.integer(value, "rssi", where, -255, 0, needs_rssi, &rssi))
        return false;
    if (!needs_passphrase && value.contains("passphrase"))
        return c.fail(where, "\"passphrase\" is for type passphrase");
    if (!needs_rssi && value.contains("rssi")) return c.fail(where, "\"rssi\" is for type rssi");
    e->at_ms = at;
    snprintf(e->name, sizeof e->name, "%s", name.c_str());
    memcpy(e->passphrase, passphrase.data(), passphrase.size());
    e->passphrase_length = uint8_t(passphrase.size());
    e->rssi = int32_t(rssi);
    return true;
}

}  // namespace

// Works in two phases: up to netproc_configure it only reads the scenario and fills locals, and
// from there on it no longer returns false. A new check belongs in the first phase, or a refused
// file would be half applied.
bool netproc_scenario_apply(const json& scenario, std::string* error) {
    Checker c{error};
    if (!c.only(scenario, "", {"mac", "ble_mac", "boot_record", "netproc", "access_points", "events"})) {
        if (!scenario.is_object()) *error = "a scenario is a JSON object";
        return false;
    }
    NetprocConfig config;
    netproc_config_default(&config);
    if (scenario.contains("netproc") && !parse_config(c, scenario["netproc"], &config)) return false;
    // Stays all zero without a "mac" and is handed to netproc_wifi_set_mac like that.
    uint8_t mac[6] = {};
    if (!c.mac(scenario, "mac", "", false, mac)) return false;
    uint8_t ble_mac[6] = {};
    if (!c.mac(scenario, "ble_mac", "", false, ble_mac)) return false;
    std::vector<std::pair<size_t, uint8_t>> boot_bytes;
    if (scenario.contains("boot_record")) {
        // {"<byte offset>": value}: the provisioning's bytes; the rest of the record stays zero.
        const json& record = scenario["boot_record"];
        if (!record.is_object()) return c.fail("boot_record", "must be an object");
        for (auto it = record.begin(); it != record.end(); ++it) {
            char* end = nullptr;
            // JSON keys are text, so the offset is converted here. "12x" stops short of the end
            // and is refused; "-1" wraps to the largest unsigned long and fails the bound.
            const unsigned long offset = strtoul(it.key().c_str(), &end, 10);
            if (it.key().empty() || *end != '\0' || offset >= NETPROC_BOOT_RECORD_SIZE)
                return c.fail("boot_record", "\"" + it.key() + "\" is not a byte offset below " +
                                                 std::to_string(NETPROC_BOOT_RECORD_SIZE));
            int64_t value = 0;
            if (!c.integer(record, it.key().c_str(), "boot_record", 0, 255, true, &value)) return false;
            boot_bytes.emplace_back(size_t(offset), uint8_t(value));
        }
    }
    // Access points are read before the events, because parse_event resolves each ssid to an index
    // in this list.
    std::vector<NetprocWifiAp> aps;
    if (scenario.contains("access_points")) {
        const json& list = scenario["access_points"];
        if (!list.is_array()) return c.fail("access_points", "must be an array");
        if (list.size() > NETPROC_WIFI_AP_MAX)
            return c.fail("access_points",
                          "at most " + std::to_string(NETPROC_WIFI_AP_MAX) + " access points");
        for (size_t i = 0; i < list.size(); ++i) {
            NetprocWifiAp ap;
            if (!parse_ap(c, list[i], "access_points[" + std::to_string(i) + "]", i, &ap)) return false;
            aps.push_back(ap);
        }
    }
    std::vector<NetprocWifiAirEvent> events;
    if (scenario.contains("events")) {
        const json& list = scenario["events"];
        if (!list.is_array()) return c.fail("events", "must be an array");
        if (list.size() > NETPROC_WIFI_EVENT_MAX)
            return c.fail("events", "at most " + std::to_string(NETPROC_WIFI_EVENT_MAX) + " events");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = "events[" + std::to_string(i) + "]";
            NetprocWifiAirEvent e;
            if (!parse_event(c, list[i], where, &aps, &e)) return false;
            // Comparing with the earlier events is enough, as each one is checked before it is
            // added. Events without a name may repeat.
            for (const NetprocWifiAirEvent& other : events)
                if (e.name[0] != '\0' && strcmp(other.name, e.name) == 0)
                    return c.fail(where + ".name", std::string("\"") + e.name + "\" is used twice");
            events.push_back(e);
        }
    }
    netproc_configure(&config);
    netproc_wifi_set_mac(mac);
    // Brings back the default version and BLE address and a zeroed boot record, so nothing of an
    // earlier scenario remains. It has to come before the two steps below, whose values it would
    // wipe.
    netproc_info_reset();
    static const uint8_t kNoAddress[6] = {};
    if (memcmp(ble_mac, kNoAddress, 6) != 0) {
        // Written as people read it; the controller keeps it least significant byte first.
        uint8_t address[6];
        // 01:02:03:04:05:06 in the file becomes {06, 05, 04, 03, 02, 01}.
        for (size_t i = 0; i < 6; ++i) address[i] = ble_mac[5 - i];
        netproc_info_set_ble_address(address);
    }
    for (const auto& [offset, value] : boot_bytes) netproc_info_boot_record()[offset] = value;
    // Events refer to access points by index, so both lists are replaced in one call.
    netproc_wifi_set_air(aps.data(), aps.size(), events.data(), events.size());
    return true;
}

bool netproc_scenario_load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read the file";
        return false;
    }
    // The text is kept whole because the syntax error message and the search for repeated keys
    // work on the raw bytes, not on the parsed value.
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // A number past double's range is no JSON value for us either: the reason, not an exception.
    const json scenario = json::parse(body, nullptr, false);
    if (scenario.is_discarded()) {
        *error = path + ": " + sim_json_error_text(body.data(), body.size());
        return false;
    }
    // The DOM parse would keep the last of two values silently.
    const std::string twice = sim_json_duplicate_key(body.data(), body.size());
    if (!twice.empty()) {
        *error = path + ": key " + json(twice).dump() + " given more than once";
        return false;
    }
    // Held apart from *error so that the path can go in front of the place and the reason.
    std::string reason;
    if (!netproc_scenario_apply(scenario, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    return true;
}

// Only fills *out and installs nothing. The event is written to while it is being checked, so *out
// has meaning only after true.
bool netproc_scenario_parse_event(const json& value, const std::string& where, NetprocWifiAirEvent* out,
                                  std::string* error) {
    Checker c{error};
    return parse_event(c, value, where, nullptr, out);
}
