// Fuzz target "kvs": the Matter key-value store's start-up over a store it did not write (its key map, the
// key lengths beside it, the old text-keyed map and its migration, slots of any content), then its
// lookups, writes and deletes, with restarts between them. The platform is started once as the device
// starts it (the store first); each restart runs the store's start-up again, migrations and cleanup
// included, on the same object store.
//
// Checked beyond "no crash":
// - a lookup returns only a value once written under its key: the bytes after the key's text in some slot
//   the input planted, the start-up rewrote or a write put there, read from the offset asked for, with the
//   status that says whether more was left, and never past the caller's buffer;
// - after a write succeeds, the key reads back exactly that value, across restarts, until it is deleted;
//   a failed write changes nothing of it;
// - with nothing planted (only the store's own writes), every key reads exactly as the model says: the
//   last value written, or absent once deleted.
//
// Input: [counter] [map form] [lengths form] [plant count, mod 9], that many plants of 4 bytes [slot] [key]
// [value length / 4] [kind], then ops of 4 bytes [op] [key] [a] [b]. counter: 0xFF none stored, else the
// migration counter's value % 5 (0 runs the old-map migration). Map form % 4: 0 none, 1 the new map
// listing each plant's key hash at its slot, 2 the old map with each plant's key text at its slot, 3 a
// map of (lengths form byte) * 2 bytes of pattern (510: a full map). Lengths form % 4: 0 none, 1 each plant's
// key length, 2 each one more, 3 an object of 100 bytes. Plant kind % 4: 0 the key's text then the value, 1
// half the key's text, 2 no text at all, 3 the next key's text. op % 8: 0-2 write a * 8 bytes of pattern b,
// 3-4 read with buffer a * 4 and offset b, 5 delete, 6 restart, 7 read every key whole.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <lib/core/CHIPError.h>

#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/SilabsConfig.h>
#include "fuzz_service_thread.h"
#include "hal_board.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "netproc/netproc_flash.h"
#include "nvm.h"
#include "pubsub.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "thread_list.h"
#include "vorn_hal_random.h"

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgr;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSlots = KeyValueStoreManagerImpl::kMaxEntries;
constexpr size_t kOldMapEntryBytes = 33;
constexpr size_t kOldMapBytes = 120 * kOldMapEntryBytes;
constexpr size_t kLargest = 4096;

// "a" and "aiph" share a hash and one starts the other; "az" starts with "a" too; the last is longer than
// a length byte can say (and than an old map's entry).
const std::string kKeys[] = {
    "a",
    "aiph",
    "az",
    "g/fidx",
    "f/1/n",
    "g/userlbl/1",
    "g/k/0123456789abcdef0123456789ab",
    std::string(256, 'x'),
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

Nvm* g_nvm;
// The stack's own thread, where it was started and where the store is used.
FuzzServiceThread* g_matter;
bool g_planted;
bool g_running;
// Every slot object seen: planted, after a start-up, or written by a put.
std::vector<Bytes> g_history;
// What each key must read after a successful write (nullopt: deleted); absent: not known.
std::map<size_t, std::optional<Bytes>> g_known;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_kvs: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

Bytes pattern(uint8_t seed, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 37u + i * 13u + (i >> 8) + 1u);
    return b;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

bool starts_with(const Bytes& object, const std::string& key) {
    return object.size() >= key.size() && memcmp(object.data(), key.data(), key.size()) == 0;
}

uint32_t slot_key(size_t index) {
    return SilabsConfig::kConfigKey_KvsFirstKeySlot + uint32_t(index);
}

void put_object(uint32_t key, const Bytes& value) {
    static const uint8_t kNothing = 0;
    // The store may refuse an empty object: then there is none.
    if (SilabsConfig::WriteConfigValueBin(key, value.empty() ? &kNothing : value.data(), value.size()) !=
            CHIP_NO_ERROR &&
        !value.empty())
        fail("planting an object", key);
}

bool cleanup_running() {
    VornThreadList* list = vorn_thread_list_alloc();
    if (!vorn_thread_enumerate(list)) fail("listing the threads");
    bool seen = false;
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i)
        seen = seen || strcmp(vorn_thread_list_get_at(list, i)->name, "KvsKeyMapCleanupTask") == 0;
    vorn_thread_list_free(list);
    return seen;
}

// Every slot as the store holds it now, into the history.
void capture_slots() {
    Bytes buffer(kLargest);
    for (size_t i = 0; i < kSlots; ++i) {
        size_t length = 0;
        if (!SilabsConfig::ConfigValueExists(slot_key(i), length)) continue;
        size_t got = 0;
        if (SilabsConfig::ReadConfigValueBin(slot_key(i), buffer.data(), buffer.size(), got) == CHIP_NO_ERROR)
            g_history.emplace_back(buffer.begin(), buffer.begin() + long(got));
    }
}

// The store's start-up as a restart runs it, then its cleanup thread to its end.
void restart() {
    g_running = KeyValueStoreMgrImpl().Init() == CHIP_NO_ERROR;
    if (!g_running) return;  // the platform start would stop here: the store is not used
    for (uint32_t t = 0; cleanup_running(); ++t) {
        if (t > 5000) fail("the cleanup never ends");
        vorn_delay_tick(1);
    }
    // Its object is freed once the reaper and the kernel's idle time have run.
    vorn_delay_tick(2);
    capture_slots();
}

void plant(const uint8_t* data, size_t size, size_t& at) {
    const uint8_t counter = data[0];
    const uint8_t map_form = data[1] % 4;
    const uint8_t lengths_form = data[2] % 4;
    const size_t plants = data[3] % 9;
    at = 4;
    uint16_t map[kSlots] = {};
    Bytes old_map(kOldMapBytes, 0);
    Bytes lengths(kSlots, 0);
    for (size_t p = 0; p < plants && at + 4 <= size; ++p, at += 4) {
        const uint8_t* op = data + at;
        const size_t index = op[0] % kSlots;
        const size_t k = op[1] % kKeyCount;
        const std::string& key = kKeys[k];
        const Bytes value = pattern(op[3], size_t(op[2]) * 4u);
        Bytes object;
        switch (op[3] % 4) {
            case 0:
                object = text(key);
                break;
            case 1:
                object = text(key.substr(0, key.size() / 2));
                break;
            case 2:
                break;
            default:
                object = text(kKeys[(k + 1) % kKeyCount]);
                break;
        }
        object.insert(object.end(), value.begin(), value.end());
        if (object.size() > kLargest) object.resize(kLargest);
        put_object(slot_key(index), object);
        g_history.push_back(object);
        g_planted = true;
        map[index] = KeyValueStoreManagerImpl::hashKvsKeyString(key.c_str());
        if (index < 120)
            memcpy(&old_map[index * kOldMapEntryBytes], key.data(),
                   std::min(key.size(), kOldMapEntryBytes - 1));
        const uint8_t length = key.size() <= 255 ? uint8_t(key.size()) : 0;
        lengths[index] = lengths_form == 2 ? uint8_t(length + 1) : length;
    }
    if (map_form == 1)
        put_object(SilabsConfig::kConfigKey_KvsStringKeyMap,
                   Bytes(reinterpret_cast<uint8_t*>(map), reinterpret_cast<uint8_t*>(map) + sizeof map));
    if (map_form == 2) put_object(SilabsConfig::kConfigKey_KvsStringKeyMap, old_map);
    if (map_form == 3)
        put_object(SilabsConfig::kConfigKey_KvsStringKeyMap, pattern(counter, size_t(data[2]) * 2u));
    if (lengths_form == 1 || lengths_form == 2) put_object(SilabsConfig::kConfigKey_KvsKeyLengths, lengths);
    if (lengths_form == 3) put_object(SilabsConfig::kConfigKey_KvsKeyLengths, pattern(7, 100));
    if (counter != 0xFF && SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter,
                                                          uint32_t(counter % 5)) != CHIP_NO_ERROR)
        fail("planting the migration counter");
}

// Whether a read of key with this buffer and offset may have given status, copied and bytes from value.
bool matches(const Bytes& value, size_t buffer_size, size_t offset, CHIP_ERROR err, size_t copied,
             const uint8_t* bytes) {
    const size_t available = offset < value.size() ? value.size() - offset : 0;
    const size_t count = std::min(available, buffer_size);
    const CHIP_ERROR expected = available <= buffer_size ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
    return err == expected && copied == count &&
           (count == 0 || memcmp(bytes, value.data() + offset, count) == 0);
}

void check_read(size_t k, size_t buffer_size, size_t offset) {
    const std::string& key = kKeys[k];
    // Exactly buffer_size bytes of heap: one byte too many shows.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(buffer_size == 0 ? 1 : buffer_size));
    size_t copied = 12345;
    PlatformMgr().LockChipStack();
    const CHIP_ERROR err = KeyValueStoreMgr().Get(key.c_str(), buffer, buffer_size, &copied, offset);
    PlatformMgr().UnlockChipStack();
    const bool found = err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL;
    if (!found && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        fail("a read's status", err.AsInteger());
    if (!found && copied != 0) fail("bytes from a key not found", k);
    const auto known = g_known.find(k);
    if (known != g_known.end() && (known->second.has_value() || !g_planted)) {
        const bool ok = known->second.has_value()
                            ? matches(*known->second, buffer_size, offset, err, copied, buffer)
                            : err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        if (!ok) fail("a key does not read as last written", k);
    } else if (!g_planted) {
        if (err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) fail("a key never written is found", k);
    } else if (found) {
        bool once = false;
        for (const Bytes& object : g_history) {
            if (!starts_with(object, key)) continue;
            const Bytes value(object.begin() + long(key.size()), object.end());
            once = once || matches(value, buffer_size, offset, err, copied, buffer);
        }
        if (!once) fail("a read returned a value never written under its key", k);
    }
    free(buffer);
}

void apply(const uint8_t* op) {
    const size_t k = op[1] % kKeyCount;
    const std::string& key = kKeys[k];
    switch (op[0] % 8) {
        case 0:
        case 1:
        case 2: {
            const Bytes value = pattern(op[3], size_t(op[2]) * 8u);
            PlatformMgr().LockChipStack();
            const CHIP_ERROR err = KeyValueStoreMgr().Put(key.c_str(), value.data(), value.size());
            PlatformMgr().UnlockChipStack();
            if (err == CHIP_NO_ERROR) {
                g_known[k] = value;
                Bytes object = text(key);
                object.insert(object.end(), value.begin(), value.end());
                g_history.push_back(object);
            }
            break;
        }
        case 3:
        case 4:
            check_read(k, size_t(op[2]) * 4u, op[3]);
            break;
        case 5: {
            PlatformMgr().LockChipStack();
            const CHIP_ERROR err = KeyValueStoreMgr().Delete(key.c_str());
            PlatformMgr().UnlockChipStack();
            if (err == CHIP_NO_ERROR) {
                if (g_planted)
                    g_known.erase(k);  // another slot of the same key text may still answer
                else
                    g_known[k] = std::nullopt;
            } else if (err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
                fail("a delete's status", err.AsInteger());
            } else if (!g_planted && g_known.count(k) != 0 && g_known[k].has_value()) {
                fail("a delete did not find a written key", k);
            }
            break;
        }
        case 6:
            restart();
            break;
        default:
            for (size_t i = 0; i < kKeyCount; ++i) check_read(i, kLargest, 0);
            break;
    }
}

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

}  // namespace

extern "C" void kelu_fuzz_before_session(void) {
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    g_matter->run([&] {
        if (!nvm_erase_all(g_nvm)) fail("emptying the store");
        g_history.clear();
        g_known.clear();
        g_planted = false;
        size_t at = 0;
        plant(data, size, at);
        restart();
        for (size_t n = 0; g_running && at + 4 <= size && n < 48; at += 4, ++n) apply(data + at);
        if (g_running)
            for (size_t i = 0; i < kKeyCount; ++i) check_read(i, kLargest, 0);
    });
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    vorn_record_init();
    hal_board_reset();
    // The object store's flash is the network processor's: up before the store opens.
    netproc_start();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    // The Wi-Fi service's hub and the network stack's mark: the platform's connectivity manager
    // subscribes to the one and waits for the other.
    vorn_record_create("wifi", vorn_pubsub_alloc());
    vorn_record_create("network", nullptr);
    g_nvm = static_cast<Nvm*>(vorn_record_open("nvm"));
    // Freed, so that the leak check never finds its object once it has ended.
    if (!vorn_thread_join(hook)) fail("the start-up hook");
    vorn_thread_free(hook);
    // The platform start seeds the stack's random source from the chip's generator.
    vorn_hal_random_init();
    g_matter = new FuzzServiceThread("MatterSrv", 8192);
    g_matter->run([] {
        if (PlatformMgr().InitChipStack() != CHIP_NO_ERROR) fail("the platform start");
        for (uint32_t t = 0; cleanup_running(); ++t) {
            if (t > 5000) fail("the first cleanup never ends");
            vorn_delay_tick(1);
        }
    });
    return 0;
}
