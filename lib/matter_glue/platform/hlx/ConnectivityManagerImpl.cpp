// The device's connectivity manager over the Wi-Fi service's "wifi" hub, and
// the device's UDP end-point manager.

#include <platform/hlx/ConnectivityManagerImpl.h>

#include <string.h>

#include "check.h"
#include "network.h"
#include "record.h"
#include "wifi_common.h"

#include <lib/support/NoDestructor.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/PlatformManager.h>

namespace chip {
namespace DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    // Both wait for their service: the stack's sockets need lwIP running, and the hub exists once
    // the Wi-Fi service runs.
    network_init_current_thread(static_cast<Network*>(vorn_record_open("network")));
    mIsConnected = false;
    mWifiPubSub = static_cast<VornPubSub*>(vorn_record_open("wifi"));
    if (mPubSubSub == nullptr) mPubSubSub = vorn_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    vorn_assert(message != nullptr);
    vorn_assert(context != nullptr);
    ConnectivityManagerImpl* self = static_cast<ConnectivityManagerImpl*>(context);
    const WifiBackendState state = *static_cast<const WifiBackendState*>(message);
    ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", static_cast<int>(state));

    PlatformMgr().LockChipStack();
    self->mIsConnected = (state == WifiBackendStateConnected);
    self->PostConnectivityEvents(self->mIsConnected);
    PlatformMgr().UnlockChipStack();
}

void ConnectivityManagerImpl::PostConnectivityEvents(bool connected) {
    const ConnectivityChange change = connected ? kConnectivity_Established : kConnectivity_Lost;
    ChipDeviceEvent event;

    memset(&event, 0, sizeof event);
    event.Type = DeviceEventType::kWiFiConnectivityChange;
    event.WiFiConnectivityChange.Result = change;
    PostEventOrDrop(event);

    // The station's only address is its IPv6 link-local one; IPv4 is not served.
    memset(&event, 0, sizeof event);
    event.Type = DeviceEventType::kInternetConnectivityChange;
    event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    event.InternetConnectivityChange.IPv6 = change;
    PostEventOrDrop(event);

    memset(&event, 0, sizeof event);
    event.Type = DeviceEventType::kInterfaceIpAddressChanged;
    event.InterfaceIpAddressChanged.Type =
        connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
    PostEventOrDrop(event);

    memset(&event, 0, sizeof event);
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    PostEventOrDrop(event);
}

void ConnectivityManagerImpl::PostEventOrDrop(const ChipDeviceEvent& event) {
    // A full queue means the Matter loop is not draining it (a failed start, or a long stall):
    // losing a connectivity event costs less than halting the system from the Wi-Fi service.
    CHIP_ERROR err = PlatformMgr().PostEvent(&event);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Connectivity event 0x%04X dropped: %" CHIP_ERROR_FORMAT,
                     static_cast<unsigned>(event.Type), err.Format());
    }
}

void ConnectivityManagerImpl::UnsubscribeWifiEvents() {
    if (mPubSubSub == nullptr) return;
    // The hub's mutex comes before the stack lock: a change being handled may be waiting for it.
    vorn_check(!PlatformMgr().IsChipStackLockedByCurrentThread());
    vorn_pubsub_unsubscribe(mWifiPubSub, mPubSubSub);
    mPubSubSub = nullptr;
    ChipLogProgress(DeviceLayer, "Connectivity manager stopped following the Wi-Fi service");
}

// The transport's end points come from this pool once it binds its ports.
Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager() {
    static NoDestructor<Inet::EndPointManager<Inet::UDPEndPoint>> manager;
    return manager.get();
}

}  // namespace DeviceLayer
}  // namespace chip
