/*
 * Binds the public key-value calls to the device's store by casting to ImplClass and calling the
 * underscore method. Arguments and results pass through unchanged, so limits on keys and sizes are
 * the implementation's to enforce.
 */
#pragma once

// The key-value store façade: dispatch to the device's KeyValueStoreManagerImpl.

#include <platform/internal/KeyValueStoreManagerDecl.h>
#include <platform/hlx/KeyValueStoreManagerImpl.h>

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

// Same object as KeyValueStoreMgrImpl returns, typed as the base.
inline KeyValueStoreManager& KeyValueStoreMgr() {
    return KeyValueStoreManagerImpl::sInstance;
}

inline KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() {
    return KeyValueStoreManagerImpl::sInstance;
}

inline CHIP_ERROR KeyValueStoreManager::Get(const char* key, void* value, size_t value_size,
                                            size_t* read_bytes_size, size_t offset_bytes) {
    // read_bytes_size and offset_bytes go on as given, with no check for null or range at this
    // level.
    return static_cast<ImplClass*>(this)->_Get(key, value, value_size, read_bytes_size, offset_bytes);
}

inline CHIP_ERROR KeyValueStoreManager::Put(const char* key, const void* value, size_t value_size) {
    return static_cast<ImplClass*>(this)->_Put(key, value, value_size);
}

inline CHIP_ERROR KeyValueStoreManager::Delete(const char* key) {
    return static_cast<ImplClass*>(this)->_Delete(key);
}

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
