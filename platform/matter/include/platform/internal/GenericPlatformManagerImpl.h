/*
 * Starts the stack's layers in a fixed order, and turns scheduled functions into events that come
 * back through the dispatcher. Scheduling wraps a function and its argument in an event and posts
 * it through the final class; when the loop hands that event to the dispatcher, the function is
 * called. Events that are not work go to the connectivity manager first and then, if public, to
 * the application handlers. Those handlers sit in a singly linked list that this code allocates
 * and frees.
 */
#pragma once

// The platform manager's generic part, beneath the device's own: the list
// of application event handlers, work scheduling, the dispatch of events and
// the stack's generic start. A template over the final class (static dispatch).

#include <stdlib.h>
#include <string.h>

#include <crypto/CHIPCryptoPAL.h>
#include <inet/UDPEndPoint.h>
#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CHIPDeviceEvent.h>
#include <platform/ConfigurationManager.h>
#include <platform/ConnectivityManager.h>
#include <platform/internal/PlatformManagerDecl.h>
#include <system/SystemLayer.h>

namespace chip {
namespace DeviceLayer {

/** The system layer of the device (LayerImplVorn). */
System::Layer& SystemLayer();

namespace Internal {

// ImplClass must derive from this template instantiated with itself, or the cast in Impl() is
// invalid. It supplies GetDelegate, PostEvent and PostBackgroundEvent.
template <class ImplClass>
class GenericPlatformManagerImpl {
protected:
    struct AppEventHandler {
        AppEventHandler* Next;
        EventHandlerFunct Handler;
        intptr_t Arg;
    };

    // Head of the list, whose entries are owned here. The list has no lock of its own, and
    // dispatch walks it with the stack lock held, so changes to it need that lock too.
    AppEventHandler* mAppEventHandlerList = nullptr;
    bool mMsgLayerWasActive = false;

    /** The stack's generic start, in order; the first failure is logged and returned. */
    CHIP_ERROR _InitChipStack() {
        mMsgLayerWasActive = false;

        // Comes before the steps that can fail, so that their errors can be logged with the
        // stack's own descriptions.
        RegisterCHIPLayerErrorFormatter();

        ReturnErrorOnFailure(Logged(InitEntropy(), "Entropy"));
        // Has to precede the UDP step, which is given this layer. A failure at any step returns at
        // once, and the later steps do not run.
        ReturnErrorOnFailure(Logged(SystemLayer().Init(), "SystemLayer"));
        ReturnErrorOnFailure(Logged(ConfigurationMgr().Init(), "Configuration Manager"));
        ReturnErrorOnFailure(Logged(UDPEndPointManager()->Init(SystemLayer()), "UDP"));
        ReturnErrorOnFailure(Logged(ConnectivityMgr().Init(), "Connectivity Manager"));
        return CHIP_NO_ERROR;
    }

    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
        // A pair already in the list counts as success and is not added twice, so one event does
        // not call it twice. The same function with a different argument is a separate entry.
        for (AppEventHandler* entry = mAppEventHandlerList; entry != nullptr; entry = entry->Next) {
            if (entry->Handler == handler && entry->Arg == arg) return CHIP_NO_ERROR;
        }
        AppEventHandler* entry = Platform::New<AppEventHandler>();
        VerifyOrReturnError(entry != nullptr, CHIP_ERROR_NO_MEMORY);
        entry->Next = mAppEventHandlerList;
        entry->Handler = handler;
        entry->Arg = arg;
        mAppEventHandlerList = entry;
        return CHIP_NO_ERROR;
    }

    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
        // Points at the pointer that leads to the current entry, so removing the head needs no
        // special case. After a removal, link stays put because it already leads to the next
        // entry.
        AppEventHandler** link = &mAppEventHandlerList;
        while (*link != nullptr) {
            AppEventHandler* entry = *link;
            if (entry->Handler == handler && entry->Arg == arg) {
                *link = entry->Next;
                Platform::Delete(entry);
            } else {
                link = &entry->Next;
            }
        }
    }

    void _HandleServerStarted() {
        PlatformManagerDelegate* delegate = Impl()->GetDelegate();
        if (delegate != nullptr) delegate->OnStartup(0);
    }

    void _HandleServerShuttingDown() {
        PlatformManagerDelegate* delegate = Impl()->GetDelegate();
        if (delegate != nullptr) delegate->OnShutDown();
    }

    CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
        ChipDeviceEvent event = WorkEvent(workFunct, arg);
        // Goes through the final class, which owns the queue. A failure is logged here and also
        // returned, and the function will not run.
        CHIP_ERROR status = Impl()->PostEvent(&event);
        if (status != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Failed to schedule work: %" CHIP_ERROR_FORMAT, status.Format());
        }
        return status;
    }

    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) {
        ChipDeviceEvent event = WorkEvent(workFunct, arg);
        CHIP_ERROR status = Impl()->PostBackgroundEvent(&event);
        if (status != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Failed to schedule background work: %" CHIP_ERROR_FORMAT,
                         status.Format());
        }
        return status;
    }

    /** One event, on the loop thread with the stack lock held. */
    void _DispatchEvent(const ChipDeviceEvent* event) {
        switch (event->Type) {
            case DeviceEventType::kNoOp:
                break;
            case DeviceEventType::kCallWorkFunct:
                event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
                break;
            case DeviceEventType::kChipLambdaEvent:
                event->LambdaEvent();
                break;
            default:
                // Runs before the application handlers, so they see connectivity state that
                // already takes this event into account. Work and lambda events reach neither.
                ConnectivityMgr().OnPlatformEvent(event);
                if (event->IsPublic()) DispatchEventToApplication(event);
                break;
        }
    }

    /** Every application handler, the most recently added first. A handler may remove itself. */
    void DispatchEventToApplication(const ChipDeviceEvent* event) {
        AppEventHandler* entry = mAppEventHandlerList;
        while (entry != nullptr) {
            // Read before the call, because a handler that removes itself frees its entry. A
            // handler added during the call goes to the head, behind this walk, and first sees the
            // next event.
            AppEventHandler* next = entry->Next;
            entry->Handler(event, entry->Arg);
            entry = next;
        }
    }

private:
    ImplClass* Impl() {
        return static_cast<ImplClass*>(this);
    }

    static ChipDeviceEvent WorkEvent(AsyncWorkFunct workFunct, intptr_t arg) {
        ChipDeviceEvent event;
        // Clears the whole event, so the parts that work does not use hold zeros instead of
        // leftover stack bytes.
        memset(&event, 0, sizeof event);
        event.Type = DeviceEventType::kCallWorkFunct;
        event.CallWorkFunct.WorkFunct = workFunct;
        event.CallWorkFunct.Arg = arg;
        return event;
    }

    /** err, logged as the failed start of what. */
    static CHIP_ERROR Logged(CHIP_ERROR err, const char* what) {
        // Hands err back unchanged, success included, so the call can sit inside
        // ReturnErrorOnFailure.
        if (err != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "%s initialization failed: %" CHIP_ERROR_FORMAT, what, err.Format());
        }
        return err;
    }

    /** Seeds the C library's pseudo-random generator from the stack's random source. */
    static CHIP_ERROR InitEntropy() {
        unsigned int seed = 0;
        // Fills every byte of the seed; if the random source fails, srand is not called and the
        // start of the stack ends here.
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof(seed)));
        srand(seed);
        return CHIP_NO_ERROR;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
