// Fuzz target "key_store": the key store's readers (the slot iterator, lookups, and the free-place search of
// an append) over common flash it did not write whole. The network processor's common-flash commands are
// wrapped at link time and served from a flash of this target's own in memory (NOR: a write only clears
// bits), so every input starts from an erased store in a few microseconds.
//
// Each input lets the store itself append keys (so slot headers and CRCs are right and the fuzzer reaches
// full partitions and many slots), then damages the flash where the input says or lays raw bytes over it.
// Checked beyond "no crash":
// - no command reaches outside the store's 0x0000-0x4FFF;
// - the iterator ends (at most one step per 28 bytes; steps over unfinished appends included) and every
//   key it hands out lies inside its partition and is one the input appended there, byte for byte with
//   its type and id; without damage it hands out exactly the appended keys, in order;
// - a lookup that succeeds returns a key appended under that type and id; without damage, the first one;
// - an append that succeeds reads back by lookup.
//
// Input: [op count, mod 33] then ops of 4 bytes [partition and type] [id] [length] [seed], then damage:
// [0xD0 | n] n flips of 3 bytes [offset: 2 bytes LE, mod 0x5000] [xor mask], or [0xE0] and raw bytes from
// the store's start. An op's byte 0: bit 7 the User partition, bits 0-3 the key type; length * 4 mod 997.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "chip_sdk/sl_si91x_common_flash.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

namespace {

constexpr uint32_t kStoreBytes = 0x5000;
constexpr uint32_t kPartitionBytes[2] = {0x4000, 0x1000};
constexpr uint32_t kDataMax = 996;

using Bytes = std::vector<uint8_t>;

struct Stored {
    uint32_t type;
    uint32_t id;
    Bytes data;
};

uint8_t g_flash[kStoreBytes];
std::vector<Stored> g_appended[2];

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_key_store: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

Bytes pattern(uint8_t seed, size_t size) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 3u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

bool appended(int partition, uint32_t type, uint32_t id, const Bytes& data) {
    for (const Stored& s : g_appended[partition])
        if (s.type == type && s.id == id && s.data == data) return true;
    return false;
}

const Stored* first_appended(int partition, uint32_t type, uint32_t id) {
    for (const Stored& s : g_appended[partition])
        if (s.type == type && s.id == id) return &s;
    return nullptr;
}

Bytes bytes_of(const VornHalCryptoKey* key) {
    return Bytes(key->data, key->data + key->length);
}

void append(const uint8_t* op) {
    const int partition = op[0] >> 7;
    const uint32_t type = op[0] & 0x0F;
    const uint32_t id = op[1];
    const Bytes data = pattern(op[3], (size_t(op[2]) * 4u) % (kDataMax + 1));
    VornHalCryptoKey* key = nullptr;
    // A length the type does not take is the key's own refusal, not the store's.
    if (vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyType(type), data.data(), data.size()) !=
        VornHalCryptoStatusOk)
        return;
    const VornHalCryptoStatus status =
        vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartition(partition), id, nullptr);
    vorn_hal_crypto_key_free(key);
    if (status == VornHalCryptoStatusDuplicate && first_appended(partition, type, id) == nullptr)
        fail("a duplicate of a key never appended", id);
    if (status != VornHalCryptoStatusOk) return;
    g_appended[partition].push_back(Stored{type, id, data});
    VornHalCryptoKey* back = nullptr;
    if (vorn_hal_crypto_storage_read(&back, VornHalCryptoPartition(partition), VornHalCryptoKeyType(type),
                                     id) != VornHalCryptoStatusOk)
        fail("an appended key does not read back", id);
    vorn_hal_crypto_key_free(back);
}

void check_iteration(int partition, bool damaged) {
    VornHalCryptoKeyIter iter = vorn_hal_crypto_key_iter_init(VornHalCryptoPartition(partition));
    size_t handed_out = 0;
    const size_t limit = kPartitionBytes[partition] / VORN_HAL_CRYPTO_SLOT_HEADER_SIZE + 1;
    for (size_t step = 0;; ++step) {
        if (step > limit) fail("the iterator does not end", partition);
        VornHalCryptoKey* key = nullptr;
        VornHalCryptoKeySlot slot;
        const uint32_t before = iter.address.offset;
        const VornHalCryptoStatus status = vorn_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VornHalCryptoStatusErrorCrc) {
            if (!damaged) fail("a CRC error on undamaged flash", before);
            if (iter.address.offset <= before) fail("the iterator did not move past a bad slot");
            continue;
        }
        if (status != VornHalCryptoStatusOk) break;
        // Unfinished appends in front of the slot are stepped over: only on damaged flash can one lie there.
        if (slot.address.offset < before || (!damaged && slot.address.offset != before) ||
            iter.address.offset <= slot.address.offset)
            fail("the iterator's steps");
        if (slot.address.offset + VORN_HAL_CRYPTO_SLOT_HEADER_SIZE + key->length > kPartitionBytes[partition])
            fail("a key handed out beyond its partition", slot.address.offset);
        const Bytes data = bytes_of(key);
        if (!appended(partition, slot.header.type, slot.header.id, data))
            fail("the iterator handed out a key never appended", slot.address.offset);
        if (!damaged) {
            const Stored& s = g_appended[partition][handed_out];
            if (s.type != slot.header.type || s.id != slot.header.id || s.data != data)
                fail("the iterator's keys are not the appended ones in order", handed_out);
        }
        ++handed_out;
        vorn_hal_crypto_key_free(key);
    }
    if (!damaged && handed_out != g_appended[partition].size()) fail("keys the iterator missed", handed_out);
}

void check_lookups(int partition, bool damaged) {
    for (const Stored& s : g_appended[partition]) {
        VornHalCryptoKey* key = nullptr;
        const VornHalCryptoStatus status = vorn_hal_crypto_storage_read(
            &key, VornHalCryptoPartition(partition), VornHalCryptoKeyType(s.type), s.id);
        if (status != VornHalCryptoStatusOk) {
            if (!damaged) fail("an appended key not found", s.id);
            continue;
        }
        const Bytes data = bytes_of(key);
        vorn_hal_crypto_key_free(key);
        if (!appended(partition, s.type, s.id, data)) fail("a lookup returned bytes never appended", s.id);
        if (!damaged && data != first_appended(partition, s.type, s.id)->data) fail("a lookup's key", s.id);
    }
}

bool in_store(uint32_t address, size_t length) {
    return address < kStoreBytes && length <= kStoreBytes - address;
}

}  // namespace

extern "C" {

sl_status_t __wrap_sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output) {
    if (!in_store(address, length)) fail("a read outside the key store", address);
    memcpy(output, g_flash + address, length);
    return SL_STATUS_OK;
}

sl_status_t __wrap_sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data,
                                                          uint16_t length, uint8_t erase_flag) {
    if (!in_store(address, length)) fail("a write outside the key store", address);
    if (erase_flag != 0) fail("the key store erased flash");
    for (uint16_t i = 0; i < length; ++i) g_flash[address + i] &= data[i];
    return SL_STATUS_OK;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(g_flash, 0xFF, sizeof g_flash);
    g_appended[0].clear();
    g_appended[1].clear();
    size_t at = 0;
    const size_t ops = size > 0 ? data[at++] % 33u : 0;
    for (size_t i = 0; i < ops && at + 4 <= size; ++i, at += 4) append(data + at);
    for (int p = 0; p < 2; ++p) {
        check_iteration(p, false);
        check_lookups(p, false);
    }
    bool damaged = false;
    if (at < size && (data[at] & 0xF0) == 0xD0) {
        const size_t flips = data[at++] & 0x0F;
        for (size_t i = 0; i < flips && at + 3 <= size; ++i, at += 3) {
            const uint32_t offset = (uint32_t(data[at]) | uint32_t(data[at + 1]) << 8) % kStoreBytes;
            g_flash[offset] ^= data[at + 2];
            damaged = damaged || data[at + 2] != 0;
        }
    } else if (at < size && data[at] == 0xE0) {
        ++at;
        const size_t raw = size - at < kStoreBytes ? size - at : kStoreBytes;
        memcpy(g_flash, data + at, raw);
        damaged = raw > 0;
    }
    if (!damaged) return 0;
    for (int p = 0; p < 2; ++p) {
        check_iteration(p, true);
        check_lookups(p, true);
        // The store still takes a key, or says why not; one it takes reads back.
        const uint8_t op[4] = {uint8_t(p << 7 | VornHalCryptoKeyTypeAes128), 0xEE, 4, 0x42};
        append(op);
    }
    return 0;
}

}  // extern "C"
