// The key-value store under the platform start: the slot layout and the
// hash, lookups through collisions, the full store, the debounced map save,
// the old-map migration and the partition erase.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "sim_models/flash.h"
#include "vorn_test.h"

#include "kvs_test_support.h"
#include "matter_store_test_support.h"

#include <lib/support/KvsPersistentStorageDelegate.h>
#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgr;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kInvalidArgument = 0x2F;
constexpr uint32_t kNoSlot = 0x9F;
constexpr uint32_t kNotFound = 0xA0;
constexpr uint32_t kMap = 0x87500;
constexpr uint32_t kFirstSlot = 0x87501;

TEST(MatterKvs, HashOfTheKeyText) {
    struct Case {
        const char* key;
        uint16_t hash;
    };
    // The first non-zero little-endian word of SHA-256, sliding one byte at a time.
    const Case cases[] = {{"a", 0x97CA},
                          {"ab", 0x8EFB},
                          {"g/fidx", 0xBC66},
                          {"g/userlbl/1", 0x5CA6},
                          {"g/userlbl/1/0", 0xDA19},
                          {"az", 0x0A9C},
                          {"c2", 0x0A9C},
                          {"cj", 0xF7CE},
                          {"e3", 0xF7CE},
                          {"h6", 0x37FA},
                          {"kf", 0x37FA}};
    for (const Case& c : cases) EXPECT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString(c.key), c.hash) << c.key;
    EXPECT_FALSE(KeyValueStoreManagerImpl::IsValidKvsNvm3Key(kMap));
    EXPECT_TRUE(KeyValueStoreManagerImpl::IsValidKvsNvm3Key(kFirstSlot));
    EXPECT_TRUE(KeyValueStoreManagerImpl::IsValidKvsNvm3Key(0x875FF));
    EXPECT_FALSE(KeyValueStoreManagerImpl::IsValidKvsNvm3Key(0x87600));
}

TEST(MatterKvs, SlotsHoldTheKeyThenTheValue) {
    store_test_run([] {
        kvs_start_platform();
        uint32_t err = 1;
        EXPECT_EQ(kvs_put("a", {1, 2, 3, 4}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot), (std::vector<uint8_t>{'a', 1, 2, 3, 4}));
        EXPECT_EQ(kvs_get("a", 16, &err), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(err, kOk);
        // A new key's map entry is on flash at once.
        ASSERT_EQ(saved_map().size(), 255u);
        EXPECT_EQ(saved_map()[0], 0x97CA);

        const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        EXPECT_EQ(kvs_put("g/fidx", ten), kOk);
        EXPECT_EQ(kvs_get("g/fidx", 2, &err, 4), (std::vector<uint8_t>{4, 5}));
        EXPECT_EQ(err, kBufferTooSmall);
        EXPECT_EQ(kvs_get("g/fidx", 4, &err, 6), (std::vector<uint8_t>{6, 7, 8, 9}));
        EXPECT_EQ(err, kOk);
        EXPECT_EQ(kvs_get("g/fidx", 4, &err, 10).size(), 0u);  // at the end: nothing left
        EXPECT_EQ(err, kOk);
        EXPECT_EQ(kvs_get("g/fidx", 4, &err, 30).size(), 0u);
        EXPECT_EQ(err, kOk);

        // A rewrite keeps its slot; an empty value is a value.
        EXPECT_EQ(kvs_put("a", {}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot), (std::vector<uint8_t>{'a'}));
        EXPECT_EQ(kvs_get("a", 4, &err).size(), 0u);
        EXPECT_EQ(err, kOk);

        // No buffer: success and nothing read for a key that exists.
        size_t read = 7;
        PlatformMgr().LockChipStack();
        EXPECT_EQ(KeyValueStoreMgr().Get("g/fidx", nullptr, 0, &read).AsInteger(), kOk);
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(KeyValueStoreMgr().Get(nullptr, nullptr, 0, &read).AsInteger(), kInvalidArgument);
        EXPECT_EQ(KeyValueStoreMgr().Put(nullptr, "x", 1).AsInteger(), kInvalidArgument);
        EXPECT_EQ(KeyValueStoreMgr().Delete(nullptr).AsInteger(), kInvalidArgument);
        PlatformMgr().UnlockChipStack();

        EXPECT_EQ(kvs_get("missing", 4, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        EXPECT_EQ(kvs_delete("missing"), kNotFound);
        EXPECT_EQ(kvs_delete("a"), kOk);
        EXPECT_FALSE(nvm_exists(store_nvm(), kFirstSlot, nullptr));
        EXPECT_EQ(kvs_get("a", 4, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        // A value too large for one object is refused and changes nothing.
        const std::vector<uint8_t> big(4092, 7);
        EXPECT_NE(kvs_put("big", big), kOk);
        EXPECT_EQ(kvs_get("big", 4, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
    });
}

TEST(MatterKvs, KeysSharingAHashKeepTheirOwnValues) {
    store_test_run([] {
        kvs_start_platform();
        const char* keys[] = {"az", "c2", "cj", "e3", "h6", "kf"};
        for (const char* key : keys) EXPECT_EQ(kvs_put(key, bytes_of(std::string("value of ") + key)), kOk);
        uint32_t err = 1;
        for (const char* key : keys) {
            EXPECT_EQ(kvs_get(key, 32, &err), bytes_of(std::string("value of ") + key)) << key;
            EXPECT_EQ(err, kOk);
        }
        const std::vector<uint16_t> map = saved_map();
        EXPECT_EQ(map[0], 0x0A9C);
        EXPECT_EQ(map[1], 0x0A9C);
        // Rewriting and deleting one of a pair leaves the other alone.
        EXPECT_EQ(kvs_put("c2", {9}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot + 1), (std::vector<uint8_t>{'c', '2', 9}));
        EXPECT_EQ(kvs_delete("az"), kOk);
        EXPECT_EQ(kvs_get("c2", 32, &err), (std::vector<uint8_t>{9}));
        EXPECT_EQ(kvs_get("az", 32, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        // The freed first slot is the next new key's.
        EXPECT_EQ(kvs_put("az", {5}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot), (std::vector<uint8_t>{'a', 'z', 5}));
    });
}

// A slot does not say where its key ends: with one key the start of another of the same hash, each
// must still find its own slot, in either order of creation and after a restart.
TEST(MatterKvs, KeysStartingAnotherKeyOfTheirHashKeepTheirOwnValues) {
    struct Pair {
        const char* shorter;
        const char* longer;
        uint16_t hash;
    };
    const Pair pairs[] = {{"a", "aiph", 0x97CA}, {"k", "khky", 0x5482}, {"g/a", "g/aad3p", 0xD4CD}};
    for (const Pair& pair : pairs) {
        ASSERT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString(pair.shorter), pair.hash);
        ASSERT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString(pair.longer), pair.hash);
        for (bool longer_first : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << pair.shorter << "/" << pair.longer << " longer first " << longer_first);
            TempFlashFile flash;
            const std::string first = longer_first ? pair.longer : pair.shorter;
            const std::string second = longer_first ? pair.shorter : pair.longer;
            store_test_run(
                [&] {
                    kvs_start_platform();
                    uint32_t err = 1;
                    ASSERT_EQ(kvs_put(first.c_str(), bytes_of("one")), kOk);
                    // The other key is not there yet: not its slot's value with a piece of key in front.
                    EXPECT_EQ(kvs_get(second.c_str(), 32, &err).size(), 0u);
                    EXPECT_EQ(err, kNotFound);
                    ASSERT_EQ(kvs_put(second.c_str(), bytes_of("two")), kOk);
                    // Two slots, each still the key text then the value.
                    std::vector<uint8_t> slot = bytes_of(first + "one");
                    EXPECT_EQ(raw_object(kFirstSlot), slot);
                    slot = bytes_of(second + "two");
                    EXPECT_EQ(raw_object(kFirstSlot + 1), slot);
                    EXPECT_EQ(kvs_put(first.c_str(), bytes_of("three")), kOk);
                    EXPECT_EQ(kvs_get(second.c_str(), 32, &err), bytes_of("two"));
                },
                flash.path());
            store_test_run(
                [&] {
                    kvs_start_platform();
                    uint32_t err = 1;
                    EXPECT_EQ(kvs_get(first.c_str(), 32, &err), bytes_of("three"));
                    EXPECT_EQ(err, kOk);
                    EXPECT_EQ(kvs_get(second.c_str(), 32, &err), bytes_of("two"));
                    EXPECT_EQ(err, kOk);
                    EXPECT_EQ(kvs_delete(first.c_str()), kOk);
                    EXPECT_EQ(kvs_get(second.c_str(), 32, &err), bytes_of("two"));
                    EXPECT_EQ(kvs_get(first.c_str(), 32, &err).size(), 0u);
                    EXPECT_EQ(err, kNotFound);
                },
                flash.path());
        }
    }
}

// Slots written before the store kept key lengths are found by their key text, as they always were;
// the first rewrite records the length.
TEST(MatterKvs, SlotsWithoutAKnownLengthAreFoundByTheirText) {
    store_test_run([] {
        std::vector<uint8_t> map(510, 0);
        map[0] = 0xCA;  // "aiph", whose hash "a" shares
        map[1] = 0x97;
        ASSERT_TRUE(nvm_write(store_nvm(), kMap, map.data(), map.size()));
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot, "aiph\x05", 5));
        ASSERT_TRUE(nvm_write(store_nvm(), 0x87403, "\x04\0\0\0", 4));  // migrations done
        kvs_start_platform();
        uint32_t err = 1;
        EXPECT_EQ(kvs_get("aiph", 8, &err), (std::vector<uint8_t>{5}));
        EXPECT_EQ(err, kOk);
        EXPECT_EQ(kvs_put("aiph", {6}), kOk);
        const std::vector<uint8_t> lengths = raw_object(0x87600);
        ASSERT_EQ(lengths.size(), 255u);
        EXPECT_EQ(lengths[0], 4);
        EXPECT_EQ(kvs_get("a", 8, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        EXPECT_EQ(kvs_put("a", {7}), kOk);
        EXPECT_EQ(kvs_get("aiph", 8, &err), (std::vector<uint8_t>{6}));
        EXPECT_EQ(kvs_get("a", 8, &err), (std::vector<uint8_t>{7}));
    });
}

// The object store holds fewer objects than the map has slots, so a full map is prepared: one real
// key and 254 entries whose slots are gone. New keys are refused until the cleanup has dropped them.
TEST(MatterKvs, AFullMapRefusesNewKeysAndRewritesOldOnes) {
    store_test_run([] {
        const uint16_t kept = KeyValueStoreManagerImpl::hashKvsKeyString("k");
        std::vector<uint8_t> map(510);
        for (size_t i = 0; i < 255; ++i) {
            const uint16_t entry = i == 0 ? kept : static_cast<uint16_t>(i);
            map[2 * i] = uint8_t(entry);
            map[2 * i + 1] = uint8_t(entry >> 8);
        }
        ASSERT_TRUE(nvm_write(store_nvm(), kMap, map.data(), map.size()));
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot, "k\x07", 2));
        ASSERT_TRUE(nvm_write(store_nvm(), 0x87403, "\x04\0\0\0", 4));  // migrations done
        // Right after the start, before the cleanup thread has had its turn.
        kvs_start_platform([] {
            EXPECT_EQ(kvs_put_locked("new", {1}), kNoSlot);
            EXPECT_EQ(kvs_put_locked("k", {1, 2}), kOk);
        });
        uint32_t err = 1;
        EXPECT_EQ(kvs_get("k", 4, &err), (std::vector<uint8_t>{1, 2}));
        vorn_delay_tick(100);
        EXPECT_EQ(kvs_put("new", {1}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot + 1), (std::vector<uint8_t>{'n', 'e', 'w', 1}));
    });
}

// Deletes and rewrites change the saved map once, 2000 ms after the last of a burst.
TEST(MatterKvs, MapChangesAreSavedTwoSecondsAfterTheLastOne) {
    store_test_run([] {
        kvs_start_platform();
        for (const char* key : {"a", "b", "c", "d"}) ASSERT_EQ(kvs_put(key, {1}), kOk);
        const std::vector<uint16_t> full = saved_map();
        vorn_delay_tick(3000);

        for (const char* key : {"a", "b", "c"}) {
            ASSERT_EQ(kvs_delete(key), kOk);
            vorn_delay_tick(500);
        }
        ASSERT_EQ(kvs_put("d", {2}), kOk);  // a rewrite restarts the delay too
        const uint32_t last = vorn_get_tick();
        const uint32_t commands = sim_flash_command_count();
        EXPECT_EQ(saved_map(), full);
        vorn_delay_tick(1990);
        EXPECT_EQ(saved_map(), full);
        EXPECT_EQ(sim_flash_command_count(), commands);
        while (saved_map() == full && vorn_get_tick() - last < 3000) vorn_delay_tick(1);
        const uint32_t saved_after = vorn_get_tick() - last;
        EXPECT_GE(saved_after, 2000u);
        EXPECT_LE(saved_after, 2010u);
        std::vector<uint16_t> expected(255, 0);
        expected[3] = full[3];
        EXPECT_EQ(saved_map(), expected);
        vorn_delay_tick(3000);
        EXPECT_EQ(sim_flash_command_count(), commands + 1);  // one write for the burst
    });
}

TEST(MatterKvs, ErasePartitionEmptiesMapAndSlots) {
    store_test_run([] {
        kvs_start_platform();
        for (const char* key : {"a", "b", "c"}) ASSERT_EQ(kvs_put(key, {1}), kOk);
        ASSERT_TRUE(nvm_write(store_nvm(), 0x875FF, "x", 1));
        ASSERT_TRUE(nvm_write(store_nvm(), 0x87600, "y", 1));  // past the partition
        PlatformMgr().LockChipStack();
        KeyValueStoreMgrImpl().ErasePartition();
        PlatformMgr().UnlockChipStack();
        for (uint32_t key = kMap; key <= 0x875FF; ++key) EXPECT_FALSE(nvm_exists(store_nvm(), key, nullptr));
        EXPECT_TRUE(nvm_exists(store_nvm(), 0x87600, nullptr));
        uint32_t err = 1;
        EXPECT_EQ(kvs_get("a", 4, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        EXPECT_EQ(kvs_put("c", {3}), kOk);
        EXPECT_EQ(raw_object(kFirstSlot), (std::vector<uint8_t>{'c', 3}));
    });
}

TEST(MatterKvs, TheServerReachesTheStoreThroughTheStorageDelegate) {
    store_test_run([] {
        kvs_start_platform();
        chip::KvsPersistentStorageDelegate storage;
        uint8_t buffer[8];
        uint16_t size = sizeof buffer;
        EXPECT_EQ(storage.SyncSetKeyValue("g/userlbl/1", "abc", 3).AsInteger(), 0x03u);  // before Init
        ASSERT_EQ(storage.Init(&KeyValueStoreMgr()).AsInteger(), kOk);
        PlatformMgr().LockChipStack();
        EXPECT_EQ(storage.SyncSetKeyValue("g/userlbl/1", "abcdefghij", 10).AsInteger(), kOk);
        EXPECT_EQ(storage.SyncGetKeyValue("g/userlbl/1", buffer, size).AsInteger(), kBufferTooSmall);
        EXPECT_EQ(size, 8u);
        size = sizeof buffer;
        EXPECT_EQ(storage.SyncSetKeyValue("g/userlbl/1", "abc", 3).AsInteger(), kOk);
        EXPECT_EQ(storage.SyncGetKeyValue("g/userlbl/1", buffer, size).AsInteger(), kOk);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(memcmp(buffer, "abc", 3), 0);
        EXPECT_EQ(storage.SyncDeleteKeyValue("g/userlbl/1").AsInteger(), kOk);
        size = sizeof buffer;
        EXPECT_EQ(storage.SyncGetKeyValue("g/userlbl/1", buffer, size).AsInteger(), kNotFound);
        EXPECT_EQ(size, 0u);
        PlatformMgr().UnlockChipStack();
    });
}

// The old map: 120 entries of a terminated key of up to 32 characters; slot i held the value alone.
std::vector<uint8_t> old_map(const std::vector<std::pair<size_t, std::string>>& entries) {
    std::vector<uint8_t> map(120 * 33, 0);
    for (const auto& [index, key] : entries) memcpy(&map[index * 33], key.c_str(), key.size() + 1);
    return map;
}

TEST(MatterKvs, TheOldMapIsConvertedOnce) {
    store_test_run([] {
        const std::vector<uint8_t> map = old_map({{0, "ab"}, {1, "gone"}, {2, "huge"}, {7, "g/userlbl/1/0"}});
        ASSERT_TRUE(nvm_write(store_nvm(), kMap, map.data(), map.size()));
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot, "\x01\x02\x03", 3));
        // Key and value together would be larger than the largest object.
        const std::vector<uint8_t> huge(4092, 6);
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot + 2, huge.data(), huge.size()));
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot + 7, "label", 5));
        kvs_start_platform();

        EXPECT_EQ(raw_object(kFirstSlot), (std::vector<uint8_t>{'a', 'b', 1, 2, 3}));
        uint32_t err = 1;
        EXPECT_EQ(kvs_get("ab", 8, &err), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(err, kOk);
        EXPECT_EQ(kvs_get("g/userlbl/1/0", 8, &err), bytes_of("label"));
        std::vector<uint16_t> expected(255, 0);
        expected[0] = 0x8EFB;
        expected[7] = 0xDA19;
        // The slot that could not be rewritten is not counted as used.
        EXPECT_EQ(saved_map(), expected);
        EXPECT_EQ(kvs_get("huge", 8, &err).size(), 0u);
        EXPECT_EQ(err, kNotFound);
        EXPECT_EQ(raw_object(0x87403), (std::vector<uint8_t>{4, 0, 0, 0}));
    });
}

// A conversion whose map save never landed leaves the old map behind a migration counter past 1. The start
// converts it again rather than failing on every boot; a map that cannot be read as the old format either
// takes the migration-failure path, and Matter starts on an empty store.
TEST(MatterKvs, AnOldMapBehindALaterMigrationCounterIsConvertedAgain) {
    struct Case {
        const char* name;
        size_t map_bytes;  // 0: the old 3960-byte form with one entry
        bool converted;
    };
    const Case cases[] = {
        {"the old 3960-byte map", 0, true},
        {"511 bytes", 511, true},
        {"a map longer than the old one", 3961, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_test_run([&] {
            const uint8_t counter[4] = {4, 0, 0, 0};
            ASSERT_TRUE(nvm_write(store_nvm(), 0x87403, counter, sizeof counter));
            std::vector<uint8_t> map = old_map({{0, "ab"}});
            if (c.map_bytes != 0) map.resize(c.map_bytes, 0);
            ASSERT_TRUE(nvm_write(store_nvm(), kMap, map.data(), map.size()));
            ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot, "\x01\x02\x03", 3));
            kvs_start_platform();
            uint32_t err = 1;
            const std::vector<uint8_t> value = kvs_get("ab", 8, &err);
            const bool failed =
                vorn_test_log().find("Migration failed ! Kvs Key map could not be recovered") !=
                std::string::npos;
            EXPECT_EQ(failed, !c.converted) << vorn_test_log();
            if (c.converted) {
                EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3}));
                std::vector<uint16_t> expected(255, 0);
                expected[0] = 0x8EFB;
                EXPECT_EQ(saved_map(), expected);
            } else {
                EXPECT_EQ(err, kNotFound);
                for (uint32_t key = kMap; key <= 0x875FF; ++key)
                    EXPECT_FALSE(nvm_exists(store_nvm(), key, nullptr)) << std::hex << key;
            }
            EXPECT_EQ(kvs_put("a", {1}), kOk);
            EXPECT_EQ(kvs_get("a", 8, &err), (std::vector<uint8_t>{1}));
        });
    }
}

TEST(MatterKvs, AnUnreadableOldMapErasesThePartition) {
    store_test_run([] {
        const std::vector<uint8_t> oversized(3961, 'k');
        ASSERT_TRUE(nvm_write(store_nvm(), kMap, oversized.data(), oversized.size()));
        ASSERT_TRUE(nvm_write(store_nvm(), kFirstSlot, "\x01", 1));
        kvs_start_platform();
        EXPECT_NE(vorn_test_log().find("Migration failed ! Kvs Key map could not be recovered 19"),
                  std::string::npos)
            << vorn_test_log();
        for (uint32_t key = kMap; key <= 0x875FF; ++key) EXPECT_FALSE(nvm_exists(store_nvm(), key, nullptr));
        EXPECT_EQ(kvs_put("a", {1}), kOk);
    });
}

}  // namespace
