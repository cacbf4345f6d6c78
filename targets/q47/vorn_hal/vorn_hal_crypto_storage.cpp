#include "vorn_hal_crypto_storage.h"

#include <string.h>

#include "check.h"
#include "chip_sdk/sl_si91x_common_flash.h"
#include "critical.h"
#include "crc32_calc.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"

#define TAG VORN_HAL_CRYPTO_STORAGE_TAG

namespace {

constexpr uint32_t kHeader = VORN_HAL_CRYPTO_SLOT_HEADER_SIZE;
constexpr uint32_t kDataMax = VORN_HAL_CRYPTO_KEY_DATA_MAX;
constexpr uint32_t kErasedMagic = 0xFFFFFFFFu;
constexpr uint32_t kCrcHeaderBytes = 24;

struct PartitionInfo {
    uint32_t start;
    uint32_t end;  // the last address
};

const PartitionInfo kPartitions[VornHalCryptoPartitionMax] = {{0x0000, 0x3FFF}, {0x4000, 0x4FFF}};

const uint8_t kZeros[kDataMax] = {};

// One append at a time per device: two writers could otherwise pick the same free place and program one
// slot over the other. A flag rather than a runtime mutex because the store has no start-up step; a
// writer that finds it taken waits a tick and looks again.
volatile bool g_writing;

void writer_enter() {
    for (;;) {
        bool taken = false;
        {
            VORN_CRITICAL_ENTER();
            if (!g_writing) {
                g_writing = true;
                taken = true;
            }
            VORN_CRITICAL_EXIT();
        }
        if (taken) return;
        vorn_delay_tick(1);
    }
}

void writer_leave() {
    g_writing = false;
}

uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get_u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void decode(const uint8_t* b, VornHalCryptoKeySlotHeader* h) {
    h->magic_number = get_u32(b);
    h->reserved = get_u16(b + 4);
    h->size = get_u16(b + 6);
    h->type = get_u32(b + 8);
    h->flags = get_u32(b + 12);
    h->id = get_u32(b + 16);
    h->reserved1 = get_u32(b + 20);
    h->crc32 = get_u32(b + 24);
}

void encode(const VornHalCryptoKeySlotHeader* h, uint8_t* b) {
    put_u32(b, h->magic_number);
    put_u16(b + 4, h->reserved);
    put_u16(b + 6, h->size);
    put_u32(b + 8, h->type);
    put_u32(b + 12, h->flags);
    put_u32(b + 16, h->id);
    put_u32(b + 20, h->reserved1);
    put_u32(b + 24, h->crc32);
}

// Header bytes 0..23, then the data padded with zeros to 996 bytes, as one CRC.
uint32_t slot_crc(const uint8_t* header_bytes, const uint8_t* data, uint32_t size) {
    uint32_t crc = crc32_calc_buffer(0, header_bytes, kCrcHeaderBytes);
    if (size != 0) crc = crc32_calc_buffer(crc, data, size);
    return crc32_calc_buffer(crc, kZeros, kDataMax - size);
}

bool flash_read(uint32_t address, uint32_t length, uint8_t* out) {
    const sl_status_t status = sl_si91x_command_to_read_common_flash(address, length, out);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return false;
    }
    return true;
}

bool flash_write(uint32_t address, const uint8_t* data, uint32_t length) {
    const sl_status_t status = sl_si91x_command_to_write_common_flash(address, data, uint16_t(length), 0);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return false;
    }
    return true;
}

bool is_slot(const VornHalCryptoKeySlotHeader& h) {
    return h.magic_number == VORN_HAL_CRYPTO_SLOT_MAGIC && h.size <= kDataMax;
}

// A slot at address: a sane header, and the whole slot inside the partition. Anything else ends the used
// area: reading on would reach past the partition, and past the store at the end of User.
// A slot lies in its partition when its last byte is at or before the partition's last one (`end`). The
// writer keeps stricter, leaving the last byte unused; the host tool reads backups by this same rule.
bool is_slot_at(const PartitionInfo& p, uint32_t address, const VornHalCryptoKeySlotHeader& h) {
    return is_slot(h) && address + kHeader + h.size <= p.end + 1;
}

// An append that never finished counts as never written. An append programs the header, then the data,
// each with one command, and a cut or a failed command lands a prefix of that command's bytes; the flash
// behind it stays erased. So an unfinished append leaves one of two things:
//  - a header prefix and erased bytes behind it. When the size has not landed (at most the magic and the
//    size's low byte did), the header alone is the slot's place: header_is_torn below. When the size has
//    landed, the erased rest of the header and the erased data fail the CRC as the next case.
//  - a whole header whose data area reads 0xFF from some byte to its end.
// Both fail the CRC and end in an erased byte: the slot's last byte (the last data byte, or the CRC's top
// byte for an empty key) reads 0xFF. Any other slot with a bad CRC was complete once and has been damaged.
// A complete key whose last bytes are 0xFF passes its CRC and loads; only a damaged one of them is taken
// for unfinished, which is the price of a rule that needs no change of the stored format.
bool header_is_torn(const uint8_t* b) {
    static const uint8_t kMagic[4] = {0x42, 0x4D, 0x45, 0x5A};
    uint32_t landed = 0;
    while (landed < 4 && b[landed] == kMagic[landed]) ++landed;
    if (landed == 0) return false;  // erased (the end of the used area) or not a slot
    // With the whole magic, the reserved word and the size's low byte may have landed as well; a size
    // that reads 996 or less has landed whole and makes a header the CRC judges.
    uint32_t erased_from = landed;
    if (landed == 4) {
        if (get_u16(b + 6) <= kDataMax) return false;
        erased_from = 7;
    }
    for (uint32_t i = erased_from; i < kHeader; ++i)
        if (b[i] != 0xFF) return false;
    return true;
}

// A slot whose CRC failed: unfinished (true) or damaged (false), by the rule above.
bool is_unfinished(const uint8_t* header_bytes, const uint8_t* data, uint16_t size) {
    return (size == 0 ? header_bytes[kHeader - 1] : data[size - 1]) == 0xFF;
}

// Whether the slot at address (its header sane) holds data that matches its CRC: Ok, ErrorCrc for a
// damaged slot, NotFound for an unfinished one, Fail on a read error.
VornHalCryptoStatus slot_check(uint32_t address, const uint8_t* header_bytes,
                               const VornHalCryptoKeySlotHeader& h) {
    auto* data = static_cast<uint8_t*>(pvPortMalloc(kDataMax));
    VornHalCryptoStatus status = VornHalCryptoStatusOk;
    if (h.size != 0 && !flash_read(address + kHeader, h.size, data))
        status = VornHalCryptoStatusFail;
    else if (slot_crc(header_bytes, data, h.size) != h.crc32)
        status = is_unfinished(header_bytes, data, h.size) ? VornHalCryptoStatusNotFound
                                                           : VornHalCryptoStatusErrorCrc;
    vPortFree(data);  // zeroed by the heap
    return status;
}

}  // namespace

// The first erased place of the partition, or why there is none. A slot whose CRC fails (unfinished or
// damaged) does not count as a duplicate: the key it was meant to hold can be written again.
extern "C" VornHalCryptoStatus vorn_hal_crypto_storage_find_empty_slot(VornHalCryptoPartition partition,
                                                                       VornHalCryptoKeyType type, uint32_t id,
                                                                       uint32_t* offset_out) {
    const PartitionInfo& p = kPartitions[partition];
    uint32_t offset = 0;
    VornHalCryptoStatus status;
    for (;;) {
        const uint32_t a = p.start + offset;
        if (a + kHeader > p.end) {
            status = VornHalCryptoStatusStorageFull;
            break;
        }
        uint8_t bytes[kHeader];
        if (!flash_read(a, kHeader, bytes)) {
            status = VornHalCryptoStatusFail;
            break;
        }
        VornHalCryptoKeySlotHeader h;
        decode(bytes, &h);
        if (h.magic_number == kErasedMagic) {
            status = VornHalCryptoStatusOk;
            break;
        }
        if (header_is_torn(bytes)) {
            offset += kHeader;
            continue;
        }
        // A magic with an impossible size is not a slot either: stepping by it would put keys where no
        // lookup reaches.
        if (!is_slot_at(p, a, h)) {
            status = VornHalCryptoStatusFail;
            break;
        }
        if (h.type == type && h.id == id) {
            status = slot_check(a, bytes, h);
            if (status != VornHalCryptoStatusErrorCrc && status != VornHalCryptoStatusNotFound) {
                if (status == VornHalCryptoStatusOk) status = VornHalCryptoStatusDuplicate;
                break;
            }
        }
        offset += kHeader + h.size;
    }
    if (p.start + offset + kHeader >= p.end) status = VornHalCryptoStatusStorageFull;
    *offset_out = offset;
    return status;
}

extern "C" VornHalCryptoStatus vorn_hal_crypto_storage_check_key_slot_is_free(uint32_t address,
                                                                              uint32_t length, uint32_t end) {
    if (address + kHeader + length > end) {
        VORN_LOG_E(TAG, "Key exceeds storage limits");
        return VornHalCryptoStatusStorageFull;
    }
    auto* bytes = static_cast<uint8_t*>(pvPortMalloc(kHeader + length));
    VornHalCryptoStatus status = VornHalCryptoStatusOk;
    if (!flash_read(address, kHeader + length, bytes)) {
        status = VornHalCryptoStatusFail;
    } else {
        for (uint32_t i = 0; i < kHeader + length; ++i) {
            if (bytes[i] != 0xFF) {
                status = VornHalCryptoStatusFail;
                break;
            }
        }
    }
    vPortFree(bytes);
    return status;
}

extern "C" {

VornHalCryptoStatus vorn_hal_crypto_storage_write_ex(const VornHalCryptoKey* key,
                                                     VornHalCryptoPartition partition, uint32_t id,
                                                     VornHalCryptoKeySlot* slot_out) {
    vorn_check(key != nullptr && uint32_t(partition) < VornHalCryptoPartitionMax);
    vorn_check(key->length <= kDataMax);
    const PartitionInfo& p = kPartitions[partition];
    writer_enter();
    uint32_t offset = 0;
    VornHalCryptoStatus status = vorn_hal_crypto_storage_find_empty_slot(partition, key->type, id, &offset);
    if (status == VornHalCryptoStatusDuplicate) {
        VORN_LOG_E(TAG, "Key with type %d and id 0x%08lx already exists", int(key->type), (unsigned long)id);
    } else if (status == VornHalCryptoStatusStorageFull) {
        VORN_LOG_E(TAG, "No free space for key storage");
    } else if (status != VornHalCryptoStatusOk) {
        VORN_LOG_E(TAG, "Failed to find a clean place for key storage: %d", int(status));
    } else {
        status = vorn_hal_crypto_storage_check_key_slot_is_free(p.start + offset, key->length, p.end);
    }
    if (status != VornHalCryptoStatusOk) {
        writer_leave();
        return status;
    }

    const uint32_t a = p.start + offset;
    VornHalCryptoKeySlotHeader h = {};
    h.magic_number = VORN_HAL_CRYPTO_SLOT_MAGIC;
    h.reserved = 0xFFFF;
    h.size = key->length;
    h.type = key->type;
    h.flags = key->flags;
    h.id = id;
    h.reserved1 = 0xFFFFFFFFu;
    uint8_t bytes[kHeader];
    encode(&h, bytes);
    h.crc32 = slot_crc(bytes, key->data, key->length);
    encode(&h, bytes);
    if (slot_out != nullptr) {
        slot_out->header = h;
        slot_out->address.partition = partition;
        slot_out->address.offset = offset;
    }

    // A failed command may still have landed all of its bytes, and a command that says it worked may have
    // dropped some: the read-back decides. What it finds whole is reported Ok, as every later lookup will
    // find it; anything less is an unfinished append, which no lookup sees, also after a restart.
    const bool written = flash_write(a, bytes, kHeader) &&
                         (key->length == 0 || flash_write(a + kHeader, key->data, key->length));

    // Read back what landed, through a key object so the bytes are wiped when it goes.
    VornHalCryptoKey* back = nullptr;
    uint8_t back_header[kHeader];
    status = VornHalCryptoStatusOk;
    if (!flash_read(a, kHeader, back_header)) {
        status = VornHalCryptoStatusFail;
    } else {
        vorn_check(vorn_hal_crypto_key_init_raw(&back, VornHalCryptoKeyTypeMatterSetup, kZeros,
                                                key->length) == VornHalCryptoStatusOk);
        if (key->length != 0 && !flash_read(a + kHeader, key->length, back->data)) {
            status = VornHalCryptoStatusFail;
        } else if (memcmp(back_header, bytes, kHeader) != 0 ||
                   memcmp(back->data, key->data, key->length) != 0) {
            if (written) VORN_LOG_E(TAG, "Failed to write key\r\n");
            status = written ? VornHalCryptoStatusFailWrite : VornHalCryptoStatusFail;
        }
        vorn_hal_crypto_key_free(back);
    }
    writer_leave();
    return status;
}

VornHalCryptoKeyIter vorn_hal_crypto_key_iter_init(VornHalCryptoPartition partition) {
    vorn_check(uint32_t(partition) < VornHalCryptoPartitionMax);
    VornHalCryptoKeyIter iter;
    iter.address.partition = partition;
    iter.address.offset = 0;
    return iter;
}

VornHalCryptoStatus vorn_hal_crypto_key_iter_get_and_advance(VornHalCryptoKeyIter* iter,
                                                             VornHalCryptoKey** key_out,
                                                             VornHalCryptoKeySlot* slot_out) {
    vorn_check(iter != nullptr && key_out != nullptr && slot_out != nullptr);
    vorn_check(uint32_t(iter->address.partition) < VornHalCryptoPartitionMax);
    const PartitionInfo& p = kPartitions[iter->address.partition];
    // Unfinished appends are stepped over here, so no caller ever sees one.
    for (uint32_t offset = iter->address.offset;;) {
        const uint32_t a = p.start + offset;
        // No room for a header before the partition's end: no slot starts here, and reading one would
        // pass it.
        if (a >= p.end || a + kHeader > p.end + 1) return VornHalCryptoStatusStorageFull;
        uint8_t bytes[kHeader];
        if (!flash_read(a, kHeader, bytes)) return VornHalCryptoStatusFail;
        if (header_is_torn(bytes)) {
            offset += kHeader;
            continue;
        }
        VornHalCryptoKeySlotHeader h;
        decode(bytes, &h);
        if (!is_slot_at(p, a, h)) return VornHalCryptoStatusNotFound;

        VornHalCryptoKey* key = nullptr;
        vorn_check(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeMatterSetup, kZeros, h.size) ==
                   VornHalCryptoStatusOk);
        if (h.size != 0 && !flash_read(a + kHeader, h.size, key->data)) {
            vorn_hal_crypto_key_free(key);
            return VornHalCryptoStatusFail;
        }
        key->type = h.type;
        key->flags = h.flags;
        const bool intact = slot_crc(bytes, key->data, h.size) == h.crc32;
        if (!intact && is_unfinished(bytes, key->data, h.size)) {
            vorn_hal_crypto_key_free(key);
            offset += kHeader + h.size;
            continue;
        }
        slot_out->header = h;
        slot_out->address.partition = iter->address.partition;
        slot_out->address.offset = offset;
        // A damaged slot is reported and stepped over, so the slots behind it stay reachable.
        iter->address.offset = offset + kHeader + h.size;
        if (!intact) {
            VORN_LOG_E(TAG, "Error: Key CRC32 mismatch for read key\r\n");
            vorn_hal_crypto_key_free(key);
            return VornHalCryptoStatusErrorCrc;
        }
        *key_out = key;
        return VornHalCryptoStatusOk;
    }
}

VornHalCryptoStatus vorn_hal_crypto_storage_read_ex(VornHalCryptoKey** key_out,
                                                    VornHalCryptoKeySlot* slot_out,
                                                    VornHalCryptoPartition partition,
                                                    VornHalCryptoKeyType type, uint32_t id) {
    vorn_check(key_out != nullptr);
    VornHalCryptoKeyIter iter = vorn_hal_crypto_key_iter_init(partition);
    bool damaged = false;
    for (;;) {
        VornHalCryptoKey* key = nullptr;
        VornHalCryptoKeySlot slot;
        const VornHalCryptoStatus status = vorn_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VornHalCryptoStatusErrorCrc) {
            damaged = true;
            continue;
        }
        if (status == VornHalCryptoStatusStorageFull || status == VornHalCryptoStatusNotFound)
            return damaged ? VornHalCryptoStatusErrorCrc : VornHalCryptoStatusNotFound;
        if (status != VornHalCryptoStatusOk) return status;
        if (slot.header.id == id && slot.header.type == type) {
            if (slot_out != nullptr) *slot_out = slot;
            *key_out = key;
            return VornHalCryptoStatusOk;
        }
        vorn_hal_crypto_key_free(key);
    }
}

VornHalCryptoStatus vorn_hal_crypto_storage_read(VornHalCryptoKey** key_out, VornHalCryptoPartition partition,
                                                 VornHalCryptoKeyType type, uint32_t id) {
    return vorn_hal_crypto_storage_read_ex(key_out, nullptr, partition, type, id);
}

}  // extern "C"
