// The chip SDK's interface hooks of the station and the access point, and the station's data path: the lwIP
// interface "WL" with its IPv6 link-local address, frames from the air split between lwIP (IPv6) and the
// host (everything else, on WifiData), host frames and lwIP's own frames straight to the radio.
//
// Three threads meet here and none of them is "WifiSrv": the SDK's command engine delivers air frames, the
// link's receive thread host frames, and lwIP's output runs on "LwipWorker" or on a thread holding the core
// lock. Interface changes are handed to "LwipWorker"; "WifiSrv" waits for each one on tcpip_lock.
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "wifi_common_i.h"

namespace {

Wifi* g_wifi;  // set once, when the driver start added the interface

// lwIP hands a chained packet to the link output; the radio takes one contiguous frame. Only threads that
// hold the core lock ("LwipWorker" included) reach the link output, so one buffer serves them all.
uint8_t g_output_frame[WIFI_NET_MAX_FRAME_SIZE];

constexpr uint16_t kEthertypeIpv6 = 0x86DD;

}  // namespace

extern "C" {

Wifi* wifi_net_get_module(void) {
    return g_wifi;
}

void wifi_net_forget(void) {
    g_wifi = NULL;
}

void wifi_net_tcpip_callback(tcpip_callback_fn function, void* context) {
    // tcpip_callback's message pool is shared with every other thread's hand-over; when it is empty for a
    // moment, try again rather than wait for a release that was never queued.
    while (tcpip_callback(function, context) != ERR_OK) vorn_delay_ms(WIFI_NET_HAND_OVER_RETRY_MS);
    vorn_check(vorn_semaphore_acquire(g_wifi->tcpip_lock, VornWaitForever) == VornStatusOk);
}

void wifi_net_tcpip_unlock(void) {
    vorn_check(vorn_semaphore_release(g_wifi->tcpip_lock) == VornStatusOk);
}

err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->linkoutput = wifi_net_tcpip_output_callback;
    netif->output_ip6 = ethip6_output;
    netif->mtu = WIFI_NET_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
    const uint8_t state = netif_ip6_addr_state(netif, 0);
    VORN_LOG_D(WIFI_TAG, "Netif ipv6 addr status changed: 0x%02x", (unsigned)state);
    VornStatus released = VornStatusOk;
    if (state & IP6_ADDR_VALID) {
        VORN_LOG_D(WIFI_TAG, "IPv6 address is valid");
        released = vorn_semaphore_release(g_wifi->ipv6_ready_semaphore);
    } else if (state == IP6_ADDR_DUPLICATED) {
        VORN_LOG_W(WIFI_TAG, "Duplicate IPv6 address detected (possible false positive)");
        released = vorn_semaphore_release(g_wifi->ipv6_ready_semaphore);
    }
    // Already given (a second report before "WifiSrv" took the first) is the same news.
    vorn_check(released == VornStatusOk || released == VornStatusErrorResource);
}

}  // extern "C"

namespace {

void add_netif(void* context) {
    const sl_mac_address_t* mac = (const sl_mac_address_t*)context;
    struct netif* netif = &g_wifi->netif;
    vorn_check(netif_add_noaddr(netif, NULL, wifi_net_tcpip_netif_init_callback, tcpip_input) != NULL);
    netif_set_default(netif);
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, mac->octet, 6);
    wifi_net_tcpip_unlock();
}

void bring_up(void* context) {
    struct netif* netif = (struct netif*)context;
    netif_set_up(netif);
    netif_set_link_up(netif);
    netif_set_ip6_autoconfig_enabled(netif, 1);
    netif_create_ip6_linklocal_address(netif, 1);
    wifi_net_tcpip_unlock();
}

void take_down(void* context) {
    struct netif* netif = (struct netif*)context;
    netif_set_link_down(netif);
    netif_set_down(netif);
    // lwIP keeps an address's state across down and up: a preferred address left here would be reported
    // ready at the next up, before duplicate-address detection has run again.
    netif_ip6_addr_set_state(netif, 0, IP6_ADDR_INVALID);
    wifi_net_tcpip_unlock();
}

void set_status_callback(struct netif* netif, netif_status_callback_fn callback) {
    sys_mutex_lock(&lock_tcpip_core);
    netif_set_status_callback(netif, callback);
    sys_mutex_unlock(&lock_tcpip_core);
}

}  // namespace

extern "C" {

sl_status_t wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac) {
    vorn_check(wifi != NULL && mac != NULL);
    vorn_check(g_wifi == NULL);
    g_wifi = wifi;
    wifi_net_tcpip_callback(add_netif, (void*)mac);
    return SL_STATUS_OK;
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    vorn_check(wifi != NULL && wifi == g_wifi);
    struct netif* netif = &wifi->netif;
    set_status_callback(netif, wifi_net_tcpip_netif_status_callback);
    // A report that came after the last wait ran out would end this wait at once.
    (void)vorn_semaphore_acquire(wifi->ipv6_ready_semaphore, 0);
    wifi_net_tcpip_callback(bring_up, netif);
    const VornStatus waited = vorn_semaphore_acquire(wifi->ipv6_ready_semaphore, WIFI_NETIF_UP_TIMEOUT_MS);
    set_status_callback(netif, NULL);
    if (waited == VornStatusErrorTimeout) {
        VORN_LOG_W(WIFI_TAG, "IPv6 configuration failed in %d ms, continuing anyway",
                   (int)WIFI_NETIF_UP_TIMEOUT_MS);
    } else {
        vorn_check(waited == VornStatusOk);
    }
    char text[IP6ADDR_STRLEN_MAX];
    sys_mutex_lock(&lock_tcpip_core);
    ip6addr_ntoa_r(netif_ip6_addr(netif, 0), text, sizeof text);
    sys_mutex_unlock(&lock_tcpip_core);
    VORN_LOG_I(WIFI_TAG, "IPv6 link-local addr: %s", text);
}

void wifi_net_tcpip_netif_down(void) {
    vorn_check(g_wifi != NULL);
    wifi_net_tcpip_callback(take_down, &g_wifi->netif);
}

err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p) {
    (void)netif;
    const void* frame = p->payload;
    if (p->next != NULL) {
        // The interface's MTU bounds what lwIP sends; a longer chain is a programming error.
        vorn_check(p->tot_len <= sizeof g_output_frame);
        vorn_check(pbuf_copy_partial(p, g_output_frame, p->tot_len, 0) == p->tot_len);
        frame = g_output_frame;
    }
    return sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, p->tot_len) == SL_STATUS_OK ? ERR_OK
                                                                                                    : ERR_IF;
}

void wifi_net_tcpip_input(const uint8_t* frame, size_t length) {
    struct netif* netif = &g_wifi->netif;
    // Until duplicate-address detection has finished, our own frames coming back from the air (a neighbour
    // solicitation to the solicited-node group) would make lwIP declare our address a duplicate. A frame
    // addressed to ourselves is not such an echo. The state byte is read without the core lock: a stale
    // read only moves one frame across the moment DAD ends.
    if (netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED && memcmp(frame + 6, netif->hwaddr, 6) == 0 &&
        memcmp(frame, netif->hwaddr, 6) != 0) {
        VORN_LOG_W(WIFI_TAG, "Dropping packet");
        return;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)length, PBUF_POOL);
    if (p == NULL) return;
    vorn_check(pbuf_take(p, frame, (u16_t)length) == ERR_OK);
    if (netif->input(p, netif) != ERR_OK) pbuf_free(p);
}

void wifi_net_intercom_input(const uint8_t* frame, size_t length) {
    // A bounded send: the command engine that calls this also carries every other processor event, so a
    // host that does not read WifiData (not announced yet, or a link that stopped) must not hold it.
    const size_t sent = intercom_tx(g_wifi->intercom_ch_data, frame, length, WIFI_NET_HOST_TX_TIMEOUT_MS);
    if (sent == length) return;
    ++g_wifi->host_drop_count;
    // One line per burst, not per frame: the hook runs for every broadcast on the air.
    if (g_wifi->host_drop_count == 1u || g_wifi->host_drop_count % WIFI_NET_HOST_DROP_LOG_EVERY == 0u)
        VORN_LOG_W(WIFI_TAG, "Frame for the host dropped (%lu total)",
                   (unsigned long)g_wifi->host_drop_count);
}

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer) {
    (void)interface;
    // No interface: the driver start failed before adding it.
    if (g_wifi == NULL || buffer == NULL) return SL_STATUS_OK;
    const sl_si91x_packet_t* packet =
        (const sl_si91x_packet_t*)sl_si91x_host_get_buffer_data(buffer, 0, NULL);
    const uint8_t* frame = packet->data;
    size_t length = packet->length;
    // Short frames are raised to the Ethernet minimum without check sequence (IEEE 802.3 clause 3.2.8) in a
    // zeroed copy, so nothing past the packet's own bytes reaches the host or lwIP.
    uint8_t padded[WIFI_NET_MIN_FRAME_SIZE];
    if (length < WIFI_NET_MIN_FRAME_SIZE) {
        memset(padded, 0, sizeof padded);
        memcpy(padded, frame, length);
        frame = padded;
        length = sizeof padded;
    }
    if ((uint16_t)(frame[12] << 8 | frame[13]) == kEthertypeIpv6) {
        wifi_net_tcpip_input(frame, length);
    } else {
        wifi_net_intercom_input(frame, length);
    }
    return SL_STATUS_OK;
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

}  // extern "C"
