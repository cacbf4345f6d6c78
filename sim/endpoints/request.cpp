// One set of rules for the requests of the simulator's sockets (request.h).
#include "sim_endpoints/request.h"

#include <vector>

namespace {

using json = nlohmann::json;

std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Finds where the parser gave up, for the error reply (the DOM parse only says that it did).
struct ParseErrorProbe {
    std::string message;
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
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
        message = error.what();
        const size_t tag_end = message.find("] ");  // "[json.exception.parse_error.101] parse error at ..."
        if (tag_end != std::string::npos) message.erase(0, tag_end + 2);
        return false;
    }
};

// A key given twice in one object: the DOM parse would keep the last value silently.
struct DuplicateKeyProbe : ParseErrorProbe {
    std::vector<std::vector<std::string>> objects;
    std::string duplicate;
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

// The key given twice somewhere in the line, or "" when there is none.
}  // namespace

std::string sim_json_duplicate_key(const char* line, size_t size) {
    DuplicateKeyProbe probe;
    json::sax_parse(line, line + size, &probe);
    return probe.duplicate;
}

std::string sim_json_error_text(const char* line, size_t size) {
    ParseErrorProbe probe;
    json::sax_parse(line, line + size, &probe);
    return "bad JSON: " + (probe.message.empty() ? std::string("not a JSON value") : probe.message);
}

const char sim_request_too_many_clients[] = "{\"ok\":false,\"error\":\"too many clients\"}\n";

bool sim_request_parse(const char* line, size_t size, SimRequest* request, std::string* error) {
    *request = SimRequest();
    json body = json::parse(line, line + size, nullptr, false);
    if (body.is_discarded()) {
        *error = sim_json_error_text(line, size);
        return false;
    }
    if (!body.is_object()) {
        *error = "a request is a JSON object";
        return false;
    }
    const std::string twice = sim_json_duplicate_key(line, size);
    const auto id = body.find("id");
    // An "id" given twice has no one value to echo.
    if (id != body.end() && twice != "id") {
        request->has_id = true;
        request->id = *id;
    }
    if (!twice.empty()) {
        *error = "key " + quoted(twice) + " given more than once";
        return false;
    }
    const auto op = body.find("op");
    if (op == body.end()) {
        *error = "missing argument \"op\"";
        return false;
    }
    if (!op->is_string()) {
        *error = "\"op\" must be a string";
        return false;
    }
    request->op = op->get<std::string>();
    request->body = std::move(body);
    return true;
}

bool sim_request_only(const SimRequest& request, const char* const* arguments, std::string* error) {
    for (auto it = request.body.begin(); it != request.body.end(); ++it) {
        bool known = it.key() == "op" || it.key() == "id";
        for (const char* const* a = arguments; *a != nullptr && !known; ++a) known = it.key() == *a;
        if (!known) {
            *error = "unexpected argument " + quoted(it.key()) + " for " + quoted(request.op);
            return false;
        }
    }
    return true;
}

std::string sim_request_refusal(const SimRequest& request, const std::string& error) {
    nlohmann::ordered_json refused = nlohmann::ordered_json::object();
    refused["ok"] = false;
    if (request.has_id) refused["id"] = request.id;
    refused["error"] = error;
    return refused.dump(-1, ' ', false, json::error_handler_t::replace);
}
