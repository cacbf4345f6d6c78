// The BLE controller's accept list, its resolving list and the address-resolution crypto (netproc_ble.h):
// resolvable private addresses made for advertising and resolved when a phone connects.
#include <string.h>

#include <mutex>

#include "mbedtls/aes.h"
#include "netproc/netproc_ble.h"
#include "netproc_ble_internal.h"

namespace netproc_ble_internal {

namespace {

// Holds the accept and resolving lists, fixed arrays in g whose valid entries are the first
// accept_count and resolving_count, and makes and checks resolvable private addresses. make_rpa
// and resolves share one hash, netproc_ble_ah, which runs AES-128 through this helper: the first
// writes the hash beside a random part, the second recomputes it from that part and compares. Keys
// and addresses are kept least significant byte first, while AES blocks here are most significant
// first. The firmware's calls that change the lists take g.lock and refuse while the controller is
// stopped.
void aes_msb(const uint8_t key_lsb[16], const uint8_t in_msb[16], uint8_t out_msb[16]) {
    uint8_t key[16];
    // mbedtls takes the key most significant byte first, so it is reversed; the input and output
    // blocks are already in that order.
    for (int i = 0; i < 16; ++i) key[i] = key_lsb[15 - i];
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in_msb, out_msb);
    mbedtls_aes_free(&aes);
}

}  // namespace

void make_rpa(const uint8_t irk[16], uint8_t out[6]) {
    // Keeps 22 random bits and sets the top two to 01, giving 0x400000 to 0x7FFFFF; is_rpa looks
    // for those two bits. The generator is shared state, so call this with g.lock held.
    const uint32_t prand = (((uint32_t)g.random() & 0x3FFFFFu) | 0x400000u);
    const uint32_t hash = netproc_ble_ah(irk, prand);
    for (int i = 0; i < 3; ++i) {
        // Least significant byte first: a prand of 0x412345 gives out[3] = 0x45, out[4] = 0x23,
        // out[5] = 0x41.
        out[i] = (uint8_t)(hash >> (8 * i));
        out[3 + i] = (uint8_t)(prand >> (8 * i));
    }
}

bool is_rpa(const uint8_t address[6], uint8_t type) {
    // A public address (type 0) can carry the same top bits by chance, so the type has to be
    // random as well.
    return type == 1 && (address[5] & 0xC0) == 0x40;
}

bool resolves(const uint8_t irk[16], const uint8_t address[6]) {
    if (all_zero(irk, 16)) return false;
    // Reads the bytes back in the layout make_rpa writes; the two must change together.
    const uint32_t prand = address[3] | (uint32_t)address[4] << 8 | (uint32_t)address[5] << 16;
    const uint32_t hash = address[0] | (uint32_t)address[1] << 8 | (uint32_t)address[2] << 16;
    return netproc_ble_ah(irk, prand) == hash;
}

bool accepted_locked(const uint8_t address[6], uint8_t type) {
    for (size_t i = 0; i < g.accept_count; ++i)
        if (g.accept[i].type == type && same_address(g.accept[i].address, address)) return true;
    return false;
}

}  // namespace netproc_ble_internal

using namespace netproc_ble_internal;

extern "C" {

// prand fills the last three bytes of a zero block, so bits above 24 are ignored: 0x412345 goes in
// as 41 23 45. The result is the last 24 bits of the cipher block, which is why resolves can
// compare it directly with a three-byte hash.
uint32_t netproc_ble_ah(const uint8_t irk[16], uint32_t prand) {
    uint8_t in[16] = {};
    in[13] = (uint8_t)(prand >> 16);
    in[14] = (uint8_t)(prand >> 8);
    in[15] = (uint8_t)prand;
    uint8_t out[16];
    aes_msb(irk, in, out);
    return (uint32_t)out[15] | (uint32_t)out[14] << 8 | (uint32_t)out[13] << 16;
}

int32_t netproc_ble_clear_accept_list(void) {
    BLE_RUNNING_OR_FAIL();
    g.accept_count = 0;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_add_accept_list(const uint8_t address[6], uint8_t type) {
    if (address == nullptr || type > 1) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    // Checked before the capacity, so adding an entry again succeeds even when the list is full.
    if (accepted_locked(address, type)) return NETPROC_BLE_OK;
    if (g.accept_count == kAcceptMax) return NETPROC_BLE_LIST_FULL;
    ListEntry& e = g.accept[g.accept_count++];
    // Clearing the list resets only its count, so a reused slot may still hold an old entry.
    e = ListEntry{};
    e.type = type;
    memcpy(e.address, address, 6);
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_local_irk(const uint8_t irk[16]) {
    if (irk == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.local_irk, irk, 16);
    return NETPROC_BLE_OK;
}

uint8_t netproc_ble_resolving_list_capacity(void) {
    return (uint8_t)kResolvingMax;
}

int32_t netproc_ble_resolving_list(uint8_t operation, uint8_t type, const uint8_t address[6],
                                   const uint8_t peer_irk[16], const uint8_t local_irk[16]) {
    BLE_RUNNING_OR_FAIL();
    // Operation 3 empties the list and needs no other argument, so it is handled before the null
    // checks.
    if (operation == 3) {
        g.resolving_count = 0;
        return NETPROC_BLE_OK;
    }
    if ((operation != 1 && operation != 2) || address == nullptr || type > 1)
        return NETPROC_BLE_INVALID_PARAMETER;
    // at equal to the count means the address and type were not found.
    size_t at = g.resolving_count;
    for (size_t i = 0; i < g.resolving_count; ++i)
        if (g.resolving[i].type == type && same_address(g.resolving[i].address, address)) at = i;
    if (operation == 2) {
        if (at == g.resolving_count) return NETPROC_BLE_INVALID_PARAMETER;
        // The last entry fills the hole, so order is not kept: removing index 0 of three moves
        // index 2 there and leaves two.
        g.resolving[at] = g.resolving[--g.resolving_count];
        return NETPROC_BLE_OK;
    }
    if (peer_irk == nullptr || local_irk == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    // A known address reuses its slot and gets the new keys, even in a full list; only a new one
    // needs room.
    if (at == g.resolving_count) {
        if (g.resolving_count == kResolvingMax) return NETPROC_BLE_LIST_FULL;
        ++g.resolving_count;
    }
    ListEntry& e = g.resolving[at];
    e.type = type;
    memcpy(e.address, address, 6);
    memcpy(e.peer_irk, peer_irk, 16);
    memcpy(e.local_irk, local_irk, 16);
    return NETPROC_BLE_OK;
}

// Arguments are checked before the running state, so a bad one gives INVALID_PARAMETER even while
// stopped.
int32_t netproc_ble_set_resolution(uint8_t enable, uint16_t timeout_s) {
    if (enable > 1 || timeout_s == 0) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    g.resolution = enable == 1;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_privacy_mode(uint8_t type, const uint8_t address[6], uint8_t mode) {
    if (address == nullptr || type > 1 || mode > 1) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    return NETPROC_BLE_OK;
}

}  // extern "C"
