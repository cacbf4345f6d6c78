#pragma once

// The connectivity manager's part for a device commissioned without BLE:
// advertising is never on and cannot be turned on.

#include <lib/core/CHIPError.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericConnectivityManagerImpl_NoBLE {
protected:
    bool _IsBLEAdvertisingEnabled() {
        return false;
    }
    CHIP_ERROR _SetBLEAdvertisingEnabled(bool enabled) {
        (void)enabled;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
