#pragma once

// The Wi-Fi service's own structures, shared by its source files and tests.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_net.h"
#include "chip_sdk/sl_wifi.h"
#include "event_loop.h"
#include "event_loop_timer.h"
#include "intercom.h"
#include "lwip/netif.h"
#include "message_queue.h"
#include "pubsub.h"
#include "vorn_semaphore.h"
#include "wifi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_TAG "Wifi"
/** Items the host's requests may occupy in the event queue. */
#define WIFI_EVENT_QUEUE_LENGTH 3u
/** Room in the event queue that the host's requests never take: the processor's events (module states,
 * scan results) find it however many requests wait. */
#define WIFI_SDK_EVENT_ROOM 8u
#define WIFI_MODULE_STATE_MERGED 0x10000u
/** The loop's custom event: a module state waits in merged_module_state. */
#define WIFI_EVENT_MODULE_STATE_MERGED 0x1u
#define WIFI_INFO_PERIOD_MS 15000u
#define WIFI_CONNECT_TIMEOUT_MS 120000u
#define WIFI_CONNECT_TRIES 3u
#define WIFI_CONNECT_RETRY_PAUSE_MS 250u
#define WIFI_NETIF_UP_TIMEOUT_MS 5000u
#define WIFI_NET_MTU 1500u
#define WIFI_NET_MIN_FRAME_SIZE 60u /**< Ethernet's minimum without check sequence */
#define WIFI_NET_MAX_FRAME_SIZE (WIFI_NET_MTU + 14u)
/** How long an air frame for the host may wait for the link before it is dropped. */
#define WIFI_NET_HOST_TX_TIMEOUT_MS 20u
#define WIFI_NET_HOST_DROP_LOG_EVERY 100u
#define WIFI_NET_HAND_OVER_RETRY_MS 1u

typedef uint8_t WifiEventType;
enum {
    WifiEventTypeRequestReceived = 0,
    WifiEventTypeScanFinished = 1,
    WifiEventTypeModuleStats = 2,
    WifiEventTypeRadioHandOver = 3, /**< a radio tool takes the radio or gives it back */
};

typedef struct {
    WifiEventType type;
    union {
        struct {
            WifiRequest request;
        } request_received;
        struct {
            uint32_t status; /**< the chip SDK's */
        } scan_finished;
        struct {
            uint8_t state_code;
            uint8_t reason_code;
        } module_stats;
        struct {
            bool lend; /**< true: the tool takes it; false: the service takes it back */
        } radio_hand_over;
    };
} WifiEvent;

typedef struct Wifi {
    VornEventLoop* event_loop;
    VornMessageQueue* event_queue; /**< WIFI_EVENT_QUEUE_LENGTH + WIFI_SDK_EVENT_ROOM WifiEvents */
    VornEventLoopTimer* info_timer;
    VornPubSub* event_pubsub; /**< record "wifi": each message points at state */
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    /** Not lwIP's core lock: released by each function the service hands to the IP stack thread when that
     * function is done. */
    VornSemaphore* tcpip_lock;
    VornSemaphore* ipv6_ready_semaphore;
    struct netif netif;
    uint32_t drop_count;      /**< host frames the radio refused */
    uint32_t host_drop_count; /**< air frames for the host the link did not take in time */
    WifiBackendState state;
    bool scan_in_progress;
    /** De-associations the service asked for whose module-state report has not come yet. */
    uint8_t expected_deassociations;
    uint32_t event_drop_count; /**< requests and scan results dropped on a full queue */
    /** The latest module state that found the queue full, merged over any before it (0: none; else
     * WIFI_MODULE_STATE_MERGED | state code << 8 | reason code); set by the SDK's threads. */
    uint32_t merged_module_state;
    /** Items put in the event queue so far (wrapping); set by whichever thread puts one. */
    uint32_t events_put;
    /** Items "WifiSrv" has taken from the event queue so far (wrapping). */
    uint32_t events_taken;
    /** events_put when the merged state was first merged: it is handled once events_taken reaches it,
     * before any item queued after it. */
    uint32_t merged_after;
    /** A radio tool holds the network processor: the service does not use it. */
    bool radio_lent;
    /** The station was connected (or reconnecting) when the radio was lent: it connects again after. */
    bool resume_station;
    /** The last connected network's credentials, for the reconnection after a radio tool; held in RAM
     * only, as the driver holds them, and wiped at a Disconnect. */
    bool credentials_known;
    WifiCredentials credentials;
    /** Given by "WifiSrv" when a hand-over step is done. */
    VornSemaphore* hand_over_done;
} Wifi;

/** Thread body of "WifiSrv" (4096-byte stack); never returns. */
int32_t wifi_srv(void* context);
Wifi* wifi_alloc(void);
void wifi_set_state(Wifi* wifi, WifiBackendState state);
void wifi_send_response(Wifi* wifi, const WifiResponse* response);

void wifi_intercom_rx_callback(const void* data, size_t size, void* context);
sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
void wifi_event_queue_callback(void* object, void* context);
/** The loop's custom event callback: the queue, with the merged module state in its place. */
void wifi_merged_module_state_callback(uint32_t events, void* context);
void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request);
void wifi_scan_finished_event_handler(Wifi* wifi, uint32_t status);
void wifi_module_stats_event_handler(Wifi* wifi, uint8_t state_code, uint8_t reason_code);
void wifi_backend_info_callback(void* context);
/** On "WifiSrv": stops using the processor for a radio tool (lend) or starts it again (not lend). */
void wifi_radio_hand_over_event_handler(Wifi* wifi, bool lend);
/** The service's holder of the radio (radio_tool_hand_over.h); they run on the tool's thread. */
void wifi_radio_release(void* context);
void wifi_radio_retake(void* context);
void wifi_radio_restore_callbacks(void* context);

typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
extern const WifiRequestHandler wifi_request_handlers[4];

/* The IP-stack side (the data path): adding the interface, bringing it up and down, host frames. */
sl_status_t wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac);
void wifi_net_tcpip_netif_up(Wifi* wifi);
void wifi_net_tcpip_netif_down(void);
void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context);
/** An IPv6 frame from the air to lwIP (dropped while our own frames echo back during address detection, or
 * when no pool buffer is free); length at least 60. */
void wifi_net_tcpip_input(const uint8_t* frame, size_t length);
/** A frame from the air to the host on WifiData, dropped and counted when the link does not take it soon. */
void wifi_net_intercom_input(const uint8_t* frame, size_t length);
/** lwIP's link output of "WL": the whole chain as one frame to the radio; ERR_IF when it refused. */
err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p);
/** Runs function on "LwipWorker" and waits until it called wifi_net_tcpip_unlock. "WifiSrv" only. */
void wifi_net_tcpip_callback(void (*function)(void* context), void* context);
void wifi_net_tcpip_unlock(void);
err_t wifi_net_tcpip_netif_init_callback(struct netif* netif);
void wifi_net_tcpip_netif_status_callback(struct netif* netif);
/** The Wifi whose interface was added, or null when the driver start failed before that. */
Wifi* wifi_net_get_module(void);
/** Forgets it, as a reset does (a new boot of the firmware in the same process: tests). */
void wifi_net_forget(void);

/** The device configuration the network processor starts with (targets/q47/config). */
extern const sl_wifi_device_configuration_t wifi_config_client;

#ifdef __cplusplus
}
#endif
