#pragma once

// The network stack's interfaces as the stack's diagnostics see them: a walk
// over lwIP's interface list. The caller holds the lwIP core lock for the
// whole walk (LOCK_TCPIP_CORE), since another thread may add, remove or
// change an interface meanwhile.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>

struct netif;

namespace chip {
namespace Inet {

enum class InterfaceType : uint8_t {
    Unknown = 0,
    WiFi = 1,
    Ethernet = 2,
    Cellular = 3,
    Thread = 4,
};

class InterfaceId {
public:
    /** An interface name with its terminating NUL: at most 13 characters. */
    static constexpr size_t kMaxIfNameLength = 14;
};

class InterfaceIterator {
public:
    /** At the stack's first interface. */
    InterfaceIterator();

    bool HasCurrent() const {
        return mCurNetif != nullptr;
    }
    /** Moves on; false once past the last interface. */
    bool Next();

    /** The name as the stack gives it: its two letters and its number ("WL0"); 0x19 when it does not
     * fit with its NUL, 0x03 past the end. */
    CHIP_ERROR GetInterfaceName(char* nameBuf, size_t nameBufSize);
    /** Administratively up. */
    bool IsUp();
    /** The link beneath is up. */
    bool HasLinkUp();
    /** The stack keeps no kind per interface: always 0x2D (not implemented). */
    CHIP_ERROR GetInterfaceType(InterfaceType& type);
    /** The link-layer address; 0x19 when longer than addressBufferSize, 0x03 past the end. */
    CHIP_ERROR GetHardwareAddress(uint8_t* addressBuffer, uint8_t& addressSize, uint8_t addressBufferSize);
    /** Copies the first max valid IPv6 addresses in the stack's order, 16 bytes each, network
     * order; returns how many. */
    size_t GetIPv6Addresses(uint8_t (*addresses)[16], size_t max);

private:
    struct netif* mCurNetif;
};

}  // namespace Inet
}  // namespace chip
