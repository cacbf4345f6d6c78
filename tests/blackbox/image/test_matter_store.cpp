// The Matter store's black-box service: on every boot it starts the Matter platform (the configuration
// store, its migrations and the key-value store), checks the values it wrote on earlier boots, writes the
// ones that are missing and logs each step, so that tests can cut the power in the middle of the writes
// and look at the store after a restart.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "test_services.h"
#include "thread.h"

#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/SilabsConfig.h>

#define TEST_MATTER_STORE_TAG "TestMatterStore"

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgr;

namespace {

// Keys of the stack's kind; "az"/"c2" share a hash, and so do "a"/"aiph", of which one starts the other.
const char* const kKeys[] = {"g/fidx", "az", "c2", "a", "aiph", "g/userlbl/1", "f/1/n"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
constexpr size_t kValueMax = 200;

// Key i's value: its size and bytes follow from i.
size_t test_matter_store_value(size_t i, uint8_t* value) {
    const size_t size = 1 + (i * 37) % kValueMax;
    for (size_t at = 0; at < size; ++at) value[at] = uint8_t(i * 29 + at * 7 + 1);
    return size;
}

const char* test_matter_store_state(bool present, bool intact) {
    return !present ? "missing" : intact ? "intact" : "wrong";
}

// Returns true when the key was found with its value.
bool test_matter_store_check_key(size_t i) {
    uint8_t want[kValueMax];
    uint8_t got[kValueMax + 1];
    const size_t size = test_matter_store_value(i, want);
    size_t read = 0;
    const CHIP_ERROR err = KeyValueStoreMgr().Get(kKeys[i], got, sizeof got, &read);
    const bool intact = err == CHIP_NO_ERROR && read == size && memcmp(got, want, size) == 0;
    VORN_LOG_I(TEST_MATTER_STORE_TAG, "kvs %s %s", kKeys[i],
               test_matter_store_state(err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, intact));
    return intact;
}

struct TypedValue {
    const char* name;
    SilabsConfig::Key key;
};
const TypedValue kTyped[] = {{"bool", SilabsConfig::kConfigKey_FailSafeArmed},
                             {"u32", SilabsConfig::kConfigKey_RegulatoryLocation},
                             {"u64", SilabsConfig::kConfigKey_GroupKeyMax},
                             {"str", SilabsConfig::kConfigKey_CountryCode},
                             {"bin", SilabsConfig::kConfigKey_OpKeyMap}};
const uint8_t kBinary[] = {0, 1, 2, 0xFE, 0xFF, 0x80};

bool test_matter_store_check_typed(const TypedValue& t, bool write) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool intact = false;
    if (strcmp(t.name, "bool") == 0) {
        bool v = false;
        err = write ? SilabsConfig::WriteConfigValue(t.key, true) : SilabsConfig::ReadConfigValue(t.key, v);
        intact = v;
    } else if (strcmp(t.name, "u32") == 0) {
        uint32_t v = 0;
        err = write ? SilabsConfig::WriteConfigValue(t.key, uint32_t(0xA1B2C3D4))
                    : SilabsConfig::ReadConfigValue(t.key, v);
        intact = v == 0xA1B2C3D4u;
    } else if (strcmp(t.name, "u64") == 0) {
        uint64_t v = 0;
        err = write ? SilabsConfig::WriteConfigValue(t.key, uint64_t(0x0102030405060708ull))
                    : SilabsConfig::ReadConfigValue(t.key, v);
        intact = v == 0x0102030405060708ull;
    } else if (strcmp(t.name, "str") == 0) {
        char v[8] = {};
        size_t len = 0;
        err = write ? SilabsConfig::WriteConfigValueStr(t.key, "DE", 2)
                    : SilabsConfig::ReadConfigValueStr(t.key, v, sizeof v, len);
        intact = len == 2 && strcmp(v, "DE") == 0;
    } else {
        uint8_t v[sizeof kBinary + 1] = {};
        size_t len = 0;
        err = write ? SilabsConfig::WriteConfigValueBin(t.key, kBinary, sizeof kBinary)
                    : SilabsConfig::ReadConfigValueBin(t.key, v, sizeof v, len);
        intact = len == sizeof kBinary && memcmp(v, kBinary, sizeof kBinary) == 0;
    }
    if (write) {
        VORN_LOG_I(TEST_MATTER_STORE_TAG, "config wrote %s: %lx", t.name, (unsigned long)err.AsInteger());
        return err == CHIP_NO_ERROR;
    }
    VORN_LOG_I(
        TEST_MATTER_STORE_TAG, "config %s %s", t.name,
        test_matter_store_state(err != CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, err == CHIP_NO_ERROR && intact));
    return err == CHIP_NO_ERROR && intact;
}

void test_matter_store_run(void) {
    uint32_t migrations = 0;
    (void)SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, migrations);
    VORN_LOG_I(TEST_MATTER_STORE_TAG, "migrations %lu", (unsigned long)migrations);

    bool typed_ok[sizeof kTyped / sizeof kTyped[0]];
    for (size_t i = 0; i < sizeof kTyped / sizeof kTyped[0]; ++i)
        typed_ok[i] = test_matter_store_check_typed(kTyped[i], false);
    bool key_ok[kKeyCount];
    for (size_t i = 0; i < kKeyCount; ++i) key_ok[i] = test_matter_store_check_key(i);

    for (size_t i = 0; i < sizeof kTyped / sizeof kTyped[0]; ++i) {
        if (!typed_ok[i]) (void)test_matter_store_check_typed(kTyped[i], true);
    }
    for (size_t i = 0; i < kKeyCount; ++i) {
        if (key_ok[i]) continue;
        uint8_t value[kValueMax];
        const size_t size = test_matter_store_value(i, value);
        const CHIP_ERROR err = KeyValueStoreMgr().Put(kKeys[i], value, size);
        VORN_LOG_I(TEST_MATTER_STORE_TAG, "kvs put %s: %lx", kKeys[i], (unsigned long)err.AsInteger());
    }
    VORN_LOG_I(TEST_MATTER_STORE_TAG, "writes done");
}

}  // namespace

int32_t test_matter_store_srv(void* context) {
    (void)context;
    // Only where a test asks for it (the image runs on the simulator alone): its writes on every boot would
    // move the flash commands that the object store's tests stage their faults on.
    if (getenv("KELU_TEST_MATTER_STORE") == NULL) {
        for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
    }
    // The key-store service starts the network processor and the object-store service publishes "wifi",
    // which the object store's start-up hook waits for; the platform's start waits for the store.
    const CHIP_ERROR err = PlatformMgr().InitChipStack();
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(TEST_MATTER_STORE_TAG, "start failed: %lx", (unsigned long)err.AsInteger());
        for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
    }
    PlatformMgr().LockChipStack();
    test_matter_store_run();
    PlatformMgr().UnlockChipStack();
    // The event loop runs the map's delayed save.
    PlatformMgr().RunEventLoop();
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}
