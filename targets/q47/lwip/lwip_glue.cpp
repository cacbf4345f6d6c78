// lwIP's operating-system port on the runtime (the contract is lwip/sys.h).
//
// Every lwIP object wraps one runtime object; a null pointer marks one not
// created. lwIP's time-outs are milliseconds and a kernel tick is 1 ms, so
// they pass through unchanged, except that lwIP's 0 means "no limit". Misuse
// (a null object, a failed acquire or put that cannot fail by design) stops
// the system: lwIP has no way to handle these and would run on corrupted.
#include "lwip_glue.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "memmgr.h"
#include "message_queue.h"
#include "mutex.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_semaphore.h"

VornMutex* lwip_protect_mutex = nullptr;

namespace {

// lwIP's heap requests are refused while the largest free block of the
// system heap is below the request plus this much, so that a burst of
// traffic makes lwIP drop packets instead of exhausting the heap that the
// rest of the system allocates from (where exhaustion is fatal).
constexpr size_t kHeapReserveBytes = 4096;

// The stack's thread, once it has started (LWIP_MARK_TCPIP_THREAD).
VornThreadId g_tcpip_thread = nullptr;

uint32_t to_ticks(u32_t timeout_ms) {
    return timeout_ms == 0 ? VornWaitForever : timeout_ms;
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation, clock, light-weight protection.

extern "C" void sys_init(void) {
    vorn_check(lwip_protect_mutex == nullptr);
    lwip_protect_mutex = vorn_mutex_alloc(VornMutexTypeRecursive);
}

extern "C" u32_t sys_now(void) {
    return vorn_get_tick();
}

extern "C" sys_prot_t sys_arch_protect(void) {
    vorn_check(lwip_protect_mutex != nullptr);
    vorn_check(vorn_mutex_acquire(lwip_protect_mutex, VornWaitForever) == VornStatusOk);
    return 1;
}

extern "C" void sys_arch_unprotect(sys_prot_t level) {
    (void)level;
    vorn_check(lwip_protect_mutex != nullptr);
    vorn_check(vorn_mutex_release(lwip_protect_mutex) == VornStatusOk);
}

// ---------------------------------------------------------------------------
// Mutexes.

extern "C" err_t sys_mutex_new(sys_mutex_t* mutex) {
    vorn_check(mutex != nullptr);
    vorn_check(mutex->mut == nullptr);
    mutex->mut = vorn_mutex_alloc(VornMutexTypeNormal);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

extern "C" void sys_mutex_free(sys_mutex_t* mutex) {
    vorn_check(mutex != nullptr && mutex->mut != nullptr);
    vorn_mutex_free(mutex->mut);
    mutex->mut = nullptr;
    SYS_STATS_DEC(mutex.used);
}

extern "C" void sys_mutex_lock(sys_mutex_t* mutex) {
    vorn_check(mutex != nullptr && mutex->mut != nullptr);
    vorn_check(vorn_mutex_acquire(mutex->mut, VornWaitForever) == VornStatusOk);
}

extern "C" void sys_mutex_unlock(sys_mutex_t* mutex) {
    vorn_check(mutex != nullptr && mutex->mut != nullptr);
    vorn_check(vorn_mutex_release(mutex->mut) == VornStatusOk);
}

// ---------------------------------------------------------------------------
// Semaphores (binary; the netconn layer's operation-completed signal).

extern "C" err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    vorn_check(sem != nullptr);
    vorn_check(count <= 1);
    sem->sem = vorn_semaphore_alloc(1, count);
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

extern "C" void sys_sem_free(sys_sem_t* sem) {
    vorn_check(sem != nullptr && sem->sem != nullptr);
    vorn_semaphore_free(sem->sem);
    sem->sem = nullptr;
    SYS_STATS_DEC(sem.used);
}

extern "C" void sys_sem_signal(sys_sem_t* sem) {
    vorn_check(sem != nullptr && sem->sem != nullptr);
    // A binary semaphore signalled twice stays signalled once.
    const VornStatus status = vorn_semaphore_release(sem->sem);
    vorn_check(status == VornStatusOk || status == VornStatusErrorResource);
}

extern "C" u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    vorn_check(sem != nullptr && sem->sem != nullptr);
    const VornStatus status = vorn_semaphore_acquire(sem->sem, to_ticks(timeout));
    if (status == VornStatusOk) return 1;
    vorn_check(timeout != 0 && status == VornStatusErrorTimeout);
    return SYS_ARCH_TIMEOUT;
}

// ---------------------------------------------------------------------------
// Mailboxes: queues of single pointers.

extern "C" err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    vorn_check(mbox != nullptr);
    vorn_check(size > 0);
    mbox->mbx = vorn_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

extern "C" void sys_mbox_free(sys_mbox_t* mbox) {
    vorn_check(mbox != nullptr && mbox->mbx != nullptr);
    vorn_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
    SYS_STATS_DEC(mbox.used);
}

extern "C" void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    vorn_check(mbox != nullptr && mbox->mbx != nullptr);
    vorn_check(vorn_message_queue_put(mbox->mbx, &msg, VornWaitForever) == VornStatusOk);
}

extern "C" err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    vorn_check(mbox != nullptr && mbox->mbx != nullptr);
    const VornStatus status = vorn_message_queue_put(mbox->mbx, &msg, 0);
    if (status == VornStatusOk) return ERR_OK;
    vorn_check(status == VornStatusErrorResource);
    SYS_STATS_INC(mbox.err);
    return ERR_MEM;
}

extern "C" err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

extern "C" u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    vorn_check(mbox != nullptr && mbox->mbx != nullptr);
    void* item = nullptr;
    const VornStatus status = vorn_message_queue_get(mbox->mbx, &item, to_ticks(timeout));
    if (status == VornStatusOk) {
        if (msg != nullptr) *msg = item;
        return 1;
    }
    vorn_check(timeout != 0);
    if (status != VornStatusErrorTimeout) vorn_crash("sys_arch_mbox_fetch: unexpected error");
    if (msg != nullptr) *msg = nullptr;
    return SYS_ARCH_TIMEOUT;
}

extern "C" u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    vorn_check(mbox != nullptr && mbox->mbx != nullptr);
    void* item = nullptr;
    const VornStatus status = vorn_message_queue_get(mbox->mbx, &item, 0);
    if (status == VornStatusOk) {
        if (msg != nullptr) *msg = item;
        return 0;
    }
    vorn_check(status == VornStatusErrorResource);
    return SYS_MBOX_EMPTY;
}

// ---------------------------------------------------------------------------
// Threads.

extern "C" int32_t sys_thread_wrapper(void* context) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(context);
    vorn_check(wrapper != nullptr);
    wrapper->function(wrapper->arg);
    // The runtime thread cannot free itself, and the stack's thread is never
    // meant to end: give the record back and stop.
    free(wrapper);
    vorn_crash("lwIP thread returned");
}

extern "C" sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize,
                                       int prio) {
    (void)prio;  // every lwIP thread runs at the runtime's default priority
    vorn_check(thread != nullptr && stacksize > 0);
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(malloc(sizeof(ThreadWrapper)));
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread =
        vorn_thread_alloc_ex(name, static_cast<uint32_t>(stacksize), sys_thread_wrapper, wrapper);
    vorn_thread_start(wrapper->thread);
    sys_thread_t handle;
    handle.thread_handle = wrapper;
    return handle;
}

// ---------------------------------------------------------------------------
// Core-lock checks (LWIP_ASSERT_CORE_LOCKED, LWIP_MARK_TCPIP_THREAD).

extern "C" void lwip_glue_mark_tcpip_thread(void) {
    g_tcpip_thread = vorn_thread_get_current_id();
}

extern "C" void lwip_glue_assert_core_locked(void) {
    if (vorn_kernel_is_irq_or_masked()) vorn_crash("lwIP called from an interrupt");
    // lwip_init sets the stack up (its timers included) before the core
    // lock exists, in the thread that calls tcpip_init.
    if (lock_tcpip_core.mut == nullptr) return;
    const VornThreadId self = vorn_thread_get_current_id();
    if (self == g_tcpip_thread) return;
    if (vorn_mutex_get_owner(lock_tcpip_core.mut) == self) return;
    vorn_crash("lwIP called without the core lock");
}

// ---------------------------------------------------------------------------
// Heap and randomness.

extern "C" void* lwip_glue_heap_malloc(size_t size) {
    void* block = nullptr;
    // Check and take in one step, so no other thread takes the block between.
    const int32_t lock = vorn_kernel_lock();
    // Without the firmware heap (the host's allocator in sanitizer builds)
    // there is no figure to check against.
    if (!memmgr_heap_is_set_up() || memmgr_heap_get_max_free_block() >= size + kHeapReserveBytes) {
        block = malloc(size);
    }
    vorn_kernel_restore_lock(lock);
    return block;
}

extern "C" void* lwip_glue_heap_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = lwip_glue_heap_malloc(count * size);
    // The runtime's heap hands out zeroed blocks; the host's may not.
    if (block != nullptr) memset(block, 0, count * size);
    return block;
}

extern "C" uint32_t vorn_lwip_rand(void) {
    uint32_t value = 0;
    vorn_hal_random_fill_buf(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}
