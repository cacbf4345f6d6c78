#pragma once

// The UDP end points of the transport and their manager. So far the manager
// only takes part in the platform start; the end points themselves come
// with the transport.

#include <lib/core/CHIPError.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/ObjectLifeCycle.h>
#include <system/SystemConfig.h>
#include <system/SystemLayer.h>

namespace chip {
namespace Inet {

class UDPEndPoint;

/** The pool of end points of one kind, bound to the system layer. */
template <typename EndPointType>
class EndPointManager {
public:
    EndPointManager() = default;
    virtual ~EndPointManager() = default;

    /** Binds the manager to the system layer; once (else 0x03). */
    virtual CHIP_ERROR Init(System::Layer& systemLayer) {
        VerifyOrReturnError(systemLayer.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
        VerifyOrReturnError(mLayerState.SetInitializing(), CHIP_ERROR_INCORRECT_STATE);
        mSystemLayer = &systemLayer;
        mLayerState.SetInitialized();
        return CHIP_NO_ERROR;
    }
    virtual void Shutdown() {
        if (mLayerState.ResetFromInitialized()) mSystemLayer = nullptr;
    }
    bool IsInitialized() const {
        return mLayerState.IsInitialized();
    }
    System::Layer& SystemLayer() const {
        return *mSystemLayer;
    }
    static constexpr size_t Capacity() {
        return INET_CONFIG_NUM_UDP_ENDPOINTS;
    }

private:
    ObjectLifeCycle mLayerState;
    System::Layer* mSystemLayer = nullptr;
};

}  // namespace Inet

namespace DeviceLayer {
/** The device's UDP end-point manager. */
Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager();
}  // namespace DeviceLayer

}  // namespace chip
