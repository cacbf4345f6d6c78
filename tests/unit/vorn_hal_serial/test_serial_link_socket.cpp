// The link port's socket: the host's presence on CTS, frames both ways, and each side held back by the
// other's flow control. Paced time, since the socket's peer runs on the host's clock.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "kernel.h"
#include "serial_board.h"
#include "sim_endpoints/endpoints.h"
#include "vorn_hal_serial.h"
#include "vorn_test.h"

namespace {

VornHalSerialHandle g_usart0 = {VornHalSerialIdUsart0, true};
char g_path[108];
volatile uint32_t g_tx_done, g_rx_done;
uint8_t g_out[1024];
uint8_t g_in[1024];
uint8_t g_client_got[8 * 1024];
uint8_t g_client_data[8 * 1024];

void tx_done(VornHalSerialHandle*, VornHalSerialTxEvent, void*) {
    g_tx_done = g_tx_done + 1;
}

void rx_done(VornHalSerialHandle*, VornHalSerialRxEvent, void*) {
    g_rx_done = g_rx_done + 1;
}

int client_connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, g_path);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Reads what is there into g_client_got from offset; returns the new total.
size_t client_read(int fd, size_t total) {
    for (;;) {
        const ssize_t n = recv(fd, g_client_got + total, sizeof g_client_got - total, 0);
        if (n <= 0) return total;
        total += size_t(n);
    }
}

TEST(SerialLinkSocket, PresenceFramesAndBackPressure) {
    snprintf(g_path, sizeof g_path, "/tmp/kelu-link-test-%d.sock", int(getpid()));
    ASSERT_TRUE(sim_endpoint_link_open(g_path));
    VornTestOptions options;
    options.stepped = false;
    vorn_test_run(
        [] {
            serial_board_reset();
            VornHalSerialHandle* h = &g_usart0;
            vorn_hal_serial_init(h, 11250000);
            vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
            vorn_hal_serial_set_tx_callback(h, tx_done, nullptr);
            vorn_hal_serial_dma_init(h);
            vorn_hal_serial_set_rx_callback(h, rx_done, nullptr);

            // No host: CTS high. A client connects: CTS goes low.
            EXPECT_TRUE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));
            const int fd = client_connect();
            for (int i = 0; i < 500 && vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts); ++i)
                vorn_delay_ms(1);
            EXPECT_FALSE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));

            // The client does not read: frames go out until the socket's buffers are full, then the
            // transmitter stalls on CTS.
            uint32_t sent = 0;
            for (; sent < 8; ++sent) {
                memset(g_out, int('a' + sent), sizeof g_out);
                const uint32_t before = g_tx_done;
                vorn_hal_serial_dma_tx(h, g_out, sizeof g_out);
                int waited = 0;
                while (g_tx_done == before && waited < 50) {
                    vorn_delay_ms(1);
                    ++waited;
                }
                if (g_tx_done == before) break;
            }
            EXPECT_LT(sent, 8u) << "the transmitter never stalled";
            // Reading releases it; every byte of every frame arrives in order.
            size_t got = 0;
            const size_t expect = size_t(sent + 1) * 1024;
            for (int i = 0; i < 2000 && got < expect; ++i) {
                got = client_read(fd, got);
                vorn_delay_ms(1);
            }
            ASSERT_EQ(got, expect);
            for (size_t i = 0; i < got; ++i) ASSERT_EQ(g_client_got[i], uint8_t('a' + i / 1024)) << i;

            // The firmware arms no receive: the client's writes stall after a few KiB.
            for (size_t i = 0; i < sizeof g_client_data; ++i) g_client_data[i] = uint8_t(i * 13 + 1);
            size_t written = 0;
            for (int i = 0; i < 100; ++i) {
                const ssize_t n =
                    send(fd, g_client_data + written, sizeof g_client_data - written, MSG_NOSIGNAL);
                if (n > 0) written += size_t(n);
                vorn_delay_ms(1);
            }
            EXPECT_LT(written, sizeof g_client_data) << "the client's writes never stalled";
            // Receiving frame by frame takes everything, in order.
            for (size_t frame = 0; frame < sizeof g_client_data / 1024; ++frame) {
                const uint32_t before = g_rx_done;
                vorn_hal_serial_dma_rx_start(h, g_in, sizeof g_in);
                for (int i = 0; i < 2000 && g_rx_done == before; ++i) {
                    const ssize_t n =
                        send(fd, g_client_data + written, sizeof g_client_data - written, MSG_NOSIGNAL);
                    if (n > 0) written += size_t(n);
                    vorn_delay_ms(1);
                }
                ASSERT_EQ(g_rx_done, before + 1) << "frame " << frame;
                ASSERT_EQ(memcmp(g_in, g_client_data + frame * 1024, 1024), 0) << "frame " << frame;
            }
            close(fd);
            for (int i = 0; i < 500 && !vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts); ++i)
                vorn_delay_ms(1);
            EXPECT_TRUE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));
            vorn_hal_serial_deinit(h);
        },
        options);
    sim_endpoint_link_close();
}

}  // namespace
