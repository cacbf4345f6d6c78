// ble.sock: the phone's requests to the BLE controller and the controller's messages back
// (netproc_ble_phone.h). Requests are read by the rules of every simulator socket (sim_endpoints/request.h)
// and refused whole with a reason. The controller's messages come on firmware contexts with its lock held:
// they are copied into a fixed ring and written out by a thread of this file, so no firmware context touches
// the host's heap. Each client has its own output queue and a thread that writes it, so a client that reads
// slowly holds up only itself; one that lets kBacklogMax bytes pile up is dropped.
#include "netproc/netproc_ble_phone.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netproc/netproc_ble.h"
#include "sim_endpoints/request.h"
#include "sim_endpoints/unix_socket.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

constexpr size_t kClientsMax = 8;
constexpr size_t kRing = 256;
constexpr size_t kBatchMax = 16;
constexpr size_t kBacklogMax = SimRequestBacklogMax;  // unsent bytes after which a client is dropped
constexpr auto kCloseWait = std::chrono::seconds(1);  // for a leaving client to take its last lines

// One client's output: replies and events in the order they were made, written by its own thread.
struct Client {
    int fd;
    std::mutex lock;
    std::condition_variable changed;
    std::string out;
    bool closing = false;  // no more lines come: write what is queued, then end
    bool done = false;     // the writer has ended
    explicit Client(int socket) : fd(socket) {}
};

struct Phone {
    int listen_fd = -1;
    std::mutex clients_lock;  // the client list; nobody waits on a client's socket under it
    std::vector<std::shared_ptr<Client>> clients;
    std::mutex ring_lock;
    std::condition_variable ring_ready;
    NetprocBlePhoneEvent ring[kRing];
    size_t head = 0;
    size_t count = 0;
    uint64_t lost = 0;
};
Phone g;

// Queues a line for the client; one too far behind is cut off (its socket shut down, which also ends its
// reader) instead of growing without bound.
void queue_line(Client* c, const std::string& line) {
    std::lock_guard<std::mutex> lk(c->lock);
    if (c->closing) return;
    if (c->out.size() + line.size() > kBacklogMax) {
        c->closing = true;
        c->out.clear();
        shutdown(c->fd, SHUT_RDWR);
    } else {
        c->out += line;
    }
    c->changed.notify_all();
}

void client_writer(std::shared_ptr<Client> c) {
    std::string batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(c->lock);
            c->changed.wait(lk, [&] { return !c->out.empty() || c->closing; });
            if (c->out.empty()) break;
            batch.swap(c->out);
        }
        bool failed = false;
        for (size_t sent = 0; sent < batch.size() && !failed;) {
            const ssize_t n = send(c->fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            failed = n <= 0;
            if (!failed) sent += size_t(n);
        }
        batch.clear();
        if (failed) break;  // the client is gone or was cut off: nothing more reaches it
    }
    std::lock_guard<std::mutex> lk(c->lock);
    c->closing = true;  // a failed write takes no more lines
    c->out.clear();
    c->done = true;
    c->changed.notify_all();
}

void broadcast(const std::string& line) {
    std::lock_guard<std::mutex> lk(g.clients_lock);
    for (const std::shared_ptr<Client>& c : g.clients) queue_line(c.get(), line);
}

void reply_to(Client* c, const Reply& reply) {
    queue_line(c, reply.dump() + "\n");
}

std::string hex(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// An address as people write it: most significant byte first, colons between.
std::string address_text(const uint8_t a[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return text;
}

// ---- From the controller ---------------------------------------------------------------------------------

void sink(const NetprocBlePhoneEvent* event, void* context) {
    (void)context;
    {
        std::lock_guard<std::mutex> lk(g.ring_lock);
        if (g.count == kRing) {
            ++g.lost;
            return;
        }
        g.ring[(g.head + g.count) % kRing] = *event;
        ++g.count;
    }
    g.ring_ready.notify_one();
}

Reply event_json(const NetprocBlePhoneEvent& e) {
    Reply r;
    switch (e.kind) {
        case NetprocBlePhoneNotification:
        case NetprocBlePhoneIndication:
            r["event"] = e.kind == NetprocBlePhoneNotification ? "notification" : "indication";
            r["handle"] = e.handle;
            r["value"] = hex(e.value, e.length);
            break;
        case NetprocBlePhoneWriteResponse:
            r["event"] = "write_response";
            r["handle"] = e.handle;
            r["error"] = e.reason;
            break;
        case NetprocBlePhonePaired:
            r["event"] = "paired";
            r["secure_connections"] = e.secure_connections;
            r["ltk"] = hex(e.ltk, 16);
            r["ediv"] = e.ediv;
            r["rand"] = hex(e.rand, 8);
            r["irk"] = hex(e.irk, 16);
            r["identity"] = address_text(e.identity);
            break;
        case NetprocBlePhonePairingFailed:
            r["event"] = "pairing_failed";
            r["reason"] = e.reason;
            break;
        case NetprocBlePhoneEncrypted:
            r["event"] = "encrypted";
            break;
        case NetprocBlePhoneEncryptionFailed:
            r["event"] = "encryption_failed";
            r["reason"] = e.reason;
            break;
        case NetprocBlePhoneDisconnected:
            r["event"] = "disconnected";
            r["reason"] = e.reason;
            break;
        case NetprocBlePhoneMtu:
            r["event"] = "mtu";
            r["mtu"] = e.mtu;
            break;
        case NetprocBlePhonePhy:
            r["event"] = "phy";
            r["tx"] = e.tx_phy;
            r["rx"] = e.rx_phy;
            break;
        case NetprocBlePhoneDataLength:
            r["event"] = "data_length";
            r["tx_octets"] = e.reason;
            break;
    }
    return r;
}

void writer() {
    for (;;) {
        NetprocBlePhoneEvent e;
        {
            std::unique_lock<std::mutex> lk(g.ring_lock);
            g.ring_ready.wait(lk, [] { return g.count != 0; });
            e = g.ring[g.head];
            g.head = (g.head + 1) % kRing;
            --g.count;
        }
        broadcast(event_json(e).dump() + "\n");
    }
}

// ---- Requests --------------------------------------------------------------------------------------------

struct Bad {
    std::string reason;
};

// The request readers (sim_endpoints/request.h), a refusal thrown as Bad.
void need(bool read, const std::string& error) {
    if (!read) throw Bad{error};
}

uint64_t get_uint(const json& r, const char* key, uint64_t min, uint64_t max,
                  const uint64_t* fallback = nullptr) {
    uint64_t value = fallback != nullptr ? *fallback : 0;
    std::string error;
    need(sim_request_uint(r, key, min, max, fallback == nullptr, &value, &error), error);
    return value;
}

bool get_bool(const json& r, const char* key, bool fallback) {
    bool value = fallback;
    std::string error;
    need(sim_request_bool(r, key, false, &value, &error), error);
    return value;
}

std::vector<uint8_t> get_hex(const json& r, const char* key, size_t min, size_t max, bool required = true) {
    std::vector<uint8_t> value;
    std::string error;
    need(sim_request_hex(r, key, min, max, required, &value, &error), error);
    return value;
}

void get_address(const json& r, const char* key, uint8_t out[6]) {
    std::string text;
    std::string error;
    need(sim_request_string(r, key, true, &text, &error), error);
    unsigned b[6];
    char tail;
    if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[5], &b[4], &b[3], &b[2],
                                    &b[1], &b[0], &tail) != 6)
        throw Bad{sim_request_must_be(key, "an address like \"AA:BB:CC:DD:EE:FF\"")};
    for (int i = 0; i < 6; ++i) out[i] = uint8_t(b[i]);
}

uint8_t get_address_type(const json& r, const char* key) {
    static const char* const kTypes[] = {"public", "random", nullptr};
    size_t type = 0;
    std::string error;
    need(sim_request_choice(r, key, kTypes, false, &type, &error), error);
    return uint8_t(type);
}

void check(NetprocBlePhoneStatus status) {
    if (status != NetprocBlePhoneOk) throw Bad{netproc_ble_phone_reason(status)};
}

// A Write Request refused while an earlier one waits: which one, since when, and how to start afresh. ATT
// has one request outstanding at a time, and a request never answered ends the bearer's use (Bluetooth
// Core 5.3 Vol 3 Part F 3.3.3); the device does not answer late, so only a new connection clears it.
void check_write(NetprocBlePhoneStatus status) {
    uint16_t handle = 0;
    uint32_t age_ms = 0;
    if (status != NetprocBlePhoneBusy || !netproc_ble_phone_outstanding_write(&handle, &age_ms)) {
        check(status);
        return;
    }
    char text[320];
    snprintf(
        text, sizeof text,
        "a Write Request to handle %u is outstanding, sent %u.%u s ago and never answered (ATT allows one "
        "request at a time, and one left unanswered ends the bearer's use): disconnect, then connect "
        "again, to start afresh",
        unsigned(handle), unsigned(age_ms / 1000), unsigned(age_ms % 1000 / 100));
    throw Bad{text};
}

// A UUID as it is written, most significant byte first, from the SDK's record in memory: a 16-bit one
// little-endian, a 128-bit one as its structure {32-bit, 16-bit, 16-bit little-endian, then 8 bytes whose
// pairs are swapped and whose last four run backwards}.
std::string uuid_text(const uint8_t* bytes, size_t size) {
    uint8_t text[16];
    if (size == 2) {
        text[0] = bytes[1];
        text[1] = bytes[0];
        return hex(text, 2);
    }
    if (size != 16) return hex(bytes, size);
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 9, 8, 11, 10, 15, 14, 13, 12};
    for (size_t i = 0; i < 16; ++i) text[i] = bytes[order[i]];
    return hex(text, 16);
}

void run(const json& r, Reply* out);

// The test modes' PHY names, in direct test mode's order (NetprocBlePhy 1..4).
const char* const kPhyNames[] = {"1M", "2M", "125K", "500K", nullptr};
const char* const kTestKinds[] = {"none", "dtm_tx", "dtm_rx", "per_tx", "per_rx"};

uint8_t get_phy(const json& r) {
    size_t phy = NetprocBlePhy1M - 1;
    std::string error;
    need(sim_request_choice(r, "phy", kPhyNames, false, &phy, &error), error);
    return uint8_t(phy + 1);
}

int8_t get_rssi(const json& r) {
    int64_t rssi = -55;
    std::string error;
    need(sim_request_int(r, "rssi", -127, 20, false, &rssi, &error), error);
    return int8_t(rssi);
}

Reply test_state_json() {
    NetprocBleTestState t;
    netproc_ble_test_state(&t);
    Reply r;
    r["kind"] = kTestKinds[t.kind <= NetprocBleTestPerRx ? t.kind : 0];
    if (t.kind == NetprocBleTestNone) return r;
    const NetprocBleTestParameters& p = t.parameters;
    r["running"] = t.running;
    r["channel"] = p.channel;
    r["phy"] = p.phy >= 1 && p.phy <= 4 ? kPhyNames[p.phy - 1] : "?";
    r["access_address"] = p.access_address;
    r["start_tick"] = t.start_tick;
    if (!t.running) r["end_tick"] = t.end_tick;
    if (t.kind == NetprocBleTestDtmTx || t.kind == NetprocBleTestPerTx) {
        r["length"] = p.length;
        r["payload"] = p.payload;
        r["mode"] = p.mode;
        r["interval_us"] = t.interval_us;
        r["sent"] = t.sent;
    } else {
        r["crc_pass"] = t.crc_pass;
        r["crc_fail"] = t.crc_fail;
        r["rssi"] = t.rssi;
    }
    if (t.kind == NetprocBleTestPerTx || t.kind == NetprocBleTestPerRx) {
        r["hopping"] = p.hopping;
        r["record"] = hex(p.record, p.record_length);
    }
    if (t.kind == NetprocBleTestPerTx) {
        r["power"] = p.power;
        r["gap_ms"] = p.gap_ms;
        r["count"] = p.count;
    }
    return r;
}

void run_op(const std::string& op, const json& r, Reply* out) {
    if (op == "scan") {
        NetprocBleScan scan;
        check(netproc_ble_phone_scan(&scan));
        (*out)["advertising"] = scan.advertising;
        if (scan.advertising) {
            (*out)["connectable"] = scan.connectable;
            (*out)["address"] = address_text(scan.address);
            (*out)["address_type"] = scan.address_type == 0 ? "public" : "random";
            (*out)["filter"] = scan.filter_type;
            (*out)["data"] = hex(scan.data, scan.length);
            (*out)["scan_response"] = hex(scan.scan_response, scan.scan_response_length);
        }
    } else if (op == "connect") {
        NetprocBlePhone phone = {};
        get_address(r, "address", phone.address);
        phone.address_type = get_address_type(r, "address_type");
        // The signal the device measures of this phone, in dBm.
        phone.rssi = get_rssi(r);
        check(netproc_ble_phone_connect(&phone));
    } else if (op == "disconnect") {
        const uint64_t remote_user = 0x13;
        check(netproc_ble_phone_disconnect(uint16_t(get_uint(r, "reason", 1, 0xFF, &remote_user))));
    } else if (op == "timeout") {
        check(netproc_ble_phone_disconnect(0x08));
    } else if (op == "mtu") {
        check(netproc_ble_phone_mtu(uint16_t(get_uint(r, "mtu", 23, 65535))));
    } else if (op == "features") {
        const std::vector<uint8_t> f = get_hex(r, "features", 8, 8);
        check(netproc_ble_phone_features(f.data()));
    } else if (op == "data_length") {
        check(netproc_ble_phone_data_length(uint16_t(get_uint(r, "tx_octets", 27, 251)),
                                            uint16_t(get_uint(r, "tx_time", 328, 17040))));
    } else if (op == "conn_update") {
        check(netproc_ble_phone_conn_update(uint16_t(get_uint(r, "interval", 6, 3200)),
                                            uint16_t(get_uint(r, "latency", 0, 499)),
                                            uint16_t(get_uint(r, "timeout", 10, 3200))));
    } else if (op == "discover") {
        static NetprocBleAttribute db[NETPROC_BLE_ATTRIBUTES_MAX];  // this thread only
        NetprocBleScan scan;
        check(netproc_ble_phone_scan(&scan));
        uint8_t probe[NETPROC_BLE_VALUE_MAX];
        uint16_t length = 0;
        // Discovery needs a connection, like every ATT procedure.
        const NetprocBlePhoneStatus connected = netproc_ble_phone_read(1, probe, &length);
        if (connected == NetprocBlePhoneNotConnected) check(connected);
        const size_t n = netproc_ble_database(db, NETPROC_BLE_ATTRIBUTES_MAX);
        Reply list = Reply::array();
        for (size_t i = 0; i < n && i < NETPROC_BLE_ATTRIBUTES_MAX; ++i) {
            Reply a;
            a["handle"] = db[i].handle;
            const NetprocBleAttribute& e = db[i];
            a["type"] = uuid_text(e.type.bytes, e.type.size);
            // Declarations are what discovery reads; values take a read of their own.
            const bool is16 = e.type.size == 2 && e.type.bytes[1] == 0x28;
            if (is16 && e.type.bytes[0] == 0x00) {
                a["uuid"] = uuid_text(e.value, e.length);
            } else if (is16 && e.type.bytes[0] == 0x03 && e.length >= 5) {
                a["properties"] = e.value[0];
                a["value_handle"] = e.value[1] | e.value[2] << 8;
                a["uuid"] = uuid_text(e.value + 3, e.length - 3u);
            }
            list.push_back(a);
        }
        (*out)["attributes"] = list;
    } else if (op == "read") {
        uint8_t value[NETPROC_BLE_VALUE_MAX];
        uint16_t length = 0;
        check(netproc_ble_phone_read(uint16_t(get_uint(r, "handle", 1, 0xFFFF)), value, &length));
        (*out)["value"] = hex(value, length);
    } else if (op == "write") {
        const uint16_t handle = uint16_t(get_uint(r, "handle", 1, 0xFFFF));
        const std::vector<uint8_t> value = get_hex(r, "value", 0, NETPROC_BLE_VALUE_MAX);
        check_write(netproc_ble_phone_write(handle, value.data(), uint16_t(value.size()),
                                            get_bool(r, "response", true)));
    } else if (op == "confirm") {
        check(netproc_ble_phone_confirm());
    } else if (op == "pair") {
        uint8_t identity[6];
        get_address(r, "identity", identity);
        const std::vector<uint8_t> irk = get_hex(r, "irk", 16, 16);
        check(netproc_ble_phone_pair(get_bool(r, "secure_connections", true), identity,
                                     get_address_type(r, "identity_type"), irk.data(),
                                     get_bool(r, "fail", false)));
    } else if (op == "encrypt") {
        const std::vector<uint8_t> ltk = get_hex(r, "ltk", 16, 16);
        const std::vector<uint8_t> rand = get_hex(r, "rand", 8, 8);
        check(netproc_ble_phone_encrypt(ltk.data(), uint16_t(get_uint(r, "ediv", 0, 0xFFFF)), rand.data()));
    } else if (op == "peer_tx") {
        // A test transmitter beside the device: its packets reach a receiver test on the same channel,
        // PHY and access address.
        bool heard = false;
        const uint64_t test_address = NETPROC_BLE_TEST_ACCESS_ADDRESS;
        const uint64_t none = 0;
        check(netproc_ble_phone_peer_tx(
            uint8_t(get_uint(r, "channel", 0, NETPROC_BLE_TEST_CHANNELS - 1)), get_phy(r),
            uint32_t(get_uint(r, "access_address", 0, 0xFFFFFFFFu, &test_address)),
            uint32_t(get_uint(r, "packets", 0, 1000000)),
            uint32_t(get_uint(r, "crc_errors", 0, 1000000, &none)), get_rssi(r), &heard));
        (*out)["heard"] = heard;
    } else if (op == "test_state") {
        (*out)["test"] = test_state_json();
    } else if (op == "batch") {
        // Several requests at once: what they make the controller report arrives back to back.
        std::string error;
        const json* it = sim_request_arg(r, "requests", false, &error);
        if (it == nullptr || !it->is_array() || it->empty() || it->size() > kBatchMax)
            throw Bad{
                sim_request_must_be("requests", "a list of 1.." + std::to_string(kBatchMax) + " requests")};
        for (const json& each : *it) {
            std::string op;
            if (!each.is_object() || (sim_request_string(each, "op", false, &op, &error) && op == "batch"))
                throw Bad{"each request must be an object, not a batch"};
        }
        Reply replies = Reply::array();
        for (const json& each : *it) {
            Reply one;
            run(each, &one);
            replies.push_back(one);
        }
        (*out)["replies"] = replies;
    } else {
        throw Bad{sim_request_unknown_op(op,
                                         "scan, connect, disconnect, timeout, mtu, features, data_length, "
                                         "conn_update, discover, read, write, "
                                         "confirm, pair, encrypt, peer_tx, test_state, batch")};
    }
}

// The arguments each operation takes; any other is refused before the operation runs.
struct OpArguments {
    const char* op;
    const char* arguments[7];
};
const OpArguments kOpArguments[] = {
    {"scan", {nullptr}},
    {"connect", {"address", "address_type", "rssi", nullptr}},
    {"disconnect", {"reason", nullptr}},
    {"timeout", {nullptr}},
    {"mtu", {"mtu", nullptr}},
    {"features", {"features", nullptr}},
    {"data_length", {"tx_octets", "tx_time", nullptr}},
    {"conn_update", {"interval", "latency", "timeout", nullptr}},
    {"discover", {nullptr}},
    {"read", {"handle", nullptr}},
    {"write", {"handle", "value", "response", nullptr}},
    {"confirm", {nullptr}},
    {"pair", {"secure_connections", "identity", "identity_type", "irk", "fail", nullptr}},
    {"encrypt", {"ltk", "rand", "ediv", nullptr}},
    {"peer_tx", {"channel", "phy", "access_address", "packets", "crc_errors", "rssi", nullptr}},
    {"test_state", {nullptr}},
    {"batch", {"requests", nullptr}},
};

void check_arguments(const std::string& op, const json& r) {
    for (const OpArguments& entry : kOpArguments) {
        if (op != entry.op) continue;
        SimRequest request;
        request.op = op;
        request.body = r;
        std::string error;
        if (!sim_request_only(request, entry.arguments, &error)) throw Bad{error};
        return;
    }
}

void run(const json& r, Reply* out) {
    std::string op;
    std::string error;
    if (!sim_request_string(r, "op", true, &op, &error)) {
        (*out)["ok"] = false;
        (*out)["error"] = error;
        return;
    }
    try {
        Reply body;
        check_arguments(op, r);
        run_op(op, r, &body);
        (*out)["ok"] = true;
        for (auto& item : body.items()) (*out)[item.key()] = item.value();
    } catch (const Bad& bad) {
        (*out)["ok"] = false;
        (*out)["error"] = bad.reason;
    }
}

void serve(std::shared_ptr<Client> client) {
    const int fd = client->fd;
    std::thread writer_thread(client_writer, client);
    SimRequestLines lines;
    std::string line;
    char chunk[4096];
    for (;;) {
        const int64_t left_ms = sim_request_lines_left_ms(&lines, sim_request_now_ms());
        if (left_ms == 0) {  // a line left unfinished past its time: its place goes to another client
            queue_line(client.get(), sim_request_line_unfinished() + "\n");
            break;
        }
        pollfd readable = {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, left_ms < 0 ? -1 : int(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.in.append(chunk, size_t(n));
        SimRequestLineKind kind;
        while ((kind = sim_request_lines_next(&lines, &line)) != SimRequestLineNone) {
            if (kind == SimRequestLineTooLong) {
                queue_line(client.get(), sim_request_line_too_long() + "\n");
                continue;
            }
            SimRequest request;
            std::string error;
            if (!sim_request_parse(line.data(), line.size(), &request, &error)) {
                queue_line(client.get(), sim_request_refusal(request, error) + "\n");
                continue;
            }
            Reply reply;
            if (request.has_id) reply["id"] = request.id;
            run(request.body, &reply);
            reply_to(client.get(), reply);
        }
    }
    {
        std::lock_guard<std::mutex> lk(g.clients_lock);
        for (size_t i = 0; i < g.clients.size(); ++i)
            if (g.clients[i] == client) g.clients.erase(g.clients.begin() + long(i));
    }
    // Its last replies still go out, if it takes them within kCloseWait; then it is cut off.
    {
        std::unique_lock<std::mutex> lk(client->lock);
        client->closing = true;
        client->changed.notify_all();
        if (!client->changed.wait_for(lk, kCloseWait, [&] { return client->done; })) shutdown(fd, SHUT_RDWR);
    }
    writer_thread.join();
    close(fd);
}

void acceptor() {
    for (;;) {
        const int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (sim_endpoint_peer_closed(fd)) {  // came and went in the queue: no client, and no slot taken
            close(fd);
            continue;
        }
        std::shared_ptr<Client> client;
        {
            std::lock_guard<std::mutex> lk(g.clients_lock);
            if (g.clients.size() < kClientsMax) {
                client = std::make_shared<Client>(fd);
                g.clients.push_back(client);
            }
        }
        if (client == nullptr) {
            // A fresh socket takes one short line at once.
            const ssize_t n = send(fd, sim_request_too_many_clients, strlen(sim_request_too_many_clients),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            close(fd);
            continue;
        }
        std::thread(serve, client).detach();
    }
}

}  // namespace

extern "C" bool netproc_ble_phone_open(const char* path) {
    g.listen_fd = sim_endpoint_listen_unix(path, 4);
    if (g.listen_fd < 0) return false;
    netproc_ble_phone_set_sink(sink, nullptr);
    std::thread(writer).detach();
    std::thread(acceptor).detach();
    return true;
}
