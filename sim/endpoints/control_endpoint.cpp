// The board's control socket: newline-delimited JSON on a Unix-domain stream socket, up to kMaxClients
// clients at once; and beside it the clock socket, with a place of its own (kMaxClockClients) for the host
// that judges the device's silences by the simulated clock, so that control clients cannot take it.
//
// A request is one JSON object on a line, {"op": name, ...its arguments, "id": any}; it gets exactly one
// reply line, {"ok": true, ...} or {"ok": false, "error": text}, with the request's "id" when it had one.
// A request is checked whole before it acts (its operation, every argument's presence, type and range, no
// argument the operation does not take, no key given twice), so a refused request changes nothing. Blank
// lines are skipped.
// Event lines {"event": name, ...} go to every client of the control socket: the status light's colour
// whenever it changes (polled every 10 ms of host time), power on and off, and a crash. A client of the clock
// socket may ask only for the clock, whose reply there also gives the run's speed, and gets no events.
//
// A press may last only while its client stays ("while_connected"): when that client goes, however it ends,
// the button is let go, unless another request has driven or let go of the pin since.
//
// Board power: until the simulator powers the board (sim_endpoint_control_power_on) the models are not
// reset yet, so what a person does to the pins is held here and applied at power-on (a button held through
// boot); reads and the encoder are refused while the board is off.
//
// Implementation notes: one host thread polls the listening socket, the clients and a wake pipe, and runs
// the requests; the models' outside-world calls it makes are safe from any host thread. Each client's output
// is buffered and its socket non-blocking, so a client that stops reading holds up nobody and is dropped
// once its backlog passes kMaxBacklog. The crash and power-off events are written by the thread that reports
// them, straight to the sockets after what each client had pending, so that they leave before the process
// ends and lines never interleave; the crash path allocates nothing. At power-off a client that is behind
// gets up to kPowerOffFlushMs to take its backlog, so its last replies and the event still reach it; one
// still behind after that loses the replies it has not begun to take, and the event goes behind the line in
// progress, with the socket's send buffer raised so that it finds room even if the client reads nothing
// before the process has ended.
#include "sim_endpoints/control.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim_endpoints/board_panel.h"
#include "sim_endpoints/control_feed.h"
#include "sim_endpoints/control_ops.h"
#include "sim_endpoints/endpoints.h"
#include "sim_endpoints/request.h"
#include "sim_endpoints/unix_socket.h"
#include "sim_models/boot_record.h"
#include "sim_models/gpio.h"
#include "sim_models/mcpwm.h"
#include "sim_models/qei.h"
#include "vcpu/vcpu.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;  // keeps "ok" first, as a person reads it
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxClients = 16;
constexpr size_t kMaxClockClients = 1;                // the host's one reader of the clock
constexpr int kPowerOffFlushMs = 1000;                // host time, all clients together
constexpr int kPowerOffEventMs = 500;                 // host time, after that, for the event to be taken
constexpr size_t kMaxBacklog = SimRequestBacklogMax;  // unsent bytes after which a client is dropped
constexpr auto kLightPoll = std::chrono::milliseconds(10);
constexpr int64_t kMaxEncoderSteps = 65535;  // one wrap of the 16-bit position counter
constexpr int64_t kMaxStepIntervalUs = 1000000;
constexpr int64_t kMaxRtsHoldMs = 3600000;  // simulated; an hour
const char kCrashEvent[] = "{\"event\":\"crash\"}\n";
const char kPowerOffEvent[] = "{\"event\":\"power\",\"state\":\"off\"}\n";

struct Client {
    uint64_t id;  // never 0, which stands for "no client" (the unbound feed)
    int fd;
    SimRequestLines in;  // the request line being read
    std::string out;     // replies and events the socket has not taken yet
    bool closed;
    bool mid_line;    // the bytes the socket has taken end inside a line
    bool clock_only;  // came through the clock socket
};

// A pin as the outside world holds it while the board is off.
struct HeldPin {
    bool driven;
    bool high;
};

struct LightState {
    double duty[SimBoardLightCount];
};

struct Control {
    std::mutex lock;  // everything below that two threads touch: clients and their output, power
    std::condition_variable powered_changed;
    std::thread io;
    std::vector<Client> clients;  // the vector itself changes only on the I/O thread
    char path[sizeof(sockaddr_un::sun_path)] = {};
    int listen_fd = -1;
    char clock_path[sizeof(sockaddr_un::sun_path)] = {};
    int clock_fd = -1;   // the clock socket's listening socket, once opened
    double speed = 0.0;  // the run's pace, reported on the clock socket
    int wake[2] = {-1, -1};
    bool open = false;
    bool stop = false;
    bool powered = false;
    bool power_on_requested = false;
    bool unbound = false;  // opened without a socket or I/O thread (sim_endpoint_control_open_unbound)
    SimRequestLines unbound_in;
    std::vector<HeldPin> held;
    uint64_t next_client_id = 1;
    uint64_t button_holder[SimBoardButtonCount] = {};  // the client whose while_connected press holds it
    LightState lights = {};                            // I/O thread only: the colour last reported
    SimControlPowerOffCallback power_off = nullptr;
    void* power_off_context = nullptr;
};

Control g_control;

// One request while it runs: its arguments, the reply being built, and what it asks of the endpoint.
struct Request {
    uint64_t client;  // 0 when the request came through no socket client
    bool clock_only;  // through the clock socket
    const json* args;
    Reply* reply;
    std::string error;
    bool power_off;
};

typedef bool (*OpFunction)(Request* r);

struct Op {
    const char* name;
    OpFunction run;
    const char* arguments[4];  // the arguments it takes; null-terminated
};

// --------------------------------------------------------------------------------- requests

bool fail(Request* r, const std::string& text);
const json* arg_find(Request* r, const char* key, bool required);
bool arg_string(Request* r, const char* key, std::string* out);
bool arg_int(Request* r, const char* key, int64_t min, int64_t max, bool required, int64_t* out);
bool arg_bool(Request* r, const char* key, bool required, bool* out);
const SimBoardPin* arg_pin(Request* r);
template <typename T>
const T* arg_lookup(Request* r, const char* key, const T* (*find)(const char*), const char* kind,
                    const char* known);
bool board_powered();
void board_drive(const SimBoardPin* pin, bool driven, bool high);
LightState light_read();
void light_fields(Reply* j, const LightState& state);
long light_value(double duty);
std::string execute(const char* line, size_t size, uint64_t client, bool clock_only, bool* power_off);

bool op_pin_get(Request* r);
bool op_pin_set(Request* r);
bool op_button(Request* r);
bool op_switch(Request* r);
bool op_encoder(Request* r);
bool op_lights(Request* r);
bool op_boot_record(Request* r);
bool op_host_rts(Request* r);
bool op_power_off(Request* r);
bool op_lights_history(Request* r);
bool op_clock(Request* r);

const Op kOps[] = {
    {"pin_get", op_pin_get, {"pin", nullptr}},
    {"pin_set", op_pin_set, {"pin", "level", nullptr}},
    {"button", op_button, {"name", "action", "while_connected", nullptr}},
    {"switch", op_switch, {"position", nullptr}},
    {"encoder", op_encoder, {"steps", "interval_us", nullptr}},
    {"lights", op_lights, {nullptr}},
    {"boot_record", op_boot_record, {nullptr}},
    {"host_rts", op_host_rts, {"asserted", "for_ms", nullptr}},
    {"power_off", op_power_off, {nullptr}},
    {"lights_history", op_lights_history, {"clear", nullptr}},
    {"clock", op_clock, {nullptr}},
};

// Operations other parts of the simulator added (sim_endpoints/control_ops.h).
std::vector<const SimControlOp*> g_added_ops;

const SimControlOp* added_op_find(const std::string& name) {
    for (const SimControlOp* op : g_added_ops)
        if (name == op->name) return op;
    return nullptr;
}

bool fail(Request* r, const std::string& text) {
    r->error = text;
    return false;
}

std::string as_json_text(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* arg_find(Request* r, const char* key, bool required) {
    return sim_request_arg(*r->args, key, required, &r->error);
}

bool arg_string(Request* r, const char* key, std::string* out) {
    return sim_request_string(*r->args, key, true, out, &r->error);
}

bool arg_int(Request* r, const char* key, int64_t min, int64_t max, bool required, int64_t* out) {
    return sim_request_int(*r->args, key, min, max, required, out, &r->error);
}

bool arg_bool(Request* r, const char* key, bool required, bool* out) {
    return sim_request_bool(*r->args, key, required, out, &r->error);
}

// A name from a request looked up in one of the board's tables. The name is taken as sent, so that one
// with an embedded NUL matches nothing instead of its first part.
template <typename T>
const T* arg_lookup(Request* r, const char* key, const T* (*find)(const char*), const char* kind,
                    const char* known) {
    std::string name;
    if (!arg_string(r, key, &name)) return nullptr;
    const T* found = name.find('\0') == std::string::npos ? find(name.c_str()) : nullptr;
    if (found == nullptr) fail(r, std::string("unknown ") + kind + " " + as_json_text(name) + known);
    return found;
}

const SimBoardPin* arg_pin(Request* r) {
    return arg_lookup(r, "pin", sim_board_pin_find, "pin", "");
}

bool board_powered() {
    std::lock_guard<std::mutex> lk(g_control.lock);
    return g_control.powered;
}

// Drives (or releases) a pad the way a person's hand or a bench would; held until power-on while off. A
// button's pin driven or let go this way is no longer held for a client.
void board_drive(const SimBoardPin* pin, bool driven, bool high) {
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        for (size_t i = 0; i < SimBoardButtonCount; ++i)
            if (sim_board_buttons[i].pin == pin) g_control.button_holder[i] = 0;
        if (!g_control.powered) {
            g_control.held[size_t(pin - sim_board_pins)] = HeldPin{driven, high};
            return;
        }
    }
    if (driven) {
        sim_gpio_drive(pin->domain, pin->pin, high);
    } else {
        sim_gpio_release(pin->domain, pin->pin);
    }
}

bool refuse_while_off(Request* r) {
    if (board_powered()) return false;
    fail(r, "the board is off");
    return true;
}

bool op_pin_get(Request* r) {
    const SimBoardPin* pin = arg_pin(r);
    if (pin == nullptr || refuse_while_off(r)) return false;
    Reply& reply = *r->reply;
    reply["pin"] = pin->name;
    reply["level"] = sim_gpio_level(pin->domain, pin->pin) ? 1 : 0;
    reply["driven"] = sim_gpio_is_driven(pin->domain, pin->pin);
    return true;
}

bool op_pin_set(Request* r) {
    const SimBoardPin* pin = arg_pin(r);
    if (pin == nullptr) return false;
    const json* level = arg_find(r, "level", true);
    if (level == nullptr) return false;
    const bool release = level->is_string() && level->get_ref<const std::string&>() == "release";
    const bool valid_level = level->is_number_integer() && (*level == 0 || *level == 1);
    if (!release && !valid_level) return fail(r, "\"level\" must be 0, 1 or \"release\"");
    board_drive(pin, !release, valid_level && *level == 1);
    return true;
}

bool op_button(Request* r) {
    const SimBoardInput* button = arg_lookup(r, "name", sim_board_button_find, "button",
                                             "; buttons: \"Ok\", \"Back\", \"Start/Pause\"");
    std::string action;
    if (button == nullptr || !arg_string(r, "action", &action)) return false;
    if (action != "press" && action != "release")
        return fail(r, "\"action\" must be \"press\" or \"release\"");
    bool while_connected = false;
    if (!arg_bool(r, "while_connected", false, &while_connected)) return false;
    if (while_connected && action != "press") return fail(r, "\"while_connected\" goes with \"press\"");
    // Active low: pressed pulls the pin to ground, released leaves it to the pull-up.
    board_drive(button->pin, action == "press", false);
    if (while_connected && r->client != 0) {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.button_holder[size_t(button - sim_board_buttons)] = r->client;
    }
    return true;
}

// Lets go of the buttons that the client `id`, now gone, held while connected.
void buttons_release_for(uint64_t id) {
    for (size_t i = 0; i < SimBoardButtonCount; ++i) {
        bool held;
        {
            std::lock_guard<std::mutex> lk(g_control.lock);
            held = g_control.button_holder[i] == id;
        }
        if (held) board_drive(sim_board_buttons[i].pin, false, false);
    }
}

bool op_switch(Request* r) {
    const SimBoardInput* selected =
        arg_lookup(r, "position", sim_board_switch_position_find, "position",
                   "; positions: \"Kelu\", \"Status\", \"Off\", \"Apps\", \"Settings\"");
    if (selected == nullptr) return false;
    // Break before make, as the switch's contacts do: the old position opens before the new one closes.
    for (const SimBoardInput& position : sim_board_switch_positions)
        if (&position != selected) board_drive(position.pin, false, false);
    board_drive(selected->pin, true, false);
    return true;
}

bool op_encoder(Request* r) {
    int64_t steps = 0;
    int64_t interval_us = 0;
    if (!arg_int(r, "steps", -kMaxEncoderSteps, kMaxEncoderSteps, true, &steps) ||
        !arg_int(r, "interval_us", 0, kMaxStepIntervalUs, false, &interval_us) || refuse_while_off(r))
        return false;
    if (!sim_qei_turn(int32_t(steps), uint32_t(interval_us)))
        return fail(r, "the encoder has 256 turns queued; wait for them to play");
    return true;
}

bool op_lights(Request* r) {
    if (refuse_while_off(r)) return false;
    light_fields(r->reply, light_read());
    return true;
}

bool op_boot_record(Request* r) {
    if (refuse_while_off(r)) return false;
    static const char kHex[] = "0123456789abcdef";
    const uint8_t* record = sim_boot_record_storage();
    std::string hex;
    hex.reserve(2 * SimBootRecordSize);
    for (size_t i = 0; i < SimBootRecordSize; ++i) {
        hex += kHex[record[i] >> 4];
        hex += kHex[record[i] & 0xF];
    }
    Reply& reply = *r->reply;
    reply["address"] = SimBootRecordAddress;
    reply["size"] = SimBootRecordSize;
    reply["hex"] = hex;
    return true;
}

// Each host_rts request starts a new generation; a timed hold gives RTS back only if no later request
// has set it since.
std::atomic<uint64_t> g_rts_generation{0};

struct RtsHold {
    uint64_t generation;
    uint64_t ms;
};

void rts_hold_end(void* context) {
    RtsHold* hold = static_cast<RtsHold*>(context);
    if (g_rts_generation.load() == hold->generation) sim_endpoint_link_set_host_rts(true);
    delete hold;
}

// On the simulated clock: the hold's end is due ms of simulated time from now.
void rts_hold_start(void* context) {
    RtsHold* hold = static_cast<RtsHold*>(context);
    const uint64_t cycles = hold->ms * uint64_t(vcpu_core_clock()) / 1000u;
    vcpu_event_at(vcpu_cycles() + cycles, rts_hold_end, hold);
}

bool op_host_rts(Request* r) {
    bool asserted = false;
    if (!arg_bool(r, "asserted", true, &asserted)) return false;
    int64_t for_ms = 0;
    if (!arg_int(r, "for_ms", 1, kMaxRtsHoldMs, false, &for_ms)) return false;
    const bool timed = arg_find(r, "for_ms", false) != nullptr;
    if (timed && asserted)
        return fail(r, "\"for_ms\" holds RTS deasserted: give it with \"asserted\": false");
    // The hold's end runs on the simulated clock, which only runs while the board is on.
    if (timed && refuse_while_off(r)) return false;
    const uint64_t generation = ++g_rts_generation;
    sim_endpoint_link_set_host_rts(asserted);
    if (timed) vcpu_event_post(rts_hold_start, new RtsHold{generation, uint64_t(for_ms)});
    return true;
}

bool op_power_off(Request* r) {
    r->power_off = true;
    return true;
}

// Every colour the light took since power-on (or the last clear), with its simulated time, oldest first.
bool op_lights_history(Request* r) {
    bool clear = false;
    if (!arg_bool(r, "clear", false, &clear)) return false;
    if (refuse_while_off(r)) return false;
    std::vector<SimMcpwmSample> samples(sim_mcpwm_history_capacity());
    uint64_t lost = 0;
    samples.resize(sim_mcpwm_history_read(samples.data(), samples.size(), clear, &lost));
    Reply history = Reply::array();
    for (const SimMcpwmSample& sample : samples) {
        Reply entry = Reply::object();
        entry["t_ms"] = sample.t_ms;
        for (size_t i = 0; i < SimBoardLightCount; ++i)
            entry[sim_board_lights[i].name] = light_value(sample.visible[sim_board_lights[i].channel]);
        history.push_back(entry);
    }
    Reply& reply = *r->reply;
    reply["history"] = history;
    reply["lost"] = lost;
    const uint32_t hz = vcpu_core_clock();
    reply["now_ms"] = hz != 0 ? double(vcpu_cycles_now()) * 1000.0 / double(hz) : 0.0;
    return true;
}

// The simulated clock: a host judges the device's silences by it, since under load it falls behind the
// host's. On the clock socket the run's speed too, by which the host knows its own time for a deadline of
// the device's.
bool op_clock(Request* r) {
    if (refuse_while_off(r)) return false;
    const uint32_t hz = vcpu_core_clock();
    (*r->reply)["now_ms"] = hz != 0 ? double(vcpu_cycles_now()) * 1000.0 / double(hz) : 0.0;
    if (r->clock_only) (*r->reply)["speed"] = g_control.speed;
    return true;
}

// A channel's visible level as the 0..255 value the firmware set: the duty is value / 256 of the period.
long light_value(double duty) {
    if (!(duty > 0.0)) return 0;  // NaN counts as dark
    const long value = lround((duty < 1.0 ? duty : 1.0) * 256.0);
    return value > 255 ? 255 : value;
}

// The visible colour: what each channel's output shows, 0.0 .. 1.0.
LightState light_read() {
    LightState state;
    for (size_t i = 0; i < SimBoardLightCount; ++i) {
        const double duty = sim_mcpwm_visible(sim_board_lights[i].channel);
        state.duty[i] = duty > 0.0 ? (duty < 1.0 ? duty : 1.0) : 0.0;  // NaN counts as dark
    }
    return state;
}

bool light_equal(const LightState& a, const LightState& b) {
    for (size_t i = 0; i < SimBoardLightCount; ++i)
        if (a.duty[i] != b.duty[i]) return false;
    return true;
}

// Each colour as the 0..255 value the firmware set: the duty is value / 256 of the period.
void light_fields(Reply* j, const LightState& state) {
    Reply duty = Reply::object();
    for (size_t i = 0; i < SimBoardLightCount; ++i) {
        (*j)[sim_board_lights[i].name] = light_value(state.duty[i]);
        duty[sim_board_lights[i].name] = state.duty[i];
    }
    (*j)["duty"] = duty;
}

std::string known_ops() {
    std::string list;
    for (const Op& op : kOps) list += std::string(list.empty() ? "" : ", ") + op.name;
    for (const SimControlOp* op : g_added_ops) list += std::string(", ") + op->name;
    return list;
}

// clock_only: from the clock socket, where the clock is the one operation.
std::string execute(const char* line, size_t size, uint64_t client, bool clock_only, bool* power_off) {
    Reply reply = Reply::object();
    reply["ok"] = true;
    Request r = {client, clock_only, nullptr, &reply, std::string(), false};
    SimRequest request;
    const Op* op = nullptr;
    const bool parsed = sim_request_parse(line, size, &request, &r.error);
    if (request.has_id) reply["id"] = request.id;
    if (parsed) {
        r.args = &request.body;
        const SimControlOp* added = nullptr;
        for (const Op& candidate : kOps)
            if (request.op == candidate.name && (!clock_only || candidate.run == op_clock)) op = &candidate;
        if (op == nullptr && !clock_only) added = added_op_find(request.op);
        if (op == nullptr && added == nullptr)
            fail(&r, sim_request_unknown_op(request.op, clock_only ? "clock" : known_ops()));
        if (added != nullptr) {
            static const Op kAdded = {"", nullptr, {nullptr}};
            op = &kAdded;
            if (added->arguments != nullptr && !sim_request_only(request, added->arguments, &r.error))
                op = nullptr;
            if (op != nullptr && !added->run(request.body, &reply, &r.error)) op = nullptr;
        }
        if (op != nullptr && added == nullptr && !sim_request_only(request, op->arguments, &r.error))
            op = nullptr;
        if (op != nullptr && added == nullptr && !op->run(&r)) op = nullptr;
    }
    if (op == nullptr) return sim_request_refusal(request, r.error);
    *power_off = r.power_off;
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --------------------------------------------------------------------------------- output

void wake_io() {
    const uint8_t token = 1;
    const ssize_t n = write(g_control.wake[1], &token, 1);
    (void)n;  // a full pipe already holds a wake-up
}

// Writes what the socket takes now; the rest waits for POLLOUT.
void client_flush_locked(Client* c) {
    while (!c->out.empty() && !c->closed) {
        const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c->closed = true;
            return;
        }
        if (n > 0) c->mid_line = c->out[size_t(n) - 1] != '\n';
        c->out.erase(0, size_t(n));
    }
}

void client_queue_locked(Client* c, const std::string& line) {
    c->out += line;
    c->out += '\n';
    client_flush_locked(c);
}

void broadcast(const std::string& line) {
    std::lock_guard<std::mutex> lk(g_control.lock);
    for (Client& c : g_control.clients)
        if (!c.clock_only) client_queue_locked(&c, line);
}

// For the last words of the process: after each client's backlog, the line, all without allocating.
void broadcast_now_locked(const char* line) {
    const size_t size = strlen(line);
    for (Client& c : g_control.clients) {
        client_flush_locked(&c);
        if (c.clock_only || c.closed || !c.out.empty()) continue;  // a client that is behind loses the line
        const ssize_t n = send(c.fd, line, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 && size_t(n) < size) {
            c.out.append(line + n);  // the I/O thread finishes it
            c.mid_line = true;
        }
    }
}

// Before the process ends: waits, up to `limit_ms` in all, for clients that are behind to take what they
// are owed, so that the events that follow are not lost to them.
void flush_backlogs_locked(int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        std::vector<pollfd> fds;
        for (Client& c : g_control.clients) {
            client_flush_locked(&c);
            if (!c.closed && !c.out.empty()) fds.push_back(pollfd{c.fd, POLLOUT, 0});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0) return;
        poll(fds.data(), fds.size(), int(left.count()));
    }
}

// The power-off event as every client's last line, within `limit_ms` in all: a client still behind loses the
// replies it has not begun to take (the line in progress is finished, so that every line it reads is whole),
// and its socket may hold more than its usual share, so that the event fits behind what it has not read.
void deliver_last_locked(const char* line, int limit_ms) {
    for (Client& c : g_control.clients) {
        if (c.closed || c.clock_only) continue;
        if (!c.out.empty()) {
            const size_t end = c.mid_line ? c.out.find('\n') : std::string::npos;
            c.out.erase(end == std::string::npos ? (c.mid_line ? c.out.size() : 0) : end + 1);
            int size = 0;
            socklen_t length = sizeof size;
            const int raised = 4 * 1024 * 1024;  // the kernel caps it at its own limit
            if (getsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size < raised)
                setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &raised, sizeof raised);
        }
        c.out += line;
    }
    flush_backlogs_locked(limit_ms);
}

void light_event(const LightState& state) {
    Reply event = Reply::object();
    event["event"] = "lights";
    light_fields(&event, state);
    broadcast(event.dump());
}

// --------------------------------------------------------------------------------- the I/O thread

void power_on_apply() {
    std::vector<HeldPin> held;
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        held = g_control.held;
    }
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i].driven) sim_gpio_drive(sim_board_pins[i].domain, sim_board_pins[i].pin, held[i].high);
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.held.assign(sim_board_pin_count, HeldPin{false, false});
        g_control.powered = true;
        g_control.power_on_requested = false;
        g_control.lights = LightState{};
    }
    g_control.powered_changed.notify_all();
    broadcast("{\"event\":\"power\",\"state\":\"on\"}");
}

void lights_poll() {
    if (!board_powered()) return;
    const LightState now = light_read();
    if (light_equal(now, g_control.lights)) return;
    g_control.lights = now;
    light_event(now);
}

// A client of the control socket, or of the clock socket (clock_only): each socket's places are its own.
void client_accept(int listen_fd, bool clock_only) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (sim_endpoint_peer_closed(fd)) {  // came and went in the queue: no client, and no slot taken
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> lk(g_control.lock);
    size_t taken = 0;
    for (const Client& c : g_control.clients) taken += c.clock_only == clock_only ? 1 : 0;
    if (taken >= (clock_only ? kMaxClockClients : kMaxClients)) {
        const ssize_t n = send(fd, sim_request_too_many_clients, strlen(sim_request_too_many_clients),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        close(fd);
        return;
    }
    g_control.clients.push_back(
        Client{g_control.next_client_id++, fd, SimRequestLines(), std::string(), false, false, clock_only});
}

// Runs every complete line in `lines` (a client's input so far), handing each reply line to `emit`.
// `client`: who sent them (0: no socket client).
template <typename Emit>
void serve_lines(SimRequestLines* lines, uint64_t client, bool clock_only, Emit emit) {
    std::string line;
    for (;;) {
        const SimRequestLineKind kind = sim_request_lines_next(lines, &line);
        if (kind == SimRequestLineNone) return;
        if (kind == SimRequestLineTooLong) {
            emit(sim_request_line_too_long());
            continue;
        }
        bool power_off = false;
        emit(execute(line.data(), line.size(), client, clock_only, &power_off));
        if (power_off) sim_endpoint_control_power_off();
    }
}

// Runs every complete line the client has sent. (The clients vector changes only on this thread.)
void client_serve_lines(size_t index) {
    Client& c = g_control.clients[index];
    serve_lines(&c.in, c.id, c.clock_only, [index](const std::string& reply) {
        std::lock_guard<std::mutex> lk(g_control.lock);
        client_queue_locked(&g_control.clients[index], reply);
    });
}

void client_read(size_t index) {
    char buffer[4096];
    const ssize_t n = recv(g_control.clients[index].fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.clients[index].closed = true;
        return;
    }
    if (n < 0) return;
    g_control.clients[index].in.in.append(buffer, size_t(n));
    client_serve_lines(index);
}

void clients_prune() {
    std::vector<uint64_t> gone;
    const int64_t now_ms = sim_request_now_ms();
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        std::vector<Client>& clients = g_control.clients;
        for (size_t i = 0; i < clients.size();) {
            // A line left unfinished past its time: the client is told why (as far as its socket takes it
            // now) and closed, so that slow writers cannot hold every place.
            if (!clients[i].closed && sim_request_lines_left_ms(&clients[i].in, now_ms) == 0) {
                client_queue_locked(&clients[i], sim_request_line_unfinished());
                clients[i].closed = true;
            }
            if (clients[i].closed || clients[i].out.size() > kMaxBacklog) {
                gone.push_back(clients[i].id);
                close(clients[i].fd);
                clients.erase(clients.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    for (const uint64_t id : gone) buttons_release_for(id);
}

// The I/O thread's poll set: the wake pipe, the two listening sockets, then one entry per client.
constexpr size_t kListenFds = 3;

void control_io() {
    std::vector<pollfd> fds;
    Clock::time_point next_poll = Clock::now();
    for (;;) {
        fds.assign({pollfd{g_control.wake[0], POLLIN, 0}, pollfd{g_control.listen_fd, POLLIN, 0}});
        bool power_on = false;
        {
            std::lock_guard<std::mutex> lk(g_control.lock);
            if (g_control.stop) return;
            fds.push_back(pollfd{g_control.clock_fd, POLLIN, 0});  // poll skips it while it is -1
            power_on = g_control.power_on_requested;
            for (const Client& c : g_control.clients)
                fds.push_back(pollfd{c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        }
        if (power_on) power_on_apply();
        // Rounded up: a wait truncated to 0 ms would spin through the last millisecond before each poll.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_poll - Clock::now());
        if (poll(fds.data(), nfds_t(fds.size()), wait.count() > 0 ? int(wait.count()) : 0) < 0 &&
            errno != EINTR)
            continue;
        if ((fds[0].revents & POLLIN) != 0) {
            uint8_t drain[64];
            const ssize_t n = read(g_control.wake[0], drain, sizeof drain);
            (void)n;
        }
        if (Clock::now() >= next_poll) {
            lights_poll();
            next_poll = Clock::now() + kLightPoll;
        }
        // Clients first: the indices of fds match the vector until an accept appends to it.
        for (size_t i = kListenFds; i < fds.size(); ++i) {
            const size_t index = i - kListenFds;
            const short revents = fds[i].revents;
            if ((revents & POLLIN) != 0) client_read(index);
            if ((revents & POLLOUT) != 0) {
                std::lock_guard<std::mutex> lk(g_control.lock);
                client_flush_locked(&g_control.clients[index]);
            }
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
                std::lock_guard<std::mutex> lk(g_control.lock);
                g_control.clients[index].closed = true;
            }
        }
        clients_prune();
        if ((fds[1].revents & POLLIN) != 0) client_accept(fds[1].fd, false);
        if ((fds[2].revents & POLLIN) != 0) client_accept(fds[2].fd, true);
    }
}

}  // namespace

extern "C" {

bool sim_endpoint_control_open(const char* path, SimControlPowerOffCallback power_off, void* context) {
    if (g_control.open) sim_endpoint_control_close();
    if (strlen(path) >= sizeof g_control.path) {
        errno = ENAMETOOLONG;
        return false;
    }
    g_control.listen_fd = sim_endpoint_listen_unix(path, 8);
    if (g_control.listen_fd < 0) return false;
    strcpy(g_control.path, path);
    if (pipe2(g_control.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int saved = errno;
        close(g_control.listen_fd);
        g_control.listen_fd = -1;
        unlink(path);
        errno = saved;
        return false;
    }
    g_control.stop = false;
    g_control.powered = false;
    g_control.power_on_requested = false;
    g_control.held.assign(sim_board_pin_count, HeldPin{false, false});
    for (uint64_t& holder : g_control.button_holder) holder = 0;
    g_control.power_off = power_off;
    g_control.power_off_context = context;
    g_control.open = true;
    g_control.io = std::thread(control_io);
    return true;
}

void sim_endpoint_control_close(void) {
    if (!g_control.open) return;
    if (g_control.unbound) {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.unbound = false;
        g_control.unbound_in = SimRequestLines();
        g_control.powered = false;
        g_control.open = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.stop = true;
    }
    wake_io();
    g_control.io.join();
    std::lock_guard<std::mutex> lk(g_control.lock);
    for (Client& c : g_control.clients) close(c.fd);
    g_control.clients.clear();
    close(g_control.listen_fd);
    close(g_control.wake[0]);
    close(g_control.wake[1]);
    g_control.listen_fd = g_control.wake[0] = g_control.wake[1] = -1;
    unlink(g_control.path);
    if (g_control.clock_fd >= 0) {
        close(g_control.clock_fd);
        unlink(g_control.clock_path);
        g_control.clock_fd = -1;
    }
    g_control.powered = false;
    g_control.open = false;
    g_control.powered_changed.notify_all();
}

bool sim_endpoint_control_clock_open(const char* path, double speed) {
    if (!g_control.open || g_control.unbound || g_control.clock_fd >= 0) {
        errno = EINVAL;
        return false;
    }
    if (strlen(path) >= sizeof g_control.clock_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int fd = sim_endpoint_listen_unix(path, 8);
    if (fd < 0) return false;
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        strcpy(g_control.clock_path, path);
        g_control.speed = speed;
        g_control.clock_fd = fd;
    }
    wake_io();
    return true;
}

void sim_endpoint_control_power_on(void) {
    std::unique_lock<std::mutex> lk(g_control.lock);
    if (!g_control.open || g_control.powered) return;
    if (g_control.unbound) {
        lk.unlock();
        power_on_apply();
        return;
    }
    g_control.power_on_requested = true;
    wake_io();
    g_control.powered_changed.wait(lk, [] { return g_control.powered || !g_control.open; });
}

void sim_endpoint_control_power_off(void) {
    {
        std::lock_guard<std::mutex> lk(g_control.lock);
        g_control.powered = false;
        flush_backlogs_locked(kPowerOffFlushMs);
        deliver_last_locked(kPowerOffEvent, kPowerOffEventMs);
    }
    if (g_control.power_off != nullptr) g_control.power_off(g_control.power_off_context);
}

void sim_endpoint_control_halted(void) {
    std::lock_guard<std::mutex> lk(g_control.lock);
    broadcast_now_locked(kCrashEvent);
}

}  // extern "C"

bool sim_endpoint_control_open_unbound(SimControlPowerOffCallback power_off, void* context) {
    if (g_control.open) sim_endpoint_control_close();
    g_control.stop = false;
    g_control.powered = false;
    g_control.power_on_requested = false;
    g_control.held.assign(sim_board_pin_count, HeldPin{false, false});
    for (uint64_t& holder : g_control.button_holder) holder = 0;
    g_control.power_off = power_off;
    g_control.power_off_context = context;
    g_control.unbound = true;
    g_control.unbound_in = SimRequestLines();
    g_control.open = true;
    return true;
}

void sim_endpoint_control_feed(const char* data, size_t size, SimControlReplyFunction reply, void* context) {
    if (!g_control.open || !g_control.unbound) return;
    g_control.unbound_in.in.append(data, size);
    serve_lines(&g_control.unbound_in, 0, false,
                [reply, context](const std::string& line) { reply(line.data(), line.size(), context); });
}

bool sim_endpoint_control_add_op(const SimControlOp* op) {
    if (op == nullptr || op->name == nullptr || op->run == nullptr || added_op_find(op->name) != nullptr)
        return false;
    for (const Op& builtin : kOps)
        if (strcmp(builtin.name, op->name) == 0) return false;
    g_added_ops.push_back(op);
    return true;
}
