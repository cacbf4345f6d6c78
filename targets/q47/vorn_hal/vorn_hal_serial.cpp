// The three 16550-compatible UARTs with fractional divisors. Per-port
// constants live in one table; the only mutable state is the opener and the
// callbacks of each port.
#include "vorn_hal_serial.h"

#include "base.h"
#include "check.h"
#include "critical.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_cortex.h"
#include "vorn_hal_dma.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_m4clk_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"
#include "vorn_hal_uart_regs.h"
#include "vorn_hal_ulpclk_regs.h"

namespace {

// Drives the UARTs by polling, by DMA and from receive interrupts. Opening a port claims it by
// storing the handle, then starts clocks and pins, programs the divisor and empties the FIFOs; the
// other calls find the registers through the handle's id in a constant table. Polled transmit and
// the wait for an empty FIFO share one chained deadline. DMA completions and receive interrupts
// both end in the callbacks kept per port, and the DMA registration must precede the first
// transfer.
constexpr uint16_t kNoDmaChannel = 0xFFFF;
constexpr uint32_t kBaudMin = 9600;
// Equals 180 MHz / 16, where the divisor is exactly 1.
constexpr uint32_t kBaudMax = 11250000;
// Deadlines longer than this are chained, so no time-out overflows the
// cycle counter's limit (about 23.8 s at 180 MHz).
constexpr uint32_t kDeadlineChunkUs = 1000000;

// CLK_CONFIG_REG2 / REG4 fields and the ULP UART clock selection.
constexpr uint32_t kUsart1SclkSelMask = 0x7u << 0;
constexpr uint32_t kUsart1SclkDivMask = 0xFu << 3;
// The USART2 fields are the USART1 fields moved up by 7 bits.
constexpr uint32_t kUsart2SclkSelMask = 0x7u << 7;
constexpr uint32_t kUsart2SclkDivMask = 0xFu << 10;
// Unshifted; each user moves it to its own field, by 0 or by 7 bits.
constexpr uint32_t kSclkSelSocClock = 1;
constexpr uint32_t kUlpssClkDivMask = 0x3Fu << 25;
constexpr uint32_t kUlpUartClkSelMask = 0xFu << 1;
constexpr uint32_t kUlpUartClkSel = 6;

constexpr GpioAltFn kAltUsart0 = 2;
constexpr GpioAltFn kAltUart1 = 6;
// Only the internal transmit pad takes this function; the other three UART1 pads use kAltUart1.
constexpr GpioAltFn kAltUart1Tx = 9;
constexpr GpioAltFn kAltUlpUart = 9;
constexpr GpioAltFn kAltUlpUartRouting = 3;

struct VornHalSerialResources {
    uint32_t periph;
    // Indexed by VornHalSerialPin; nullptr marks a pin the port does not have.
    const GpioPin* gpio[VornHalSerialPinMax];
    // Both channels are kNoDmaChannel on a port without DMA.
    uint16_t dma_rx_channel;
    uint16_t dma_tx_channel;
    uint32_t irqn;
};

struct VornHalSerial {
    // Non-null exactly while the port is open, and the handle that the receive interrupt passes to
    // the callback. It is kept as a pointer, so the handle must outlive the open port.
    VornHalSerialHandle* handle;
    VornHalSerialRxCallback rx_callback;
    VornHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
};

// Indexed by VornHalSerialId, so the rows must keep the order of that enum, and the pins within a
// row the order Tx, Rx, Rts, Cts.
const VornHalSerialResources vorn_hal_serial_resources[VornHalSerialIdMax] = {
    {UART_USART0_BASE,
     {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts},
     VornHalDmaChannelSrcUsart0,
     VornHalDmaChannelDstUsart0,
     38},
    {UART_UART1_BASE,
     {&gpio_uart1_tx, &gpio_uart1_rx, nullptr, nullptr},
     VornHalDmaChannelSrcUart1,
     VornHalDmaChannelDstUart1,
     39},
    {UART_ULPUART_BASE,
     {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, nullptr, nullptr},
     kNoDmaChannel,
     kNoDmaChannel,
     12},
};

// Zero at start: every port closed and without callbacks.
VornHalSerial vorn_hal_serial[VornHalSerialIdMax];

// A time-out in milliseconds as a chain of cycle-counter deadlines.
struct SerialDeadline {
    bool forever;
    uint64_t remaining_us;  // after the current chunk
    VornHalCortexTimer chunk;
};

SerialDeadline serial_deadline_start(uint32_t timeout_ms, bool forever_allowed);
bool serial_deadline_passed(SerialDeadline* deadline);
const VornHalSerialResources* serial_resources(const VornHalSerialHandle* handle);
uint32_t serial_reg(const VornHalSerialHandle* handle, uint32_t offset);
void serial_clock_usart0(void);
void serial_clock_uart1(void);
void serial_clock_ulpuart(void);
void serial_fifo_enable(VornHalSerialHandle* handle);
void serial_irq_body(VornHalSerialId id);

// Splits the time-out into a first chunk, started here, and a remainder. 2500 ms gives 2,500,000
// us: 1,000,000 run at once and 1,500,000 are kept. With forever_allowed false, VornWaitForever
// counts as an ordinary number of milliseconds.
SerialDeadline serial_deadline_start(uint32_t timeout_ms, bool forever_allowed) {
    SerialDeadline deadline = {};
    deadline.forever = forever_allowed && timeout_ms == VornWaitForever;
    // Widened before multiplying: in 32 bits the product would wrap above 4,294,967 ms, about 72
    // minutes.
    const uint64_t total = uint64_t(timeout_ms) * 1000u;
    const uint32_t first = total > kDeadlineChunkUs ? kDeadlineChunkUs : uint32_t(total);
    deadline.remaining_us = total - first;
    deadline.chunk = vorn_hal_cortex_timer_get(first);
    return deadline;
}

// Polling is what moves the chain on, so this has to be called repeatedly. In the 2500 ms case the
// first expiry starts another 1,000,000 us and leaves 500,000, the second starts those and leaves
// 0, and the third returns true. Each chunk starts when the previous expiry is noticed, so slow
// polling lengthens the time-out.
bool serial_deadline_passed(SerialDeadline* deadline) {
    if (deadline->forever) return false;
    if (!vorn_hal_cortex_timer_is_expired(deadline->chunk)) return false;
    if (deadline->remaining_us == 0) return true;
    const uint32_t next =
        deadline->remaining_us > kDeadlineChunkUs ? kDeadlineChunkUs : uint32_t(deadline->remaining_us);
    deadline->remaining_us -= next;
    deadline->chunk = vorn_hal_cortex_timer_get(next);
    return false;
}

const VornHalSerialResources* serial_resources(const VornHalSerialHandle* handle) {
    // Guards the table index for the calls that go through here; a bad handle is fatal instead of
    // reading past the three rows.
    vorn_check(handle != nullptr && handle->id < VornHalSerialIdMax);
    return &vorn_hal_serial_resources[handle->id];
}

uint32_t serial_reg(const VornHalSerialHandle* handle, uint32_t offset) {
    return serial_resources(handle)->periph + offset;
}

// The gates open first, then the clock source is switched, and the divider is cleared only once
// the switch is reported. The pins come last, when the UART behind them is already clocked.
void serial_clock_usart0(void) {
    vorn_hal_bus_enable(VornHalBusUSART1_PCLK);
    vorn_hal_bus_enable(VornHalBusUSART1_SCLK);
    const uint32_t reg2 = M4CLK_BASE + M4CLK_CLK_CONFIG_REG2;
    vorn_hal_reg_modify32(reg2, kUsart1SclkSelMask, kSclkSelSocClock << 0);
    // Spins without a time-out until the hardware reports the new source in use.
    while ((vorn_hal_reg_read32(M4CLK_BASE + M4CLK_PLL_STAT_REG) & M4CLK_PLL_STAT_USART1_SCLK_SWITCHED) ==
           0) {
    }
    vorn_hal_reg_modify32(reg2, kUsart1SclkDivMask, 0);
    // The pull-up holds an unconnected line at the idle level, so it is not taken for a start bit.
    vorn_hal_gpio_init_ex(&gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, kAltUsart0);
    vorn_hal_gpio_init_ex(&gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, kAltUsart0);
}

// Same sequence as for USART0, with the fields 7 bits higher. Four pads need setting up instead of
// two, because the signals pass through internal pads on their way to the Ulp pads.
void serial_clock_uart1(void) {
    vorn_hal_bus_enable(VornHalBusUSART2_PCLK);
    vorn_hal_bus_enable(VornHalBusUSART2_SCLK);
    const uint32_t reg2 = M4CLK_BASE + M4CLK_CLK_CONFIG_REG2;
    vorn_hal_reg_modify32(reg2, kUsart2SclkSelMask, kSclkSelSocClock << 7);
    while ((vorn_hal_reg_read32(M4CLK_BASE + M4CLK_PLL_STAT_REG) & M4CLK_PLL_STAT_USART2_SCLK_SWITCHED) ==
           0) {
    }
    vorn_hal_reg_modify32(reg2, kUsart2SclkDivMask, 0);
    vorn_hal_gpio_init_ex(&gpio_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, kAltUart1);
    vorn_hal_gpio_init_ex(&gpio_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, kAltUart1);
    // The UART's internal pads, routed out through the two Ulp pads.
    vorn_hal_gpio_init_ex(&gpio_i_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedHigh, kAltUart1);
    vorn_hal_gpio_init_ex(&gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, kAltUart1Tx);
}

// Opens three gates, which closing the port shuts in reverse, and unlike the other two ports has
// no switch status to wait for. The last two calls route the ULP side of the port.
void serial_clock_ulpuart(void) {
    vorn_hal_bus_enable(VornHalBusUlpPCLK_UART);
    vorn_hal_bus_enable(VornHalBusUlpSCLK_UART);
    vorn_hal_bus_enable(VornHalBusULPSS_CLK);
    vorn_hal_reg_modify32(ULPCLK_ULP_UART_CLK_GEN_REG, kUlpUartClkSelMask, kUlpUartClkSel << 1);
    vorn_hal_reg_modify32(M4CLK_BASE + M4CLK_CLK_CONFIG_REG4, kUlpssClkDivMask, 0);
    vorn_hal_gpio_init_ex(&gpio_ulp_uart_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, kAltUlpUart);
    vorn_hal_gpio_init_ex(&gpio_ulp_uart_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, kAltUlpUart);
    vorn_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, kAltUlpUartRouting);
    vorn_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, kAltUlpUartRouting);
}

// Needs a running port clock. The control register can only be written, so success is read back
// from the FIFO status bits of the interrupt identification register, without a time-out.
void serial_fifo_enable(VornHalSerialHandle* handle) {
    vorn_hal_reg_write32(serial_reg(handle, UART_FCR), UART_FCR_FIFO_DMA1);
    while (((vorn_hal_reg_read32(serial_reg(handle, UART_IIR)) & UART_IIR_FIFOSE_MASK) >>
            UART_IIR_FIFOSE_SHIFT) != UART_IIR_FIFOSE_ENABLED) {
    }
}

// Serves one cause per pass and returns when none is pending. The data and idle causes clear only
// as bytes are read, so the receive callback must take them with vorn_hal_serial_rx or the loop
// keeps finding the same cause.
void serial_irq_body(VornHalSerialId id) {
    const VornHalSerialResources* res = &vorn_hal_serial_resources[id];
    const VornHalSerial* port = &vorn_hal_serial[id];
    for (;;) {
        const uint32_t identity = vorn_hal_reg_read32(res->periph + UART_IIR) & UART_IIR_ID_MASK;
        VornHalSerialRxEvent event = 0;
        switch (identity) {
            case UART_IIR_ID_NONE:
                return;
            case UART_IIR_ID_RX_DATA:
                event = VornHalSerialRxEventData;
                break;
            case UART_IIR_ID_CHAR_TIMEOUT:
                event = VornHalSerialRxEventIdle;
                break;
            case UART_IIR_ID_LINE_STATUS: {
                // Reading this register clears its error bits and the interrupt cause, so it is
                // read once and all tests use the copy. Errors can combine: overrun with break
                // gives 32 + 4 = 36.
                const uint32_t lsr = vorn_hal_reg_read32(res->periph + UART_LSR);
                if ((lsr & UART_LSR_OE) != 0) event |= VornHalSerialRxEventOverrunError;
                if ((lsr & UART_LSR_FE) != 0) event |= VornHalSerialRxEventFrameError;
                if ((lsr & UART_LSR_BI) != 0) event |= VornHalSerialRxEventBreak;
                break;
            }
            default:
                // Only receive causes are served here; any other identity means an interrupt
                // source was enabled that this loop cannot handle.
                vorn_crash(nullptr);
        }
        if (port->rx_callback != nullptr) port->rx_callback(port->handle, event, port->rx_callback_context);
    }
}

}  // namespace

// The order matters: the clocks must run before any UART register is touched, and the FIFOs must
// be on before they are emptied. Callbacks are left alone, so they may be set before or after
// opening.
void vorn_hal_serial_init(VornHalSerialHandle* handle, uint32_t baud) {
    vorn_check(handle != nullptr);
    if (handle->id >= VornHalSerialIdMax) vorn_crash("Invalid serial id");
    VornHalSerial* port = &vorn_hal_serial[handle->id];
    // A second open is refused before it can disturb the running port.
    vorn_check(port->handle == nullptr);
    port->handle = handle;
    switch (handle->id) {
        case VornHalSerialIdUsart0:
            serial_clock_usart0();
            break;
        case VornHalSerialIdUart1:
            serial_clock_uart1();
            break;
        // The id was checked above, so this can only be the ULP UART.
        default:
            serial_clock_ulpuart();
            break;
    }
    vorn_hal_serial_set_baud_rate(handle, baud);
    serial_fifo_enable(handle);
    vorn_hal_serial_set_hw_flow_control(handle, VornHalSerialHwFlowControlNone);
    vorn_hal_serial_clear(handle, VornHalSerialDirectionTxRx);
}

// Does not wait for pending output: a caller that needs its last bytes sent must wait for
// completion first.
void vorn_hal_serial_deinit(VornHalSerialHandle* handle) {
    vorn_check(handle != nullptr);
    if (handle->id >= VornHalSerialIdMax) vorn_crash("Invalid serial id");
    // A closed port's registers are unclocked: refuse before touching them.
    vorn_check(vorn_hal_serial[handle->id].handle != nullptr);
    // Must come before the gates close, while the register is still clocked.
    vorn_hal_reg_write32(serial_reg(handle, UART_SFE), 0);
    switch (handle->id) {
        case VornHalSerialIdUsart0:
            vorn_hal_bus_disable(VornHalBusUSART1_SCLK);
            vorn_hal_bus_disable(VornHalBusUSART1_PCLK);
            break;
        case VornHalSerialIdUart1:
            vorn_hal_bus_disable(VornHalBusUSART2_SCLK);
            vorn_hal_bus_disable(VornHalBusUSART2_PCLK);
            break;
        default:
            vorn_hal_bus_disable(VornHalBusULPSS_CLK);
            vorn_hal_bus_disable(VornHalBusUlpSCLK_UART);
            vorn_hal_bus_disable(VornHalBusUlpPCLK_UART);
            break;
    }
    // Cleared last; from here the port can be opened again.
    vorn_hal_serial[handle->id].handle = nullptr;
}

bool vorn_hal_serial_is_open(const VornHalSerialHandle* handle) {
    // Called only for its check of the handle; the result is not needed.
    serial_resources(handle);
    return vorn_hal_serial[handle->id].handle != nullptr;
}

bool vorn_hal_serial_is_baud_rate_supported(VornHalSerialHandle* handle, uint32_t baud) {
    vorn_check(handle != nullptr);
    return baud >= kBaudMin && baud <= kBaudMax;
}

// Keeps the divisor's fraction in the low 6 bits. At 180 MHz, 115200 baud gives d = 6250: 97 whole
// and 42/64, against an exact 97.656. 9600 baud gives d = 75000: 1171 whole, split into high byte
// 4 and low byte 147, and 56/64. The division rounds down. The port must be clocked, and a change
// of SystemCoreClock needs a new call.
void vorn_hal_serial_set_baud_rate(VornHalSerialHandle* handle, uint32_t baud) {
    vorn_check(handle != nullptr && baud != 0);
    // The divisor clk / (16 · baud) in 1/64 units.
    const uint32_t d = (SystemCoreClock * 4u) / baud;
    // Opens the divisor latches, which share addresses with the data and interrupt enable
    // registers; no data may be moved until this bit is cleared again.
    vorn_hal_reg_write32(serial_reg(handle, UART_LCR), UART_LCR_DLAB);
    vorn_hal_reg_write32(serial_reg(handle, UART_DLL), (d >> 6) & 0xFFu);
    // Skips the 6 fraction bits and the 8 bits already in the low byte.
    vorn_hal_reg_write32(serial_reg(handle, UART_DLH), d >> 14);
    vorn_hal_reg_write32(serial_reg(handle, UART_DLF), d & UART_DLF_MASK);
    // Sets the frame format and, in the same write, closes the divisor latches.
    vorn_hal_reg_write32(serial_reg(handle, UART_LCR), UART_LCR_8N1);
}

void vorn_hal_serial_set_hw_flow_control(VornHalSerialHandle* handle,
                                         VornHalSerialHwFlowControl flow_control) {
    vorn_check(handle != nullptr);
    if (handle->id >= VornHalSerialIdMax) vorn_crash(nullptr);
    const VornHalSerialResources* res = &vorn_hal_serial_resources[handle->id];
    switch (flow_control) {
        case VornHalSerialHwFlowControlNone:
            vorn_hal_reg_write32(res->periph + UART_MCR, 0);
            // Only USART0 has Rts and Cts pins in the table; for the other ports the entries are
            // null and only the register is written.
            if (handle->id == VornHalSerialIdUsart0) {
                vorn_hal_gpio_init_ex(res->gpio[VornHalSerialPinCts], GpioModeInput, GpioPullNo, GpioSpeedLow,
                                      GpioAltFnUnused);
                vorn_hal_gpio_init_ex(res->gpio[VornHalSerialPinRts], GpioModeInput, GpioPullNo, GpioSpeedLow,
                                      GpioAltFnUnused);
            }
            break;
        case VornHalSerialHwFlowControlRtsCts:
            vorn_hal_reg_write32(res->periph + UART_MCR, UART_MCR_AUTO_RTS_CTS);
            if (handle->id == VornHalSerialIdUsart0) {
                // CTS is active low, so with nothing connected the pull-up reads as not ready and
                // holds transmission back.
                vorn_hal_gpio_init_ex(res->gpio[VornHalSerialPinCts], GpioModeInput, GpioPullUp,
                                      GpioSpeedHigh, kAltUsart0);
                vorn_hal_gpio_init_ex(res->gpio[VornHalSerialPinRts], GpioModeOutputPushPull, GpioPullNo,
                                      GpioSpeedHigh, kAltUsart0);
            }
            break;
        default:
            vorn_crash(nullptr);
    }
}

// Works on a closed port too, since only the stored state changes. With null, DMA completions
// still arrive but are dropped.
void vorn_hal_serial_set_tx_callback(VornHalSerialHandle* handle, VornHalSerialTxCallback callback,
                                     void* context) {
    serial_resources(handle);
    vorn_hal_serial[handle->id].tx_callback = callback;
    vorn_hal_serial[handle->id].tx_callback_context = context;
}

void vorn_hal_serial_set_rx_callback(VornHalSerialHandle* handle, VornHalSerialRxCallback callback,
                                     void* context) {
    serial_resources(handle);
    vorn_hal_serial[handle->id].rx_callback = callback;
    vorn_hal_serial[handle->id].rx_callback_context = context;
}

// One deadline covers the whole buffer, not each byte. A short count tells the caller where to
// resume: buffer + written. A full count means the last byte is in the FIFO, not yet on the wire.
size_t vorn_hal_serial_tx(VornHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    vorn_check(handle != nullptr && buffer != nullptr && size != 0);
    const uint32_t usr = serial_reg(handle, UART_USR);
    const uint32_t thr = serial_reg(handle, UART_THR);
    SerialDeadline deadline = serial_deadline_start(timeout_ms, true);
    size_t written = 0;
    for (; written < size; ++written) {
        // Keeps the inner loop's verdict, because asking the deadline again may start its next
        // chunk.
        bool passed = false;
        while ((vorn_hal_reg_read32(usr) & UART_USR_TFNF) == 0 &&
               !(passed = serial_deadline_passed(&deadline))) {
        }
        // A time-out of 0 has passed before the first byte.
        if (passed || serial_deadline_passed(&deadline)) break;
        vorn_hal_reg_write32(thr, buffer[written]);
    }
    return written;
}

bool vorn_hal_serial_tx_wait_complete(VornHalSerialHandle* handle, uint32_t timeout_ms) {
    vorn_check(handle != nullptr);
    const uint32_t usr = serial_reg(handle, UART_USR);
    SerialDeadline deadline = serial_deadline_start(timeout_ms, true);
    for (;;) {
        // Tested before the FIFO, so an expired deadline wins even if the FIFO has just emptied.
        if (serial_deadline_passed(&deadline)) return false;
        // An empty FIFO can still leave the last byte in the shift register; at 9600 baud its ten
        // bits take about 1 ms more.
        if ((vorn_hal_reg_read32(usr) & UART_USR_TFE) != 0) return true;
    }
}

bool vorn_hal_serial_rx_available(VornHalSerialHandle* handle) {
    return (vorn_hal_reg_read32(serial_reg(handle, UART_USR)) & UART_USR_RFNE) != 0;
}

// Takes the byte out of the FIFO. As 0 is also a valid byte, ask vorn_hal_serial_rx_available
// first.
uint8_t vorn_hal_serial_rx(VornHalSerialHandle* handle) {
    return uint8_t(vorn_hal_reg_read32(serial_reg(handle, UART_RBR)));
}

void vorn_hal_serial_clear(VornHalSerialHandle* handle, VornHalSerialDirection direction) {
    vorn_check(handle != nullptr);
    const uint32_t usr = serial_reg(handle, UART_USR);
    // The direction is a bit set: TxRx is 3 and passes both tests, None is 0 and passes neither.
    if ((direction & VornHalSerialDirectionTx) != 0) {
        vorn_hal_reg_write32(serial_reg(handle, UART_SRR), UART_SRR_XFR);
        while ((vorn_hal_reg_read32(usr) & UART_USR_TFE) == 0) {
        }
    }
    if ((direction & VornHalSerialDirectionRx) != 0) {
        vorn_hal_reg_write32(serial_reg(handle, UART_SRR), UART_SRR_RFR);
        while ((vorn_hal_reg_read32(usr) & UART_USR_RFNE) != 0) {
        }
    }
}

bool vorn_hal_serial_get_pin_state(VornHalSerialHandle* handle, VornHalSerialPin pin) {
    const VornHalSerialResources* res = serial_resources(handle);
    // The cast turns a negative value into a large one, so a single comparison covers both ends.
    vorn_check(unsigned(pin) < VornHalSerialPinMax);
    // Rts and Cts exist on USART0 only; asking another port is a misuse.
    vorn_check(res->gpio[pin] != nullptr);
    return vorn_hal_gpio_read(res->gpio[pin]);
}

// Registers the handle as the context of both completions, so it must stay valid as long as the
// registrations do. The critical section keeps the set-up of the two channels together.
void vorn_hal_serial_dma_init(VornHalSerialHandle* handle) {
    const VornHalSerialResources* res = serial_resources(handle);
    VORN_CRITICAL_ENTER();
    vorn_hal_reg_write32(res->periph + UART_DMASA, 1);
    vorn_hal_dma_set_callback(res->dma_tx_channel, vorn_hal_serial_dma_tx_irq_callback, handle);
    vorn_hal_dma_set_callback(res->dma_rx_channel, vorn_hal_serial_dma_rx_irq_callback, handle);
    VORN_CRITICAL_EXIT();
}

// Returns as soon as the channel is set up. The source address advances by a byte while the
// destination stays on the transmit register. Complete means the last byte has reached the UART,
// so wait for the FIFO to empty before closing the port.
void vorn_hal_serial_dma_tx(VornHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    const VornHalSerialResources* res = serial_resources(handle);
    vorn_check(buffer != nullptr && size != 0 && size <= VORN_HAL_SERIAL_DMA_MAX);
    VornHalDmaTransfer transfer = {};
    transfer.src_address = vorn_hal_dma_bus_address(buffer);
    transfer.dst_address = res->periph + UART_THR;
    transfer.count = uint32_t(size);
    transfer.type = VornHalDmaTransferTypeSimple;
    transfer.src_width = VornHalDmaDataWidth8;
    transfer.src_increment = VornHalDmaAddressIncrement8;
    transfer.dst_width = VornHalDmaDataWidth8;
    transfer.dst_increment = VornHalDmaAddressIncrementNone;
    vorn_hal_dma_init_channel(res->dma_tx_channel, &transfer);
}

// The mirror of the transmit: a fixed source, the receive register, and an advancing destination.
// A transfer covers one block, so the next block needs a new call.
void vorn_hal_serial_dma_rx_start(VornHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    const VornHalSerialResources* res = serial_resources(handle);
    vorn_check(buffer != nullptr && size != 0 && size <= VORN_HAL_SERIAL_DMA_MAX);
    VornHalDmaTransfer transfer = {};
    transfer.src_address = res->periph + UART_RBR;
    transfer.dst_address = vorn_hal_dma_bus_address(buffer);
    transfer.count = uint32_t(size);
    transfer.type = VornHalDmaTransferTypeSimple;
    transfer.src_width = VornHalDmaDataWidth8;
    transfer.src_increment = VornHalDmaAddressIncrementNone;
    transfer.dst_width = VornHalDmaDataWidth8;
    transfer.dst_increment = VornHalDmaAddressIncrement8;
    vorn_hal_dma_init_channel(res->dma_rx_channel, &transfer);
}

void vorn_hal_serial_dma_tx_irq_callback(void* context) {
    vorn_assert(context != nullptr);
    VornHalSerialHandle* handle = static_cast<VornHalSerialHandle*>(context);
    // Looked up at each completion, so a callback changed after vorn_hal_serial_dma_init takes
    // effect without registering again.
    const VornHalSerial* port = &vorn_hal_serial[handle->id];
    if (port->tx_callback != nullptr)
        port->tx_callback(handle, VornHalSerialTxEventComplete, port->tx_callback_context);
}

// Shares the receive callback with the port interrupt, but Data differs in meaning: here the whole
// block is already in the caller's buffer, there the bytes still wait in the FIFO.
void vorn_hal_serial_dma_rx_irq_callback(void* context) {
    vorn_assert(context != nullptr);
    VornHalSerialHandle* handle = static_cast<VornHalSerialHandle*>(context);
    const VornHalSerial* port = &vorn_hal_serial[handle->id];
    if (port->rx_callback != nullptr)
        port->rx_callback(handle, VornHalSerialRxEventData, port->rx_callback_context);
}

// The number in each handler's name matches irqn in the port's table row: 38, 39 and 12.
void IRQ038_Handler(void) {
    serial_irq_body(VornHalSerialIdUsart0);
}

void IRQ039_Handler(void) {
    serial_irq_body(VornHalSerialIdUart1);
}

void IRQ012_Handler(void) {
    serial_irq_body(VornHalSerialIdUlpuart);
}
