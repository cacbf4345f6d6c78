// The serial control: one thread owns every change of port ownership and of
// the log's port, so two acquirers never both win and the log's port is never
// closed while a sink call runs (the sink is removed under the log's mutex
// before its port is closed).
#include "vorn_hal_serial_control.h"

#include "check.h"
#include "event_flag.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "thread.h"

namespace {

/** Signals the end of a request to a waiting sender. */
typedef VornEventFlag* VornApiLock;

// Bit 1, value 2. The control thread sets it after the handler has returned, so the output is
// complete when the sender wakes.
constexpr uint32_t kApiLockDone = 1u << 1;
// Eight requests can wait behind the one being handled; a further sender blocks in the put until a
// slot frees.
constexpr uint32_t kQueueDepth = 8;
// 512 bytes on the chip; host frames are wider, so the simulator gets more.
constexpr uint32_t kStackSize = 512u * (sizeof(void*) / 4u);
constexpr uint32_t kThreadPriority = 18;  // Highest: above every service
constexpr uint32_t kLogBaudMin = 9600;
constexpr uint32_t kLogBaudMax = 4000000;
constexpr uint32_t kLogDefaultBaud = 230400;

// The value is the index into the handler table, so a new type needs its entry at the same
// position, before Count.
typedef enum {
    VornHalSerialControlMessageTypeStop = 0,
    VornHalSerialControlMessageTypeAcquire = 1,
    VornHalSerialControlMessageTypeRelease = 2,
    VornHalSerialControlMessageTypeIsBusy = 3,
    VornHalSerialControlMessageTypeLogging = 4,
    VornHalSerialControlMessageTypeCount = 5,
} VornHalSerialControlMessageType;

// Copied through the queue by value, but input and output point into the sender's storage. They
// stay valid because the sender blocks until its flag is set.
struct VornHalSerialControlMessage {
    VornHalSerialControlMessageType type;
    VornApiLock api_lock;
    void* input;
    void* output;
};

struct VornHalSerialControlMessageInputLogging {
    VornHalSerialId id;
    uint32_t baud_rate;
};

// After init, the handlers on the control thread make the changes to this state, so it needs no
// lock of its own.
struct VornHalSerialControl {
    VornHalSerialHandle handles[VornHalSerialIdMax];
    VornMessageQueue* queue;
    VornThread* thread;
    // VornHalSerialIdMax means no log port. The choice survives while an owner holds the port, so
    // that release can attach the log again.
    VornHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    VornLogHandler log_handler;
    // Non-null exactly while the sink is attached. The log's use doesn't set in_use, so the port
    // still counts as free.
    VornHalSerialHandle* log_serial;
};

// The result becomes the loop's running value; false lets the loop end once the queue is empty.
typedef bool (*VornHalSerialControlCommandHandler)(void* input, void* output);

VornHalSerialControl* vorn_hal_serial_control = nullptr;

bool vorn_hal_serial_control_handler_stop(void* input, void* output);
bool vorn_hal_serial_control_handler_acquire(void* input, void* output);
bool vorn_hal_serial_control_handler_release(void* input, void* output);
bool vorn_hal_serial_control_handler_is_busy(void* input, void* output);
bool vorn_hal_serial_control_handler_logging(void* input, void* output);
void vorn_hal_serial_control_log_set_handle(VornHalSerialHandle* handle);
void vorn_hal_serial_control_post(VornHalSerialControlMessageType type, void* input, void* output);
int32_t vorn_hal_serial_control_thread(void* context);

const VornHalSerialControlCommandHandler
    vorn_hal_serial_control_handlers[VornHalSerialControlMessageTypeCount] = {
        vorn_hal_serial_control_handler_stop,    vorn_hal_serial_control_handler_acquire,
        vorn_hal_serial_control_handler_release, vorn_hal_serial_control_handler_is_busy,
        vorn_hal_serial_control_handler_logging,
};

// Runs in the control thread only.
void vorn_hal_serial_control_log_set_handle(VornHalSerialHandle* handle) {
    VornHalSerialControl* control = vorn_hal_serial_control;
    // Detaching comes first even when the same port is given again, so a new baud rate takes
    // effect through a close and a reopen.
    if (control->log_serial != nullptr) {
        vorn_log_remove_handler(control->log_handler);
        vorn_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if (handle != nullptr) {
        control->log_serial = handle;
        // The port is opened before the sink is added, because a log line may reach the callback
        // as soon as it is registered.
        vorn_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler = VornLogHandler{vorn_hal_serial_control_log_callback, handle};
        vorn_log_add_handler(control->log_handler);
    }
}

bool vorn_hal_serial_control_handler_stop(void* input, void* output) {
    (void)input;
    (void)output;
    return false;
}

bool vorn_hal_serial_control_handler_acquire(void* input, void* output) {
    VornHalSerialControl* control = vorn_hal_serial_control;
    const VornHalSerialId id = *static_cast<VornHalSerialId*>(input);
    VornHalSerialHandle** result = static_cast<VornHalSerialHandle**>(output);
    vorn_check(id < VornHalSerialIdMax);
    VornHalSerialHandle* handle = &control->handles[id];
    // A held port is a normal outcome: the caller gets null, and true keeps the thread running.
    if (handle->in_use) {
        *result = nullptr;
        return true;
    }
    // The log lets go of its port before the new owner gets the handle, so the owner can open it
    // with its own settings. The configured id stays as it is.
    if (id == control->log_config_serial_id) vorn_hal_serial_control_log_set_handle(nullptr);
    handle->in_use = true;
    *result = handle;
    return true;
}

bool vorn_hal_serial_control_handler_release(void* input, void* output) {
    (void)output;
    VornHalSerialControl* control = vorn_hal_serial_control;
    VornHalSerialHandle* handle = static_cast<VornHalSerialHandle*>(input);
    vorn_assert(handle->in_use);
    // An owner that never opened its port leaves nothing to close.
    if (vorn_hal_serial_is_open(handle)) vorn_hal_serial_deinit(handle);
    handle->in_use = false;
    // The owner's settings were closed above; the log now reopens the port at its own rate.
    if (handle->id == control->log_config_serial_id) vorn_hal_serial_control_log_set_handle(handle);
    return true;
}

bool vorn_hal_serial_control_handler_is_busy(void* input, void* output) {
    const VornHalSerialId id = *static_cast<VornHalSerialId*>(input);
    vorn_check(id < VornHalSerialIdMax);
    *static_cast<bool*>(output) = vorn_hal_serial_control->handles[id].in_use;
    return true;
}

bool vorn_hal_serial_control_handler_logging(void* input, void* output) {
    (void)output;
    VornHalSerialControl* control = vorn_hal_serial_control;
    const VornHalSerialControlMessageInputLogging* config =
        static_cast<const VornHalSerialControlMessageInputLogging*>(input);
    // Stored even when the port is held. For example, with port 1 held, a request for port 1 at
    // 115200 leaves the log detached; when port 1 is released, the ids match and the log opens
    // there at 115200.
    control->log_config_serial_id = config->id;
    control->log_config_serial_baud_rate = config->baud_rate;
    if (config->id < VornHalSerialIdMax && !control->handles[config->id].in_use) {
        vorn_hal_serial_control_log_set_handle(&control->handles[config->id]);
    } else {
        vorn_hal_serial_control_log_set_handle(nullptr);
    }
    return true;
}

void vorn_hal_serial_control_post(VornHalSerialControlMessageType type, void* input, void* output) {
    VornHalSerialControl* control = vorn_hal_serial_control;
    // A request from the control's own thread would wait for itself for ever,
    // and an interrupt must not block.
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(vorn_thread_get_current() != control->thread);
    // Each request has its own event flag, so senders waiting at the same time can't wake on each
    // other's completion.
    VornHalSerialControlMessage message = {type, vorn_event_flag_alloc(), input, output};
    vorn_check(vorn_message_queue_put(control->queue, &message, VornWaitForever) == VornStatusOk);
    const uint32_t flags =
        vorn_event_flag_wait(message.api_lock, kApiLockDone, VornFlagWaitAny, VornWaitForever);
    // An error result would mean that the request may still be running, with pointers into this
    // caller's stack.
    vorn_check((flags & VornFlagError) == 0);
    vorn_event_flag_free(message.api_lock);
}

int32_t vorn_hal_serial_control_thread(void* context) {
    (void)context;
    VornHalSerialControl* control = vorn_hal_serial_control;
    bool running = true;
    while (running || vorn_message_queue_get_count(control->queue) != 0) {
        VornHalSerialControlMessage message;
        vorn_check(vorn_message_queue_get(control->queue, &message, VornWaitForever) == VornStatusOk);
        // The unsigned cast also turns a negative value into a large one, so a single comparison
        // guards the table index.
        vorn_check(unsigned(message.type) < VornHalSerialControlMessageTypeCount);
        running = vorn_hal_serial_control_handlers[message.type](message.input, message.output);
        if (message.api_lock != nullptr) vorn_event_flag_set(message.api_lock, kApiLockDone);
    }
    return 0;
}

}  // namespace

void vorn_hal_serial_control_init(void) {
    vorn_check(vorn_hal_serial_control == nullptr);
    VornHalSerialControl* control = static_cast<VornHalSerialControl*>(memmgr_calloc(1, sizeof *control));
    // Each id equals its index; release relies on this to recognise the log port from the handle
    // alone.
    for (uint8_t i = 0; i < VornHalSerialIdMax; ++i) control->handles[i].id = i;
    // Three pointers: the item size follows the build's pointer width.
    control->queue = vorn_message_queue_alloc(kQueueDepth, sizeof(VornHalSerialControlMessage));
    control->thread =
        vorn_thread_alloc_service("SerialControlDriver", kStackSize, vorn_hal_serial_control_thread, nullptr);
    vorn_thread_set_priority(control->thread, kThreadPriority);
    // The zeroed state would name port 0 as the log port, so "none" is set explicitly until the
    // first configuration.
    control->log_config_serial_id = VornHalSerialIdMax;
    // Published before the thread starts, since the thread reads this pointer first; the logging
    // call below would return early on null.
    vorn_hal_serial_control = control;
    vorn_thread_start(control->thread);
    vorn_hal_serial_control_set_logging_config(VornHalSerialIdUlpuart, kLogDefaultBaud);
}

VornHalSerialHandle* vorn_hal_serial_control_acquire(VornHalSerialId id) {
    vorn_check(vorn_hal_serial_control != nullptr);
    // Checked here as well as in the handler, so a bad id stops in the caller's own context.
    vorn_check(id < VornHalSerialIdMax);
    VornHalSerialHandle* handle = nullptr;
    vorn_hal_serial_control_post(VornHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void vorn_hal_serial_control_release(VornHalSerialHandle* handle) {
    vorn_check(vorn_hal_serial_control != nullptr && handle != nullptr);
    vorn_hal_serial_control_post(VornHalSerialControlMessageTypeRelease, handle, nullptr);
}

// The answer is a snapshot: another thread may acquire or release the port before the caller acts
// on it. A port used just by the log reports false.
bool vorn_hal_serial_control_is_busy(VornHalSerialId id) {
    vorn_check(vorn_hal_serial_control != nullptr);
    vorn_check(id < VornHalSerialIdMax);
    bool busy = false;
    vorn_hal_serial_control_post(VornHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void vorn_hal_serial_control_set_logging_config(VornHalSerialId id, uint32_t baud) {
    vorn_check(id <= VornHalSerialIdMax);
    // The rate must be in range even when the id selects no port; both checks run before the test
    // for init.
    vorn_check(baud >= kLogBaudMin && baud <= kLogBaudMax);
    VornHalSerialControl* control = vorn_hal_serial_control;
    if (control == nullptr) return;
    // VornHalSerialIdMax has no element in handles, so the rate check is skipped for it.
    if (id < VornHalSerialIdMax)
        vorn_check(vorn_hal_serial_is_baud_rate_supported(&control->handles[id], baud));
    VornHalSerialControlMessageInputLogging input = {id, baud};
    vorn_hal_serial_control_post(VornHalSerialControlMessageTypeLogging, &input, nullptr);
}

void vorn_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    // The context is the handle registered with the sink, so the callback needs no access to the
    // control's state.
    if (size == 0) return;
    vorn_hal_serial_tx(static_cast<VornHalSerialHandle*>(context), data, size, VornWaitForever);
}
