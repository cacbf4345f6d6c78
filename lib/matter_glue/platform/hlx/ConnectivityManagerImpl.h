#pragma once

// The device's connectivity manager: follows the Wi-Fi service's states on
// the "wifi" hub and turns each change into the stack's connectivity events.
//
// Lock order: the hub's mutex, then the stack lock. A state change is handled
// in the Wi-Fi service's thread inside the hub's publish round, and takes the
// stack lock there; so nothing may publish on, subscribe to or unsubscribe
// from "wifi" while it holds the stack lock.

#include "pubsub.h"

#include <platform/internal/ConnectivityManagerDecl.h>
#include <platform/internal/GenericConnectivityManagerImpl.h>
#include <platform/internal/GenericConnectivityManagerImpl_NoBLE.h>
#include <platform/internal/GenericConnectivityManagerImpl_NoThread.h>
#include <platform/internal/GenericConnectivityManagerImpl_UDP.h>
#include <platform/internal/GenericConnectivityManagerImpl_WiFi.h>

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl final
    : public ConnectivityManager,
      public Internal::GenericConnectivityManagerImpl<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_UDP<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_NoBLE<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_NoThread<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_WiFi<ConnectivityManagerImpl> {
    friend class ConnectivityManager;
    friend class Internal::GenericConnectivityManagerImpl_WiFi<ConnectivityManagerImpl>;
    friend ConnectivityManager& ConnectivityMgr();
    friend ConnectivityManagerImpl& ConnectivityMgrImpl();

public:
    /** The "wifi" hub's subscriber: one WifiBackendState, in the Wi-Fi service's thread. Takes the
     * stack lock and posts the four events of the change; a post the queue has no room for is
     * dropped and logged, never fatal (a Matter thread that stopped or stalls must not halt the
     * Wi-Fi service). */
    static void WifiEvent(const void* message, void* context);

    /** Stops following the Wi-Fi service: for a Matter start that failed, whose queue no loop will
     * ever drain. Waits for a change being handled; no event is posted after it returns. Never
     * with the stack lock held (the lock order above). Once more, or before _Init, it does nothing. */
    void UnsubscribeWifiEvents();

private:
    /** Subscribes to "wifi"; waits until records "network" and "wifi" exist. */
    CHIP_ERROR _Init();
    /** Logs every platform event the loop dispatches. */
    void _OnPlatformEvent(const ChipDeviceEvent* event);

    /** The four events of one change, each posted without dying. */
    void PostConnectivityEvents(bool connected);
    void PostEventOrDrop(const ChipDeviceEvent& event);

    VornPubSub* mWifiPubSub = nullptr;
    VornPubSubSubscription* mPubSubSub = nullptr;
    bool mIsConnected = false;  // written under the stack lock

    static ConnectivityManagerImpl sInstance;
};

}  // namespace DeviceLayer
}  // namespace chip

// The façade's inline dispatch needs this class complete.
#include <platform/ConnectivityManager.h>
