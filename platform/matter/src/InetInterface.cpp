// The interface walk over lwIP's interface list.

#include <inet/InetInterface.h>

#include <stdio.h>
#include <string.h>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"

namespace chip {
namespace Inet {

// Walks lwIP's global netif_list and answers questions about the interface it stands on. A new
// iterator already stands on the first interface, so a caller reads it before calling Next. Past
// the end the current pointer is null, and the queries then return an error, false or zero.
InterfaceIterator::InterfaceIterator() : mCurNetif(netif_list) {}

bool InterfaceIterator::Next() {
    if (mCurNetif != nullptr) mCurNetif = mCurNetif->next;
    return mCurNetif != nullptr;
}

CHIP_ERROR InterfaceIterator::GetInterfaceName(char* nameBuf, size_t nameBufSize) {
    if (mCurNetif == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if (nameBuf == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // snprintf returns the length without the terminator, so a length equal to the buffer size is
    // already too long: "st1" needs 4 bytes.
    const int length = snprintf(nameBuf, nameBufSize, "%c%c%u", mCurNetif->name[0], mCurNetif->name[1],
                                static_cast<unsigned>(mCurNetif->num));
    if (length < 0 || static_cast<size_t>(length) >= nameBufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
    return CHIP_NO_ERROR;
}

bool InterfaceIterator::IsUp() {
    return mCurNetif != nullptr && netif_is_up(mCurNetif);
}

bool InterfaceIterator::HasLinkUp() {
    return mCurNetif != nullptr && netif_is_link_up(mCurNetif);
}

CHIP_ERROR InterfaceIterator::GetInterfaceType(InterfaceType& type) {
    (void)type;
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CHIP_ERROR InterfaceIterator::GetHardwareAddress(uint8_t* addressBuffer, uint8_t& addressSize,
                                                 uint8_t addressBufferSize) {
    if (mCurNetif == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if (addressBuffer == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // addressSize is written only on success; after an error it keeps the caller's value.
    if (mCurNetif->hwaddr_len > addressBufferSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(addressBuffer, mCurNetif->hwaddr, mCurNetif->hwaddr_len);
    addressSize = mCurNetif->hwaddr_len;
    return CHIP_NO_ERROR;
}

size_t InterfaceIterator::GetIPv6Addresses(uint8_t (*addresses)[16], size_t max) {
    size_t count = 0;
    if (mCurNetif == nullptr) return 0;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && count < max; ++i) {
        // Unusable slots are skipped and the results packed: with slots 0 and 2 valid, they land
        // in addresses[0] and addresses[1]. The caller provides room for max entries of 16 bytes.
        if (!ip6_addr_isvalid(netif_ip6_addr_state(mCurNetif, i))) continue;
        memcpy(addresses[count], netif_ip6_addr(mCurNetif, i)->addr, 16);
        ++count;
    }
    return count;
}

}  // namespace Inet
}  // namespace chip
