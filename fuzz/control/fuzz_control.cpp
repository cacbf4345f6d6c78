// Fuzz target "control": the board's control socket's request handling, as a client drives it. Each input
// is a run of request lines handed one by one to the endpoint's socket-free entry (sim_endpoints/
// control_feed.h: the same line splitting, limits, JSON parsing and operations a connected client gets, with
// no socket round trip per request, so that a long run reaches tens of millions of requests).
//
// The board is observed where the endpoint acts on it: its calls into the pin, encoder and link models are
// wrapped at link time and recorded (and passed on). Checked for every line: a blank line gets no reply,
// any other exactly one, a JSON object that starts with a boolean "ok", with an "error" text when refused
// and the request's "id" when it had one; a request nested deeper than SimRequestDepthMax is refused as
// "bad JSON: nested too deeply" with no id; a refused request does nothing to the board; an accepted one does
// exactly what its operation says (the pin it names driven or released, the switch's four positions let go
// before the fifth closes, the encoder turned by the steps asked). While the board is off, what the accepted
// requests hold is what power-on drives. (The socket itself, its clients and events are covered by the
// endpoint's unit tests and the black-box tests.)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim_endpoints/board_panel.h"
#include "sim_endpoints/control.h"
#include "sim_endpoints/control_feed.h"
#include "sim_endpoints/endpoints.h"
#include "sim_endpoints/request.h"
#include "sim_models/board.h"
#include "sim_models/gpio.h"
#include "sim_models/qei.h"
#include "vcpu/vcpu.h"

using json = nlohmann::json;

extern "C" {
void __real_sim_gpio_drive(unsigned domain, unsigned pin, bool high);
void __real_sim_gpio_release(unsigned domain, unsigned pin);
bool __real_sim_qei_turn(int32_t steps, uint32_t interval_us);
void __real_sim_endpoint_link_set_host_rts(bool asserted);
}

namespace {

constexpr size_t kMaxLines = 512;

enum EffectKind { Drive, Release, Turn, HostRts };

struct Effect {
    EffectKind kind;
    unsigned domain, pin;
    bool high;
    int64_t steps, interval_us;
    bool operator==(const Effect& o) const {
        return kind == o.kind && domain == o.domain && pin == o.pin && high == o.high && steps == o.steps &&
               interval_us == o.interval_us;
    }
};

std::mutex g_lock;  // the effects and the power-off count: written on the endpoint's thread
std::vector<Effect> g_effects;
int g_power_offs = 0;

bool g_powered = false;

[[noreturn]] void fail(const std::string& what, const std::string& line = std::string()) {
    fprintf(stderr, "fuzz_control: %s\n  line: %s\n", what.c_str(),
            json(line).dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    fflush(stderr);
    abort();
}

void record(const Effect& e) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_effects.push_back(e);
}

std::vector<Effect> take_effects() {
    std::lock_guard<std::mutex> lk(g_lock);
    std::vector<Effect> out;
    out.swap(g_effects);
    return out;
}

int power_offs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_power_offs;
}

void on_power_off(void* context) {
    (void)context;
    std::lock_guard<std::mutex> lk(g_lock);
    ++g_power_offs;
}

// ------------------------------------------------------------------------------------- the endpoint

void collect_reply(const char* line, size_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line, size);
}

// Hands one request line to the endpoint; returns its replies.
std::vector<std::string> exchange(const std::string& line) {
    std::vector<std::string> replies;
    const std::string bytes = line + "\n";
    sim_endpoint_control_feed(bytes.data(), bytes.size(), collect_reply, &replies);
    return replies;
}

// ------------------------------------------------------------------------------------- the checks

// The request's top-level keys, whether one came twice, and how deep its arrays and objects nest.
struct RequestShape {
    json value;  // discarded when the line is not JSON
    bool duplicate_key = false;
    size_t depth = 0;  // the request object itself is 1
};

RequestShape shape_of(const std::string& line) {
    RequestShape shape;
    // nlohmann's parser ends the text at a NUL byte; the sockets refuse such a line as bad JSON, with no id.
    if (line.find('\0') != std::string::npos) {
        shape.value = json::value_t::discarded;
        return shape;
    }
    std::vector<std::set<std::string>> keys;
    shape.value = json::parse(
        line,
        [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
                shape.depth = std::max(shape.depth, size_t(depth) + 1);
            if (event == json::parse_event_t::object_start) keys.emplace_back();
            if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
            if (event == json::parse_event_t::key && depth == 1 && !keys.empty() &&
                !keys.back().insert(parsed.get<std::string>()).second)
                shape.duplicate_key = true;
            return true;
        },
        false);
    return shape;
}

bool blank(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text.find_first_not_of(" \t") == std::string::npos;
}

std::string text_of(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const SimBoardPin* pin_named(const json& request, const char* key,
                             const SimBoardInput* (*find)(const char*) = nullptr) {
    const std::string& name = request[key].get_ref<const std::string&>();
    if (find != nullptr) return find(name.c_str())->pin;
    return sim_board_pin_find(name.c_str());
}

Effect drive(const SimBoardPin* pin, bool high) {
    return Effect{Drive, pin->domain, pin->pin, high, 0, 0};
}

Effect release(const SimBoardPin* pin) {
    return Effect{Release, pin->domain, pin->pin, false, 0, 0};
}

// What a pin held while the board is off: driven, and to which level.
struct Held {
    bool driven = false;
    bool high = false;
};
std::vector<Held> g_held;

size_t pin_index(const SimBoardPin* pin) {
    return size_t(pin - sim_board_pins);
}

// The board effects of an accepted request: what the endpoint does now (powered), or holds (off).
void expect_accepted(const std::string& op, const json& request, std::vector<Effect>* now) {
    if (op == "pin_set") {
        const SimBoardPin* pin = pin_named(request, "pin");
        const bool released = request["level"].is_string();
        const bool high = !released && request["level"] == 1;
        if (g_powered) {
            now->push_back(released ? release(pin) : drive(pin, high));
        } else {
            g_held[pin_index(pin)] = Held{!released, high};
        }
    } else if (op == "button") {
        const SimBoardPin* pin = pin_named(request, "name", sim_board_button_find);
        const bool press = request["action"] == "press";
        if (g_powered) {
            now->push_back(press ? drive(pin, false) : release(pin));
        } else {
            g_held[pin_index(pin)] = Held{press, false};
        }
    } else if (op == "switch") {
        const SimBoardPin* selected = pin_named(request, "position", sim_board_switch_position_find);
        for (const SimBoardInput& position : sim_board_switch_positions) {
            if (position.pin == selected) continue;
            if (g_powered) {
                now->push_back(release(position.pin));
            } else {
                g_held[pin_index(position.pin)] = Held{};
            }
        }
        if (g_powered) {
            now->push_back(drive(selected, false));
        } else {
            g_held[pin_index(selected)] = Held{true, false};
        }
    } else if (op == "encoder") {
        const int64_t interval = request.contains("interval_us") ? request["interval_us"].get<int64_t>() : 0;
        now->push_back(Effect{Turn, 0, 0, false, request["steps"].get<int64_t>(), interval});
    } else if (op == "host_rts") {
        now->push_back(Effect{HostRts, 0, 0, request["asserted"].get<bool>(), 0, 0});
    }
}

std::string describe(const std::vector<Effect>& effects) {
    static const char* const kNames[] = {"drive", "release", "turn", "host_rts"};
    std::string text = "[";
    for (const Effect& e : effects) {
        text += std::string(text.size() > 1 ? ", " : "") + kNames[e.kind] + " " + std::to_string(e.domain) +
                "/" + std::to_string(e.pin) + " " + (e.high ? "high" : "low") + " " +
                std::to_string(e.steps) + "@" + std::to_string(e.interval_us);
    }
    return text + "]";
}

const char* const kKnownOps[] = {"pin_get", "pin_set",  "button",      "switch",   "encoder",
                                 "lights",  "host_rts", "boot_record", "power_off"};

bool known_op(const std::string& op) {
    for (const char* known : kKnownOps)
        if (op == known) return true;
    return false;
}

void check_line(const std::string& line) {
    const int offs_before = power_offs();
    const std::vector<std::string> replies = exchange(line);
    const std::vector<Effect> effects = take_effects();
    const bool powered_off = power_offs() != offs_before;

    if (blank(line)) {
        if (!replies.empty()) fail("a reply to a blank line", line);
        if (!effects.empty() || powered_off) fail("a blank line acted on the board", line);
        return;
    }
    if (replies.size() != 1) fail("not exactly one reply: " + std::to_string(replies.size()), line);
    const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(replies[0], nullptr, false);
    if (!reply.is_object() || reply.empty() || reply.begin().key() != "ok" || !reply["ok"].is_boolean())
        fail("a reply that does not start with a boolean \"ok\": " + replies[0], line);
    const bool ok = reply["ok"].get<bool>();
    if (!ok && (!reply.contains("error") || !reply["error"].is_string() ||
                reply["error"].get_ref<const std::string&>().empty()))
        fail("a refusal without a reason: " + replies[0], line);

    const RequestShape shape = shape_of(line);
    const json& request = shape.value;
    if (!request.is_discarded() && shape.depth > SimRequestDepthMax) {
        if (ok || reply["error"] != "bad JSON: nested too deeply" || reply.contains("id"))
            fail("a line nested too deeply was not refused for it alone: " + replies[0], line);
        if (!effects.empty() || powered_off) fail("a line nested too deeply acted on the board", line);
        return;
    }
    const bool object = request.is_object();
    if (!object && reply.contains("id")) fail("an id on the reply to a request that had none", line);
    if (object && !shape.duplicate_key) {
        if (request.contains("id") != reply.contains("id"))
            fail("the reply's id is missing or made up", line);
        if (request.contains("id") && text_of(request["id"]) != text_of(json::parse(reply["id"].dump())))
            fail("the reply carries another id", line);
    }

    if (!ok) {
        if (!effects.empty() || powered_off)
            fail("a refused request acted on the board: " + replies[0], line);
        return;
    }
    if (!object || !request.contains("op") || !request["op"].is_string())
        fail("accepted a request without an operation: " + replies[0], line);
    const std::string op = request["op"].get<std::string>();
    if (shape.duplicate_key || !known_op(op)) {
        // What these do is not this target's to say; only whether the board is still on.
        if (powered_off) g_powered = false;
        return;
    }
    std::vector<Effect> expected;
    expect_accepted(op, request, &expected);
    if (!(effects == expected))
        fail("the board did not get what \"" + op + "\" asks for: " + describe(effects) + " instead of " +
                 describe(expected),
             line);
    if (powered_off != (op == "power_off")) fail("power-off callback", line);
    // Nothing is held while the board is on; a power-off while it is off already lets go of nothing that a
    // hand holds (a button pressed stays pressed until power-on or its release).
    if (powered_off) g_powered = false;
}

// Powers the board; checks that power-on drives exactly what was held while it was off.
void power_on_and_check(bool check_held) {
    take_effects();
    sim_endpoint_control_power_on();
    const std::vector<Effect> effects = take_effects();
    g_powered = true;
    std::vector<Effect> expected;
    for (size_t i = 0; i < sim_board_pin_count; ++i)
        if (g_held[i].driven) expected.push_back(drive(&sim_board_pins[i], g_held[i].high));
    g_held.assign(sim_board_pin_count, Held{});
    if (check_held && !(effects == expected)) fail("power-on did not drive what the requests held while off");
}

// A fresh board for each input: every pad let go, no turn queued, the host's RTS asserted, power on.
void board_fresh() {
    for (size_t i = 0; i < sim_board_pin_count; ++i)
        __real_sim_gpio_release(sim_board_pins[i].domain, sim_board_pins[i].pin);
    sim_qei_reset();
    vcpu_safe_point();  // runs what the encoder posted: nothing of a reset queue
    __real_sim_endpoint_link_set_host_rts(true);
    if (!g_powered) power_on_and_check(false);
    take_effects();
}

}  // namespace

extern "C" {

void __wrap_sim_gpio_drive(unsigned domain, unsigned pin, bool high) {
    record(Effect{Drive, domain, pin, high, 0, 0});
    __real_sim_gpio_drive(domain, pin, high);
}

void __wrap_sim_gpio_release(unsigned domain, unsigned pin) {
    record(Effect{Release, domain, pin, false, 0, 0});
    __real_sim_gpio_release(domain, pin);
}

// A turn the model does not take (its queue full) is none.
bool __wrap_sim_qei_turn(int32_t steps, uint32_t interval_us) {
    const bool taken = __real_sim_qei_turn(steps, interval_us);
    if (taken) record(Effect{Turn, 0, 0, false, steps, interval_us});
    return taken;
}

void __wrap_sim_endpoint_link_set_host_rts(bool asserted) {
    record(Effect{HostRts, 0, 0, asserted, 0, 0});
    __real_sim_endpoint_link_set_host_rts(asserted);
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    vcpu_init(&config);
    SimBoardConfig board;
    sim_board_config_default(&board);
    board.log_fd = -1;
    sim_board_reset(&board);

    if (!sim_endpoint_control_open_unbound(on_power_off, nullptr)) fail("open");
    g_held.assign(sim_board_pin_count, Held{});
    power_on_and_check(false);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    board_fresh();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t lines = 0; start <= input.size() && lines < kMaxLines; ++lines) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        check_line(input.substr(start, end - start));
        start = end + 1;
    }
    if (!g_powered) power_on_and_check(true);
    return 0;
}

}  // extern "C"
