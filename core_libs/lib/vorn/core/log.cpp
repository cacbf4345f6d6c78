// The system's one diagnostic text channel: records and raw bytes go to every
// registered sink, under one recursive mutex so lines never interleave.
#include "log.h"

#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "kernel.h"
#include "mutex.h"
#include "vorn_string.h"

const VornLogLevelDescription VORN_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", VornLogLevelDefault}, {"none", VornLogLevelNone}, {"error", VornLogLevelError},
    {"warn", VornLogLevelWarn},       {"info", VornLogLevelInfo}, {"debug", VornLogLevelDebug},
    {"trace", VornLogLevelTrace},
};

namespace {

struct LogHandlerNode {
    VornLogHandler handler;
    LogHandlerNode* next;
    bool crash_broken;  // this sink crashed while writing a crash report
};

struct VornLogParams {
    volatile uint8_t log_level;
    VornMutex* mutex;
    LogHandlerNode* volatile tx_handlers;  // newest first
};

VornLogParams vorn_log = {VornLogLevelInfo, nullptr, nullptr};

// Nesting of sink calls. Only one context at a time can be inside the sinks
// (the mutex holder, or an interrupt while no thread holds it), so a plain
// counter catches a sink whose output reaches the log again.
volatile uint32_t sink_depth = 0;

// The sink the crash report is writing to; still set when it crashed itself.
const LogHandlerNode* volatile crash_sink = nullptr;

bool handler_equal(const VornLogHandler& a, const VornLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void dispatch(const uint8_t* data, size_t size) {
    // Nested output from inside a sink is dropped rather than recursing.
    if (sink_depth != 0) return;
    sink_depth = sink_depth + 1;
    for (LogHandlerNode* node = vorn_log.tx_handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
    sink_depth = sink_depth - 1;
}

// Thread context only. Without a running scheduler one try is all there is;
// so it is for a thread with interrupts masked, which no switch can reach
// while it waits.
bool lock(bool must_succeed) {
    if (vorn_log.mutex == nullptr) return false;
    uint32_t timeout = vorn_kernel_is_running() && !vorn_cpu_get_primask() ? VornWaitForever : 0;
    VornStatus status = vorn_mutex_acquire(vorn_log.mutex, timeout);
    if (must_succeed && timeout == VornWaitForever) vorn_check(status == VornStatusOk);
    return status == VornStatusOk;
}

void unlock() {
    vorn_check(vorn_mutex_release(vorn_log.mutex) == VornStatusOk);
}

// Interrupts and masked threads never touch the mutex. A handler sends only
// while no thread holds it; a masked thread also when it holds it itself.
void tx_unlocked(const uint8_t* data, size_t size) {
    if (vorn_log.mutex == nullptr) return;
    VornThreadId owner = vorn_mutex_get_owner(vorn_log.mutex);
    if (owner != nullptr) {
        if (vorn_cpu_get_ipsr() != 0) return;
        if (owner != xTaskGetCurrentTaskHandle()) return;
    }
    dispatch(data, size);
}

const char* level_colour(VornLogLevel level) {
    switch (level) {
        case VornLogLevelError:
            return "\033[0;31m";
        case VornLogLevelWarn:
            return "\033[0;33m";
        case VornLogLevelInfo:
            return "\033[0;32m";
        case VornLogLevelDebug:
            return "\033[0;34m";
        case VornLogLevelTrace:
            return "\033[0;35m";
        default:
            return "\033[0m";
    }
}

const char* level_letter(VornLogLevel level) {
    switch (level) {
        case VornLogLevelError:
            return "E";
        case VornLogLevelWarn:
            return "W";
        case VornLogLevelInfo:
            return "I";
        case VornLogLevelDebug:
            return "D";
        case VornLogLevelTrace:
            return "T";
        default:
            return " ";
    }
}

void put_number(uint32_t value, uint32_t base) {
    char digits[12];
    size_t i = sizeof digits;
    digits[--i] = '\0';
    do {
        uint32_t digit = value % base;
        digits[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    vorn_log_puts(&digits[i]);
}

}  // namespace

extern "C" {

void vorn_log_init(void) {
    vorn_log.log_level = VornLogLevelInfo;
    vorn_log.mutex = vorn_mutex_alloc(VornMutexTypeRecursive);
    vorn_log.tx_handlers = nullptr;
    sink_depth = 0;
    crash_sink = nullptr;
}

bool vorn_log_add_handler(VornLogHandler handler) {
    vorn_check(handler.callback != nullptr);
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(lock(true));
    for (LogHandlerNode* node = vorn_log.tx_handlers; node != nullptr; node = node->next) {
        if (handler_equal(node->handler, handler)) {
            unlock();
            return false;
        }
    }
    LogHandlerNode* node = static_cast<LogHandlerNode*>(malloc(sizeof(LogHandlerNode)));
    node->handler = handler;
    node->next = vorn_log.tx_handlers;
    node->crash_broken = false;
    // One store publishes the complete node to the crash path.
    vorn_log.tx_handlers = node;
    unlock();
    return true;
}

bool vorn_log_remove_handler(VornLogHandler handler) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(lock(true));
    bool removed = false;
    LogHandlerNode* volatile* link = &vorn_log.tx_handlers;
    while (*link != nullptr) {
        LogHandlerNode* node = *link;
        if (handler_equal(node->handler, handler)) {
            // Unlinked before it is freed, so a crash report never walks into it.
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    unlock();
    return removed;
}

void vorn_log_tx(const uint8_t* data, size_t size) {
    vorn_check(data != nullptr || size == 0);
    if (vorn_cpu_get_ipsr() != 0 || vorn_cpu_get_primask()) {
        tx_unlocked(data, size);
        return;
    }
    // A suspended scheduler cannot wait for another holder: one try, else drop.
    if (!lock(true)) return;
    dispatch(data, size);
    unlock();
}

// The system halts after the report, so no interrupted sink call or mutex
// holder will ever resume: write regardless of both. A sink that crashes
// during the report is skipped when the report restarts.
void vorn_log_tx_crash(const uint8_t* data, size_t size) {
    if (crash_sink != nullptr) {
        const_cast<LogHandlerNode*>(crash_sink)->crash_broken = true;
        crash_sink = nullptr;
    }
    for (LogHandlerNode* node = vorn_log.tx_handlers; node != nullptr; node = node->next) {
        // A freed node reads as zeros: no callback.
        if (node->crash_broken || node->handler.callback == nullptr) continue;
        crash_sink = node;
        node->handler.callback(data, size, node->handler.context);
        crash_sink = nullptr;
    }
}

void vorn_log_puts(const char* string) {
    vorn_check(string != nullptr);
    vorn_log_tx(reinterpret_cast<const uint8_t*>(string), strlen(string));
}

void vorn_log_putu32(uint32_t value) {
    put_number(value, 10);
}

void vorn_log_puthex32(uint32_t value) {
    put_number(value, 16);
}

void vorn_log_print_format(VornLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vorn_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void vorn_log_print_vformat(VornLogLevel level, const char* tag, const char* format, va_list args) {
    if (level > vorn_log.log_level) return;
    // The mutex refuses handlers, which may not allocate either: their
    // records are dropped. A masked thread may allocate; it keeps its record
    // unless another thread holds the mutex.
    if (vorn_cpu_get_ipsr() != 0) return;
    if (!lock(false)) return;
    VornString* line = vorn_string_alloc();
    vorn_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(vorn_get_tick()),
                       level_colour(level), level_letter(level), tag != nullptr ? tag : "");
    vorn_log_puts(vorn_string_get_cstr(line));
    // The header's text block is reused for the message.
    vorn_string_vprintf(line, format, args);
    vorn_log_puts(vorn_string_get_cstr(line));
    vorn_string_free(line);
    vorn_log_puts("\r\n");
    unlock();
}

void vorn_log_set_level(VornLogLevel level) {
    vorn_check(static_cast<uint32_t>(level) <= VornLogLevelTrace);
    vorn_log.log_level = level == VornLogLevelDefault ? VornLogLevelInfo : level;
}

VornLogLevel vorn_log_get_level(void) {
    return static_cast<VornLogLevel>(vorn_log.log_level);
}

bool vorn_log_level_to_string(VornLogLevel level, const char** string) {
    vorn_check(string != nullptr);
    for (const VornLogLevelDescription& description : VORN_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *string = description.str;
            return true;
        }
    }
    return false;
}

bool vorn_log_level_from_string(const char* string, VornLogLevel* level) {
    vorn_check(string != nullptr);
    vorn_check(level != nullptr);
    for (const VornLogLevelDescription& description : VORN_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(description.str, string) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

}  // extern "C"
