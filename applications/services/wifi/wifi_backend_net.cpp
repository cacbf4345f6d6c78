// The chip SDK's interface hooks of the station and the access point, and the IP-stack side of the
// station's interface.
//
// The IP-stack side is the least the service needs until the data path with its lwIP interface is built:
// the interface is recorded with its address but not added to lwIP, bringing it up or down changes only
// that record, and host frames go to the radio unchanged (refusals counted and logged).
#include <string.h>

#include "check.h"
#include "log.h"
#include "wifi_common_i.h"

namespace {

Wifi* g_wifi;     // set once, when the driver start added the interface
bool g_netif_up;  // the station's interface, as far as this side keeps it

}  // namespace

Wifi* wifi_net_get_module(void) {
    return g_wifi;
}

void wifi_net_forget(void) {
    g_wifi = NULL;
    g_netif_up = false;
}

sl_status_t wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac) {
    vorn_check(wifi != NULL && mac != NULL);
    vorn_check(g_wifi == NULL);
    g_wifi = wifi;
    memset(&wifi->netif, 0, sizeof wifi->netif);
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, mac->octet, 6);
    wifi->netif.mtu = 1500;
    return SL_STATUS_OK;
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    vorn_check(wifi != NULL);
    g_netif_up = true;
}

void wifi_net_tcpip_netif_down(void) {
    g_netif_up = false;
}

void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context) {
    Wifi* wifi = (Wifi*)context;
    vorn_check(wifi != NULL);
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, (uint16_t)size);
    if (status == SL_STATUS_OK) return;
    ++wifi->drop_count;
    VORN_LOG_W(WIFI_TAG, "Dropped packet (%lu total), reason: 0x%lX", (unsigned long)wifi->drop_count,
               (unsigned long)status);
}

sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)context;
    (void)event_handler;  // the driver's own handler serves the events
    return sl_wifi_init((const sl_wifi_device_configuration_t*)configuration, NULL,
                        sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface) {
    (void)interface;
    return sl_wifi_deinit();
}

sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    Wifi* wifi = g_wifi;
    // The driver start failed before the interface was added: nothing to bring up.
    if (wifi == NULL) return SL_STATUS_NOT_INITIALIZED;
    sl_net_wifi_client_profile_t profile;
    memset(&profile, 0, sizeof profile);
    sl_status_t status = sl_net_get_profile(interface, profile_id, &profile);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, WIFI_CONNECT_TIMEOUT_MS);
    if (status != SL_STATUS_OK) return status;
    wifi_net_tcpip_netif_up(wifi);
    return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
    (void)interface;
    Wifi* wifi = g_wifi;
    if (wifi == NULL) return SL_STATUS_NOT_INITIALIZED;
    wifi_net_tcpip_netif_down();
    const sl_status_t status = sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
    // The processor reports a disconnect from an association; that report is this request's.
    if (status == SL_STATUS_OK && wifi->state != WifiBackendStateDisconnected)
        ++wifi->expected_deassociations;
    return status;
}

sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)configuration;
    (void)context;
    (void)event_handler;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    (void)interface;
    (void)profile_id;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}
