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
#define WIFI_EVENT_QUEUE_LENGTH 3u
#define WIFI_INFO_PERIOD_MS 15000u
#define WIFI_CONNECT_TIMEOUT_MS 120000u
#define WIFI_CONNECT_TRIES 3u
#define WIFI_CONNECT_RETRY_PAUSE_MS 250u
#define WIFI_NETIF_UP_TIMEOUT_MS 5000u

typedef uint8_t WifiEventType;
enum {
    WifiEventTypeRequestReceived = 0,
    WifiEventTypeScanFinished = 1,
    WifiEventTypeModuleStats = 2,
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
    };
} WifiEvent;

typedef struct Wifi {
    VornEventLoop* event_loop;
    VornMessageQueue* event_queue; /**< WIFI_EVENT_QUEUE_LENGTH WifiEvents */
    VornEventLoopTimer* info_timer;
    VornPubSub* event_pubsub; /**< record "wifi": each message points at state */
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    /** Not lwIP's core lock: released by each function the service hands to the IP stack thread when that
     * function is done. */
    VornSemaphore* tcpip_lock;
    VornSemaphore* ipv6_ready_semaphore;
    struct netif netif;
    uint32_t drop_count; /**< host frames the radio refused */
    WifiBackendState state;
    bool scan_in_progress;
    /** De-associations the service asked for whose module-state report has not come yet. */
    uint8_t expected_deassociations;
    uint32_t event_drop_count; /**< module states and requests dropped on a full queue */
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
void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request);
void wifi_scan_finished_event_handler(Wifi* wifi, uint32_t status);
void wifi_module_stats_event_handler(Wifi* wifi, uint8_t state_code, uint8_t reason_code);
void wifi_backend_info_callback(void* context);

typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
extern const WifiRequestHandler wifi_request_handlers[4];

/* The IP-stack side (the data path): adding the interface, bringing it up and down, host frames. */
sl_status_t wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac);
void wifi_net_tcpip_netif_up(Wifi* wifi);
void wifi_net_tcpip_netif_down(void);
void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context);
/** The Wifi whose interface was added, or null when the driver start failed before that. */
Wifi* wifi_net_get_module(void);
/** Forgets it, as a reset does (a new boot of the firmware in the same process: tests). */
void wifi_net_forget(void);

/** The device configuration the network processor starts with (targets/q47/config). */
extern const sl_wifi_device_configuration_t wifi_config_client;

#ifdef __cplusplus
}
#endif
