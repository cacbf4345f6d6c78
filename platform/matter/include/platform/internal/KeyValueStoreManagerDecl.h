#pragma once

// Declarations of KeyValueStoreManager; the inline dispatch is in <platform/KeyValueStoreManager.h>, which
// the implementation's header and every user reach.

// The stack's key-value store (text keys, binary values), a façade over the
// device's KeyValueStoreManagerImpl (static dispatch).

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl;

class KeyValueStoreManager {
    using ImplClass = KeyValueStoreManagerImpl;

public:
    /** Reads up to value_size bytes of the value from offset_bytes on. */
    CHIP_ERROR Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                   size_t offset_bytes = 0);
    CHIP_ERROR Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR Delete(const char* key);

protected:
    KeyValueStoreManager() = default;
    ~KeyValueStoreManager() = default;
    KeyValueStoreManager(const KeyValueStoreManager&) = delete;
    KeyValueStoreManager& operator=(const KeyValueStoreManager&) = delete;
};

KeyValueStoreManager& KeyValueStoreMgr();
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
