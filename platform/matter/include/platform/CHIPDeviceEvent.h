#pragma once

// Device events: what travels through the platform's event queue. Copied
// whole, so every member is plain data; the queue's element size is
// sizeof(ChipDeviceEvent) (40 bytes on the chip).

#include <stdint.h>

#include <lib/core/DataModelTypes.h>
#include <lib/support/LambdaBridge.h>

namespace chip {
namespace DeviceLayer {

namespace DeviceEventType {

enum {
    kFlag_IsPublic = 0x8000,
    kFlag_IsPlatformSpecific = 0x4000,
};

/** Public events reach the application's handlers; internal ones only the platform. */
constexpr bool IsPublic(uint16_t type) {
    return (type & kFlag_IsPublic) != 0;
}
constexpr bool IsInternal(uint16_t type) {
    return !IsPublic(type);
}
constexpr bool IsPlatformSpecific(uint16_t type) {
    return (type & kFlag_IsPlatformSpecific) != 0;
}

enum PublicEventTypes : uint16_t {
    kWiFiConnectivityChange = 0x8000,
    kThreadConnectivityChange = 0x8001,
    kInternetConnectivityChange = 0x8002,
    kServiceConnectivityChange = 0x8003,
    kServiceProvisioningChange = 0x8004,
    kTimeSyncChange = 0x8005,
    kCHIPoBLEConnectionEstablished = 0x8006,
    kCHIPoBLEConnectionClosed = 0x8007,
    kCloseAllBleConnections = 0x8008,
    kWiFiDeviceAvailable = 0x8009,
    kOperationalNetworkStarted = 0x800A,
    kThreadStateChange = 0x800B,
    kThreadInterfaceStateChange = 0x800C,
    kCHIPoBLEAdvertisingChange = 0x800D,
    kInterfaceIpAddressChanged = 0x800E,
    kCommissioningComplete = 0x800F,
    kFailSafeTimerExpired = 0x8010,
    kOperationalNetworkEnabled = 0x8011,
    kDnssdInitialized = 0x8012,
    kDnssdRestartNeeded = 0x8013,
    kBindingsChangedViaCluster = 0x8014,
    kOtaStateChanged = 0x8015,
    kServerReady = 0x8016,
    kBLEDeinitialized = 0x8017,
    kSecureSessionEstablished = 0x8018,
};

enum InternalEventTypes : uint16_t {
    kEventTypeNotSet = 0,
    kNoOp = 1,             // only wakes the event loop
    kCallWorkFunct = 2,    // CallWorkFunct.WorkFunct(CallWorkFunct.Arg)
    kChipLambdaEvent = 3,  // LambdaEvent()
    kChipSystemLayerEvent = 4,
};

}  // namespace DeviceEventType

enum ConnectivityChange : int8_t {
    kConnectivity_Lost = -1,
    kConnectivity_NoChange = 0,
    kConnectivity_Established = 1,
};

enum class InterfaceIpChangeType : uint8_t {
    kIpV4_Assigned = 0,
    kIpV4_Lost = 1,
    kIpV6_Assigned = 2,
    kIpV6_Lost = 3,
};

/** Session kinds of SecureSessionEstablished. */
enum class SecureSessionType : uint8_t {
    kUnknown = 0,
    kPASE = 1,
    kCASE = 2,
};

struct ChipDeviceEvent;

/** Work run on the Matter thread. */
using AsyncWorkFunct = void (*)(intptr_t arg);
/** An application's handler of public events. */
using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

struct ChipDeviceEvent {
    uint16_t Type;

    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        LambdaBridge LambdaEvent;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            NodeId nodeId;
            FabricIndex fabricIndex;
        } CommissioningComplete;
        struct {
            FabricIndex fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            NodeId PeerNodeId;
            FabricIndex fabricIndex;
            uint16_t LocalSessionId;
            uint8_t SecureSessionType;  // a SecureSessionType
            uint8_t TransportType;
        } SecureSessionEstablished;
    };

    bool IsPublic() const {
        return DeviceEventType::IsPublic(Type);
    }
    bool IsInternal() const {
        return DeviceEventType::IsInternal(Type);
    }
};

#if defined(__arm__)
// The event queue is laid out for this size on the chip (64 events).
static_assert(sizeof(ChipDeviceEvent) == 40, "ChipDeviceEvent is 40 bytes on the chip");
#endif

}  // namespace DeviceLayer
}  // namespace chip
