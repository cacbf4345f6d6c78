#pragma once

// The board as the serial tests need it, and a scripted peer on a UART's lines.

#include <stddef.h>
#include <stdint.h>

#include "sim_models/uart.h"

/** Maps the board's models with the UARTs and pins (from the test thread); endpoints stay attached. */
void serial_board_reset(void);

/** A peer that records what it receives (with the cycle of each byte) and sends a script. */
struct SerialPeer {
    static constexpr size_t kCapacity = 8192;
    uint8_t received[kCapacity];
    uint64_t received_at[kCapacity];
    size_t received_count;
    uint8_t script[kCapacity];
    size_t script_size;
    size_t script_sent;
    bool ready;  // our CTS
};

/** Attaches a fresh peer at baud to port; the peer honours RTS when rts is set. */
SerialPeer* serial_peer_attach(SimUartPort port, uint32_t baud, bool rts);
void serial_peer_send(SerialPeer* peer, const uint8_t* data, size_t size);
