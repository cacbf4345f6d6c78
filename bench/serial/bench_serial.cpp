// Throughput of the link port in the model: 1024-byte blocks through USART0 at 11,250,000 baud, whose line
// carries at most 1,125,000 bytes/s (10 bits a character), by DMA (transmit and receive) and by polled
// transmit, through the link endpoint's socket to a host client that reads, or writes, as fast as it can.
//
// Each run moves a fixed amount and counts from the first block to the last byte at the far end, on both
// clocks: sim_Bps in simulated time, wall_Bps in the host's, and each as a ratio to the line's 1,125,000.
// Paced time (kelu-sim's own) follows the host's clock; stepped time jumps whenever the core is idle, so
// there the simulated figure says how the model behaves when its time runs free against a host peer, and
// the wall-clock figure what the model and the socket can carry at most.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel.h"
#include "serial_board.h"
#include "sim_endpoints/endpoints.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_serial.h"
#include "vorn_semaphore.h"
#include "vorn_test.h"

namespace {

constexpr uint32_t kLinkBaud = 11250000;
constexpr double kLineBytesPerSecond = kLinkBaud / 10.0;
constexpr size_t kBlock = VORN_HAL_SERIAL_DMA_MAX;
constexpr int64_t kBlocksPerRun = 512;             // 512 KiB a run
constexpr std::chrono::seconds kDrainLimit{10};    // for the far end to see the last byte
constexpr std::chrono::seconds kPresenceLimit{5};  // for the endpoint to accept the client

enum class Direction { ToHost, FromHost };
enum class Path { Dma, Polled };

// A byte's value from its offset in the stream; the block number goes in, so a lost or repeated block shows.
uint8_t pattern(uint64_t offset) {
    return uint8_t(offset * 7u + (offset / kBlock) * 31u + 1u);
}

// The host end: reads and checks, or writes, as fast as the socket lets it.
struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> corrupt{0};
};

void client_read(Client* client) {
    uint8_t buffer[16384];
    uint64_t offset = 0;
    while (!client->stop.load()) {
        pollfd fd = {client->fd, POLLIN, 0};
        if (poll(&fd, 1, 10) <= 0) continue;
        const ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        uint64_t bad = 0;
        for (ssize_t i = 0; i < n; ++i) bad += buffer[i] != pattern(offset + uint64_t(i)) ? 1u : 0u;
        offset += uint64_t(n);
        client->corrupt += bad;
        client->received = offset;
    }
}

void client_write(Client* client) {
    uint8_t buffer[16384];
    uint64_t offset = 0;
    while (!client->stop.load() && !client->go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!client->stop.load()) {
        for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = pattern(offset + i);
        size_t done = 0;
        while (done < sizeof buffer && !client->stop.load()) {
            pollfd fd = {client->fd, POLLOUT, 0};
            if (poll(&fd, 1, 10) <= 0) continue;
            const ssize_t n = send(client->fd, buffer + done, sizeof buffer - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += size_t(n);
        }
        offset += done;
    }
}

bool client_start(Client* client, const char* path, Direction direction) {
    client->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (client->fd < 0) return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    client->thread = std::thread(direction == Direction::ToHost ? client_read : client_write, client);
    return true;
}

void client_stop(Client* client) {
    client->stop = true;
    if (client->thread.joinable()) client->thread.join();
    if (client->fd >= 0) close(client->fd);
}

struct Run {
    benchmark::State* state;
    Direction direction;
    Path path;
    Client* client;
    VornSemaphore* done;
    uint8_t block[kBlock];
    // Results, read by the host once the run is over.
    bool ok;
    const char* error;
    uint64_t bytes;
    uint64_t corrupt;
    uint64_t cycles;
    double wall_seconds;
};

Run g_run;
VornHalSerialHandle g_usart0 = {VornHalSerialIdUsart0, true};

void block_done(VornHalSerialHandle*, uint32_t, void*) {
    vorn_semaphore_release(g_run.done);
}

// Waits for fn() on the host's clock: stepped time would let a simulated limit pass at once.
template <typename Fn>
bool wait_on_host_clock(Fn fn, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fn()) {
        if (std::chrono::steady_clock::now() > until) return false;
        vorn_delay_ms(1);
    }
    return true;
}

void run_open_port(VornHalSerialHandle* h) {
    serial_board_reset();
    vorn_hal_serial_init(h, kLinkBaud);
    vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
    vorn_hal_serial_set_tx_callback(h, block_done, nullptr);
    vorn_hal_serial_dma_init(h);
    vorn_hal_serial_set_rx_callback(h, block_done, nullptr);
}

// One block to the host; the buffer is refilled only after the previous block has left it.
void run_send_block(VornHalSerialHandle* h, uint64_t offset) {
    for (size_t i = 0; i < kBlock; ++i) g_run.block[i] = pattern(offset + i);
    if (g_run.path == Path::Polled) {
        vorn_hal_serial_tx(h, g_run.block, kBlock, VornWaitForever);
        return;
    }
    vorn_hal_serial_dma_tx(h, g_run.block, kBlock);
    vorn_semaphore_acquire(g_run.done, VornWaitForever);
}

void run_receive_block(VornHalSerialHandle* h, uint64_t offset) {
    vorn_hal_serial_dma_rx_start(h, g_run.block, kBlock);
    vorn_semaphore_acquire(g_run.done, VornWaitForever);
    for (size_t i = 0; i < kBlock; ++i) g_run.corrupt += g_run.block[i] != pattern(offset + i) ? 1u : 0u;
}

// The measured part: from the first block to the last byte at the far end.
void run_blocks(VornHalSerialHandle* h) {
    if (!wait_on_host_clock([h] { return !vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts); },
                            kPresenceLimit)) {
        g_run.error = "the client never showed on CTS";
        return;
    }
    Client* client = g_run.client;
    client->go = true;
    const uint64_t start_cycles = vcpu_cycles();
    const auto start_wall = std::chrono::steady_clock::now();
    uint64_t offset = 0;
    for (auto _ : *g_run.state) {
        if (g_run.direction == Direction::ToHost) {
            run_send_block(h, offset);
        } else {
            run_receive_block(h, offset);
        }
        offset += kBlock;
    }
    if (g_run.direction == Direction::ToHost &&
        !wait_on_host_clock([client, offset] { return client->received.load() >= offset; }, kDrainLimit)) {
        g_run.error = "the client did not receive every byte";
        return;
    }
    g_run.cycles = vcpu_cycles() - start_cycles;
    g_run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_wall).count();
    g_run.bytes = offset;
    if (g_run.direction == Direction::ToHost) g_run.corrupt = client->corrupt.load();
    g_run.ok = true;
}

void run_body() {
    VornHalSerialHandle* h = &g_usart0;
    g_run.done = vorn_semaphore_alloc(1, 0);
    run_open_port(h);
    run_blocks(h);
    // The port's state outlives the virtual CPU: the next run opens it again.
    vorn_hal_serial_deinit(h);
    vorn_semaphore_free(g_run.done);
}

void link_throughput(benchmark::State& state, Direction direction, Path path) {
    char socket_path[sizeof(sockaddr_un::sun_path)];
    snprintf(socket_path, sizeof socket_path, "/tmp/kelu-bench-serial-%d.sock", int(getpid()));
    if (!sim_endpoint_link_open(socket_path)) {
        state.SkipWithError("cannot open the link socket");
        return;
    }
    Client client;
    if (!client_start(&client, socket_path, direction)) {
        client_stop(&client);
        sim_endpoint_link_close();
        state.SkipWithError("cannot connect to the link socket");
        return;
    }
    g_run.state = &state;
    g_run.direction = direction;
    g_run.path = path;
    g_run.client = &client;
    g_run.ok = false;
    g_run.error = "the run did not finish";
    g_run.corrupt = 0;
    VornTestOptions options;
    options.stepped = state.range(0) != 0;
    vorn_test_run(run_body, options);
    client_stop(&client);
    sim_endpoint_link_close();
    if (!g_run.ok) {
        state.SkipWithError(g_run.error);
        return;
    }
    if (g_run.corrupt != 0) {
        state.SkipWithError("bytes arrived corrupted, lost or out of order");
        return;
    }
    const double sim_seconds = double(g_run.cycles) / double(vcpu_core_clock());
    const double sim_rate = double(g_run.bytes) / sim_seconds;
    const double wall_rate = double(g_run.bytes) / g_run.wall_seconds;
    state.counters["sim_Bps"] = sim_rate;
    state.counters["wall_Bps"] = wall_rate;
    state.counters["sim_ratio"] = sim_rate / kLineBytesPerSecond;
    state.counters["wall_ratio"] = wall_rate / kLineBytesPerSecond;
}

void link_dma_tx(benchmark::State& state) {
    link_throughput(state, Direction::ToHost, Path::Dma);
}

void link_dma_rx(benchmark::State& state) {
    link_throughput(state, Direction::FromHost, Path::Dma);
}

void link_polled_tx(benchmark::State& state) {
    link_throughput(state, Direction::ToHost, Path::Polled);
}

}  // namespace

BENCHMARK(link_dma_tx)->ArgName("stepped")->Arg(0)->Arg(1)->Iterations(kBlocksPerRun)->UseRealTime();
BENCHMARK(link_dma_rx)->ArgName("stepped")->Arg(0)->Arg(1)->Iterations(kBlocksPerRun)->UseRealTime();
BENCHMARK(link_polled_tx)->ArgName("stepped")->Arg(0)->Arg(1)->Iterations(kBlocksPerRun)->UseRealTime();

BENCHMARK_MAIN();
