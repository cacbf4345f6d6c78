// UARTs USART0 (0x44000000), UART1 (0x45020000) and ULP UART (0x24041800): 16550-compatible blocks with a
// fractional divisor, 64-byte FIFOs, a DMA handshake and automatic RTS/CTS. One model, three instances.
//
// Notes (deviations from silicon):
// - 8N1 only: another LCR format, or a rate more than 3 % off the peer's, refuses the bytes (lost on
//   transmit, a framing error on receive) and reports a simulation error once per setting.
// - The reference clock is the core clock; SCLK selection and dividers are not modelled.
// - The receive trigger level is one byte; the character time-out (IIR 0xC) comes 4 character times after
//   the last received byte if the FIFO has not been read since.
// - USR.TFE means the transmit FIFO is empty; the byte in the shift register may still be on the line
//   (LSR.TEMT covers both). MSR shows CTS only, no delta bits.
// - DMASA re-evaluates the request lines; the lines are level signals (receive: FIFO not empty; transmit:
//   FIFO has room), so a request the firmware acknowledges comes back while its condition holds.
// - The PCLK gate must be on for any register access (strict mode).
//
// Implementation notes: the transmitter takes a byte from the FIFO into its shift register and delivers it
// to the endpoint one character time (10 bit times) later; with AFCE it starts a byte only while CTS is
// asserted. The receiver pulls at most one byte per character time from the endpoint while our RTS is
// asserted (with AFCE: MCR.RTS and a FIFO with room) and polls it every 32 character times when idle.
// Events carry no cancellation: each one re-checks its deadline and state when it fires.
#include "sim_models/uart.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "sim_models/udma.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_uart_regs.h"

namespace {

constexpr unsigned kNoDma = 0xFFFFu;
constexpr uint32_t kIdlePollCharacters = 32;
// A peer that says when it has bytes again is still polled this rarely, in case a word of it was missed.
constexpr uint32_t kNotifiedPollPerSecond = 10;
constexpr uint32_t kTimeoutCharacters = 4;
constexpr uint32_t kRateToleranceDivisor = 33;  // about 3 %

struct Fifo {
    uint8_t data[SimUartFifoDepth];
    uint32_t head;
    uint32_t count;
};

struct Port {
    const char* name;
    uint32_t base;
    int32_t irqn;
    unsigned dma_rx;
    unsigned dma_tx;
    unsigned gate_set;
    unsigned gate_bit;

    uint32_t dll, dlh, dlf, lcr, mcr, ier;
    bool fifo_enabled;
    bool dma_mode;
    uint32_t lsr_errors;
    Fifo rx, tx;

    bool shifting;
    uint8_t shifter;
    uint64_t tx_done_at;
    bool tx_event;

    uint64_t rx_next_at;
    uint64_t rx_last_at;
    uint64_t rx_event_at;  // when the live receiver event is due (while rx_event)
    bool rx_streaming;     // the last poll took a byte: the peer's next one follows back to back
    bool rx_event;
    bool rx_timeout;
    bool timeout_event;

    bool req_rx, req_tx;
    bool irq_line;
    bool rate_reported;
    uint32_t mismatches;

    bool attached;
    SimUartEndpoint endpoint;
};

Port g_ports[SimUartCount];

void port_init(Port* p, const char* name, uint32_t base, int32_t irqn, unsigned dma_rx, unsigned dma_tx,
               unsigned gate_set, unsigned gate_bit);
void port_soft_reset(Port* p);
uint32_t fifo_depth(const Port* p);
bool fifo_push(Fifo* f, uint8_t byte);
uint8_t fifo_pop(Fifo* f);
uint32_t port_divisor(const Port* p);
uint64_t port_char_cycles(const Port* p);
bool port_rate_matches(Port* p);
void port_report(Port* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool port_rts_asserted(const Port* p);
bool port_cts_asserted(const Port* p);
void port_tx_pump(Port* p);
void port_tx_event(void* context);
void port_schedule_tx(Port* p, uint64_t when);
void port_rx_event(void* context);
void port_schedule_rx(Port* p, uint64_t when);
void port_rx_accept(Port* p, uint8_t byte);
void port_timeout_event(void* context);
void port_update(Port* p);
uint32_t port_identity(const Port* p);
void port_irq_event(void* context);
void port_check_gate(const Port* p, uint32_t offset);
uint32_t uart_read(void* model, uint32_t offset, uint32_t size);
void uart_write(void* model, uint32_t offset, uint32_t value, uint32_t size);

void port_init(Port* p, const char* name, uint32_t base, int32_t irqn, unsigned dma_rx, unsigned dma_tx,
               unsigned gate_set, unsigned gate_bit) {
    *p = Port{};
    p->name = name;
    p->base = base;
    p->irqn = irqn;
    p->dma_rx = dma_rx;
    p->dma_tx = dma_tx;
    p->gate_set = gate_set;
    p->gate_bit = gate_bit;
    port_soft_reset(p);
}

// UART reset (SRR.UR): registers and FIFOs back to their reset values; the endpoint stays attached.
void port_soft_reset(Port* p) {
    p->dll = p->dlh = p->dlf = p->lcr = p->mcr = p->ier = 0;
    p->fifo_enabled = p->dma_mode = false;
    p->lsr_errors = 0;
    p->rx = Fifo{};
    p->tx = Fifo{};
    p->shifting = false;
    p->rx_timeout = false;
    p->rate_reported = false;
}

// Without FIFOs the holding registers are one byte deep.
uint32_t fifo_depth(const Port* p) {
    return p->fifo_enabled ? uint32_t(SimUartFifoDepth) : 1u;
}

bool fifo_push(Fifo* f, uint8_t byte) {
    if (f->count == SimUartFifoDepth) return false;
    f->data[(f->head + f->count) % SimUartFifoDepth] = byte;
    ++f->count;
    return true;
}

uint8_t fifo_pop(Fifo* f) {
    if (f->count == 0) return 0;
    const uint8_t byte = f->data[f->head];
    f->head = (f->head + 1) % SimUartFifoDepth;
    --f->count;
    return byte;
}

// The divisor in 1/64 units: DLL·64 + DLH·16384 + DLF.
uint32_t port_divisor(const Port* p) {
    return p->dll * 64u + p->dlh * 16384u + p->dlf;
}

// 10 bit times; a bit is 16 reference-clock cycles times divisor/64, so a character is 2.5·d core cycles.
uint64_t port_char_cycles(const Port* p) {
    const uint64_t d = port_divisor(p);
    const uint64_t cycles = (d * 10u + 3u) / 4u;
    return cycles == 0 ? 1 : cycles;
}

void port_report(Port* p, const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) n = 0;
    char line[320];
    const double ms =
        vcpu_core_clock() != 0 ? double(vcpu_cycles()) * 1000.0 / double(vcpu_core_clock()) : 0.0;
    const int m = snprintf(line, sizeof line, "kelu-sim: %s: %s (sim time %.3f ms)\n", p->name, text, ms);
    ssize_t written = write(STDERR_FILENO, line, size_t(m > 0 ? m : 0));
    (void)written;
}

// Whether the line settings agree with the peer's; reports a disagreement once per setting.
bool port_rate_matches(Port* p) {
    if (!p->attached || p->endpoint.baud == 0) return true;
    const uint32_t baud = sim_uart_baud(SimUartPort(p - g_ports));
    const uint32_t want = p->endpoint.baud;
    const uint32_t off = baud > want ? baud - want : want - baud;
    const bool ok = (p->lcr & ~UART_LCR_DLAB) == UART_LCR_8N1 && off <= want / kRateToleranceDivisor;
    if (!ok) {
        ++p->mismatches;
        if (!p->rate_reported) {
            port_report(p, "line set to %u baud, LCR 0x%02x; the peer runs 8N1 at %u baud: bytes refused",
                        unsigned(baud), unsigned(p->lcr), unsigned(want));
            p->rate_reported = true;
        }
    }
    return ok;
}

// Our RTS output: with automatic flow control it follows the FIFO's room.
bool port_rts_asserted(const Port* p) {
    if ((p->mcr & UART_MCR_RTS) == 0) return false;
    if ((p->mcr & UART_MCR_AFCE) == 0) return true;
    return p->rx.count < fifo_depth(p);
}

bool port_cts_asserted(const Port* p) {
    if (!p->attached) return false;
    return p->endpoint.peer_ready == nullptr || p->endpoint.peer_ready(p->endpoint.context);
}

void port_schedule_tx(Port* p, uint64_t when) {
    if (p->tx_event) return;
    p->tx_event = true;
    vcpu_event_at(when, port_tx_event, p);
}

void port_tx_event(void* context) {
    Port* p = static_cast<Port*>(context);
    p->tx_event = false;
    port_tx_pump(p);
}

// Finishes the byte on the line when its time has come and starts the next one.
void port_tx_pump(Port* p) {
    const uint64_t now = vcpu_event_time();
    uint64_t start = now;
    if (p->shifting) {
        if (now < p->tx_done_at) {
            port_schedule_tx(p, p->tx_done_at);
            return;
        }
        // Back to back: the next byte began when this one ended, however late the event fired.
        start = p->tx_done_at;
        p->shifting = false;
        if (p->attached && p->endpoint.tx_byte != nullptr && port_rate_matches(p))
            p->endpoint.tx_byte(p->endpoint.context, p->shifter);
        if (p->tx.count == 0 && p->attached && p->endpoint.tx_idle != nullptr)
            p->endpoint.tx_idle(p->endpoint.context);
    }
    if (p->tx.count != 0 && port_divisor(p) != 0) {
        if ((p->mcr & UART_MCR_AFCE) != 0 && !port_cts_asserted(p)) {
            port_schedule_tx(p, now + port_char_cycles(p) * 8u);
        } else {
            p->shifter = fifo_pop(&p->tx);
            p->shifting = true;
            p->tx_done_at = start + port_char_cycles(p);
            port_schedule_tx(p, p->tx_done_at);
        }
    }
    port_update(p);
}

// A sooner restart (a FIFO read that gives room again) replaces a later poll; the replaced event finds
// itself stale when it fires and does nothing.
void port_schedule_rx(Port* p, uint64_t when) {
    if (p->rx_event && p->rx_event_at <= when) return;
    p->rx_event = true;
    p->rx_event_at = when;
    vcpu_event_at(when, port_rx_event, p);
}

void port_rx_accept(Port* p, uint8_t byte) {
    if (!port_rate_matches(p)) {
        p->lsr_errors |= UART_LSR_FE;
    } else if (p->rx.count >= fifo_depth(p)) {
        p->lsr_errors |= UART_LSR_OE;
    } else {
        fifo_push(&p->rx, byte);
    }
    p->rx_last_at = vcpu_event_time();
    p->rx_timeout = false;
    if (!p->timeout_event) {
        p->timeout_event = true;
        vcpu_event_at(p->rx_last_at + port_char_cycles(p) * kTimeoutCharacters, port_timeout_event, p);
    }
}

// The receiver: one byte per character time from the endpoint while we may take it. While the peer streams,
// each byte starts when the previous one ended, however late the event fired (the host's clock may have
// run on while the simulator's thread waited for the CPU), so such a delay costs no line time: the bytes it
// held back arrive back to back, as they would have on the wire, until the FIFO's flow control stops them.
void port_rx_event(void* context) {
    Port* p = static_cast<Port*>(context);
    const uint64_t now = vcpu_event_time();
    if (!p->rx_event || now < p->rx_event_at) return;  // replaced by a sooner event
    p->rx_event = false;
    if (!p->attached || p->endpoint.rx_byte == nullptr || port_divisor(p) == 0) return;
    if (!sim_clocks_gate_is_on(p->gate_set, p->gate_bit)) return;  // closed: the next divisor restarts us
    if (now < p->rx_next_at) {
        port_schedule_rx(p, p->rx_next_at);
        return;
    }
    const uint64_t character = port_char_cycles(p);
    const bool may_send = !p->endpoint.honours_rts || port_rts_asserted(p);
    uint8_t byte = 0;
    if (may_send && p->endpoint.rx_byte(p->endpoint.context, &byte)) {
        const uint64_t start = p->rx_streaming ? p->rx_next_at : now;
        port_rx_accept(p, byte);
        p->rx_streaming = true;
        p->rx_next_at = start + character;
        port_schedule_rx(p, p->rx_next_at);
    } else {
        // Idle, or held off by our RTS (a read of the FIFO restarts us sooner, and so does a peer that
        // notifies: an idle core then has no deadline every few microseconds and can sleep).
        p->rx_streaming = false;
        const uint64_t idle = p->endpoint.notifies_rx && may_send ? vcpu_core_clock() / kNotifiedPollPerSecond
                                                                  : character * kIdlePollCharacters;
        port_schedule_rx(p, now + idle);
    }
    port_update(p);
}

void port_timeout_event(void* context) {
    Port* p = static_cast<Port*>(context);
    p->timeout_event = false;
    if (p->rx.count == 0) return;
    const uint64_t due = p->rx_last_at + port_char_cycles(p) * kTimeoutCharacters;
    if (vcpu_event_time() < due) {
        p->timeout_event = true;
        vcpu_event_at(due, port_timeout_event, p);
        return;
    }
    p->rx_timeout = true;
    port_update(p);
}

uint32_t port_identity(const Port* p) {
    if ((p->ier & UART_IER_ELSI) != 0 && p->lsr_errors != 0) return UART_IIR_ID_LINE_STATUS;
    if ((p->ier & UART_IER_ERBFI) != 0 && p->rx.count != 0)
        return p->rx_timeout ? UART_IIR_ID_CHAR_TIMEOUT : UART_IIR_ID_RX_DATA;
    if ((p->ier & UART_IER_ETBEI) != 0 && p->tx.count == 0) return UART_IIR_ID_THR_EMPTY;
    return UART_IIR_ID_NONE;
}

void port_irq_event(void* context) {
    Port* p = static_cast<Port*>(context);
    if (port_identity(p) != UART_IIR_ID_NONE) vcpu_irq_raise(p->irqn);
}

// Request lines and the interrupt line follow the state; both change only on a transition.
void port_update(Port* p) {
    const bool live = p->fifo_enabled;
    const bool rx = live && p->rx.count != 0;
    const bool tx = live && p->tx.count < fifo_depth(p);
    if (p->dma_rx != kNoDma && rx != p->req_rx) {
        p->req_rx = rx;
        sim_udma_request(p->dma_rx, rx);
    }
    if (p->dma_tx != kNoDma && tx != p->req_tx) {
        p->req_tx = tx;
        sim_udma_request(p->dma_tx, tx);
    }
    const bool irq = port_identity(p) != UART_IIR_ID_NONE;
    // Raised from an event so that the handler never runs inside a register access of this model.
    if (irq && !p->irq_line) vcpu_event_at(vcpu_event_time(), port_irq_event, p);
    p->irq_line = irq;
}

void port_check_gate(const Port* p, uint32_t offset) {
    if (!sim_clocks_gate_is_on(p->gate_set, p->gate_bit))
        sim_bus_fail(p->base + offset, "%s accessed with its PCLK gate off", p->name);
}

uint32_t uart_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    Port* p = static_cast<Port*>(model);
    port_check_gate(p, offset);
    const bool dlab = (p->lcr & UART_LCR_DLAB) != 0;
    switch (offset) {
        case UART_RBR: {
            if (dlab) return p->dll;
            const bool was_full = !port_rts_asserted(p);
            const uint8_t byte = fifo_pop(&p->rx);
            p->rx_timeout = false;
            if (was_full && port_rts_asserted(p)) port_schedule_rx(p, vcpu_event_time());
            port_update(p);
            return byte;
        }
        case UART_IER:
            return dlab ? p->dlh : p->ier;
        case UART_IIR:
            return (p->fifo_enabled ? UART_IIR_FIFOSE_MASK : 0u) | port_identity(p);
        case UART_LCR:
            return p->lcr;
        case UART_MCR:
            return p->mcr;
        case UART_LSR: {
            uint32_t lsr = p->lsr_errors;
            if (p->rx.count != 0) lsr |= UART_LSR_DR;
            if (p->tx.count == 0) lsr |= UART_LSR_THRE;
            if (p->tx.count == 0 && !p->shifting) lsr |= UART_LSR_TEMT;
            p->lsr_errors = 0;  // error bits clear on read
            port_update(p);
            return lsr;
        }
        case UART_MSR:
            return port_cts_asserted(p) ? UART_MSR_CTS : 0u;
        case UART_USR: {
            uint32_t usr = 0;
            if (p->shifting || p->tx.count != 0) usr |= UART_USR_BUSY;
            if (p->tx.count < fifo_depth(p)) usr |= UART_USR_TFNF;
            if (p->tx.count == 0) usr |= UART_USR_TFE;
            if (p->rx.count != 0) usr |= UART_USR_RFNE;
            if (p->rx.count >= fifo_depth(p)) usr |= UART_USR_RFF;
            return usr;
        }
        case UART_TFL:
            return p->tx.count;
        case UART_RFL:
            return p->rx.count;
        case UART_SFE:
            return p->fifo_enabled ? 1u : 0u;
        case UART_SRR:
        case UART_DMASA:
            return 0;
        case UART_DLF:
            return p->dlf;
        default:
            sim_bus_fail(p->base + offset, "read of an unmodelled %s register", p->name);
    }
}

void port_set_fifo_enable(Port* p, bool enabled) {
    if (enabled != p->fifo_enabled) {
        // Switching the FIFOs on or off empties them, as on a 16550.
        p->rx = Fifo{};
        p->tx = Fifo{};
    }
    p->fifo_enabled = enabled;
}

void port_write_fcr(Port* p, uint32_t value) {
    port_set_fifo_enable(p, (value & UART_FCR_FIFOE) != 0);
    p->dma_mode = (value & UART_FCR_DMAM) != 0;
    if ((value & UART_FCR_RFIFOR) != 0) p->rx = Fifo{};
    if ((value & UART_FCR_XFIFOR) != 0) p->tx = Fifo{};
}

void port_write_lcr(Port* p, uint32_t value) {
    const bool latch_closed = (p->lcr & UART_LCR_DLAB) != 0 && (value & UART_LCR_DLAB) == 0;
    p->lcr = value & 0xFFu;
    p->rate_reported = false;
    if (latch_closed) port_schedule_rx(p, vcpu_event_time());
}

void port_write_srr(Port* p, uint32_t value) {
    if ((value & UART_SRR_UR) != 0) port_soft_reset(p);
    if ((value & UART_SRR_RFR) != 0) {
        p->rx = Fifo{};
        p->rx_timeout = false;
    }
    if ((value & UART_SRR_XFR) != 0) p->tx = Fifo{};
}

void uart_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)size;
    Port* p = static_cast<Port*>(model);
    port_check_gate(p, offset);
    const bool dlab = (p->lcr & UART_LCR_DLAB) != 0;
    switch (offset) {
        case UART_THR:
            if (dlab) {
                p->dll = value & 0xFFu;
            } else if (p->tx.count < fifo_depth(p)) {
                fifo_push(&p->tx, uint8_t(value));
                port_tx_pump(p);
            }  // a write to a full FIFO is lost, as on the chip
            break;
        case UART_IER:
            if (dlab) {
                p->dlh = value & 0xFFu;
            } else {
                p->ier = value & 0x0Fu;
            }
            break;
        case UART_FCR:
            port_write_fcr(p, value);
            break;
        case UART_LCR:
            port_write_lcr(p, value);
            break;
        case UART_MCR:
            p->mcr = value & 0x3Fu;
            port_tx_pump(p);
            if (port_rts_asserted(p)) port_schedule_rx(p, vcpu_event_time());
            break;
        case UART_SRR:
            port_write_srr(p, value);
            break;
        case UART_SFE:
            port_set_fifo_enable(p, (value & 1u) != 0);
            break;
        case UART_DMASA:
            break;  // the request lines are levels: port_update below re-derives them
        case UART_DLF:
            p->dlf = value & UART_DLF_MASK;
            break;
        default:
            sim_bus_fail(p->base + offset, "write of an unmodelled %s register", p->name);
    }
    port_update(p);
}

Port* port_of(SimUartPort port) {
    if (unsigned(port) >= SimUartCount) sim_bus_fail(0, "no UART %d", int(port));
    return &g_ports[port];
}

}  // namespace

extern "C" {

void sim_uart_reset(void) {
    // Gates: USART1_PCLK (set 1 bit 0) clocks USART0, USART2_PCLK (set 1 bit 2) UART1, UlpPCLK_UART (ULP
    // gate register bit 9) the ULP UART.
    SimUartEndpoint kept[SimUartCount];
    bool attached[SimUartCount];
    for (unsigned i = 0; i < SimUartCount; ++i) {
        kept[i] = g_ports[i].endpoint;
        attached[i] = g_ports[i].attached;
    }
    port_init(&g_ports[SimUartUsart0], "USART0", UART_USART0_BASE, 38, 24, 25, 1, 0);
    port_init(&g_ports[SimUartUart1], "UART1", UART_UART1_BASE, 39, 26, 27, 1, 2);
    port_init(&g_ports[SimUartUlp], "ULP UART", UART_ULPUART_BASE, 12, kNoDma, kNoDma, 4, 9);
    for (unsigned i = 0; i < SimUartCount; ++i) {
        g_ports[i].endpoint = kept[i];
        g_ports[i].attached = attached[i];
    }
}

void sim_uart_map(void) {
    for (unsigned i = 0; i < SimUartCount; ++i) {
        Port* p = &g_ports[i];
        // 32-bit for the core; the DMA controller moves single bytes to and from RBR/THR.
        const SimBusRegion region = {p->name,   p->base,    0x100, SimBusWidth8 | SimBusWidth32,
                                     uart_read, uart_write, p};
        sim_bus_map(&region);
    }
}

void sim_uart_attach(SimUartPort port, const SimUartEndpoint* endpoint) {
    Port* p = port_of(port);
    p->attached = endpoint != nullptr;
    p->endpoint = endpoint != nullptr ? *endpoint : SimUartEndpoint{};
}

bool sim_uart_rts_level(SimUartPort port) {
    return !port_rts_asserted(port_of(port));
}

bool sim_uart_cts_level(SimUartPort port) {
    return !port_cts_asserted(port_of(port));
}

uint32_t sim_uart_baud(SimUartPort port) {
    const Port* p = port_of(port);
    const uint32_t d = port_divisor(p);
    if (d == 0) return 0;
    return uint32_t(uint64_t(vcpu_core_clock()) * 4u / d);
}

static void port_rx_ready_event(void* context) {
    Port* p = static_cast<Port*>(context);
    port_schedule_rx(p, vcpu_event_time());
}

void sim_uart_rx_ready(SimUartPort port) {
    vcpu_event_post(port_rx_ready_event, port_of(port));
}

void sim_uart_inject_rx(SimUartPort port, const uint8_t* data, size_t size) {
    Port* p = port_of(port);
    for (size_t i = 0; i < size; ++i) {
        if (p->rx.count >= fifo_depth(p)) {
            p->lsr_errors |= UART_LSR_OE;
        } else {
            fifo_push(&p->rx, data[i]);
        }
    }
    p->rx_last_at = vcpu_event_time();
    p->rx_timeout = false;
    if (!p->timeout_event && p->rx.count != 0) {
        p->timeout_event = true;
        vcpu_event_at(p->rx_last_at + port_char_cycles(p) * kTimeoutCharacters, port_timeout_event, p);
    }
    port_update(p);
}

void sim_uart_inject_line_status(SimUartPort port, uint32_t lsr_bits) {
    Port* p = port_of(port);
    p->lsr_errors |= lsr_bits & UART_LSR_ERRORS;
    port_update(p);
}

uint32_t sim_uart_mismatch_count(SimUartPort port) {
    return port_of(port)->mismatches;
}

}  // extern "C"
