#pragma once

// The connectivity manager's generic part, beneath the device's own and its
// per-transport parts: a template over the final class (static dispatch).

#include <platform/CHIPDeviceEvent.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericConnectivityManagerImpl {
protected:
    /** Events the device layer does not look at pass through here. */
    void _OnPlatformEvent(const ChipDeviceEvent* event) {
        (void)event;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
