// matter.sock's host side: the listening socket, one thread per client (up to
// kClientsMax), requests read by the rules of every simulator socket
// (sim_endpoints/request.h) and checked whole, handed to the firmware side one
// at a time (the controller's interrupt line wakes it), replies written in order.

#include "matter_controller/matter_controller.h"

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

constexpr size_t kLineMax = 4096;
constexpr size_t kClientsMax = 8;
constexpr auto kReplyGuard = std::chrono::seconds(120);  // host time: only against a hung firmware

struct Controller {
    int listen_fd = -1;
    std::mutex request_lock;  // one request in flight
    std::mutex lock;          // the fields below
    std::condition_variable done_cv;
    bool running = false;  // the device's server started
    bool done = false;
    MatterControllerRequest request;
    MatterControllerResult result;
    size_t clients = 0;  // under lock
};
Controller g;

void write_line(int fd, const std::string& line) {
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

Reply refuse(const std::string& reason) {
    Reply reply;
    reply["ok"] = false;
    reply["error"] = reason;
    return reply;
}

// An unsigned field in [low, high].
bool get_number(const json& request, const char* key, uint64_t low, uint64_t high, uint32_t& out,
                std::string& reason) {
    auto it = request.find(key);
    if (it == request.end()) {
        reason = std::string("missing ") + key;
        return false;
    }
    if (!it->is_number_unsigned() || it->get<uint64_t>() < low || it->get<uint64_t>() > high) {
        reason = std::string("bad ") + key + ": a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

bool only_keys(const SimRequest& request, std::initializer_list<const char*> keys, std::string& reason) {
    const char* arguments[4] = {nullptr, nullptr, nullptr, nullptr};
    size_t n = 0;
    for (const char* key : keys) arguments[n++] = key;
    return sim_request_only(request, arguments, &reason);
}

bool parse(const SimRequest& parsed, MatterControllerRequest& q, std::string& reason) {
    const json& request = parsed.body;
    const std::string& name = parsed.op;
    if (name == "pase") {
        q.op = MatterControllerOp::kPase;
        return only_keys(parsed, {"passcode"}, reason) &&
               get_number(request, "passcode", 0, 0xFFFFFFFFu, q.number, reason);
    }
    if (name == "failsafe_arm") {
        q.op = MatterControllerOp::kFailsafeArm;
        return only_keys(parsed, {"seconds"}, reason) &&
               get_number(request, "seconds", 0, 900, q.number, reason);
    }
    if (name == "identify_time") {
        q.op = MatterControllerOp::kIdentifyTime;
        return only_keys(parsed, {"seconds"}, reason) &&
               get_number(request, "seconds", 0, 0xFFFF, q.number, reason);
    }
    if (name == "remove_fabric") {
        q.op = MatterControllerOp::kRemoveFabric;
        return only_keys(parsed, {"index"}, reason) && get_number(request, "index", 1, 254, q.number, reason);
    }
    if (name == "onoff") {
        q.op = MatterControllerOp::kOnOff;
        if (!only_keys(parsed, {"command"}, reason)) return false;
        auto command = request.find("command");
        const std::string text =
            command != request.end() && command->is_string() ? command->get<std::string>() : "";
        namespace Commands = chip::app::Clusters::OnOff::Commands;
        if (text == "on") {
            q.number = Commands::On::Id;
        } else if (text == "off") {
            q.number = Commands::Off::Id;
        } else if (text == "toggle") {
            q.number = Commands::Toggle::Id;
        } else {
            reason = "bad command: on, off or toggle";
            return false;
        }
        return true;
    }
    if (name == "read") {
        q.op = MatterControllerOp::kRead;
        uint32_t endpoint = 0, cluster = 0, attribute = 0;
        if (!only_keys(parsed, {"endpoint", "cluster", "attribute"}, reason) ||
            !get_number(request, "endpoint", 0, 0xFFFE, endpoint, reason) ||
            !get_number(request, "cluster", 0, 0xFFFFFFFEu, cluster, reason) ||
            !get_number(request, "attribute", 0, 0xFFFFFFFEu, attribute, reason)) {
            return false;
        }
        q.path =
            chip::app::ConcreteAttributePath(static_cast<chip::EndpointId>(endpoint), cluster, attribute);
        return true;
    }
    const struct {
        const char* name;
        MatterControllerOp op;
    } plain[] = {{"failsafe_expire", MatterControllerOp::kFailsafeExpire},
                 {"complete", MatterControllerOp::kComplete},
                 {"state", MatterControllerOp::kState},
                 {"dnssd_restart", MatterControllerOp::kDnssdRestart}};
    for (const auto& p : plain) {
        if (name == p.name) {
            q.op = p.op;
            return only_keys(parsed, {}, reason);
        }
    }
    reason = "unknown op " + json(name).dump();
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
            const size_t fields = v.listItemFields == 0 ? 1 : v.listItemFields;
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

Reply handle(const SimRequest& request) {
    MatterControllerRequest q;
    std::string reason;
    if (!parse(request, q, reason)) return refuse(reason);

    std::lock_guard<std::mutex> one(g.request_lock);
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.running) return refuse("matter not running");
        g.request = q;
        g.done = false;
    }
    vcpu_irq_raise(kMatterControllerIrqn);
    MatterControllerResult r;
    {
        std::unique_lock<std::mutex> lk(g.lock);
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

void serve_client(int fd) {
    std::string buffer;
    char chunk[1024];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            SimRequest request;
            std::string error;
            if (!sim_request_parse(line.data(), line.size(), &request, &error)) {
                write_line(fd, sim_request_refusal(request, error) + "\n");
                continue;
            }
            Reply reply = handle(request);
            if (request.has_id) {
                Reply with_id;
                with_id["ok"] = reply["ok"];
                with_id["id"] = request.id;
                for (auto& item : reply.items())
                    if (item.key() != "ok") with_id[item.key()] = item.value();
                reply = with_id;
            }
            write_line(fd, reply.dump() + "\n");
        }
        if (buffer.size() > kLineMax) {
            write_line(fd, refuse("line too long").dump() + "\n");
            break;
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lk(g.lock);
    --g.clients;
}

void accept_loop() {
    for (;;) {
        const int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lk(g.lock);
            if (g.clients == kClientsMax) {
                write_line(fd, sim_request_too_many_clients);
                close(fd);
                continue;
            }
            ++g.clients;
        }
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

void matter_controller_finish(const MatterControllerResult* result) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.result = *result;
    g.done = true;
    g.done_cv.notify_all();
}
