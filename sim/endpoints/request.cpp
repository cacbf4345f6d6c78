// One set of rules for the requests of the simulator's sockets (request.h).
#include "sim_endpoints/request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

namespace {

using json = nlohmann::json;

// Quotes and escapes text for an error message by dumping it as a JSON string. Bytes that are not
// valid UTF-8 come out as the replacement character; the default handler would throw instead.
std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Finds where the parser gave up, for the error reply (the DOM parse only says that it did).
struct ParseErrorProbe {
    // Stays empty unless the parser calls parse_error.
    std::string message;
    // The parser goes on for as long as its callbacks return true, so the ones that have nothing
    // to record just let it continue.
    bool null() {
        return true;
    }
    bool boolean(bool) {
        return true;
    }
    bool number_integer(json::number_integer_t) {
        return true;
    }
    bool number_unsigned(json::number_unsigned_t) {
        return true;
    }
    bool number_float(json::number_float_t, const std::string&) {
        return true;
    }
    bool string(std::string&) {
        return true;
    }
    bool binary(json::binary_t&) {
        return true;
    }
    bool start_object(size_t) {
        return true;
    }
    bool key(std::string&) {
        return true;
    }
    bool end_object() {
        return true;
    }
    bool start_array(size_t) {
        return true;
    }
    bool end_array() {
        return true;
    }
    // Keeps the library's text without its bracketed tag, so that the reply reads "parse error at
    // ...". A message with no such tag is kept whole.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
        message = error.what();
        const size_t tag_end = message.find("] ");  // "[json.exception.parse_error.101] parse error at ..."
        if (tag_end != std::string::npos) message.erase(0, tag_end + 2);
        return false;
    }
};

// A key given twice in one object: the DOM parse would keep the last value silently.
struct DuplicateKeyProbe : ParseErrorProbe {
    // A stack with the keys seen so far in each object still open, the innermost last. Arrays need
    // no entry, since a key belongs to the object around it.
    std::vector<std::vector<std::string>> objects;
    std::string duplicate;
    // Hides the base's callback without being virtual. That is enough because sax_parse is a
    // template and calls the probe through its own type.
    bool start_object(size_t) {
        objects.emplace_back();
        return true;
    }
    bool end_object() {
        objects.pop_back();
        return true;
    }
    bool key(std::string& name) {
        std::vector<std::string>& keys = objects.back();
        for (const std::string& k : keys) {
            if (k == name) {
                duplicate = name;
                return false;
            }
        }
        keys.push_back(name);
        return true;
    }
};

// True when the arrays and objects of the text nest more than SimRequestDepthMax deep: each [ or { outside
// a string is one level more, each ] or } one less; a string runs from its quote to the next one that no
// backslash escapes, or to the text's end. Read from the bytes alone, so that the bound holds whatever else
// is wrong with the line, as host.sock reads it.
bool nested_too_deep(const char* text, size_t size) {
    // Signed, because closing brackets without an opening one take it below zero.
    int64_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped byte, so that \" does not end the string. A backslash
                // that is the last byte moves i past size, which ends the loop.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Exactly SimRequestDepthMax levels still pass; the next opening bracket is refused
            // without reading further.
            if (++depth > int64_t(SimRequestDepthMax)) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The list must end with a nullptr entry, as the loop has no other bound.
bool listed(const char* const* names, const std::string& name) {
    for (const char* const* n = names; *n != nullptr; ++n)
        if (name == *n) return true;
    return false;
}

std::string unexpected(const std::string& name, const std::string& op) {
    return "unexpected argument " + quoted(name) + " for " + quoted(op);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Gives the first repeated key, at any depth. The result of sax_parse is not looked at, because it
// is false for a repeated key and for a syntax error alike.
std::string sim_json_duplicate_key(const char* line, size_t size) {
    DuplicateKeyProbe probe;
    json::sax_parse(line, line + size, &probe);
    return probe.duplicate;
}

// Parses the text once more with a probe that records the message. The fallback wording covers
// text in which this parse finds no error.
std::string sim_json_error_text(const char* line, size_t size) {
    ParseErrorProbe probe;
    json::sax_parse(line, line + size, &probe);
    return "bad JSON: " + (probe.message.empty() ? std::string("not a JSON value") : probe.message);
}

// A complete reply with its newline, unlike the replies the functions below build, which carry
// none.
const char sim_request_too_many_clients[] = "{\"ok\":false,\"error\":\"too many clients\"}\n";

// Fills request from one line, or returns false with error set. A refused request is not always
// blank: once the id is known it stays in request, so that sim_request_refusal can echo it. On
// success body is the whole object, "op" and "id" included.
bool sim_request_parse(const char* line, size_t size, SimRequest* request, std::string* error) {
    *request = SimRequest();
    // Before any parser: the reply echoes nothing of a line refused for its depth (its id included).
    if (nested_too_deep(line, size)) {
        *error = "bad JSON: nested too deeply";
        return false;
    }
    // The parser would end the text at a NUL byte and take what comes before it; JSON has no such end.
    const void* nul = memchr(line, '\0', size);
    if (nul != nullptr) {
        *error = "bad JSON: a NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - line);
        return false;
    }
    // With exceptions turned off, bad text gives a discarded value. Anything but white space after
    // the first value is an error as well.
    json body = json::parse(line, line + size, nullptr, false);
    if (body.is_discarded()) {
        *error = sim_json_error_text(line, size);
        return false;
    }
    if (!body.is_object()) {
        *error = "a request is a JSON object";
        return false;
    }
    // Must run on the text, since body no longer shows a repeat. A key repeated inside a nested
    // object refuses the request too.
    const std::string twice = sim_json_duplicate_key(line, size);
    const auto id = body.find("id");
    // An "id" given twice has no one value to echo.
    if (id != body.end() && twice != "id") {
        // Recorded before the remaining checks, so that a refusal for a repeated key or a bad "op"
        // still carries the id. It may be any JSON value.
        request->has_id = true;
        request->id = *id;
    }
    if (!twice.empty()) {
        *error = "key " + quoted(twice) + " given more than once";
        return false;
    }
    const auto op = body.find("op");
    if (op == body.end()) {
        *error = sim_request_missing("op");
        return false;
    }
    if (!op->is_string()) {
        *error = "\"op\" must be a string";
        return false;
    }
    request->op = op->get<std::string>();
    // Moved last, because the iterators id and op point into body.
    request->body = std::move(body);
    return true;
}

// Refuses the first key that is neither "op", "id" nor in arguments, a list ending in nullptr.
bool sim_request_only(const SimRequest& request, const char* const* arguments, std::string* error) {
    for (auto it = request.body.begin(); it != request.body.end(); ++it) {
        if (it.key() != "op" && it.key() != "id" && !listed(arguments, it.key())) {
            *error = unexpected(it.key(), request.op);
            return false;
        }
    }
    return true;
}

// The same check for any JSON value, but "op" and "id" get no exemption here. The op parameter is
// just the name the messages quote.
bool sim_request_only_keys(const json& object, const char* op, const char* const* keys, std::string* error) {
    if (!object.is_object()) {
        *error = sim_request_must_be(op, "an object");
        return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!listed(keys, it.key())) {
            *error = unexpected(it.key(), op);
            return false;
        }
    }
    return true;
}

std::string sim_request_missing(const char* key) {
    return "missing argument " + quoted(key);
}

// Inserts what as it stands, so a caller that names JSON strings in it quotes them first, as
// sim_request_choice does.
std::string sim_request_must_be(const char* key, const std::string& what) {
    return quoted(key) + " must be " + what;
}

std::string sim_request_unknown_op(const std::string& op, const std::string& known) {
    return "unknown op " + quoted(op) + "; ops: " + known;
}

std::string sim_request_line_too_long() {
    return "{\"ok\":false,\"error\":\"request line longer than " + std::to_string(SimRequestLineMax) +
           " bytes\"}";
}

// Read from the steady clock, so setting the system's time does not move a deadline. The value is
// good for differences, not as a date.
int64_t sim_request_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t sim_request_line_time_ms() {
    // Worked out on the first call and kept, so a later change of the environment has no effect
    // and the warning appears at most once.
    static const int64_t time_ms = [] {
        const int64_t fallback = 30000;
        const char* text = getenv("KELU_LINE_TIMEOUT_MS");
        if (text == nullptr) return fallback;
        char* end = nullptr;
        const long long value = strtoll(text, &end, 10);
        // The checks on text[0] turn away the leading blanks and plus sign that strtoll would
        // accept. "250" gives 250; "0", "+5" and "1.5" give the fallback.
        if (end == text || *end != '\0' || value <= 0 || text[0] < '0' || text[0] > '9') {
            fprintf(stderr,
                    "kelu-sim: KELU_LINE_TIMEOUT_MS=%s is no whole number of milliseconds: 30000 taken\n",
                    text);
            return fallback;
        }
        return int64_t(value);
    }();
    return time_ms;
}

// Gives -1 when no line is open and 0 once the time is up. With the 30000 ms default, a line
// opened at 1000 has 29500 left at 1500 and 0 at 32000.
int64_t sim_request_lines_left_ms(const SimRequestLines* lines, int64_t now_ms) {
    if (!lines->open) return -1;
    const int64_t left = lines->opened_ms + sim_request_line_time_ms() - now_ms;
    return left > 0 ? left : 0;
}

std::string sim_request_line_unfinished() {
    char seconds[32];
    // %g drops trailing zeros: 30000 ms reads "30" and 250 ms reads "0.25".
    snprintf(seconds, sizeof seconds, "%g", double(sim_request_line_time_ms()) / 1000.0);
    return std::string("{\"ok\":false,\"error\":\"no whole request line within ") + seconds + " s\"}";
}

// Takes at most one line out of lines->in per call, so a caller repeats it until
// SimRequestLineNone before adding more bytes. The text in line is meaningful only with
// SimRequestLineRequest.
SimRequestLineKind sim_request_lines_next(SimRequestLines* lines, std::string* line) {
    std::string& in = lines->in;
    for (;;) {
        const size_t newline = in.find('\n');
        if (newline == std::string::npos) {
            const bool begun = lines->discarding || !in.empty();
            // The time is set only when a line goes from not open to open, so bytes that trickle
            // in do not extend its deadline.
            if (begun && !lines->open) lines->opened_ms = sim_request_now_ms();
            lines->open = begun;
            if (lines->discarding) {
                in.clear();
            } else if (in.size() > SimRequestLineMax) {
                // Drops the start of an overlong line at once, which keeps the buffer from
                // growing. The error is reported here, and the rest is thrown away until its
                // newline arrives.
                in.clear();
                lines->discarding = true;
                return SimRequestLineTooLong;
            }
            return SimRequestLineNone;
        }
        const bool skipped = lines->discarding;
        lines->open = false;  // a newline ends the line that was open; what follows it is a new one
        lines->discarding = false;
        // The newline's index is the line's length, a trailing \r included; exactly
        // SimRequestLineMax bytes pass. A line reported earlier is skipped silently, while one
        // that came whole is reported now.
        if (skipped || newline > SimRequestLineMax) {
            in.erase(0, newline + 1);
            if (skipped) continue;
            return SimRequestLineTooLong;
        }
        line->assign(in, 0, newline);
        in.erase(0, newline + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // A line of nothing but blanks and tabs gets no reply; the loop goes on to the next one.
        if (line->find_first_not_of(" \t") != std::string::npos) return SimRequestLineRequest;
    }
}

// The pointer leads into object and lasts no longer than the value there. A key whose value is
// null counts as present, so the typed readers below refuse it even when it is optional.
const json* sim_request_arg(const json& object, const char* key, bool required, std::string* error) {
    const auto it = object.find(key);
    if (it != object.end()) return &*it;
    if (required) *error = sim_request_missing(key);
    return nullptr;
}

bool sim_request_int(const json& object, const char* key, int64_t min, int64_t max, bool required,
                     int64_t* out, std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    // An optional argument left out is a success that leaves *out alone, so the caller's default
    // stands. The other typed readers do the same.
    if (value == nullptr) return !required;
    // The parser stores integers from 0 up as unsigned, and these are compared as uint64_t:
    // 18446744073709551615 is then refused, not read as -1. A negative max or min is tested before
    // its cast, which would turn it into a huge number. With -5..10, 7 passes the first branch and
    // -3 the second; 3.0 is a float and fails both.
    const bool in_range =
        value->is_number_unsigned()
            ? max >= 0 && value->get<uint64_t>() <= uint64_t(max) &&
                  (min <= 0 || value->get<uint64_t>() >= uint64_t(min))
            : value->is_number_integer() && value->get<int64_t>() >= min && value->get<int64_t>() <= max;
    if (!in_range) {
        *error =
            sim_request_must_be(key, "an integer in " + std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    *out = value->get<int64_t>();
    return true;
}

bool sim_request_uint(const json& object, const char* key, uint64_t min, uint64_t max, bool required,
                      uint64_t* out, std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    if (value == nullptr) return !required;
    // A negative number is stored as signed and so fails the first test, as a float does.
    if (!value->is_number_unsigned() || value->get<uint64_t>() < min || value->get<uint64_t>() > max) {
        *error =
            sim_request_must_be(key, "an integer in " + std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    *out = value->get<uint64_t>();
    return true;
}

bool sim_request_bool(const json& object, const char* key, bool required, bool* out, std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    if (value == nullptr) return !required;
    if (!value->is_boolean()) {
        *error = sim_request_must_be(key, "true or false");
        return false;
    }
    *out = value->get<bool>();
    return true;
}

bool sim_request_string(const json& object, const char* key, bool required, std::string* out,
                        std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    if (value == nullptr) return !required;
    if (!value->is_string()) {
        *error = sim_request_must_be(key, "a string");
        return false;
    }
    *out = value->get_ref<const std::string&>();
    return true;
}

// Sets *index to the position of the matching entry in choices, which must end with nullptr. Case
// counts, and a value that is not a string matches nothing.
bool sim_request_choice(const json& object, const char* key, const char* const* choices, bool required,
                        size_t* index, std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    if (value == nullptr) return !required;
    for (size_t i = 0; choices[i] != nullptr; ++i) {
        if (value->is_string() && value->get_ref<const std::string&>() == choices[i]) {
            *index = i;
            return true;
        }
    }
    std::string list;
    // Builds the list for the message: three choices read "a", "b" or "c". Looking at choices[i +
    // 1] stays within the array because of the closing nullptr.
    for (size_t i = 0; choices[i] != nullptr; ++i)
        list += std::string(i == 0 ? "" : choices[i + 1] == nullptr ? " or " : ", ") + quoted(choices[i]);
    *error = sim_request_must_be(key, list);
    return false;
}

// Reads two digits per byte, in either case: "0aFF" gives 10 and 255. min and max count bytes, not
// digits.
bool sim_request_hex(const json& object, const char* key, size_t min, size_t max, bool required,
                     std::vector<uint8_t>* out, std::string* error) {
    const json* value = sim_request_arg(object, key, required, error);
    if (value == nullptr) return !required;
    const std::string* text = value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    std::vector<uint8_t> bytes;
    bool valid =
        text != nullptr && text->size() % 2 == 0 && text->size() / 2 >= min && text->size() / 2 <= max;
    // Testing valid first keeps the loop from using text when it is null, and ends it after the
    // first bad pair.
    for (size_t i = 0; valid && i < text->size(); i += 2) {
        const int high = hex_digit((*text)[i]);
        const int low = hex_digit((*text)[i + 1]);
        valid = high >= 0 && low >= 0;
        // A bad pair is pushed too, but it goes no further: bytes reaches *out only if every pair
        // was valid.
        bytes.push_back(uint8_t(high * 16 + low));
    }
    if (!valid) {
        *error =
            sim_request_must_be(key, "hex of " + std::to_string(min) + ".." + std::to_string(max) + " bytes");
        return false;
    }
    *out = std::move(bytes);
    return true;
}

// The ordered JSON type keeps the members as inserted: ok, id, error. The plain type would sort
// them by name. The reply is one line, without its newline.
std::string sim_request_refusal(const SimRequest& request, const std::string& error) {
    nlohmann::ordered_json refused = nlohmann::ordered_json::object();
    refused["ok"] = false;
    if (request.has_id) refused["id"] = request.id;
    refused["error"] = error;
    return refused.dump(-1, ' ', false, json::error_handler_t::replace);
}
