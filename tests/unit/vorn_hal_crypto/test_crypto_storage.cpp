// The key store on the simulated common flash: the on-flash layout byte for byte, lookups and duplicates,
// the partition bounds, damaged flash, the read-back, the iterator, and power cuts at every flash command
// of an append sequence.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "crypto_fixture.h"
#include "thread.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUser = 0x4000;

Bytes flash_bytes(uint32_t address, uint32_t size) {
    Bytes out(size);
    EXPECT_EQ(netproc_flash_read(address, out.data(), size), 0u);
    return out;
}

VornHalCryptoKey* make_key(VornHalCryptoKeyType type, size_t size, uint8_t seed) {
    static uint8_t data[996];
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 3);
    VornHalCryptoKey* key = nullptr;
    EXPECT_EQ(vorn_hal_crypto_key_init_raw(&key, type, data, size), VornHalCryptoStatusOk);
    return key;
}

VornHalCryptoStatus put(VornHalCryptoPartition partition, VornHalCryptoKeyType type, uint32_t id, size_t size,
                        uint8_t seed = 1) {
    VornHalCryptoKey* key = make_key(type, size, seed);
    const VornHalCryptoStatus status = vorn_hal_crypto_storage_write_ex(key, partition, id, nullptr);
    vorn_hal_crypto_key_free(key);
    return status;
}

// Ok only when the key reads back with the bytes put() gave it.
VornHalCryptoStatus get(VornHalCryptoPartition partition, VornHalCryptoKeyType type, uint32_t id, size_t size,
                        uint8_t seed = 1) {
    VornHalCryptoKey* key = nullptr;
    const VornHalCryptoStatus status = vorn_hal_crypto_storage_read(&key, partition, type, id);
    if (status != VornHalCryptoStatusOk) return status;
    VornHalCryptoKey* want = make_key(type, size, seed);
    const bool same =
        key->length == want->length && memcmp(key->data, want->data, size) == 0 && key->type == type;
    vorn_hal_crypto_key_free(want);
    vorn_hal_crypto_key_free(key);
    return same ? VornHalCryptoStatusOk : VornHalCryptoStatusFail;
}

// The bytes of a slot (header, then data), its CRC computed with zlib.
Bytes slot_bytes(uint16_t size, uint32_t type, uint32_t id, const Bytes& data, uint16_t reserved = 0xFFFF,
                 uint32_t reserved1 = 0xFFFFFFFF) {
    Bytes h(28);
    const uint32_t words[] = {0x5A454D42u, uint32_t(reserved) | uint32_t(size) << 16, type, 0, id, reserved1};
    for (size_t i = 0; i < 6; ++i)
        for (size_t b = 0; b < 4; ++b) h[i * 4 + b] = uint8_t(words[i] >> (8 * b));
    Bytes padded(h.begin(), h.begin() + 24);
    padded.insert(padded.end(), data.begin(), data.begin() + size);
    padded.resize(24 + 996, 0);
    const uint32_t crc = uint32_t(crc32(0, padded.data(), uInt(padded.size())));
    for (size_t b = 0; b < 4; ++b) h[24 + b] = uint8_t(crc >> (8 * b));
    h.insert(h.end(), data.begin(), data.begin() + size);
    return h;
}

// A slot written straight into the flash (not through the store).
void raw_slot(uint32_t address, uint16_t size, uint32_t type, uint32_t id, uint16_t reserved = 0xFFFF,
              uint32_t reserved1 = 0xFFFFFFFF) {
    const Bytes h = slot_bytes(size, type, id, Bytes(size, 0xA5), reserved, reserved1);
    ASSERT_EQ(netproc_flash_write(address, h.data(), uint32_t(h.size())), 0u);
}

bool log_has(const std::string& text) {
    return vorn_test_log().find(text) != std::string::npos;
}

TEST(VornHalCryptoStorage, SlotsLandAsTheLayoutSays) {
    crypto_run([&] {
        Bytes data(16);
        for (size_t i = 0; i < 16; ++i) data[i] = uint8_t(i);
        VornHalCryptoKey* key = nullptr;
        ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeAes128, data.data(), 16),
                  VornHalCryptoStatusOk);
        VornHalCryptoKeySlot slot;
        ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 0x11, &slot),
                  VornHalCryptoStatusOk);
        EXPECT_EQ(slot.address.offset, 0u);
        EXPECT_EQ(slot.header.crc32, 0x6E7834CFu);
        vorn_hal_crypto_key_free(key);
        ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeMatterSetup, nullptr, 0),
                  VornHalCryptoStatusOk);
        ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 0, &slot),
                  VornHalCryptoStatusOk);
        EXPECT_EQ(slot.address.offset, 44u);
        vorn_hal_crypto_key_free(key);

        const Bytes first = unhex("424d455affff1000000000000000000011000000ffffffffcf34786e");
        Bytes expected = first;
        expected.insert(expected.end(), data.begin(), data.end());
        const Bytes second = unhex("424d455affff00000e0000000000000000000000fffffffffec3f257");
        expected.insert(expected.end(), second.begin(), second.end());
        expected.insert(expected.end(), 4, 0xFF);
        EXPECT_EQ(tohex(flash_bytes(0, uint32_t(expected.size())).data(), expected.size()),
                  tohex(expected.data(), expected.size()));
        // The CRC is zlib's over the header's first 24 bytes and the data padded to 996.
        Bytes padded(first.begin(), first.begin() + 24);
        padded.insert(padded.end(), data.begin(), data.end());
        padded.resize(1020, 0);
        EXPECT_EQ(uint32_t(crc32(0, padded.data(), 1020)), 0x6E7834CFu);
    });
}

TEST(VornHalCryptoStorage, LookupsAndDuplicates) {
    crypto_run([&] {
        EXPECT_EQ(get(VornHalCryptoPartitionMain, VornHalCryptoKeyTypeAes128, 1, 16),
                  VornHalCryptoStatusNotFound);
        struct Step {
            VornHalCryptoPartition partition;
            VornHalCryptoKeyType type;
            uint32_t id;
            VornHalCryptoStatus expected;
        };
        const Step steps[] = {
            {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeAes128, 1, VornHalCryptoStatusOk},
            {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeAes128, 1, VornHalCryptoStatusDuplicate},
            {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeAes256, 1,
             VornHalCryptoStatusOk},  // same id, other type
            {VornHalCryptoPartitionUser, VornHalCryptoKeyTypeAes128, 1,
             VornHalCryptoStatusOk},  // other partition
            {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeMatterSetup, 17, VornHalCryptoStatusOk},
        };
        for (const Step& s : steps) {
            const size_t size = s.type == VornHalCryptoKeyTypeAes256 ? 32 : 16;
            EXPECT_EQ(put(s.partition, s.type, s.id, size, uint8_t(s.type)), s.expected)
                << s.type << " " << s.id;
        }
        EXPECT_TRUE(log_has("Key with type 0 and id 0x00000001 already exists"));
        for (const Step& s : steps) {
            const size_t size = s.type == VornHalCryptoKeyTypeAes256 ? 32 : 16;
            EXPECT_EQ(get(s.partition, s.type, s.id, size, uint8_t(s.type)), VornHalCryptoStatusOk);
        }
        EXPECT_EQ(get(VornHalCryptoPartitionUser, VornHalCryptoKeyTypeAes256, 1, 32),
                  VornHalCryptoStatusNotFound);
        // The first matching slot in storage order wins: a raw copy behind it is never seen.
        VornHalCryptoKeySlot slot;
        VornHalCryptoKey* key = nullptr;
        ASSERT_EQ(vorn_hal_crypto_storage_read_ex(&key, &slot, VornHalCryptoPartitionMain,
                                                  VornHalCryptoKeyTypeAes256, 1),
                  VornHalCryptoStatusOk);
        EXPECT_EQ(slot.address.offset, 44u);
        vorn_hal_crypto_key_free(key);
    });
}

TEST(VornHalCryptoStorage, PartitionBounds) {
    struct Case {
        std::vector<uint16_t> fillers;  // sizes of the slots in front, after 14 slots of 996 bytes
        VornHalCryptoStatus expected;
        const char* log;
    };
    // 14 slots of 1024 bytes leave 2048 bytes of Main; the fillers take it down to what is left.
    const Case cases[] = {
        {{992, 0}, VornHalCryptoStatusStorageFull, "Key exceeds storage limits"},  // 1000 left
        {{996}, VornHalCryptoStatusStorageFull, "Key exceeds storage limits"},     // 1024 left
        {{995}, VornHalCryptoStatusOk, nullptr},                                   // 1025 left
    };
    for (const Case& c : cases) {
        crypto_run([&] {
            uint32_t id = 100;
            for (int i = 0; i < 14; ++i)
                ASSERT_EQ(put(VornHalCryptoPartitionMain, 13, id++, 996), VornHalCryptoStatusOk);
            for (uint16_t size : c.fillers)
                ASSERT_EQ(put(VornHalCryptoPartitionMain, 13, id++, size), VornHalCryptoStatusOk);
            EXPECT_EQ(put(VornHalCryptoPartitionMain, 14, 1, 996), c.expected);
            if (c.log != nullptr) {
                EXPECT_TRUE(log_has(c.log)) << c.log;
            }
        });
    }
    // Main holds 15 slots of 996 bytes, User 3.
    crypto_run([&] {
        for (uint32_t i = 0; i < 15; ++i)
            ASSERT_EQ(put(VornHalCryptoPartitionMain, 13, i, 996), VornHalCryptoStatusOk);
        EXPECT_EQ(put(VornHalCryptoPartitionMain, 13, 15, 996), VornHalCryptoStatusStorageFull);
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(put(VornHalCryptoPartitionUser, 13, i, 996), VornHalCryptoStatusOk);
        EXPECT_EQ(put(VornHalCryptoPartitionUser, 13, 3, 996), VornHalCryptoStatusStorageFull);
        for (uint32_t i = 0; i < 15; ++i)
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 13, i, 996), VornHalCryptoStatusOk);
        // The User partition is not touched by Main's slots, nor the other way round.
        EXPECT_EQ(get(VornHalCryptoPartitionUser, 13, 14, 996), VornHalCryptoStatusNotFound);
    });
}

TEST(VornHalCryptoStorage, DamagedFlash) {
    // A flipped data byte: that key reads ErrorCrc; the keys behind it stay reachable, and the iterator
    // reports the bad slot and steps past it.
    crypto_run([&] {
        ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
        ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusOk);
        ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 3, 16), VornHalCryptoStatusOk);
        ASSERT_TRUE(netproc_flash_flip(44 + 28 + 5, 0x10));
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusErrorCrc);
        EXPECT_TRUE(log_has("Error: Key CRC32 mismatch for read key\r\n"));
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 3, 16), VornHalCryptoStatusOk);
        VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
        const VornHalCryptoStatus expected[] = {VornHalCryptoStatusOk, VornHalCryptoStatusErrorCrc,
                                                VornHalCryptoStatusOk, VornHalCryptoStatusNotFound,
                                                VornHalCryptoStatusNotFound};
        for (VornHalCryptoStatus e : expected) {
            VornHalCryptoKey* key = nullptr;
            VornHalCryptoKeySlot slot;
            EXPECT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), e);
            EXPECT_EQ(key != nullptr, e == VornHalCryptoStatusOk);
            if (key != nullptr) vorn_hal_crypto_key_free(key);
        }
        // The damaged key can be written again, behind the others.
        EXPECT_EQ(put(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusOk);
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusOk);
    });
    // Something that is not a slot at the end of the used area: writes Fail, lookups NotFound.
    crypto_run([&] {
        ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
        const uint8_t junk[4] = {1, 2, 3, 4};
        ASSERT_EQ(netproc_flash_write(44, junk, 4), 0u);
        EXPECT_EQ(put(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusFail);
        EXPECT_TRUE(log_has("Failed to find a clean place for key storage: 1"));
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusNotFound);
        EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
    });
    // An erased header in front of data that is not erased: Fail, with no line of its own.
    crypto_run([&] {
        const uint8_t junk[1] = {0};
        ASSERT_EQ(netproc_flash_write(kUser + 40, junk, 1), 0u);
        const size_t before = vorn_test_log().size();
        EXPECT_EQ(put(VornHalCryptoPartitionUser, 0, 1, 16), VornHalCryptoStatusFail);
        EXPECT_EQ(vorn_test_log().size(), before);
    });
    // A header with a size above 996 is not a slot: iteration stops, writes do not go behind it.
    crypto_run([&] {
        const uint8_t big[2] = {0xE5, 0x03};  // 997 in the size field of a slot at 44
        raw_slot(0, 16, 0, 1);
        Bytes bad = unhex("424d455affff");
        bad.insert(bad.end(), big, big + 2);
        ASSERT_EQ(netproc_flash_write(44, bad.data(), uint32_t(bad.size())), 0u);
        VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
        VornHalCryptoKey* key = nullptr;
        VornHalCryptoKeySlot slot;
        ASSERT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), VornHalCryptoStatusOk);
        vorn_hal_crypto_key_free(key);
        EXPECT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), VornHalCryptoStatusNotFound);
        EXPECT_EQ(put(VornHalCryptoPartitionMain, 0, 3, 16), VornHalCryptoStatusFail);
    });
    // Reserved fields are not checked: another value loads as long as the CRC covers it.
    crypto_run([&] {
        raw_slot(0, 16, 0, 9, 0x1234, 0x56789ABC);
        VornHalCryptoKey* key = nullptr;
        ASSERT_EQ(vorn_hal_crypto_storage_read(&key, VornHalCryptoPartitionMain, 0, 9),
                  VornHalCryptoStatusOk);
        EXPECT_EQ(key->length, 16);
        EXPECT_EQ(key->data[0], 0xA5);
        vorn_hal_crypto_key_free(key);
    });
}

// An append that never finished counts as never written. What a cut leaves of one (given the write order,
// header then data) is a prefix of the slot followed by erased flash: every such prefix is stepped over
// by iteration and lookups (a miss is NotFound, not ErrorCrc), and the next append lands behind it, as
// does the cut key written again.
TEST(VornHalCryptoStorage, UnfinishedAppendsCountAsNeverWritten) {
    struct Case {
        const char* name;
        uint16_t size;    // of the cut key
        uint32_t landed;  // bytes of its slot on the flash
    };
    const Case cases[] = {
        {"two bytes of the magic", 16, 2},
        {"the magic alone", 16, 4},
        {"magic, reserved and the size's low byte", 16, 7},
        {"the header up to its CRC", 16, 24},
        {"three bytes of the CRC of an empty key", 0, 27},
        {"the whole header, no data", 16, 28},
        {"the whole header and half the data", 16, 36},
        {"all but the last data byte", 600, 627},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto_run([&] {
            ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
            Bytes data(c.size);
            for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x30 + i);
            const Bytes cut = slot_bytes(c.size, VornHalCryptoKeyTypeMatterDeviceInfo, 7, data);
            ASSERT_EQ(netproc_flash_write(44, cut.data(), c.landed), 0u);

            EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 99, 16), VornHalCryptoStatusNotFound);
            EXPECT_EQ(get(VornHalCryptoPartitionMain, VornHalCryptoKeyTypeMatterDeviceInfo, 7, c.size),
                      VornHalCryptoStatusNotFound);
            VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
            VornHalCryptoKey* key = nullptr;
            VornHalCryptoKeySlot slot;
            ASSERT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), VornHalCryptoStatusOk);
            vorn_hal_crypto_key_free(key);
            EXPECT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot),
                      VornHalCryptoStatusNotFound);
            EXPECT_FALSE(log_has("CRC32 mismatch"));

            ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusOk);
            // Written again, the cut key lands whole behind the unfinished one.
            VornHalCryptoKey* again = nullptr;
            ASSERT_EQ(vorn_hal_crypto_key_init_raw(&again, VornHalCryptoKeyTypeMatterDeviceInfo, data.data(),
                                                   c.size),
                      VornHalCryptoStatusOk);
            EXPECT_EQ(vorn_hal_crypto_storage_write_ex(again, VornHalCryptoPartitionMain, 7, nullptr),
                      VornHalCryptoStatusOk);
            vorn_hal_crypto_key_free(again);
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 2, 16), VornHalCryptoStatusOk);
            VornHalCryptoKey* back = nullptr;
            ASSERT_EQ(vorn_hal_crypto_storage_read(&back, VornHalCryptoPartitionMain,
                                                   VornHalCryptoKeyTypeMatterDeviceInfo, 7),
                      VornHalCryptoStatusOk);
            EXPECT_EQ(tohex(back->data, back->length), tohex(data.data(), data.size()));
            vorn_hal_crypto_key_free(back);
        });
    }
}

// The other side of the rule: a complete slot loads whatever its last bytes are, and a complete slot
// damaged later (a flipped bit, not one that erased a byte's last bits) stays a CRC error.
TEST(VornHalCryptoStorage, CompleteSlotsAreNotTakenForUnfinished) {
    struct Case {
        const char* name;
        Bytes data;
        int32_t flip;  // data byte to flip a bit in, -1 for none
        VornHalCryptoStatus expected;
    };
    const Case cases[] = {
        {"a key ending in 0xFF bytes", {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, -1, VornHalCryptoStatusOk},
        {"a key all 0xFF", Bytes(16, 0xFF), -1, VornHalCryptoStatusOk},
        {"a flipped bit in the first data byte", Bytes(16, 0x5C), 0, VornHalCryptoStatusErrorCrc},
        {"a flipped bit in the last data byte", Bytes(16, 0x5C), 15, VornHalCryptoStatusErrorCrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto_run([&] {
            VornHalCryptoKey* key = nullptr;
            ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeMatterSetup, c.data.data(),
                                                   c.data.size()),
                      VornHalCryptoStatusOk);
            ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 3, nullptr),
                      VornHalCryptoStatusOk);
            vorn_hal_crypto_key_free(key);
            if (c.flip >= 0) {
                ASSERT_TRUE(netproc_flash_flip(28 + uint32_t(c.flip), 0x01));
            }
            VornHalCryptoKey* back = nullptr;
            EXPECT_EQ(vorn_hal_crypto_storage_read(&back, VornHalCryptoPartitionMain,
                                                   VornHalCryptoKeyTypeMatterSetup, 3),
                      c.expected);
            if (back != nullptr) {
                EXPECT_EQ(tohex(back->data, back->length), tohex(c.data.data(), c.data.size()));
                vorn_hal_crypto_key_free(back);
            }
            // A miss behind a damaged slot says so.
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 99, 16),
                      c.flip >= 0 ? VornHalCryptoStatusErrorCrc : VornHalCryptoStatusNotFound);
        });
    }
}

// Whatever a write command does (fails after landing some or all of its bytes, or says it worked and
// dropped some), the append's result says what is on the flash: Ok exactly when the key reads back
// whole, and after any failure the key is not there and can be written again.
TEST(VornHalCryptoStorage, AFailedAppendNeverBecomesVisible) {
    struct Case {
        const char* name;
        uint16_t size;
        uint32_t command;  // 0 the header, 1 the data
        uint32_t keep;
        bool silent;
        VornHalCryptoStatus expected;
    };
    const Case cases[] = {
        {"header fails, nothing landed", 16, 0, 0, false, VornHalCryptoStatusFail},
        {"header fails after 5 bytes", 16, 0, 5, false, VornHalCryptoStatusFail},
        {"header fails after landing whole", 16, 0, 28, false, VornHalCryptoStatusFail},
        {"header of an empty key fails after landing whole", 0, 0, 28, false, VornHalCryptoStatusOk},
        {"data fails after 8 bytes", 16, 1, 8, false, VornHalCryptoStatusFail},
        {"data fails after landing whole", 16, 1, 16, false, VornHalCryptoStatusOk},
        {"data drops its last byte silently", 16, 1, 15, true, VornHalCryptoStatusFailWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto_run([&] {
            ASSERT_EQ(put(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
            netproc_flash_tear(c.command, c.keep, c.silent);
            const VornHalCryptoStatus status = put(VornHalCryptoPartitionMain, 13, 5, c.size);
            EXPECT_EQ(status, c.expected);
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 13, 5, c.size),
                      status == VornHalCryptoStatusOk ? VornHalCryptoStatusOk : VornHalCryptoStatusNotFound);
            if (status != VornHalCryptoStatusOk) {
                EXPECT_EQ(put(VornHalCryptoPartitionMain, 13, 5, c.size), VornHalCryptoStatusOk);
                EXPECT_EQ(get(VornHalCryptoPartitionMain, 13, 5, c.size), VornHalCryptoStatusOk);
            }
            EXPECT_EQ(get(VornHalCryptoPartitionMain, 0, 1, 16), VornHalCryptoStatusOk);
        });
    }
}

// Two threads appending to one partition at once: every key lands whole in a slot of its own.
TEST(VornHalCryptoStorage, ConcurrentAppendsLandWholeInTheirOwnSlots) {
    crypto_run([&] {
        constexpr uint32_t kPerThread = 12;
        struct Job {
            uint32_t first_id;
            uint32_t ok;
        };
        Job jobs[2] = {{100, 0}, {200, 0}};
        auto body = [](void* context) -> int32_t {
            Job* job = static_cast<Job*>(context);
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const uint32_t id = job->first_id + i;
                if (put(VornHalCryptoPartitionMain, 13, id, 40 + i * 9, uint8_t(id)) == VornHalCryptoStatusOk)
                    job->ok++;
            }
            return 0;
        };
        VornThread* threads[2];
        for (int t = 0; t < 2; ++t) threads[t] = vorn_thread_alloc_ex("Appender", 4096, body, &jobs[t]);
        for (VornThread* t : threads) vorn_thread_start(t);
        for (VornThread* t : threads) {
            vorn_thread_join(t);
            vorn_thread_free(t);
        }
        EXPECT_EQ(jobs[0].ok, kPerThread);
        EXPECT_EQ(jobs[1].ok, kPerThread);
        for (const Job& job : jobs) {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const uint32_t id = job.first_id + i;
                EXPECT_EQ(get(VornHalCryptoPartitionMain, 13, id, 40 + i * 9, uint8_t(id)),
                          VornHalCryptoStatusOk)
                    << id;
            }
        }
        VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
        uint32_t slots = 0;
        for (;;) {
            VornHalCryptoKey* key = nullptr;
            VornHalCryptoKeySlot slot;
            const VornHalCryptoStatus s = vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot);
            if (s != VornHalCryptoStatusOk) {
                EXPECT_EQ(s, VornHalCryptoStatusNotFound);
                break;
            }
            vorn_hal_crypto_key_free(key);
            slots++;
        }
        EXPECT_EQ(slots, 2 * kPerThread);
    });
}

TEST(VornHalCryptoStorage, WriteErrorsAndTheReadBack) {
    crypto_run([&] {
        VornHalCryptoKey* key = make_key(0, 16, 1);
        VornHalCryptoKeySlot slot = {};
        // A flash that drops a byte but says it wrote it: the read-back catches it.
        netproc_flash_tear(1, 15, true);
        EXPECT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 1, &slot),
                  VornHalCryptoStatusFailWrite);
        EXPECT_TRUE(log_has("Failed to write key\r\n"));
        EXPECT_EQ(slot.header.magic_number, 0x5A454D42u);  // filled before the write
        // A write command that fails: Fail with its status.
        fail_calls("sl_si91x_command_to_write_common_flash", 0, 1, 0x77);
        EXPECT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 2, nullptr),
                  VornHalCryptoStatusFail);
        EXPECT_TRUE(log_has("Failed to write to NWP flash: 0x00000077\r\n"));
        // A read that fails: Fail, and the iterator stays where it was.
        VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
        fail_calls("sl_si91x_command_to_read_common_flash", 0, 1, 0x78);
        VornHalCryptoKey* out = nullptr;
        EXPECT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &out, &slot), VornHalCryptoStatusFail);
        EXPECT_TRUE(log_has("Failed to read from NWP flash: 0x00000078\r\n"));
        EXPECT_EQ(it.address.offset, 0u);
        vorn_hal_crypto_key_free(key);
    });
}

TEST(VornHalCryptoStorage, IteratorEndsAtThePartitionEnd) {
    crypto_run([&] {
        // Four slots that fill User up to its last address.
        raw_slot(kUser, 996, 13, 1);
        raw_slot(kUser + 1024, 996, 13, 2);
        raw_slot(kUser + 2048, 996, 13, 3);
        raw_slot(kUser + 3072, 995, 13, 4);
        VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionUser);
        for (int i = 0; i < 4; ++i) {
            VornHalCryptoKey* key = nullptr;
            VornHalCryptoKeySlot slot;
            ASSERT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), VornHalCryptoStatusOk);
            EXPECT_EQ(slot.header.id, uint32_t(i + 1));
            vorn_hal_crypto_key_free(key);
        }
        VornHalCryptoKey* key = nullptr;
        VornHalCryptoKeySlot slot;
        EXPECT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot), VornHalCryptoStatusStorageFull);
        EXPECT_EQ(get(VornHalCryptoPartitionUser, 13, 9, 1), VornHalCryptoStatusNotFound);
        EXPECT_EQ(put(VornHalCryptoPartitionUser, 13, 9, 0), VornHalCryptoStatusStorageFull);
        EXPECT_TRUE(log_has("No free space for key storage"));
    });
}

// A header near User's end whose slot would pass the partition's end (found by the key_store fuzz target:
// the iterator read the header and the data behind it from past the store) ends the used area: no read
// goes past 0x4FFF, iteration and lookups stop there, and the store is full behind it.
TEST(VornHalCryptoStorage, SlotsPastThePartitionEndAreNotSlots) {
    struct Case {
        const char* name;
        uint32_t filled;  // bytes of User taken by slots the store can read
        uint16_t size;    // the size field of the header behind them
        VornHalCryptoStatus iterated;
    };
    const Case cases[] = {
        // The header itself does not fit: 16 bytes are left.
        {"header across the end", 4096 - 16, 0, VornHalCryptoStatusStorageFull},
        // The header fits, its data would run 128 bytes past the end.
        {"data across the end", 3200, 996, VornHalCryptoStatusNotFound},
        // A slot whose last byte is the partition's last (0x4FFF) is one; its data erased, it is an
        // unfinished append, stepped over, and the iteration ends at the partition's end.
        {"data to the last byte", 4096 - 128, 100, VornHalCryptoStatusStorageFull},
        // Past it by a byte, by a header's size and by one more.
        {"data 1 byte past the end", 4096 - 128, 101, VornHalCryptoStatusNotFound},
        {"data 28 bytes past the end", 4096 - 128, 128, VornHalCryptoStatusNotFound},
        {"data 29 bytes past the end", 4096 - 128, 129, VornHalCryptoStatusNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto_run([&] {
            // Slots of 1024 bytes, then one that fills the rest up to `filled`.
            uint32_t at = 0;
            uint32_t id = 1;
            for (; c.filled - at >= 1024; at += 1024) raw_slot(kUser + at, 996, 13, id++);
            if (c.filled > at) raw_slot(kUser + at, uint16_t(c.filled - at - 28), 13, id++);
            // Only the header's first 8 bytes, inside the partition: magic, reserved, size.
            const uint8_t head[8] = {
                0x42, 0x4D, 0x45, 0x5A, 0xFF, 0xFF, uint8_t(c.size), uint8_t(c.size >> 8)};
            ASSERT_EQ(netproc_flash_write(kUser + c.filled, head, 8), 0u);
            const uint64_t since = netproc_call_log_next();
            VornHalCryptoKeyIter it = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionUser);
            VornHalCryptoStatus status = VornHalCryptoStatusOk;
            for (uint32_t i = 0; i < id && status == VornHalCryptoStatusOk; ++i) {
                VornHalCryptoKey* key = nullptr;
                VornHalCryptoKeySlot slot;
                status = vorn_hal_crypto_key_iter_get_and_advance(&it, &key, &slot);
                if (key != nullptr) vorn_hal_crypto_key_free(key);
            }
            EXPECT_EQ(status, c.iterated);
            EXPECT_EQ(get(VornHalCryptoPartitionUser, 13, 99, 1), VornHalCryptoStatusNotFound);
            static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
            const size_t n = netproc_call_log_read(since, entries, NETPROC_CALL_LOG_SIZE);
            for (size_t i = 0; i < n; ++i) {
                unsigned long address = 0, length = 0;
                if (sscanf(entries[i].args, "address=0x%lX length=%lu", &address, &length) != 2) continue;
                EXPECT_LE(address + length, 0x5000u) << entries[i].name << " " << entries[i].args;
            }
            EXPECT_NE(put(VornHalCryptoPartitionUser, 13, 99, 4), VornHalCryptoStatusOk);
        });
    }
}

// Power cut at every flash command of three appends (keep: how many bytes of the cut command land). After
// the cut the flash takes nothing more; then the store is read as after a restart: every append that had
// finished reads back whole, the cut one is whole or absent, and the absent ones can be appended again.
TEST(VornHalCryptoStorage, PowerCutAtEveryFlashWriteOfAnAppend) {
    struct Key {
        VornHalCryptoPartition partition;
        VornHalCryptoKeyType type;
        uint32_t id;
        uint16_t size;
    };
    const Key keys[] = {{VornHalCryptoPartitionMain, VornHalCryptoKeyTypeEcdsaPriv256, 17, 32},
                        {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeCrtDerEcdsa256, 17, 600},
                        {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeMatterSetup, 2, 0},
                        {VornHalCryptoPartitionMain, VornHalCryptoKeyTypeMatterDeviceInfo, 3, 100}};
    crypto_run([&] {
        const uint64_t start = netproc_flash_commands();
        for (const Key& k : keys)
            ASSERT_EQ(put(k.partition, k.type, k.id, k.size, uint8_t(k.id)), VornHalCryptoStatusOk);
        const uint32_t commands = uint32_t(netproc_flash_commands() - start);
        EXPECT_EQ(commands, 7u);  // a header and data each, no data write for the empty key
        for (uint32_t keep : {0u, 13u, 300u}) {
            for (uint32_t cut = 0; cut < commands; ++cut) {
                netproc_flash_faults_clear();
                ASSERT_EQ(netproc_flash_erase(0, NETPROC_FLASH_SECRET_ADDRESS), 0u);
                netproc_flash_cut_power(cut, keep, nullptr);
                size_t finished = 0;
                for (const Key& k : keys) {
                    if (put(k.partition, k.type, k.id, k.size, uint8_t(k.id)) != VornHalCryptoStatusOk) break;
                    ++finished;
                }
                ASSERT_TRUE(netproc_flash_power_is_cut());
                // The cut command lands `keep` bytes: the whole of a short one, so its append may finish.
                EXPECT_LE(finished, cut / 2 + 1);
                netproc_flash_faults_clear();  // power back on
                for (size_t i = 0; i < std::size(keys); ++i) {
                    const Key& k = keys[i];
                    const VornHalCryptoStatus s = get(k.partition, k.type, k.id, k.size, uint8_t(k.id));
                    if (i < finished) {
                        EXPECT_EQ(s, VornHalCryptoStatusOk)
                            << "cut " << cut << " keep " << keep << " key " << i;
                    } else if (s != VornHalCryptoStatusOk) {
                        // A cut append is never a damaged slot: it is unfinished, so absent.
                        EXPECT_EQ(s, VornHalCryptoStatusNotFound)
                            << "cut " << cut << " keep " << keep << " key " << i;
                        EXPECT_EQ(put(k.partition, k.type, k.id, k.size, uint8_t(k.id)),
                                  VornHalCryptoStatusOk)
                            << "cut " << cut << " keep " << keep << " key " << i;
                    }
                }
                for (const Key& k : keys)
                    EXPECT_EQ(get(k.partition, k.type, k.id, k.size, uint8_t(k.id)), VornHalCryptoStatusOk)
                        << "cut " << cut << " keep " << keep;
            }
        }
        // No key byte reaches the log: the device key's bytes appear nowhere in it.
        VornHalCryptoKey* key = make_key(VornHalCryptoKeyTypeEcdsaPriv256, 32, 17);
        EXPECT_EQ(vorn_test_log().find(tohex(key->data, 8)), std::string::npos);
        vorn_hal_crypto_key_free(key);
    });
}

TEST(VornHalCryptoStorage, StrictFlashSeesNoDoubleWrite) {
    crypto_run([&] {
        netproc_flash_set_strict(true);
        for (uint32_t i = 0; i < 20; ++i)
            ASSERT_EQ(put(VornHalCryptoPartitionUser, 13, i, i * 7), VornHalCryptoStatusOk);
        const uint8_t zero[1] = {0};
        EXPECT_EQ(netproc_flash_write(kUser, zero, 1), uint32_t(NetprocFlashNotErased));
        netproc_flash_set_strict(false);
    });
}

}  // namespace
