// The device's Matter server: storage, fabrics, the commissioning window,
// the fail-safe, On/Off on endpoint 1, and the factory reset.

#include <app/server/Server.h>

#include <app/clusters/on-off-server/on-off-server.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>
#include <platform/PlatformManager.h>

namespace chip {

// Ties the device's Matter parts together in one static server: it starts them in order, stops
// them, reacts to platform events, finishes commissioning and runs the factory reset. The platform
// callbacks are static and reach their state through sServer. A commissioning attempt ends in one
// of two ways: CompleteCommissioning adds the fabric and disarms the fail-safe, or the fail-safe
// expires and its event ends the passcode session. Init must succeed before commissioning can
// complete.
Server Server::sServer;

CHIP_ERROR Server::Init(const ServerInitParams& initParams) {
    // A second Init needs a Shutdown in between.
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(initParams.persistentStorageDelegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    ChipLogProgress(AppServer, "Server initializing...");

    mDeviceStorage = initParams.persistentStorageDelegate;
    mOperationalServicePort = initParams.operationalServicePort;
    mUserDirectedCommissioningPort = initParams.userDirectedCommissioningPort;
    mDnssdRestarts = 0;

    // Each step runs only if the ones before it succeeded, so err keeps the first failure. The
    // event handler is added last, so a failed start leaves no handler registered.
    CHIP_ERROR err = mFabrics.Init(mDeviceStorage);
    if (err == CHIP_NO_ERROR) err = mCommissioningWindowManager.Init(this);
    if (err == CHIP_NO_ERROR) err = OnOffServer::Instance().Init(mDeviceStorage);
    if (err == CHIP_NO_ERROR) err = DeviceLayer::PlatformMgr().AddEventHandler(OnPlatformEvent, 0);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Server init failed: %" CHIP_ERROR_FORMAT, err.Format());
        mCommissioningWindowManager.Shutdown();
        mFabrics.Shutdown();
        mDeviceStorage = nullptr;
        return err;
    }
    // Set before the hook is called, so application code there can already use calls that need an
    // initialized server.
    mInitialized = true;
    // This server runs no transport: the ports are kept for the parameters' sake, and nothing binds them.
    ChipLogProgress(AppServer,
                    "Server started without transport: UDP ports %u and %u not bound (fabrics: %u)",
                    mOperationalServicePort, mUserDirectedCommissioningPort, mFabrics.FabricCount());
    DeviceLayer::PlatformMgr().HandleServerStarted();
    ServerStartedHook(*this);
    return CHIP_NO_ERROR;
}

// Does nothing by default; the application replaces it at link time with an ordinary definition of
// the same name.
__attribute__((weak)) void ServerStartedHook(Server& server) {
    (void)server;
}

void Server::Shutdown() {
    if (!mInitialized) return;
    // Removed first, so no platform event reaches the parts while they are being shut down. The
    // handler and argument must match those given to AddEventHandler.
    DeviceLayer::PlatformMgr().RemoveEventHandler(OnPlatformEvent, 0);
    mFailSafeContext.DisarmFailSafe();
    mCommissioningWindowManager.Shutdown();
    OnOffServer::Instance().Shutdown();
    mFabrics.Shutdown();
    mDeviceStorage = nullptr;
    mInitialized = false;
}

void Server::OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg) {
    (void)arg;
    // The stand-in for the DNS-SD server: a restart is counted, nothing is advertised.
    if (event->Type == DeviceLayer::DeviceEventType::kDnssdRestartNeeded) {
        sServer.mDnssdRestarts++;
        ChipLogProgress(Discovery, "DNS-SD restart %u", static_cast<unsigned>(sServer.mDnssdRestarts));
    } else if (event->Type == DeviceLayer::DeviceEventType::kFailSafeTimerExpired) {
        // Commissioning failed: the passcode session that armed the fail-safe ends with it.
        sServer.mCommissioningWindowManager.ExpirePaseSession();
    }
}

// Hands the reset to the platform's work queue instead of running it in the caller, so a normal
// return does not mean that anything has been erased yet.
void Server::ScheduleFactoryReset() {
    CHIP_ERROR err = DeviceLayer::PlatformMgr().ScheduleWork(FactoryReset, 0);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Factory reset not scheduled: %" CHIP_ERROR_FORMAT, err.Format());
    }
}

void Server::FactoryReset(intptr_t arg) {
    (void)arg;
    // Logged before the deletion, while the count still tells how many fabrics there were.
    ChipLogProgress(AppServer, "Factory reset: deleting %u fabrics", sServer.mFabrics.FabricCount());
    // Disarmed before the rest, so the timer cannot expire on a commissioning attempt that the
    // reset is ending anyway.
    sServer.mFailSafeContext.DisarmFailSafe();
    sServer.mCommissioningWindowManager.CloseCommissioningWindow();
    sServer.mCommissioningWindowManager.ExpirePaseSession();
    sServer.mFabrics.DeleteAllFabrics();
    DeviceLayer::PlatformMgr().HandleServerShuttingDown();
    const CHIP_ERROR err = DeviceLayer::ConfigurationMgr().InitiateFactoryReset();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Factory reset not started: %" CHIP_ERROR_FORMAT, err.Format());
    }
}

// Ends a commissioning attempt with success. It needs an initialized server, an active passcode
// session and an armed fail-safe, and returns CHIP_ERROR_INCORRECT_STATE if one of them is
// missing.
CHIP_ERROR Server::CompleteCommissioning(VendorId vendorId, FabricId fabricId, NodeId nodeId,
                                         FabricIndex* outFabricIndex) {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mCommissioningWindowManager.IsPaseSessionActive(), CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mFailSafeContext.IsFailSafeArmed(), CHIP_ERROR_INCORRECT_STATE);
    FabricIndex index = kUndefinedFabricIndex;
    // If the fabric cannot be added, the fail-safe stays armed and the session open, so the
    // attempt can be repeated until the timer expires.
    ReturnErrorOnFailure(mFabrics.AddNewFabric(vendorId, fabricId, nodeId, &index));
    // Once the fabric exists the timer must not run out, or its expiry would be posted as a failed
    // commissioning.
    mFailSafeContext.DisarmFailSafe();
    mCommissioningWindowManager.ExpirePaseSession();

    DeviceLayer::ChipDeviceEvent event = {};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
    event.CommissioningComplete.nodeId = nodeId;
    event.CommissioningComplete.fabricIndex = index;
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    // The fabric is already in place, so a lost event is logged and the call still succeeds.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "CommissioningComplete not posted: %" CHIP_ERROR_FORMAT, err.Format());
    }
    // The caller may pass null if it does not need the index; on an error return it is left
    // unwritten.
    if (outFabricIndex != nullptr) *outFabricIndex = index;
    return CHIP_NO_ERROR;
}

}  // namespace chip
