// The board's three UARTs (USART0, UART1, ULP UART): peripheral interface for the endpoints that sit on
// their lines, and a test interface.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimUartUsart0 = 0,
    SimUartUart1 = 1,
    SimUartUlp = 2,
    SimUartCount = 3,
} SimUartPort;

/** Depth of each receive and transmit FIFO. */
enum { SimUartFifoDepth = 64 };

/** What sits on the other end of a port's lines. Callbacks run in model code (a bus access or a virtual-CPU
 * event) and must not block; any of them may be null. */
typedef struct {
    /** A byte has left our transmitter (its stop bit is over). */
    void (*tx_byte)(void* context, uint8_t byte);
    /** The transmitter has finished its last byte and its FIFO is empty: nothing follows for now. A peer
     * that gathers bytes for its host passes them on here. */
    void (*tx_idle)(void* context);
    /** The peer's RTS, our CTS input: true while the peer takes bytes. Asked before each byte when automatic
     * flow control is on. Null: always asserted. */
    bool (*peer_ready)(void* context);
    /** The next byte the peer sends, false when it has none. Asked only while our RTS is asserted when the
     * peer honours it, at most one byte per character time. */
    bool (*rx_byte)(void* context, uint8_t* byte);
    /** The peer's line rate (8N1); bytes at another rate or format are refused. 0: any. */
    uint32_t baud;
    /** The peer waits for our RTS (otherwise it sends regardless, and a full FIFO overruns). */
    bool honours_rts;
    /** The peer calls sim_uart_rx_ready once it has a byte again after rx_byte found none, so an idle
     * receiver need not poll it (otherwise it polls every 32 character times). */
    bool notifies_rx;
    void* context;
} SimUartEndpoint;

void sim_uart_reset(void);
void sim_uart_map(void);

/** Puts an endpoint on a port's lines (copied), or none (null): transmitted bytes are lost. */
void sim_uart_attach(SimUartPort port, const SimUartEndpoint* endpoint);

/** Line levels as the pins carry them (true = high). RTS and CTS are active low. */
bool sim_uart_rts_level(SimUartPort port);
bool sim_uart_cts_level(SimUartPort port);

/** The programmed rate from the divisor and the reference clock (the core clock), 0 without a divisor. */
uint32_t sim_uart_baud(SimUartPort port);

/** From any thread: the port's peer has bytes for it again (peers with notifies_rx). */
void sim_uart_rx_ready(SimUartPort port);

/** Tests: bytes into the receive FIFO at once (overrun past its depth), and line-status error bits. */
void sim_uart_inject_rx(SimUartPort port, const uint8_t* data, size_t size);
void sim_uart_inject_line_status(SimUartPort port, uint32_t lsr_bits);

/** Bytes refused for a rate or format mismatch since reset (transmit plus receive). */
uint32_t sim_uart_mismatch_count(SimUartPort port);

#ifdef __cplusplus
}
#endif
