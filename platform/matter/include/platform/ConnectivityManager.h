/*
 * Binds the public connectivity methods to the device's implementation by casting this to
 * ImplClass and calling the method of the same name with a leading underscore. The bodies stand
 * after both includes because the cast and the call need the complete implementation class.
 */
#pragma once

// The connectivity manager façade: dispatch to the device's ConnectivityManagerImpl.

#include <platform/internal/ConnectivityManagerDecl.h>
#include <platform/hlx/ConnectivityManagerImpl.h>

namespace chip {
namespace DeviceLayer {

// Yields the same object as ConnectivityMgrImpl, seen through the base type.
inline ConnectivityManager& ConnectivityMgr() {
    return ConnectivityManagerImpl::sInstance;
}

inline ConnectivityManagerImpl& ConnectivityMgrImpl() {
    return ConnectivityManagerImpl::sInstance;
}

inline CHIP_ERROR ConnectivityManager::Init() {
    // static_cast checks nothing at run time, so this must really be part of an ImplClass object.
    return static_cast<ImplClass*>(this)->_Init();
}

inline bool ConnectivityManager::IsWiFiStationConnected() {
    return static_cast<ImplClass*>(this)->_IsWiFiStationConnected();
}

inline bool ConnectivityManager::IsBLEAdvertisingEnabled() {
    return static_cast<ImplClass*>(this)->_IsBLEAdvertisingEnabled();
}

inline bool ConnectivityManager::IsThreadEnabled() {
    return static_cast<ImplClass*>(this)->_IsThreadEnabled();
}

inline void ConnectivityManager::OnPlatformEvent(const ChipDeviceEvent* event) {
    static_cast<ImplClass*>(this)->_OnPlatformEvent(event);
}

}  // namespace DeviceLayer
}  // namespace chip
