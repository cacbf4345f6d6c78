// The air's data side: the networks behind the access points. An access point's network is a TAP device
// when the scenario names one, else the shared Unix datagram socket; one Ethernet frame per datagram or per
// TAP read and write, both ways.
//
// Frames for the socket's peer wait in a queue of kOutSlots, written out by a thread of their own that waits
// for the peer to make room (a Unix datagram socket's receiver holds only a few datagrams), so a peer that
// reads slowly loses nothing until the queue is full. Every frame the air loses past that (the queue full, a
// peer gone, a TAP that refused it, the firmware's receive queue full) is counted, and the counts are
// written to standard error by the same thread, at most once a second each.
#include "netproc/netproc_air.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "chip_sdk/sl_wifi.h"
#include "chip_sdk/wifi_sim.h"
#include "netproc/netproc.h"
#include "netproc/netproc_wifi.h"

namespace {

constexpr size_t kMinFrame = 14;
constexpr size_t kMaxFrame = 1514;
// Frames on their way to the command engine, oldest first. Fixed slots: the engine's side runs in firmware
// context, where the host's heap is not to be touched.
constexpr size_t kSlots = 16;
// Frames for the socket's peer that wait for it to read; fixed slots too, filled in firmware context.
constexpr size_t kOutSlots = 256;
// How long one write waits for the peer before the writer looks again at who the peer is.
constexpr int kOutWaitMs = 100;
constexpr auto kReportEvery = std::chrono::seconds(1);

struct Slot {
    // The driver's packet record, then the frame; room for the data hook's 60-byte minimum too.
    alignas(4) uint8_t buffer[sizeof(sl_si91x_packet_t) + kMaxFrame];
};

struct OutSlot {
    uint16_t length;
    uint8_t frame[kMaxFrame];
};

// Why the air lost a frame; each has its count and its line.
enum Loss { LossQueueFull, LossPeerGone, LossTap, LossReceiveFull, LossCount };

const char* const kLossText[LossCount] = {
    "frames for the air.sock peer dropped: its queue of 256 frames was full (the peer reads too slowly)",
    "frames for the air.sock peer dropped: the peer's socket is gone",
    "frames for a TAP device dropped: it refused them",
    "frames for the firmware dropped: its receive queue of 16 frames was full",
};

struct Tap {
    char name[NETPROC_WIFI_TAP_NAME_MAX];
    int fd;
};

struct Air {
    int fd = -1;
    std::mutex lock;  // the peer's address
    sockaddr_un peer = {};
    socklen_t peer_length = 0;
    // The queue to the command engine: count frames from slots[head] on. Each frame queues one engine
    // timer, and each timer delivers the oldest frame, so the order holds whichever timer runs first.
    std::mutex queue_lock;
    Slot slots[kSlots];
    size_t head = 0;
    size_t count = 0;
    // Set up before the firmware runs, read-only afterwards.
    std::vector<Tap> taps;
    std::vector<int> ap_tap;  // per access point: its index in taps, -1 for the socket
    // The queue to the peer: out_count frames from out[out_head] on.
    std::mutex out_lock;
    std::condition_variable out_changed;
    OutSlot out[kOutSlots];
    size_t out_head = 0;
    size_t out_count = 0;
    std::atomic<uint64_t> lost[LossCount] = {};
};
Air g_air;

constexpr int kSocketNetwork = -1;
constexpr int kNoNetwork = -2;

// The network the station is on now: a TAP's index, kSocketNetwork, or kNoNetwork.
int current_network() {
    if (!netproc_is_running()) return kNoNetwork;
    const int32_t ap = netproc_wifi_associated_ap();
    if (ap < 0) return kNoNetwork;
    return size_t(ap) < g_air.ap_tap.size() ? g_air.ap_tap[size_t(ap)] : kSocketNetwork;
}

void lose(Loss why) {
    ++g_air.lost[why];
    g_air.out_changed.notify_one();  // the writer reports it
}

void deliver(void* context) {
    (void)context;
    Slot* slot;
    {
        std::lock_guard<std::mutex> lk(g_air.queue_lock);
        if (g_air.count == 0) return;
        slot = &g_air.slots[g_air.head];
    }
    // The slot stays taken while the hook reads it; only this thread takes frames off the queue.
    (void)sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE,
                                           reinterpret_cast<sl_wifi_buffer_t*>(slot->buffer));
    std::lock_guard<std::mutex> lk(g_air.queue_lock);
    g_air.head = (g_air.head + 1) % kSlots;
    --g_air.count;
}

// A frame from a network reaches the radio only while the station is on that network.
void receive(int network, const uint8_t* frame, size_t length) {
    if (length < kMinFrame || length > kMaxFrame || current_network() != network) return;
    // The socket's and the TAPs' readers queue here; the lock is held over the timer's set-up, so a frame
    // whose timer cannot be had is taken back before another frame queues behind it.
    std::lock_guard<std::mutex> lk(g_air.queue_lock);
    // Every slot on its way: the air loses the frame, as a radio's full receive queue would.
    if (g_air.count == kSlots) return lose(LossReceiveFull);
    Slot& slot = g_air.slots[(g_air.head + g_air.count) % kSlots];
    sl_si91x_packet_t* packet = reinterpret_cast<sl_si91x_packet_t*>(slot.buffer);
    memset(packet, 0, sizeof *packet);
    packet->length = uint16_t(length);
    memcpy(packet->data, frame, length);
    if (netproc_timer_after(0, deliver, nullptr)) ++g_air.count;
}

void reader() {
    uint8_t frame[kMaxFrame + 1];
    for (;;) {
        sockaddr_un from = {};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            recvfrom(g_air.fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) continue;
        if (from_length > sizeof(sa_family_t)) {
            std::lock_guard<std::mutex> lk(g_air.lock);
            g_air.peer = from;
            g_air.peer_length = from_length;
        }
        receive(kSocketNetwork, frame, size_t(n));
    }
}

void tap_reader(int index) {
    const int fd = g_air.taps[size_t(index)].fd;
    // Room for one byte more than the largest frame, so that a longer one (a raised MTU) shows and is lost.
    uint8_t frame[kMaxFrame + 1];
    for (;;) {
        const ssize_t n = read(fd, frame, sizeof frame);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // the device is gone
        }
        receive(index, frame, size_t(n));
    }
}

void transmit(const uint8_t* frame, uint16_t length, void* context) {
    (void)context;
    const int network = current_network();
    if (network >= 0) {
        // A TAP takes a frame at once or refuses it (its interface down): the radio does not wait.
        if (write(g_air.taps[size_t(network)].fd, frame, length) != ssize_t(length)) lose(LossTap);
        return;
    }
    {
        // No peer yet: the frame goes out into an empty network.
        std::lock_guard<std::mutex> lk(g_air.lock);
        if (g_air.peer_length == 0) return;
    }
    // Queued for the writer: the radio does not wait for a peer that reads slowly.
    {
        std::lock_guard<std::mutex> lk(g_air.out_lock);
        if (g_air.out_count < kOutSlots) {
            OutSlot& slot = g_air.out[(g_air.out_head + g_air.out_count) % kOutSlots];
            slot.length = length;
            memcpy(slot.frame, frame, length);
            ++g_air.out_count;
            g_air.out_changed.notify_one();
            return;
        }
    }
    lose(LossQueueFull);
}

// Each count that grew since its last line, at most once per kReportEvery.
void report_losses(uint64_t reported[LossCount], std::chrono::steady_clock::time_point* next) {
    const auto now = std::chrono::steady_clock::now();
    if (now < *next) return;
    bool said = false;
    for (size_t i = 0; i < LossCount; ++i) {
        const uint64_t total = g_air.lost[i].load();
        if (total == reported[i]) continue;
        fprintf(stderr, "kelu-sim: air: %" PRIu64 " %s; %" PRIu64 " in all\n", total - reported[i],
                kLossText[i], total);
        reported[i] = total;
        said = true;
    }
    if (said) *next = now + kReportEvery;
}

bool losses_unreported(const uint64_t reported[LossCount]) {
    for (size_t i = 0; i < LossCount; ++i)
        if (g_air.lost[i].load() != reported[i]) return true;
    return false;
}

// Writes the queue to the peer, the oldest frame first, each send waiting for the peer to make room.
void writer() {
    static uint8_t frame[kMaxFrame];  // this thread's only
    uint64_t reported[LossCount] = {};
    auto next_report = std::chrono::steady_clock::now();
    for (;;) {
        size_t length = 0;
        {
            std::unique_lock<std::mutex> lk(g_air.out_lock);
            for (;;) {
                if (g_air.out_count != 0) break;
                if (losses_unreported(reported)) {
                    if (std::chrono::steady_clock::now() >= next_report) break;
                    g_air.out_changed.wait_until(lk, next_report);
                } else {
                    g_air.out_changed.wait_for(lk, kReportEvery);  // a count raised as this began
                }
            }
            if (g_air.out_count != 0) {
                const OutSlot& slot = g_air.out[g_air.out_head];
                length = slot.length;
                memcpy(frame, slot.frame, length);
            }
        }
        report_losses(reported, &next_report);
        if (length == 0) continue;
        sockaddr_un peer;
        socklen_t peer_length;
        {
            std::lock_guard<std::mutex> lk(g_air.lock);
            peer = g_air.peer;
            peer_length = g_air.peer_length;
        }
        const ssize_t n =
            sendto(g_air.fd, frame, length, 0, reinterpret_cast<const sockaddr*>(&peer), peer_length);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS))
            continue;  // the peer has not made room yet: try again, to whoever the peer is by then
        if (n < 0) lose(LossPeerGone);
        std::lock_guard<std::mutex> lk(g_air.out_lock);
        g_air.out_head = (g_air.out_head + 1) % kOutSlots;
        --g_air.out_count;
    }
}

}  // namespace

extern "C" bool netproc_air_open(const char* path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return false;
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    unlink(path);
    // Owner-only, as every socket of the run folder: the air carries the device's traffic.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path, 0600) != 0) {
        close(fd);
        return false;
    }
    // A bounded wait for the peer, so that the writer notices a new peer behind one that stopped reading.
    const timeval wait = {0, kOutWaitMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    g_air.fd = fd;
    chip_sdk_wifi_sim_set_radio_tx(transmit, nullptr);
    std::thread(reader).detach();
    std::thread(writer).detach();
    for (size_t t = 0; t < g_air.taps.size(); ++t) std::thread(tap_reader, int(t)).detach();
    return true;
}

namespace {

bool open_tap(const char* name, int* fd_out, char* reason, size_t reason_size) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        snprintf(reason, reason_size, "cannot open /dev/net/tun for TAP %s: %s", name, strerror(errno));
        return false;
    }
    ifreq request = {};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        snprintf(reason, reason_size, "cannot make TAP %s: %s%s", name, strerror(errno),
                 errno == EBUSY || errno == EINVAL ? " (is the name taken?)" : "");
        close(fd);
        return false;
    }
    // Up from the start, as a network behind an access point is there before a station joins it.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        up = ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) snprintf(reason, reason_size, "cannot set TAP %s up: %s", name, strerror(errno));
    if (control >= 0) close(control);
    if (!up) {
        close(fd);
        return false;
    }
    *fd_out = fd;
    return true;
}

}  // namespace

extern "C" bool netproc_air_open_taps(char* reason, size_t reason_size) {
    NetprocWifiAp ap;
    for (size_t i = 0; netproc_wifi_ap_get(i, &ap); ++i) {
        int network = kSocketNetwork;
        if (ap.tap[0] != '\0') {
            // Access points that name one device share its network.
            for (size_t t = 0; t < g_air.taps.size() && network < 0; ++t)
                if (strcmp(g_air.taps[t].name, ap.tap) == 0) network = int(t);
            if (network < 0) {
                Tap tap = {};
                snprintf(tap.name, sizeof tap.name, "%s", ap.tap);
                if (!open_tap(tap.name, &tap.fd, reason, reason_size)) return false;
                g_air.taps.push_back(tap);
                network = int(g_air.taps.size() - 1);
            }
        }
        g_air.ap_tap.push_back(network);
    }
    return true;
}
