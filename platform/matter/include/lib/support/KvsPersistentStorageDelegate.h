/*
 * Forwards each storage call to a KeyValueStoreManager and returns that manager's result. Init
 * must come first: until it has stored a manager, the calls return CHIP_ERROR_INCORRECT_STATE. The
 * manager is held as a plain pointer and never deleted here, so it must outlive its use through
 * this object.
 */
#pragma once

// The server's persistent storage on the device's key-value store.

#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <platform/KeyValueStoreManager.h>

namespace chip {

class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvsManager) {
        if (kvsManager == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
        mKvsManager = kvsManager;
        return CHIP_NO_ERROR;
    }

    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        if (mKvsManager == nullptr) return CHIP_ERROR_INCORRECT_STATE;
        if (buffer == nullptr && size != 0) return CHIP_ERROR_INVALID_ARGUMENT;
        // The manager counts in size_t, the interface in uint16_t, so a local carries the count.
        // size is overwritten on failure too; set it to the buffer's size again before another
        // try.
        size_t read = 0;
        CHIP_ERROR err = mKvsManager->Get(key, buffer, size, &read);
        size = static_cast<uint16_t>(read);
        return err;
    }

    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        if (mKvsManager == nullptr) return CHIP_ERROR_INCORRECT_STATE;
        return mKvsManager->Put(key, value, size);
    }

    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        if (mKvsManager == nullptr) return CHIP_ERROR_INCORRECT_STATE;
        return mKvsManager->Delete(key);
    }

private:
    DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvsManager = nullptr;
};

}  // namespace chip
