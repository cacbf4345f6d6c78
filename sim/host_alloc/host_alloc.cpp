// One host process holds the simulator and the firmware, but the firmware
// has its own heap. The C allocator's entry points are replaced here: calls
// made by firmware code (a context of the virtual CPU, outside the virtual
// CPU's own code) go to the firmware heap, every other call to the C
// library's allocator. A block is given back to whichever heap its address
// belongs to, so either side may free what the other allocated.
//
// A host thread must not run the firmware heap's code while the virtual CPU
// runs: the heap guards itself with the scheduler lock and the core's
// interrupt mask, which are the virtual CPU's state, not the host thread's
// (a std::thread started by firmware code frees its own state block when it
// ends, on its own thread). Such a block is put on a list instead and given
// back by the next allocator call made in firmware context.
//
// The simulator's own code on a context's thread (SimHostAllocScope) allocates from the host's heap.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "host_alloc/host_alloc.h"
#include "memmgr.h"
#include "vcpu/vcpu.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr size_t kFirmwareAlignment = 8;

// Firmware blocks freed by host threads; the link is kept in the block itself (every block holds at least
// one pointer).
std::atomic<void*> g_deferred{nullptr};

__attribute__((no_instrument_function)) bool host_alloc_for_firmware() {
    return vcpu_in_firmware_context() && SimHostAllocScope::depth == 0;
}

__attribute__((no_instrument_function)) bool host_alloc_must_defer() {
    return vcpu_context_current() == nullptr && vcpu_is_initialised();
}

__attribute__((no_instrument_function)) void host_alloc_defer(void* pointer) {
    void* head = g_deferred.load(std::memory_order_relaxed);
    do {
        memcpy(pointer, &head, sizeof head);
    } while (!g_deferred.compare_exchange_weak(head, pointer, std::memory_order_release,
                                               std::memory_order_relaxed));
}

__attribute__((no_instrument_function)) void host_alloc_drain() {
    if (g_deferred.load(std::memory_order_relaxed) == nullptr) return;
    void* block = g_deferred.exchange(nullptr, std::memory_order_acquire);
    while (block != nullptr) {
        void* next;
        memcpy(&next, block, sizeof next);
        memmgr_free(block);
        block = next;
    }
}

__attribute__((no_instrument_function)) bool host_alloc_firmware_call() {
    if (!host_alloc_for_firmware()) return false;
    host_alloc_drain();
    return true;
}

}  // namespace

extern "C" {

__attribute__((no_instrument_function)) void* malloc(size_t size) {
    return host_alloc_firmware_call() ? memmgr_malloc(size) : __libc_malloc(size);
}

__attribute__((no_instrument_function)) void free(void* pointer) {
    if (pointer == nullptr) return;
    if (memmgr_heap_owns(pointer)) {
        if (host_alloc_must_defer()) {
            host_alloc_defer(pointer);
        } else {
            if (host_alloc_for_firmware()) host_alloc_drain();
            memmgr_free(pointer);
        }
    } else {
        __libc_free(pointer);
    }
}

__attribute__((no_instrument_function)) void* calloc(size_t count, size_t size) {
    return host_alloc_firmware_call() ? memmgr_calloc(count, size) : __libc_calloc(count, size);
}

__attribute__((no_instrument_function)) void* realloc(void* pointer, size_t size) {
    if (pointer == nullptr) return malloc(size);
    if (memmgr_heap_owns(pointer)) return memmgr_realloc(pointer, size);
    return __libc_realloc(pointer, size);
}

__attribute__((no_instrument_function)) void* memalign(size_t alignment, size_t size) {
    if (host_alloc_for_firmware() && alignment <= kFirmwareAlignment) return memmgr_malloc(size);
    return __libc_memalign(alignment, size);
}

__attribute__((no_instrument_function)) void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

__attribute__((no_instrument_function)) int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
