#pragma once

// The fabrics the device belongs to, persisted in the server's storage (one
// record, "g/fidx"), with delegates told of commits and removals. A removal's
// OnFabricRemoved comes after the fabric left the table, so FabricCount()
// there already counts without it.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/DataModelTypes.h>

namespace chip {

class FabricInfo {
public:
    FabricIndex GetFabricIndex() const {
        return mFabricIndex;
    }
    FabricId GetFabricId() const {
        return mFabricId;
    }
    NodeId GetNodeId() const {
        return mNodeId;
    }
    VendorId GetVendorId() const {
        return mVendorId;
    }
    bool IsInitialized() const {
        return mFabricIndex != kUndefinedFabricIndex;
    }

private:
    friend class FabricTable;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    VendorId mVendorId = 0;
    FabricId mFabricId = 0;
    NodeId mNodeId = kUndefinedNodeId;
};

class FabricTable {
public:
    /** At most this many fabrics. */
    static constexpr uint8_t kMaxFabrics = 16;
    /** The record's key in the server's storage. */
    static constexpr const char* kStorageKey = "g/fidx";

    class Delegate {
    public:
        Delegate() = default;
        virtual ~Delegate() = default;
        /** Before the fabric leaves the table. */
        virtual void FabricWillBeRemoved(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        /** After the fabric left the table and the store. */
        virtual void OnFabricRemoved(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        /** After a new fabric was added and stored. */
        virtual void OnFabricCommitted(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }
        virtual void OnFabricUpdated(const FabricTable& fabricTable, FabricIndex fabricIndex) {
            (void)fabricTable;
            (void)fabricIndex;
        }

    private:
        friend class FabricTable;
        Delegate* next = nullptr;
    };

    /** Loads the table from storage; a missing record is an empty table, a damaged one is logged and
     * read as empty (the next change rewrites it). */
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    /** Forgets the fabrics in memory and the storage (the store keeps the record). */
    void Shutdown();

    uint8_t FabricCount() const {
        return mFabricCount;
    }
    /** The fabric of an index, null when none. */
    const FabricInfo* FindFabricWithIndex(FabricIndex fabricIndex) const;
    /** The fabric in position i (0 to FabricCount() - 1) in order of addition. */
    const FabricInfo* GetFabricAt(size_t i) const;

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    /** Adds a fabric with the next free index, stores the table and tells the delegates (OnFabricCommitted).
     * 0x0B when the table is full. */
    CHIP_ERROR AddNewFabric(VendorId vendorId, FabricId fabricId, NodeId nodeId, FabricIndex* outFabricIndex);
    /** Removes a fabric: FabricWillBeRemoved, out of the table and the store, OnFabricRemoved. 0x2F for an
     * unknown index. */
    CHIP_ERROR Delete(FabricIndex fabricIndex);
    /** Deletes every fabric, one by one. */
    void DeleteAllFabrics();

private:
    CHIP_ERROR Store();
    FabricIndex NextFreeIndex() const;

    PersistentStorageDelegate* mStorage = nullptr;
    FabricInfo mFabrics[kMaxFabrics];
    uint8_t mFabricCount = 0;
    FabricIndex mNextIndex = kMinValidFabricIndex;
    Delegate* mDelegates = nullptr;
};

}  // namespace chip
