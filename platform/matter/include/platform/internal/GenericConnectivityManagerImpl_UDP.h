#pragma once

// The connectivity manager's part for a device on UDP: the end points come
// from the device's UDP end-point manager (<inet/UDPEndPoint.h>).

#include <inet/UDPEndPoint.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericConnectivityManagerImpl_UDP {
protected:
    /** The pool the transport takes its end points from. */
    Inet::EndPointManager<Inet::UDPEndPoint>& _UDPEndPointManager() {
        return *UDPEndPointManager();
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
