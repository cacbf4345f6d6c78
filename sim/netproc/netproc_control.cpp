// The fault-injection operations of the control socket (netproc_control.h).
#include "netproc/netproc_control.h"

#include <string.h>

#include <vector>

#include "netproc/netproc_calls.h"
#include "netproc/netproc_radio.h"
#include "netproc/netproc_scenario.h"
#include "netproc/netproc_wifi.h"
#include "sim_endpoints/control_ops.h"
#include "sim_endpoints/request.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

// The list is created on first use, so adding a kind does not depend on the order in which static
// objects are set up. It holds pointers, so each op must outlive its registration.
std::vector<const NetprocFaultKindOp*>& kinds() {
    static std::vector<const NetprocFaultKindOp*> list;
    return list;
}

bool get_uint(const json& r, const char* key, uint64_t min, uint64_t max, bool required, uint64_t* out,
              std::string* error) {
    return sim_request_uint(r, key, min, max, required, out, error);
}

// Only declared names are accepted, so a misspelt one is answered with the list of calls instead
// of becoming a fault that never matches.
bool get_call(const json& r, bool required, std::string* out, std::string* error) {
    if (!sim_request_string(r, "call", required, out, error)) return false;
    // A missing optional name succeeds and out stays empty, which the callers take as every call.
    if (!required && sim_request_arg(r, "call", false, error) == nullptr) return true;
    // A JSON string may contain a NUL, at which c_str() would appear to end. Without the find, a
    // declared name followed by a NUL and more text would be accepted as that name.
    if (out->find('\0') == std::string::npos && netproc_calls_is_declared(out->c_str())) return true;
    std::string list;
    for (size_t i = 0; i < netproc_calls_declared_count(); ++i)
        list += std::string(list.empty() ? "" : ", ") + netproc_calls_declared(i);
    *error = "unknown call " + json(*out).dump() + "; calls: " + list;
    return false;
}

// fail / stall: calls after+1 .. after+count of one stand-in.
bool add_fault(const json& r, NetprocFaultKind kind, std::string* error) {
    NetprocFault f = {};
    f.kind = kind;
    std::string call;
    // With neither "after" nor "count" given, the fault hits just the next call.
    uint64_t after = 0, count = 1, value = 0;
    if (!get_call(r, true, &call, error) || !get_uint(r, "after", 0, UINT32_MAX, false, &after, error) ||
        !get_uint(r, "count", 1, UINT32_MAX, false, &count, error))
        return false;
    // Each kind requires its own value: any 32-bit status for a failure, 1 ms to one hour for a
    // stall. These limits, and those on "after" and "count", make the casts to uint32_t below
    // lossless.
    if (kind == NetprocFaultFail && !get_uint(r, "status", 0, UINT32_MAX, true, &value, error)) return false;
    if (kind == NetprocFaultStall && !get_uint(r, "ms", 1, 3600000, true, &value, error)) return false;
    snprintf(f.call, sizeof f.call, "%s", call.c_str());
    f.after = uint32_t(after);
    f.count = uint32_t(count);
    if (kind == NetprocFaultFail) f.status = uint32_t(value);
    if (kind == NetprocFaultStall) f.stall_ms = uint32_t(value);
    // The fault list copies the struct, so the local may go out of scope. A false return means
    // that every slot is taken.
    if (!netproc_fault_add(&f)) {
        *error = "too many faults (at most " + std::to_string(NETPROC_FAULT_MAX) + "); clear some first";
        return false;
    }
    return true;
}

bool kind_fail(const json& r, Reply*, std::string* error) {
    return add_fault(r, NetprocFaultFail, error);
}

bool kind_stall(const json& r, Reply*, std::string* error) {
    return add_fault(r, NetprocFaultStall, error);
}

// Without "call" all faults are removed. A declared call that has none is no error and replies
// with 0 removed.
bool kind_clear(const json& r, Reply* reply, std::string* error) {
    std::string call;
    if (!get_call(r, false, &call, error)) return false;
    (*reply)["removed"] = netproc_fault_clear(call.empty() ? nullptr : call.c_str());
    return true;
}

// One event of the air now: a scenario event by its name, or an event object of the scenario's form.
bool kind_event(const json& r, Reply*, std::string* error) {
    const json* event = sim_request_arg(r, "event", false, error);
    const bool by_name = sim_request_arg(r, "name", false, error) != nullptr;
    // The two flags are equal both when neither argument is given and when both are, so this one
    // test demands exactly one of them.
    if (by_name == (event != nullptr)) {
        *error = "give either \"name\" (a scenario event) or \"event\" (an event object)";
        return false;
    }
    if (by_name) {
        std::string name;
        if (!sim_request_string(r, "name", true, &name, error)) return false;
        if (name.empty()) {
            *error = sim_request_must_be("name", "a non-empty string");
            return false;
        }
        // The NUL check comes first, because the lookup takes a C string and would see only the
        // part before it.
        if (name.find('\0') != std::string::npos || !netproc_wifi_fire_named(name.c_str())) {
            *error = "no scenario event named " + json(name).dump();
            return false;
        }
        return true;
    }
    NetprocWifiAirEvent e;
    if (!netproc_scenario_parse_event(*event, "event", &e, error)) return false;
    // A time of zero or more means the object carried one, which is refused instead of being
    // silently dropped.
    if (e.at_ms >= 0) {
        *error = "event: \"at_ms\" is for the scenario file; an event fired here happens now";
        return false;
    }
    if (!netproc_wifi_fire(&e)) {
        *error = "too many events waiting; try again";
        return false;
    }
    return true;
}

// These null-terminated lists are what op_fault checks a request against. An argument that a kind
// starts to read must be added to its list too, or the request is refused before the kind runs.
const char* const kFailArgs[] = {"call", "after", "count", "status", nullptr};
const char* const kStallArgs[] = {"call", "after", "count", "ms", nullptr};
const char* const kEventArgs[] = {"name", "event", nullptr};
const char* const kClearArgs[] = {"call", nullptr};
// The registry keeps pointers to these entries, so they need static storage.
const NetprocFaultKindOp kBuiltinKinds[] = {
    {"fail", kFailArgs, kind_fail},
    {"stall", kStallArgs, kind_stall},
    {"event", kEventArgs, kind_event},
    {"clear", kClearArgs, kind_clear},
};

std::string kind_names() {
    std::string list;
    for (const NetprocFaultKindOp* k : kinds()) list += std::string(list.empty() ? "" : ", ") + k->kind;
    return list;
}

// Runs in three steps: find the kind by name, check the remaining keys against that kind's list,
// then hand over to its run function. Kinds are looked up on each request, so ones added by other
// modules work and show up in the error texts.
bool op_fault(const json& r, Reply* reply, std::string* error) {
    std::string name;
    if (!sim_request_string(r, "kind", true, &name, error)) {
        *error = sim_request_must_be("kind", "one of " + kind_names());
        return false;
    }
    const NetprocFaultKindOp* kind = nullptr;
    // No break is needed, as netproc_control_add_fault_kind refuses a second kind of the same
    // name.
    for (const NetprocFaultKindOp* k : kinds())
        if (name == k->kind) kind = k;
    if (kind == nullptr) {
        *error = "unknown kind " + json(name).dump() + "; kinds: " + kind_names();
        return false;
    }
    // Its arguments are the kind's own, beside "op", "id" and "kind".
    json arguments = r;
    // Erased from a copy only: the kind's run function still receives the whole request.
    arguments.erase("op");
    arguments.erase("id");
    arguments.erase("kind");
    const std::string what = "kind " + json(name).dump();
    if (!sim_request_only_keys(arguments, what.c_str(), kind->arguments, error)) return false;
    return kind->run(r, reply, error);
}

// The calls with seq >= since (all by default), optionally of one stand-in; "next" is the since of a
// follow-up read.
bool op_call_log(const json& r, Reply* reply, std::string* error) {
    uint64_t since = 0;
    std::string call;
    // The upper limit is the largest signed 64-bit value.
    if (!get_uint(r, "since", 0, UINT64_MAX >> 1, false, &since, error) || !get_call(r, false, &call, error))
        return false;
    static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];  // the control thread is the only reader
    const size_t n = netproc_call_log_read(since, entries, NETPROC_CALL_LOG_SIZE);
    Reply calls = Reply::array();
    for (size_t i = 0; i < n; ++i) {
        const NetprocCallEntry& e = entries[i];
        if (!call.empty() && call != e.name) continue;
        Reply j = Reply::object();
        j["seq"] = e.seq;
        j["call"] = e.name;
        j["args"] = e.args;
        j["thread"] = e.thread;
        j["time_ms"] = e.time_ms;
        if (e.done) {
            j["status"] = e.status;
        } else {
            j["status"] = nullptr;  // still running (a connect that waits for its answer)
        }
        j["injected"] = e.injected;
        calls.push_back(j);
    }
    (*reply)["calls"] = calls;
    (*reply)["next"] = netproc_call_log_next();
    return true;
}

const char* const kCallLogArgs[] = {"since", "call", nullptr};
// No argument list is given here because the allowed keys depend on the kind; op_fault checks them
// itself.
const SimControlOp kFaultOp = {"fault", op_fault, nullptr};
const SimControlOp kCallLogOp = {"call_log", op_call_log, kCallLogArgs};

}  // namespace

// Returns false and keeps the earlier kind when the name is taken. The pointer is stored as it is,
// so op must stay valid.
bool netproc_control_add_fault_kind(const NetprocFaultKindOp* op) {
    for (const NetprocFaultKindOp* k : kinds())
        if (strcmp(k->kind, op->kind) == 0) return false;
    kinds().push_back(op);
    return true;
}

// The built-in kinds go in ahead of the other installers, so a kind registered later under one of
// their names is refused and cannot replace them.
void netproc_control_install(void) {
    for (const NetprocFaultKindOp& k : kBuiltinKinds) netproc_control_add_fault_kind(&k);
    netproc_crypto_control_install();
    netproc_radio_control_install();
    sim_endpoint_control_add_op(&kFaultOp);
    sim_endpoint_control_add_op(&kCallLogOp);
}
