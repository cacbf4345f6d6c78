// The fabric table and its one record in the server's storage.
//
// Record "g/fidx": version 1 (u8), next index (u8), count (u8), then per
// fabric index (u8), vendor id (u16), fabric id (u64), node id (u64), all
// little-endian. Stored data is untrusted: a record of the wrong length,
// version or count, or with a bad or repeated index, is logged and read as
// an empty table.

#include <credentials/FabricTable.h>

#include <string.h>

#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip {

namespace {

// Keeps the list of fabrics in memory and mirrors it, with the next index to give out, in a single
// storage record. Init loads the record and has to run before fabrics are added or deleted.
// AddNewFabric and Delete change the array, write the whole record through Store and undo the
// change if that fails, so memory and storage agree. Registered delegates hear of an addition
// after it is stored, and of a removal both before and after. Used entries stay packed at the
// front of mFabrics, with mFabricCount marking their end.
constexpr uint8_t kRecordVersion = 1;
constexpr size_t kHeaderSize = 3;
// 19 bytes, with the fields at offsets 0, 1, 3 and 11; Init and Store both use these offsets. Two
// fabrics make a record of 3 + 2 * 19 = 41 bytes.
constexpr size_t kEntrySize = 1 + 2 + 8 + 8;
constexpr size_t kRecordMax = kHeaderSize + FabricTable::kMaxFabrics * kEntrySize;

void PutLE(uint8_t* out, uint64_t value, size_t size) {
    // Lowest byte first: 0x1234 with size 2 becomes 34 12. Bits above size bytes are dropped.
    for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLE(const uint8_t* in, size_t size) {
    uint64_t value = 0;
    // The cast has to come before the shift: a byte would be promoted to int, too narrow for
    // shifts of up to 56 bits.
    for (size_t i = 0; i < size; i++) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

bool ValidIndex(unsigned index) {
    return index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex;
}

}  // namespace

CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    mFabricCount = 0;
    mNextIndex = kMinValidFabricIndex;
    for (FabricInfo& fabric : mFabrics) fabric = FabricInfo();

    // One byte larger than the longest valid record, so that a record that is too long shows up in
    // its size instead of passing as a full table.
    uint8_t record[kRecordMax + 1];
    uint16_t size = sizeof(record);
    CHIP_ERROR err = mStorage->SyncGetKeyValue(kStorageKey, record, size);
    // Nothing stored yet, as on a first start: the empty table set up above is the right answer.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    // A record too long for the buffer is not a failed read; it goes on and is treated as damaged
    // below.
    if (err != CHIP_NO_ERROR && err != CHIP_ERROR_BUFFER_TOO_SMALL) {
        ChipLogError(FabricProvisioning, "Fabric table read failed: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    // The count byte is used only if the header was read in full; a shorter record is refused by
    // the size test that follows.
    const size_t count = size >= kHeaderSize ? record[2] : 0;
    bool valid = err == CHIP_NO_ERROR && size >= kHeaderSize && record[0] == kRecordVersion &&
                 count <= kMaxFabrics && size == kHeaderSize + count * kEntrySize && ValidIndex(record[1]);
    for (size_t i = 0; valid && i < count; i++) {
        const uint8_t* entry = record + kHeaderSize + i * kEntrySize;
        // FindFabricWithIndex sees only the first mFabricCount entries, and that count grows at
        // the end of each pass, so the index is compared with those already loaded.
        if (!ValidIndex(entry[0]) || FindFabricWithIndex(entry[0]) != nullptr) {
            valid = false;
            break;
        }
        FabricInfo& fabric = mFabrics[i];
        fabric.mFabricIndex = entry[0];
        fabric.mVendorId = static_cast<VendorId>(GetLE(entry + 1, 2));
        fabric.mFabricId = GetLE(entry + 3, 8);
        fabric.mNodeId = GetLE(entry + 11, 8);
        mFabricCount = static_cast<uint8_t>(i + 1);
    }
    if (!valid) {
        ChipLogError(FabricProvisioning, "Fabric table record damaged (%u bytes): starting empty",
                     static_cast<unsigned>(size));
        // Entries ahead of the bad one were already loaded and are dropped too. Success is
        // returned so that startup goes on; the damaged record stays in storage until the next
        // Store.
        mFabricCount = 0;
        for (FabricInfo& fabric : mFabrics) fabric = FabricInfo();
        return CHIP_NO_ERROR;
    }
    // Taken over only once the whole record has passed; otherwise the starting value set above
    // remains.
    mNextIndex = record[1];
    ChipLogProgress(FabricProvisioning, "Fabric table loaded: %u fabrics", mFabricCount);
    return CHIP_NO_ERROR;
}

void FabricTable::Shutdown() {
    // With no storage, AddNewFabric, Delete and Store refuse to run. The stored record is
    // untouched and the delegates stay registered.
    mStorage = nullptr;
    mFabricCount = 0;
    for (FabricInfo& fabric : mFabrics) fabric = FabricInfo();
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex fabricIndex) const {
    if (fabricIndex == kUndefinedFabricIndex) return nullptr;
    for (size_t i = 0; i < mFabricCount; i++) {
        // The pointer leads into the array itself. Delete moves later entries down, so afterwards
        // it may describe another fabric.
        if (mFabrics[i].mFabricIndex == fabricIndex) return &mFabrics[i];
    }
    return nullptr;
}

const FabricInfo* FabricTable::GetFabricAt(size_t i) const {
    return i < mFabricCount ? &mFabrics[i] : nullptr;
}

CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        // Adding a delegate again counts as success, but must not relink it: that would turn the
        // list into a loop.
        if (d == delegate) return CHIP_NO_ERROR;
    }
    delegate->next = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // d addresses the pointer to the current delegate, so removing the first needs no special
    // case. An unknown delegate changes nothing.
    for (Delegate** d = &mDelegates; *d != nullptr; d = &(*d)->next) {
        if (*d == delegate) {
            *d = delegate->next;
            delegate->next = nullptr;
            return;
        }
    }
}

FabricIndex FabricTable::NextFreeIndex() const {
    // The search starts after the index given out last, so a deleted fabric's index is not reused
    // until the numbers wrap round. With mNextIndex 5 and indexes 5 and 6 in use, the result is 7.
    FabricIndex candidate = mNextIndex;
    for (unsigned tries = 0; tries < kMaxValidFabricIndex; tries++) {
        if (FindFabricWithIndex(candidate) == nullptr) return candidate;
        candidate = candidate == kMaxValidFabricIndex ? kMinValidFabricIndex
                                                      : static_cast<FabricIndex>(candidate + 1);
    }
    return kUndefinedFabricIndex;
}

CHIP_ERROR FabricTable::Store() {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    uint8_t record[kRecordMax];
    record[0] = kRecordVersion;
    // Stored along with the fabrics, so a restart doesn't make a recently freed index available
    // early.
    record[1] = mNextIndex;
    record[2] = mFabricCount;
    for (size_t i = 0; i < mFabricCount; i++) {
        uint8_t* entry = record + kHeaderSize + i * kEntrySize;
        entry[0] = mFabrics[i].mFabricIndex;
        PutLE(entry + 1, mFabrics[i].mVendorId, 2);
        PutLE(entry + 3, mFabrics[i].mFabricId, 8);
        PutLE(entry + 11, mFabrics[i].mNodeId, 8);
    }
    const size_t size = kHeaderSize + mFabricCount * kEntrySize;
    CHIP_ERROR err = mStorage->SyncSetKeyValue(kStorageKey, record, static_cast<uint16_t>(size));
    if (err != CHIP_NO_ERROR) {
        ChipLogError(FabricProvisioning, "Fabric table store failed: %" CHIP_ERROR_FORMAT, err.Format());
    }
    return err;
}

CHIP_ERROR FabricTable::AddNewFabric(VendorId vendorId, FabricId fabricId, NodeId nodeId,
                                     FabricIndex* outFabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mFabricCount < kMaxFabrics, CHIP_ERROR_NO_MEMORY);
    const FabricIndex index = NextFreeIndex();
    VerifyOrReturnError(index != kUndefinedFabricIndex, CHIP_ERROR_NO_MEMORY);

    // The first unused slot, directly behind the packed entries.
    FabricInfo& fabric = mFabrics[mFabricCount];
    fabric.mFabricIndex = index;
    fabric.mVendorId = vendorId;
    fabric.mFabricId = fabricId;
    fabric.mNodeId = nodeId;
    mFabricCount++;
    const FabricIndex previousNext = mNextIndex;
    // Follows from the index actually given, which may lie past the old mNextIndex if some were in
    // use.
    mNextIndex = index == kMaxValidFabricIndex ? kMinValidFabricIndex : static_cast<FabricIndex>(index + 1);
    CHIP_ERROR err = Store();
    if (err != CHIP_NO_ERROR) {
        // Not stored, not added: the table in memory stays what the store holds.
        mFabricCount--;
        fabric = FabricInfo();
        mNextIndex = previousNext;
        return err;
    }
    // Written only after the store succeeded; on failure the caller's variable keeps its value.
    if (outFabricIndex != nullptr) *outFabricIndex = index;
    ChipLogProgress(FabricProvisioning, "Fabric index 0x%x committed", index);
    for (Delegate* d = mDelegates; d != nullptr;) {
        // Read before the call, so that a delegate may remove itself from the list inside its
        // callback.
        Delegate* next = d->next;
        d->OnFabricCommitted(*this, index);
        d = next;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::Delete(FabricIndex fabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // A position equal to mFabricCount means not found, and is rejected below.
    size_t position = mFabricCount;
    for (size_t i = 0; i < mFabricCount; i++) {
        if (mFabrics[i].mFabricIndex == fabricIndex) position = i;
    }
    VerifyOrReturnError(fabricIndex != kUndefinedFabricIndex && position < mFabricCount,
                        CHIP_ERROR_INVALID_ARGUMENT);

    // Delegates are told while the fabric can still be looked up. If the store then fails, the
    // fabric stays and no OnFabricRemoved follows.
    for (Delegate* d = mDelegates; d != nullptr;) {
        Delegate* next = d->next;
        d->FabricWillBeRemoved(*this, fabricIndex);
        d = next;
    }
    // The shift below overwrites this slot, so the copy is what a failed store is undone from.
    const FabricInfo removed = mFabrics[position];
    // Closes the gap and keeps the order: deleting position 1 of 4 moves 2 to 1 and 3 to 2, then
    // slot 3 is cleared.
    for (size_t i = position; i + 1 < mFabricCount; i++) mFabrics[i] = mFabrics[i + 1];
    mFabricCount--;
    mFabrics[mFabricCount] = FabricInfo();
    CHIP_ERROR err = Store();
    if (err != CHIP_NO_ERROR) {
        // Keep memory and store in step: the fabric stays.
        for (size_t i = mFabricCount; i > position; i--) mFabrics[i] = mFabrics[i - 1];
        mFabrics[position] = removed;
        mFabricCount++;
        return err;
    }
    ChipLogProgress(FabricProvisioning, "Fabric index 0x%x removed", fabricIndex);
    // By now the removal is stored and the fabric can't be found any more, so delegates get only
    // its index.
    for (Delegate* d = mDelegates; d != nullptr;) {
        Delegate* next = d->next;
        d->OnFabricRemoved(*this, fabricIndex);
        d = next;
    }
    return CHIP_NO_ERROR;
}

void FabricTable::DeleteAllFabrics() {
    while (mFabricCount > 0) {
        // Taking the last entry means nothing has to be shifted. Each pass goes through Delete, so
        // delegates are told and the record is rewritten for each fabric.
        const FabricIndex index = mFabrics[mFabricCount - 1].mFabricIndex;
        CHIP_ERROR err = Delete(index);
        if (err != CHIP_NO_ERROR) {
            ChipLogError(FabricProvisioning, "Deleting fabric 0x%x failed: %" CHIP_ERROR_FORMAT, index,
                         err.Format());
            // A failed Delete leaves the count unchanged, so going on would try the same fabric
            // again without end.
            return;
        }
    }
}

}  // namespace chip
