#pragma once

// The device's key-value store for the stack.

#include <platform/internal/KeyValueStoreManagerDecl.h>

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
    friend class KeyValueStoreManager;
    friend KeyValueStoreManager& KeyValueStoreMgr();
    friend KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

public:
    /** The store's start-up, first in the platform start. */
    CHIP_ERROR Init();

private:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes);
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR _Delete(const char* key);

    static KeyValueStoreManagerImpl sInstance;
};

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

// The façade's inline dispatch needs this class complete.
#include <platform/KeyValueStoreManager.h>
