/*
 * Gives the serial tests a scripted peer per simulated UART port, held in a static array.
 * Attaching passes the UART model three callbacks with the peer as their context: sent bytes land
 * in its record, and script bytes are handed out when the model asks. Tests reset the board,
 * attach, then queue script bytes.
 */
#include "serial_board.h"

#include <string.h>

#include "hal_board.h"
#include "sim_models/board.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_dma.h"
#include "vorn_hal_sim.h"
#include "vcpu/vcpu.h"

namespace {

SerialPeer g_peers[SimUartCount];

void peer_tx_byte(void* context, uint8_t byte) {
    SerialPeer* peer = static_cast<SerialPeer*>(context);
    // Once 8192 bytes are recorded, further ones are dropped and the count stays put.
    if (peer->received_count == SerialPeer::kCapacity) return;
    peer->received_at[peer->received_count] = vcpu_cycles();
    peer->received[peer->received_count++] = byte;
}

bool peer_ready(void* context) {
    return static_cast<SerialPeer*>(context)->ready;
}

bool peer_rx_byte(void* context, uint8_t* byte) {
    SerialPeer* peer = static_cast<SerialPeer*>(context);
    // Having caught up is not final: a later serial_peer_send moves script_size on and sending
    // resumes.
    if (peer->script_sent == peer->script_size) return false;
    *byte = peer->script[peer->script_sent++];
    return true;
}

}  // namespace

void serial_board_reset(void) {
    hal_board_reset();
    vorn_hal_dma_init_early();
    // The pin blocks' clocks, as the early start-up leaves them.
    vorn_hal_bus_enable(VornHalBusEGPIO_CLK);
    vorn_hal_bus_enable(VornHalBusUlpEGPIO_CLK_EN);
}

SerialPeer* serial_peer_attach(SimUartPort port, uint32_t baud, bool rts) {
    SerialPeer* peer = &g_peers[port];
    // Attaching a port again empties the same peer, so an older pointer to it sees the fresh
    // state.
    memset(peer, 0, sizeof *peer);
    peer->ready = true;
    SimUartEndpoint endpoint = {};
    endpoint.tx_byte = peer_tx_byte;
    endpoint.peer_ready = peer_ready;
    endpoint.rx_byte = peer_rx_byte;
    endpoint.baud = baud;
    endpoint.honours_rts = rts;
    endpoint.context = peer;
    sim_uart_attach(port, &endpoint);
    return peer;
}

void serial_peer_send(SerialPeer* peer, const uint8_t* data, size_t size) {
    memcpy(peer->script + peer->script_size, data, size);
    peer->script_size += size;
}
