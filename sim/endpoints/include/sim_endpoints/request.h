// The requests of the simulator's sockets (control.sock, ble.sock, matter.sock), read by one set of rules:
// a request is one JSON object on a line, {"op": name, ...its arguments, "id": any}; a line that is no JSON,
// no object, names a key twice (at any depth), has no string "op" or an argument its operation does not take
// is refused whole, and every reply carries the request's "id" when it had one. A client past a socket's
// limit gets one refusal line and is closed.
#pragma once

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string>

struct SimRequest {
    nlohmann::json body;  // the whole request object
    std::string op;
    bool has_id = false;
    nlohmann::json id;
};

/** Reads one request line. False with *error, the one-line reason, for a line that is no request;
 * request->has_id and id are set whenever the line was an object with an "id". */
bool sim_request_parse(const char* line, size_t size, SimRequest* request, std::string* error);

/** True when every key of the request is "op", "id" or one of `arguments` (ended by nullptr); else false
 * with *error naming the first other one. */
bool sim_request_only(const SimRequest& request, const char* const* arguments, std::string* error);

/** The refusal line of a request (without its newline): {"ok":false,"id":...,"error":error}. */
std::string sim_request_refusal(const SimRequest& request, const std::string& error);

/** The key given twice in one object somewhere in the JSON text, or "" when there is none (nor any JSON). */
std::string sim_json_duplicate_key(const char* text, size_t size);

/** Why the JSON text does not parse, as "bad JSON: ..." */
std::string sim_json_error_text(const char* text, size_t size);

/** What a client past a socket's limit gets before it is closed, newline included. */
extern const char sim_request_too_many_clients[];
