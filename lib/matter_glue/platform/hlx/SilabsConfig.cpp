// The typed configuration store over the object store, and the migrations
// of values written by earlier firmware.

#include <platform/hlx/SilabsConfig.h>

#include <string.h>

#include "check.h"
#include "nvm.h"
#include "record.h"

#include <lib/support/CodeUtils.h>
#include <platform/hlx/KeyValueStoreManagerImpl.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

namespace {

// The object-store handle behind the accessors below, which reach it through Store(). It stays
// null until Init() runs, so Init() has to come before any read, write or migration.
Nvm* sNvm = nullptr;

Nvm* Store() {
    vorn_check(sNvm != nullptr);  // Init runs first, in the key-value store's start
    return sNvm;
}

// Reads a number whose stored size must equal sizeof(T) exactly; there is no widening or
// narrowing. A two-byte object read as uint32_t gives CHIP_ERROR_INVALID_ARGUMENT. The read goes
// into a local first, so val keeps the caller's value on every failure.
template <typename T>
CHIP_ERROR ReadNumber(SilabsConfig::Key key, T& val) {
    if (!SilabsConfig::ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    size_t size = 0;
    if (!nvm_exists(Store(), key, &size)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    if (size != sizeof(T)) return CHIP_ERROR_INVALID_ARGUMENT;
    // Stored little-endian, the processor's own order on both builds.
    T value;
    if (!nvm_read(Store(), key, &value, sizeof value)) return CHIP_ERROR_INTERNAL;
    val = value;
    return CHIP_NO_ERROR;
}

// T alone fixes the size of the stored object, so the overload a caller writes with must be of the
// same width as the one it later reads with.
template <typename T>
CHIP_ERROR WriteNumber(SilabsConfig::Key key, T val) {
    if (!SilabsConfig::ValidConfigKey(key)) return CHIP_ERROR_INVALID_ARGUMENT;
    return nvm_write(Store(), key, &val, sizeof val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Adding an index of 0 to 255 gives 0x87400 to 0x874FF, which ValidConfigKey accepts throughout.
// Index 3 lands on kConfigKey_MigrationCounter, which is kept as a data object and not as a
// counter.
SilabsConfig::Key CounterKey(uint8_t counterIdx) {
    return SilabsConfig::kMinConfigKey_MatterCounter + counterIdx;
}

}  // namespace

CHIP_ERROR SilabsConfig::Init() {
    sNvm = static_cast<Nvm*>(vorn_record_open("nvm"));
    return CHIP_NO_ERROR;
}

// Accepts 0x87200 to 0x876FF, from the factory keys through the extended key-value range, and also
// any key below 0x10000. A key such as 0x87100 falls between the two ranges and is refused.
bool SilabsConfig::ValidConfigKey(Key key) {
    return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000;
}

bool SilabsConfig::ConfigValueExists(Key key) {
    return nvm_exists(Store(), key, nullptr);
}

bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) {
    return nvm_exists(Store(), key, &dataLen);
}

// Clearing an absent key succeeds, so callers may clear without checking first. FactoryResetConfig
// relies on this to walk over unused ids.
CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
    if (!nvm_exists(Store(), key, nullptr)) return CHIP_NO_ERROR;
    return nvm_delete(Store(), key) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// A bool is kept as one byte. It is read as uint8_t and compared with zero, so any nonzero byte
// becomes a proper true; val is unchanged on failure.
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t byte = 0;
    ReturnErrorOnFailure(ReadNumber(key, byte));
    val = byte != 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& val) {
    return ReadNumber(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& val) {
    return ReadNumber(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& val) {
    return ReadNumber(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool val) {
    return WriteNumber(key, static_cast<uint8_t>(val ? 1 : 0));
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t val) {
    return WriteNumber(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t val) {
    return WriteNumber(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t val) {
    return WriteNumber(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    outLen = 0;
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    size_t stored = 0;
    if (!nvm_exists(Store(), key, &stored)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    // WriteConfigValueStr never leaves a zero-length object, because it stores the empty text as
    // one byte, so size 0 is not taken as a string.
    if (stored == 0) return CHIP_ERROR_INVALID_STRING_LENGTH;

    // One stored zero byte is the empty string.
    uint8_t first = 0;
    if (stored == 1) {
        if (!nvm_read(Store(), key, &first, 1)) return CHIP_ERROR_INTERNAL;
    }
    // A single byte is ambiguous until it is read: a stored 0x00 gives length 0, while a stored
    // 'a' gives length 1.
    const size_t textLen = stored == 1 && first == 0 ? 0 : stored;
    // Without a buffer this is a length query. The length leaves out the terminator, so the caller
    // must allocate outLen + 1 bytes.
    if (buf == nullptr) {
        outLen = textLen;
        return CHIP_NO_ERROR;
    }
    // The text needs room for its terminator; the empty string fits any buffer of one byte.
    if (textLen >= bufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // The check above leaves room for the terminator: "abc" is stored as 3 bytes and needs bufSize
    // 4 or more. The empty text skips the read, so its stored zero byte is not counted as text.
    if (textLen > 0 && !nvm_read(Store(), key, buf, textLen)) return CHIP_ERROR_INTERNAL;
    buf[textLen] = '\0';
    outLen = textLen;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                            size_t offset) {
    outLen = 0;
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    size_t stored = 0;
    if (!nvm_exists(Store(), key, &stored)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    // With no buffer the call only tests that the key exists; outLen stays 0 and does not give the
    // size.
    if (buf == nullptr) return CHIP_NO_ERROR;
    // An offset at or past the end leaves nothing to read.
    const size_t available = offset < stored ? stored - offset : 0;
    // With 10 bytes stored, offset 4 and bufSize 4, 6 bytes are available and 4 are read. The
    // result is CHIP_ERROR_BUFFER_TOO_SMALL, yet buf and outLen are valid; a second call at offset
    // 8 returns the last 2 bytes with success.
    const size_t count = available < bufSize ? available : bufSize;
    if (count > 0 && !nvm_read_partial(Store(), key, buf, offset, count)) return CHIP_ERROR_INTERNAL;
    outLen = count;
    return available > count ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    // A null string writes nothing and still reports success; a value already stored stays as it
    // was.
    if (str == nullptr) return CHIP_NO_ERROR;
    // An explicit length is used as given, so str then needs no terminator. With length 0 it must
    // have one, since strlen measures it.
    if (strLen == 0) strLen = strlen(str);
    static const uint8_t kEmpty = 0;
    const void* data = strLen == 0 ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(str);
    const size_t size = strLen == 0 ? 1 : strLen;
    return nvm_write(Store(), key, data, size) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    // A null pointer is accepted only together with length 0, which stores an empty object.
    if (data == nullptr && dataLen != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    // The object store wants a buffer even for an empty object.
    static const uint8_t kNothing = 0;
    return nvm_write(Store(), key, data != nullptr ? data : &kNothing, dataLen) ? CHIP_NO_ERROR
                                                                                : CHIP_ERROR_INTERNAL;
}

// Counters go through the object store's own counter calls, not through ReadNumber, so the size
// check on plain numbers does not apply here.
CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val) {
    const Key key = CounterKey(counterIdx);
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    return nvm_read_counter(Store(), key, &val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counterIdx, uint32_t val) {
    const Key key = CounterKey(counterIdx);
    if (!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    return nvm_write_counter(Store(), key, val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Walks each id from 0x87300 to 0x87322, including ids with no named key. Factory data, counters
// and key-value slots lie outside this range and are kept.
CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    for (Key key = kMinConfigKey_MatterConfig; key <= kMaxConfigKey_MatterConfig; ++key) {
        ReturnErrorOnFailure(ClearConfigValue(key));
    }
    return CHIP_NO_ERROR;
}

// ---- Migrations ----

namespace {

struct Migration {
    uint32_t id;
    CHIP_ERROR (*function)();
};

// Keep the ids in increasing order and add new ones at the end. The stored counter holds only the
// highest finished id, so after a restart a lower id placed later in the table would be skipped.
constexpr Migration migrationTable[] = {
    {1, MigrateKvsMap},
    {2, MigrateDacProvider},
    {3, MigrateCounterConfigs},
    {4, MigrateHardwareVersion},
};

// The new key is written before the old one is cleared, so a power loss or failed write in between
// leaves the old value to copy again. An absent old key counts as success and leaves the new key
// alone; a present one overwrites it.
template <typename T>
CHIP_ERROR MigrateValue(uint32_t old_key, uint32_t new_key) {
    if (!SilabsConfig::ConfigValueExists(old_key)) return CHIP_NO_ERROR;
    T value = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(old_key, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(new_key, value));
    return SilabsConfig::ClearConfigValue(old_key);
}

}  // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager instance;
    return instance;
}

CHIP_ERROR MigrationManager::applyMigrations() {
    uint32_t last = 0;
    // A counter that is missing or cannot be read counts as 0, which makes the whole table run.
    if (SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, last) != CHIP_NO_ERROR) {
        last = 0;
    }
    uint32_t highest = last;
    bool ran = false;
    CHIP_ERROR result = CHIP_NO_ERROR;
    for (const Migration& migration : migrationTable) {
        // The comparison uses the value read at the start, not the advancing one. With 2 stored,
        // migrations 3 and 4 run and the counter is written as 3, then 4.
        if (migration.id <= last) continue;
        (void)migration.function();
        highest = migration.id > highest ? migration.id : highest;
        // The counter moves past each migration as soon as it is done: a restart in the middle of the
        // list must not run a finished one again (migration 2 would move the boot count that migration
        // 3 has just put in its place).
        result = SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
        ran = true;
    }
    if (!ran) result = SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
    return result;
}

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t old_key, uint32_t new_key) {
    return MigrateValue<uint16_t>(old_key, new_key);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t old_key, uint32_t new_key) {
    return MigrateValue<uint32_t>(old_key, new_key);
}

CHIP_ERROR MigrateKvsMap() {
    PersistedStorage::KeyValueStoreMgrImpl().KvsMapMigration();
    return CHIP_NO_ERROR;
}

// Moves eight consecutive values from 0x87321 to 0x87328 over to 0x87220 to 0x87227. The first two
// source keys are now the boot count and the operational hours, so this must run before migration
// 3 fills them.
CHIP_ERROR MigrateDacProvider() {
    CHIP_ERROR err = CHIP_NO_ERROR;
    for (uint32_t i = 0; i < 8; ++i) {
        err = MigrationManager::MigrateUint32(SilabsConfig::kConfigKey_BootCount + i,
                                              SilabsConfig::kConfigKey_Creds_KeyId + i);
    }
    return err;
}

// Moves 0x87400 to the boot count and 0x87401 to the operational hours. The first result is
// dropped so that the second move is tried in either case.
CHIP_ERROR MigrateCounterConfigs() {
    (void)MigrationManager::MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter,
                                          SilabsConfig::kConfigKey_BootCount);
    return MigrationManager::MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter + 1,
                                           SilabsConfig::kConfigKey_TotalOperationalHours);
}

// Moves the value from 0x87308 to 0x87218, out of the range that FactoryResetConfig clears, so the
// hardware version then survives a factory reset.
CHIP_ERROR MigrateHardwareVersion() {
    return MigrationManager::MigrateUint16(SilabsConfigKey(SilabsConfig::kMatterConfig_KeyBase, 0x08),
                                           SilabsConfig::kConfigKey_HardwareVersion);
}

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
