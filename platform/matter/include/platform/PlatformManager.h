/*
 * Binds the platform manager's public calls to the device's implementation by a compile-time cast
 * to ImplClass. Starting the stack is the one call with logic of its own, a guard against repeated
 * initialisation; the others forward their arguments and results unchanged. Work, events, timers
 * and the stack lock thus all reach the single sInstance object.
 */
#pragma once

// The platform manager façade: dispatch to the device's PlatformManagerImpl.

#include <platform/internal/PlatformManagerDecl.h>
#include <platform/hlx/PlatformManagerImpl.h>

namespace chip {
namespace DeviceLayer {

inline PlatformManager& PlatformMgr() {
    return PlatformManagerImpl::sInstance;
}

inline PlatformManagerImpl& PlatformMgrImpl() {
    return PlatformManagerImpl::sInstance;
}

inline CHIP_ERROR PlatformManager::InitChipStack() {
    // A repeated call after a success reports success without starting anything again.
    if (mInitialized) return CHIP_NO_ERROR;
    CHIP_ERROR err = static_cast<ImplClass*>(this)->_InitChipStack();
    // Set after _InitChipStack returns, so a failure leaves it false and the next call runs the
    // whole initialisation again.
    mInitialized = (err == CHIP_NO_ERROR);
    return err;
}

// The handler goes on together with its arg, and RemoveEventHandler takes the same pair, so a
// caller should keep both values for removal.
inline CHIP_ERROR PlatformManager::AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    return static_cast<ImplClass*>(this)->_AddEventHandler(handler, arg);
}

inline void PlatformManager::RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    static_cast<ImplClass*>(this)->_RemoveEventHandler(handler, arg);
}

inline void PlatformManager::HandleServerStarted() {
    static_cast<ImplClass*>(this)->_HandleServerStarted();
}

inline void PlatformManager::HandleServerShuttingDown() {
    static_cast<ImplClass*>(this)->_HandleServerShuttingDown();
}

// arg is a bare integer: if it carries a pointer, the object behind it must live until workFunct
// has run.
inline CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
    return static_cast<ImplClass*>(this)->_ScheduleWork(workFunct, arg);
}

inline CHIP_ERROR PlatformManager::ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) {
    return static_cast<ImplClass*>(this)->_ScheduleBackgroundWork(workFunct, arg);
}

inline void PlatformManager::RunEventLoop() {
    static_cast<ImplClass*>(this)->_RunEventLoop();
}

// Pair it with UnlockChipStack on every path out; nothing here releases the lock automatically.
inline void PlatformManager::LockChipStack() {
    static_cast<ImplClass*>(this)->_LockChipStack();
}

inline void PlatformManager::UnlockChipStack() {
    static_cast<ImplClass*>(this)->_UnlockChipStack();
}

inline CHIP_ERROR PlatformManager::PostEvent(const ChipDeviceEvent* event) {
    return static_cast<ImplClass*>(this)->_PostEvent(event);
}

inline CHIP_ERROR PlatformManager::PostBackgroundEvent(const ChipDeviceEvent* event) {
    return static_cast<ImplClass*>(this)->_PostBackgroundEvent(event);
}

inline void PlatformManager::DispatchEvent(const ChipDeviceEvent* event) {
    static_cast<ImplClass*>(this)->_DispatchEvent(event);
}

inline CHIP_ERROR PlatformManager::StartChipTimer(System::Clock::Timeout duration) {
    return static_cast<ImplClass*>(this)->_StartChipTimer(duration);
}

inline bool PlatformManager::IsChipStackLockedByCurrentThread() const {
    // The cast keeps const, so the implementation's method must be const too.
    return static_cast<const ImplClass*>(this)->_IsChipStackLockedByCurrentThread();
}

}  // namespace DeviceLayer
}  // namespace chip
