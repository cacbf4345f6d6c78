/*
 * Drives the uDMA driver against simulated hardware: a small FIFO peripheral on the register bus,
 * and memory-to-memory copies with several channels at once. Data flows both ways through shared
 * globals: the FIFO model raises or drops the channel request lines as its levels change, the DMA
 * answers with bus reads and writes, and timed events empty the transmit side. A test resets the
 * board first, then initializes the driver, sets callbacks and programs channels, and raises
 * requests last. It then advances virtual time and checks the bytes moved, the callbacks and the
 * controller's registers. The last test runs misuse cases that must end in a crash.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dma_test_completion.h"
#include "hal_board.h"
#include "sim_bus/bus.h"
#include "sim_models/udma.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_core.h"
#include "vorn_hal_dma.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;
constexpr uint32_t kPeripheralData = 0x4F000000u;  // a test peripheral's data register
constexpr unsigned kRxChannel = VornHalDmaChannelSrcUsart0;
constexpr unsigned kTxChannel = VornHalDmaChannelDstUsart0;

// A FIFO peripheral on the bus: the DMA writes its transmit side, which drains one byte every
// kByteCycles, and reads its receive side, filled by the test. Requests follow the FIFO levels, as a
// UART's do.
constexpr uint32_t kFifoDepth = 16;
// A full FIFO takes 16 * 160 = 2560 cycles to empty, far less than the 100000 cycles the tests
// allow for it.
constexpr uint64_t kByteCycles = 160;

// Fixed storage: model code runs in firmware contexts (events, bus accesses), where an allocation would
// come from the firmware heap.
constexpr size_t kMaxBytes = 1024;

// State of the simulated FIFO. Assigning a fresh FifoPeripheral() zeroes the counters, which is
// enough to restart it because array contents past the counters are never read. kMaxBytes has to
// cover the longest run through one instance, 300 bytes here.
struct FifoPeripheral {
    uint8_t sent[kMaxBytes];  // bytes that left the transmit FIFO
    size_t sent_count = 0;
    uint32_t tx_level = 0;
    uint8_t incoming[kMaxBytes];  // bytes to arrive on the receive side
    size_t incoming_count = 0;
    size_t rx_next = 0;
    // True while a drain event is scheduled, so there is at most one pending and bytes leave no
    // faster than one per kByteCycles.
    bool draining = false;
    std::vector<uint8_t> sent_bytes() const {
        return std::vector<uint8_t>(sent, sent + sent_count);
    }
};

// Must point at a live peripheral before any request update or access to the test FIFO's window,
// since the model functions dereference it unchecked.
FifoPeripheral* g_peripheral;
uint8_t g_tx_fifo[kFifoDepth];

// Recomputes both request lines from the FIFO levels: transmit asks while there is room, receive
// while unread bytes remain. It has to run after every level change, including when a test fills
// the receive side by hand, or the DMA would work from a stale request.
void peripheral_update_requests() {
    sim_udma_request(kTxChannel, g_peripheral->tx_level < kFifoDepth);
    sim_udma_request(kRxChannel, g_peripheral->rx_next < g_peripheral->incoming_count);
}

// Timed event that moves the oldest byte out of the FIFO and reschedules itself while bytes
// remain. Once the FIFO is empty the chain stops, and the next write starts it again.
void peripheral_drain(void* context) {
    (void)context;
    FifoPeripheral* p = g_peripheral;
    p->draining = false;
    if (p->tx_level == 0) return;
    p->sent[p->sent_count++] = g_tx_fifo[0];
    // The decrement happens before the move, so only the remaining bytes shift down: at level 3,
    // one byte leaves and two move.
    memmove(g_tx_fifo, g_tx_fifo + 1, --p->tx_level);
    if (p->tx_level != 0) {
        p->draining = true;
        vcpu_event_at(vcpu_cycles() + kByteCycles, peripheral_drain, nullptr);
    }
    peripheral_update_requests();
}

uint32_t peripheral_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)offset;
    (void)size;
    FifoPeripheral* p = g_peripheral;
    // Reading an empty receive side yields 0 and leaves rx_next where it is, so it never passes
    // incoming_count.
    const uint8_t byte = p->rx_next < p->incoming_count ? p->incoming[p->rx_next++] : 0;
    peripheral_update_requests();
    return byte;
}

void peripheral_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)offset;
    (void)size;
    FifoPeripheral* p = g_peripheral;
    // A write to a full FIFO means the DMA ignored the dropped request line, so it is reported as
    // a bus failure instead of losing a byte silently.
    if (p->tx_level == kFifoDepth) sim_bus_fail(kPeripheralData, "transmit FIFO overrun");
    g_tx_fifo[p->tx_level++] = uint8_t(value);
    // Only the first write into an idle FIFO starts the drain chain; later writes join the one
    // already running.
    if (!p->draining) {
        p->draining = true;
        vcpu_event_at(vcpu_cycles() + kByteCycles, peripheral_drain, nullptr);
    }
    peripheral_update_requests();
}

void board_reset() {
    // The board is reset first and the test window added afterwards, so the FIFO sits on top of
    // the board's own models. The window is 4 bytes wide and accepts any access size, as the DMA
    // uses byte accesses.
    hal_board_reset();
    const SimBusRegion region = {"test FIFO",     kPeripheralData,  4,      SimBusWidthAny,
                                 peripheral_read, peripheral_write, nullptr};
    sim_bus_map(&region);
}

// Source advances byte by byte while the destination stays on the data register. The count is
// passed through unchecked, which lets the fatal cases build transfers of 0 and 1025.
VornHalDmaTransfer tx_transfer(const void* buffer, uint32_t count) {
    return VornHalDmaTransfer{vorn_hal_dma_bus_address(buffer),
                              kPeripheralData,
                              count,
                              VornHalDmaTransferTypeSimple,
                              VornHalDmaDataWidth8,
                              VornHalDmaAddressIncrement8,
                              VornHalDmaDataWidth8,
                              VornHalDmaAddressIncrementNone};
}

// Mirror image of tx_transfer: the fixed address is the source and the buffer advances.
VornHalDmaTransfer rx_transfer(void* buffer, uint32_t count) {
    return VornHalDmaTransfer{kPeripheralData,
                              vorn_hal_dma_bus_address(buffer),
                              count,
                              VornHalDmaTransferTypeSimple,
                              VornHalDmaDataWidth8,
                              VornHalDmaAddressIncrementNone,
                              VornHalDmaDataWidth8,
                              VornHalDmaAddressIncrement8};
}

struct ConfigCase {
    const char* what;
    VornHalDmaTransfer transfer;
    uint32_t config;
};

TEST(VornHalDma, ConfigWords) {
    // The count is stored minus one from bit 4 up, above a mode of 1: 1024 gives 1023 << 4 | 1 =
    // 0x3FF1. A non-incrementing destination sets the top two bits (0xC0000000), a
    // non-incrementing source sets bits 26 and 27 (0x0C000000). Addresses play no part, so null
    // buffers will do.
    const ConfigCase cases[] = {
        {"serial transmit of 1024", tx_transfer(nullptr, 1024), 0xC0003FF1u},
        {"serial receive of 1024", rx_transfer(nullptr, 1024), 0x0C003FF1u},
        {"one element", tx_transfer(nullptr, 1), 0xC0000001u},
    };
    for (const ConfigCase& c : cases) EXPECT_EQ(vorn_hal_dma_config_word(&c.transfer), c.config) << c.what;
}

TEST(VornHalDma, InitProgramsTheController) {
    vorn_test_run([] {
        board_reset();
        // Filled with garbage so that the zero check at the end proves initialization clears the
        // whole table.
        memset(vorn_hal_dma_descriptor, 0xA5, sizeof vorn_hal_dma_descriptor);
        vorn_hal_dma_init_early();
        const uint32_t table = vorn_hal_dma_bus_address(vorn_hal_dma_descriptor);
        // The controller's base pointer requires the descriptor table to be aligned to 1024 bytes.
        EXPECT_EQ(table % 1024, 0u);
        EXPECT_EQ(vorn_hal_reg_read32(0x44030008u), table);
        EXPECT_EQ(vorn_hal_reg_read32(0x44030828u), 1u);
        EXPECT_EQ(vorn_hal_reg_read32(0x44030004u), 1u);
        EXPECT_EQ(vorn_hal_reg_read8(0xE000E400u + 33), 0x28u);
        EXPECT_TRUE(vorn_hal_core_nvic_is_enabled(33));
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(vorn_hal_dma_descriptor);
        for (size_t i = 0; i < sizeof vorn_hal_dma_descriptor; ++i) ASSERT_EQ(bytes[i], 0u) << i;
    });
}

TEST(VornHalDma, MemoryToPeripheralAndBackCompleteWithTheirInterrupt) {
    vorn_test_run([] {
        board_reset();
        static FifoPeripheral peripheral;
        peripheral = FifoPeripheral();
        g_peripheral = &peripheral;
        vorn_hal_dma_init_early();

        static uint8_t out[300];
        for (size_t i = 0; i < sizeof out; ++i) out[i] = uint8_t(i * 7 + 1);
        DmaTestCompletion tx;
        vorn_hal_dma_set_callback(kTxChannel, dma_test_count_completion, &tx);
        VornHalDmaTransfer transfer = tx_transfer(out, sizeof out);
        vorn_hal_dma_init_channel(kTxChannel, &transfer);
        // Descriptors hold the address of the last element, not one past it: 300 bytes end at out
        // + 299. A fixed address is its own end.
        EXPECT_EQ(vorn_hal_dma_descriptor[kTxChannel].src_end_addr, vorn_hal_dma_bus_address(out) + 299);
        EXPECT_EQ(vorn_hal_dma_descriptor[kTxChannel].dst_end_addr, kPeripheralData);
        // The channel is programmed before its request rises; the empty FIFO then asks for data
        // straight away.
        peripheral_update_requests();
        dma_test_wait_for(tx, 1);
        EXPECT_EQ(tx.calls, 1);
        // The last bytes are still in the FIFO when the controller is done with them.
        for (int i = 0; i < 1000 && peripheral.tx_level != 0; ++i) vcpu_advance(100);
        EXPECT_EQ(peripheral.sent_bytes(), std::vector<uint8_t>(out, out + sizeof out));
        EXPECT_EQ(vorn_hal_reg_read32(0x44030800u), 0u);  // done bit acknowledged

        static uint8_t in[200];
        memcpy(peripheral.incoming, out, sizeof in);
        peripheral.incoming_count = sizeof in;
        DmaTestCompletion rx;
        vorn_hal_dma_set_callback(kRxChannel, dma_test_count_completion, &rx);
        transfer = rx_transfer(in, sizeof in);
        vorn_hal_dma_init_channel(kRxChannel, &transfer);
        EXPECT_EQ(vorn_hal_dma_descriptor[kRxChannel].src_end_addr, kPeripheralData);
        EXPECT_EQ(vorn_hal_dma_descriptor[kRxChannel].dst_end_addr, vorn_hal_dma_bus_address(in) + 199);
        // incoming_count was changed directly, so the receive request has to be raised here or the
        // transfer would never start.
        peripheral_update_requests();
        dma_test_wait_for(rx, 1);
        EXPECT_EQ(rx.calls, 1);
        EXPECT_EQ(memcmp(in, out, sizeof in), 0);
        // The transmit request is still high during the receive, yet a finished channel must not
        // complete a second time.
        EXPECT_EQ(tx.calls, 1);
        // tx and rx are locals, so the driver must drop its pointers to them before they go out of
        // scope.
        vorn_hal_dma_set_callback(kTxChannel, nullptr, nullptr);
        vorn_hal_dma_set_callback(kRxChannel, nullptr, nullptr);
    });
}

unsigned g_order[8];
size_t g_order_count;

// The context pointer carries the channel number itself, not an address.
void record_channel(void* context) {
    g_order[g_order_count++] = unsigned(reinterpret_cast<uintptr_t>(context));
}

TEST(VornHalDma, ChannelsDoneTogetherAreReportedInAscendingOrder) {
    vorn_test_run([] {
        board_reset();
        vorn_hal_dma_init_early();
        g_order_count = 0;
        static uint8_t source[3][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9}, {4, 4}};
        static uint8_t sink[3][8];
        const unsigned channels[3] = {7, 3, 9};  // 9 has no callback
        vorn_hal_dma_set_callback(7, record_channel, reinterpret_cast<void*>(uintptr_t(7)));
        vorn_hal_dma_set_callback(3, record_channel, reinterpret_cast<void*>(uintptr_t(3)));
        // With interrupts masked, all three channels finish before the handler can run, so a
        // single pass finds bits 3, 7 and 9 set together. Programming them as 7, 3, 9 shows that
        // the reported order comes from the handler.
        vorn_cpu_disable_irq();
        for (int i = 0; i < 3; ++i) {
            VornHalDmaTransfer t = {vorn_hal_dma_bus_address(source[i]),
                                    vorn_hal_dma_bus_address(sink[i]),
                                    8,
                                    VornHalDmaTransferTypeSimple,
                                    VornHalDmaDataWidth8,
                                    VornHalDmaAddressIncrement8,
                                    VornHalDmaDataWidth8,
                                    VornHalDmaAddressIncrement8};
            vorn_hal_dma_init_channel(channels[i], &t);
            sim_udma_request(channels[i], true);  // a peripheral that is always ready
        }
        vcpu_advance(10000);
        EXPECT_EQ(vorn_hal_reg_read32(0x44030800u), (1u << 3) | (1u << 7) | (1u << 9));
        vorn_cpu_enable_irq();
        // The pending interrupt is taken as soon as interrupts are enabled. Channel 9 calls
        // nothing, but its done bit is still cleared, as the zero status below shows.
        EXPECT_EQ(std::vector<unsigned>(g_order, g_order + g_order_count), (std::vector<unsigned>{3, 7}));
        EXPECT_EQ(vorn_hal_reg_read32(0x44030800u), 0u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(sink[i], source[i], 8), 0) << i;
        for (unsigned ch : channels) sim_udma_request(ch, false);
        vorn_hal_dma_set_callback(7, nullptr, nullptr);
        vorn_hal_dma_set_callback(3, nullptr, nullptr);
    });
}

TEST(VornHalDma, ReprogrammingARunningChannelRestartsIt) {
    vorn_test_run([] {
        board_reset();
        static FifoPeripheral peripheral;
        peripheral = FifoPeripheral();
        g_peripheral = &peripheral;
        vorn_hal_dma_init_early();
        static uint8_t first[100];
        static uint8_t second[10];
        memset(first, 0x11, sizeof first);
        memset(second, 0x22, sizeof second);
        DmaTestCompletion tx;
        vorn_hal_dma_set_callback(kTxChannel, dma_test_count_completion, &tx);
        VornHalDmaTransfer t = tx_transfer(first, sizeof first);
        vorn_hal_dma_init_channel(kTxChannel, &t);
        peripheral_update_requests();
        // Thirty byte times let roughly 30 bytes leave and 16 more fill the FIFO, so about half of
        // the 100 are still to be moved when the channel is reprogrammed.
        vcpu_advance(kByteCycles * 30);
        EXPECT_GT(sim_udma_remaining(kTxChannel), 0u);
        t = tx_transfer(second, sizeof second);
        vorn_hal_dma_init_channel(kTxChannel, &t);
        dma_test_wait_for(tx, 1);
        for (int i = 0; i < 1000 && peripheral.tx_level != 0; ++i) vcpu_advance(100);
        // One call only: the abandoned first transfer never reports completion.
        EXPECT_EQ(tx.calls, 1);
        const std::vector<uint8_t> sent = peripheral.sent_bytes();
        // Guards the iterator arithmetic below. Bytes of the first buffer already in the FIFO
        // still go out, so the second buffer is expected only at the tail, and a total under 100
        // shows the first transfer was cut short.
        ASSERT_GE(sent.size(), sizeof second);
        EXPECT_LT(sent.size(), sizeof first);
        EXPECT_EQ(std::vector<uint8_t>(sent.end() - sizeof second, sent.end()),
                  std::vector<uint8_t>(second, second + sizeof second));
        vorn_hal_dma_set_callback(kTxChannel, nullptr, nullptr);
    });
}

struct FatalCase {
    const char* what;
    void (*call)();
    const char* message;
};

// Valid channels are 0 to 31 and valid counts 1 to 1024. Each case breaks one rule and keeps the
// rest valid, such as the null transfer on channel 31, so the crash can be traced to that rule.
TEST(VornHalDma, MisuseAndForeignControllersAreFatal) {
    static uint8_t buffer[4];
    const FatalCase cases[] = {
        {"callback on channel 32", [] { vorn_hal_dma_set_callback(32, dma_test_count_completion, nullptr); },
         "vorn_check failed"},
        {"channel 32",
         [] {
             VornHalDmaTransfer t = tx_transfer(buffer, 1);
             vorn_hal_dma_init_channel(32, &t);
         },
         "vorn_check failed"},
        {"null transfer", [] { vorn_hal_dma_init_channel(31, nullptr); }, "vorn_check failed"},
        {"count 0",
         [] {
             VornHalDmaTransfer t = tx_transfer(buffer, 0);
             vorn_hal_dma_init_channel(5, &t);
         },
         "vorn_check failed"},
        {"count 1025",
         [] {
             VornHalDmaTransfer t = tx_transfer(buffer, 1025);
             vorn_hal_dma_init_channel(5, &t);
         },
         "vorn_check failed"},
        {"uDMA1 interrupt", [] { vorn_hal_core_nvic_enable(10), vorn_hal_core_nvic_set_pending(10); },
         "Fatal Error"},
        {"GPDMA interrupt", [] { vorn_hal_core_nvic_enable(31), vorn_hal_core_nvic_set_pending(31); },
         "Fatal Error"},
    };
    // Every case gets its own death run with a freshly reset board and initialized driver, and
    // must match both the exit status and the logged message.
    for (const FatalCase& c : cases) {
        VornTestDeath death = vorn_test_run_death([&] {
            board_reset();
            vorn_hal_dma_init_early();
            c.call();
        });
        EXPECT_EQ(death.status, kCrashStatus) << c.what;
        EXPECT_NE(death.log.find(c.message), std::string::npos) << c.what << "\n" << death.log;
    }
    // Channel 31 is a channel.
    vorn_test_run([] {
        board_reset();
        vorn_hal_dma_init_early();
        VornHalDmaTransfer t = tx_transfer(buffer, 1);
        vorn_hal_dma_init_channel(31, &t);
        // No request is raised for channel 31, so its enable bit stays set after programming and
        // can be read back.
        EXPECT_EQ(vorn_hal_reg_read32(0x44030028u), 1u << 31);
    });
}

}  // namespace
