#pragma once

// The stack's allocator: the firmware heap. It never returns null (an
// exhausted heap stops the system), so callers' out-of-memory paths are only
// kept for the shape of the code.

#include <stddef.h>

#include <new>
#include <utility>

#include <lib/core/CHIPError.h>

namespace chip {
namespace Platform {

/** Nothing to set up: the heap is the firmware's. A buffer is not accepted (0x2F). */
CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void MemoryShutdown();

void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t num, size_t size);
void* MemoryRealloc(void* p, size_t size);
void MemoryFree(void* p);

template <typename T, typename... Args>
inline T* New(Args&&... args) {
    void* p = MemoryAlloc(sizeof(T));
    if (p == nullptr) return nullptr;
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
inline void Delete(T* p) {
    if (p == nullptr) return;
    p->~T();
    MemoryFree(p);
}

}  // namespace Platform
}  // namespace chip
