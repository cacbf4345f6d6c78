#pragma once

// The On/Off cluster's server on endpoint 1: the OnOff value and the
// commands that change it. OnOff and StartUpOnOff are persisted in the
// server's storage; at start the StartUpOnOff rule decides OnOff (Off: off,
// On: on, Toggle: the opposite of the stored value, null: the stored value).

#include <app-common/zap-generated/cluster-enums.h>
#include <app/data-model/Nullable.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/DataModelTypes.h>

class OnOffServer {
public:
    static OnOffServer& Instance();

    /** Loads the persisted values from storage and applies StartUpOnOff (the change hook may fire).
     * Called by Server::Init. */
    CHIP_ERROR Init(chip::PersistentStorageDelegate* storage);
    /** Forgets the storage (server shut-down); values stay readable. */
    void Shutdown();

    /** 0x2F for an endpoint without the cluster. */
    CHIP_ERROR getOnOffValue(chip::EndpointId endpoint, bool* currValue);
    /** Off (0x00), On (0x01) or Toggle (0x02); anything else 0x2F. The value is stored and the change hook
     * called only when it changes. */
    CHIP_ERROR setOnOffValue(chip::EndpointId endpoint, chip::CommandId command, bool initiatedByLevelChange);

    // The attribute store's side, used by the accessors.
    CHIP_ERROR SetOnOffAttribute(chip::EndpointId endpoint, bool value);
    CHIP_ERROR GetStartUpOnOff(
        chip::EndpointId endpoint,
        chip::app::DataModel::Nullable<chip::app::Clusters::OnOff::StartUpOnOffEnum>& value);
    CHIP_ERROR SetStartUpOnOff(
        chip::EndpointId endpoint,
        const chip::app::DataModel::Nullable<chip::app::Clusters::OnOff::StartUpOnOffEnum>& value);
    bool GlobalSceneControl() const {
        return mGlobalSceneControl;
    }
    uint16_t OnTime() const {
        return mOnTime;
    }
    uint16_t OffWaitTime() const {
        return mOffWaitTime;
    }

private:
    OnOffServer() = default;

    chip::PersistentStorageDelegate* mStorage = nullptr;
    bool mOnOff = false;
    bool mGlobalSceneControl = true;
    uint16_t mOnTime = 0;
    uint16_t mOffWaitTime = 0;
    chip::app::DataModel::Nullable<chip::app::Clusters::OnOff::StartUpOnOffEnum> mStartUpOnOff;
};
