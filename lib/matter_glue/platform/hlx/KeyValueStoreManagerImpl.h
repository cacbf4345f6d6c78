#pragma once

// The device's key-value store for the stack: text keys, binary values, in
// 255 slots of the configuration store found through a map from a 16-bit
// hash of the key to the slot. A slot holds the key text without its
// terminator, then the value. The map (255 little-endian hashes, 0 = free)
// lives in memory and is written whole to its own object.
//
// A slot does not say where its key ends, so a key that starts another key
// of the same hash ("a" and "aiph") would read that key's slot. A second
// object beside the map keeps each slot's key length; a lookup skips slots of
// another length. Slots from before it (length 0, not known) are compared by
// the key text alone, as they always were.

#include <stddef.h>
#include <stdint.h>

#include <platform/internal/KeyValueStoreManagerDecl.h>

namespace chip {
namespace System {
class Layer;
}
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
    friend class KeyValueStoreManager;
    friend KeyValueStoreManager& KeyValueStoreMgr();
    friend KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr uint32_t kMapSaveDelayMs = 2000;

    /** The store's start-up, first in the platform start: configuration store, migrations, the map,
     * the cleanup thread. */
    CHIP_ERROR Init();

    /** Deletes the map and every slot and forgets the map (factory reset, a failed migration). */
    void ErasePartition();
    /** Converts the old text-keyed map (migration 1). */
    void KvsMapMigration();

    /** Finds key's slot; with slotNeeded, the first free slot for a new key. */
    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvmKey,
                               bool slotNeeded = false) const;
    static bool IsValidKvsNvm3Key(uint32_t nvmKey);
    static uint16_t hashKvsKeyString(const char* key);

    void ScheduleKeyMapSave();
    /** Writes the map now; the write's result (the flash keeps the old map when it failed). */
    CHIP_ERROR ForceKeyMapSave();
    static void OnScheduledKeyMapSave(System::Layer* systemLayer, void* appState);
    static void KvsKeyMapCleanup(void* argument);

private:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes);
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR _Delete(const char* key);

    static uint32_t SlotKey(size_t index);
    static size_t SlotIndex(uint32_t nvmKey);

    CHIP_ERROR SetKeyLength(size_t index, size_t keyLen);

    uint16_t mKvsKeyMap[kMaxEntries];
    uint8_t mKeyLengths[kMaxEntries];

    static KeyValueStoreManagerImpl sInstance;
};

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

// The façade's inline dispatch needs this class complete.
#include <platform/KeyValueStoreManager.h>
