// The link port's peer: the host, reached through a Unix-domain stream socket that carries the raw bytes of
// USART0.
//
// Modem lines: the client's presence is the host's RTS (our CTS), asserted while it is connected and its
// socket still takes bytes (the outbound buffer has room); our RTS is back-pressure: the model takes no byte
// while it is deasserted, the inbound buffer fills, the socket is no longer read, and the client's writes
// stall in the kernel's buffers. The baud rate paces both directions in the UART model.
//
// Implementation notes: one host thread polls the listening socket, the client and a wake pipe. The model
// side (a virtual-CPU context) only touches the two small buffers under a mutex and writes the wake pipe;
// it never blocks on the socket, and the socket thread never holds the mutex across a system call. Bytes
// cross in batches, as a USB serial bridge hands them over: the socket thread sends once a batch has
// gathered or the transmitter has gone idle, and refills the inbound buffer once half of it has been taken.
// Waking the thread, and the host behind it, for every byte cost more host time than the byte's own
// character time, so the model could not keep the line's rate. The pacing of each byte by the UART model is
// untouched: the firmware sees the same timing, FIFOs and flow control.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim_endpoints/endpoints.h"
#include "sim_endpoints/unix_socket.h"
#include "sim_models/uart.h"

namespace {

constexpr uint32_t kLinkBaud = 11250000;
constexpr size_t kInboundSize = 2048;   // bytes read from the socket, not yet taken by the receiver
constexpr size_t kOutboundSize = 2048;  // bytes sent by the transmitter, not yet written to the socket
constexpr int kSocketBuffer = 4096;     // keeps the bytes a stalled peer has in flight small
constexpr size_t kOutboundBatch = 512;  // sent without waiting for the transmitter to go idle
constexpr size_t kInboundRefill = kInboundSize / 2;  // the socket is read again at this much room
constexpr int kOutboundLingerMs = 1;                 // a partial batch is sent after this, idle or not

template <size_t N>
struct Ring {
    uint8_t data[N];
    size_t head = 0;
    size_t count = 0;
    bool full() const {
        return count == N;
    }
    size_t room() const {
        return N - count;
    }
    void push(uint8_t byte) {
        data[(head + count) % N] = byte;
        ++count;
    }
    uint8_t pop() {
        const uint8_t byte = data[head];
        head = (head + 1) % N;
        --count;
        return byte;
    }
    // The contiguous run of stored bytes from head.
    size_t run() const {
        return count < N - head ? count : N - head;
    }
    void drop(size_t n) {
        head = (head + n) % N;
        count -= n;
    }
    void clear() {
        head = count = 0;
    }
};

struct Link {
    std::mutex lock;
    std::condition_variable connected_changed;
    std::thread io;
    char path[sizeof(sockaddr_un::sun_path)] = {};
    int listen_fd = -1;
    int client_fd = -1;
    int wake[2] = {-1, -1};
    bool open = false;
    bool stop = false;
    bool connected = false;
    bool host_rts = true;
    bool io_waiting = false;  // the socket thread sleeps in poll: wake it when it has work
    bool flush = false;       // the transmitter went idle: send what the outbound buffer holds
    bool rx_starved = false;  // the receiver found no byte: tell it when some arrive
    Ring<kInboundSize> in;
    Ring<kOutboundSize> out;
};

Link g_link;

void link_wake();
void link_io();
void link_accept();
void link_disconnect_locked();
void link_read_client();
void link_write_client();
void link_tx_byte(void* context, uint8_t byte);
bool link_peer_ready(void* context);
bool link_rx_byte(void* context, uint8_t* byte);

void link_wake() {
    const uint8_t token = 1;
    ssize_t n = write(g_link.wake[1], &token, 1);
    (void)n;  // a full pipe already holds a wake-up
}

void link_disconnect_locked() {
    if (g_link.client_fd >= 0) close(g_link.client_fd);
    g_link.client_fd = -1;
    g_link.connected = false;
    g_link.in.clear();
    g_link.out.clear();
    g_link.connected_changed.notify_all();
}

void link_accept() {
    const int fd = accept4(g_link.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    std::lock_guard<std::mutex> lk(g_link.lock);
    g_link.client_fd = fd;
    g_link.connected = true;
    g_link.connected_changed.notify_all();
}

void link_read_client() {
    uint8_t buffer[kInboundSize];
    size_t room;
    {
        std::lock_guard<std::mutex> lk(g_link.lock);
        room = g_link.in.room();
    }
    if (room == 0) return;
    const ssize_t n = recv(g_link.client_fd, buffer, room, 0);
    std::lock_guard<std::mutex> lk(g_link.lock);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        link_disconnect_locked();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) g_link.in.push(buffer[i]);
    if (n > 0 && g_link.rx_starved) {
        g_link.rx_starved = false;
        sim_uart_rx_ready(SimUartUsart0);
    }
}

// Only this thread takes bytes out of the outbound buffer, so the run it sends stays put while the mutex is
// released for the system call; the model only appends.
void link_write_client() {
    for (;;) {
        const uint8_t* run;
        size_t length;
        {
            std::lock_guard<std::mutex> lk(g_link.lock);
            if (g_link.out.count == 0) {
                g_link.flush = false;
                return;
            }
            run = &g_link.out.data[g_link.out.head];
            length = g_link.out.run();
        }
        const ssize_t n = send(g_link.client_fd, run, length, MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lk(g_link.lock);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) link_disconnect_locked();
            return;
        }
        g_link.out.drop(size_t(n));
    }
}

// Under the lock: what the socket thread waits for next; sets io_waiting so the model knows to wake it.
short link_wanted_events_locked(int* timeout_ms) {
    short events = 0;
    *timeout_ms = -1;
    if (g_link.in.room() >= kInboundRefill) events |= POLLIN;
    if (g_link.out.count >= kOutboundBatch || (g_link.flush && g_link.out.count != 0)) {
        events |= POLLOUT;
    } else if (g_link.out.count != 0) {
        *timeout_ms = kOutboundLingerMs;
    }
    g_link.io_waiting = true;
    return events;
}

void link_io() {
    for (;;) {
        pollfd fds[2];
        nfds_t count = 1;
        int timeout_ms = -1;
        fds[0] = pollfd{g_link.wake[0], POLLIN, 0};
        {
            std::lock_guard<std::mutex> lk(g_link.lock);
            if (g_link.stop) return;
            if (g_link.client_fd < 0) {
                fds[count++] = pollfd{g_link.listen_fd, POLLIN, 0};
            } else {
                fds[count++] = pollfd{g_link.client_fd, link_wanted_events_locked(&timeout_ms), 0};
            }
        }
        const int ready = poll(fds, count, timeout_ms);
        {
            std::lock_guard<std::mutex> lk(g_link.lock);
            g_link.io_waiting = false;
            if (ready == 0) g_link.flush = true;  // the linger is over
        }
        if (ready < 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            uint8_t drain[64];
            ssize_t n = read(g_link.wake[0], drain, sizeof drain);
            (void)n;
        }
        if (count < 2 || fds[1].revents == 0) continue;
        if (fds[1].fd == g_link.listen_fd) {
            link_accept();
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) link_read_client();
        if ((fds[1].revents & POLLOUT) != 0) link_write_client();
        if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && (fds[1].revents & POLLIN) == 0) {
            std::lock_guard<std::mutex> lk(g_link.lock);
            link_disconnect_locked();
        }
    }
}

// Under the lock, from the model: wakes the socket thread if it sleeps.
void link_wake_io_locked() {
    if (!g_link.io_waiting) return;
    g_link.io_waiting = false;
    link_wake();
}

void link_tx_byte(void* context, uint8_t byte) {
    (void)context;
    std::lock_guard<std::mutex> lk(g_link.lock);
    if (!g_link.connected || g_link.out.full()) return;  // no host on the line: the byte is lost
    g_link.out.push(byte);
    if (g_link.out.count >= kOutboundBatch) link_wake_io_locked();
}

void link_tx_idle(void* context) {
    (void)context;
    std::lock_guard<std::mutex> lk(g_link.lock);
    if (g_link.out.count == 0) return;
    g_link.flush = true;
    link_wake_io_locked();
}

bool link_peer_ready(void* context) {
    (void)context;
    std::lock_guard<std::mutex> lk(g_link.lock);
    return g_link.connected && g_link.host_rts && !g_link.out.full();
}

bool link_rx_byte(void* context, uint8_t* byte) {
    (void)context;
    std::lock_guard<std::mutex> lk(g_link.lock);
    if (g_link.in.count == 0) {
        g_link.rx_starved = true;
        return false;
    }
    *byte = g_link.in.pop();
    if (g_link.in.room() == kInboundRefill) link_wake_io_locked();
    return true;
}

bool link_make_socket(const char* path) {
    if (strlen(path) >= sizeof g_link.path) {
        errno = ENAMETOOLONG;
        return false;
    }
    g_link.listen_fd = sim_endpoint_listen_unix(path, 1);
    if (g_link.listen_fd < 0) return false;
    strcpy(g_link.path, path);
    return true;
}

}  // namespace

extern "C" {

bool sim_endpoint_link_open(const char* path) {
    if (g_link.open) sim_endpoint_link_close();
    if (!link_make_socket(path)) return false;
    if (pipe2(g_link.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(g_link.listen_fd);
        g_link.listen_fd = -1;
        return false;
    }
    g_link.stop = false;
    g_link.connected = false;
    g_link.host_rts = true;
    g_link.io_waiting = false;
    g_link.flush = false;
    g_link.rx_starved = false;
    g_link.in.clear();
    g_link.out.clear();
    g_link.open = true;
    g_link.io = std::thread(link_io);
    SimUartEndpoint endpoint = {};
    endpoint.tx_byte = link_tx_byte;
    endpoint.tx_idle = link_tx_idle;
    endpoint.peer_ready = link_peer_ready;
    endpoint.rx_byte = link_rx_byte;
    endpoint.baud = kLinkBaud;
    endpoint.honours_rts = true;
    endpoint.notifies_rx = true;
    sim_uart_attach(SimUartUsart0, &endpoint);
    return true;
}

void sim_endpoint_link_close(void) {
    if (!g_link.open) return;
    sim_uart_attach(SimUartUsart0, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_link.lock);
        g_link.stop = true;
    }
    link_wake();
    g_link.io.join();
    std::lock_guard<std::mutex> lk(g_link.lock);
    link_disconnect_locked();
    close(g_link.listen_fd);
    close(g_link.wake[0]);
    close(g_link.wake[1]);
    g_link.listen_fd = g_link.wake[0] = g_link.wake[1] = -1;
    unlink(g_link.path);
    g_link.open = false;
}

void sim_endpoint_link_wait_for_host(void) {
    std::unique_lock<std::mutex> lk(g_link.lock);
    g_link.connected_changed.wait(lk, [] { return g_link.connected || !g_link.open; });
}

void sim_endpoint_link_set_host_rts(bool asserted) {
    std::lock_guard<std::mutex> lk(g_link.lock);
    g_link.host_rts = asserted;
}

}  // extern "C"
