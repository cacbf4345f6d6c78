// The few lwIP calls of the station's interface, for the service tests that run many firmware boots in one
// process (lwIP itself starts once per process). Hand-overs run at once on the caller, and a link-local
// address is preferred as soon as it is made, so bringing the interface up never waits. The data path's
// own tests run the real stack.
#include <stdio.h>
#include <string.h>

#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

sys_mutex_t lock_tcpip_core;

extern "C" {

void sys_mutex_lock(sys_mutex_t* mutex) {
    (void)mutex;
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    (void)mutex;
}

err_t tcpip_callback(tcpip_callback_fn function, void* context) {
    function(context);
    return ERR_OK;
}

err_t tcpip_input(struct pbuf* p, struct netif* inp) {
    (void)p;
    (void)inp;
    return ERR_MEM;
}

err_t ethip6_output(struct netif* netif, struct pbuf* q, const ip6_addr_t* ip6addr) {
    (void)netif;
    (void)q;
    (void)ip6addr;
    return ERR_OK;
}

struct netif* netif_add_noaddr(struct netif* netif, void* state, netif_init_fn init, netif_input_fn input) {
    memset(netif, 0, sizeof *netif);
    netif->state = state;
    netif->input = input;
    return init(netif) == ERR_OK ? netif : NULL;
}

void netif_set_default(struct netif* netif) {
    (void)netif;
}

void netif_set_status_callback(struct netif* netif, netif_status_callback_fn status_callback) {
    netif->status_callback = status_callback;
}

void netif_set_up(struct netif* netif) {
    netif->flags |= NETIF_FLAG_UP;
}

void netif_set_down(struct netif* netif) {
    netif->flags &= (u8_t)~NETIF_FLAG_UP;
}

void netif_set_link_up(struct netif* netif) {
    netif->flags |= NETIF_FLAG_LINK_UP;
}

void netif_set_link_down(struct netif* netif) {
    netif->flags &= (u8_t)~NETIF_FLAG_LINK_UP;
}

void netif_ip6_addr_set_state(struct netif* netif, s8_t addr_idx, u8_t state) {
    netif->ip6_addr_state[addr_idx] = state;
    if (netif->status_callback != NULL) netif->status_callback(netif);
}

void netif_create_ip6_linklocal_address(struct netif* netif, u8_t from_mac_48bit) {
    (void)from_mac_48bit;
    netif_ip6_addr_set_state(netif, 0, IP6_ADDR_PREFERRED);
}

char* ip6addr_ntoa_r(const ip6_addr_t* addr, char* buf, int buflen) {
    (void)addr;
    snprintf(buf, (size_t)buflen, "fe80::");
    return buf;
}

struct pbuf* pbuf_alloc(pbuf_layer layer, u16_t length, pbuf_type type) {
    (void)layer;
    (void)length;
    (void)type;
    return NULL;
}

u8_t pbuf_free(struct pbuf* p) {
    (void)p;
    return 0;
}

err_t pbuf_take(struct pbuf* buf, const void* dataptr, u16_t len) {
    (void)buf;
    (void)dataptr;
    (void)len;
    return ERR_ARG;
}

u16_t pbuf_copy_partial(const struct pbuf* p, void* dataptr, u16_t len, u16_t offset) {
    (void)p;
    (void)dataptr;
    (void)len;
    (void)offset;
    return 0;
}

}  // extern "C"
