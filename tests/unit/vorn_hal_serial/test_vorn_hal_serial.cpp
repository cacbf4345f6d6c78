// The serial ports against the UART model: divisors, polled and DMA transfers, flow control, time-outs,
// the misuse checks and the receive-interrupt handler.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base.h"
#include "kernel.h"
#include "serial_board.h"
#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_serial.h"
#include "vorn_hal_uart_regs.h"
#include "vorn_test.h"

namespace {

// Indexed by port id: entry i carries id i, which is why the tests use both the id names and plain
// 0, 1 and 2.
VornHalSerialHandle g_handles[VornHalSerialIdMax] = {{0, true}, {1, true}, {2, true}};

// Waits in simulated time until cond holds or ms pass.
template <typename Cond>
bool wait_for(Cond cond, uint32_t ms) {
    // The condition is tested before each 1 ms delay, so one that already holds costs no time. It
    // is evaluated once more on return, which catches a change during the last delay and means it
    // runs again after success; a condition with side effects has to tolerate that.
    for (uint32_t i = 0; i < ms && !cond(); ++i) vorn_delay_ms(1);
    return cond();
}

TEST(VornHalSerial, DivisorTable) {
    struct Case {
        uint32_t baud, dll, dlh, dlf;
    };
    // The divisor is 11250000 / baud, its whole part split over DLL and DLH and its fraction held
    // in DLF as 64ths. For 115200 that is 97.65625, so DLL is 97, DLH is 0 and DLF is 0.65625 * 64
    // = 42. For 9600 it is 1171.875: 1171 = 4 * 256 + 147, and 0.875 * 64 = 56.
    static const Case cases[] = {
        {11250000, 1, 0, 0}, {4000000, 2, 0, 52}, {230400, 48, 0, 53},
        {115200, 97, 0, 42}, {9600, 147, 4, 56},
    };
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUart1];
        vorn_hal_serial_init(h, 115200);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.baud);
            sim_bus_trace_begin();
            vorn_hal_serial_set_baud_rate(h, c.baud);
            sim_bus_trace_end();
            // The order matters: on a 16550-style UART the divisor latches share addresses with
            // other registers and are reachable while DLAB is set. The last LCR write clears DLAB
            // again and restores the 8N1 frame; without it later data accesses would hit the
            // divisor.
            const uint32_t expect[][2] = {{UART_LCR, UART_LCR_DLAB},
                                          {UART_DLL, c.dll},
                                          {UART_DLH, c.dlh},
                                          {UART_DLF, c.dlf},
                                          {UART_LCR, UART_LCR_8N1}};
            // The trace holds reads as well as writes, so a count of five also rules out a
            // read-modify-write of LCR.
            ASSERT_EQ(sim_bus_trace_count(), 5u);
            for (size_t i = 0; i < 5; ++i) {
                const SimBusAccess* a = sim_bus_trace_get(i);
                EXPECT_TRUE(a->write);
                EXPECT_EQ(a->address, UART_UART1_BASE + expect[i][0]);
                EXPECT_EQ(a->value, expect[i][1]);
            }
            // The model's rate from the same divisor is within the fraction's rounding.
            const double rate = sim_uart_baud(SimUartUart1);
            EXPECT_NEAR(rate / c.baud, 1.0, 0.01);
        }
        // Both ends of the range are inclusive: 9600 and 11250000 pass, one baud beyond either is
        // refused.
        EXPECT_TRUE(vorn_hal_serial_is_baud_rate_supported(h, 9600));
        EXPECT_TRUE(vorn_hal_serial_is_baud_rate_supported(h, 11250000));
        EXPECT_FALSE(vorn_hal_serial_is_baud_rate_supported(h, 9599));
        EXPECT_FALSE(vorn_hal_serial_is_baud_rate_supported(h, 11250001));
        vorn_hal_serial_deinit(h);
    });
}

// Each port sends and receives polled at its own rate, one character time (10 bits) per byte on the line.
TEST(VornHalSerial, PolledTransmitAndReceiveOnEachPort) {
    struct Case {
        VornHalSerialId id;
        uint32_t baud;
    };
    static const Case cases[] = {
        {VornHalSerialIdUsart0, 11250000}, {VornHalSerialIdUart1, 115200}, {VornHalSerialIdUlpuart, 230400}};
    vorn_test_run([] {
        serial_board_reset();
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.id));
            VornHalSerialHandle* h = &g_handles[c.id];
            // The cast relies on serial ids and the model's port numbers agreeing. The peer
            // expects the same rate as the port and, with the last argument false, ignores RTS.
            SerialPeer* peer = serial_peer_attach(SimUartPort(c.id), c.baud, false);
            vorn_hal_serial_init(h, c.baud);
            const std::string text =
                "The quick brown fox jumps over the lazy dog, twice over: 0123456789 ABCDEFGHIJ";
            EXPECT_EQ(vorn_hal_serial_tx(h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000),
                      text.size());
            EXPECT_TRUE(vorn_hal_serial_tx_wait_complete(h, 1000));
            // Completion on the port's side is checked first, then the peer gets its own wait, so
            // the test does not depend on both happening at the same instant.
            ASSERT_TRUE(wait_for([&] { return peer->received_count == text.size(); }, 100));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(peer->received), peer->received_count), text);
            // Core cycles for one 10-bit character (start, eight data, stop), the unit in which
            // the peer stamps its bytes.
            const uint64_t character = uint64_t(vcpu_core_clock()) * 10u / c.baud;
            // Never faster than the line, and exactly its rate where the core outpaces it (the slow ports).
            const double span = double(peer->received_at[text.size() - 1] - peer->received_at[0]);
            // The first and last stamps enclose one character time fewer than there are bytes: 78
            // characters give 77 intervals.
            const double per_byte = span / double(text.size() - 1);
            EXPECT_GE(per_byte, double(character) * 0.999);
            // At 11250000 baud the polling loop may leave gaps between bytes, so that port is held
            // to the lower bound alone.
            if (c.baud <= 230400) {
                EXPECT_NEAR(per_byte / double(character), 1.0, 0.001);
            }

            // A zero byte, 0xFF and a line end are included, so a receive path that stops at zero
            // or translates line ends would fail the comparison.
            const uint8_t reply[] = {0x00, 0x55, 0xAA, 0xFF, '\r', '\n'};
            serial_peer_send(peer, reply, sizeof reply);
            std::vector<uint8_t> got;
            // The condition itself drains the port into got, which keeps growing from one poll to
            // the next until the six bytes are there.
            ASSERT_TRUE(wait_for(
                [&] {
                    while (vorn_hal_serial_rx_available(h)) got.push_back(vorn_hal_serial_rx(h));
                    return got.size() == sizeof reply;
                },
                100));
            EXPECT_EQ(memcmp(got.data(), reply, sizeof reply), 0);
            vorn_hal_serial_deinit(h);
        }
    });
}

// A wrong divisor is caught at the line: the peer gets nothing and the model counts the refusals.
TEST(VornHalSerial, WrongRateIsRefusedAtThePeer) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUlpuart];
        // The peer listens at 230400 while the port is opened at 115200, so the two ends disagree
        // from the first bit.
        SerialPeer* peer = serial_peer_attach(SimUartUlp, 230400, false);
        vorn_hal_serial_init(h, 115200);
        // sizeof takes in the terminating zero, so eight bytes are sent.
        const uint8_t text[] = "garbled";
        vorn_hal_serial_tx(h, text, sizeof text, 100);
        // Refusal at the far end does not hold up the transmitter: without flow control it still
        // drains and reports completion.
        EXPECT_TRUE(vorn_hal_serial_tx_wait_complete(h, 100));
        // Eight characters at 115200 baud last about 0.7 ms, so after 2 ms anything the peer was
        // going to accept would have arrived.
        vorn_delay_ms(2);
        EXPECT_EQ(peer->received_count, 0u);
        EXPECT_GT(sim_uart_mismatch_count(SimUartUlp), 0u);
        vorn_hal_serial_deinit(h);
    });
}

TEST(VornHalSerial, TransmitTimeouts) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUsart0];
        // The peer's ready flag drives CTS, and with hardware flow control on, that flag is what
        // stops and releases the transmitter below.
        SerialPeer* peer = serial_peer_attach(SimUartUsart0, 11250000, true);
        vorn_hal_serial_init(h, 11250000);
        vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
        static uint8_t block[200];
        memset(block, 'x', sizeof block);
        // The deadline of 0 has passed before the first byte, and an empty FIFO does not change that.
        EXPECT_EQ(vorn_hal_serial_tx(h, block, sizeof block, 0), 0u);
        EXPECT_FALSE(vorn_hal_serial_tx_wait_complete(h, 0));
        // Long and unlimited waits on an empty FIFO return at once instead of overflowing the deadline.
        EXPECT_TRUE(vorn_hal_serial_tx_wait_complete(h, VornWaitForever));
        EXPECT_TRUE(vorn_hal_serial_tx_wait_complete(h, 30000));
        // The host holds CTS: the FIFO fills and stays full, 5 ms give back the partial count.
        peer->ready = false;
        // Of the 200 bytes just one FIFO's worth is accepted. The return value counts bytes
        // written to the FIFO, not bytes that reached the peer.
        EXPECT_EQ(vorn_hal_serial_tx(h, block, sizeof block, 5), size_t(SimUartFifoDepth));
        // With CTS held the FIFO cannot empty, so the wait has to end by its 5 ms deadline.
        EXPECT_FALSE(vorn_hal_serial_tx_wait_complete(h, 5));
        EXPECT_EQ(peer->received_count, 0u);
        // Released, an unlimited transmit writes everything through the slow FIFO.
        peer->ready = true;
        EXPECT_EQ(vorn_hal_serial_tx(h, block, sizeof block, VornWaitForever), sizeof block);
        EXPECT_TRUE(vorn_hal_serial_tx_wait_complete(h, 100));
        // The bytes accepted by the timed-out call were not withdrawn. They leave first once CTS
        // is released, so the total is the FIFO depth plus the 200 of the second call.
        EXPECT_TRUE(wait_for([&] { return peer->received_count == SimUartFifoDepth + sizeof block; }, 10));
        vorn_hal_serial_deinit(h);
    });
}

// Filled by the DMA callbacks and polled by the test. The counters are volatile so that each poll
// reads them afresh; the handle and event fields keep the values of the latest callback.
struct DmaDone {
    volatile uint32_t tx_events;
    volatile uint32_t rx_events;
    VornHalSerialHandle* tx_handle;
    VornHalSerialHandle* rx_handle;
    uint32_t tx_event, rx_event;
};
DmaDone g_dma;

void dma_tx_done(VornHalSerialHandle* handle, VornHalSerialTxEvent event, void* context) {
    DmaDone* d = static_cast<DmaDone*>(context);
    d->tx_handle = handle;
    d->tx_event = event;
    // Counted after the handle and event are stored, since the test polls the counter and looks at
    // the other fields once it has moved.
    d->tx_events = d->tx_events + 1;
}

void dma_rx_done(VornHalSerialHandle* handle, VornHalSerialRxEvent event, void* context) {
    DmaDone* d = static_cast<DmaDone*>(context);
    d->rx_handle = handle;
    d->rx_event = event;
    d->rx_events = d->rx_events + 1;
}

uint8_t g_frame_out[1024];
uint8_t g_frame_in[1024];

void link_open(VornHalSerialHandle* h) {
    // Cleared before any callback is registered, so events are counted from zero for this opening
    // of the port.
    memset(&g_dma, 0, sizeof g_dma);
    vorn_hal_serial_init(h, 11250000);
    vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
    vorn_hal_serial_set_tx_callback(h, dma_tx_done, &g_dma);
    vorn_hal_serial_dma_init(h);
    vorn_hal_serial_set_rx_callback(h, dma_rx_done, &g_dma);
}

// A 1024-byte frame each way through USART0, with the completion callbacks, and RTS/CTS holding each side.
TEST(VornHalSerial, DmaFramesWithFlowControl) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUsart0];
        SerialPeer* peer = serial_peer_attach(SimUartUsart0, 11250000, true);
        link_open(h);
        // The factor 7 is odd, so 256 consecutive bytes are all different and a lost or repeated
        // byte shifts the pattern visibly. The sequence starts 3, 10, 17.
        for (size_t i = 0; i < sizeof g_frame_out; ++i) g_frame_out[i] = uint8_t(i * 7 + 3);

        // Host not ready: nothing leaves, no completion.
        peer->ready = false;
        // Returns with the transfer still pending: the peer holds CTS, and the buffer must stay
        // untouched until the completion callback.
        vorn_hal_serial_dma_tx(h, g_frame_out, sizeof g_frame_out);
        vorn_delay_ms(5);
        EXPECT_EQ(peer->received_count, 0u);
        EXPECT_EQ(g_dma.tx_events, 0u);
        peer->ready = true;
        ASSERT_TRUE(wait_for([] { return g_dma.tx_events == 1; }, 10));
        EXPECT_EQ(g_dma.tx_handle, h);
        EXPECT_EQ(g_dma.tx_event, VornHalSerialTxEventComplete);
        // The completion event may come while the tail of the frame is still on its way, so the
        // peer's count gets a separate wait. A whole frame of 1024 characters takes about 0.91 ms
        // at this rate, which fits in the 2 ms.
        ASSERT_TRUE(wait_for([&] { return peer->received_count == 1024; }, 2));
        EXPECT_EQ(memcmp(peer->received, g_frame_out, 1024), 0);

        // The firmware has not armed a receive: the FIFO fills, our RTS goes high and the host waits.
        uint8_t script[1024];
        // Counts down from 255 and wraps every 256 bytes, unlike the outgoing pattern, so data
        // left over from the transmit cannot pass for the received frame.
        for (size_t i = 0; i < sizeof script; ++i) script[i] = uint8_t(255 - i);
        serial_peer_send(peer, script, sizeof script);
        vorn_delay_ms(5);
        // The peer stopped at exactly the FIFO depth, so nothing was sent into a full FIFO and
        // lost.
        EXPECT_EQ(peer->script_sent, size_t(SimUartFifoDepth));
        EXPECT_TRUE(sim_uart_rts_level(SimUartUsart0));
        // The start of the frame is already waiting in the FIFO here. The comparison below shows
        // that the DMA takes those bytes first and the rest follows in order once RTS lets the
        // peer go on.
        vorn_hal_serial_dma_rx_start(h, g_frame_in, sizeof g_frame_in);
        ASSERT_TRUE(wait_for([] { return g_dma.rx_events == 1; }, 10));
        EXPECT_EQ(g_dma.rx_handle, h);
        EXPECT_EQ(g_dma.rx_event, VornHalSerialRxEventData);
        EXPECT_EQ(memcmp(g_frame_in, script, sizeof script), 0);
        // The line is active low: with the FIFO drained, RTS is low again and the peer may send.
        EXPECT_FALSE(sim_uart_rts_level(SimUartUsart0));
        vorn_hal_serial_deinit(h);
    });
}

TEST(VornHalSerial, OpenCloseAndFlowControlRegisters) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUart1];
        vorn_hal_serial_init(h, 115200);
        EXPECT_TRUE(vorn_hal_serial_is_open(h));
        // UART1 has no modem pins: only MCR is written.
        sim_bus_trace_begin();
        vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
        sim_bus_trace_end();
        ASSERT_EQ(sim_bus_trace_count(), 1u);
        EXPECT_EQ(sim_bus_trace_get(0)->address, UART_UART1_BASE + UART_MCR);
        EXPECT_EQ(sim_bus_trace_get(0)->value, 0x22u);
        vorn_hal_serial_deinit(h);
        EXPECT_FALSE(sim_clocks_gate_is_on(1, 2));
        EXPECT_FALSE(sim_clocks_gate_is_on(1, 3));
        // A second init without the deinit between them is fatal, as the misuse table shows, so
        // this passing proves that deinit releases the port.
        vorn_hal_serial_init(h, 115200);  // after deinit, again
        vorn_hal_serial_deinit(h);
    });
}

// The init sequence of the log port, from the gates to the FIFO reset.
TEST(VornHalSerial, UlpUartInitTrace) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUlpuart];
        sim_bus_trace_begin();
        vorn_hal_serial_init(h, 230400);
        sim_bus_trace_end();
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
            const SimBusAccess* a = sim_bus_trace_get(i);
            // Keeps writes within the port's own 256-byte register block. Reads and the clock-gate
            // writes elsewhere drop out, which is why the gates are checked separately through the
            // clock model.
            if (a->write && (a->address & 0xFFFFFF00u) == UART_ULPUART_BASE)
                writes.emplace_back(a->address - UART_ULPUART_BASE, a->value);
        }
        // The first five entries are the baud-rate sequence of the divisor table with its 230400
        // row, 48 and 53. The FIFO and modem settings follow, and the resets come last.
        const std::vector<std::pair<uint32_t, uint32_t>> expect = {
            {UART_LCR, 0x80}, {UART_DLL, 48}, {UART_DLH, 0}, {UART_DLF, 53}, {UART_LCR, 0x03},
            {UART_FCR, 0x09}, {UART_MCR, 0},  {UART_SRR, 4}, {UART_SRR, 2}};
        EXPECT_EQ(writes, expect);
        EXPECT_TRUE(sim_clocks_gate_is_on(4, 9));
        EXPECT_TRUE(sim_clocks_gate_is_on(4, 10));
        EXPECT_TRUE(sim_clocks_gate_is_on(1, 31));
        vorn_hal_serial_deinit(h);
        EXPECT_FALSE(sim_clocks_gate_is_on(4, 9));
    });
}

// Holds up to eight events, though one is expected per case, so that a handler calling back too
// often shows up in the count.
struct IrqRecord {
    VornHalSerialRxEvent events[8];
    size_t count;
    VornHalSerialHandle* handle;
};
IrqRecord g_irq;

void irq_rx(VornHalSerialHandle* handle, VornHalSerialRxEvent event, void* context) {
    IrqRecord* r = static_cast<IrqRecord*>(context);
    r->handle = handle;
    // Stops at eight: a handler that loops on an uncleared condition fails the count check instead
    // of writing past the array.
    if (r->count < 8) r->events[r->count++] = event;
}

// The receive-interrupt body: identities and line-status bits to events, one callback per identity read.
TEST(VornHalSerial, ReceiveInterruptTable) {
    struct Case {
        uint32_t ier;
        uint32_t lsr;
        bool data;
        VornHalSerialRxEvent first;
    };
    // Events are bit flags. Line-status errors read together arrive combined in a single callback,
    // so FE with BI gives FrameError | Break rather than two calls.
    static const Case cases[] = {
        {UART_IER_ELSI, UART_LSR_OE, false, VornHalSerialRxEventOverrunError},
        {UART_IER_ELSI, UART_LSR_FE | UART_LSR_BI, false,
         VornHalSerialRxEventFrameError | VornHalSerialRxEventBreak},
        {UART_IER_ELSI, UART_LSR_OE | UART_LSR_FE | UART_LSR_BI, false,
         VornHalSerialRxEventOverrunError | VornHalSerialRxEventFrameError | VornHalSerialRxEventBreak},
        {UART_IER_ERBFI, 0, true, VornHalSerialRxEventData},
    };
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUart1];
        vorn_hal_serial_init(h, 115200);
        for (const Case& c : cases) {
            memset(&g_irq, 0, sizeof g_irq);
            // Registered anew for every case, since the data case below replaces it with a
            // callback that drains.
            vorn_hal_serial_set_rx_callback(h, irq_rx, &g_irq);
            // Enables just the source under test, so the handler finds that identity and no other.
            vorn_hal_reg_write32(UART_UART1_BASE + UART_IER, c.ier);
            if (c.lsr != 0) sim_uart_inject_line_status(SimUartUart1, c.lsr);
            if (c.data) {
                // The callback here does not drain: the handler keeps seeing Data, so drain by hand first.
                const uint8_t b = 0x42;
                sim_uart_inject_rx(SimUartUart1, &b, 1);
                vorn_hal_serial_set_rx_callback(
                    h,
                    [](VornHalSerialHandle* hh, VornHalSerialRxEvent e, void* ctx) {
                        // Recorded first, then the byte is read. The read empties the FIFO and
                        // clears the identity, so the handler finds nothing more and the count
                        // stays at one.
                        irq_rx(hh, e, ctx);
                        vorn_hal_serial_rx(hh);
                    },
                    &g_irq);
            }
            // Called directly as a function, so the checks that follow see its finished result
            // without waiting.
            IRQ039_Handler();
            ASSERT_EQ(g_irq.count, 1u);
            EXPECT_EQ(g_irq.events[0], c.first);
            EXPECT_EQ(g_irq.handle, h);
            // Masks the source again so that it cannot raise anything while the next case is being
            // set up.
            vorn_hal_reg_write32(UART_UART1_BASE + UART_IER, 0);
        }
        vorn_hal_serial_deinit(h);
    });
}

// Every body must end in the crash path, and each gets its own death run on a freshly reset board.
// That is why bodies can open the same handle without closing it. The message tells a failed
// check, a failed assert and an explicit fatal stop apart.
TEST(VornHalSerialDeath, Misuse) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    static const Case cases[] = {
        {"second init",
         [] {
             vorn_hal_serial_init(&g_handles[1], 115200);
             vorn_hal_serial_init(&g_handles[1], 115200);
         },
         "vorn_check failed"},
        {"second deinit",
         [] {
             // Opened and closed properly first, so that the failure comes from the repeated
             // deinit and not from a port that was never opened.
             vorn_hal_serial_init(&g_handles[1], 115200);
             vorn_hal_serial_deinit(&g_handles[1]);
             vorn_hal_serial_deinit(&g_handles[1]);
         },
         "vorn_check failed"},
        {"dma on the log port",
         [] {
             vorn_hal_serial_init(&g_handles[2], 230400);
             vorn_hal_serial_dma_init(&g_handles[2]);
         },
         "vorn_check failed"},
        {"dma of 1025", [] { vorn_hal_serial_dma_tx(&g_handles[0], g_frame_out, 1025); },
         "vorn_check failed"},
        {"dma of 0", [] { vorn_hal_serial_dma_rx_start(&g_handles[0], g_frame_in, 0); }, "vorn_check failed"},
        {"dma null buffer", [] { vorn_hal_serial_dma_tx(&g_handles[0], nullptr, 16); }, "vorn_check failed"},
        {"cts of uart1", [] { vorn_hal_serial_get_pin_state(&g_handles[1], VornHalSerialPinCts); },
         "vorn_check failed"},
        {"rts of the log port", [] { vorn_hal_serial_get_pin_state(&g_handles[2], VornHalSerialPinRts); },
         "vorn_check failed"},
        {"unknown id",
         [] {
             // The ports have ids 0 to 2, so 3 is the first id past them.
             static VornHalSerialHandle bad = {3, true};
             vorn_hal_serial_init(&bad, 9600);
         },
         "Invalid serial id"},
        {"null dma context", [] { vorn_hal_serial_dma_tx_irq_callback(nullptr); }, "vorn_assert failed"},
        {"unknown interrupt identity",
         [] {
             vorn_hal_serial_init(&g_handles[1], 115200);
             // An empty transmitter makes this interrupt pending at once. The handler serves
             // receive data and line status, so it meets an identity it has no case for and stops.
             vorn_hal_reg_write32(UART_UART1_BASE + UART_IER, UART_IER_ETBEI);
             IRQ039_Handler();
         },
         "Fatal Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VornTestDeath death = vorn_test_run_death([&] {
            serial_board_reset();
            c.body();
        });
        // The exit status of the crash path. A body that returned normally would not give it, so a
        // missing check fails here even before the log is searched.
        EXPECT_EQ(death.status, 3);
        EXPECT_NE(death.log.find(c.message), std::string::npos) << death.log;
    }
}

// The link's presence check reads CTS through the pin, also while it carries the UART function.
TEST(VornHalSerial, CtsPinFollowsThePeer) {
    vorn_test_run([] {
        serial_board_reset();
        VornHalSerialHandle* h = &g_handles[VornHalSerialIdUsart0];
        vorn_hal_serial_init(h, 11250000);
        vorn_hal_serial_set_hw_flow_control(h, VornHalSerialHwFlowControlRtsCts);
        // Endpoints outlive a board reset, so the port is detached explicitly to get the state
        // with no peer.
        sim_uart_attach(SimUartUsart0, nullptr);
        EXPECT_TRUE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));  // nobody there: high
        SerialPeer* peer = serial_peer_attach(SimUartUsart0, 11250000, true);
        // CTS is active low: a fresh peer starts out ready, which pulls the pin low and reads as
        // false.
        EXPECT_FALSE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));
        // No delay separates the change from the next read, so the pin has to show the peer's
        // current state and not a level sampled earlier.
        peer->ready = false;
        EXPECT_TRUE(vorn_hal_serial_get_pin_state(h, VornHalSerialPinCts));
        vorn_hal_serial_deinit(h);
    });
}

}  // namespace
