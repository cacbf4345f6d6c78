// The requests of the simulator's sockets (control.sock, ble.sock, matter.sock), read by one set of rules:
// a request is one JSON object on a line of at most SimRequestLineMax bytes before its newline,
// {"op": name, ...its arguments, "id": any}; a line that is too long, nested more than SimRequestDepthMax
// deep, no JSON (a NUL byte after the object included), no object, names a key twice (at any depth), has no
// string "op" or an argument its operation does not take is refused whole, and every reply carries the
// request's "id" when it had one, except the refusal of a line nested too deeply. Blank lines
// get no reply. A client past a socket's limit gets one refusal line and is closed; one that lets more than
// SimRequestBacklogMax bytes of lines pile up unread is dropped; one that leaves a line unfinished for longer
// than sim_request_line_time_ms() (30 s of host time) gets sim_request_line_unfinished() and is closed, so
// that slow writers cannot hold every place. A client with no line begun may stay idle for ever.
//
// The readers below are the only code that looks into a request: an operation takes each of its arguments
// through them, so every socket refuses a wrong one in the same words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

/** The longest request line, in bytes, its newline not counted (a carriage return before it counts). */
constexpr size_t SimRequestLineMax = 64 * 1024;
/** The deepest nesting of arrays and objects in a request line, the request object itself counted (RFC 8259
 * section 9 lets a parser set one): a deeper line is refused with "bad JSON: nested too deeply" before
 * anything else is read of it, and its id is not echoed. */
constexpr size_t SimRequestDepthMax = 64;
/** The bytes of lines a client may leave untaken before it is dropped. */
constexpr size_t SimRequestBacklogMax = 1024 * 1024;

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

/** A client's input as it arrives, cut into request lines (append what the socket gave to `in`). */
struct SimRequestLines {
    std::string in;
    bool discarding = false;  // inside a line already refused for its length: skipped to its newline
    bool open = false;        // a line has begun and not ended
    int64_t opened_ms = 0;    // when its first byte was seen (sim_request_now_ms)
};

/** The host's monotonic clock in milliseconds: the time of the socket rules, not simulated time. */
int64_t sim_request_now_ms();

/** How long a line may stay unfinished, in host milliseconds: 30000, or the whole number of
 * milliseconds in the environment's KELU_LINE_TIMEOUT_MS (for tests, which cannot wait 30 s). */
int64_t sim_request_line_time_ms();

/** Milliseconds the unfinished line has left at `now_ms` (0 once its time is up), or -1 when no line has
 * begun. A server waits for its client's input no longer than this. */
int64_t sim_request_lines_left_ms(const SimRequestLines* lines, int64_t now_ms);

/** The refusal line of a line left unfinished past its time (without its newline). */
std::string sim_request_line_unfinished();

enum SimRequestLineKind {
    SimRequestLineNone,     // no complete line yet
    SimRequestLineRequest,  // *line holds one (its newline and a carriage return before it taken off)
    SimRequestLineTooLong,  // a line past SimRequestLineMax: answer sim_request_line_too_long, once per line
};

/** The next thing to answer in the input; blank lines are skipped. Marks an unfinished line open from the
 * first call that finds its bytes. */
SimRequestLineKind sim_request_lines_next(SimRequestLines* lines, std::string* line);

/** The refusal line of an over-long line (without its newline). */
std::string sim_request_line_too_long();

// ---- The readers. Each reads one argument of `object` (a request, or an object inside one): true with
// *out set, or false with *error set to the refusal. An argument that is absent and not required leaves
// *out as it was and reads as true.

/** The argument's value, or nullptr (with *error set when it is required). */
const nlohmann::json* sim_request_arg(const nlohmann::json& object, const char* key, bool required,
                                      std::string* error);

/** An integer in min..max. */
bool sim_request_int(const nlohmann::json& object, const char* key, int64_t min, int64_t max, bool required,
                     int64_t* out, std::string* error);

/** An unsigned integer in min..max. */
bool sim_request_uint(const nlohmann::json& object, const char* key, uint64_t min, uint64_t max,
                      bool required, uint64_t* out, std::string* error);

bool sim_request_bool(const nlohmann::json& object, const char* key, bool required, bool* out,
                      std::string* error);

/** A string, taken as sent (an embedded NUL included). */
bool sim_request_string(const nlohmann::json& object, const char* key, bool required, std::string* out,
                        std::string* error);

/** One of `choices` (ended by nullptr): *index is its place there. */
bool sim_request_choice(const nlohmann::json& object, const char* key, const char* const* choices,
                        bool required, size_t* index, std::string* error);

/** Hex digits of min..max bytes. */
bool sim_request_hex(const nlohmann::json& object, const char* key, size_t min, size_t max, bool required,
                     std::vector<uint8_t>* out, std::string* error);

/** True when `object` is an object whose every key is one of `keys` (ended by nullptr); else false with
 * *error naming the first other one, as an argument of `op`. */
bool sim_request_only_keys(const nlohmann::json& object, const char* op, const char* const* keys,
                           std::string* error);

/** The refusal texts the readers give, for a check of an operation's own. */
std::string sim_request_missing(const char* key);
std::string sim_request_must_be(const char* key, const std::string& what);
std::string sim_request_unknown_op(const std::string& op, const std::string& known);
