/*
 * Boots the Matter stack on its own thread and turns the store's calls into plain functions that
 * return the CHIP error as an integer. The starting thread hands over its hook through a global
 * and polls a flag until start and hook are done. After that, put, get and delete take the stack
 * lock around each call, while the map is read straight from flash.
 */
#include "kvs_test_support.h"

#include <gtest/gtest.h>

#include "kernel.h"
#include "thread.h"
#include "vorn_hal_random.h"

#include "matter_store_test_support.h"
#include "null_configuration_manager.h"

#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>

using namespace chip::DeviceLayer;

namespace {

// Nothing sets this back to false, so the wait covers one start per process.
volatile bool g_started = false;
std::function<void()> g_after_start;

int32_t matter_thread(void* context) {
    (void)context;
    CHIP_ERROR err = PlatformMgr().InitChipStack();
    EXPECT_EQ(err.AsInteger(), 0u);
    if (g_after_start) {
        PlatformMgr().LockChipStack();
        g_after_start();
        PlatformMgr().UnlockChipStack();
    }
    // Set only after the hook has returned, and also when the start failed, so the waiting caller
    // is always released.
    g_started = true;
    if (err == CHIP_NO_ERROR) PlatformMgr().RunEventLoop();
    vorn_thread_suspend(vorn_thread_get_current_id());
    return 0;
}

}  // namespace

void kvs_start_platform(const std::function<void()>& after_start, bool device_configuration) {
    // The device's own configuration manager writes its start-up values to flash, which would hand
    // the cleanup thread its turn before the store's tests look at the state right after the start.
    static NullConfigurationManager configuration;
    SetConfigurationMgr(device_configuration ? &ConfigurationMgrImpl() : &configuration);
    // Must be stored before the thread starts, since that thread reads it.
    g_after_start = after_start;
    vorn_hal_random_init();  // the platform start seeds the stack's random source from it
    VornThread* thread = vorn_thread_alloc_ex("MatterSrv", 8192, matter_thread, nullptr);
    vorn_thread_start(thread);
    while (!g_started) vorn_delay_tick(1);
}

uint32_t kvs_put_locked(const char* key, const std::vector<uint8_t>& value) {
    return PersistedStorage::KeyValueStoreMgr().Put(key, value.data(), value.size()).AsInteger();
}

uint32_t kvs_put(const char* key, const std::vector<uint8_t>& value) {
    PlatformMgr().LockChipStack();
    const uint32_t err = kvs_put_locked(key, value);
    PlatformMgr().UnlockChipStack();
    return err;
}

std::vector<uint8_t> kvs_get(const char* key, size_t size, uint32_t* err, size_t offset) {
    // The spare byte keeps data() non-null when size is 0.
    std::vector<uint8_t> buffer(size + 1);
    // Larger than the sizes asked for, so a Get that leaves it untouched yields an empty result.
    size_t read = 12345;
    PlatformMgr().LockChipStack();
    *err = PersistedStorage::KeyValueStoreMgr().Get(key, buffer.data(), size, &read, offset).AsInteger();
    PlatformMgr().UnlockChipStack();
    // A partial read is kept: ten bytes read with size 2 from offset 4 give {4, 5}.
    buffer.resize(read <= size ? read : 0);
    return buffer;
}

uint32_t kvs_delete(const char* key) {
    PlatformMgr().LockChipStack();
    const CHIP_ERROR err = PersistedStorage::KeyValueStoreMgr().Delete(key);
    PlatformMgr().UnlockChipStack();
    return err.AsInteger();
}

std::vector<uint16_t> saved_map() {
    const std::vector<uint8_t> raw = raw_object(0x87500);
    std::vector<uint16_t> map;
    // Low byte first: CA 97 becomes 0x97CA. Testing i + 1 skips an odd last byte and copes with an
    // empty object.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        map.push_back(static_cast<uint16_t>(raw[i] | raw[i + 1] << 8));
    return map;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}
