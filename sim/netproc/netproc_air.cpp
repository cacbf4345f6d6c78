// The air's data side: the networks behind the access points. An access point's network is a TAP device
// when the scenario names one, else the shared Unix datagram socket; one Ethernet frame per datagram or per
// TAP read and write, both ways.
#include "netproc/netproc_air.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

struct Slot {
    // The driver's packet record, then the frame; room for the data hook's 60-byte minimum too.
    alignas(4) uint8_t buffer[sizeof(sl_si91x_packet_t) + kMaxFrame];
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
    if (g_air.count == kSlots) return;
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
        (void)!write(g_air.taps[size_t(network)].fd, frame, length);
        return;
    }
    sockaddr_un peer;
    socklen_t peer_length;
    {
        std::lock_guard<std::mutex> lk(g_air.lock);
        peer = g_air.peer;
        peer_length = g_air.peer_length;
    }
    // No peer yet: the frame goes out into an empty network. A peer that does not read loses frames
    // rather than holding up the sender.
    if (peer_length == 0) return;
    (void)sendto(g_air.fd, frame, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer),
                 peer_length);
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
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    g_air.fd = fd;
    chip_sdk_wifi_sim_set_radio_tx(transmit, nullptr);
    std::thread(reader).detach();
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
