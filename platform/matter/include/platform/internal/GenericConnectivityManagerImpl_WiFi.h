#pragma once

// The connectivity manager's part for a Wi-Fi station: the station's state
// is what the final class last heard from the device's Wi-Fi service.

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericConnectivityManagerImpl_WiFi {
protected:
    bool _IsWiFiStationConnected() {
        return static_cast<ImplClass*>(this)->mIsConnected;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
