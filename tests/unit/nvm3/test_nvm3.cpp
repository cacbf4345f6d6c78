// The object store's calls, its persistence, repacking and capacity, over the
// flash model in memory.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "nvm3_test_support.h"
#include "sim_models/flash.h"

namespace {

// One handle serves all the tests here, so each begins by opening it on a fresh flash. At
// namespace scope it can be used by lambdas that capture nothing.
nvm3_Handle_t g_store;
nvm3_Handle_t* const h = &g_store;

// The vector has the asked length even when the read fails, so the status has to be checked along
// with the bytes. The length must be the object's own, since a whole read refuses any other.
std::vector<uint8_t> read_all(uint32_t key, size_t length, Ecode_t* status) {
    std::vector<uint8_t> data(length);
    *status = nvm3_readData(h, key, data.data(), length);
    return data;
}

// Each case gets its own fresh store holding ten bytes under key 1 and a counter of 5 under key 2,
// so a case that deletes or overwrites cannot affect the next. Key 99 is the one that does not
// exist.
TEST(Nvm3Calls, TableOfOperationsKindsAndLengths) {
    struct Case {
        const char* what;
        std::function<Ecode_t()> call;
        Ecode_t expected;
        bool touches_flash;  // false: the call must issue no flash command at all
    };
    static uint8_t buffer[4096];
    static const std::vector<uint8_t> ten = pattern(1, 10);
    // The case one byte over the largest size passes big.size() + 1 with only big.size() bytes
    // behind the pointer, so it relies on the size being refused before the data is read.
    static const std::vector<uint8_t> big = pattern(2, NVM3_MAX_OBJECT_SIZE);
    // The partial reads probe the edge of the 10-byte object: 4 + 6 = 10 fits, 5 + 6 = 11 does
    // not, and offset 10 with length 0 is still inside. SIZE_MAX + 2 wraps to 1, which a plain
    // check of the sum would let through.
    const Case cases[] = {
        {"whole read, same length", [] { return nvm3_readData(h, 1, buffer, 10); }, NVM3_OK, true},
        {"whole read, one short", [] { return nvm3_readData(h, 1, buffer, 9); }, NVM3_ERR_SIZE_MISMATCH,
         false},
        {"whole read, one long", [] { return nvm3_readData(h, 1, buffer, 11); }, NVM3_ERR_SIZE_MISMATCH,
         false},
        {"whole read of a counter", [] { return nvm3_readData(h, 2, buffer, 4); },
         NVM3_ERR_OBJECT_IS_NOT_DATA, false},
        {"whole read, no such key", [] { return nvm3_readData(h, 99, buffer, 10); }, NVM3_ERR_KEY_NOT_FOUND,
         false},
        {"partial read inside", [] { return nvm3_readPartialData(h, 1, buffer, 4, 6); }, NVM3_OK, true},
        {"partial read to the end and nothing at the end",
         [] { return nvm3_readPartialData(h, 1, buffer, 10, 0); }, NVM3_OK, false},
        {"partial read one past the end", [] { return nvm3_readPartialData(h, 1, buffer, 5, 6); },
         NVM3_ERR_READ_OUT_OF_RANGE, false},
        {"partial read from beyond the end", [] { return nvm3_readPartialData(h, 1, buffer, 11, 0); },
         NVM3_ERR_READ_OUT_OF_RANGE, false},
        {"partial read, offset overflowing", [] { return nvm3_readPartialData(h, 1, buffer, SIZE_MAX, 2); },
         NVM3_ERR_READ_OUT_OF_RANGE, false},
        {"partial read of a counter", [] { return nvm3_readPartialData(h, 2, buffer, 0, 1); },
         NVM3_ERR_OBJECT_IS_NOT_DATA, false},
        {"counter read", [] { return nvm3_readCounter(h, 2, reinterpret_cast<uint32_t*>(buffer)); }, NVM3_OK,
         true},
        {"counter read of data", [] { return nvm3_readCounter(h, 1, reinterpret_cast<uint32_t*>(buffer)); },
         NVM3_ERR_OBJECT_IS_NOT_A_COUNTER, false},
        {"increment of data", [] { return nvm3_incrementCounter(h, 1, nullptr); },
         NVM3_ERR_OBJECT_IS_NOT_A_COUNTER, false},
        {"increment, no such key", [] { return nvm3_incrementCounter(h, 99, nullptr); },
         NVM3_ERR_KEY_NOT_FOUND, false},
        {"write, key 0x100000", [] { return nvm3_writeData(h, 0x100000, ten.data(), 10); },
         NVM3_ERR_KEY_INVALID, false},
        {"counter write, key 0x100000", [] { return nvm3_writeCounter(h, 0x100000, 1); },
         NVM3_ERR_KEY_INVALID, false},
        {"read, key 0x100000", [] { return nvm3_readData(h, 0x100000, buffer, 10); }, NVM3_ERR_KEY_INVALID,
         false},
        {"delete, key 0xFFFFFFFF", [] { return nvm3_deleteObject(h, 0xFFFFFFFFu); }, NVM3_ERR_KEY_INVALID,
         false},
        {"write, key 0xFFFFF", [] { return nvm3_writeData(h, 0xFFFFF, ten.data(), 10); }, NVM3_OK, true},
        {"write of the largest object", [] { return nvm3_writeData(h, 3, big.data(), big.size()); }, NVM3_OK,
         true},
        {"write one byte over the largest", [] { return nvm3_writeData(h, 3, big.data(), big.size() + 1); },
         NVM3_ERR_SIZE_TOO_LARGE, false},
        {"write of no bytes", [] { return nvm3_writeData(h, 4, nullptr, 0); }, NVM3_OK, true},
        {"write, null data", [] { return nvm3_writeData(h, 4, nullptr, 1); }, NVM3_ERR_PARAMETER, false},
        {"delete, no such key", [] { return nvm3_deleteObject(h, 99); }, NVM3_ERR_KEY_NOT_FOUND, false},
        {"delete", [] { return nvm3_deleteObject(h, 1); }, NVM3_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_fresh(h);
        ASSERT_EQ(nvm3_writeData(h, 1, ten.data(), ten.size()), NVM3_OK);
        ASSERT_EQ(nvm3_writeCounter(h, 2, 5), NVM3_OK);
        // Taken after the two setup writes, so that a difference later can come only from the call
        // under test.
        const uint32_t commands = sim_flash_command_count();
        EXPECT_EQ(c.call(), c.expected);
        // Cases marked true are not checked the other way: the flag permits flash commands but
        // does not demand them.
        if (!c.touches_flash) {
            EXPECT_EQ(sim_flash_command_count(), commands) << "a refusal wrote to flash";
        }
    }
}

TEST(Nvm3Calls, ValuesKindsAndLengthsReadBack) {
    open_fresh(h);
    const std::vector<uint8_t> ten = pattern(1, 10);
    ASSERT_EQ(nvm3_writeData(h, 1, ten.data(), ten.size()), NVM3_OK);
    // The largest count, so that the two increments further down give 0 and then 1.
    ASSERT_EQ(nvm3_writeCounter(h, 2, 0xFFFFFFFFu), NVM3_OK);
    Ecode_t status;
    EXPECT_EQ(read_all(1, 10, &status), ten);
    EXPECT_EQ(status, NVM3_OK);
    uint8_t part[6];
    ASSERT_EQ(nvm3_readPartialData(h, 1, part, 4, 6), NVM3_OK);
    EXPECT_EQ(memcmp(part, ten.data() + 4, 6), 0);

    uint32_t type = 99;
    // Neither object is 99 bytes long, so an info call that reports success without filling in the
    // length is caught.
    size_t length = 99;
    ASSERT_EQ(nvm3_getObjectInfo(h, 1, &type, &length), NVM3_OK);
    EXPECT_EQ(type, uint32_t(NVM3_OBJECTTYPE_DATA));
    EXPECT_EQ(length, 10u);
    ASSERT_EQ(nvm3_getObjectInfo(h, 2, &type, &length), NVM3_OK);
    EXPECT_EQ(type, uint32_t(NVM3_OBJECTTYPE_COUNTER));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(nvm3_getObjectInfo(h, 99, &type, &length), NVM3_ERR_KEY_NOT_FOUND);

    // A counter wraps; an increment with no place for the result still counts.
    uint32_t value = 0;
    ASSERT_EQ(nvm3_incrementCounter(h, 2, &value), NVM3_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(nvm3_incrementCounter(h, 2, nullptr), NVM3_OK);
    ASSERT_EQ(nvm3_readCounter(h, 2, &value), NVM3_OK);
    EXPECT_EQ(value, 1u);

    // A write replaces an object of either kind.
    ASSERT_EQ(nvm3_writeCounter(h, 1, 7), NVM3_OK);
    // The two keys swap kinds: key 1 goes from data to counter above, key 2 from a 4-byte counter
    // to 3 bytes of data, so both the type and the length must follow.
    ASSERT_EQ(nvm3_writeData(h, 2, ten.data(), 3), NVM3_OK);
    ASSERT_EQ(nvm3_getObjectInfo(h, 2, &type, &length), NVM3_OK);
    EXPECT_EQ(type, uint32_t(NVM3_OBJECTTYPE_DATA));
    EXPECT_EQ(length, 3u);

    // The keys are looked up twice: first through the handle that did the erase, then after a
    // reopen, which has only the flash to go by. Old records left readable would show up in the
    // second pass.
    ASSERT_EQ(nvm3_eraseAll(h), NVM3_OK);
    for (uint32_t key : {1u, 2u})
        EXPECT_EQ(nvm3_getObjectInfo(h, key, nullptr, nullptr), NVM3_ERR_KEY_NOT_FOUND);
    ASSERT_EQ(reopen(h), NVM3_OK);
    for (uint32_t key : {1u, 2u})
        EXPECT_EQ(nvm3_getObjectInfo(h, key, nullptr, nullptr), NVM3_ERR_KEY_NOT_FOUND);
    ASSERT_EQ(nvm3_writeData(h, 5, ten.data(), 10), NVM3_OK) << "the store works on after an erase";
}

TEST(Nvm3Calls, EveryCallTakesTheLockHooksOnce) {
    open_fresh(h);
    static uint8_t buffer[16];
    static uint32_t value;
    // The order matters: the first call creates the object that the reads after it use, and the
    // delete and erase come near the end. Statuses are ignored, as only the hooks are measured;
    // the read with key 0x100000 is there because a refused call must release the lock too.
    const std::function<Ecode_t()> calls[] = {
        [] { return nvm3_writeData(h, 1, buffer, 16); },
        [] { return nvm3_readData(h, 1, buffer, 16); },
        [] { return nvm3_readData(h, 0x100000, buffer, 16); },
        [] { return nvm3_readPartialData(h, 1, buffer, 1, 2); },
        [] { return nvm3_getObjectInfo(h, 1, nullptr, nullptr); },
        [] { return nvm3_writeCounter(h, 2, 1); },
        [] { return nvm3_readCounter(h, 2, &value); },
        [] { return nvm3_incrementCounter(h, 2, &value); },
        [] { return nvm3_deleteObject(h, 1); },
        [] { return nvm3_eraseAll(h); },
        [] { return nvm3_open(h, &kModelFlash, kStoreBase, kStoreBytes); },
    };
    int i = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(i++);
        // Reset right before the call, so that the hooks taken by the opening and by earlier calls
        // do not count.
        lock_counts_reset();
        call();
        const LockCounts counts = lock_counts();
        EXPECT_EQ(counts.begins, 1);
        EXPECT_EQ(counts.ends, 1);
        // A depth of 1 together with a single begin means that no call takes the lock again
        // through another one.
        EXPECT_EQ(counts.depth_max, 1);
    }
}

TEST(Nvm3Store, ObjectsSurviveAReopenNewestCopyWinning) {
    open_fresh(h);
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t key = 0; key < 20; ++key) {
            // Seeds differ for each key and round (key 3 uses 30, 31 and 32), so a stale copy or
            // another key's data cannot pass for the right one. Lengths run from 1 to 704 bytes.
            const std::vector<uint8_t> data = pattern(key * 10 + round, 1 + key * 37);
            ASSERT_EQ(nvm3_writeData(h, key, data.data(), data.size()), NVM3_OK);
        }
    }
    ASSERT_EQ(nvm3_writeCounter(h, 100, 41), NVM3_OK);
    ASSERT_EQ(nvm3_incrementCounter(h, 100, nullptr), NVM3_OK);
    // Three older copies of key 7 were written before this, and the reopen must not bring any of
    // them back.
    ASSERT_EQ(nvm3_deleteObject(h, 7), NVM3_OK);
    ASSERT_EQ(reopen(h), NVM3_OK);
    for (uint32_t key = 0; key < 20; ++key) {
        SCOPED_TRACE(key);
        if (key == 7) {
            EXPECT_EQ(nvm3_getObjectInfo(h, key, nullptr, nullptr), NVM3_ERR_KEY_NOT_FOUND);
            continue;
        }
        Ecode_t status;
        // The + 2 is the last round, the copy that must win over rounds 0 and 1.
        EXPECT_EQ(read_all(key, 1 + key * 37, &status), pattern(key * 10 + 2, 1 + key * 37));
        EXPECT_EQ(status, NVM3_OK);
    }
    uint32_t value = 0;
    ASSERT_EQ(nvm3_readCounter(h, 100, &value), NVM3_OK);
    EXPECT_EQ(value, 42u);
}

TEST(Nvm3Store, RepacksManyTimesOverAndKeepsEveryObject) {
    open_fresh(h);
    // About 30 times the area in writes over a working set of a third of it.
    const uint32_t keys = 12;
    for (uint32_t round = 0; round < 100; ++round) {
        for (uint32_t key = 0; key < keys; ++key) {
            // With key below 12 and a step of 100 per round, no two writes share a seed, so data
            // surviving from an earlier round is told apart from the last.
            const std::vector<uint8_t> data = pattern(round * 100 + key, 1000);
            ASSERT_EQ(nvm3_writeData(h, key, data.data(), data.size()), NVM3_OK) << round << "/" << key;
        }
    }
    // Pass 0 reads through the handle that did the repacking; pass 1 reads what the reopen found
    // on the flash.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t key = 0; key < keys; ++key) {
            Ecode_t status;
            EXPECT_EQ(read_all(key, 1000, &status), pattern(99 * 100 + key, 1000)) << key;
        }
        ASSERT_EQ(reopen(h), NVM3_OK);
    }
}

TEST(Nvm3Store, FullIsRefusedAndNothingIsLost) {
    open_fresh(h);
    const std::vector<uint8_t> big = pattern(3, NVM3_MAX_OBJECT_SIZE);
    // Serves as the next key as well as the count, so the objects stored are keys 0 to stored - 1.
    uint32_t stored = 0;
    Ecode_t status = NVM3_OK;
    while ((status = nvm3_writeData(h, stored, big.data(), big.size())) == NVM3_OK) ++stored;
    EXPECT_EQ(status, NVM3_ERR_STORAGE_FULL);
    // Four of the five pages hold data; one is kept for repacking, and a page
    // holds one object of the largest size.
    EXPECT_GE(stored, 4u);
    // Small objects still fit the pages' ends until those are full too.
    uint32_t small = 0;
    while (nvm3_writeData(h, 1000 + small, big.data(), 100) == NVM3_OK) ++small;
    // A refused overwrite leaves the object as it was.
    const std::vector<uint8_t> other = pattern(4, NVM3_MAX_OBJECT_SIZE);
    const Ecode_t overwrite = nvm3_writeData(h, 0, other.data(), other.size());
    EXPECT_TRUE(overwrite == NVM3_OK || overwrite == NVM3_ERR_STORAGE_FULL) << overwrite;
    // Whether the overwrite finds room is left open, but not what follows: key 0 must hold the new
    // bytes whole if it was accepted and the old ones whole if it was refused.
    const std::vector<uint8_t>& first = overwrite == NVM3_OK ? other : big;
    ASSERT_EQ(reopen(h), NVM3_OK);
    for (uint32_t key = 0; key < stored; ++key) {
        Ecode_t read_status;
        EXPECT_EQ(read_all(key, big.size(), &read_status), key == 0 ? first : big) << key;
    }
    for (uint32_t key = 0; key < small; ++key)
        EXPECT_EQ(nvm3_getObjectInfo(h, 1000 + key, nullptr, nullptr), NVM3_OK);
    // Deleting works when full, and makes room again.
    ASSERT_EQ(nvm3_deleteObject(h, 1), NVM3_OK);
    // A write of this size was refused when the store filled up, so success here depends on the
    // deleted object's space being taken back.
    EXPECT_EQ(nvm3_writeData(h, 1, big.data(), big.size()), NVM3_OK);
}

TEST(Nvm3Store, TwoHundredObjectsAtMost) {
    open_fresh(h);
    for (uint32_t key = 0; key < NVM3_CACHE_ENTRIES; ++key) {
        ASSERT_EQ(nvm3_writeCounter(h, key, key), NVM3_OK) << key;
    }
    // The limit here is the number of entries, not space: these counters take only a few thousand
    // bytes of the 40960. The status is the same as for a full flash.
    EXPECT_EQ(nvm3_writeCounter(h, NVM3_CACHE_ENTRIES, 0), NVM3_ERR_STORAGE_FULL);
    EXPECT_EQ(nvm3_writeCounter(h, 0, 5), NVM3_OK) << "replacing an object needs no new entry";
    ASSERT_EQ(nvm3_deleteObject(h, 1), NVM3_OK);
    EXPECT_EQ(nvm3_writeCounter(h, NVM3_CACHE_ENTRIES, 0), NVM3_OK);
    // The store is now exactly at its limit, with superseded copies of keys 0 and 1 written as
    // well; the reopen has to fit the live objects without counting the old ones.
    ASSERT_EQ(reopen(h), NVM3_OK);
    uint32_t value = 0;
    // Key 199 reads back as 199 only if NVM3_CACHE_ENTRIES is at least 200, which ties the
    // constant to the number in the test's name.
    ASSERT_EQ(nvm3_readCounter(h, 199, &value), NVM3_OK);
    EXPECT_EQ(value, 199u);
}

TEST(Nvm3Store, ADamagedNewestCopyGivesWayToTheOneBefore) {
    open_fresh(h);
    const std::vector<uint8_t> v1 = pattern(1, 64), v2 = pattern(2, 64);
    ASSERT_EQ(nvm3_writeData(h, 9, v1.data(), v1.size()), NVM3_OK);
    ASSERT_EQ(nvm3_writeData(h, 9, v2.data(), v2.size()), NVM3_OK);
    // The second record: page header, first record (16 + 64), then its header.
    const uint32_t second_data = kStoreBase + 16 + 80 + 16;
    const uint8_t zero = 0;
    // Goes straight to the model, behind the store's back. Only byte 10 of the second copy's data
    // is hit and its header stays whole, so the header alone cannot reveal the damage.
    ASSERT_TRUE(sim_flash_write(second_data + 10, &zero, 1));
    ASSERT_EQ(reopen(h), NVM3_OK);
    Ecode_t status;
    EXPECT_EQ(read_all(9, 64, &status), v1);
    // Writes go on after the damaged record.
    const std::vector<uint8_t> v3 = pattern(3, 64);
    ASSERT_EQ(nvm3_writeData(h, 9, v3.data(), v3.size()), NVM3_OK);
    // The flash now holds v1, the damaged v2 and then v3, so the reopen must carry on past the bad
    // record to find the newest copy.
    ASSERT_EQ(reopen(h), NVM3_OK);
    EXPECT_EQ(read_all(9, 64, &status), v3);
}

TEST(Nvm3Store, OnFlashLayoutOfAPageAndARecord) {
    open_fresh(h);
    const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(nvm3_writeData(h, 0x12345, data, sizeof data), NVM3_OK);
    // 48 bytes cover the 16-byte page header, the 16-byte record header, the data padded to 8, and
    // 8 bytes beyond the record.
    uint8_t bytes[48];
    ASSERT_TRUE(sim_flash_read(kStoreBase, bytes, sizeof bytes));
    // Words are little-endian, and the third is the bitwise complement of the second: 1 and
    // 0xFFFFFFFE. The last 4 bytes of the header are not compared.
    const uint8_t page_header[12] = {'N', 'V', 'M', '3', 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(bytes, page_header, 12), 0);
    // The key 0x12345 comes first, low byte first, then the length 5 in two bytes. Only half of
    // the 16-byte header is pinned down here.
    const uint8_t record_header[8] = {0x45, 0x23, 0x01, 0x00, 5, 0, 1, 0xFF};
    EXPECT_EQ(memcmp(bytes + 16, record_header, 8), 0);
    EXPECT_EQ(memcmp(bytes + 32, data, 5), 0);
    const uint8_t padding[3] = {0xFF, 0xFF, 0xFF};
    // Five bytes of data are filled up to eight with 0xFF, so the padding is at 37 to 39 and a
    // next record would start at 40.
    EXPECT_EQ(memcmp(bytes + 37, padding, 3), 0);
    EXPECT_EQ(bytes[40], 0xFF) << "erased after the last record";
}

TEST(Nvm3Store, RefusesAFlashThatIsNotReadyAndUnopenedHandles) {
    sim_flash_open_memory();
    // The handle may still be open from an earlier test, so the NVM3_ERR_NOT_OPENED checks below
    // also require that a failed open does not leave the former store usable.
    EXPECT_EQ(nvm3_open(h, &kNotReadyFlash, kStoreBase, kStoreBytes), NVM3_ERR_FLASH_NOT_READY);
    uint32_t value;
    EXPECT_EQ(nvm3_readCounter(h, 1, &value), NVM3_ERR_NOT_OPENED);
    EXPECT_EQ(nvm3_writeCounter(h, 1, 1), NVM3_ERR_NOT_OPENED);
    // Two whole pages are too few, and in the next line a base that is one byte off is refused
    // although the size is right.
    EXPECT_EQ(nvm3_open(h, &kModelFlash, kStoreBase, 8192 * 2), NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_open(h, &kModelFlash, kStoreBase + 1, kStoreBytes), NVM3_ERR_PARAMETER);
    // Outside the flash's regions every read fails, and so does the open.
    EXPECT_EQ(nvm3_open(h, &kModelFlash, 0x08300000u, kStoreBytes), NVM3_ERR_FLASH_READ);
}

}  // namespace
