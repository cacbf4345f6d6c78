#pragma once

// The device's connectivity manager: follows the Wi-Fi service and turns its
// states into the stack's connectivity events.

#include <platform/internal/ConnectivityManagerDecl.h>

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager {
    friend class ConnectivityManager;
    friend ConnectivityManager& ConnectivityMgr();
    friend ConnectivityManagerImpl& ConnectivityMgrImpl();

private:
    CHIP_ERROR _Init();
    /** Logs every platform event the loop dispatches. */
    void _OnPlatformEvent(const ChipDeviceEvent* event);

    static ConnectivityManagerImpl sInstance;
};

}  // namespace DeviceLayer
}  // namespace chip

// The façade's inline dispatch needs this class complete.
#include <platform/ConnectivityManager.h>
