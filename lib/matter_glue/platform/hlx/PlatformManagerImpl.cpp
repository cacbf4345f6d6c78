// The platform layer's start-up, the random-source hook and the hourly
// operational-hours count.

#include <platform/hlx/PlatformManagerImpl.h>

#include <tinycrypt/ecc.h>

#include <crypto/CHIPCryptoPAL.h>
#include <platform/ConfigurationManager.h>
#include <platform/KeyValueStoreManager.h>
#include <platform/hlx/SystemTimeSupport.h>

namespace chip {
namespace DeviceLayer {

PlatformManagerImpl PlatformManagerImpl::sInstance;
VornMutex* PlatformManagerImpl::rngMutexHandle = nullptr;

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    // The store first: the configuration manager and the server read it.
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::InitClock_RealTime());

    rngMutexHandle = vorn_mutex_alloc(VornMutexTypeNormal);
    uECC_set_rng(&PlatformManagerImpl::uECC_RNG_Function);

    ReturnErrorOnFailure(Internal::GenericPlatformManagerImpl_Vorn<PlatformManagerImpl>::_InitChipStack());

    _LockChipStack();
    // Its result is not looked at: a start without the hourly count still serves the device.
    (void)SystemLayer().StartTimer(System::Clock::Milliseconds32(kOperationalHoursPeriodMs),
                                   UpdateOperationalHours, nullptr);
    _UnlockChipStack();
    return CHIP_NO_ERROR;
}

int PlatformManagerImpl::uECC_RNG_Function(uint8_t* dest, unsigned int size) {
    (void)vorn_mutex_acquire(rngMutexHandle, VornWaitForever);
    CHIP_ERROR err = Crypto::DRBG_get_bytes(dest, size);
    (void)vorn_mutex_release(rngMutexHandle);
    return err == CHIP_NO_ERROR ? static_cast<int>(size) : 0;
}

void PlatformManagerImpl::UpdateOperationalHours(System::Layer* systemLayer, void* appState) {
    uint32_t totalOperationalHours = 0;
    if (ConfigurationMgr().GetTotalOperationalHours(totalOperationalHours) == CHIP_NO_ERROR) {
        (void)ConfigurationMgr().StoreTotalOperationalHours(totalOperationalHours + 1);
    } else {
        ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
    }
    (void)systemLayer->StartTimer(System::Clock::Milliseconds32(kOperationalHoursPeriodMs),
                                  UpdateOperationalHours, appState);
}

}  // namespace DeviceLayer
}  // namespace chip

// The templates' code lives here once, as the stack's other platform files expect.
namespace chip {
namespace DeviceLayer {
namespace Internal {
template class GenericPlatformManagerImpl<PlatformManagerImpl>;
template class GenericPlatformManagerImpl_Vorn<PlatformManagerImpl>;
}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
