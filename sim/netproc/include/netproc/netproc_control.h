// The control socket's fault-injection family (documented in the README, "Fault injection"):
//   {"op": "fault", "kind": K, ...}   one fault of kind K: "fail", "stall", "event", "clear";
//   {"op": "call_log", ...}           the stand-ins' calls with their arguments, thread, time and status.
// Later parts of the simulator add their own kinds with netproc_control_add_fault_kind, so every fault goes
// through the one operation.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct NetprocFaultKindOp {
    const char* kind;
    /** The arguments it takes besides "op", "id" and "kind", null-terminated. */
    const char* const* arguments;
    /** Checks the request whole, then acts: true with the reply's fields added, or false with *error. */
    bool (*run)(const nlohmann::json& request, nlohmann::ordered_json* reply, std::string* error);
};

/** Adds a kind; false when its name is taken. Before netproc_control_install. */
bool netproc_control_add_fault_kind(const NetprocFaultKindOp* op);
/** The crypto and common-flash kinds (netproc_crypto_control.cpp): "flash_power_off", "flash_tear",
 * "flash_flip", "crypto_wrong". */
void netproc_crypto_control_install(void);
/** Adds "fault" and "call_log" to the control socket (before it opens). */
void netproc_control_install(void);
