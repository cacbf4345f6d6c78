// The Wi-Fi service "WifiSrv": starts the network processor, serves the host's requests on WifiControl,
// follows the processor's module-state events, reports the station's state to the host unasked and
// publishes it on the "wifi" hub.
//
// Everything runs on the service's event loop, one item at a time. The link's receive thread and the chip
// SDK's threads only queue items; they never wait for room, since a thread of theirs that waits holds up
// every channel (the link) or the command completions (the SDK). A request that finds the host's share of
// the queue full is dropped with a log line; the processor's events have room of their own that requests
// never take, so a state change is not lost while "WifiSrv" is busy (a connect takes up to 3 x 120 s), and
// a module state that finds even that room full is merged into the latest one, handled where the first
// of the merged states would have stood in the queue: after the items queued before it, before any queued
// after it (a request must not act on a state the processor has already left).
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "wifi_backend_util.h"
#include "wifi_common_i.h"

namespace {

// Puts an item in the event queue and counts it, so that a merged module state knows its place.
VornStatus wifi_put_event(Wifi* wifi, const WifiEvent* event, uint32_t timeout) {
    const VornStatus status = vorn_message_queue_put(wifi->event_queue, event, timeout);
    if (status == VornStatusOk) __atomic_fetch_add(&wifi->events_put, 1, __ATOMIC_RELEASE);
    return status;
}

void wifi_queue_event(Wifi* wifi, const WifiEvent* event, const char* what) {
    // One FIFO keeps requests and the processor's events in the order they came.
    const bool request = event->type == WifiEventTypeRequestReceived;
    if ((!request || vorn_message_queue_get_space(wifi->event_queue) > WIFI_SDK_EVENT_ROOM) &&
        wifi_put_event(wifi, event, 0) == VornStatusOk)
        return;
    ++wifi->event_drop_count;
    VORN_LOG_E(WIFI_TAG, "Dropped %s: event queue full (%lu dropped)", what,
               (unsigned long)wifi->event_drop_count);
}

void wifi_pend_report(Wifi* wifi) {
    vorn_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
}

sl_status_t wifi_get_mac(sl_wifi_interface_t interface, uint8_t out[WIFI_HW_ADDRESS_SIZE]) {
    sl_mac_address_t mac;
    memset(&mac, 0, sizeof mac);
    const sl_status_t status = sl_wifi_get_mac_address(interface, &mac);
    if (status == SL_STATUS_OK) memcpy(out, mac.octet, WIFI_HW_ADDRESS_SIZE);
    return status;
}

// The processor with the station's configuration and the service's callbacks, stopping at the first
// failure: at start-up and when a radio tool gives the radio back.
sl_status_t wifi_start_driver(Wifi* wifi, sl_mac_address_t* mac) {
    static const sl_wifi_advanced_client_configuration_t advanced = {0xFFFFFFFFu, 5, 40, 0};
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, NULL, NULL);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &advanced);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
    if (status != SL_STATUS_OK) return status;
    memset(mac, 0, sizeof *mac);
    return sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, mac);
}

// Driver start, stopping at the first failure; the interface is added once, by the first start that
// gets that far.
sl_status_t wifi_init_driver(Wifi* wifi) {
    sl_mac_address_t mac;
    const sl_status_t status = wifi_start_driver(wifi, &mac);
    if (status != SL_STATUS_OK) return status;
    if (wifi_net_get_module() != NULL) return SL_STATUS_OK;
    return wifi_net_tcpip_init(wifi, &mac);
}

// Profile, pass-phrase and up to three tries of bringing the interface up, each failure logged.
sl_status_t wifi_station_connect(const WifiCredentials* credentials) {
    sl_net_wifi_client_profile_t profile;
    memset(&profile, 0, sizeof profile);
    profile.config.security = wifi_encode_security_mode(credentials->security_mode);
    profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
    profile.config.ssid = wifi_encode_ssid(credentials->ssid);
    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(WIFI_TAG, "Failed to set Wifi profile: %lX", (unsigned long)status);
        return status;
    }
    if (credentials->security_mode != WifiSecurityModeOpen) {
        status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK,
                                       credentials->passphrase,
                                       (uint32_t)wifi_passphrase_length(credentials->passphrase));
        if (status != SL_STATUS_OK) {
            VORN_LOG_E(WIFI_TAG, "Failed to set Wifi passphrase: %lX", (unsigned long)status);
            return status;
        }
    }
    for (uint32_t attempt = 0; attempt < WIFI_CONNECT_TRIES; ++attempt) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0);
        if (status == SL_STATUS_OK) break;
        vorn_delay_ms(WIFI_CONNECT_RETRY_PAUSE_MS);
    }
    if (status != SL_STATUS_OK)
        VORN_LOG_E(WIFI_TAG, "Failed to bring Wifi interface UP: %lX", (unsigned long)status);
    return status;
}

void wifi_forget_credentials(Wifi* wifi) {
    memset(&wifi->credentials, 0, sizeof wifi->credentials);
    wifi->credentials_known = false;
}

// While a radio tool holds the processor, the service's requests would act on the tool's processor.
bool wifi_radio_refused(const Wifi* wifi, const char* request) {
    if (!wifi->radio_lent) return false;
    VORN_LOG_W(WIFI_TAG, "%s refused: the radio is lent to a tool", request);
    return true;
}

sl_status_t wifi_request_init_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response) {
    (void)request;
    VORN_LOG_D(WIFI_TAG, "Init");
    if (wifi_radio_refused(wifi, "Init")) return SL_STATUS_BUSY;
    const sl_status_t status = wifi_get_mac(SL_WIFI_CLIENT_INTERFACE, response->hw_address);
    if (status != SL_STATUS_OK) VORN_LOG_E(WIFI_TAG, "Failed to get MAC address: %lX", (unsigned long)status);
    return status;
}

sl_status_t wifi_request_scan_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response) {
    (void)request;
    (void)response;
    VORN_LOG_D(WIFI_TAG, "Scan");
    if (wifi_radio_refused(wifi, "Scan")) return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    const sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, NULL, &configuration);
    if (status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
        return status;
    }
    VORN_LOG_E(WIFI_TAG, "Failed to initiate scan: %lX", (unsigned long)status);
    return status;
}

sl_status_t wifi_request_connect_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response) {
    (void)response;
    VORN_LOG_D(WIFI_TAG, "Connect");
    // A disconnect whose report never came must not swallow the de-association of the coming association.
    wifi->expected_deassociations = 0;
    const WifiCredentials* credentials = &request->connect_request.credentials;
    // A second Connect would bring the interface up again over the running association: the host
    // disconnects first.
    if (wifi->state == WifiBackendStateConnected) {
        VORN_LOG_W(WIFI_TAG, "Connect while connected, disconnect first");
        return SL_STATUS_INVALID_STATE;
    }
    if (wifi_radio_refused(wifi, "Connect")) return SL_STATUS_BUSY;
    const sl_status_t status = wifi_station_connect(credentials);
    if (status != SL_STATUS_OK) return status;
    wifi->credentials = *credentials;
    wifi->credentials_known = true;
    wifi_set_state(wifi, WifiBackendStateConnected);
    return SL_STATUS_OK;
}

sl_status_t wifi_request_disconnect_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response) {
    (void)request;
    (void)response;
    VORN_LOG_D(WIFI_TAG, "Disconnect");
    if (wifi->radio_lent) {
        // The station is already off the air: only its return after the tool is cancelled. No processor
        // event will report it, so the report goes now.
        wifi->resume_station = false;
        wifi_forget_credentials(wifi);
        wifi_set_state(wifi, WifiBackendStateDisconnected);
        wifi_pend_report(wifi);
        return SL_STATUS_OK;
    }
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(WIFI_TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)status);
        return status;
    }
    wifi_forget_credentials(wifi);
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    return SL_STATUS_OK;
}

// A host scan the lent processor will never finish is answered now.
void wifi_cancel_scan(Wifi* wifi) {
    if (!wifi->scan_in_progress) return;
    wifi->scan_in_progress = false;
    static WifiResponse response;
    memset(&response, 0, sizeof response);
    response.type = WifiRequestTypeScan;
    response.status = WifiStatusScanNotPossible;
    wifi_send_response(wifi, &response);
}

void wifi_radio_lend(Wifi* wifi) {
    if (wifi->radio_lent) return;
    wifi->radio_lent = true;
    wifi->resume_station = wifi->state != WifiBackendStateDisconnected && wifi->credentials_known;
    // To the host and the hub this is a lost access point: the station comes back after the tool.
    if (wifi->state == WifiBackendStateConnected) {
        wifi_set_state(wifi, WifiBackendStateReconnecting);
        wifi_net_tcpip_netif_down();
    }
    vorn_event_loop_timer_stop(wifi->info_timer);
    wifi_cancel_scan(wifi);
    wifi->expected_deassociations = 0;
    // The processor is left running: every tool starts it again with its own configuration, which ends
    // the association, and a tool's de-initialisation then finds it as the service left it.
    VORN_LOG_I(WIFI_TAG, "Radio lent, current state: %d", (int)wifi->state);
    wifi_pend_report(wifi);
}

void wifi_radio_take_back(Wifi* wifi) {
    if (!wifi->radio_lent) {
        vorn_check(vorn_semaphore_release(wifi->hand_over_done) == VornStatusOk);
        return;
    }
    const sl_status_t status = wifi_init_driver(wifi);
    wifi->radio_lent = false;
    // The processor serves again (or will not): the tool's thread goes on while the station reconnects.
    vorn_check(vorn_semaphore_release(wifi->hand_over_done) == VornStatusOk);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(WIFI_TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
        wifi->resume_station = false;
        wifi_set_state(wifi, WifiBackendStateDisconnected);
        wifi_pend_report(wifi);
        return;
    }
    VORN_LOG_I(WIFI_TAG, "Radio taken back");
    if (!wifi->resume_station) return;
    wifi->resume_station = false;
    const sl_status_t connected = wifi_station_connect(&wifi->credentials);
    if (connected != SL_STATUS_OK) {
        VORN_LOG_W(WIFI_TAG, "Reconnection after the radio tool failed: %lX", (unsigned long)connected);
        wifi_set_state(wifi, WifiBackendStateDisconnected);
        wifi_pend_report(wifi);
        return;
    }
    wifi_set_state(wifi, WifiBackendStateConnected);
    vorn_event_loop_timer_start(wifi->info_timer, WIFI_INFO_PERIOD_MS);
    wifi_pend_report(wifi);
}

void wifi_radio_hand_over(Wifi* wifi, bool lend) {
    vorn_check(wifi != NULL);
    WifiEvent event;
    memset(&event, 0, sizeof event);
    event.type = WifiEventTypeRadioHandOver;
    event.radio_hand_over.lend = lend;
    // The tool's thread may wait for room: it holds up nothing else.
    vorn_check(wifi_put_event(wifi, &event, VornWaitForever) == VornStatusOk);
    vorn_check(vorn_semaphore_acquire(wifi->hand_over_done, VornWaitForever) == VornStatusOk);
}

}  // namespace

const WifiRequestHandler wifi_request_handlers[4] = {
    wifi_request_init_handler,
    wifi_request_scan_handler,
    wifi_request_connect_handler,
    wifi_request_disconnect_handler,
};

void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    vorn_check(wifi != NULL);
    // Disconnected, a de-association report changes nothing: none is waited for any longer.
    if (state == WifiBackendStateDisconnected) wifi->expected_deassociations = 0;
    if (wifi->state == state) return;
    wifi->state = state;
    vorn_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
    vorn_check(wifi != NULL);
    const size_t sent = intercom_tx(wifi->intercom_ch_control, response, sizeof *response, VornWaitForever);
    vorn_check(sent == sizeof *response);
}

void wifi_intercom_rx_callback(const void* data, size_t size, void* context) {
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    if (size != WIFI_REQUEST_SIZE) {
        VORN_LOG_E(WIFI_TAG, "Dropped request of %u bytes", (unsigned)size);
        return;
    }
    WifiEvent event;
    memset(&event, 0, sizeof event);
    event.type = WifiEventTypeRequestReceived;
    memcpy(&event.request_received.request, data, WIFI_REQUEST_SIZE);
    wifi_queue_event(wifi, &event, "request");
}

sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = (Wifi*)arg;
    vorn_check(wifi != NULL);
    sl_status_t status = SL_STATUS_OK;
    sl_status_t result = 0;
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        if (data != NULL && data_length >= sizeof(uint32_t))
            memcpy(&status, data, sizeof status);
        else
            status = SL_STATUS_FAIL;
        result = 1;
    }
    if ((event & ~SL_WIFI_EVENT_FAIL_INDICATION) == SL_WIFI_SCAN_RESULT_EVENT) {
        WifiEvent item;
        memset(&item, 0, sizeof item);
        item.type = WifiEventTypeScanFinished;
        item.scan_finished.status = status;
        wifi_queue_event(wifi, &item, "scan result");
    }
    return result;
}

sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = (Wifi*)arg;
    vorn_check(wifi != NULL);
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) return 1;
    if (event != SL_WIFI_STATS_MODULE_STATE_EVENT || data == NULL ||
        data_length < sizeof(sl_wifi_module_state_stats_response_t))
        return 0;
    sl_wifi_module_state_stats_response_t stats;
    memcpy(&stats, data, sizeof stats);
    const uint8_t state = stats.state_code & 0xF0;
    if (state != 0x80 && state != 0x90) {
        // Join progress: only logged, so that it never takes the room of an association's report.
        VORN_LOG_T(WIFI_TAG, "Module state: 0x%hhX, reason: 0x%hhX", state,
                   (uint8_t)(stats.reason_code & 0x7F));
        return 0;
    }
    WifiEvent item;
    memset(&item, 0, sizeof item);
    item.type = WifiEventTypeModuleStats;
    item.module_stats.state_code = stats.state_code;
    item.module_stats.reason_code = stats.reason_code;
    // While a merged state waits, later ones join it, so that none overtakes another.
    if (__atomic_load_n(&wifi->merged_module_state, __ATOMIC_ACQUIRE) == 0) {
        if (wifi_put_event(wifi, &item, 0) == VornStatusOk) return 0;
        // The first merged state's place: behind every item queued so far.
        __atomic_store_n(&wifi->merged_after, __atomic_load_n(&wifi->events_put, __ATOMIC_ACQUIRE),
                         __ATOMIC_RELAXED);
    }
    // Even the processor's room is full: its latest state is the one that counts.
    VORN_LOG_W(WIFI_TAG, "Module state 0x%hhX, reason 0x%hhX merged: event queue full", stats.state_code,
               stats.reason_code);
    __atomic_store_n(&wifi->merged_module_state,
                     WIFI_MODULE_STATE_MERGED | (uint32_t)stats.state_code << 8 | stats.reason_code,
                     __ATOMIC_RELEASE);
    vorn_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_MODULE_STATE_MERGED);
    return 0;
}

// The merged module state, once every item queued before it has been taken.
void wifi_handle_merged_module_state(Wifi* wifi) {
    if (__atomic_load_n(&wifi->merged_module_state, __ATOMIC_ACQUIRE) == 0) return;
    const uint32_t after = __atomic_load_n(&wifi->merged_after, __ATOMIC_RELAXED);
    if ((int32_t)(wifi->events_taken - after) < 0) return;
    const uint32_t merged = __atomic_exchange_n(&wifi->merged_module_state, 0, __ATOMIC_ACQ_REL);
    if (merged != 0) wifi_module_stats_event_handler(wifi, (uint8_t)(merged >> 8), (uint8_t)merged);
}

void wifi_merged_module_state_callback(uint32_t events, void* context) {
    (void)events;
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    // What was queued before the merged state goes first; the queue's callback handles it in its place.
    wifi_event_queue_callback(NULL, wifi);
}

void wifi_event_queue_callback(void* object, void* context) {
    (void)object;
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    WifiEvent event;
    for (;;) {
        wifi_handle_merged_module_state(wifi);
        if (vorn_message_queue_get(wifi->event_queue, &event, 0) != VornStatusOk) break;
        ++wifi->events_taken;
        switch (event.type) {
            case WifiEventTypeRequestReceived:
                wifi_request_received_event_handler(wifi, &event.request_received.request);
                break;
            case WifiEventTypeScanFinished:
                wifi_scan_finished_event_handler(wifi, event.scan_finished.status);
                break;
            case WifiEventTypeModuleStats:
                wifi_module_stats_event_handler(wifi, event.module_stats.state_code,
                                                event.module_stats.reason_code);
                break;
            case WifiEventTypeRadioHandOver:
                wifi_radio_hand_over_event_handler(wifi, event.radio_hand_over.lend);
                break;
            default:
                vorn_crash("Invalid WifiEventType");
        }
    }
}

void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request) {
    if (request->type > WifiRequestTypeDisconnect) {
        VORN_LOG_E(WIFI_TAG, "Dropped request with unknown type %u", (unsigned)request->type);
        return;
    }
    if (request->type == WifiRequestTypeConnect &&
        request->connect_request.credentials.security_mode >= WifiSecurityModeMax) {
        VORN_LOG_E(WIFI_TAG, "Dropped request with unknown security mode %u",
                   (unsigned)request->connect_request.credentials.security_mode);
        return;
    }
    static WifiResponse response;  // only "WifiSrv" answers; 1016 bytes stay off its stack
    memset(&response, 0, sizeof response);
    const sl_status_t status = wifi_request_handlers[request->type](wifi, request, &response);
    if (status == SL_STATUS_IN_PROGRESS) return;
    response.type = request->type;
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

void wifi_scan_finished_event_handler(Wifi* wifi, uint32_t status) {
    if (!wifi->scan_in_progress) {
        VORN_LOG_W(WIFI_TAG, "BUG: Unexpected scan response from NWP");
        return;
    }
    wifi->scan_in_progress = false;
    static WifiResponse response;
    memset(&response, 0, sizeof response);
    response.type = WifiRequestTypeScan;
    response.status = wifi_decode_sl_status(status);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(WIFI_TAG, "Scan finished with error: 0x%lX", (unsigned long)status);
        wifi_send_response(wifi, &response);
        return;
    }
    sl_wifi_extended_scan_result_t* records = (sl_wifi_extended_scan_result_t*)malloc(
        WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t));
    vorn_check(records != NULL);
    memset(records, 0, WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t));
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t parameters;
    memset(&parameters, 0, sizeof parameters);
    parameters.scan_results = records;
    parameters.array_length = WIFI_SCAN_RESULTS_MAX;
    parameters.result_count = &count;
    const sl_status_t read = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    if (read == SL_STATUS_OK) wifi_pack_scan_results(&response.scan_results, records, count);
    response.status = wifi_decode_sl_status(read);
    sli_wifi_flush_scan_results_database();
    free(records);
    wifi_send_response(wifi, &response);
}

void wifi_module_stats_event_handler(Wifi* wifi, uint8_t state_code, uint8_t reason_code) {
    // Queued before the processor was lent: the station it speaks of is gone.
    if (wifi->radio_lent) return;
    const uint8_t state = state_code & 0xF0;
    const uint8_t reason = reason_code & 0x7F;
    if (state == 0x80) {
        if (wifi->state == WifiBackendStateReconnecting) {
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if (wifi->state == WifiBackendStateDisconnected) {
            VORN_LOG_W(WIFI_TAG, "Association while disconnected");
        }
        vorn_event_loop_timer_start(wifi->info_timer, WIFI_INFO_PERIOD_MS);
        wifi_pend_report(wifi);
        return;
    }
    if (state != 0x90) {
        VORN_LOG_T(WIFI_TAG, "Module state: 0x%hhX, reason: 0x%hhX", state, reason);
        return;
    }
    switch (reason) {
        case 1:
        case 16:
            if (wifi->state == WifiBackendStateConnected) {
                wifi_set_state(wifi, WifiBackendStateReconnecting);
                wifi_net_tcpip_netif_down();
            }
            VORN_LOG_D(WIFI_TAG, "No response from AP, current state: %d", (int)wifi->state);
            break;
        case 2:
        case 8:
            if (wifi->state == WifiBackendStateReconnecting) {
                VORN_LOG_W(WIFI_TAG, "AP credentials were changed, disconnecting");
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            } else {
                VORN_LOG_T(WIFI_TAG, "Authentication error");
            }
            break;
        case 3:
            if (wifi->state == WifiBackendStateReconnecting)
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            VORN_LOG_D(WIFI_TAG, "AP not found, current state: %d", (int)wifi->state);
            break;
        case 6:
            // The report of a disconnect the service asked for, or the radio left on its own: then the
            // station is no longer connected, whatever the service believed.
            if (wifi->expected_deassociations > 0) {
                --wifi->expected_deassociations;
            } else if (wifi->state != WifiBackendStateDisconnected) {
                VORN_LOG_W(WIFI_TAG, "Deassociation by user request while connected, disconnecting");
                if (wifi->state == WifiBackendStateConnected) wifi_net_tcpip_netif_down();
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            }
            break;
        default:
            VORN_LOG_E(WIFI_TAG, "BUG: Unhandled reason code 0x%hhX, please report", reason);
            break;
    }
    vorn_event_loop_timer_stop(wifi->info_timer);
    wifi_pend_report(wifi);
}

void wifi_radio_hand_over_event_handler(Wifi* wifi, bool lend) {
    vorn_check(wifi != NULL);
    if (lend) {
        wifi_radio_lend(wifi);
        vorn_check(vorn_semaphore_release(wifi->hand_over_done) == VornStatusOk);
    } else {
        wifi_radio_take_back(wifi);  // gives the semaphore as soon as the processor is up
    }
}

void wifi_radio_release(void* context) {
    wifi_radio_hand_over((Wifi*)context, true);
}

void wifi_radio_retake(void* context) {
    wifi_radio_hand_over((Wifi*)context, false);
}

void wifi_radio_restore_callbacks(void* context) {
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    // The driver keeps one callback per group: a tool that used the processor for a moment replaced one.
    const sl_status_t scan = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi);
    const sl_status_t stats = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
    if (scan != SL_STATUS_OK || stats != SL_STATUS_OK)
        VORN_LOG_E(WIFI_TAG, "Failed to restore Wifi callbacks: %lX %lX", (unsigned long)scan,
                   (unsigned long)stats);
}

void wifi_backend_info_callback(void* context) {
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    static WifiResponse response;
    memset(&response, 0, sizeof response);
    response.type = WifiRequestTypeBackendInfo;
    response.status = WifiStatusOk;
    response.backend_info.state = wifi->state;
    if (wifi->state == WifiBackendStateConnected) {
        sl_si91x_rsp_wireless_info_t info;
        memset(&info, 0, sizeof info);
        int32_t rssi = 0;
        sl_status_t status = sl_wifi_get_wireless_info(&info);
        if (status != SL_STATUS_OK) {
            VORN_LOG_E(WIFI_TAG, "Failed to get wireless info: %lX", (unsigned long)status);
        } else {
            status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
            if (status != SL_STATUS_OK)
                VORN_LOG_E(WIFI_TAG, "Failed to get RSSI: %lX", (unsigned long)status);
        }
        if (status != SL_STATUS_OK) {
            response.status = wifi_decode_sl_status(status);
        } else {
            memcpy(response.backend_info.bssid, info.bssid, sizeof response.backend_info.bssid);
            response.backend_info.rssi = rssi;
            response.backend_info.channel = info.channel_number;
        }
    }
    wifi_send_response(wifi, &response);
}

Wifi* wifi_alloc(void) {
    Wifi* wifi = (Wifi*)calloc(1, sizeof(Wifi));
    vorn_check(wifi != NULL);
    wifi->event_loop = vorn_event_loop_alloc();
    wifi->event_queue =
        vorn_message_queue_alloc(WIFI_EVENT_QUEUE_LENGTH + WIFI_SDK_EVENT_ROOM, sizeof(WifiEvent));
    wifi->event_pubsub = vorn_pubsub_alloc();
    wifi->info_timer = vorn_event_loop_timer_alloc(wifi->event_loop, wifi_backend_info_callback,
                                                   VornEventLoopTimerTypePeriodic, wifi);
    wifi->tcpip_lock = vorn_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = vorn_semaphore_alloc(1, 0);
    wifi->hand_over_done = vorn_semaphore_alloc(1, 0);
    wifi->state = WifiBackendStateDisconnected;

    (void)vorn_record_open("network");
    vorn_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue, VornEventLoopEventIn,
                                            wifi_event_queue_callback, wifi);
    vorn_event_loop_set_custom_event_callback(wifi->event_loop, wifi_merged_module_state_callback, wifi);
    Intercom* intercom = (Intercom*)vorn_record_open("intercom");
    wifi->intercom_ch_control =
        intercom_channel_open(intercom, IntercomChannelIdWifiControl, wifi_intercom_rx_callback, wifi);
    wifi->intercom_ch_data =
        intercom_channel_open(intercom, IntercomChannelIdWifiData, wifi_net_intercom_rx_callback, wifi);

    const sl_status_t status = wifi_init_driver(wifi);
    if (status != SL_STATUS_OK) VORN_LOG_E(WIFI_TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
    const RadioToolHolder holder = {
        "Wifi", 0, wifi_radio_release, wifi_radio_retake, wifi_radio_restore_callbacks, wifi};
    radio_tool_guard_register_holder(&holder);
    // Created after a failed start too: the services that wait for it only wait for the attempt.
    vorn_record_create("wifi", wifi->event_pubsub);
    return wifi;
}

int32_t wifi_srv(void* context) {
    (void)context;
    Wifi* wifi = wifi_alloc();
    vorn_event_loop_run(wifi->event_loop);
    vorn_crash("WifiSrv returned");
    return 0;
}
