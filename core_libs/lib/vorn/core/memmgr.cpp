// The C allocator's entry points over the heap. On the chip the standard
// library has no allocator of its own: malloc and friends are these, and its
// internal allocations are wrapped here too. On the simulator the host's
// allocator forwards firmware contexts here (see sim/host_alloc).
#include <new>

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "memmgr.h"
#include "vorn_hal_memory.h"

extern "C" void* memmgr_malloc(size_t size) {
    return pvPortMalloc(size);
}

extern "C" void memmgr_free(void* pointer) {
    vPortFree(pointer);
}

extern "C" void* memmgr_calloc(size_t count, size_t size) {
    uint64_t total = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    if (total > UINT32_MAX) {
        vorn_crash("out of memory");
    }
    return pvPortMalloc(static_cast<size_t>(total));
}

// The block always moves: the new block is zeroed past the old contents.
extern "C" void* memmgr_realloc(void* pointer, size_t size) {
    if (size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    void* result = pvPortMalloc(size);
    if (pointer != nullptr) {
        const uint32_t* header = static_cast<const uint32_t*>(pointer) - 2;
        size_t old_payload = (header[1] & 0x7FFFFFFFu) - 8u;
        memcpy(result, pointer, old_payload < size ? old_payload : size);
        vPortFree(pointer);
    }
    return result;
}

extern "C" char* memmgr_strdup(const char* string) {
    vorn_check(string != nullptr);
    size_t length = strlen(string);
    char* copy = static_cast<char*>(pvPortMalloc(length + 1));
    memcpy(copy, string, length + 1);
    return copy;
}

extern "C" void* memmgr_alloc_from_pool(size_t size) {
    void* pointer = vorn_hal_memory_alloc(size);
    return pointer != nullptr ? pointer : memmgr_malloc(size);
}

extern "C" size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

extern "C" size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

extern "C" size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

extern "C" size_t memmgr_pool_get_free(void) {
    return vorn_hal_memory_get_free();
}

extern "C" size_t memmgr_pool_get_max_block(void) {
    return vorn_hal_memory_max_pool_block();
}

#if defined(__arm__)
// The chip's one allocator.
extern "C" {
struct _reent;
void* malloc(size_t size) {
    return memmgr_malloc(size);
}
void free(void* pointer) {
    memmgr_free(pointer);
}
void* calloc(size_t count, size_t size) {
    return memmgr_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    return memmgr_realloc(pointer, size);
}
char* strdup(const char* string) {
    return memmgr_strdup(string);
}
void* __wrap__malloc_r(struct _reent* reent, size_t size) {
    (void)reent;
    return pvPortMalloc(size);
}
void __wrap__free_r(struct _reent* reent, void* pointer) {
    (void)reent;
    vPortFree(pointer);
}
}
#endif

// new never yields null: the heap stops the system instead.
void* operator new(size_t size) {
    return malloc(size);
}
void* operator new[](size_t size) {
    return malloc(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return malloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return malloc(size);
}
void operator delete(void* pointer) noexcept {
    free(pointer);
}
void operator delete[](void* pointer) noexcept {
    free(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    free(pointer);
}

// Over-aligned types: the heap gives 8-byte alignment, so a stricter one is
// made by over-allocating and moving the pointer up. The distance back to the
// heap block sits in the word just below the pointer. Left to the C library,
// these would take a block from its own allocator's middle and hand it to
// the heap's free.
namespace {

constexpr size_t kMemmgrHeapAlignment = 8;

void* memmgr_aligned_alloc(size_t size, std::align_val_t alignment) {
    const size_t align = static_cast<size_t>(alignment);
    vorn_check(align != 0 && (align & (align - 1)) == 0);
    if (align <= kMemmgrHeapAlignment) return malloc(size);
    if (size > SIZE_MAX - align) vorn_crash("out of memory");
    uint8_t* block = static_cast<uint8_t*>(malloc(size + align));
    uintptr_t user = (reinterpret_cast<uintptr_t>(block) + sizeof(uint32_t) + align - 1) & ~(align - 1);
    uint8_t* result = reinterpret_cast<uint8_t*>(user);
    uint32_t offset = static_cast<uint32_t>(result - block);
    memcpy(result - sizeof offset, &offset, sizeof offset);
    return result;
}

void memmgr_aligned_free(void* pointer, std::align_val_t alignment) {
    if (pointer == nullptr) return;
    if (static_cast<size_t>(alignment) <= kMemmgrHeapAlignment) {
        free(pointer);
        return;
    }
    uint8_t* result = static_cast<uint8_t*>(pointer);
    uint32_t offset;
    memcpy(&offset, result - sizeof offset, sizeof offset);
    vorn_assert(offset >= sizeof offset && offset <= static_cast<size_t>(alignment));
    free(result - offset);
}

}  // namespace

void* operator new(size_t size, std::align_val_t alignment) {
    return memmgr_aligned_alloc(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return memmgr_aligned_alloc(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return memmgr_aligned_alloc(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return memmgr_aligned_alloc(size, alignment);
}
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
void operator delete(void* pointer, size_t, std::align_val_t alignment) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
void operator delete[](void* pointer, size_t, std::align_val_t alignment) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
void operator delete(void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
void operator delete[](void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    memmgr_aligned_free(pointer, alignment);
}
