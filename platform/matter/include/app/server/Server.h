#pragma once

// The Matter server of the device: its persistent storage, the fabric
// table, the commissioning window, the fail-safe and the clusters of the
// data model (On/Off and Identify on endpoint 1). The stack's protocols
// (secure channel, messaging, interaction model, DNS-SD) are not run here:
// DNS-SD restarts are counted, and a controller drives the rest through the
// calls below on the Matter thread.

#include <stdint.h>

#include <app/FailSafeContext.h>
#include <app/server/CommissioningWindowManager.h>
#include <credentials/FabricTable.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/KvsPersistentStorageDelegate.h>
#include <platform/CHIPDeviceEvent.h>

namespace chip {

constexpr uint16_t CHIP_PORT = 5540;
constexpr uint16_t CHIP_UDC_PORT = 5550;

struct ServerInitParams {
    ServerInitParams() = default;
    virtual ~ServerInitParams() = default;
    ServerInitParams(const ServerInitParams&) = delete;
    ServerInitParams& operator=(const ServerInitParams&) = delete;

    uint16_t operationalServicePort = CHIP_PORT;
    uint16_t userDirectedCommissioningPort = CHIP_UDC_PORT;
    /** The server's storage (fabrics, attribute values, user labels). Required. */
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
};

/** The parameters of an ordinary device: storage on the key-value store. */
struct CommonCaseDeviceServerInitParams : public ServerInitParams {
    /** Makes the resources the server needs before Init: the storage delegate over KeyValueStoreMgr(). */
    virtual CHIP_ERROR InitializeStaticResourcesBeforeServerInit();

private:
    KvsPersistentStorageDelegate mKvsPersistentStorageDelegate;
};

class Server {
public:
    static Server& GetInstance() {
        return sServer;
    }

    /** Loads the fabric table, starts On/Off on endpoint 1 (StartUpOnOff applied to the stored OnOff; the
     * change hook may fire), registers the DNS-SD restart handler, tells the platform the server started.
     * 0x03 when already running, 0x2F without storage. */
    CHIP_ERROR Init(const ServerInitParams& initParams);
    void Shutdown();
    bool IsInitialized() const {
        return mInitialized;
    }

    /** Queues on the Matter thread: delete every fabric (each reaching OnFabricRemoved after the count
     * dropped), announce the shut-down to the platform, ConfigurationMgr().InitiateFactoryReset(). The
     * device does not restart. */
    void ScheduleFactoryReset();

    FabricTable& GetFabricTable() {
        return mFabrics;
    }
    CommissioningWindowManager& GetCommissioningWindowManager() {
        return mCommissioningWindowManager;
    }
    app::FailSafeContext& GetFailSafeContext() {
        return mFailSafeContext;
    }
    PersistentStorageDelegate& GetPersistentStorage() {
        return *mDeviceStorage;
    }
    uint16_t GetSecuredPort() const {
        return mOperationalServicePort;
    }
    uint16_t GetUserDirectedCommissioningPort() const {
        return mUserDirectedCommissioningPort;
    }
    /** DNS-SD restarts asked for (DnssdRestartNeeded events) since Init. */
    uint32_t GetDnssdRestartCount() const {
        return mDnssdRestarts;
    }

    /** Commissioning complete: adds a fabric, disarms the fail-safe, ends the passcode session and posts
     * CommissioningComplete. 0x03 without a passcode session or an armed fail-safe. */
    CHIP_ERROR CompleteCommissioning(VendorId vendorId, FabricId fabricId, NodeId nodeId,
                                     FabricIndex* outFabricIndex);

private:
    static void OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
    static void FactoryReset(intptr_t arg);

    static Server sServer;

    bool mInitialized = false;
    PersistentStorageDelegate* mDeviceStorage = nullptr;
    uint16_t mOperationalServicePort = CHIP_PORT;
    uint16_t mUserDirectedCommissioningPort = CHIP_UDC_PORT;
    FabricTable mFabrics;
    CommissioningWindowManager mCommissioningWindowManager;
    app::FailSafeContext mFailSafeContext;
    uint32_t mDnssdRestarts = 0;
};

/** Called on the Matter thread at the end of a successful Server::Init. Does nothing; the simulator's test
 * controller, which drives the server in place of a commissioner, defines it to learn that the server runs.
 */
void ServerStartedHook(Server& server);

}  // namespace chip
