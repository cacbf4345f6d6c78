// The stack's allocator on the firmware heap (the C allocator reaches it in
// firmware code on every build).

#include <stdlib.h>

#include <lib/support/CHIPMem.h>

namespace chip {
namespace Platform {

CHIP_ERROR MemoryInit(void* buf, size_t bufSize) {
    // A private arena is not supported: everything lives on the one firmware heap.
    if (buf != nullptr || bufSize != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    return CHIP_NO_ERROR;
}

void MemoryShutdown() {}

void* MemoryAlloc(size_t size) {
    return malloc(size);
}

void* MemoryCalloc(size_t num, size_t size) {
    return calloc(num, size);
}

void* MemoryRealloc(void* p, size_t size) {
    return realloc(p, size);
}

void MemoryFree(void* p) {
    free(p);
}

}  // namespace Platform
}  // namespace chip
