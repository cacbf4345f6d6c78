// The air's data side over a Unix datagram socket: one Ethernet frame per datagram both ways.
#include "netproc/netproc_air.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "chip_sdk/sl_wifi.h"
#include "chip_sdk/wifi_sim.h"
#include "netproc/netproc.h"
#include "netproc/netproc_wifi.h"

namespace {

constexpr size_t kMinFrame = 14;
constexpr size_t kMaxFrame = 1514;
// Frames on their way to the command engine. Fixed slots: the engine's side runs in firmware context,
// where the host's heap is not to be touched.
constexpr size_t kSlots = 16;

struct Slot {
    std::atomic<bool> used;
    // The driver's packet record, then the frame; room for the data hook's 60-byte minimum too.
    alignas(4) uint8_t buffer[sizeof(sl_si91x_packet_t) + kMaxFrame];
};

struct Air {
    int fd = -1;
    std::mutex lock;  // the peer's address
    sockaddr_un peer = {};
    socklen_t peer_length = 0;
    Slot slots[kSlots];
};
Air g_air;

void deliver(void* context) {
    Slot* slot = static_cast<Slot*>(context);
    (void)sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE,
                                           reinterpret_cast<sl_wifi_buffer_t*>(slot->buffer));
    slot->used.store(false);
}

bool associated() {
    uint16_t channel = 0;
    uint8_t bssid[6];
    return netproc_is_running() && netproc_wifi_association(&channel, bssid) == 0;
}

void receive(const uint8_t* frame, size_t length) {
    if (length < kMinFrame || length > kMaxFrame || !associated()) return;
    for (Slot& slot : g_air.slots) {
        bool expected = false;
        if (!slot.used.compare_exchange_strong(expected, true)) continue;
        sl_si91x_packet_t* packet = reinterpret_cast<sl_si91x_packet_t*>(slot.buffer);
        memset(packet, 0, sizeof *packet);
        packet->length = uint16_t(length);
        memcpy(packet->data, frame, length);
        if (!netproc_timer_after(0, deliver, &slot)) slot.used.store(false);
        return;
    }
    // Every slot on its way: the air loses the frame, as a radio's full receive queue would.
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
        receive(frame, size_t(n));
    }
}

void transmit(const uint8_t* frame, uint16_t length, void* context) {
    (void)context;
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
    return true;
}
