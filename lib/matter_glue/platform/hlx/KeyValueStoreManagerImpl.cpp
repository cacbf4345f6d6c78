// The stack's key-value store on the configuration store: 255 slots found
// through an in-memory map of 16-bit key hashes, the map saved whole.

#include <platform/hlx/KeyValueStoreManagerImpl.h>

#include <string.h>

#include <mbedtls/sha256.h>

#include "check.h"
#include "kernel.h"
#include "thread.h"

#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CHIPDeviceLayer.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/SilabsConfig.h>

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

using Internal::SilabsConfig;

KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;

namespace {

constexpr uint32_t kCleanupStackBytes = 2048;
// How often the cleanup thread looks whether the platform start has made the stack lock.
constexpr uint32_t kLockPollTicks = 10;

// The old map: 120 entries of a terminated key of up to 32 characters, entry i for slot i.
constexpr size_t kOldMapEntries = 120;
constexpr size_t kOldMapEntryBytes = 33;
constexpr size_t kOldMapBytes = kOldMapEntries * kOldMapEntryBytes;

void CleanupThreadStateChanged(VornThread* thread, VornThreadState state, void* context) {
    (void)context;
    if (state == VornThreadStateStopped) vorn_thread_free(thread);
}

int32_t CleanupThreadEntry(void* context) {
    KeyValueStoreManagerImpl::KvsKeyMapCleanup(context);
    return 0;
}

}  // namespace

uint32_t KeyValueStoreManagerImpl::SlotKey(size_t index) {
    return SilabsConfig::kConfigKey_KvsFirstKeySlot + static_cast<uint32_t>(index);
}

size_t KeyValueStoreManagerImpl::SlotIndex(uint32_t nvmKey) {
    return nvmKey - SilabsConfig::kConfigKey_KvsFirstKeySlot;
}

bool KeyValueStoreManagerImpl::IsValidKvsNvm3Key(uint32_t nvmKey) {
    return nvmKey >= SilabsConfig::kConfigKey_KvsFirstKeySlot &&
           nvmKey <= SilabsConfig::kConfigKey_KvsLastKeySlot;
}

uint16_t KeyValueStoreManagerImpl::hashKvsKeyString(const char* key) {
    uint8_t digest[32];
    vorn_check(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(key), strlen(key), digest, 0) == 0);
    // The first non-zero little-endian word, sliding one byte at a time.
    for (size_t offset = 0; offset + 1 < sizeof digest; ++offset) {
        const uint16_t word = static_cast<uint16_t>(digest[offset] | digest[offset + 1] << 8);
        if (word != 0) return word;
    }
    return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    ReturnErrorOnFailure(SilabsConfig::Init());
    (void)Internal::MigrationManager::applyMigrations();

    memset(mKvsKeyMap, 0, sizeof mKvsKeyMap);
    memset(mKeyLengths, 0, sizeof mKeyLengths);
    size_t stored = 0;
    if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsStringKeyMap, stored) &&
        stored > sizeof mKvsKeyMap) {
        // A map longer than the new one is the old format, whatever the migration counter says: the
        // conversion ran once and its save did not land. It is converted again (which leaves the new
        // map in memory, saved or not), and only a map that cannot be read erases the partition.
        KvsMapMigration();
    } else {
        size_t read = 0;
        CHIP_ERROR err =
            SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                             reinterpret_cast<uint8_t*>(mKvsKeyMap), sizeof mKvsKeyMap, read);
        if (err != CHIP_NO_ERROR && err != CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) return err;
        // Lengths that cannot be read are only not known: those slots are compared as they always were.
        err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsKeyLengths, mKeyLengths,
                                               sizeof mKeyLengths, read);
        if (err != CHIP_NO_ERROR || read != sizeof mKeyLengths) memset(mKeyLengths, 0, sizeof mKeyLengths);
    }

    VornThread* cleanup =
        vorn_thread_alloc_ex("KvsKeyMapCleanupTask", kCleanupStackBytes, CleanupThreadEntry, nullptr);
    vorn_thread_set_priority(cleanup, VornThreadPriorityLowest);
    vorn_thread_set_state_callback(cleanup, CleanupThreadStateChanged);
    vorn_thread_start(cleanup);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvmKey,
                                                     bool slotNeeded) const {
    const size_t keyLen = strlen(key);
    uint8_t* stored = nullptr;
    bool haveFree = false;
    uint32_t freeKey = 0;
    for (size_t i = 0; i < kMaxEntries; ++i) {
        const uint32_t slot = SlotKey(i);
        if (mKvsKeyMap[i] == hash && (mKeyLengths[i] == 0 || mKeyLengths[i] == keyLen)) {
            // Several keys may share a hash: the key text at the front of the slot decides.
            if (stored == nullptr) {
                stored = static_cast<uint8_t*>(Platform::MemoryCalloc(1, keyLen + 1));
                vorn_check(stored != nullptr);
            }
            memset(stored, 0, keyLen + 1);
            size_t got = 0;
            if (!SilabsConfig::ConfigValueExists(slot)) {
                ChipLogError(DeviceLayer,
                             "Key Hash with no associated NVM3 entry - potential Shadow key detected");
            }
            (void)SilabsConfig::ReadConfigValueBin(slot, stored, keyLen, got, 0);
            if (got == keyLen && memcmp(stored, key, keyLen) == 0) {
                Platform::MemoryFree(stored);
                nvmKey = slot;
                return CHIP_NO_ERROR;
            }
        }
        if (slotNeeded && !haveFree && mKvsKeyMap[i] == 0) {
            haveFree = true;
            freeKey = slot;
        }
    }
    if (stored != nullptr) Platform::MemoryFree(stored);
    if (!slotNeeded) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    if (!haveFree) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    nvmKey = freeKey;
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size,
                                          size_t* read_bytes_size, size_t offset_bytes) {
    if (read_bytes_size != nullptr) *read_bytes_size = 0;
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t slot = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), slot));

    size_t copied = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(slot, static_cast<uint8_t*>(value), value_size, copied,
                                                      strlen(key) + offset_bytes);
    if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    if (read_bytes_size != nullptr) *read_bytes_size = copied;
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint16_t hash = hashKvsKeyString(key);
    uint32_t slot = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, slot, true));

    const size_t keyLen = strlen(key);
    uint8_t* object = static_cast<uint8_t*>(Platform::MemoryAlloc(keyLen + value_size + 1));
    vorn_check(object != nullptr);
    memcpy(object, key, keyLen);
    if (value_size > 0) memcpy(object + keyLen, value, value_size);
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(slot, object, keyLen + value_size);
    Platform::MemoryFree(object);
    ReturnErrorOnFailure(err);

    const size_t index = SlotIndex(slot);
    // Before the map: a length saved for a slot the map does not list yet is never looked at. A new key
    // whose length did not reach flash is refused (its slot stays free); an old one stays as it was.
    err = SetKeyLength(index, keyLen);
    if (mKvsKeyMap[index] == 0) {
        ReturnErrorOnFailure(err);
        // A new key: its slot is on flash already, and a map that forgot it would leave the value
        // unreachable after a restart and its slot free for the next new key. Save now. A save that
        // failed left the flash's map without the key: the put fails, and the slot stays free (its
        // object is overwritten by the next new key there).
        mKvsKeyMap[index] = hash;
        err = ForceKeyMapSave();
        if (err != CHIP_NO_ERROR) mKvsKeyMap[index] = 0;
        return err;
    }
    mKvsKeyMap[index] = hash;
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t slot = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), slot));
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(slot));
    // A restart before the save is harmless: the next start's cleanup drops the entry.
    mKvsKeyMap[SlotIndex(slot)] = 0;
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::ErasePartition() {
    for (uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap;
         key <= SilabsConfig::kConfigKey_KvsLastKeySlot; ++key) {
        (void)SilabsConfig::ClearConfigValue(key);
    }
    // The lengths object may stay: a length is only looked at for a slot the map lists, and a new key
    // saves its length before its map entry.
    memset(mKvsKeyMap, 0, sizeof mKvsKeyMap);
    memset(mKeyLengths, 0, sizeof mKeyLengths);
}

CHIP_ERROR KeyValueStoreManagerImpl::SetKeyLength(size_t index, size_t keyLen) {
    // Keys longer than a byte can say stay "not known" and are compared by their text.
    const uint8_t length = keyLen <= UINT8_MAX ? static_cast<uint8_t>(keyLen) : 0;
    const uint8_t previous = mKeyLengths[index];
    if (previous == length) return CHIP_NO_ERROR;
    mKeyLengths[index] = length;
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsKeyLengths, mKeyLengths,
                                                       sizeof mKeyLengths);
    // Flash may still hold another key's length for this slot: that one must not come back with a
    // map entry after a restart.
    if (err != CHIP_NO_ERROR) mKeyLengths[index] = previous;
    return err;
}

void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    (void)SystemLayer().StartTimer(System::Clock::Milliseconds32(kMapSaveDelayMs), OnScheduledKeyMapSave,
                                   nullptr);
}

CHIP_ERROR KeyValueStoreManagerImpl::ForceKeyMapSave() {
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                             reinterpret_cast<const uint8_t*>(mKvsKeyMap), sizeof mKvsKeyMap);
}

void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer* systemLayer, void* appState) {
    (void)systemLayer;
    (void)appState;
    // A failed delayed save loses nothing: it only drops deleted keys, which the next start's cleanup
    // drops too.
    (void)sInstance.ForceKeyMapSave();
}

void KeyValueStoreManagerImpl::KvsKeyMapCleanup(void* argument) {
    (void)argument;
    // The platform start makes the stack lock after this thread has started; until then the lock
    // test answers "held" for every thread.
    while (PlatformMgr().IsChipStackLockedByCurrentThread()) vorn_delay_tick(kLockPollTicks);

    // The scan runs under the lock: a delete and a put of another key into the same slot between
    // the look at the slot and the clearing would otherwise lose the new key's entry.
    PlatformMgr().LockChipStack();
    bool cleared = false;
    for (size_t i = 0; i < kMaxEntries; ++i) {
        if (sInstance.mKvsKeyMap[i] != 0 && !SilabsConfig::ConfigValueExists(SlotKey(i))) {
            sInstance.mKvsKeyMap[i] = 0;
            cleared = true;
        }
    }
    if (cleared) (void)sInstance.ForceKeyMapSave();
    PlatformMgr().UnlockChipStack();
}

void KeyValueStoreManagerImpl::KvsMapMigration() {
    uint8_t* oldMap = static_cast<uint8_t*>(Platform::MemoryCalloc(1, kOldMapBytes));
    vorn_check(oldMap != nullptr);
    size_t read = 0;
    size_t stored = 0;
    // An old map is whole 33-byte entries and never the new map's 510 bytes: a new map here means a
    // restart came after the conversion and before the migration counter was stored.
    if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsStringKeyMap, stored) &&
        stored == sizeof mKvsKeyMap) {
        Platform::MemoryFree(oldMap);
        return;
    }
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap, oldMap,
                                                      kOldMapBytes, read);
    if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        Platform::MemoryFree(oldMap);
        return;
    }
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %" CHIP_ERROR_FORMAT,
                     err.Format());
        ErasePartition();
        Platform::MemoryFree(oldMap);
        return;
    }

    memset(mKvsKeyMap, 0, sizeof mKvsKeyMap);
    memset(mKeyLengths, 0, sizeof mKeyLengths);
    for (size_t i = 0; i < kOldMapEntries; ++i) {
        char* entry = reinterpret_cast<char*>(oldMap + i * kOldMapEntryBytes);
        if (entry[0] == '\0') continue;
        entry[kOldMapEntryBytes - 1] = '\0';  // a damaged entry stops at its last byte
        const uint32_t slot = SlotKey(i);
        size_t valueLen = 0;
        if (!SilabsConfig::ConfigValueExists(slot, valueLen)) continue;
        const size_t keyLen = strlen(entry);
        uint8_t* object = static_cast<uint8_t*>(Platform::MemoryAlloc(keyLen + valueLen + 1));
        vorn_check(object != nullptr);
        memcpy(object, entry, keyLen);
        size_t got = 0;
        err = SilabsConfig::ReadConfigValueBin(slot, object + keyLen, valueLen, got);
        if (err == CHIP_NO_ERROR) err = SilabsConfig::WriteConfigValueBin(slot, object, keyLen + got);
        Platform::MemoryFree(object);
        // A slot that could not be rewritten (a key and value over the largest object) stays out of
        // the map rather than counting as used for ever while reading as nothing.
        if (err == CHIP_NO_ERROR) {
            mKvsKeyMap[i] = hashKvsKeyString(entry);
            mKeyLengths[i] = keyLen <= UINT8_MAX ? static_cast<uint8_t>(keyLen) : 0;
        }
    }
    Platform::MemoryFree(oldMap);
    (void)SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsKeyLengths, mKeyLengths,
                                            sizeof mKeyLengths);
    // Unsaved, the old map stays and the next start converts it again.
    (void)ForceKeyMapSave();
}

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
