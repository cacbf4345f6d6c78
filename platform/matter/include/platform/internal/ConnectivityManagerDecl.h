#pragma once

// Declarations of ConnectivityManager; the inline dispatch is in <platform/ConnectivityManager.h>, which
// the implementation's header and every user reach.

// The connectivity manager: how the stack learns that the network is up.
// A façade over the device's ConnectivityManagerImpl (static dispatch).

#include <lib/core/CHIPError.h>
#include <platform/CHIPDeviceEvent.h>

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl;

namespace Internal {
template <class>
class GenericPlatformManagerImpl;
}  // namespace Internal

class ConnectivityManager {
    using ImplClass = ConnectivityManagerImpl;

public:
    /** Called once by the platform start. */
    CHIP_ERROR Init();

    /** The station's state as last heard from the Wi-Fi service; read with the stack lock held. */
    bool IsWiFiStationConnected();
    bool IsBLEAdvertisingEnabled();
    bool IsThreadEnabled();

protected:
    template <class>
    friend class Internal::GenericPlatformManagerImpl;

    /** The device layer's look at every event the loop dispatches that is not work. */
    void OnPlatformEvent(const ChipDeviceEvent* event);

    ConnectivityManager() = default;
    ~ConnectivityManager() = default;
    ConnectivityManager(const ConnectivityManager&) = delete;
    ConnectivityManager& operator=(const ConnectivityManager&) = delete;
};

ConnectivityManager& ConnectivityMgr();
ConnectivityManagerImpl& ConnectivityMgrImpl();

}  // namespace DeviceLayer
}  // namespace chip
