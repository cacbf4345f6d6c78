#pragma once

// The device's platform manager: the start of the platform layer in order
// and the hourly operational-hours count, over the vorn event loop beneath.

#include <stddef.h>
#include <stdint.h>

#include "mutex.h"

#include <platform/internal/PlatformManagerDecl.h>
#include <platform/hlx/GenericPlatformManagerImpl_Vorn.h>

namespace chip {
namespace DeviceLayer {

class PlatformManagerImpl final : public PlatformManager,
                                  public Internal::GenericPlatformManagerImpl_Vorn<PlatformManagerImpl> {
    friend class PlatformManager;
    friend class Internal::GenericPlatformManagerImpl<PlatformManagerImpl>;
    friend class Internal::GenericPlatformManagerImpl_Vorn<PlatformManagerImpl>;
    friend PlatformManager& PlatformMgr();
    friend PlatformManagerImpl& PlatformMgrImpl();

public:
    /** Hours of uptime are counted with a timer of this period. */
    static constexpr uint32_t kOperationalHoursPeriodMs = 3600000;

    /** The elliptic-curve library's random source: serialised by rngMutexHandle; size on
     * success, 0 on failure. */
    static int uECC_RNG_Function(uint8_t* dest, unsigned int size);
    /** The hourly timer: adds one to the stored operational hours and re-arms itself. */
    static void UpdateOperationalHours(System::Layer* systemLayer, void* appState);

    static VornMutex* rngMutexHandle;

private:
    CHIP_ERROR _InitChipStack();

    uint64_t mStartTime = 0;  // milliseconds; kept for the layout, read by nothing

    static PlatformManagerImpl sInstance;
};

}  // namespace DeviceLayer
}  // namespace chip

// The façade's inline dispatch needs this class complete.
#include <platform/PlatformManager.h>
