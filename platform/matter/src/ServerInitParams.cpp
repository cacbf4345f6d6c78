// The server's static resources on an ordinary device: its storage is the
// key-value store. Apart from the server so that a server over other
// storage does not bring the key-value store in.

#include <app/server/Server.h>

#include <lib/support/CodeUtils.h>
#include <platform/KeyValueStoreManager.h>

namespace chip {

CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    ReturnErrorOnFailure(
        mKvsPersistentStorageDelegate.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgr()));
    persistentStorageDelegate = &mKvsPersistentStorageDelegate;
    return CHIP_NO_ERROR;
}

}  // namespace chip
