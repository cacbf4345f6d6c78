// The stand-ins' call log and fault list (netproc_calls.h). Both are host memory under their own mutex: the
// control socket's thread reads and changes them while firmware contexts make calls.
#include <string.h>

#include <mutex>

#include "FreeRTOS.h"
#include "netproc/netproc_calls.h"
#include "netproc_internal.h"
#include "task.h"

namespace {

struct FaultSlot {
    NetprocFault fault;
    uint32_t seen;  // calls of its stand-in since it was added
    bool used;
};

// The log is a ring in which call seq sits at index (seq - 1) % NETPROC_CALL_LOG_SIZE. Numbers
// start at 1, so a zeroed entry, with seq 0, never passes for a real call.
struct Calls {
    std::mutex lock;
    NetprocCallEntry log[NETPROC_CALL_LOG_SIZE];
    uint64_t next_seq = 1;
    FaultSlot faults[NETPROC_FAULT_MAX];
};

Calls g;

// The table keeps the callers' pointers, not copies, so declared names must stay valid. Names
// beyond this limit are not added.
constexpr size_t kDeclaredMax = 256;
const char* g_declared[kDeclaredMax];
size_t g_declared_count;

// The caller holds g.lock. The index alone is not enough, since a newer call may have taken the
// entry; the stored number decides, and a mismatch gives null.
NetprocCallEntry* entry_locked(uint64_t seq) {
    NetprocCallEntry* e = &g.log[(seq - 1) % NETPROC_CALL_LOG_SIZE];
    return e->seq == seq ? e : nullptr;
}

void copy_name(char* out, size_t size, const char* in) {
    strncpy(out, in != nullptr ? in : "", size - 1);
    // strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
    out[size - 1] = '\0';
}

}  // namespace

void netproc_calls_enter(NetprocCall* call, const char* args, uint32_t* stall_ms) {
    // The thread and the time as the firmware sees them (the log's tick stamps).
    const char* thread = pcTaskGetName(nullptr);
    const uint32_t now = uint32_t(xTaskGetTickCount());
    call->injected = false;
    call->status = 0;
    *stall_ms = 0;
    std::lock_guard<std::mutex> lk(g.lock);
    for (FaultSlot& slot : g.faults) {
        if (!slot.used || strcmp(slot.fault.call, call->name) != 0) continue;
        const uint32_t n = ++slot.seen;
        // With after 2 and count 3, calls 1 and 2 pass, 3 to 5 are hit and 6 passes again.
        // Subtracting avoids the overflow that after + count could have. A used-up fault still
        // holds its slot until it is cleared.
        if (n <= slot.fault.after || n - slot.fault.after > slot.fault.count) continue;
        // The first matching failure in slot order sets the status and later ones are ignored,
        // while stalls add up. The total goes back to the caller; nothing waits here under the
        // lock.
        if (slot.fault.kind == NetprocFaultFail && !call->injected) {
            call->injected = true;
            call->status = slot.fault.status;
        } else if (slot.fault.kind == NetprocFaultStall) {
            *stall_ms += slot.fault.stall_ms;
        }
    }
    call->seq = g.next_seq++;
    NetprocCallEntry* e = &g.log[(call->seq - 1) % NETPROC_CALL_LOG_SIZE];
    // Also clears done, so the call reads as still running until netproc_calls_leave finds it by
    // its number.
    memset(e, 0, sizeof *e);
    e->seq = call->seq;
    copy_name(e->name, sizeof e->name, call->name);
    copy_name(e->args, sizeof e->args, args);
    copy_name(e->thread, sizeof e->thread, thread);
    e->time_ms = now;
    e->injected = call->injected;
}

void netproc_calls_leave(const NetprocCall* call, uint32_t status) {
    std::lock_guard<std::mutex> lk(g.lock);
    NetprocCallEntry* e = entry_locked(call->seq);
    if (e == nullptr) return;  // already overwritten by newer calls
    e->status = status;
    e->done = true;
}

extern "C" {

bool netproc_fault_add(const NetprocFault* fault) {
    std::lock_guard<std::mutex> lk(g.lock);
    for (FaultSlot& slot : g.faults) {
        if (slot.used) continue;
        slot = FaultSlot{*fault, 0, true};
        // The name is compared with strcmp later, so it must end inside its array.
        slot.fault.call[NETPROC_CALL_NAME_MAX - 1] = '\0';
        return true;
    }
    return false;
}

// A null name removes every fault; the result is how many were removed.
size_t netproc_fault_clear(const char* call) {
    std::lock_guard<std::mutex> lk(g.lock);
    size_t removed = 0;
    for (FaultSlot& slot : g.faults) {
        if (!slot.used || (call != nullptr && strcmp(slot.fault.call, call) != 0)) continue;
        slot.used = false;
        ++removed;
    }
    return removed;
}

size_t netproc_call_log_read(uint64_t since, NetprocCallEntry* out, size_t max) {
    std::lock_guard<std::mutex> lk(g.lock);
    // The oldest number still in the ring: with a log of 4 entries and next_seq 11, calls 7 to 10
    // remain and this is 7. An older since is moved up to it.
    const uint64_t oldest = g.next_seq > NETPROC_CALL_LOG_SIZE ? g.next_seq - NETPROC_CALL_LOG_SIZE : 1;
    size_t n = 0;
    for (uint64_t seq = since > oldest ? since : oldest; seq < g.next_seq && n < max; ++seq) {
        const NetprocCallEntry* e = entry_locked(seq);
        if (e != nullptr) out[n++] = *e;
    }
    return n;
}

uint64_t netproc_call_log_next(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    return g.next_seq;
}

// Names already in the table are skipped, so declaring the same list again adds nothing.
void netproc_calls_declare(const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!netproc_calls_is_declared(names[i]) && g_declared_count < kDeclaredMax)
            g_declared[g_declared_count++] = names[i];
}

bool netproc_calls_is_declared(const char* name) {
    for (size_t i = 0; i < g_declared_count; ++i)
        if (strcmp(g_declared[i], name) == 0) return true;
    return false;
}

size_t netproc_calls_declared_count(void) {
    return g_declared_count;
}

const char* netproc_calls_declared(size_t index) {
    return index < g_declared_count ? g_declared[index] : nullptr;
}

// Numbering restarts at 1, so a since kept from before the reset finds nothing until the new
// numbers reach it. Declared names are kept.
void netproc_calls_reset(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    memset(g.log, 0, sizeof g.log);
    g.next_seq = 1;
    for (FaultSlot& slot : g.faults) slot.used = false;
}

}  // extern "C"
