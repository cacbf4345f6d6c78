// Simulator stand-ins of the chip SDK's Wi-Fi driver and network interface calls, over the simulated
// network processor (sim/netproc).
//
// The driver's own state (callbacks, profiles, credentials) is kept here, as the host driver keeps it; the
// station, the air and the SDK's threads are the processor's. Every call goes through the processor's call
// path, so it is in the call log and can be failed or stalled by name; the processor's commands also wait
// their turn and their latency there. The interface calls sl_net_init, sl_net_up, sl_net_down and
// sl_net_deinit call the firmware's hooks in the caller's thread. Pass-phrases are never recorded: the log
// holds their lengths only.
#include <string.h>

#include "chip_sdk/sl_net.h"
#include "chip_sdk/sl_wifi.h"
#include "chip_sdk/wifi_sim.h"
#include "netproc/netproc.h"
#include "chip_sdk/sl_si91x_rf_test.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_radio.h"
#include "netproc/netproc_wifi.h"

// The firmware's hooks; weak so that images without the Wi-Fi service link (their calls then fail).
extern "C" {
// Implements the Wi-Fi driver calls over the netproc engines, with the driver's own state in the
// single object g. A call enters through netproc_call_begin, checks its arguments and, where it
// needs the station, station_ready, then acts and leaves through netproc_call_end with its status.
// sl_wifi_init starts the processor and registers deliver, which passes scan and statistics events
// to the callbacks stored by sl_wifi_set_callback. sl_wifi_connect looks up a stored credential by
// id, starts the join and waits for its answer. A restart or sl_wifi_deinit clears g, so
// callbacks, profiles and credentials have to be set again afterwards.
__attribute__((weak)) sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void*, void*,
                                                          sl_net_event_handler_t);
__attribute__((weak)) sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t);
__attribute__((weak)) sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t);
__attribute__((weak)) sl_status_t sl_net_wifi_client_down(sl_net_interface_t);
}

namespace {

constexpr size_t kProfiles = 4;
constexpr size_t kCredentials = 4;

// A stored pass-phrase is counted, not terminated: at the maximum length it fills bytes
// completely.
struct Credential {
    // Tells an empty stored credential (set, length 0) from a slot that was never written.
    bool set;
    uint8_t bytes[NETPROC_WIFI_PASSPHRASE_MAX];
    uint32_t length;
};

struct Driver {
    bool initialised;
    // Separate from initialised, because the configuration stays readable after sl_wifi_deinit.
    bool have_configuration;
    sl_wifi_device_configuration_t configuration;
    bool have_advanced;
    sl_wifi_advanced_client_configuration_t advanced;
    sl_wifi_callback_function_t scan_callback;
    void* scan_arg;
    sl_wifi_callback_function_t stats_callback;
    void* stats_arg;
    // Guards profiles: sl_net_get_profile answers SL_STATUS_NOT_FOUND for a slot whose flag is
    // clear.
    bool profile_set[kProfiles];
    sl_net_profile_t profiles[kProfiles];
    Credential credentials[kCredentials];
    // Counts frames accepted while associated, whether or not a receiver is installed for them.
    uint32_t frames_sent;
};

// Written by firmware contexts only (one runs at a time); the SDK threads read the callbacks.
Driver g;

// The station answers on both of its interface ids.
sl_status_t station_ready(sl_wifi_interface_t interface) {
    // A wrong interface is reported even when the driver is down.
    if (interface != SL_WIFI_CLIENT_INTERFACE && interface != SL_WIFI_CLIENT_2_4GHZ_INTERFACE)
        return SL_STATUS_INVALID_PARAMETER;
    // The first is the driver's own view, the second the processor's. Asking both means that a
    // processor stopped without sl_wifi_deinit is noticed too.
    if (!g.initialised || !netproc_is_running()) return SL_STATUS_NOT_INITIALIZED;
    return SL_STATUS_OK;
}

// The scan result the callback gets, in the driver's memory: delivered on one SDK thread at a time.
constexpr size_t kScanRecordsMax = NETPROC_WIFI_SCAN_RECORDS_MAX > NETPROC_RADIO_SCAN_RECORDS_MAX
                                       ? NETPROC_WIFI_SCAN_RECORDS_MAX
                                       : NETPROC_RADIO_SCAN_RECORDS_MAX;
// A byte array has no alignment of its own, yet it is used as an sl_wifi_scan_result_t, hence the
// alignas. The size covers the header and the larger of the two engines' record limits.
alignas(uint32_t) uint8_t
    g_scan_result[sizeof(sl_wifi_scan_result_t) + kScanRecordsMax * sizeof(sl_wifi_scan_result_record_t)];

// Fills g_scan_result from the radio engine's script (the event says so) or the station's last scan; its
// length in bytes.
uint32_t scan_result_fill(const NetprocEvent* event) {
    sl_wifi_scan_result_t* result = reinterpret_cast<sl_wifi_scan_result_t*>(g_scan_result);
    // Copied out with memcpy so that the event's data needs no particular alignment. The copy
    // takes both words whatever the event's length is, so the length is tested below before the
    // words are trusted.
    uint32_t words[2] = {0, 0};
    memcpy(words, event->data, sizeof words);
    size_t n = 0;
    // Both must hold: the event is exactly two words long and the second is the marker. Any other
    // event is taken as the station's own scan.
    if (event->length == sizeof words && words[1] == NETPROC_RADIO_SCAN_MAGIC) {
        n = netproc_radio_scan_records(result->scan_info, kScanRecordsMax);
    } else {
        // Static, so the records do not burden the SDK thread's stack; like g_scan_result, it
        // relies on one delivery at a time.
        static sl_wifi_extended_scan_result_t stored[NETPROC_WIFI_SCAN_RECORDS_MAX];
        n = netproc_wifi_scan_results(stored, NETPROC_WIFI_SCAN_RECORDS_MAX);
        for (size_t i = 0; i < n; ++i) {
            sl_wifi_scan_result_record_t& r = result->scan_info[i];
            // Clears the record first, so that fields without a counterpart in the stored result
            // do not keep values from an earlier scan.
            memset(&r, 0, sizeof r);
            r.rf_channel = stored[i].rf_channel;
            r.security_mode = stored[i].security_mode;
            r.rssi_val = stored[i].rssi;
            r.network_type = stored[i].network_type;
            memcpy(r.ssid, stored[i].ssid, sizeof r.ssid);
            memcpy(r.bssid, stored[i].bssid, sizeof r.bssid);
        }
    }
    result->scan_count = uint32_t(n);
    result->reserved = 0;
    // The header plus the records really filled; a scan that found nothing yields the header size
    // alone.
    return uint32_t(sizeof *result + n * sizeof(sl_wifi_scan_result_record_t));
}

// The processor's Wi-Fi events, on the SDK thread the processor is configured to deliver them on.
void deliver(const NetprocEvent* event) {
    // Strips the failure flag so that a failed event finds the same callback as a successful one.
    // The callback still gets the full event value and can tell them apart.
    const uint32_t id = event->event & ~SL_WIFI_EVENT_FAIL_INDICATION;
    sl_wifi_callback_function_t fn = nullptr;
    void* arg = nullptr;
    if (id == SL_WIFI_SCAN_RESULT_EVENT) {
        fn = g.scan_callback;
        arg = g.scan_arg;
    } else if (id == SL_WIFI_STATS_MODULE_STATE_EVENT || id == SL_WIFI_STATS_ASYNC_EVENT) {
        fn = g.stats_callback;
        arg = g.stats_arg;
    }
    // Reached by ids that have no callback group here as well as by groups whose callback is not
    // set; the event is dropped.
    if (fn == nullptr) return;
    // Compares the unstripped value, so a failed scan skips the result building and passes on the
    // event's own data below.
    if (event->event == SL_WIFI_SCAN_RESULT_EVENT) {
        // A finished scan hands the callback its result: the count, then the records.
        const uint32_t length = scan_result_fill(event);
        (void)fn(event->event, g_scan_result, length, arg);
        return;
    }
    // The callback gets a private copy, so it may write to its buffer without changing the const
    // event. The whole array is copied, but only event->length bytes are announced.
    uint8_t data[NETPROC_EVENT_DATA_MAX];
    memcpy(data, event->data, sizeof data);
    (void)fn(event->event, data, event->length, arg);
}

// Clears callbacks, profiles, credentials, kept configurations and the frame count in one go. The
// radio receiver set by chip_sdk_wifi_sim_set_radio_tx lies outside g and survives.
void forget() {
    memset(&g, 0, sizeof g);
}

// Makes an SSID printable for the log. One byte can grow to four characters, which is why the
// buffer holds four times the maximum length plus the terminator.
void ssid_text(const sl_wifi_ssid_t& ssid, char out[NETPROC_WIFI_SSID_MAX * 4 + 1]) {
    size_t n = 0;
    // A length field above the maximum is cut, which keeps both the read from ssid.value and the
    // write to out in bounds.
    const size_t length = ssid.length < NETPROC_WIFI_SSID_MAX ? ssid.length : NETPROC_WIFI_SSID_MAX;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = ssid.value[i];
        // The backslash is escaped as well, otherwise an SSID containing the text \x41 would look
        // the same as an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out[n++] = char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out[n++] = '\\';
            out[n++] = 'x';
            // High digit first: 0x0A becomes \x0a and the backslash itself, 0x5C, becomes \x5c.
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = '\0';
}

// The names a fault may give (the control socket's "fault" operation).
const char* const kCalls[] = {
    "sl_net_init",
    "sl_net_deinit",
    "sl_wifi_init",
    "sl_wifi_deinit",
    "sl_wifi_set_advanced_client_configuration",
    "sl_wifi_set_callback",
    "sl_wifi_get_mac_address",
    "sl_wifi_start_scan",
    "sl_wifi_get_stored_scan_results",
    "sli_wifi_flush_scan_results_database",
    "sl_net_set_profile",
    "sl_net_get_profile",
    "sl_net_set_credential",
    "sl_net_up",
    "sl_net_down",
    "sl_wifi_connect",
    "sl_wifi_disconnect",
    "sl_wifi_get_wireless_info",
    "sl_wifi_get_signal_strength",
    "sl_wifi_send_raw_data_frame",
};
// Registers the names during static initialisation. A call added below needs its name in kCalls as
// well, spelled as in its netproc_call_begin.
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

}  // namespace

extern "C" {

const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    SL_WIFI_SCAN_TYPE_ACTIVE,
    0,
    0,
    0xFFFF,
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    0,
};

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer) {
    (void)event;
    (void)buffer;
    return SL_STATUS_OK;
}

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* network_context,
                        sl_net_event_handler_t event_handler) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_init", false, "interface=%u", unsigned(interface))) {
        if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) {
            status = SL_STATUS_NOT_SUPPORTED;
        } else if (sl_net_wifi_client_init == nullptr) {
            // A weak function that nothing defines has a null address; this test keeps such an
            // image from calling through it.
            status = SL_STATUS_NOT_SUPPORTED;
        } else {
            // The hook runs between this call's begin and end, and its status becomes the status
            // of the call.
            status = sl_net_wifi_client_init(interface, configuration, network_context, event_handler);
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_net_deinit(sl_net_interface_t interface) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_deinit", false, "interface=%u", unsigned(interface))) {
        // The null test stands before the call in the same expression, so an undefined hook is not
        // reached.
        status = interface != SL_NET_WIFI_CLIENT_1_INTERFACE || sl_net_wifi_client_deinit == nullptr
                     ? SL_STATUS_NOT_SUPPORTED
                     : sl_net_wifi_client_deinit(interface);
    }
    return netproc_call_end(&call, status);
}

// The event handler is merely logged as set or none. Events reach the firmware through the
// callbacks of sl_wifi_set_callback instead.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                         sl_wifi_device_context_t* device_context, sl_wifi_event_handler_t event_handler) {
    (void)device_context;
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(
            &call, "sl_wifi_init", false, "oper_mode=%lu handler=%s",
            configuration != nullptr ? (unsigned long)configuration->boot_config.oper_mode : 0ul,
            event_handler != nullptr ? "set" : "none")) {
        if (configuration == nullptr) {
            status = SL_STATUS_NULL_POINTER;
        } else {
            // A start while the processor runs restarts it with the new configuration, as its reboot
            // does: the station and every engine's state are lost, and so are the driver's callbacks.
            if (g.initialised) {
                netproc_stop();
                forget();
            }
            // A failed start leaves g.initialised false. If this was a restart, the earlier
            // callbacks, profiles and credentials are already gone by then.
            if (!netproc_start()) {
                status = SL_STATUS_ALREADY_INITIALIZED;
            } else {
                g.initialised = true;
                g.have_configuration = true;
                // Stored by value, so the caller's structure need not outlive the call.
                g.configuration = *configuration;
                netproc_set_deliver(NetprocEngineWifi, deliver);
                netproc_radio_started(configuration->boot_config.oper_mode);
            }
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_deinit(void) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_deinit", false, "%s", "")) {
        // Without a successful sl_wifi_init before it, the call changes nothing; a second
        // sl_wifi_deinit in a row therefore fails.
        if (!g.initialised) {
            status = SL_STATUS_NOT_INITIALIZED;
        } else {
            netproc_stop();
            // Copied to a local first, because forget wipes g.configuration along with the rest.
            const sl_wifi_device_configuration_t kept = g.configuration;
            forget();
            g.have_configuration = true;  // what the last start was given stays readable for tests
            g.configuration = kept;
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_set_advanced_client_configuration", true,
                           "interface=%u max_retry_attempts=%lu scan_interval=%lu beacon_missed_count=%lu "
                           "first_time_retry_enable=%lu",
                           unsigned(interface),
                           configuration ? (unsigned long)configuration->max_retry_attempts : 0ul,
                           configuration ? (unsigned long)configuration->scan_interval : 0ul,
                           configuration ? (unsigned long)configuration->beacon_missed_count : 0ul,
                           configuration ? (unsigned long)configuration->first_time_retry_enable : 0ul)) {
        // The null check comes first, so a null argument is reported ahead of a wrong interface or
        // a stopped processor. The other station calls keep this order.
        status = configuration == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        if (status == SL_STATUS_OK) {
            g.have_advanced = true;
            // Kept for chip_sdk_wifi_sim_advanced_configuration; a refused configuration leaves
            // the previous one in place.
            g.advanced = *configuration;
            netproc_wifi_set_advanced(configuration);
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                 void* arg) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_set_callback", false, "group=%lu callback=%s",
                           (unsigned long)group, function != nullptr ? "set" : "none")) {
        // Needs no running processor. A callback set before the first sl_wifi_init survives it,
        // while a restart or sl_wifi_deinit removes it. A null function unregisters the group, and
        // deliver then drops its events.
        if (group == SL_WIFI_SCAN_RESULT_EVENTS) {
            g.scan_callback = function;
            g.scan_arg = arg;
        } else if (group == SL_WIFI_STATS_RESPONSE_EVENTS) {
            g.stats_callback = function;
            g.stats_arg = arg;
        } else {
            status = SL_STATUS_INVALID_PARAMETER;
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_get_mac_address", true, "interface=%u", unsigned(interface))) {
        status = mac == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        // Needs a started driver but no association.
        if (status == SL_STATUS_OK) netproc_wifi_get_mac(mac->octet);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_start_scan", true,
                           "interface=%u ssid=%s type=%u flags=%lu channel_bitmap_2g4=0x%X lp_mode=%u",
                           unsigned(interface), optional_ssid != nullptr ? "set" : "none",
                           configuration ? unsigned(configuration->type) : 0u,
                           configuration ? (unsigned long)configuration->flags : 0ul,
                           configuration ? unsigned(configuration->channel_bitmap_2g4) : 0u,
                           configuration ? unsigned(configuration->lp_mode) : 0u)) {
        status = configuration == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        // The radio engine is asked first. If it takes the scan it returns true and has set status
        // itself; only when it declines does the station's own scan start. The SSID and the scan
        // configuration are logged but handed to neither engine.
        if (status == SL_STATUS_OK && !netproc_radio_scan_start(&status)) status = netproc_wifi_scan_start();
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_get_stored_scan_results", true, "interface=%u array_length=%u",
                           unsigned(interface),
                           parameters != nullptr ? unsigned(parameters->array_length) : 0u)) {
        // All three pointers are needed before the results can be written: the structure, its
        // array and its counter.
        status = parameters == nullptr || parameters->scan_results == nullptr ||
                         parameters->result_count == nullptr
                     ? SL_STATUS_NULL_POINTER
                     : station_ready(interface);
        // At most array_length records are requested. On an error *result_count keeps its old
        // value, so callers must look at the status first.
        if (status == SL_STATUS_OK)
            *parameters->result_count =
                uint16_t(netproc_wifi_scan_results(parameters->scan_results, parameters->array_length));
    }
    return netproc_call_end(&call, status);
}

void sli_wifi_flush_scan_results_database(void) {
    NetprocCall call;
    // Works without a started driver. An injected fault skips the flush, but the caller cannot see
    // it, as the function returns nothing.
    if (netproc_call_begin(&call, "sli_wifi_flush_scan_results_database", false, "%s", ""))
        netproc_wifi_scan_flush();
    (void)netproc_call_end(&call, SL_STATUS_OK);
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_profile_t* profile) {
    // The text is built before netproc_call_begin because it is one of the logged arguments; a
    // null profile leaves it empty.
    char ssid[NETPROC_WIFI_SSID_MAX * 4 + 1] = "";
    if (profile != nullptr) ssid_text(profile->config.ssid, ssid);
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(
            &call, "sl_net_set_profile", false,
            "interface=%u id=%lu ssid=\"%s\" ssid_length=%u security=%u credential_id=%lu channel=%u",
            unsigned(interface), (unsigned long)profile_id, ssid,
            profile ? unsigned(profile->config.ssid.length) : 0u,
            profile ? unsigned(profile->config.security) : 0u,
            profile ? (unsigned long)profile->config.credential_id : 0ul,
            profile ? unsigned(profile->config.channel) : 0u)) {
        if (profile == nullptr) {
            status = SL_STATUS_NULL_POINTER;
        } else if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) {
            status = SL_STATUS_NOT_SUPPORTED;
        } else if (profile_id >= kProfiles) {
            // Slots are numbered 0 to 3; without this check a larger id would write past the
            // arrays.
            status = SL_STATUS_INVALID_PARAMETER;
        } else {
            // Replaces whatever the slot held. The credential id inside is not checked here, so
            // the credential may be stored after the profile.
            g.profiles[profile_id] = *profile;
            g.profile_set[profile_id] = true;
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_profile_t* profile) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_get_profile", false, "interface=%u id=%lu", unsigned(interface),
                           (unsigned long)profile_id)) {
        if (profile == nullptr) {
            status = SL_STATUS_NULL_POINTER;
        } else if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) {
            status = SL_STATUS_NOT_SUPPORTED;
        } else if (profile_id >= kProfiles || !g.profile_set[profile_id]) {
            // An id out of range and an unused slot give the same answer, whereas
            // sl_net_set_profile calls the first an invalid parameter. The range test has to come
            // first, since it guards the array index.
            status = SL_STATUS_NOT_FOUND;
        } else {
            *profile = g.profiles[profile_id];
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_set_credential", false, "id=%lu type=%lu length=%lu",
                           (unsigned long)id, (unsigned long)type, (unsigned long)credential_length)) {
        // A null pointer with length 0 is accepted and stores an empty credential.
        if (credential == nullptr && credential_length != 0) {
            status = SL_STATUS_NULL_POINTER;
        } else if (type != SL_NET_WIFI_PSK || id >= kCredentials ||
                   credential_length > NETPROC_WIFI_PASSPHRASE_MAX) {
            // Covers a type other than SL_NET_WIFI_PSK, an id above 3, and a length that would
            // overrun the slot's bytes.
            status = SL_STATUS_INVALID_PARAMETER;
        } else {
            Credential& c = g.credentials[id];
            c.set = true;
            c.length = credential_length;
            // Clears the slot first: storing 8 bytes over an older 12-byte phrase would otherwise
            // leave the last 4 of the old one behind.
            memset(c.bytes, 0, sizeof c.bytes);
            // memcpy must not be given a null pointer even for zero bytes, and a null credential
            // of length 0 gets this far.
            if (credential_length != 0) memcpy(c.bytes, credential, credential_length);
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_up", false, "interface=%u id=%lu", unsigned(interface),
                           (unsigned long)profile_id)) {
        // The profile id goes to the hook unchecked; whether the slot is filled shows only when
        // sl_net_get_profile is asked for it.
        status = interface != SL_NET_WIFI_CLIENT_1_INTERFACE || sl_net_wifi_client_up == nullptr
                     ? SL_STATUS_NOT_SUPPORTED
                     : sl_net_wifi_client_up(interface, profile_id);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_net_down", false, "interface=%u", unsigned(interface))) {
        // Same order as in sl_net_up: interface, then the hook's presence, then the hook.
        status = interface != SL_NET_WIFI_CLIENT_1_INTERFACE || sl_net_wifi_client_down == nullptr
                     ? SL_STATUS_NOT_SUPPORTED
                     : sl_net_wifi_client_down(interface);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration, uint32_t timeout_ms) {
    char ssid[NETPROC_WIFI_SSID_MAX * 4 + 1] = "";
    if (configuration != nullptr) ssid_text(configuration->ssid, ssid);
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_connect", true,
                           "interface=%u ssid=\"%s\" security=%u credential_id=%lu timeout_ms=%lu",
                           unsigned(interface), ssid, configuration ? unsigned(configuration->security) : 0u,
                           configuration ? (unsigned long)configuration->credential_id : 0ul,
                           (unsigned long)timeout_ms)) {
        status = configuration == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        if (status == SL_STATUS_OK) {
            // An id outside the store gives no credential instead of an error.
            const Credential* c = configuration->credential_id < kCredentials
                                      ? &g.credentials[configuration->credential_id]
                                      : nullptr;
            const bool has_key = c != nullptr && c->set;
            // The join is started even without a key, then with a null pointer and length 0; a
            // missing credential is not refused at this point.
            netproc_wifi_join(&configuration->ssid, configuration->security, has_key ? c->bytes : nullptr,
                              has_key ? c->length : 0);
            // Blocks the caller until the processor answers the join or timeout_ms has passed; the
            // second argument is the status to return in the latter case.
            status = netproc_response_wait(timeout_ms, SL_STATUS_TIMEOUT);
            // Without this, a join finishing late could leave the station associated after its
            // caller was told that it had failed.
            if (status == SL_STATUS_TIMEOUT) netproc_wifi_leave();  // the processor gives up the join
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_disconnect", true, "interface=%u", unsigned(interface))) {
        status = station_ready(interface);
        // Whether the station is associated is not asked, so disconnecting an idle station also
        // answers SL_STATUS_OK.
        if (status == SL_STATUS_OK) netproc_wifi_leave();
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_get_wireless_info(sl_si91x_rsp_wireless_info_t* info) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_get_wireless_info", true, "%s", "")) {
        status = info == nullptr ? SL_STATUS_NULL_POINTER : station_ready(SL_WIFI_CLIENT_INTERFACE);
        if (status == SL_STATUS_OK) {
            memset(info, 0, sizeof *info);
            // When the station is not associated, the call returns that error but still fills
            // info: wlan_state is 0 and the MAC address is valid.
            status = netproc_wifi_association(&info->channel_number, info->bssid);
            info->wlan_state = status == SL_STATUS_OK ? 1 : 0;
            netproc_wifi_get_mac(info->mac_address);
        }
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_get_signal_strength", true, "interface=%u", unsigned(interface))) {
        status = rssi == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        // The engine decides whether there is a signal to report, and its status is returned as it
        // is.
        if (status == SL_STATUS_OK) status = netproc_wifi_signal(rssi);
    }
    return netproc_call_end(&call, status);
}

// Where accepted frames go: the associated access point's network (set by the simulator), or a test.
static ChipSdkWifiSimRadioTx g_radio_tx;
// Kept apart from g so that restarting or resetting the driver does not disconnect the simulator's
// receiver.
static void* g_radio_tx_context;

sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length) {
    const uint8_t* frame = static_cast<const uint8_t*>(data);
    // Bytes 12 and 13 of an Ethernet header, high byte first: 0x08 and 0x00 are logged as 0x0800.
    // A frame shorter than the 14-byte header is logged as 0 but not refused for it.
    const unsigned ethertype =
        data != nullptr && data_length >= 14 ? unsigned(frame[12] << 8 | frame[13]) : 0u;
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_send_raw_data_frame", false,
                           "interface=%u length=%u ethertype=0x%04X", unsigned(interface),
                           unsigned(data_length), ethertype)) {
        uint16_t channel = 0;
        uint8_t bssid[6];
        status = data == nullptr ? SL_STATUS_NULL_POINTER : station_ready(interface);
        // Only the status matters here: it refuses the frame unless the station is associated. The
        // channel and BSSID are required as outputs and not used.
        if (status == SL_STATUS_OK) status = netproc_wifi_association(&channel, bssid);
        if (status == SL_STATUS_OK) {
            ++g.frames_sent;
            // Runs in the sender's thread, before the call ends. The frame still belongs to the
            // caller, and without a receiver it is counted and dropped.
            if (g_radio_tx != nullptr) g_radio_tx(frame, data_length, g_radio_tx_context);
        }
    }
    return netproc_call_end(&call, status);
}

// An image without the Wi-Fi service has no data hook: the air's frames are dropped.
__attribute__((weak)) sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                                                   sl_wifi_buffer_t* buffer) {
    (void)interface;
    (void)buffer;
    return SL_STATUS_OK;
}

// A null function removes the receiver.
void chip_sdk_wifi_sim_set_radio_tx(ChipSdkWifiSimRadioTx function, void* context) {
    g_radio_tx = function;
    g_radio_tx_context = context;
}

void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
    // A received packet is one buffer: the packet record, then its frame.
    sl_si91x_packet_t* packet = reinterpret_cast<sl_si91x_packet_t*>(buffer);
    // The length left after offset, 0 when offset lies at or past the end, so the subtraction
    // cannot wrap. With offset equal to the record's size and a 60-byte frame, the result is 60.
    if (data_length != nullptr) {
        const uint32_t total = uint32_t(sizeof(sl_si91x_packet_t)) + packet->length;
        *data_length = uint16_t(offset < total ? total - offset : 0);
    }
    // The pointer is not range-checked; callers have to go by the length. Offset 0 gives the
    // packet record itself.
    return reinterpret_cast<uint8_t*>(buffer) + offset;
}

void chip_sdk_wifi_sim_reset(void) {
    // Clears driver state only; the processor is not stopped.
    forget();
}

bool chip_sdk_wifi_sim_device_configuration(sl_wifi_device_configuration_t* out) {
    // out is written only when the function returns true. The answer outlives sl_wifi_deinit but
    // not chip_sdk_wifi_sim_reset.
    if (g.have_configuration) *out = g.configuration;
    return g.have_configuration;
}

bool chip_sdk_wifi_sim_advanced_configuration(sl_wifi_advanced_client_configuration_t* out) {
    // Unlike the device configuration, this one is lost on sl_wifi_deinit and on a restart.
    if (g.have_advanced) *out = g.advanced;
    return g.have_advanced;
}

uint32_t chip_sdk_wifi_sim_frames_sent(void) {
    // Starts again from 0 after a restart, sl_wifi_deinit or a reset.
    return g.frames_sent;
}

}  // extern "C"
