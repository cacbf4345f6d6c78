// The stand-ins' call log and the faults injected into them (host side; the control socket's "fault" and
// "call_log" operations use these). A fault names a stand-in by its function name and applies to calls K+1
// to K+N of it, counted from when the fault was added: fail them with a status, or stall them for T ms of
// simulated time before they act.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_CALL_NAME_MAX 48u
#define NETPROC_CALL_ARGS_MAX 192u
#define NETPROC_CALL_THREAD_MAX 24u
/** The log keeps the newest entries. */
#define NETPROC_CALL_LOG_SIZE 2048u

typedef struct {
    uint64_t seq; /**< from 1, one per call */
    char name[NETPROC_CALL_NAME_MAX];
    char args[NETPROC_CALL_ARGS_MAX];
    char thread[NETPROC_CALL_THREAD_MAX];
    uint32_t time_ms; /**< the firmware's tick at the call */
    uint32_t status;
    bool done;     /**< the call has returned (status is final) */
    bool injected; /**< an injected failure answered it */
} NetprocCallEntry;

typedef enum {
    NetprocFaultFail = 0,
    NetprocFaultStall = 1,
} NetprocFaultKind;

typedef struct {
    NetprocFaultKind kind;
    char call[NETPROC_CALL_NAME_MAX];
    uint32_t after;    /**< K: calls let through first */
    uint32_t count;    /**< N: calls affected */
    uint32_t status;   /**< Fail */
    uint32_t stall_ms; /**< Stall */
} NetprocFault;

#define NETPROC_FAULT_MAX 32u

/** false when the list is full. */
bool netproc_fault_add(const NetprocFault* fault);
/** Removes the faults of one stand-in (null: all); how many were removed. */
size_t netproc_fault_clear(const char* call);

/** Copies entries with seq >= since into out (at most max), oldest first; the number copied. */
size_t netproc_call_log_read(uint64_t since, NetprocCallEntry* out, size_t max);
/** The seq the next call will get. */
uint64_t netproc_call_log_next(void);

/** The stand-ins' names that a fault may name: each stand-in family declares its own at start-up (the
 * names are kept by pointer). */
void netproc_calls_declare(const char* const* names, size_t count);
bool netproc_calls_is_declared(const char* name);
size_t netproc_calls_declared_count(void);
const char* netproc_calls_declared(size_t index);

/** Forgets the log and the faults. */
void netproc_calls_reset(void);

#ifdef __cplusplus
}
#endif
