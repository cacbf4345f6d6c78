// Fuzz target "wifi": the WifiControl channel's requests, through the service's receive callback, its
// event queue and request handling, in its own thread (fuzz_service_thread.h). The chip SDK's calls a
// request makes and the answers it sends are wrapped at link time: recorded, and answered with the statuses
// the input chooses (so the failure paths are reached without a network processor).
//
// Checked for each message: one of another size than 100 bytes queues nothing; one of an unknown type
// (above Disconnect) or a Connect with an unknown security mode makes no SDK call and gets no answer;
// every other request gets exactly one 1016-byte answer with its type and the status the SDK's result
// decodes to (none for a scan that started: its results answer later); a Connect hands the SDK the SSID
// up to its first NUL and at most 32 bytes, and the pass-phrase up to its first NUL within its 64 bytes (no
// pass-phrase for an open network), is refused without SDK calls while connected, and leaves the service
// Connected only when the interface came up; a Disconnect leaves it Disconnected only when it went down.
//
// Input: [failures] then messages as fuzz/support/fuzz_frames.h describes. Failures, bit by bit: 0 the
// profile, 1 the pass-phrase, 2-3 how many times bringing the interface up fails (3: always), 4 bringing it
// down, 5 the scan's start, 6 the MAC address.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_frames.h"
#include "fuzz_service_thread.h"
#include "pubsub.h"
#include "wifi_backend_util.h"
#include "wifi_common_i.h"

namespace {

enum CallKind { SetProfile, SetCredential, Up, Down, Scan, GetMac };

struct Call {
    CallKind kind;
    std::string ssid;        // SetProfile
    std::string passphrase;  // SetCredential
};

Wifi g_wifi;
FuzzServiceThread* g_service;
uint8_t g_channel_storage;
uint8_t g_failures;
uint32_t g_up_calls;
std::vector<Call> g_calls;
std::vector<std::vector<uint8_t>> g_answers;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_wifi: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

size_t bounded_length(const uint8_t* field, size_t limit) {
    size_t n = 0;
    while (n < limit && field[n] != 0) ++n;
    return n;
}

void check_connect(const WifiRequest& request, sl_status_t* status, bool was_connected) {
    const WifiCredentials& c = request.connect_request.credentials;
    if (was_connected) {
        if (!g_calls.empty()) fail("a Connect while connected reached the SDK");
        *status = SL_STATUS_INVALID_STATE;
        return;
    }
    size_t at = 0;
    if (g_calls.size() <= at || g_calls[at].kind != SetProfile) fail("Connect without a profile");
    const std::string ssid(reinterpret_cast<const char*>(c.ssid),
                           bounded_length(c.ssid, WIFI_SSID_MAX_LENGTH));
    if (g_calls[at].ssid != ssid) fail("the SSID handed to the SDK", g_calls[at].ssid.size());
    ++at;
    if (g_failures & 1) {
        *status = SL_STATUS_FAIL;
    } else {
        if (c.security_mode != WifiSecurityModeOpen) {
            if (g_calls.size() <= at || g_calls[at].kind != SetCredential) fail("no pass-phrase");
            const std::string pass(reinterpret_cast<const char*>(c.passphrase),
                                   bounded_length(c.passphrase, WIFI_PASSPHRASE_FIELD_SIZE));
            if (g_calls[at].passphrase != pass) fail("the pass-phrase handed to the SDK");
            ++at;
        }
        if (c.security_mode != WifiSecurityModeOpen && (g_failures & 2)) {
            *status = SL_STATUS_FAIL;
        } else {
            const uint32_t failing_ups = (g_failures >> 2) & 3;
            const uint32_t ups = failing_ups >= WIFI_CONNECT_TRIES ? WIFI_CONNECT_TRIES : failing_ups + 1;
            for (uint32_t i = 0; i < ups; ++i, ++at)
                if (g_calls.size() <= at || g_calls[at].kind != Up)
                    fail("tries to bring the interface up", i);
            *status = failing_ups >= WIFI_CONNECT_TRIES ? SL_STATUS_FAIL : SL_STATUS_OK;
        }
    }
    if (g_calls.size() != at) fail("SDK calls after the Connect's", g_calls.size());
}

void deliver(const FuzzFrame& frame) {
    Wifi* wifi = &g_wifi;
    g_calls.clear();
    g_answers.clear();
    g_up_calls = 0;
    const WifiBackendState state_before = wifi->state;
    wifi_intercom_rx_callback(frame.data, frame.size, wifi);
    const uint32_t queued = vorn_message_queue_get_count(wifi->event_queue);
    if (queued != (frame.size == WIFI_REQUEST_SIZE ? 1u : 0u)) fail("a request queued or not", frame.size);
    if (queued == 0) return;
    wifi->scan_in_progress = false;
    wifi_event_queue_callback(nullptr, wifi);

    WifiRequest request;
    memcpy(&request, frame.data, sizeof request);
    const bool known = request.type <= WifiRequestTypeDisconnect &&
                       (request.type != WifiRequestTypeConnect ||
                        request.connect_request.credentials.security_mode < WifiSecurityModeMax);
    if (!known) {
        if (!g_calls.empty() || !g_answers.empty() || wifi->state != state_before)
            fail("an unknown request acted", request.type);
        return;
    }
    sl_status_t status = SL_STATUS_OK;
    switch (request.type) {
        case WifiRequestTypeInit:
            if (g_calls.size() != 1 || g_calls[0].kind != GetMac) fail("Init's SDK calls");
            status = (g_failures & 0x40) ? SL_STATUS_FAIL : SL_STATUS_OK;
            break;
        case WifiRequestTypeScan:
            if (g_calls.size() != 1 || g_calls[0].kind != Scan) fail("Scan's SDK calls");
            status = (g_failures & 0x20) ? SL_STATUS_FAIL : SL_STATUS_IN_PROGRESS;
            if (wifi->scan_in_progress != (status == SL_STATUS_IN_PROGRESS)) fail("scan in progress");
            break;
        case WifiRequestTypeConnect:
            check_connect(request, &status, state_before == WifiBackendStateConnected);
            break;
        default:
            if (g_calls.size() != 1 || g_calls[0].kind != Down) fail("Disconnect's SDK calls");
            status = (g_failures & 0x10) ? SL_STATUS_FAIL : SL_STATUS_OK;
            break;
    }
    if (status == SL_STATUS_IN_PROGRESS) {
        if (!g_answers.empty()) fail("an answer to a scan that started");
        return;
    }
    if (g_answers.size() != 1 || g_answers[0].size() != WIFI_RESPONSE_SIZE) fail("answers", g_answers.size());
    WifiResponse answer;
    memcpy(&answer, g_answers[0].data(), sizeof answer);
    if (answer.type != request.type || answer.status != wifi_decode_sl_status(status))
        fail("the answer's type or status", answer.status);
    WifiBackendState expected = state_before;
    if (request.type == WifiRequestTypeConnect && status == SL_STATUS_OK)
        expected = WifiBackendStateConnected;
    if (request.type == WifiRequestTypeDisconnect && status == SL_STATUS_OK)
        expected = WifiBackendStateDisconnected;
    if (wifi->state != expected) fail("the service's state", wifi->state);
}

void record(CallKind kind) {
    g_calls.push_back(Call{kind, std::string(), std::string()});
}

}  // namespace

extern "C" {

sl_status_t __wrap_sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                                      const sl_net_profile_t* profile) {
    (void)interface;
    (void)profile_id;
    const sl_wifi_ssid_t& ssid = profile->config.ssid;
    if (ssid.length > sizeof ssid.value) fail("an SSID longer than its field", ssid.length);
    g_calls.push_back(
        Call{SetProfile, std::string(reinterpret_cast<const char*>(ssid.value), ssid.length), std::string()});
    return (g_failures & 1) ? SL_STATUS_FAIL : SL_STATUS_OK;
}

sl_status_t __wrap_sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                         const void* credential, uint32_t credential_length) {
    (void)id;
    (void)type;
    if (credential_length > WIFI_PASSPHRASE_FIELD_SIZE) fail("a pass-phrase longer than its field");
    g_calls.push_back(Call{SetCredential, std::string(),
                           std::string(static_cast<const char*>(credential), credential_length)});
    return (g_failures & 2) ? SL_STATUS_FAIL : SL_STATUS_OK;
}

sl_status_t __wrap_sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    (void)interface;
    (void)profile_id;
    record(Up);
    return g_up_calls++ < ((g_failures >> 2) & 3u) ? SL_STATUS_FAIL : SL_STATUS_OK;
}

sl_status_t __wrap_sl_net_down(sl_net_interface_t interface) {
    (void)interface;
    record(Down);
    return (g_failures & 0x10) ? SL_STATUS_FAIL : SL_STATUS_OK;
}

sl_status_t __wrap_sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                                      const sl_wifi_scan_configuration_t* configuration) {
    (void)interface;
    (void)optional_ssid;
    (void)configuration;
    record(Scan);
    return (g_failures & 0x20) ? SL_STATUS_FAIL : SL_STATUS_IN_PROGRESS;
}

sl_status_t __wrap_sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    (void)interface;
    record(GetMac);
    if (g_failures & 0x40) return SL_STATUS_FAIL;
    static const sl_mac_address_t kMac = {{0x02, 0x4B, 0x45, 0x4C, 0x55, 0x01}};
    *mac = kMac;
    return SL_STATUS_OK;
}

size_t __wrap_intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    (void)timeout_ms;
    if (channel != reinterpret_cast<IntercomChannel*>(&g_channel_storage)) fail("sent on another channel");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    g_answers.emplace_back(bytes, bytes + data_size);
    return data_size;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    g_failures = data[0];
    g_service->run([&] {
        g_wifi.state = WifiBackendStateDisconnected;
        for (const FuzzFrame& frame : fuzz_frames_split(data + 1, size - 1, 32)) deliver(frame);
    });
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    // The objects of wifi_alloc that the request path uses, made in the service's thread; the driver start
    // and the IP stack are not this target's.
    g_service = new FuzzServiceThread("WifiSrv", 8192);
    g_service->run([] {
        Wifi* wifi = &g_wifi;
        wifi->event_loop = vorn_event_loop_alloc();
        // As wifi_alloc makes it: the host's share and the processor's room.
        wifi->event_queue =
            vorn_message_queue_alloc(WIFI_EVENT_QUEUE_LENGTH + WIFI_SDK_EVENT_ROOM, sizeof(WifiEvent));
        wifi->event_pubsub = vorn_pubsub_alloc();
        wifi->state = WifiBackendStateDisconnected;
        wifi->intercom_ch_control = reinterpret_cast<IntercomChannel*>(&g_channel_storage);
    });
    return 0;
}

}  // extern "C"
