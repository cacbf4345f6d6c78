#pragma once

// The connectivity manager's part for a device without a Thread radio.

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericConnectivityManagerImpl_NoThread {
protected:
    bool _IsThreadEnabled() {
        return false;
    }
    bool _IsThreadProvisioned() {
        return false;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
