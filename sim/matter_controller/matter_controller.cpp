// matter.sock's host side: the listening socket, one thread per client (up to
// kClientsMax), requests read by the rules of every simulator socket
// (sim_endpoints/request.h) and checked whole, handed to the firmware side one
// at a time (the controller's interrupt line wakes it), replies written in order
// without waiting on the client (one that lets too much pile up is dropped).

#include "matter_controller/matter_controller.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "vcpu/vcpu.h"

#include <app-common/zap-generated/ids/Commands.h>

#include "matter_controller/matter_controller_device.h"
#include "sim_endpoints/request.h"
#include "sim_endpoints/unix_socket.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

// Bounds the client threads: accept_loop counts one up before it starts a thread, serve_client
// counts it down as it ends. With eight being served, the ninth connection gets one refusal line
// and is closed.
constexpr size_t kClientsMax = 8;
constexpr auto kReplyGuard = std::chrono::seconds(120);  // host time: only against a hung firmware
constexpr auto kCloseWait = std::chrono::seconds(1);     // for a leaving client to take its last replies

struct Controller {
    // Written once by matter_controller_open before the accept thread exists, which is why
    // accept_loop reads it without the lock.
    int listen_fd = -1;
    // Held by handle from before the request is stored until its reply is built, so request, done
    // and result belong to one client's exchange at a time. It is taken before lock, and that
    // order has to stay.
    std::mutex request_lock;  // one request in flight
    std::mutex lock;          // the fields below
    std::condition_variable done_cv;
    bool running = false;  // the device's server started
    // Cleared when a request is stored and set together with result, so a waiter that sees it true
    // under lock can copy result.
    bool done = false;
    MatterControllerRequest request;
    MatterControllerResult result;
    size_t clients = 0;  // under lock
};
Controller g;

// A client's replies the socket has not taken yet: written without waiting, so a client that does not read
// holds up only its own thread, and dropped past SimRequestBacklogMax.
struct Output {
    int fd;
    std::string pending;
    bool dropped = false;  // gone, or too far behind
};

// Sends as much as the socket takes now and keeps the rest in pending for a later call. It returns
// with pending empty, with the socket full, or with dropped set.
void output_flush(Output* o) {
    while (!o->pending.empty() && !o->dropped) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the SIGPIPE
        // would by default end the whole simulator process.
        const ssize_t n = send(o->fd, o->pending.data(), o->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A full socket is no failure: the bytes stay pending and serve_client polls for
            // POLLOUT. Other errors, such as EPIPE, mark the client as gone.
            o->dropped = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        // A stream socket may take only part: with 100 bytes pending and 60 sent, the last 40 stay
        // at the front for the next send.
        o->pending.erase(0, size_t(n));
    }
}

void output_line(Output* o, const std::string& line) {
    o->pending += line;
    o->pending += '\n';
    output_flush(o);
    // Measured after the flush, so only bytes the socket would not take count against the client,
    // however long the line was.
    if (o->pending.size() > SimRequestBacklogMax) o->dropped = true;
}

// A client that has said all it will still gets its last replies, if it takes them within kCloseWait.
void output_finish(Output* o) {
    // One fixed deadline for the whole backlog, so a client that reads a little at a time cannot
    // extend the wait. If 300 ms have gone, the next poll waits at most 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (!o->pending.empty() && !o->dropped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd writable = {o->fd, POLLOUT, 0};
        // Less than a whole millisecond left truncates to 0 and ends the wait. A timeout or a
        // failed poll ends it too, and whatever is still pending is given up.
        if (left.count() <= 0 || poll(&writable, 1, int(left.count())) <= 0) return;
        output_flush(o);
    }
}

Reply refuse(const std::string& reason) {
    Reply reply;
    reply["ok"] = false;
    reply["error"] = reason;
    return reply;
}

// An operation: its name, what it asks of the device and the arguments it takes (ended by nullptr).
struct OpEntry {
    const char* name;
    MatterControllerOp op;
    const char* const* arguments;
};

const char* const kNone[] = {nullptr};
const char* const kPasscode[] = {"passcode", nullptr};
const char* const kSeconds[] = {"seconds", nullptr};
const char* const kIndex[] = {"index", nullptr};
const char* const kCommand[] = {"command", nullptr};
const char* const kPath[] = {"endpoint", "cluster", "attribute", nullptr};

// The protocol's table of operations: parse looks the name up here and refuses arguments outside
// the entry's list. A new operation that takes arguments also needs a case in parse_arguments, and
// one that returns fields needs a case in handle.
const OpEntry kOps[] = {
    {"pase", MatterControllerOp::kPase, kPasscode},
    {"failsafe_arm", MatterControllerOp::kFailsafeArm, kSeconds},
    {"failsafe_expire", MatterControllerOp::kFailsafeExpire, kNone},
    {"complete", MatterControllerOp::kComplete, kNone},
    {"state", MatterControllerOp::kState, kNone},
    {"dnssd_restart", MatterControllerOp::kDnssdRestart, kNone},
    {"identify_time", MatterControllerOp::kIdentifyTime, kSeconds},
    {"remove_fabric", MatterControllerOp::kRemoveFabric, kIndex},
    {"onoff", MatterControllerOp::kOnOff, kCommand},
    {"read", MatterControllerOp::kRead, kPath},
};

// An unsigned argument in [low, high], as the 32 bits the device side takes.
bool get_number(const json& request, const char* key, uint64_t low, uint64_t high, uint32_t* out,
                std::string* reason) {
    // Read as 64 bits so that a number too large for 32 is refused by the range check instead of
    // wrapping. The cast below loses nothing as long as callers keep high within 0xFFFFFFFF, as
    // they all do.
    uint64_t value = 0;
    if (!sim_request_uint(request, key, low, high, true, &value, reason)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// The arguments of one operation, read whole before anything is asked of the device.
bool parse_arguments(const json& request, MatterControllerRequest* q, std::string* reason) {
    switch (q->op) {
        case MatterControllerOp::kPase:
            return get_number(request, "passcode", 0, 0xFFFFFFFFu, &q->number, reason);
        case MatterControllerOp::kFailsafeArm:
            return get_number(request, "seconds", 0, 900, &q->number, reason);
        case MatterControllerOp::kIdentifyTime:
            return get_number(request, "seconds", 0, 0xFFFF, &q->number, reason);
        case MatterControllerOp::kRemoveFabric:
            // Matter keeps fabric index 0 for "no fabric" and 255 as invalid, so only 1 to 254 can
            // name one.
            return get_number(request, "index", 1, 254, &q->number, reason);
        case MatterControllerOp::kOnOff: {
            namespace Commands = chip::app::Clusters::OnOff::Commands;
            static const char* const kCommands[] = {"on", "off", "toggle", nullptr};
            // Parallel to kCommands: the index found there picks the id here, so "off" gives 1 and
            // kIds[1] is Off's id. Both lists must keep the same order.
            static const uint32_t kIds[] = {Commands::On::Id, Commands::Off::Id, Commands::Toggle::Id};
            size_t command = 0;
            if (!sim_request_choice(request, "command", kCommands, true, &command, reason)) return false;
            q->number = kIds[command];
            return true;
        }
        case MatterControllerOp::kRead: {
            uint32_t endpoint = 0, cluster = 0, attribute = 0;
            // The top value of each range is left out because Matter reserves it as the wildcard
            // or invalid id, and a concrete path must name one attribute. The chain stops at the
            // first bad argument, whose reason is the one reported.
            if (!get_number(request, "endpoint", 0, 0xFFFE, &endpoint, reason) ||
                !get_number(request, "cluster", 0, 0xFFFFFFFEu, &cluster, reason) ||
                !get_number(request, "attribute", 0, 0xFFFFFFFEu, &attribute, reason))
                return false;
            q->path =
                chip::app::ConcreteAttributePath(static_cast<chip::EndpointId>(endpoint), cluster, attribute);
            return true;
        }
        // The remaining operations take no arguments, so number and path keep their defaults.
        default:
            return true;
    }
}

bool parse(const SimRequest& request, MatterControllerRequest* q, std::string* reason) {
    for (const OpEntry& entry : kOps) {
        if (request.op != entry.name) continue;
        q->op = entry.op;
        return sim_request_only(request, entry.arguments, reason) && parse_arguments(request.body, q, reason);
    }
    // No entry matched: the refusal lists the table's names, joined as "pase, failsafe_arm, ...",
    // so it follows the table by itself.
    std::string known;
    for (const OpEntry& entry : kOps) known += std::string(known.empty() ? "" : ", ") + entry.name;
    *reason = sim_request_unknown_op(request.op, known);
    return false;
}

Reply value_json(const chip::app::AttributeValue& v) {
    using Type = chip::app::AttributeValue::Type;
    switch (v.type) {
        case Type::kNull:
            return nullptr;
        case Type::kBool:
            return v.boolean;
        case Type::kUnsigned:
            return v.unsignedValue;
        case Type::kSigned:
            return v.signedValue;
        case Type::kString:
            return std::string(v.text);
        case Type::kList: {
            // A struct is an array of its fields, in field order.
            Reply list = Reply::array();
            // Zero fields per item means plain values. Treating it as 1 also keeps the loop below
            // moving, since a step of 0 would never end.
            const size_t fields = v.listItemFields == 0 ? 1 : v.listItemFields;
            // Cuts the flat list into items: four values with two fields each become
            // [[a,b],[c,d]], with one field [a,b,c,d]. Only whole items are emitted, so the bound
            // also keeps the inner loop within listLength.
            for (size_t i = 0; i + fields <= v.listLength; i += fields) {
                if (fields == 1) {
                    list.push_back(v.list[i]);
                    continue;
                }
                Reply item = Reply::array();
                for (size_t f = 0; f < fields; f++) item.push_back(v.list[i + f]);
                list.push_back(item);
            }
            return list;
        }
    }
    return nullptr;
}

// Carries one request to the firmware side and back, blocking the calling client's thread
// meanwhile. Arguments are checked before request_lock is taken, so a malformed request is refused
// without queueing behind another client's.
Reply handle(const SimRequest& request) {
    MatterControllerRequest q;
    std::string reason;
    if (!parse(request, &q, &reason)) return refuse(reason);

    std::lock_guard<std::mutex> one(g.request_lock);
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.running) return refuse("matter not running");
        g.request = q;
        // Must be cleared before the interrupt is raised; afterwards it could wipe out an answer
        // that had already arrived, and the wait would run to its timeout.
        g.done = false;
    }
    // Raised with g.lock released, because the firmware side needs that lock in
    // matter_controller_take_request and matter_controller_finish.
    vcpu_irq_raise(kMatterControllerIrqn);
    MatterControllerResult r;
    {
        std::unique_lock<std::mutex> lk(g.lock);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wakeups.
        if (!g.done_cv.wait_for(lk, kReplyGuard, [] { return g.done; }))
            return refuse("no answer from the device");
        r = g.result;
    }
    if (!r.ok) return refuse(r.error);
    Reply reply;
    reply["ok"] = true;
    switch (q.op) {
        case MatterControllerOp::kRead:
            reply["value"] = value_json(r.value);
            break;
        case MatterControllerOp::kComplete:
            reply["fabric_index"] = r.fabric_index;
            break;
        case MatterControllerOp::kState:
            reply["fabrics"] = r.fabrics;
            reply["window_open"] = r.window_open;
            reply["dnssd_restarts"] = r.dnssd_restarts;
            reply["onoff"] = r.onoff;
            reply["identify_time"] = r.identify_time;
            break;
        default:
            break;
    }
    return reply;
}

// Rebuilds the reply so that the client's id comes right after "ok"; the ordered JSON type keeps
// keys in insertion order.
Reply with_id(const SimRequest& request, const Reply& reply) {
    if (!request.has_id) return reply;
    Reply out;
    out["ok"] = reply["ok"];
    out["id"] = request.id;
    for (auto& item : reply.items())
        if (item.key() != "ok") out[item.key()] = item.value();
    return out;
}

void serve_client(int fd) {
    Output output = {fd, std::string(), false};
    SimRequestLines lines;
    std::string line;
    char chunk[4096];
    while (!output.dropped) {
        // Three cases: negative means no time limit and becomes poll's endless wait, 0 means the
        // time is up, and a positive value bounds the poll below.
        const int64_t left_ms = sim_request_lines_left_ms(&lines, sim_request_now_ms());
        if (left_ms == 0) {  // a line left unfinished past its time: its place goes to another client
            output_line(&output, sim_request_line_unfinished());
            output_finish(&output);
            break;
        }
        // POLLOUT is asked for only with replies pending. An idle socket is nearly always
        // writable, so asking every time would make poll return at once and spin the thread.
        pollfd ready = {fd, short(POLLIN | (output.pending.empty() ? 0 : POLLOUT)), 0};
        const int ready_count = poll(&ready, 1, left_ms < 0 ? -1 : int(left_ms));
        if (ready_count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The time ran out; the next pass computes what is left and handles the unfinished line.
        if (ready_count == 0) continue;
        if ((ready.revents & POLLOUT) != 0) output_flush(&output);
        // Hang-ups and errors go on to recv as well, which returns any data still queued before it
        // reports the end.
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            output_finish(&output);
            break;
        }
        lines.in.append(chunk, size_t(n));
        SimRequestLineKind kind;
        // One chunk may hold several requests or only part of one, so lines are taken until none
        // is complete. Each is answered before the next is read, which keeps replies in request
        // order.
        while (!output.dropped && (kind = sim_request_lines_next(&lines, &line)) != SimRequestLineNone) {
            if (kind == SimRequestLineTooLong) {
                output_line(&output, sim_request_line_too_long());
                continue;
            }
            SimRequest request;
            std::string error;
            if (!sim_request_parse(line.data(), line.size(), &request, &error)) {
                output_line(&output, sim_request_refusal(request, error));
                continue;
            }
            output_line(&output, with_id(request, handle(request)).dump());
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lk(g.lock);
    // Gives back the slot accept_loop took, after the socket is closed, so a new client cannot
    // take the place while this descriptor is still open.
    --g.clients;
}

void accept_loop() {
    for (;;) {
        const int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (sim_endpoint_peer_closed(fd)) {  // came and went in the queue: no client, and no slot taken
            close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(g.lock);
            if (g.clients == kClientsMax) {
                // Sent without waiting because g.lock is held here, and the firmware side needs it
                // too.
                const ssize_t n = send(fd, sim_request_too_many_clients, strlen(sim_request_too_many_clients),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;  // a fresh socket takes one short line at once
                close(fd);
                continue;
            }
            // Counted here and not in the new thread, so the limit already holds when the next
            // connection is checked.
            ++g.clients;
        }
        // The detached thread owns fd from here on and closes it.
        std::thread(serve_client, fd).detach();
    }
}

}  // namespace

bool matter_controller_open(const char* path) {
    g.listen_fd = sim_endpoint_listen_unix(path, 4);
    if (g.listen_fd < 0) return false;
    std::thread(accept_loop).detach();
    return true;
}

void matter_controller_set_running(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = true;
}

void matter_controller_take_request(MatterControllerRequest* request) {
    std::lock_guard<std::mutex> lk(g.lock);
    *request = g.request;
}

// Stores the answer and wakes the waiting handle. The result is copied, so the caller's structure
// is free again on return.
void matter_controller_finish(const MatterControllerResult* result) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.result = *result;
    g.done = true;
    g.done_cv.notify_all();
}
