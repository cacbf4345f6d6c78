// Operations that other parts of the simulator add to the board's control socket (the network processor's
// "fault" and "call_log" family, for instance), with the socket's conventions: the request is checked whole
// before it acts, and a refusal changes nothing.
//
// Add them before sim_endpoint_control_open; the table is not changed afterwards.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

/** Runs one request (the whole object, "op" and "id" included): true with the reply's fields added, or
 * false with *error set. Runs on the control socket's thread. */
typedef bool (*SimControlOpFunction)(const nlohmann::json& request, nlohmann::ordered_json* reply,
                                     std::string* error);

struct SimControlOp {
    const char* name;
    SimControlOpFunction run;
    /** The arguments it takes, null-terminated; null: the operation checks its arguments itself. */
    const char* const* arguments;
};

/** Adds an operation; a name already taken is refused (false). The op is kept by pointer. */
bool sim_endpoint_control_add_op(const SimControlOp* op);
