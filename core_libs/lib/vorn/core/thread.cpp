// Runtime threads: life cycle, reaper, thread flags, per-thread standard I/O.
#include "thread.h"

#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "critical.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "vorn_hal_memory.h"
#include "vorn_string.h"

namespace {

// Kernel slots this module owns in every task.
constexpr BaseType_t kThreadSlot = 2;
// Index 0 is the one the kernel's stream buffers use by default; flags kept there would mix with
// their wake-ups.
constexpr UBaseType_t kFlagsIndex = 1;

// This is 262140 bytes, or 65535 words of four bytes, and is itself a valid size.
constexpr uint32_t kStackSizeMax = 0x3FFFCu;
constexpr uint32_t kPriorityMax = 31;
// Eight finished threads can wait for the reaper; a ninth blocks in its own put until one is
// taken.
constexpr uint32_t kReaperDepth = 8;
// A joiner looks at its done mark at this interval, so it may return up to about two ticks after
// the thread has stopped.
constexpr uint32_t kJoinPollTicks = 2;
// Lets memory that other threads free on this one's behalf come back before
// the balance is taken.
constexpr uint32_t kTraceSettleMs = 33;

}  // namespace

// Output side of one thread: buffer holds a line not yet ended, and a null write_callback sends
// the text to the log.
typedef struct {
    VornThreadStdoutWriteCallback write_callback;
    VornString* buffer;
    void* context;
} VornThreadStdout;

// Input side of one thread: unread_buffer is served before read_callback is asked for more.
typedef struct {
    VornThreadStdinReadCallback read_callback;
    VornString* unread_buffer;
    void* context;
} VornThreadStdin;

struct VornThread {
    StaticTask_t container;  // first: the task handle is the object's address
    uint32_t* stack_buffer;
    // Changed under the critical section by vorn_thread_set_state and read by other threads
    // without it, hence volatile.
    volatile VornThreadState state;
    int32_t ret;
    VornThreadCallback callback;
    void* context;
    VornThreadStateCallback state_callback;
    void* state_context;
    VornThreadSignalCallback signal_callback;
    void* signal_context;
    // The object's own copy; null is allowed, and the task then gets an empty name.
    char* name;
    char* appid;
    uint8_t priority;
    uint32_t stack_size;
    // Bytes still allocated when the callback returned; written only for a traced thread.
    size_t heap_size;
    VornThreadStdout output;
    VornThreadStdin input;
    bool is_service;
    // Fixed when the object is set up, from the track mode and the creating thread, not from
    // whoever starts it.
    bool heap_trace_enabled;
};

namespace {

// A join in progress. It lives on the joiner's stack; the reaper marks it done
// before the Stopped callback runs, so a joiner never touches a thread that
// the callback may have freed.
struct JoinWaiter {
    VornThread* thread;
    volatile bool done;
    JoinWaiter* next;
};

VornMessageQueue* g_reaper_queue = nullptr;
// Head of the list of joins in progress, touched only inside the critical section.
JoinWaiter* g_joiners = nullptr;

bool in_handler() {
    return vorn_cpu_get_ipsr() != 0;
}

char* copy_text(const char* text) {
    if (text == nullptr) return nullptr;
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    memcpy(copy, text, size);
    return copy;
}

void replace_text(char** slot, const char* text) {
    char* copy = copy_text(text);
    // Freed after the copy, so text may be the very string now in the slot, such as an appid read
    // back from the same thread.
    free(*slot);
    *slot = copy;
}

// A null task means the calling one. The result is null for a task that was not started through
// vorn_thread_start.
VornThread* thread_of(TaskHandle_t task) {
    return static_cast<VornThread*>(pvTaskGetThreadLocalStoragePointer(task, kThreadSlot));
}

bool inherits_heap_trace() {
    switch (vorn_hal_memory_get_heap_track_mode()) {
        case VornHalMemoryHeapTrackModeAll:
            return true;
        // In this mode tracing passes from a traced creator to the threads it allocates; a creator
        // that is not a runtime thread passes on nothing.
        case VornHalMemoryHeapTrackModeTree: {
            VornThread* parent = vorn_thread_get_current();
            return parent != nullptr && parent->heap_trace_enabled;
        }
        default:
            return false;
    }
}

const char* inherited_appid() {
    // Tested first because the kernel may already name a current task before the scheduler runs,
    // though that task is not the caller.
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return "driver";
    VornThread* parent = vorn_thread_get_current();
    if (parent == nullptr || parent->appid == nullptr) return "unknown";
    return parent->appid;
}

// Everything vorn_thread_alloc sets up, on an object from any memory.
void thread_set_up(VornThread* thread) {
    // Zeroing also sets the state, and the setters demand Stopped right after this, so
    // VornThreadStateStopped has to be the zero value.
    memset(thread, 0, sizeof *thread);
    thread->output.buffer = vorn_string_alloc();
    thread->input.unread_buffer = vorn_string_alloc();
    thread->appid = copy_text(inherited_appid());
    thread->priority = VornThreadPriorityNormal;
    thread->heap_trace_enabled = inherits_heap_trace();
}

// Guards the setters: a running thread reads these fields without a lock, so they may change only
// while no task uses the object.
void check_stopped(VornThread* thread) {
    vorn_check(thread != nullptr);
    vorn_check(thread->state == VornThreadStateStopped);
}

// Called with the critical section held: every joiner of thread is released.
void release_joiners(VornThread* thread) {
    // Walks by the address of the incoming pointer, so the head needs no special case. After a
    // removal link stays put, as it already leads to the next waiter: with two joiners of this
    // thread in a row, both are released.
    JoinWaiter** link = &g_joiners;
    while (*link != nullptr) {
        JoinWaiter* waiter = *link;
        if (waiter->thread == thread) {
            *link = waiter->next;
            // Set after the node is unlinked and its next pointer read: once the joiner sees this
            // it returns, and the waiter on its stack is gone.
            waiter->done = true;
        } else {
            link = &waiter->next;
        }
    }
}

// The standard I/O calls work on the calling thread only, so a task without a VornThread crashes
// here.
VornThread* current_checked() {
    VornThread* thread = vorn_thread_get_current();
    vorn_check(thread != nullptr);
    return thread;
}

void stdout_send(VornThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback != nullptr) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        vorn_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

void stdout_flush(VornThread* thread) {
    VornString* buffer = thread->output.buffer;
    if (vorn_string_empty(buffer)) return;
    stdout_send(thread, vorn_string_get_cstr(buffer), vorn_string_size(buffer));
    // Keeps the text block: the next line needs it again.
    vorn_string_left(buffer, 0);
}

void heap_trace_finish(VornThread* thread) {
    vorn_delay_ms(kTraceSettleMs);
    VornThreadId id = vorn_thread_get_id(thread);
    // The balance has to be read before the trace is disabled below. Anything but zero is logged
    // as an error.
    thread->heap_size = memmgr_heap_get_thread_memory(id);
    VornLogLevel level = thread->heap_size == 0 ? VornLogLevelInfo : VornLogLevelError;
    vorn_log_print_format(level, "VornThread", "%s allocation balance: %zu",
                          thread->name != nullptr ? thread->name : "Thread", thread->heap_size);
    memmgr_heap_disable_thread_trace(id);
}

// Entry of every task a VornThread starts.
void vorn_thread_body(void* parameter) {
    VornThread* thread = static_cast<VornThread*>(parameter);
    vorn_check(thread != nullptr);
    // A fresh task has an empty slot; filling it is what makes vorn_thread_get_current work inside
    // the callback.
    vorn_check(thread_of(nullptr) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);

    // Holds because vorn_thread_start sets Starting before it creates the task.
    vorn_check(thread->state == VornThreadStateStarting);
    vorn_thread_set_state(thread, VornThreadStateRunning);
    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(vorn_thread_get_id(thread));

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) vorn_crash("Service threads MUST NOT return");
    if (thread->heap_trace_enabled) heap_trace_finish(thread);
    vorn_check(thread->state == VornThreadStateRunning);
    // Sends a last line without a newline while this is still the current thread, as the write
    // callback may rely on that.
    stdout_flush(thread);
    vorn_thread_set_state(thread, VornThreadStateStopping);

    // The reaper deletes this task; the object must outlive it.
    VornThread* handoff = thread;
    // A task should not free the stack it runs on, so the rest of the ending is left to the
    // reaper. This waits while the queue is full, then the task suspends itself until it is
    // deleted.
    vorn_check(vorn_message_queue_put(g_reaper_queue, &handoff, VornWaitForever) == VornStatusOk);
    vTaskSuspend(nullptr);
    vorn_crash("You are doing it wrong");
}

}  // namespace

// ---------------------------------------------------------------- set-up

extern "C" void vorn_thread_init(void) {
    // Has to run before the first thread ends, since a finished thread hands itself over through
    // this queue.
    g_reaper_queue = vorn_message_queue_alloc(kReaperDepth, sizeof(VornThread*));
}

extern "C" VornThread* vorn_thread_alloc(void) {
    VornThread* thread = static_cast<VornThread*>(malloc(sizeof(VornThread)));
    thread_set_up(thread);
    return thread;
}

extern "C" VornThread* vorn_thread_alloc_ex(const char* name, uint32_t stack_size,
                                            VornThreadCallback callback, void* context) {
    VornThread* thread = vorn_thread_alloc();
    vorn_thread_set_name(thread, name);
    vorn_thread_set_stack_size(thread, stack_size);
    vorn_thread_set_callback(thread, callback);
    vorn_thread_set_context(thread, context);
    return thread;
}

// Object and stack come from the pool and are kept for good: freeing, joining and changing the
// stack size all crash for a service, and so does a return from its callback.
extern "C" VornThread* vorn_thread_alloc_service(const char* name, uint32_t stack_size,
                                                 VornThreadCallback callback, void* context) {
    // The kernel takes the depth in words: a ragged size would be cut short.
    vorn_check(stack_size != 0 && stack_size % 4 == 0);
    VornThread* thread = static_cast<VornThread*>(memmgr_alloc_from_pool(sizeof(VornThread)));
    thread_set_up(thread);
    thread->is_service = true;
    // Set up here because vorn_thread_set_stack_size refuses services and would use the heap.
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    vorn_thread_set_name(thread, name);
    vorn_thread_set_callback(thread, callback);
    vorn_thread_set_context(thread, context);
    return thread;
}

extern "C" void vorn_thread_free(VornThread* thread) {
    // Until Stopped, the kernel still uses the task record and the stack held by this object. A
    // thread that was never started passes as well.
    check_stopped(thread);
    vorn_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    vorn_string_free(thread->output.buffer);
    vorn_string_free(thread->input.unread_buffer);
    free(thread);
}

extern "C" void vorn_thread_set_name(VornThread* thread, const char* name) {
    check_stopped(thread);
    replace_text(&thread->name, name);
}

extern "C" void vorn_thread_set_appid(VornThread* thread, const char* appid) {
    check_stopped(thread);
    replace_text(&thread->appid, appid);
}

extern "C" void vorn_thread_set_stack_size(VornThread* thread, uint32_t size) {
    check_stopped(thread);
    vorn_check(!thread->is_service);
    // A ragged size such as 1022 is refused, as the depth is passed on in whole words.
    vorn_check(size != 0 && size <= kStackSizeMax && size % 4 == 0);
    // No task runs on the old stack now and its contents do not matter, so it goes first and its
    // memory can serve the new one.
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(size));
    thread->stack_size = size;
}

extern "C" void vorn_thread_set_callback(VornThread* thread, VornThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

extern "C" void vorn_thread_set_context(VornThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

extern "C" void vorn_thread_set_state_callback(VornThread* thread, VornThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

extern "C" void vorn_thread_set_priority(VornThread* thread, uint32_t priority) {
    check_stopped(thread);
    vorn_check(priority <= kPriorityMax);
    thread->priority = static_cast<uint8_t>(priority);
}

extern "C" void vorn_thread_set_signal_callback(VornThread* thread, VornThreadSignalCallback callback,
                                                void* context) {
    vorn_check(thread != nullptr);
    // A running thread may change its own handler; from another thread, the callback and its
    // context could be seen half updated.
    vorn_check(thread->state == VornThreadStateStopped || thread == vorn_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

extern "C" VornThreadSignalCallback vorn_thread_get_signal_callback(VornThread* thread) {
    vorn_check(thread != nullptr);
    return thread->signal_callback;
}

extern "C" void* vorn_thread_get_signal_context(VornThread* thread) {
    vorn_check(thread != nullptr);
    return thread->signal_context;
}

extern "C" VornThreadState vorn_thread_get_state(VornThread* thread) {
    vorn_check(thread != nullptr);
    return thread->state;
}

extern "C" uint32_t vorn_thread_get_stack_size(VornThread* thread) {
    vorn_check(thread != nullptr);
    return thread->stack_size;
}

// Only converts the address, without reading the object. It equals the task handle because
// container is the first member.
extern "C" VornThreadId vorn_thread_get_id(VornThread* thread) {
    vorn_check(thread != nullptr);
    return reinterpret_cast<VornThreadId>(thread);
}

extern "C" VornThread* vorn_thread_get_current(void) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    return task != nullptr ? thread_of(task) : nullptr;
}

// For a runtime thread this equals vorn_thread_get_id of its object, so the two can be compared.
extern "C" VornThreadId vorn_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

// The text belongs to the thread: it goes stale when the appid is replaced or the thread is freed.
// Interrupts and plain tasks count as "system".
extern "C" const char* vorn_thread_get_appid(VornThreadId thread_id) {
    if (in_handler() || thread_id == nullptr) return "system";
    VornThread* thread = thread_of(thread_id);
    if (thread == nullptr) return "system";
    return thread->appid != nullptr ? thread->appid : "unknown";
}

extern "C" uint32_t vorn_thread_get_stack_space(VornThreadId thread_id) {
    if (in_handler() || thread_id == nullptr) return 0;
    // The kernel reports the least space ever left, in stack words; this turns it into bytes. It
    // is a low mark, not the space free now.
    return static_cast<uint32_t>(uxTaskGetStackHighWaterMark(thread_id) * sizeof(StackType_t));
}

extern "C" void vorn_thread_set_state(VornThread* thread, VornThreadState state) {
    vorn_assert(thread != nullptr);
    VornThreadStateCallback callback;
    void* context;
    {
        // Read with the change: once the joiners are released one of them may free the object.
        VORN_CRITICAL_ENTER();
        thread->state = state;
        callback = thread->state_callback;
        context = thread->state_context;
        // Done in the same critical section as the state change, so a join either sees Stopped or
        // has its waiter on the list in time.
        if (state == VornThreadStateStopped) release_joiners(thread);
        VORN_CRITICAL_EXIT();
    }
    // Runs outside the critical section, so the callback may block or, on Stopped, free the
    // thread. Starting is reported on the caller of vorn_thread_start, Running and Stopping on the
    // thread itself, Stopped on the reaper.
    if (callback != nullptr) callback(thread, state, context);
}

// ---------------------------------------------------------------- running

extern "C" void vorn_thread_start(VornThread* thread) {
    check_stopped(thread);
    vorn_check(thread->callback != nullptr);
    vorn_check(thread->stack_size != 0 && thread->stack_buffer != nullptr);
    // Must come before the task exists: a new task of higher priority runs at once and checks for
    // Starting.
    vorn_thread_set_state(thread, VornThreadStateStarting);
    // The depth is in stack words: with four-byte words, 4096 bytes make 1024.
    TaskHandle_t task = xTaskCreateStatic(vorn_thread_body, thread->name != nullptr ? thread->name : "",
                                          thread->stack_size / sizeof(StackType_t), thread, thread->priority,
                                          thread->stack_buffer, &thread->container);
    // Compares addresses only, because the thread may already have run, stopped and been freed by
    // its state callback.
    vorn_check(task == vorn_thread_get_id(thread));
}

extern "C" bool vorn_thread_join(VornThread* thread) {
    vorn_check(thread != nullptr);
    vorn_check(!thread->is_service);
    // A thread that joined itself would wait for ever.
    vorn_check(thread != vorn_thread_get_current());
    JoinWaiter waiter = {thread, false, nullptr};
    {
        // The test and the linking must be one step: if the thread stopped in between, its joiners
        // would already be released and this waiter would never be marked done.
        VORN_CRITICAL_ENTER();
        // Also true for a thread that was never started, so such a join returns at once.
        if (thread->state == VornThreadStateStopped) {
            waiter.done = true;
        } else {
            waiter.next = g_joiners;
            g_joiners = &waiter;
        }
        VORN_CRITICAL_EXIT();
    }
    while (!waiter.done) vorn_delay_tick(kJoinPollTicks);
    return true;
}

extern "C" void vorn_thread_yield(void) {
    vorn_check(!in_handler());
    taskYIELD();
}

extern "C" void vorn_thread_suspend(VornThreadId thread_id) {
    vorn_check(thread_id != nullptr);
    vTaskSuspend(thread_id);
}

extern "C" uint32_t vorn_thread_flags_set(VornThreadId thread_id, uint32_t flags) {
    // The error bit marks failed results, so it cannot serve as a flag.
    if (thread_id == nullptr || (flags & VornFlagError) != 0) return VornFlagErrorParameter;
    uint32_t pending = 0;
    if (in_handler()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(thread_id, kFlagsIndex, flags, eSetBits, &woken);
        // A second call that changes no bits fetches the value after the set. Bits that the target
        // has already consumed by then are missing from the result.
        xTaskNotifyAndQueryIndexedFromISR(thread_id, kFlagsIndex, 0, eNoAction, &pending, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(thread_id, kFlagsIndex, flags, eSetBits);
        xTaskNotifyAndQueryIndexed(thread_id, kFlagsIndex, 0, eNoAction, &pending);
    }
    return pending;
}

namespace {

bool flags_met(uint32_t pending, uint32_t flags, uint32_t options) {
    // With pending 0b101 and flags 0b011, waiting for all fails, while waiting for any succeeds on
    // bit 0.
    if ((options & VornFlagWaitAll) != 0) return (pending & flags) == flags;
    return (pending & flags) != 0;
}

uint32_t flags_pending() {
    // Clearing no bits turns this into a plain read of the calling task's value.
    return ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, 0);
}

}  // namespace

// The bits are read from the slot's value, never cleared by the kernel on
// wake: a wait that runs out must leave what it saw for the next one.
extern "C" uint32_t vorn_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (in_handler()) return VornFlagErrorISR;
    if ((flags & VornFlagError) != 0) return VornFlagErrorParameter;
    const uint32_t start = vorn_get_tick();
    for (;;) {
        uint32_t pending = flags_pending();
        if (flags_met(pending, flags, options)) {
            if ((options & VornFlagNoClear) == 0)
                ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, pending & flags);
            // Returns every bit that was pending, including ones not asked for; those stay set, as
            // only the requested ones are cleared.
            return pending;
        }
        // A poll that finds nothing gets the resource error, apart from the timeout error of a
        // wait that ran out.
        if (timeout == 0) return VornFlagErrorResource;
        uint32_t remaining = VornWaitForever;
        if (timeout != VornWaitForever) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 gives 0x20.
            uint32_t elapsed = vorn_get_tick() - start;
            if (elapsed >= timeout) return VornFlagErrorTimeout;
            remaining = timeout - elapsed;
        }
        // Flags set since the read above leave the notification pending, so this returns at once
        // and no wake-up is lost. Flags that do not satisfy the wait just lead to another round
        // with the time left.
        xTaskNotifyWaitIndexed(kFlagsIndex, 0, 0, nullptr, remaining);
    }
}

// The reaper's endless loop; it needs a task of its own, and without it finished threads never
// reach Stopped and joins do not return.
extern "C" void vorn_thread_scrub(void) {
    for (;;) {
        VornThread* thread = nullptr;
        vorn_check(vorn_message_queue_get(g_reaper_queue, &thread, VornWaitForever) == VornStatusOk);
        TaskHandle_t task = vorn_thread_get_id(thread);
        // Deleted before Stopped is announced, because a joiner or the state callback may then
        // free the stack and the task record. Both belong to the thread object, so the slot can
        // still be read and cleared below.
        vTaskDelete(task);
        vorn_check(thread_of(task) == thread);
        // From here on the old id no longer leads to the thread, and vorn_thread_get_appid gives
        // "system" for it.
        vTaskSetThreadLocalStoragePointer(task, kThreadSlot, nullptr);
        vorn_thread_set_state(thread, VornThreadStateStopped);
    }
}

// ---------------------------------------------------------------- standard I/O

extern "C" void vorn_thread_set_stdout_callback(VornThreadStdoutWriteCallback callback, void* context) {
    VornThread* thread = current_checked();
    // Text buffered so far still goes to the old receiver.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

extern "C" void vorn_thread_set_stdin_callback(VornThreadStdinReadCallback callback, void* context) {
    VornThread* thread = current_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

extern "C" size_t vorn_thread_stdout_write(const char* data, size_t size) {
    VornThread* thread = current_checked();
    // Null data or a size of 0 is a request to flush, and reports 0 bytes written.
    if (data == nullptr || size == 0) {
        stdout_flush(thread);
        return 0;
    }
    // A block that ends a line goes out whole, without a copy.
    if (data[size - 1] == '\n') {
        // Earlier buffered text goes first, so the output keeps its order.
        stdout_flush(thread);
        stdout_send(thread, data, size);
        return size;
    }
    // Here the block does not end a line: "ab\ncd" sends "ab\n", joined to any text already
    // buffered, and leaves "cd" waiting for a newline or a flush.
    for (size_t i = 0; i < size; i++) {
        vorn_string_push_back(thread->output.buffer, data[i]);
        if (data[i] == '\n') stdout_flush(thread);
    }
    return size;
}

extern "C" int vorn_thread_stdout_flush(void) {
    stdout_flush(current_checked());
    return 0;
}

extern "C" size_t vorn_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    VornThread* thread = current_checked();
    VornString* unread = thread->input.unread_buffer;
    size_t taken = vorn_string_size(unread);
    // Kept text can exceed the request; the rest stays for the next read.
    if (taken > size) taken = size;
    if (taken != 0) {
        memcpy(buffer, vorn_string_get_cstr(unread), taken);
        vorn_string_right(unread, taken);
    }
    // The callback is asked only for what is still missing: 3 kept bytes and a size of 10 leave it
    // 7. When the kept text fills the request, nothing waits; with no callback, the result may be
    // short or 0.
    if (taken < size && thread->input.read_callback != nullptr) {
        taken += thread->input.read_callback(buffer + taken, size - taken, timeout, thread->input.context);
    }
    return taken;
}
