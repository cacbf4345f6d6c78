#pragma once

// Declarations of PlatformManager; the inline dispatch is in <platform/PlatformManager.h>, which
// the implementation's header and every user reach.

// The platform manager: the event queue, the stack lock and the event loop
// of the Matter stack. A façade over the device's PlatformManagerImpl,
// reached by static dispatch (each operation calls ImplClass::_Operation).

#include <lib/core/CHIPError.h>
#include <platform/CHIPDeviceEvent.h>
#include <system/SystemClock.h>

namespace chip {
namespace DeviceLayer {

class PlatformManagerImpl;

/** Told when the server starts and stops. */
class PlatformManagerDelegate {
public:
    virtual ~PlatformManagerDelegate() = default;
    virtual void OnStartup(uint32_t softwareVersion) {
        (void)softwareVersion;
    }
    virtual void OnShutDown() {}
};

class PlatformManager {
    using ImplClass = PlatformManagerImpl;

public:
    /** Starts the platform layer; runs once: after a success, a second call returns success at once. */
    CHIP_ERROR InitChipStack();
    /** Adds a handler of public events at the head of the list (once per (handler, arg)). */
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    /** Removes every entry of (handler, arg). */
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void SetDelegate(PlatformManagerDelegate* delegate) {
        mDelegate = delegate;
    }
    PlatformManagerDelegate* GetDelegate() const {
        return mDelegate;
    }
    void HandleServerStarted();
    void HandleServerShuttingDown();
    /** Queues work for the Matter thread; any thread, no lock needed. */
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    /** Runs the event loop on the calling thread. */
    void RunEventLoop();
    void LockChipStack();
    void UnlockChipStack();
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event);
    /** PostEvent, and a failure stops the system. */
    void PostEventOrDie(const ChipDeviceEvent* event);
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event);
    /** Dispatches one event on the calling thread (the event loop's). */
    void DispatchEvent(const ChipDeviceEvent* event);
    /** Arms the event loop's deadline (the system layer's earliest timer). */
    CHIP_ERROR StartChipTimer(System::Clock::Timeout duration);
    bool IsChipStackLockedByCurrentThread() const;

protected:
    PlatformManager() = default;
    ~PlatformManager() = default;
    PlatformManager(const PlatformManager&) = delete;
    PlatformManager& operator=(const PlatformManager&) = delete;

    bool mInitialized = false;
    PlatformManagerDelegate* mDelegate = nullptr;
};

/** The device's platform manager. */
PlatformManager& PlatformMgr();
PlatformManagerImpl& PlatformMgrImpl();

}  // namespace DeviceLayer
}  // namespace chip
