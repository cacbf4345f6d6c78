// The heap: first fit over an address-ordered free list with merging, an
// 8-byte header in front of every block, zeroing on allocation and release.
// Every change runs with the scheduler suspended; interrupts may not allocate.
#include <string.h>

#include <map>
#include <new>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "memmgr.h"
#include "vorn_hal_memory.h"

extern "C" int printf(const char* format, ...);

namespace {

// A block header. The link is stored as a 32-bit address so the header is
// two words on every build; the simulator keeps the heap below 4 GiB.
struct BlockLink_t {
    // Address of the next free block's header. It is 0 in `pxEnd` and in every block that is
    // handed out, and `vPortFree` relies on the latter.
    uint32_t pxNextFreeBlock;
    // Size in bytes, header included. The top bit marks an allocated block, so mask it off before
    // doing arithmetic on the size. `memmgr_realloc` reads this field as the second word of the
    // header, so the field order must not change.
    uint32_t xBlockSize;
};

constexpr uint32_t heapHEADER_SIZE = sizeof(BlockLink_t);
constexpr uint32_t heapBYTE_ALIGNMENT = 8;
// A remainder must be larger than this (16 bytes) to be split off as a free block of its own.
constexpr uint32_t heapMINIMUM_BLOCK_SIZE = heapHEADER_SIZE * 2;
static_assert(heapHEADER_SIZE == 8, "block header must be two words");

// Copy of the region as the board reported it, before alignment. The ownership test, the total
// size and the range checks on release use these bounds.
VornHalMemoryRegion heap_region;
// List head outside the region. Its size stays 0, so the merge test never joins a block to it.
BlockLink_t xStart;
// Zero-sized terminator in the last aligned header slot of the region. Non-null also means that
// the heap is set up.
BlockLink_t* pxEnd = nullptr;
uint32_t xFreeBytesRemaining = 0;
uint32_t xMinimumEverFreeBytesRemaining = 0;
uint32_t xBlockAllocatedBit = 0;

// The trace's own allocations come from this heap on every build, whatever
// the host does with operator new; the depth counter keeps them out of the trace.
template <typename T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    // `std::map` rebinds the allocator to its node type, which needs this conversion; there is no
    // state to carry over.
    template <typename U>
    HeapAllocator(const HeapAllocator<U>&) {}
    T* allocate(size_t n) {
        return static_cast<T*>(pvPortMalloc(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) {
        vPortFree(p);
    }
    template <typename U>
    bool operator==(const HeapAllocator<U>&) const {
        // With no state, memory taken through one instance may be given back through another.
        return true;
    }
    template <typename U>
    bool operator!=(const HeapAllocator<U>&) const {
        return false;
    }
};

// Thread id -> (block pointer -> block size).
using ThreadTable =
    std::map<void*, uint32_t, std::less<void*>, HeapAllocator<std::pair<void* const, uint32_t>>>;
using ThreadDict = std::map<VornThreadId, ThreadTable, std::less<VornThreadId>,
                            HeapAllocator<std::pair<const VornThreadId, ThreadTable>>>;
ThreadDict* memmgr_heap_thread_dict = nullptr;
// Above zero while the trace changes its own maps. Their nodes come from this heap, so without it
// each traced allocation would trace its own node and recurse.
volatile uint32_t memmgr_heap_thread_trace_depth = 0;

BlockLink_t* link_to_block(uint32_t link) {
    return reinterpret_cast<BlockLink_t*>(static_cast<uintptr_t>(link));
}

uint32_t block_to_link(const BlockLink_t* block) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
}

bool heap_is_set_up() {
    return pxEnd != nullptr;
}

void heap_check_not_isr() {
    if (vorn_cpu_get_ipsr() != 0) {
        vorn_crash("memmgt in ISR");
    }
}

// Runs once, from the first `pvPortMalloc`, with the scheduler suspended. It lays out one free
// block followed by the terminator.
void prvHeapInit() {
    const VornHalMemoryRegion* region = vorn_hal_memory_get_region(VornHalMemoryRegionIdHeap);
    vorn_check(region != nullptr && region->start != nullptr);
    heap_region = *region;

    uintptr_t start = reinterpret_cast<uintptr_t>(heap_region.start);
    uintptr_t size = heap_region.size_bytes;
    // Links are 32-bit addresses.
    vorn_check(start + size <= UINT32_MAX);
    // Moves the start up to 8 bytes and shrinks the size to match. For example, start 0x20001004
    // with size 0x1000 becomes 0x20001008 with size 0xFFC.
    if ((start & (heapBYTE_ALIGNMENT - 1)) != 0) {
        uintptr_t aligned =
            (start + heapBYTE_ALIGNMENT - 1) & ~static_cast<uintptr_t>(heapBYTE_ALIGNMENT - 1);
        size -= aligned - start;
        start = aligned;
    }

    // Reserves room for the terminator, then rounds down. In the same example the end is
    // 0x20001FF8, which leaves a first block of 0xFF0 bytes.
    uintptr_t end = (start + size - heapHEADER_SIZE) & ~static_cast<uintptr_t>(heapBYTE_ALIGNMENT - 1);
    pxEnd = reinterpret_cast<BlockLink_t*>(end);
    pxEnd->xBlockSize = 0;
    pxEnd->pxNextFreeBlock = 0;

    BlockLink_t* first = reinterpret_cast<BlockLink_t*>(start);
    first->xBlockSize = static_cast<uint32_t>(end - start);
    first->pxNextFreeBlock = block_to_link(pxEnd);
    xStart.pxNextFreeBlock = block_to_link(first);
    xStart.xBlockSize = 0;

    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = first->xBlockSize;
    xBlockAllocatedBit = 0x80000000u;
}

// Puts a block back in address order and joins it with free neighbours that touch it. With free
// blocks at 0x100 (size 0x20) and 0x140 (size 0x40), releasing 0x120 (size 0x20) leaves one block
// at 0x100 of size 0x80.
void prvInsertBlockIntoFreeList(BlockLink_t* pxBlockToInsert) {
    BlockLink_t* pxIterator = &xStart;
    // Ends at `pxEnd` at the latest, because the terminator lies above every block.
    while (link_to_block(pxIterator->pxNextFreeBlock) < pxBlockToInsert) {
        pxIterator = link_to_block(pxIterator->pxNextFreeBlock);
    }

    uint8_t* puc = reinterpret_cast<uint8_t*>(pxIterator);
    if (puc + pxIterator->xBlockSize == reinterpret_cast<uint8_t*>(pxBlockToInsert)) {
        pxIterator->xBlockSize += pxBlockToInsert->xBlockSize;
        // From here the predecessor stands for the joined block, so the next step can also absorb
        // the successor and close a gap between two free blocks.
        pxBlockToInsert = pxIterator;
    }

    puc = reinterpret_cast<uint8_t*>(pxBlockToInsert);
    BlockLink_t* next = link_to_block(pxIterator->pxNextFreeBlock);
    if (puc + pxBlockToInsert->xBlockSize == reinterpret_cast<uint8_t*>(next)) {
        // The terminator is only linked to, never absorbed, or the list would lose its end.
        if (next != pxEnd) {
            pxBlockToInsert->xBlockSize += next->xBlockSize;
            pxBlockToInsert->pxNextFreeBlock = next->pxNextFreeBlock;
        } else {
            pxBlockToInsert->pxNextFreeBlock = block_to_link(pxEnd);
        }
    } else {
        pxBlockToInsert->pxNextFreeBlock = pxIterator->pxNextFreeBlock;
    }

    // After a join with the predecessor both pointers are the same block, and linking it would
    // make it point to itself.
    if (pxIterator != pxBlockToInsert) {
        pxIterator->pxNextFreeBlock = block_to_link(pxBlockToInsert);
    }
}

// The current thread's table, or null when it is not traced or the trace
// itself is being updated.
ThreadTable* trace_current_table() {
    // No thread traced (the board's setting): no lookup of the current thread on every call.
    if (memmgr_heap_thread_dict == nullptr || memmgr_heap_thread_dict->empty() ||
        memmgr_heap_thread_trace_depth != 0) {
        return nullptr;
    }
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return nullptr;
    TaskHandle_t current = xTaskGetCurrentTaskHandle();
    if (current == nullptr) return nullptr;
    auto it = memmgr_heap_thread_dict->find(current);
    return it == memmgr_heap_thread_dict->end() ? nullptr : &it->second;
}

// Called after the block has left the free list. Adding a map node re-enters `pvPortMalloc`, which
// therefore finds the list consistent.
void traceMALLOC(void* pointer, uint32_t size) {
    ThreadTable* table = pointer != nullptr ? trace_current_table() : nullptr;
    if (table == nullptr) return;
    memmgr_heap_thread_trace_depth++;
    (*table)[pointer] = size;
    memmgr_heap_thread_trace_depth--;
}

// Looks only in the calling thread's table, so a block released by another thread keeps its entry
// in the table of the thread that allocated it.
void traceFREE(void* pointer, uint32_t size) {
    (void)size;
    ThreadTable* table = trace_current_table();
    if (table == nullptr) return;
    memmgr_heap_thread_trace_depth++;
    table->erase(pointer);
    memmgr_heap_thread_trace_depth--;
}

// Returns the wanted block size, or 0 when the request cannot be met at all.
uint32_t heap_wanted_size(size_t xWantedSize) {
    // Zero and anything from 2 GiB up are refused, since the top bit of a size is the allocated
    // mark. This also keeps the additions below within 32 bits.
    if (xWantedSize == 0 || (static_cast<uint64_t>(xWantedSize) & 0xFFFFFFFF80000000ull) != 0) return 0;
    uint32_t wanted = static_cast<uint32_t>(xWantedSize) + heapHEADER_SIZE;
    // Rounds up to a multiple of 8: a request for 13 bytes becomes 21 with the header, then 24.
    if ((wanted & (heapBYTE_ALIGNMENT - 1)) != 0) {
        wanted += heapBYTE_ALIGNMENT - (wanted & (heapBYTE_ALIGNMENT - 1));
    }
    return wanted;
}

void* heap_take_block(uint32_t xWantedSize) {
    // A quick refusal only. The free bytes may be scattered, so passing this test does not mean
    // that a single block is large enough.
    if (xWantedSize == 0 || xWantedSize > xFreeBytesRemaining) return nullptr;

    BlockLink_t* pxPreviousBlock = &xStart;
    BlockLink_t* pxBlock = link_to_block(xStart.pxNextFreeBlock);
    // First fit: the walk stops at the first block that is large enough, or at the terminator,
    // whose link is 0.
    while (pxBlock->xBlockSize < xWantedSize && pxBlock->pxNextFreeBlock != 0) {
        pxPreviousBlock = pxBlock;
        pxBlock = link_to_block(pxBlock->pxNextFreeBlock);
    }
    if (pxBlock == pxEnd) return nullptr;

    void* result = reinterpret_cast<uint8_t*>(pxBlock) + heapHEADER_SIZE;

    // With 24 bytes wanted, a 64-byte block is split and leaves 40 free. A 40-byte block would
    // leave only 16, so it is handed out whole.
    if (pxBlock->xBlockSize - xWantedSize > heapMINIMUM_BLOCK_SIZE) {
        // The tail takes the block's place in the list, between the same neighbours. Neither touches it
        // (free blocks are never adjacent), so the insertion routine would merge nothing and walk the
        // list from its head only to find this place.
        BlockLink_t* pxNewBlockLink =
            reinterpret_cast<BlockLink_t*>(reinterpret_cast<uint8_t*>(pxBlock) + xWantedSize);
        pxNewBlockLink->xBlockSize = pxBlock->xBlockSize - xWantedSize;
        pxNewBlockLink->pxNextFreeBlock = pxBlock->pxNextFreeBlock;
        pxPreviousBlock->pxNextFreeBlock = block_to_link(pxNewBlockLink);
        pxBlock->xBlockSize = xWantedSize;
    } else {
        pxPreviousBlock->pxNextFreeBlock = pxBlock->pxNextFreeBlock;
    }

    // Subtracts the size really taken, which exceeds the wanted size when the block was not split.
    // The header keeps that size, so release gives back the same amount.
    xFreeBytesRemaining -= pxBlock->xBlockSize;
    if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
        xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
    }
    // The set bit and the zero link together are what `vPortFree` demands of a block.
    pxBlock->xBlockSize |= xBlockAllocatedBit;
    pxBlock->pxNextFreeBlock = 0;
    return result;
}

// Valid only for a pointer that `pvPortMalloc` returned; null must be ruled out first.
BlockLink_t* header_of(void* pointer) {
    return reinterpret_cast<BlockLink_t*>(static_cast<uint8_t*>(pointer) - heapHEADER_SIZE);
}

}  // namespace

extern "C" void* pvPortMalloc(size_t xWantedSize) {
    heap_check_not_isr();

    void* result = nullptr;
    // Suspensions nest, so the calls that the trace makes back into the heap do not let another
    // thread run before the outer resume.
    vTaskSuspendAll();
    {
        if (!heap_is_set_up()) {
            prvHeapInit();
            memmgr_heap_init_trace();
        }
        uint32_t wanted = heap_wanted_size(xWantedSize);
        result = heap_take_block(wanted);
        traceMALLOC(result, wanted);
    }
    (void)xTaskResumeAll();

    if ((reinterpret_cast<uintptr_t>(result) & (heapBYTE_ALIGNMENT - 1)) != 0) {
        vorn_crash("FreeRTOS Assert");
    }
    // A zero-byte request and an unmeetable one both arrive here as null; the requested size
    // selects the message.
    if (result == nullptr) {
        vorn_crash(xWantedSize == 0 ? "malloc(0)" : "out of memory");
    }
    // Needed although release also clears: joining free blocks leaves the absorbed headers inside
    // the larger block, and the region's first contents are unknown.
    memset(result, 0, xWantedSize);
    return result;
}

extern "C" void vPortFree(void* pv) {
    heap_check_not_isr();
    // Null is accepted, but only after the interrupt check, so releasing null in a handler still
    // stops the system.
    if (pv == nullptr) return;

    BlockLink_t* pxLink = header_of(pv);
    // Catches a second release, since the first one cleared the bit, and pointers with no
    // allocated header in front of them.
    if ((pxLink->xBlockSize & xBlockAllocatedBit) == 0 || pxLink->pxNextFreeBlock != 0) {
        vorn_crash("FreeRTOS Assert");
    }
    pxLink->xBlockSize &= ~xBlockAllocatedBit;

    vTaskSuspendAll();
    {
        uintptr_t start = reinterpret_cast<uintptr_t>(heap_region.start);
        uintptr_t p = reinterpret_cast<uintptr_t>(pv);
        vorn_assert(start <= p && p < start + heap_region.size_bytes);
        vorn_assert(pxLink->xBlockSize >= heapHEADER_SIZE);
        vorn_assert(pxLink->xBlockSize - heapHEADER_SIZE < heap_region.size_bytes);

        // The count, the trace and the clearing use the block's own size, so they come before the
        // insertion, which may enlarge it.
        xFreeBytesRemaining += pxLink->xBlockSize;
        traceFREE(pv, pxLink->xBlockSize);
        memset(pv, 0, pxLink->xBlockSize - heapHEADER_SIZE);
        prvInsertBlockIntoFreeList(pxLink);
    }
    (void)xTaskResumeAll();
}

extern "C" bool memmgr_heap_is_set_up(void) {
    return heap_is_set_up();
}

extern "C" bool memmgr_heap_owns(const void* pointer) {
    if (!heap_is_set_up()) return false;
    uintptr_t start = reinterpret_cast<uintptr_t>(heap_region.start);
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    return start <= p && p < start + heap_region.size_bytes;
}

extern "C" size_t xPortGetFreeHeapSize(void) {
    // Includes headers and is the sum over all free blocks, so a smaller request can still fail.
    // It is 0 until the first allocation.
    return xFreeBytesRemaining;
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
    return xMinimumEverFreeBytesRemaining;
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    vorn_assert(heap_is_set_up());
    return heap_region.size_bytes;
}

extern "C" size_t memmgr_heap_get_max_free_block(void) {
    uint32_t max = 0;
    vTaskSuspendAll();
    // Before set-up there is no list, and the result stays 0.
    if (heap_is_set_up()) {
        for (BlockLink_t* b = link_to_block(xStart.pxNextFreeBlock); b != nullptr && b != pxEnd;
             b = link_to_block(b->pxNextFreeBlock)) {
            if (b->xBlockSize > max) max = b->xBlockSize;
        }
    }
    (void)xTaskResumeAll();
    return max;
}

extern "C" void memmgr_heap_printf_free_blocks(void) {
    // Stays suspended over both walks and the allocation, so no other thread can change the list
    // between counting and copying.
    vTaskSuspendAll();
    size_t n = 0;
    for (BlockLink_t* b = link_to_block(xStart.pxNextFreeBlock); b != nullptr && b != pxEnd;
         b = link_to_block(b->pxNextFreeBlock)) {
        n++;
    }
    // Allocating here can only keep or lower the count of free blocks.
    MemmgrHeapBlockInfo* snapshot =
        static_cast<MemmgrHeapBlockInfo*>(pvPortMalloc((n + 1) * sizeof(MemmgrHeapBlockInfo)));
    size_t count = 0;
    // The spare entry matters when the allocation above was the first ever: the count was 0, and
    // set-up then created one free block.
    for (BlockLink_t* b = link_to_block(xStart.pxNextFreeBlock); b != nullptr && b != pxEnd && count < n + 1;
         b = link_to_block(b->pxNextFreeBlock)) {
        snapshot[count].addr = block_to_link(b);
        snapshot[count].size = b->xBlockSize;
        count++;
    }
    (void)xTaskResumeAll();

    // Prints from the copy once the scheduler has resumed. The snapshot's own memory is already
    // missing from the listed blocks.
    for (size_t i = 0; i < count; i++) {
        printf("A %p S %lu\r\n", reinterpret_cast<void*>(static_cast<uintptr_t>(snapshot[i].addr)),
               static_cast<unsigned long>(snapshot[i].size));
    }
    vPortFree(snapshot);
}

extern "C" void memmgr_heap_init_trace(void) {
    // A repeated call keeps the existing dictionary and its tables.
    if (memmgr_heap_thread_dict != nullptr) return;
    memmgr_heap_thread_trace_depth++;
    // An empty dictionary allocates nothing, so set-up leaves the whole
    // region free.
    alignas(ThreadDict) static uint8_t storage[sizeof(ThreadDict)];
    memmgr_heap_thread_dict = new (storage) ThreadDict();
    memmgr_heap_thread_trace_depth--;
}

// Starts with an empty table, so blocks the thread already holds are not counted. Enabling the
// same thread twice fails the check at the end.
extern "C" void memmgr_heap_enable_thread_trace(VornThreadId thread_id) {
    vorn_check(memmgr_heap_thread_dict != nullptr);
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    bool inserted = memmgr_heap_thread_dict->emplace(thread_id, ThreadTable()).second;
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
    vorn_check(inserted);
}

extern "C" void memmgr_heap_disable_thread_trace(VornThreadId thread_id) {
    vorn_check(memmgr_heap_thread_dict != nullptr);
    vTaskSuspendAll();
    // Erasing the table releases its nodes through `vPortFree`; the raised depth keeps `traceFREE`
    // away from the maps while they change.
    memmgr_heap_thread_trace_depth++;
    size_t erased = memmgr_heap_thread_dict->erase(thread_id);
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
    vorn_check(erased == 1);
}

extern "C" size_t memmgr_heap_get_thread_memory(VornThreadId thread_id) {
    size_t total = SIZE_MAX;
    vTaskSuspendAll();
    auto it = memmgr_heap_thread_dict ? memmgr_heap_thread_dict->find(thread_id) : ThreadDict::iterator();
    if (memmgr_heap_thread_dict != nullptr && it != memmgr_heap_thread_dict->end()) {
        total = 0;
        for (const auto& entry : it->second) {
            if (entry.first == nullptr) continue;
            const BlockLink_t* header = header_of(entry.first);
            // Skips entries whose header no longer reads as an allocated block, such as one that
            // another thread released.
            if ((header->xBlockSize & xBlockAllocatedBit) != 0 && header->pxNextFreeBlock == 0) {
                // Adds the rounded size with header that was recorded at allocation, without the
                // extra bytes of an unsplit block.
                total += entry.second;
            }
        }
    }
    (void)xTaskResumeAll();
    return total;
}
