#pragma once

// The persistent key store: key objects appended to the network processor's
// common flash, reached only through the chip SDK's common-flash commands.
// Two partitions, Main (0x0000-0x3FFF) and User (0x4000-0x4FFF), each a run of
// slots from its start with no gaps: a 28-byte header, then the key's bytes.
// After the last slot the flash is erased. Every slot carries a CRC-32 over
// its header and its data padded to 996 bytes. A slot is never changed; space
// comes back only when a partition is erased from outside.
//
// Nothing is kept in memory: every call reads the flash afresh. Appends on the
// device run one at a time: a writer takes a flag in a critical section, and
// one that finds it taken waits a tick and polls it again; so two writers
// cannot pick the same place, and each key lands whole in its own slot.
//
// Power cuts and failed writes: an append writes the header, then the data.
// An append that never finished (a header prefix followed by erased bytes, or
// a whole header whose data reads 0xFF from some byte to its end) counts as
// never written: iteration and lookups step over it without a word, the same
// key can be appended again, and later appends go behind it. Any other slot
// whose CRC fails is damaged: the iterator reports it (ErrorCrc) and steps
// past it. An append reads back what landed and reports Ok exactly when the
// whole slot is on the flash, also when a flash command said it failed; when
// it reports a failure the key stays invisible, also after a restart.

#include <stdint.h>

#include "vorn_hal_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_HAL_CRYPTO_STORAGE_TAG "VornHalCryptoStorage"
#define VORN_HAL_CRYPTO_SLOT_MAGIC 0x5A454D42u
#define VORN_HAL_CRYPTO_SLOT_HEADER_SIZE 28u

typedef enum {
    VornHalCryptoPartitionMain = 0,
    VornHalCryptoPartitionUser = 1,
    VornHalCryptoPartitionMax = 2,
} VornHalCryptoPartition;

/** On flash, little-endian, 28 bytes. */
typedef struct __attribute__((packed)) {
    uint32_t magic_number;
    uint16_t reserved; /**< written 0xFFFF, not checked */
    uint16_t size;     /**< 0..996 */
    uint32_t type;
    uint32_t flags;
    uint32_t id;
    uint32_t reserved1; /**< written 0xFFFFFFFF, not checked */
    uint32_t crc32;     /**< over bytes 0..23, then the data padded with zeros to 996 bytes */
} VornHalCryptoKeySlotHeader;

typedef struct {
    VornHalCryptoPartition partition;
    uint32_t offset; /**< from the partition's start */
} VornHalCryptoKeyAddress;

typedef struct {
    VornHalCryptoKeySlotHeader header;
    VornHalCryptoKeyAddress address;
} VornHalCryptoKeySlot;

typedef struct {
    VornHalCryptoKeyAddress address; /**< the next slot to read */
} VornHalCryptoKeyIter;

/** Appends the key as (key->type, id). Ok; Duplicate when the partition holds
 * a readable slot of that type and id; StorageFull; Fail (a read or write
 * error, or a place that is not erased); FailWrite (the read-back differs).
 * slot_out (may be null) receives the slot before the flash is written. */
VornHalCryptoStatus vorn_hal_crypto_storage_write_ex(const VornHalCryptoKey* key,
                                                     VornHalCryptoPartition partition, uint32_t id,
                                                     VornHalCryptoKeySlot* slot_out);
/** The first readable slot of that type and id, as a new key. NotFound, Fail,
 * or ErrorCrc when it was not found and a damaged slot lay on the way. */
VornHalCryptoStatus vorn_hal_crypto_storage_read_ex(VornHalCryptoKey** key_out,
                                                    VornHalCryptoKeySlot* slot_out,
                                                    VornHalCryptoPartition partition,
                                                    VornHalCryptoKeyType type, uint32_t id);
VornHalCryptoStatus vorn_hal_crypto_storage_read(VornHalCryptoKey** key_out, VornHalCryptoPartition partition,
                                                 VornHalCryptoKeyType type, uint32_t id);

VornHalCryptoKeyIter vorn_hal_crypto_key_iter_init(VornHalCryptoPartition partition);
/** Loads the slot at the iterator, stepping over unfinished appends, and moves
 * past it: Ok; NotFound at the end of the used area or at something that is
 * not a slot; StorageFull at the partition's end; Fail on a read error (the
 * iterator stays); ErrorCrc for a damaged slot (slot_out shows it, no key is
 * handed out, and the iterator moves past it, so the slots behind stay
 * reachable). */
VornHalCryptoStatus vorn_hal_crypto_key_iter_get_and_advance(VornHalCryptoKeyIter* iter,
                                                             VornHalCryptoKey** key_out,
                                                             VornHalCryptoKeySlot* slot_out);

#ifdef __cplusplus
}
#endif
